#include "sync/SyncManagerUnit.h"

#include <malloc.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/ErrHandlingUnit.h"
#include "core/LogUnit.h"
#include "platform/Dispatcher.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "server/ServerContentUnit.h"
#include "server/ServerUnit.h"
#include "settings/SettingsUnit.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "sync/ActionListUnit.h"
#include "sync/ScanUnit.h"
#include "sync/ServerFolderActionsUnit.h"

namespace varnel {

namespace {

// Idle, the loop still looks at the clock this often: the open-record count follows changes
// that notified nobody, and a command queued without Commands() is not left waiting long.
constexpr int kIdleWaitMs = 2000;
// The open-record count is taken at most this often while changes go on.
constexpr auto kOpenCountEvery = std::chrono::milliseconds(1000);
// With no action and no scan left, the change just made is likely the last of its burst: the
// state may turn idle sooner.
constexpr auto kOpenCountQuiet = std::chrono::milliseconds(100);
// Notifications delivered in one turn before the loop looks at commands again.
constexpr int kNotificationsPerTurn = 200;

const char* const kStateNames[] = {"Unknown", "Synced", "Manual Synced", "Not Synced", "Server Syncing"};

}  // namespace

TSyncCommandsAccess::~TSyncCommandsAccess() { manager_.WakeLoop(); }

// The workers, freed and rebuilt together by Restart.
struct TSyncManager::TWorkers {
  std::unique_ptr<TVLActionList> queue;
  std::unique_ptr<TVLScanThread> scan, navigationScan;
  std::unique_ptr<TVLDirChangeThread> watcher;
  std::unique_ptr<TVLDatabase> contentDb;  // the listing's connection
  std::unique_ptr<TVLServerContentThread> content;
  std::unique_ptr<TVLSyncCheckThread> syncCheck;
};

TSyncManager::TSyncManager(TSettings& settings, TVLServer& server, TVLErrorList& errors,
                           const std::string& rootPath, TOptions options)
    : TVLThread(ExcludeTrailingSlash(rootPath)), settings_(settings), server_(server),
      errors_(errors), options_(std::move(options)) {
  balloon_ = options_.Balloon;
  if (!balloon_) {
    ownBalloon_ = std::make_unique<THeadlessSyncBalloon>();
    balloon_ = ownBalloon_.get();
  }
  if (!Create(rootPath)) {
    Log(lcSync, 3, "TSyncManager: " + error_);
    return;
  }
  Restart();
}

bool TSyncManager::Create(const std::string& rootPath) {
  std::string root = ExcludeTrailingSlash(rootPath);
  if (root.empty() || root[0] != '/') {
    error_ = "The storage folder \"" + rootPath + "\" is not an absolute path";
    return false;
  }
  // The engine must never work through a link: a storage folder that is one could point
  // anywhere, and whatever it points at would be synced and deleted as ours.
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    error_ = "The storage folder \"" + root + "\" is a symbolic link; choose a real folder";
    return false;
  }
  stateDb_ = TVLDatabaseSQLite::Open(settings_.StateDatabaseFile());
  if (!stateDb_) {
    error_ = "The state database \"" + settings_.StateDatabaseFile() + "\" cannot be opened";
    return false;
  }
  // A storage folder that is gone while the state database remembers items in it was moved,
  // renamed or sits on a disk that is not mounted: made again empty, every item would count as
  // deleted here and be deleted on the server. Only a record of nothing but the roots (or no
  // record) lets it be made; a count that fails proves nothing.
  const bool gone = ::lstat(root.c_str(), &st) != 0 && errno == ENOENT;
  if (gone) {
    std::vector<TVLFolder> roots;
    const bool rootsRead = stateDb_->GetRootFolders(roots);
    if (stateDb_->CountFiles() != 0 || !rootsRead ||
        stateDb_->CountFolders() != static_cast<int64_t>(roots.size())) {
      error_ = "The storage folder \"" + root +
               "\" is missing. Put it back (or mount its disk) and start again; to start over "
               "with a new folder, log in again with --login and --storage-folder";
      return false;
    }
  }
  if (!ForceFolder(root, true, true)) {
    error_ = "The storage folder \"" + root + "\" cannot be created: " + std::strerror(errno);
    return false;
  }
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error_ = "The storage folder \"" + root + "\" is not a folder";
    return false;
  }
  // Links above the folder are fine, but resolved once, so that every path the engine builds
  // and compares has one form.
  char resolved[PATH_MAX];
  if (!::realpath(root.c_str(), resolved)) {
    error_ = "The storage folder \"" + root + "\" cannot be resolved: " + std::strerror(errno);
    return false;
  }
  storagePath_ = ExcludeTrailingSlash(resolved);

  stateDb_->CleanUp();
  int64_t folders = stateDb_->CountFolders(), files = stateDb_->CountFiles();
  // The manager's thread does not exist yet, so no thread counts as the sync manager's: every
  // notification goes through the queue and the loop delivers it on its own thread.
  dbm_ = std::make_unique<TVLDBManager>(std::thread::id{}, static_cast<int32_t>(std::max<int64_t>(files, 0)),
                                        static_cast<int32_t>(std::max<int64_t>(folders, 0)),
                                        storagePath_, *stateDb_, errors_);
  dbm_->Notifications().SetOnPost([this] { Wake(); });
  db_ = stateDb_->Clone();
  infoDb_ = stateDb_->Clone();
  if (!db_ || !infoDb_) {
    error_ = "The state database \"" + settings_.StateDatabaseFile() + "\" cannot be opened twice";
    return false;
  }
  showDeletedFiles_ = settings_.GetInt("ShowDeletedFiles") == 1;
  showNonSynced_ = settings_.GetInt("ShowNonSynced") == 1;
  if (settings_.GetInt("SyncFoldersApply") == 1) ApplySync();

  // Changes outside a batch are reported on the writer's thread; they are handed to the
  // manager's thread like the batched ones.
  dbm_->OnFileChanged = [this](const TVLFile& file) {
    if (OnOwnThread()) DBFileChange(file);
    else dbm_->Notifications().Post(TFileChanged{file});
  };
  dbm_->OnFolderChanged = [this](const TVLFolder& folder, bool subtree) {
    if (OnOwnThread()) DBFolderChange(folder, subtree);
    else dbm_->Notifications().Post(TFolderChanged{folder, subtree});
  };
  dbm_->OnScanRequest = [this](const std::string& path, bool isFolder) {
    HandOver({THandOver::Scan, path, {}, dcaNone, isFolder});
  };
  dbm_->OnServerContentLoaded = [this](bool) {
    std::shared_lock guard(workersLock_);
    if (workers_ && workers_->queue) workers_->queue->NotifyServerContentLoaded();
  };
  commands_ = std::make_unique<TSyncCommands>(*this, options_.View);
  commands_->SetShowOptions(showDeletedFiles_, showNonSynced_);
  return true;
}

