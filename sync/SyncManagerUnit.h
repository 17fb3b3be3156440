#pragma once
// TSyncManager: the thread at the centre of the engine. It opens the state database, owns the
// database manager and every worker (main and navigation scan, watcher, listing, sync check
// with its MD5 workers, action queue), restarts and stops them as a group, pauses syncing,
// turns watcher and database changes into scan requests and browser updates, answers status
// questions and runs the browser's commands (TSyncCommands) one after another on its thread.
//
// Ownership: the manager owns the state database objects, the database manager, the workers
// and the commands; it borrows the settings, the server object and the error list, which
// outlive it. Created suspended; Start() lets its thread run.
//
// Threads and locks:
//  - commandLock_ (the command lock) is held by the manager's thread while it runs a command
//    or delivers a change, and by Restart and StopEngine while they replace or stop workers,
//    so a command never meets half-built workers. A main-thread caller waits for it through
//    the dispatcher, since a command may be waiting for the main thread.
//  - workersLock_ guards the worker pointers for readers on other threads (Status,
//    ItemInfoText, SetPaused, the listing's "content loaded" call); it is held exclusively only
//    while pointers are swapped, never while a thread is joined.
//  - pauseLock_ is taken before workersLock_: by SetPaused, and by Restart from the moment it
//    reads the pause for the new workers until they are in place.
//  - Everything that other threads report (watcher changes and losses, scan requests, database
//    notifications, new commands) is handed to the manager's thread and wakes it; idle, the
//    thread sleeps until then or until the next full rescan.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/ThreadUnit.h"
#include "sync/DirScannerU.h"
#include "sync/SyncCheckUnit.h"
#include "sync/SyncCommandsUnit.h"
#include "sync/SyncStatus.h"

namespace varnel {

class TSettings;
class TVLServer;
class TVLErrorList;
class TVLDatabase;
class TVLDatabaseSQLite;
class TVLDBManager;
class TVLActionList;
class TVLScanThread;
class TVLServerContentThread;
class TVLDirChangeThread;

// What the manager asks of the user interface. The main window implements it; without one the
// manager only logs.
class ISyncManagerUser {
 public:
  virtual ~ISyncManagerUser() = default;
  // An error message box (top-most, error icon). Main thread; the manager waits for it.
  virtual void ShowError(const std::string& text, const std::string& caption) = 0;
  // A long command starts or ends (the progress dialog). Main thread, posted.
  virtual void ShowBusy(int kind) = 0;
  virtual void ShowIdle(int kind) = 0;
};

class TSyncManager;

// Queues commands and wakes the manager's thread when the caller is done with them:
//   manager.Commands()->OpenFolder(id);
// Only a temporary: the wake happens at the end of the full expression.
class TSyncCommandsAccess {
 public:
  TSyncCommandsAccess(TSyncCommands& commands, TSyncManager& manager)
      : commands_(commands), manager_(manager) {}
  ~TSyncCommandsAccess();
  TSyncCommandsAccess(const TSyncCommandsAccess&) = delete;
  TSyncCommandsAccess& operator=(const TSyncCommandsAccess&) = delete;
  TSyncCommands* operator->() const { return &commands_; }
  TSyncCommands& operator*() const { return commands_; }

 private:
  TSyncCommands& commands_;
  TSyncManager& manager_;
};

struct TSyncManagerOptions {
  // The full rescan of the storage folder (and a full walk of the sync check) this often.
  int RescanIntervalMs = 1800000;
  // The sync check's pass interval and full-walk net.
  TVLSyncCheckThread::TOptions SyncCheck;
  // The listing's check period and the bounds of its fetch interval (tests shorten them).
  int ListingCheckPeriodMs = 20000;
  int ListingMinFetchIntervalMs = 20000;
  int ListingMaxFetchIntervalMs = 320000;
  // The "folder is synced" notice; null: a headless one owned by the manager.
  ISyncBalloon* Balloon = nullptr;
  // The browser's view, handed to the commands; null when headless.
  ISyncView* View = nullptr;
  // Message boxes and the progress dialog; null: log only.
  ISyncManagerUser* User = nullptr;
};

class TSyncManager : public TVLThread, public ISyncCommandHost {
 public:
  using TOptions = TSyncManagerOptions;

  // Creates the storage folder (0700 when new), opens the state database at the settings'
  // path, builds the database manager, applies the folder selection when SyncFoldersApply is
  // 1 and builds the workers; the manager's own thread waits for Start(). A storage folder
  // that is a symbolic link or cannot be made, or a database that cannot be opened, leaves
  // the manager Failed() with Error() saying why; nothing else then runs.
  TSyncManager(TSettings& settings, TVLServer& server, TVLErrorList& errors,
               const std::string& rootPath, TOptions options = {});
  // Stops the manager's thread, shuts the queue down, stops and frees the workers, then the
  // database manager and the state database. Main thread (or the creating thread).
  ~TSyncManager() override;

  bool Failed() const { return !error_.empty(); }
  const std::string& Error() const { return error_; }
  // The storage folder as the engine uses it: links on the way resolved, no trailing slash.
  const std::string& StoragePath() const override { return storagePath_; }

  // ---- any thread but the manager's own ----
  // (Re)creates all workers, the old ones freed first; clears Stopped.
  void Restart();
  // Stops the workers and the queue and drops the waiting commands; later commands wait for
  // Restart, change notifications are still delivered.
  void StopEngine();
  bool Stopped() const { return stopped_; }

