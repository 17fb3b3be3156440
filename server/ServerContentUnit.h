#pragma once
// The server side of every record: TVLServerContentThread asks the service every 20 seconds
// whether the storage changed, fetches a full or difference listing (or one folder's), parses
// it into a tree and merges the tree into the database through the database manager. It holds
// the manager's server lock for a whole fetch and merge and writes only inside batches; each
// changed folder is its own small batch.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/TypesUnit.h"
#include "server/ServerUnit.h"
#include "core/ThreadUnit.h"

namespace varnel {

class TVLDatabase;
class TVLDBManager;

class TVLServerGetBackupContentThread : public TVLServerAPIThread {
 public:
  using TVLServerAPIThread::TVLServerAPIThread;
  ~TVLServerGetBackupContentThread() override { Stop(); }
  bool IsText = false;
  std::vector<std::string> Lines;
  std::string TimeStamp, ChangeCounter;

 protected:
  void ReadAnswer() override;
  // A listing may be large; it is never copied into the log.
  int64_t MaxAnswer() const override { return kMaxListingAnswer; }
  bool LogsAnswer() const override { return false; }

 private:
  void ReadContentResult();
};

// Folders deeper than this below the storage are left out of a listing (with what they hold):
// the merge walks the tree recursively, and no local path goes that deep.
constexpr int kMaxListingDepth = 500;

// Parses a listing; empty with ok false when it is malformed: a section missing or out of order
// ([FOLDERS], [FILES], [END]), a bad line, a parent that is not known yet. Then the whole
// listing is refused. An item whose name decodes to something the client cannot carry ("..",
// a backslash, not UTF-8) is left out with everything below it, and so are folders below
// kMaxListingDepth; skipped (when given) receives one text per item left out. cancelled is
// asked before every line. Lines taken by move are freed as the tree is built.
std::vector<std::unique_ptr<TVLServerStorage>> ParseServerContent(
    std::vector<std::string> lines, const std::function<bool()>& cancelled, bool& ok,
    std::vector<std::string>* skipped = nullptr);

class TVLServerContentThread : public TVLThread {
 public:
  enum class TScope { None, Whole, Difference, Folder };

  // db: the thread's own connection (not owned).
  TVLServerContentThread(TVLDBManager& manager, TVLServer& server, const std::string& rootPath,
                         TVLDatabase& db);
  ~TVLServerContentThread() override;

  int32_t CheckPeriod = 20000, FullPeriod = 1800000, MaxFetchInterval = 320000,
          MinFetchInterval = 20000, ReloginPeriodShown = 30000, ReloginPeriodHidden = 300000;
  // Milliseconds of the clock the periods are measured with (injectable for tests).
  std::function<int64_t()> NowMs;

  void AddFolderRequest(const TVLFolder& folder);
  size_t FolderRequestCount();
  // The thread's Abort flag, its termination or the database manager's stop flag.
  bool IsCancelled() const;

  // One check (steps 3 to 5 of a turn): answers whether a fetch ran.
  bool CheckAndFetch();
  // Fetches and merges the storage (root empty) or one folder (its server path).
  bool FetchAndMerge(const std::string& root, bool wholeTree);
  // Merges parsed lines as the given scope (the part after the download).
  bool MergeLines(std::vector<std::string> lines, TScope scope, const std::string& folderScope,
                  const std::string& timeStamp, const std::string& changeCounter, bool fullStorage);

  int64_t FetchInterval() const { return fetchInterval_; }
  int64_t LastFullListing() const { return lastFull_; }

 protected:
  void Execute() override;

 private:
  void AddLocalFoldersToServerContent(TVLServerFolder& node, const TVLFolder* record);
  bool UpdateDBServerContent(TVLServerStorage& storage);
  bool SubUpdateFolder(TVLServerFolder& node, int32_t parentId, bool sync);
  bool ApplyFolderChildren(TVLServerFolder& node, TVLFolder& record);
  void TakeABreath(int& counter);

  TVLDBManager& manager_;
  TVLServer& server_;
  TVLDatabase& db_;
  TScope scope_ = TScope::None;
  std::string folderScope_;
  int64_t lastFetch_ = INT64_MIN / 2, lastFull_ = INT64_MIN / 2, fetchInterval_ = 20000;
  static constexpr size_t kMaxReportedSkips = 1000;
  std::set<std::string> reportedSkips_;  // items left out, reported once each (merging thread only)
  std::mutex lock_;
  std::vector<std::pair<std::string, int32_t>> requests_;  // guarded by lock_
};

}  // namespace varnel