TSyncManager::~TSyncManager() {
  Stop();  // the manager's thread first: it uses everything below
  commands_.reset();
  if (dbm_) dbm_->Stopping = true;
  std::unique_ptr<TWorkers> workers = TakeWorkers();
  if (workers && workers->queue) workers->queue->Shutdown();
  FreeWorkers(std::move(workers));
  if (dbm_) dbm_->Notifications().SetOnPost(nullptr);
  dbm_.reset();
  infoDb_.reset();
  db_.reset();
  stateDb_.reset();
}

// ---- locks and hand-over ----

std::unique_lock<std::mutex> TSyncManager::LockCommands() {
  std::unique_lock guard(commandLock_, std::defer_lock);
  IMainThreadDispatcher* main = CurrentMainDispatcher();
  if (main && main->IsMainThread()) {
    // A command may be waiting for the main thread (a message box, the view): keep it served.
    bool held = false;
    main->ProcessUntil([&] {
      if (!held) held = guard.try_lock();
      return held;
    }, -1);
  } else {
    guard.lock();
  }
  return guard;
}

void TSyncManager::HandOver(THandOver item) {
  {
    std::lock_guard guard(handOverLock_);
    handOvers_.push_back(std::move(item));
  }
  Wake();
}

std::unique_ptr<TSyncManager::TWorkers> TSyncManager::TakeWorkers() {
  std::unique_lock guard(workersLock_);
  return std::move(workers_);
}