  // ---- any thread ----
  void SetPaused(bool paused);
  bool Paused() const { return paused_; }
  TSyncCommandsAccess Commands() { return TSyncCommandsAccess(*commands_, *this); }
  // Wakes the manager's thread (new commands queued without Commands()).
  void WakeLoop() { Wake(); }
  // Cheap: counters and cached numbers only (a status line asks every second).
  TSyncStatus Status();
  // Status lines for a record path ("" the storage folder): the database's counts below it by
  // synced state and what the MD5 workers, the main scan and the queue hold for it.
  std::string ItemInfoText(const std::string& path, bool withDatabaseCounts, bool withQueues);
  // Applies the user's folder selection to the database; answers how many of its entries met
  // a folder, -1 on failure.
  int32_t ApplySync();
  // Answers a held mass deletion (see TMassDeleteGuard; the setting MassDeleteThreshold is
  // its percentage, 0 switches it off). False when none waits.
  bool AnswerMassDelete(TMassDeleteAnswer answer);
  // Takes ShowDeletedFiles and ShowNonSynced from the settings and refreshes the view.
  void RefreshSettings();
  bool ShowDeletedFiles() const { return showDeletedFiles_; }
  bool ShowNonSynced() const { return showNonSynced_; }

  // ---- ISyncCommandHost (the manager's thread) ----
  TVLDatabase& Database() override;
  TVLDBManager& Manager() override;
  TVLActionList& Queue() override;
  TVLScanThread& NavigationScan() override;
  TVLServerContentThread& ServerContent() override;
  TVLServer& Server() override { return server_; }
  TSettings& Settings() override { return settings_; }
  bool Terminating() override { return Terminated(); }
  void ShowError(const std::string& text, const std::string& caption) override;
  void PostBusy(int kind) override;
  void PostIdle(int kind) override;

  // ---- handlers, run on the manager's thread ----
  void DBFileChange(const TVLFile& file);
  void DBFolderChange(const TVLFolder& folder, bool contentChanged);
  void ScanRequest(const std::string& fullPath, bool isFolder);
  void FSDirChange(const std::string& fileName, TDirChangeAction action, const std::string& destFileName);

  // ---- for tests and diagnostics (any thread; the pointers change with Restart) ----
  // The kernel's id of the manager's thread (0 before Start) and how often its loop woke up.
  int OsThreadId() const { return osTid_; }
  uint64_t LoopWakeups() const { return wakeups_; }
  TVLScanThread* MainScanForTest();
  TVLDirChangeThread* WatcherForTest();
  TVLSyncCheckThread* SyncCheckForTest();
  TVLActionList* QueueForTest();

 protected:
  void Execute() override;

 private:
  struct TWorkers;
  // What another thread hands over to the manager's thread.
  struct THandOver {
    enum TKind { DirChange, Lost, Scan } kind;
    std::string path, second;
    TDirChangeAction action = dcaNone;
    bool isFolder = false;
  };

  bool Create(const std::string& rootPath);
  // Takes the command lock; on the main thread runs main-thread work while it waits.
  std::unique_lock<std::mutex> LockCommands();
  void HandOver(THandOver item);
  bool OnOwnThread() const { return std::this_thread::get_id() == threadId_.load(); }
  // One turn of the loop under the command lock; answers whether it did anything.
  bool Turn();
  void HandleHandOvers();
  void RescanAll(bool lost, const std::string& reason);
  // Counts the items not yet synced when the records changed since the last count, at most
  // once per spacing. Answers -1 when the count is current, else the ms until it may be taken.
  int64_t RefreshOpenCount(bool force);
  std::unique_ptr<TWorkers> TakeWorkers();
  static void FreeWorkers(std::unique_ptr<TWorkers> workers);

  TSettings& settings_;
  TVLServer& server_;
  TVLErrorList& errors_;
  const TOptions options_;
  std::string error_;
  std::string storagePath_;
  std::unique_ptr<ISyncBalloon> ownBalloon_;
  ISyncBalloon* balloon_ = nullptr;

  std::unique_ptr<TVLDatabaseSQLite> stateDb_;
  std::unique_ptr<TVLDBManager> dbm_;
  std::unique_ptr<TVLDatabase> db_;  // the manager's thread's connection
  std::unique_ptr<TSyncCommands> commands_;

  std::mutex commandLock_;
  std::shared_mutex workersLock_;
  std::unique_ptr<TWorkers> workers_;  // see the locks above

  std::atomic<bool> stopped_{true};
  std::mutex pauseLock_;  // a pause and a restart's new workers, one at a time
  std::atomic<bool> paused_{false};
  std::atomic<bool> showDeletedFiles_{false}, showNonSynced_{false};
  std::atomic<std::thread::id> threadId_{};
  std::atomic<int> osTid_{0};
  std::atomic<uint64_t> wakeups_{0};

  std::mutex handOverLock_;
  std::deque<THandOver> handOvers_;  // guarded by handOverLock_

  // ItemInfoText's connection, for callers of any thread.
  std::mutex infoLock_;
  std::unique_ptr<TVLDatabase> infoDb_;  // guarded by infoLock_

  // The open-record count for Status, refreshed by the manager's thread.
  std::atomic<int64_t> openCount_{0};
  std::atomic<int32_t> openCountedAt_{-1};  // the manager's ChangeCount when counted
  std::chrono::steady_clock::time_point lastOpenCount_{};
};

}  // namespace varnel
