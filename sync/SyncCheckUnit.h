#pragma once
// Look-alike: sync/SyncStateUnit.h decides one record's action; this walks the tree and queues.
// TVLSyncCheck: one pass over the state database. It classifies the items that await it,
// queues their actions (deletions of folders last, deepest first), refreshes states in one
// batch per folder, hands files without a digest to the MD5 workers and asks for scans of
// folders not yet scanned.
//
// Light when idle: after a complete check, a folder whose check had nothing to do (no item
// awaiting classification, no digest, no scan, no state to refresh) is settled. The database
// manager marks every folder whose own row or a child's row changed; a pass takes the marks,
// unsettles those folders, and checks only the unsettled ones; of the folders above them it
// reads just the records on the way down. A skipped folder is settled and its rows did not
// change, so checking it would do nothing: the pass does exactly what the full walk does. A full
// walk still runs first, after an interrupted full walk and at a long interval, as a safety net.
//
// TVLSyncCheckThread runs passes every ten seconds, owns the three MD5 workers and stores
// their digests in batches.
//
// Threads: a TVLSyncCheck belongs to the thread that runs its passes. TVLSyncCheckThread's
// SetPaused, RequestPass and the worker accessors may be called from any thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ThreadUnit.h"
#include "core/TypesUnit.h"
#include "store/DBManagerUnit.h"
#include "sync/ActionListUnit.h"
#include "sync/ActionUnit.h"

namespace varnel {

class TMD5Thread;
class TVLServer;

// Makes the actions the sync check queues. The owner composes it from the units that hold the
// kinds (the local actions here, the server actions elsewhere); a kind it cannot make answers
// null and nothing is queued. db is the check thread's connection; the queue replaces it with
// its own when the action is added.
struct TVLSyncActionFactory {
  std::function<std::unique_ptr<TVLAction>(TVLDatabase& db, TVLActionKind kind, const TVLFile& file)>
      File;
  std::function<std::unique_ptr<TVLAction>(TVLDatabase& db, TVLActionKind kind, const TVLFolder& folder)>
      Folder;
};
// The kinds of sync/LocalActionsUnit: LocalUpdateFile, LocalDeleteFile, LocalFileConflict,
// DBSyncFile, LocalCreateFolder, LocalUpdateFolder, LocalDeleteFolder, DBSyncFolder.
TVLSyncActionFactory LocalActionFactory(TVLDBManager& manager);
// Every kind the classification yields: the local actions above, the server file actions
// (UploadFile, UpdateFile, DeleteFile, DownloadFile) and the server folder actions
// (UploadFolder, UpdateFolder, DeleteFolder), all automatic.
TVLSyncActionFactory SyncActionFactory(TVLServer& server, TVLDBManager& manager);

// The "folder is now synced" notice. The main window implements it; headless, it is a log line
// and a status value.
class ISyncBalloon {
 public:
  virtual ~ISyncBalloon() = default;
  virtual void ShowSyncedBalloon(int32_t changedFiles) = 0;
};

class THeadlessSyncBalloon : public ISyncBalloon {
 public:
  void ShowSyncedBalloon(int32_t changedFiles) override;
  // "" until the first notice, then its text.
  std::string Status() const;
  int32_t Shown() const { return shown_; }