// Freeing a thread terminates it and waits for it; this order lets each worker outlive the
// ones that use it.
void TSyncManager::FreeWorkers(std::unique_ptr<TWorkers> workers) {
  if (!workers) return;
  workers->syncCheck.reset();
  workers->content.reset();
  workers->contentDb.reset();
  workers->watcher.reset();
  workers->scan.reset();
  workers->navigationScan.reset();
  workers->queue.reset();
}

// ---- restart, stop, pause ----

void TSyncManager::Restart() {
  if (Failed()) return;
  Log(lcSync, 2, "TSyncManager.Restart");
  auto guard = LockCommands();
  FreeWorkers(TakeWorkers());
  dbm_->Stopping = false;

  // A pause the user chose outlives a restart (settings closed, folder moved). One that comes
  // while the workers are swapped waits, so that it reaches the new ones.
  std::lock_guard pause(pauseLock_);
  auto w = std::make_unique<TWorkers>();
  w->queue = std::make_unique<TVLActionList>(*dbm_, *stateDb_, MakeFolderChildActions(server_, *dbm_));
  if (paused_) w->queue->Pause();

  w->scan = std::make_unique<TVLScanThread>(*dbm_, true, storagePath_, stateDb_->Clone());
  w->scan->Enqueue(storagePath_, skFolderContentRecurse, false);
  w->scan->SetPriority(TThreadPriority::Lower);
  w->scan->Start();
  w->navigationScan = std::make_unique<TVLScanThread>(*dbm_, true, storagePath_, stateDb_->Clone());
  w->navigationScan->Start();

  w->watcher = std::make_unique<TVLDirChangeThread>(storagePath_);
  // A download makes several events on its scratch files; they wake nobody.
  w->watcher->OnDirChange = [this, root = storagePath_](const std::string& path, TDirChangeAction action,
                                                         const std::string& second) {
    if (IsScratchChange(root, path, action, second)) return;
    HandOver({THandOver::DirChange, path, second, action, false});
  };
  w->watcher->OnLost = [this](const std::string& reason) { HandOver({THandOver::Lost, reason, {}, dcaNone, false}); };
  // The watcher is freed before the scan thread, so the pointer stays good while it asks.
  TVLScanThread* scan = w->scan.get();
  w->watcher->Excluded = [scan](const std::string& folder) { return scan->IsCaseTwin(folder); };
  w->watcher->Start();

  w->contentDb = stateDb_->Clone();
  w->content = std::make_unique<TVLServerContentThread>(*dbm_, server_, storagePath_, *w->contentDb);
  w->content->CheckPeriod = options_.ListingCheckPeriodMs;
  w->content->MinFetchInterval = options_.ListingMinFetchIntervalMs;
  w->content->MaxFetchInterval = options_.ListingMaxFetchIntervalMs;
  w->content->Start();
  TVLSyncCheckThread::TOptions checkOptions = options_.SyncCheck;
  checkOptions.MassDelete.Percent = static_cast<int>(settings_.GetInt("MassDeleteThreshold"));
  w->syncCheck = std::make_unique<TVLSyncCheckThread>(*dbm_, paused_, storagePath_, *stateDb_, *w->queue,
                                                      SyncActionFactory(server_, *dbm_), balloon_,
                                                      checkOptions);
  {
    std::unique_lock swap(workersLock_);
    workers_ = std::move(w);
  }
  stopped_ = false;
  guard.unlock();
  Wake();
  Log(lcSync, 2, "TSyncManager.Restart Done");
}

