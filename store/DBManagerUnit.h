#pragma once
// TVLDBManager: the one place where folder and file records change. It keeps no copy of the
// tree; every operation reads and writes rows through the database object the calling thread
// passes in (each thread its own clone). It owns the rules by which local and server
// observations and action results enter a record, recomputes synced states after each change
// (inside a batch, the states of the folders above a change once, at its end) and reports
// changed records to the sync manager.
//
// Threads: any thread may call it with its own database object. Writers work inside batches
// (BeginUpdate/EndUpdate), serialised by the database file's mutex. Batch state (open flag,
// notify flag, pending notifications) belongs to the database object of the batch, so a
// thread working outside a batch never mixes into another thread's batch. Notifications of a
// batch go out at its end: directly on the sync manager's thread, else as typed messages on
// the manager's queue that the sync manager pumps with DispatchNotification. Counters are
// atomics. ServerLock is independent of the database lock.
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>

#include "core/CriticalSectionU.h"
#include "core/TypesUnit.h"
#include "platform/MessageQueue.h"
#include "store/DatabaseUnit.h"

namespace varnel {

struct TFSItemInfo;
class TVLErrorList;

// A record path from the server is refused when it has an empty, "." or ".." component, or
// holds "/" or NUL. The storage folder's own (empty) path is allowed for folders only.
bool IsSafeRecordPath(const std::string& path, bool allowEmpty);

struct TFileChanged {
  TVLFile file;
};
struct TFolderChanged {
  TVLFolder folder;
  bool subtree = false;
};
using TDBNotification = std::variant<TFileChanged, TFolderChanged>;

class TVLDBManager {
 public:
  // db: used for the clean-up of the cache folders at creation. errors: the item error list
  // this manager reports into and clears; it outlives the manager.
  TVLDBManager(std::thread::id syncThreadId, int32_t fileCount, int32_t folderCount,
               const std::string& storagePath, TVLDatabase& db, TVLErrorList& errors);
  ~TVLDBManager();

  TVLErrorList& Errors() const { return errors_; }

  // ---- batches and locks ----
  // Prefer the scope guards TDBBatch and TServerLock below to these pairs.
  bool BeginUpdate(TVLDatabase& db, bool notify = true);
  // Commits, waiting up to a minute while another connection holds the database; a batch in
  // which a database call failed, or whose COMMIT failed otherwise, is rolled back instead
  // (false). A rolled-back batch notifies nobody, now or with a later batch.
  bool EndUpdate(TVLDatabase& db);
  // Rolls the batch back, drops its notifications and releases the database mutex.
  void CancelUpdate(TVLDatabase& db);
  bool InUpdate(TVLDatabase& db);
  void LockServer() { serverLock_.Enter(); }
  void UnlockServer() { serverLock_.Leave(); }

  // ---- path forms ----
  const std::string& StoragePath() const { return storagePath_; }
  // The storage folder plus a record path, as a POSIX path.
  std::string FullPath(int32_t rootId, const std::string& relPath) const;
  // The record path ("a\b") of a full path inside the storage folder.
  std::string RelativePath(const std::string& fullPath) const;
  static std::string ServerPath(int32_t rootId, const std::string& relPath);
  static bool IsCachePath(const std::string& relPath);

  // ---- records and states ----
  bool UpdateFileState(TVLDatabase& db, int32_t fileId);
  bool UpdateFolderState(TVLDatabase& db, int32_t folderId);
  bool RefreshFileState(TVLDatabase& db, TVLFile& file, bool parentSync);
  bool RefreshFolderState(TVLDatabase& db, TVLFolder& folder, bool subtree);
  bool UpdateContentState(TVLDatabase& db, int32_t folderId);
  bool SaveFile(TVLDatabase& db, TVLFile& file);
  bool SaveFolder(TVLDatabase& db, TVLFolder& folder);

  // ---- local observations ----
  // changed: set when the record was inserted or written. knownAbsent: the caller knows the
  // parent holds no record, so the lookup is skipped (a failed insert still falls back to it).
  int32_t ApplyLocalItem(TVLDatabase& db, int32_t rootId, bool& changed, const TFSItemInfo& item,
                         const std::string& parentPath, bool parentSync, int32_t parentId,
                         bool knownAbsent = false);
  bool ApplyLocalPath(TVLDatabase& db, int32_t rootId, bool parentSync, const std::string& fullPath);
  bool MarkLocalContentGone(TVLDatabase& db, int32_t folderId, bool sync);

  // ---- server observations ----
  bool ApplyServerFile(TVLDatabase& db, int32_t rootId, TVLFile& file, TDateTime serverModified,
                       const TVLFileInfo& info, const std::string& path, bool parentSync,
                       bool force, int32_t parentId);
  bool ApplyServerFolder(TVLDatabase& db, int32_t rootId, TVLFolder& folder,
                         const TVLFolderInfo& info, const std::string& path, bool parentSync,
                         bool force, int32_t parentId);
  // Whether ApplyServerFile would leave this record as it is (lets a caller holding the
  // record skip the lookup).
  static bool SameServerFile(const TVLFile& file, int32_t rootId, int32_t parentId, TDateTime serverModified,
                             const TVLFileInfo& info, const std::string& path);
  bool ApplyFileMD5(TVLDatabase& db, const TVLFile& file);
  bool ClearFileMD5(TVLDatabase& db, int32_t fileId);