 private:
  mutable std::mutex lock_;
  std::string status_;  // guarded by lock_
  std::atomic<int32_t> shown_{0};
};

// Worker indexes of the MD5 routing, by local size.
enum TMD5Worker : int { mwSmall = 0, mwMedium = 1, mwLarge = 2 };
TMD5Worker MD5WorkerFor(int64_t size);

// What one pass did, for the log, tests and benchmarks.
struct TSyncPassResult {
  bool Full = false;
  bool Completed = false;  // not cut short by terminate or pause
  int Visited = 0;         // folders reached (the virtual parent of the root included)
  int Checked = 0;         // of those, folders checked (the others only led to them)
  int Queued = 0;          // actions added to the queue
  int Refreshed = 0;       // folders whose states were refreshed
  int Routed = 0;          // files handed to MD5 workers
  int ScanRequests = 0;
  std::vector<int32_t> ScanFolders;  // the folders whose scans the pass asked for
};

// One pass that would delete more than a share of the synced files (a folder unmounted or
// emptied by mistake, a server tree deleted elsewhere) holds those deletions and asks first.
struct TMassDeleteGuard {
  int Percent = 50;    // of the files the database knows; 0 switches the guard off
  int MinFiles = 100;  // and more files than this
};
// What a held mass deletion asks: the files it would delete here and on the server.
struct TMassDeleteQuestion {
  int32_t Local = 0, Server = 0;
  int32_t Files = 0;  // the files the database knew then
  bool Open() const { return Local + Server > 0; }
};
// Confirm: the held deletions go ahead. Restore: the other side's copies come back instead.
enum class TMassDeleteAnswer { None, Confirm, Restore };

class TVLSyncCheck {
 public:
  // Every borrowed object outlives the check. routeMD5 receives the files without a digest.
  // stop: polled between items; true ends the pass at once (terminate or pause).
  TVLSyncCheck(TVLDBManager& manager, TVLDatabase& db, TVLActionList& queue,
               TVLSyncActionFactory factory,
               std::function<void(TMD5Worker, const TVLFile&)> routeMD5,
               std::function<bool()> stop = {});

  // One pass. full: walk every folder (otherwise the light pass, which walks in full by itself
  // when it knows nothing yet).
  TSyncPassResult RunPass(bool full);
  // The next pass walks in full.
  void RequestFullWalk() { fullWalkDue_ = true; }
  // Sleeps of the gentle mode; a pass at full speed takes none.
  std::function<void(int ms)> Sleep;
  // Set before the first pass.
  TMassDeleteGuard Guard;
  // Any thread. The question stays open while passes keep finding the deletions; an answer
  // is taken by the next pass.
  TMassDeleteQuestion Question() const;
  void Answer(TMassDeleteAnswer answer) { answer_ = answer; }

 private:
  struct TCheckResult {
    bool settled = false;
  };
  // A deletion found by a pass: queued at its end, or held with the others.
  struct TDeletion {
    std::unique_ptr<TVLAction> action;
    int32_t id = 0;
    bool isFolder = false;
    bool onServer = false;
    std::vector<int32_t> files;  // the file records it deletes
  };
  TCheckResult CheckFolder(const TVLFolder& folder, bool contentLoaded, bool& mayQueue,
                           std::vector<TVLFolder>& stack, std::vector<TDeletion>& deletions,
                           TSyncPassResult& result, const std::unordered_set<int32_t>* visit);
  // The file records below a folder.
  std::vector<int32_t> FilesBelow(int32_t folderId, bool onServer);
  // At the end of a pass: queues the deletions, or holds them and asks, or answers.
  void SettleDeletions(std::vector<TDeletion>& deletions, TSyncPassResult& result);
  bool Stopped() const { return stop_ && stop_(); }
  void Yield(bool gentle);
  bool Queue(std::unique_ptr<TVLAction> action, TSyncPassResult& result);
  // Pushes the folders on the way below a settled folder without checking it; false when one
  // could not be read (the folder is then checked in full).
  bool PushOnTheWay(const TVLFolder& folder,
                    const std::unordered_map<int32_t, std::vector<int32_t>>& onTheWay,
                    std::vector<TVLFolder>& stack);
  // Takes the manager's marks; false when one could not be placed in the tree.
  bool TakeMarks();
  // The unsettled folders and every folder above them.
  bool FoldersToVisit(std::unordered_set<int32_t>& visit);

  TVLDBManager& manager_;
  TVLDatabase& db_;
  TVLActionList& queue_;
  TVLSyncActionFactory factory_;
  std::function<void(TMD5Worker, const TVLFile&)> routeMD5_;
  std::function<bool()> stop_;
  uint32_t yieldCounter_ = 0;