void TSyncManager::StopEngine() {
  if (Failed()) return;
  Log(lcSync, 2, "TSyncManager.StopEngine");
  stopped_ = true;
  commands_->Clear();
  commands_->CancelCommand();  // a running command gives up the lock sooner
  auto guard = LockCommands();
  commands_->Clear();
  dbm_->Stopping = true;
  std::shared_lock readers(workersLock_);
  if (!workers_) return;
  TVLThread* threads[] = {workers_->syncCheck.get(), workers_->content.get(), workers_->watcher.get(),
                          workers_->scan.get(), workers_->navigationScan.get()};
  for (TVLThread* t : threads)
    if (t) t->Terminate();
  for (TVLThread* t : threads)
    if (t) t->Stop();
  if (workers_->queue) workers_->queue->Shutdown();
}

void TSyncManager::SetPaused(bool paused) {
  std::lock_guard pause(pauseLock_);
  if (paused_.exchange(paused) == paused) return;
  Log(lcSync, 2, paused ? "Syncing paused" : "Syncing resumed");
  std::shared_lock guard(workersLock_);
  if (!workers_) return;
  if (workers_->syncCheck) workers_->syncCheck->SetPaused(paused);
  if (workers_->queue) {
    if (paused) workers_->queue->Pause();
    else workers_->queue->Unpause();
  }
}

// ---- the loop ----

void TSyncManager::Execute() {
  if (Failed()) return;  // nothing was built to run
  threadId_ = std::this_thread::get_id();
  osTid_ = static_cast<int>(::syscall(SYS_gettid));
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(options_.RescanIntervalMs);
  auto nextRescan = Clock::now() + interval;
  bool wasIdle = false;
  auto busySince = Clock::now();
  while (!Terminated()) {
    bool worked = false;
    int64_t countDueMs = -1;
    try {
      if (Clock::now() >= nextRescan) {
        nextRescan = Clock::now() + interval;
        if (!stopped_) {
          auto guard = LockCommands();
          RescanAll(false, "every " + std::to_string(options_.RescanIntervalMs / 1000) + " s");
        }
      }
      worked = Turn();
      countDueMs = RefreshOpenCount(false);
    } catch (const std::exception& e) {
      LogException(lcSync, e);
    }
    if (worked || Terminated()) continue;
    // Once a pass of some length is done, the heap gives back what it left free: otherwise
    // the process keeps its peak for as long as it stays idle. The moments a listing check
    // turns the state need no trim each.
    const bool idle = Status().Overall == TSyncOverall::Idle;
    if (!idle && wasIdle) busySince = Clock::now();
    if (idle && !wasIdle && Clock::now() - busySince >= std::chrono::seconds(3)) ::malloc_trim(0);
    wasIdle = idle;
    auto untilRescan = std::chrono::duration_cast<std::chrono::milliseconds>(nextRescan - Clock::now()).count();
    // A count left stale by its spacing is taken as soon as it is due, not at the next wake-up:
    // until then the state cannot turn idle.
    int64_t wait = std::clamp<int64_t>(untilRescan, 0, kIdleWaitMs);
    if (countDueMs >= 0) wait = std::min(wait, countDueMs);
    WaitForWork(static_cast<int>(wait));
    ++wakeups_;
  }
  // A later thread may be given the same id; it must not pass for this one.
  threadId_ = std::thread::id{};
}

bool TSyncManager::Turn() {
  std::unique_lock guard(commandLock_);
  bool worked = false;
  for (int i = 0; i < kNotificationsPerTurn && dbm_->DispatchNotification(); ++i) worked = true;
  if (stopped_) {
    // Nothing reaches the stopped workers; Restart scans everything again anyway.
    std::lock_guard hand(handOverLock_);
    handOvers_.clear();
    return worked;
  }
  HandleHandOvers();
  TSyncAction action;
  if (commands_->TakeNext(action)) {
    commands_->Run(action);
    worked = true;
  }
  return worked;
}

void TSyncManager::HandleHandOvers() {
  std::deque<THandOver> items;
  {
    std::lock_guard guard(handOverLock_);
    items.swap(handOvers_);
  }
  for (const THandOver& item : items) {
    switch (item.kind) {
      case THandOver::DirChange: FSDirChange(item.path, item.action, item.second); break;
      case THandOver::Lost: RescanAll(true, item.path); break;
      case THandOver::Scan: ScanRequest(item.path, item.isFolder); break;
    }
  }
}