  // ---- action results ----
  bool MirrorActualToLocal(TVLDatabase& db, TVLFile& file);
  bool MirrorLocalToActual(TVLDatabase& db, TVLFile& file, bool permanent);
  bool MirrorActualToLocal(TVLDatabase& db, TVLFolder& folder);
  bool MirrorLocalToActual(TVLDatabase& db, TVLFolder& folder, bool permanent);
  bool ForgetSyncedState(TVLDatabase& db);
  // The same for one folder and everything below it, or for one file: the item is then
  // classified as if met for the first time, so that the side that still has it wins.
  bool ForgetSyncedState(TVLDatabase& db, TVLFolder& folder);
  bool ForgetSyncedState(TVLDatabase& db, TVLFile& file, bool parentSync);
  // selection: upper-cased relative folder path -> synced. Emptied on the way.
  bool ApplyFolderSelection(TVLDatabase& db, int32_t rootId, std::map<std::string, bool>& selection,
                            bool syncAll);

  // ---- errors ----
  void ReportItemError(TVLDatabase& db, int32_t rootId, const std::string& message,
                       uint8_t severity, uint8_t category, bool isFolder, bool isFile,
                       const std::string& path);
  int32_t ReportFileError(TVLDatabase& db, TVLFile& file, bool resetState,
                          const std::string& message, uint8_t severity, uint8_t category);
  int32_t ReportFolderError(TVLDatabase& db, TVLFolder& folder, bool resetState,
                            const std::string& message, uint8_t severity, uint8_t category);

  // ---- scan marks, flags, requests ----
  bool IsFolderScanned(int32_t folderId);
  void MarkFolderScanned(int32_t folderId);
  bool ServerContentLoaded() const { return serverContentLoaded_; }
  void SetServerContentLoaded(bool value);
  void RequestScan(const std::string& fullPath, bool isFolder);
  // Sync manager's thread: delivers one queued notification. False when none was queued.
  bool DispatchNotification();
  TMessageQueue<TDBNotification>& Notifications() { return notifications_; }

  // ---- cache folders and names ----
  std::string CacheFolder() const;    // full path, no trailing slash
  std::string DeletedFolder() const;  // full path, no trailing slash
  bool EnsureCacheFolders(TVLDatabase& db);
  // Both cache folders are on disk and recorded as there: EnsureCacheFolders would change
  // nothing, and its batch can be spared. Reads only.
  bool CacheFoldersReady(TVLDatabase& db);
  // Moves the file into the deleted-files folder under its dated name and records it there.
  // True once the file has left its place: under that name, replacing the day's earlier copy of
  // the same path, or, when that copy could not give way, beside it under a staging name. The
  // earlier copy is removed only after the new one is in the cache.
  bool MoveToDeletedCache(TVLDatabase& db, TVLFile& file);
  // A name for relPath that nothing uses, on disk or in the database. Tries a bounded number
  // of indexes; a name that would not fit the file system's 255 bytes loses the end of its
  // base name (never the index or the extension). False with errorText when a lookup fails
  // for any reason but absence, or no name is free.
  bool MakeUniqueName(TVLDatabase& db, int32_t rootId, std::string& newPath,
                      const std::string& pattern, const std::string& nameTemplate,
                      const std::string& relPath, std::string& errorText);

  // ---- change marks ----
  // The folders whose own row or a direct child's row changed since the last call (a folder's
  // content state alone does not count: it follows from its children's rows). A change is
  // published only once its batch has committed (at once outside a batch), so whoever reads a
  // folder after taking its mark sees the change. The sync check revisits only these folders
  // and the chain above them.
  std::vector<int32_t> TakeChangedFolders();
  // Whether a folder was marked since the last TakeChangedFolders.
  bool HasChangedFolders();

  // Callbacks, set by the sync manager before work starts.
  std::function<void(const TVLFile&)> OnFileChanged;
  std::function<void(const TVLFolder&, bool subtree)> OnFolderChanged;
  std::function<void(const std::string& fullPath, bool isFolder)> OnScanRequest;
  std::function<void(bool loaded)> OnServerContentLoaded;

  // The stop flag: set when the engine stops, so that the long steps of its workers (a listing
  // merge, a scan) end at their next check.
  std::atomic<bool> Stopping{false};

  // Counters read without a lock.
  std::atomic<int32_t> FileCount{0}, FolderCount{0};
  std::atomic<int32_t> ChangedFiles{0};
  std::atomic<int32_t> ChangeCount{0}, StructureCount{0};
  std::atomic<TDateTime> LastChange{0}, LastStructureChange{0};

  // The clock of the cache clean-up and the deleted-file names (injectable for tests).
  std::function<TDateTime()> Now = NowUtc;