  // The tree as far as checks have seen it: each known folder's parent (-1 for the root row,
  // the virtual parent itself is known as -1 with no entry needed), and the folders that must
  // be checked again.
  std::unordered_map<int32_t, int32_t> parentOf_;
  std::unordered_set<int32_t> unsettled_;
  bool fullWalkDue_ = true;
  std::atomic<TMassDeleteAnswer> answer_{TMassDeleteAnswer::None};
  mutable std::mutex questionLock_;
  TMassDeleteQuestion question_;  // guarded by questionLock_
  // Pass thread only: the records of the held deletions, and whether the user let them go.
  std::vector<std::pair<int32_t, bool>> held_;
  std::chrono::steady_clock::time_point confirmedUntil_{};
  // When deletions were queued lately and how many files they deleted.
  std::deque<std::pair<std::chrono::steady_clock::time_point, int32_t>> recent_;
  // The files the database knew when the oldest of those was queued: the share is measured
  // against it, since each deleted file adds a row in the deleted-files cache.
  int32_t recentFiles_ = 0;
};

class TVLSyncCheckThread : public TVLThread {
 public:
  struct TOptions {
    int IntervalMs = 10000;
    // The light passes' safety net: a full walk this often (the full rescan's interval).
    int FullWalkIntervalMs = 1800000;
    // The clock of the balloon's two-hour gap; called on the check thread.
    std::function<TDateTime()> Now = NowUtc;
    TMassDeleteGuard MassDelete;
  };
  // db: the thread takes a connection of its own from it, and one for each MD5 worker. The
  // thread and the workers start at once; paused: the paused flag at start. balloon may be null.
  TVLSyncCheckThread(TVLDBManager& manager, bool paused, const std::string& storagePath,
                     TVLDatabase& db, TVLActionList& queue, TVLSyncActionFactory factory,
                     ISyncBalloon* balloon, TOptions options);
  TVLSyncCheckThread(TVLDBManager& manager, bool paused, const std::string& storagePath,
                     TVLDatabase& db, TVLActionList& queue, TVLSyncActionFactory factory,
                     ISyncBalloon* balloon = nullptr)
      : TVLSyncCheckThread(manager, paused, storagePath, db, queue, std::move(factory), balloon,
                           TOptions()) {}
  // Terminates the thread and the workers and waits for all four.
  ~TVLSyncCheckThread() override;

  void SetPaused(bool paused);
  bool Paused() const { return paused_; }
  // Ends the wait between passes now.
  void RequestPass();
  // The next pass walks the whole tree (the sync manager asks with its full rescan).
  void RequestFullWalk();
  // The held mass deletion, if any, and the user's answer to it (any thread).
  TMassDeleteQuestion MassDeleteQuestion() const;
  void AnswerMassDelete(TMassDeleteAnswer answer);
  TMD5Thread& MD5Worker(TMD5Worker which) { return *md5_[which]; }
  // Passes finished so far and the last one's figures.
  int Passes() const { return passes_; }
  TSyncPassResult LastPass();
  // Stores up to 1001 finished digests in one batch: small files first, then medium, then
  // large. Answers how many were taken. The thread calls it; another thread only while the
  // thread is paused (it works through the thread's connection).
  int ApplyMD5Results();
  void Terminate() override;

 protected:
  void Execute() override;

 private:
  void Balloon();
  void Wait(std::chrono::steady_clock::time_point passStart);

  TVLDBManager& manager_;
  std::unique_ptr<TVLDatabase> db_;
  TVLActionList& queue_;
  ISyncBalloon* balloon_;
  const TOptions options_;
  std::array<std::unique_ptr<TMD5Thread>, 3> md5_;
  std::unique_ptr<TVLSyncCheck> check_;
  std::atomic<bool> paused_;
  std::atomic<bool> passRequested_{false};
  std::atomic<bool> fullWalkRequested_{false};
  std::atomic<int> passes_{0};
  std::mutex resultLock_;
  TSyncPassResult lastPass_;  // guarded by resultLock_
  // Thread only: the folders the last pass asked to scan, and the balloon's last report.
  std::vector<int32_t> waitingScans_;
  int32_t reportedChanges_ = 0;
  TDateTime lastBalloon_ = 0;
};

}  // namespace varnel