// Caller holds the command lock. lost: the watcher may have missed changes (else the periodic
// safety net).
void TSyncManager::RescanAll(bool lost, const std::string& reason) {
  if (!workers_ || !workers_->scan) return;
  // One request for the whole folder at the end of the queue; a second one before it ran
  // merges with the one queued.
  if (lost) {
    QueueRescanAfterLoss(*workers_->scan, reason);
  } else {
    Log(lcSync, 2, "Full rescan of the storage folder (" + reason + ")");
    workers_->scan->Enqueue(storagePath_, skFolderContentRecurse, false);
  }
  if (workers_->syncCheck) workers_->syncCheck->RequestFullWalk();
}

int64_t TSyncManager::RefreshOpenCount(bool force) {
  int32_t changes = dbm_->ChangeCount;
  if (!force && changes == openCountedAt_) return -1;
  auto now = std::chrono::steady_clock::now();
  auto spacing = kOpenCountEvery;
  if (!force && now - lastOpenCount_ < spacing) {
    std::shared_lock guard(workersLock_);
    TProcessingActionInfo info;
    bool quiet = workers_ && workers_->queue && workers_->queue->Count() == 0 &&
                 !workers_->queue->GetProcessingInfo(info);
    for (TVLScanThread* scan : {workers_ ? workers_->scan.get() : nullptr,
                                workers_ ? workers_->navigationScan.get() : nullptr})
      if (scan && (scan->Pending() > 0 || scan->IsBusy())) quiet = false;
    if (quiet) spacing = kOpenCountQuiet;
  }
  if (!force && now - lastOpenCount_ < spacing)
    return std::chrono::duration_cast<std::chrono::milliseconds>(lastOpenCount_ + spacing - now).count() + 1;
  lastOpenCount_ = now;
  int64_t n = db_->CountOpen();
  // A count that failed is tried again after the spacing.
  if (n < 0) return kOpenCountEvery.count();
  openCount_ = n;
  openCountedAt_ = changes;
  return -1;
}

// ---- handlers ----

void TSyncManager::DBFileChange(const TVLFile& file) {
  LogFmt(lcSync, 1, "DBFileChange - Source: {}", file.path);
  commands_->OnFileChanged(file);
}

void TSyncManager::DBFolderChange(const TVLFolder& folder, bool contentChanged) {
  LogFmt(lcSync, 1, "DBFolderChange - Source: {}; ContentChanged: {}", folder.path,
         contentChanged ? "True" : "False");
  commands_->OnFolderChanged(folder, contentChanged);
}

void TSyncManager::ScanRequest(const std::string& fullPath, bool isFolder) {
  if (!workers_ || !workers_->scan) return;
  workers_->scan->Enqueue(fullPath, isFolder ? skFolder : skFile, false);
}

void TSyncManager::FSDirChange(const std::string& fileName, TDirChangeAction action,
                               const std::string& destFileName) {
  if (!workers_ || !workers_->scan) return;
  QueueDirChange(*workers_->scan, fileName, action, destFileName);
}

// ---- ISyncCommandHost ----

TVLDatabase& TSyncManager::Database() { return *db_; }
TVLDBManager& TSyncManager::Manager() { return *dbm_; }
TVLActionList& TSyncManager::Queue() { return *workers_->queue; }
TVLScanThread& TSyncManager::NavigationScan() { return *workers_->navigationScan; }
TVLServerContentThread& TSyncManager::ServerContent() { return *workers_->content; }

void TSyncManager::ShowError(const std::string& text, const std::string& caption) {
  Log(lcSync, 2, "ShowError - " + caption + ": " + text);
  if (!options_.User) return;
  ISyncManagerUser* user = options_.User;
  MainDispatcher().sync([user, &text, &caption] { user->ShowError(text, caption); });
}