 private:
  // A record found in another case than the absent item's name, whose own item is still there.
  template <typename TRecord>
  bool OtherCaseStillThere(int32_t rootId, const std::string& parent, const TFSItemInfo& item, const TRecord& rec);
  // What a batch still owes a folder at its end (see FinishFolders).
  struct TFolderWork {
    bool content = false;  // a child changed: its content state is due
    bool plain = false;    // refresh and report the folder
    bool subtree = false;  // refresh and report the folder with its subtree
  };
  struct TBatch {
    bool notifyOnEnd = true;
    int64_t failedCallsAtBegin = 0;
    int32_t changesAtBegin = 0;
    std::map<int32_t, TVLFile> pendingFiles;
    std::map<int32_t, TVLFolder> pendingFolders, pendingSubtrees;
    std::unordered_map<int32_t, TFolderWork> folderWork;
    std::set<int32_t> changedFolders;  // published at commit, dropped with a rollback
  };
  TBatch* BatchOf(TVLDatabase& db);
  void Changed();
  void StructureChanged();
  // Inside a batch, notes the work for the folder and answers true; outside one, false.
  bool DeferFolder(TVLDatabase& db, int32_t folderId, const TFolderWork& work);
  // Does the folder work noted in the batch of db, deepest folders first. False when a
  // database call failed.
  bool FinishFolders(TVLDatabase& db);
  bool RefreshParent(TVLDatabase& db, int32_t parentId, bool subtree);
  // A row of folderId or of one of its direct children changed.
  void MarkChanged(TVLDatabase& db, int32_t folderId);
  void NotifyFile(TVLDatabase& db, const TVLFile& file);
  // mark: the folder's row changed in more than its content state.
  void NotifyFolder(TVLDatabase& db, const TVLFolder& folder, bool subtree, bool mark = true);
  bool RefreshFolder(TVLDatabase& db, TVLFolder& folder, bool subtree, bool mark);
  void Deliver(TBatch& batch);
  bool SelectFolder(TVLDatabase& db, TVLFolder& folder, bool wanted, int depth,
                    std::map<std::string, bool>& selection, bool syncAll, int32_t rootId);
  void CleanCacheFolders(TVLDatabase& db);
  // The twins of files and folders (defined in the unit; TRecord is TVLFile or TVLFolder).
  template <typename TRecord>
  bool Mirror(TVLDatabase& db, TRecord& rec, bool toLocal, bool permanent);
  template <typename TRecord>
  int32_t AddItemError(TVLDatabase& db, TRecord& rec, bool resetState, const std::string& message,
                       uint8_t severity, uint8_t category);

  std::string storagePath_;
  std::thread::id syncThreadId_;
  TVLErrorList& errors_;
  TCriticalSection serverLock_;
  std::atomic<bool> serverContentLoaded_{false};

  std::mutex batchLock_;
  std::map<const TVLDatabase*, TBatch> batches_;  // guarded by batchLock_

  std::mutex marksLock_;
  std::set<int32_t> changedFolders_;  // guarded by marksLock_

  std::mutex scannedLock_;
  std::set<int32_t> scanned_;  // guarded by scannedLock_

  TMessageQueue<TDBNotification> notifications_;
};

// A batch for one scope: begins at construction; the end of the scope commits it, or rolls
// it back when the scope is left by an exception. Test `if (batch)` before writing: a batch
// that could not begin holds nothing.
class [[nodiscard]] TDBBatch {
 public:
  TDBBatch(TVLDBManager& manager, TVLDatabase& db, bool notify = true)
      : manager_(manager), db_(db), notify_(notify), exceptions_(std::uncaught_exceptions()),
        open_(manager.BeginUpdate(db, notify)) {}
  ~TDBBatch() {
    if (!open_) return;
    try {
      if (std::uncaught_exceptions() > exceptions_) manager_.CancelUpdate(db_);
      else manager_.EndUpdate(db_);
    } catch (...) {
      // A change handler that throws must not end the process from a destructor.
    }
  }
  TDBBatch(const TDBBatch&) = delete;
  TDBBatch& operator=(const TDBBatch&) = delete;

  explicit operator bool() const { return open_; }
  // Commits now and answers whether it worked; the guard then holds nothing.
  bool Commit() {
    bool ok = open_ && manager_.EndUpdate(db_);
    open_ = false;
    return ok;
  }
  // Commits now and begins the next batch in its place; other writers may go in between.
  // False when either failed; the guard then holds nothing.
  bool CommitAndBegin() {
    if (!Commit()) return false;
    open_ = manager_.BeginUpdate(db_, notify_);
    return open_;
  }
  // Rolls back now; the guard then holds nothing.
  void Cancel() {
    if (open_) manager_.CancelUpdate(db_);
    open_ = false;
  }

 private:
  TVLDBManager& manager_;
  TVLDatabase& db_;
  bool notify_;
  int exceptions_;
  bool open_;
};

// Holds the manager's server lock for one scope.
class [[nodiscard]] TServerLock {
 public:
  explicit TServerLock(TVLDBManager& manager) : manager_(manager) { manager_.LockServer(); }
  ~TServerLock() { manager_.UnlockServer(); }
  TServerLock(const TServerLock&) = delete;
  TServerLock& operator=(const TServerLock&) = delete;

 private:
  TVLDBManager& manager_;
};

}  // namespace varnel
