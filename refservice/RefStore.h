#pragma once
// The reference service's data: accounts, tokens, one storage per account and computer, the
// tree of folders and files with their metadata, and the file contents on disk. Metadata is
// in SQLite; contents are files written beside and renamed into place, so a crash never
// leaves a half-written file visible as complete. Thread safe: one lock serialises every call.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/TypesUnit.h"
#include "store/SQLiteU.h"

namespace varnel::ref {

struct TItem {
  int64_t id = 0;
  int64_t storageId = 0;
  int64_t parentId = 0;  // 0: the storage root itself has parent 0
  bool isFolder = false;
  std::string name;      // server name form
  TVLAttrs attrs = 0;
  TDateTime created = 0, modified = 0, serverTime = 0;
  int64_t size = 0;
  std::string md5;
  int64_t changeSeq = 0;
  std::string content;   // file name of the content in the content folder
  bool Deleted() const { return attrs & attrDeleted; }
};

struct TUpload {
  std::string id;
  int64_t storageId = 0;
  std::string path;
  int64_t size = 0;
  std::string md5;
  int64_t received = 0;
  TDateTime touched = 0;  // when the last chunk came (SaveUpload stamps it)
};

// bytes random bytes in lower-case hex (tokens, salts, names of stored files).
std::string RandomHex(size_t bytes);

class TRefStore {
 public:
  explicit TRefStore(const std::string& dataFolder);
  const std::string& DataFolder() const { return folder_; }

  // ---- accounts ----
  enum class TLogin { Ok, Failed, Locked, Unknown };
  bool AddUser(const std::string& email, const std::string& password, int64_t quota);
  TLogin CheckLogin(const std::string& email, const std::string& password, int64_t& userId);
  std::string NewToken(int64_t userId);
  // The storage a token was last used with (GetBackupSet binds it); 0 when none.
  int64_t TokenStorage(const std::string& token);
  void BindToken(const std::string& token, int64_t storageId);
  // 0 when unknown; expired is set for a known token past its time.
  int64_t TokenUser(const std::string& token, bool& expired);
  void ExpireTokens();
  int64_t Quota(int64_t userId);
  // Every file of the user's storages (those in the recycle bin too) plus the announced size of
  // every unfinished upload, which holds that space until it ends or expires.
  int64_t Used(int64_t userId);
  void SetQuota(int64_t userId, int64_t quota);
  int64_t UserByEmail(const std::string& email);

  // ---- storages ----
  // The storage of the user for a computer; created when asked and missing (0 otherwise).
  int64_t StorageFor(int64_t userId, const std::string& host, bool create);
  int64_t StorageOwner(int64_t storageId);
  std::vector<int64_t> StoragesOf(int64_t userId);
  std::string TimeStamp(int64_t storageId);
  int64_t ChangeCounter(int64_t storageId);
  // The change counter of the last item removed for good (0: none). A removed item leaves no
  // row to name in a difference listing, so a client whose counter is older gets a whole one.
  int64_t LastRemoval(int64_t storageId);
  // Replaces the storage's time stamp (as after a reset of the storage).
  void ResetTimeStamp(int64_t storageId);
  int64_t RootOf(int64_t storageId);

  // ---- items ----
  std::optional<TItem> Item(int64_t id);
  std::optional<TItem> Child(int64_t parentId, const std::string& name);  // name any case
  // The children of that name in any case, oldest first (an index finds them).
  std::vector<TItem> ChildrenNamed(int64_t parentId, const std::string& name);
  std::vector<TItem> Children(int64_t parentId);
  std::vector<TItem> AllItems(int64_t storageId);
  std::vector<TItem> ChangedSince(int64_t storageId, int64_t changeCounter);
  // Adds or updates; stamps a new change counter on the item. Answers the id.
  int64_t Save(TItem item);
  void Remove(int64_t id);
  // Removes a folder with everything below it, contents included.
  void RemoveTree(int64_t id);
  // Marks every live item below a folder deleted (into the recycle bin with it), each a change
  // of its own that listings name.
  void MarkBelowDeleted(int64_t folderId);
  // Whether a live (not deleted) item lies anywhere below the folder.
  bool HasLiveDescendant(int64_t folderId);
  std::string ContentPath(const std::string& content) const;
  std::string NewContentName();

  // ---- uploads ----
  std::optional<TUpload> Upload(const std::string& id);
  void SaveUpload(const TUpload& upload);
  void RemoveUpload(const std::string& id);
  std::string UploadPath(const std::string& id) const;
  // Drops uploads whose last chunk came before the time, with their partial files, and partial
  // files that no upload names (left by a crash). Answers how many uploads were dropped.
  int ExpireUploads(TDateTime before);

  // The clock of upload stamps; tests replace it.
  void SetClock(std::function<TDateTime()> clock);
  TDateTime Now();

  // Everything above runs under this lock; callers that need several steps at once take it.
  std::recursive_mutex& Lock() { return lock_; }

 private:
  // A statement prepared once and kept; the handle resets it when it goes. A statement already
  // in use (a caller further up still steps it) is prepared afresh for this use.
  class TStmt {
   public:
    TStmt(TSQLiteStatement* st, bool* busy) : st_(st), busy_(busy) {}
    explicit TStmt(std::unique_ptr<TSQLiteStatement> own) : st_(own.get()), own_(std::move(own)) {}
    TStmt(TStmt&& other) noexcept
        : st_(std::exchange(other.st_, nullptr)), busy_(std::exchange(other.busy_, nullptr)), own_(std::move(other.own_)) {}
    TStmt& operator=(TStmt&&) = delete;
    ~TStmt() { reset(); }
    TSQLiteStatement* operator->() const { return st_; }
    TSQLiteStatement& operator*() const { return *st_; }
    void reset();

   private:
    TSQLiteStatement* st_ = nullptr;
    bool* busy_ = nullptr;
    std::unique_ptr<TSQLiteStatement> own_;
  };
  struct TCached {
    std::unique_ptr<TSQLiteStatement> st;
    bool busy = false;
  };
  TStmt Sql(const std::string& sql);
  int64_t NextChange(int64_t storageId);
  void RemoveItem(int64_t id, bool counted);
  // The bytes of the files of a storage, kept up to date by Save and RemoveItem once asked.
  int64_t FileBytes(int64_t storageId);
  void AddFileBytes(int64_t storageId, int64_t delta);
  std::string folder_;
  std::recursive_mutex lock_;
  TSQLiteConnection db_;
  std::unordered_map<std::string, TCached> statements_;  // guarded by lock_
  std::unordered_map<int64_t, int64_t> fileBytes_;       // guarded by lock_
  std::function<TDateTime()> clock_;  // guarded by lock_
};

}  // namespace varnel::ref