void TSyncManager::PostBusy(int kind) {
  LogFmt(lcSync, 1, "PostBusy {}", kind & 0x7F);
  if (ISyncManagerUser* user = options_.User) MainDispatcher().post([user, kind] { user->ShowBusy(kind & 0x7F); });
}

void TSyncManager::PostIdle(int kind) {
  LogFmt(lcSync, 1, "PostIdle {}", kind & 0x7F);
  if (ISyncManagerUser* user = options_.User) MainDispatcher().post([user, kind] { user->ShowIdle(kind & 0x7F); });
}

// ---- settings and selection ----

int32_t TSyncManager::ApplySync() {
  if (Failed()) return -1;
  Log(lcSync, 2, "ApplySync START");
  auto start = std::chrono::steady_clock::now();
  auto selection = settings_.GetFolderSelection();
  size_t given = selection.size();
  bool ok = false;
  {
    // Its own connection: the settings dialog calls this from the main thread.
    std::lock_guard guard(infoLock_);
    TDBBatch batch(*dbm_, *infoDb_, false);
    if (batch) ok = dbm_->ApplyFolderSelection(*infoDb_, 0, selection, settings_.GetInt("SyncAllFolders") == 1);
    if (ok) ok = batch.Commit();
  }
  int32_t count = ok ? static_cast<int32_t>(given - selection.size()) : -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  LogFmt(lcSync, 2, "ApplySync DONE {} {}", count, ms);
  return count;
}

bool TSyncManager::AnswerMassDelete(TMassDeleteAnswer answer) {
  std::shared_lock guard(workersLock_);
  if (!workers_ || !workers_->syncCheck || !workers_->syncCheck->MassDeleteQuestion().Open()) return false;
  workers_->syncCheck->AnswerMassDelete(answer);
  return true;
}

void TSyncManager::RefreshSettings() {
  showDeletedFiles_ = settings_.GetInt("ShowDeletedFiles") == 1;
  showNonSynced_ = settings_.GetInt("ShowNonSynced") == 1;
  if (!commands_) return;
  commands_->SetShowOptions(showDeletedFiles_, showNonSynced_);
  Commands()->RefreshView();
}

// ---- status ----

TSyncStatus TSyncManager::Status() {
  TSyncStatus s;
  if (Failed()) {
    s.Overall = TSyncOverall::Error;
    s.RecentErrors = {error_};
    return s;
  }
  s.Files = dbm_->FileCount;
  s.Folders = dbm_->FolderCount;
  s.Unknown = static_cast<int32_t>(openCount_.load());
  bool countCurrent = openCountedAt_ == dbm_->ChangeCount;
  s.HeldBack = errors_.HeldBackCount();
  s.RecentErrors = errors_.RecentErrors();
  bool workersReady = false;
  {
    std::shared_lock guard(workersLock_);
    if (workers_) {
      workersReady = true;
      TProcessingActionInfo info;
      bool running = workers_->queue && workers_->queue->GetProcessingInfo(info);
      s.Queued = (workers_->queue ? workers_->queue->Count() : 0) + (running ? 1 : 0);
      if (running) {
        s.Current = std::string(ActionKindName(info.Kind)) + " " + info.Path;
        s.CurrentDone = info.Position;
        s.CurrentTotal = info.Total;
      }
      if (workers_->syncCheck && !stopped_) {
        for (TMD5Worker w : {mwSmall, mwMedium, mwLarge}) {
          TMD5Thread& md5 = workers_->syncCheck->MD5Worker(w);
          s.Hashing += md5.Pending() + (md5.CurrentId() >= 0 ? 1 : 0) + md5.ResultCount("");
        }
      }
      for (TVLScanThread* scan : {workers_->scan.get(), workers_->navigationScan.get()})
        if (scan && !stopped_) s.Scanning += scan->Pending() + (scan->IsBusy() ? 1 : 0);
      if (workers_->syncCheck && !stopped_) {
        const TMassDeleteQuestion q = workers_->syncCheck->MassDeleteQuestion();
        s.DeletesWaitingLocal = q.Local;
        s.DeletesWaitingServer = q.Server;
      }
    }
  }
  if (paused_ || stopped_) s.Overall = TSyncOverall::Paused;
  else if (!server_.IsLoggedIn()) s.Overall = TSyncOverall::Offline;
  else if (s.DeletesWaitingLocal + s.DeletesWaitingServer > 0) s.Overall = TSyncOverall::Waiting;
  else if (!workersReady || !countCurrent || s.Queued > 0 || s.Hashing > 0 || s.Scanning > 0 ||
           s.Unknown > s.HeldBack || !dbm_->ServerContentLoaded())
    s.Overall = TSyncOverall::Syncing;
  else if (s.HeldBack > 0) s.Overall = TSyncOverall::Error;
  else s.Overall = TSyncOverall::Idle;
  return s;
}

std::string TSyncManager::ItemInfoText(const std::string& path, bool withDatabaseCounts, bool withQueues) {
  if (Failed()) return error_;
  std::vector<std::string> lines;
  if (withDatabaseCounts) {
    int64_t folderStates[5] = {}, fileStates[5] = {};
    int64_t folderTotal = 0, fileTotal = 0;
    std::lock_guard guard(infoLock_);
    TVLFolder top;
    if (infoDb_->FindFolder(0, path, top) >= 0) {
      std::vector<int32_t> stack{top.id};
      std::vector<TVLFolder> subFolders;
      std::vector<TVLFile> files;
      while (!stack.empty()) {
        int32_t id = stack.back();
        stack.pop_back();
        subFolders.clear();
        files.clear();
        infoDb_->GetSubFolders(id, subFolders);
        infoDb_->GetFiles(id, files);
        for (const TVLFolder& f : subFolders) {
          ++folderTotal;
          if (f.state < 5) ++folderStates[f.state];
          stack.push_back(f.id);
        }
        for (const TVLFile& f : files) {
          ++fileTotal;
          if (f.state < 5) ++fileStates[f.state];
        }
      }
    }
    auto line = [](const char* title, int64_t total, const int64_t* states) {
      std::string text = title + std::to_string(total);
      for (int k = 0; k < 5; ++k)
        if (states[k] > 0) text += std::string(" ") + kStateNames[k] + ": " + std::to_string(states[k]);
      return text;
    };
    lines.push_back(line("DB Folders: ", folderTotal, folderStates));
    lines.push_back(line("DB Files: ", fileTotal, fileStates));
  }
  if (withQueues) {
    std::shared_lock guard(workersLock_);
    std::string toProcess = "MD5 to process:", toApply = "MD5 to apply:", scan = "Scan to process:", queue;
    if (workers_) {
      if (workers_->syncCheck) {
        for (TMD5Worker w : {mwSmall, mwMedium, mwLarge}) {
          toProcess += " " + std::to_string(workers_->syncCheck->MD5Worker(w).QueuedCount(path));
          toApply += " " + std::to_string(workers_->syncCheck->MD5Worker(w).ResultCount(path));
        }
      }
      if (workers_->scan) scan += workers_->scan->StatusText(path.empty() ? "" : dbm_->FullPath(0, path));
      if (workers_->queue) queue = workers_->queue->StatusText(path);
    }
    lines.push_back(toProcess);
    lines.push_back(toApply);
    lines.push_back(scan + queue);
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\r\n" : "") + lines[i];
  return text;
}

// ---- tests ----

TVLScanThread* TSyncManager::MainScanForTest() {
  std::shared_lock guard(workersLock_);
  return workers_ ? workers_->scan.get() : nullptr;
}
TVLDirChangeThread* TSyncManager::WatcherForTest() {
  std::shared_lock guard(workersLock_);
  return workers_ ? workers_->watcher.get() : nullptr;
}
TVLSyncCheckThread* TSyncManager::SyncCheckForTest() {
  std::shared_lock guard(workersLock_);
  return workers_ ? workers_->syncCheck.get() : nullptr;
}
TVLActionList* TSyncManager::QueueForTest() {
  std::shared_lock guard(workersLock_);
  return workers_ ? workers_->queue.get() : nullptr;
}

}  // namespace varnel
