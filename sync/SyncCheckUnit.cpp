#include "sync/SyncCheckUnit.h"

#include <algorithm>

#include "core/LogUnit.h"
#include "core/PerfCounterUnit.h"
#include "platform/Unicode.h"
#include "sync/LocalActionsUnit.h"
#include "sync/ScanUnit.h"
#include "sync/ServerFileActionsUnit.h"
#include "sync/ServerFolderActionsUnit.h"
#include "sync/SyncStateUnit.h"

namespace varnel {

namespace {

// Each queued action holds its item's record (about 1.7 KB): a first sync of a large tree
// queues this many at a time and the rest in later passes. Deletions are never held back by
// it, so that the mass-delete guard weighs all of a pass's deletions at once.
constexpr int kQueueCap = 2000;
constexpr int kMD5Batch = 1001;
constexpr int kFolderPauseMs = 10;
constexpr int kWaitStepMs = 50;
constexpr int kIdleWaitMs = 1000;
constexpr auto kMassDeleteWindow = std::chrono::minutes(10);
// The shortest time between passes that changed rows call for.
constexpr int kMarkedPassGapMs = 1000;
constexpr TDateTime kBalloonGap = 1.0 / 12;  // two hours
// A parent chain longer than this is a loop in the rows, not a tree.
constexpr int kMaxDepth = 100000;

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

bool QueuedAtOnce(TVLActionKind kind) {
  switch (kind) {
    case akUploadFolder:
    case akUpdateFolder:
    case akLocalCreateFolder:
    case akLocalUpdateFolder:
    case akDBSyncFolder:
      return true;
    default:
      return false;
  }
}

bool DeferredToTheEnd(TVLActionKind kind) { return kind == akDeleteFolder || kind == akLocalDeleteFolder; }

bool FileKindQueued(TVLActionKind kind) {
  switch (kind) {
    case akUploadFile:
    case akUpdateFile:
    case akDeleteFile:
    case akDownloadFile:
    case akLocalUpdateFile:
    case akLocalDeleteFile:
    case akLocalFileConflict:
    case akDBSyncFile:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- factory, balloon, routing ----

TVLSyncActionFactory LocalActionFactory(TVLDBManager& manager) {
  TVLSyncActionFactory factory;
  factory.File = [&manager](TVLDatabase& db, TVLActionKind kind,
                            const TVLFile& file) -> std::unique_ptr<TVLAction> {
    switch (kind) {
      case akLocalUpdateFile: return std::make_unique<TVLActLocalUpdateFile>(manager, db, file);
      case akLocalDeleteFile: return std::make_unique<TVLActLocalDeleteFile>(manager, db, file);
      case akLocalFileConflict: return std::make_unique<TVLActLocalFileConflict>(manager, db, file);
      case akDBSyncFile: return std::make_unique<TVLActLocalDBSyncFile>(manager, db, file);
      default: return nullptr;
    }
  };
  factory.Folder = [&manager](TVLDatabase& db, TVLActionKind kind,
                              const TVLFolder& folder) -> std::unique_ptr<TVLAction> {
    switch (kind) {
      case akLocalCreateFolder: return std::make_unique<TVLActLocalCreateFolder>(manager, db, folder);
      case akLocalUpdateFolder: return std::make_unique<TVLActLocalUpdateFolder>(manager, db, folder);
      case akLocalDeleteFolder: return std::make_unique<TVLActLocalDeleteFolder>(manager, db, folder);
      case akDBSyncFolder: return std::make_unique<TVLActLocalDBSyncFolder>(manager, db, folder);
      default: return nullptr;
    }
  };
  return factory;
}

TVLSyncActionFactory SyncActionFactory(TVLServer& server, TVLDBManager& manager) {
  TVLSyncActionFactory local = LocalActionFactory(manager);
  TVLSyncActionFactory factory;
  factory.File = [&server, &manager, localFile = local.File](
                     TVLDatabase& db, TVLActionKind kind, const TVLFile& file) -> std::unique_ptr<TVLAction> {
    switch (kind) {
      case akUploadFile: return std::make_unique<TVLActUploadFile>(server, manager, db, file, false);
      case akUpdateFile: return std::make_unique<TVLActUpdateFile>(server, manager, db, file, false);
      case akDeleteFile: return std::make_unique<TVLActDeleteFile>(server, manager, db, file, false);
      case akDownloadFile: return std::make_unique<TVLActDownloadFile>(server, manager, db, file, false);
      default: return localFile(db, kind, file);
    }
  };
  factory.Folder = [&server, &manager, localFolder = local.Folder](
                       TVLDatabase& db, TVLActionKind kind, const TVLFolder& folder) -> std::unique_ptr<TVLAction> {
    switch (kind) {
      case akUploadFolder: return std::make_unique<TVLActUploadFolder>(server, manager, db, folder, false);
      case akUpdateFolder: return std::make_unique<TVLActUpdateFolder>(server, manager, db, folder, false);
      case akDeleteFolder: return std::make_unique<TVLActDeleteFolder>(server, manager, db, folder, false);
      default: return localFolder(db, kind, folder);
    }
  };
  return factory;
}

void THeadlessSyncBalloon::ShowSyncedBalloon(int32_t changedFiles) {
  std::string text = "Your folder is now synced (" + std::to_string(changedFiles) + " files changed)";
  Log(lcSyncCheck, 2, text);
  {
    std::lock_guard guard(lock_);
    status_ = std::move(text);
  }
  ++shown_;
}

std::string THeadlessSyncBalloon::Status() const {
  std::lock_guard guard(lock_);
  return status_;
}

TMD5Worker MD5WorkerFor(int64_t size) {
  if (size < 1048576) return mwSmall;
  if (size < 10485760) return mwMedium;
  return mwLarge;
}

// ---- one pass ----

TVLSyncCheck::TVLSyncCheck(TVLDBManager& manager, TVLDatabase& db, TVLActionList& queue,
                           TVLSyncActionFactory factory,
                           std::function<void(TMD5Worker, const TVLFile&)> routeMD5,
                           std::function<bool()> stop)
    : manager_(manager), db_(db), queue_(queue), factory_(std::move(factory)),
      routeMD5_(std::move(routeMD5)), stop_(std::move(stop)) {}

void TVLSyncCheck::Yield(bool take) {
  if (take && Sleep) Sleep(1);
}

bool TVLSyncCheck::Queue(std::unique_ptr<TVLAction> action, TSyncPassResult& result) {
  if (!action) return false;
  queue_.Add(std::move(action));
  ++result.Queued;
  return true;
}

bool TVLSyncCheck::TakeMarks() {
  bool placed = true;
  for (int32_t id : manager_.TakeChangedFolders()) {
    if (id == -1 || parentOf_.count(id)) {
      unsettled_.insert(id);
      continue;
    }
    // A folder none of our checks has met yet: place it and the unknown chain above it.
    int32_t at = id;
    for (int depth = 0; at != -1 && !parentOf_.count(at); ++depth) {
      TVLFolder folder;
      int32_t found = depth > kMaxDepth ? -2 : db_.GetFolder(at, folder);
      if (found == -1) break;  // gone meanwhile: nothing of it is left to check
      if (found < 0) {
        placed = false;
        break;
      }
      parentOf_[at] = folder.parentId;
      unsettled_.insert(at);
      at = folder.parentId;
    }
  }
  return placed;
}

bool TVLSyncCheck::FoldersToVisit(std::unordered_set<int32_t>& visit) {
  visit.clear();
  for (int32_t id : unsettled_) {
    int32_t at = id;
    for (int depth = 0; visit.insert(at).second && at != -1; ++depth) {
      auto it = parentOf_.find(at);
      if (it == parentOf_.end() || depth > kMaxDepth) return false;
      at = it->second;
    }
  }
  return true;
}

TSyncPassResult TVLSyncCheck::RunPass(bool full) {
  TSyncPassResult result;
  auto start = std::chrono::steady_clock::now();
  Log(lcSyncCheck, 2, "SyncCheck CheckState Start");
  TPerformanceScope perf(piAutoSyncCheck);

  full = full || fullWalkDue_;
  std::unordered_set<int32_t> visit;
  if (full) manager_.TakeChangedFolders();  // the walk reads everything after this
  else full = !TakeMarks() || !FoldersToVisit(visit);
  result.Full = full;
  if (full) {
    // Rebuilt from what this walk meets; marks taken above are covered by its reads.
    parentOf_.clear();
    unsettled_.clear();
    fullWalkDue_ = false;
  }

  std::vector<TVLFolder> stack;
  std::vector<TDeletion> deletions;
  bool mayQueue = queue_.Count() < kQueueCap;
  const bool contentLoaded = manager_.ServerContentLoaded();
  std::unordered_set<int32_t> reached;
  bool stopped = false;

  if (full || visit.count(-1)) {
    TVLFolder current;
    current.id = -1;
    current.parentId = -2;
    current.sync = true;
    // The folders on the way to each unsettled one, by the folder above them, in reading order.
    std::unordered_map<int32_t, std::vector<int32_t>> onTheWay;
    for (int32_t id : visit)
      if (id != -1) onTheWay[parentOf_[id]].push_back(id);
    for (auto& [parent, ids] : onTheWay) std::sort(ids.begin(), ids.end());
    for (;;) {
      ++result.Visited;
      reached.insert(current.id);
      // A settled folder whose rows did not change would do nothing if checked: only the folders
      // below it on the way are read.
      if (full || unsettled_.count(current.id) || !PushOnTheWay(current, onTheWay, stack)) {
        TCheckResult checked =
            CheckFolder(current, contentLoaded, mayQueue, stack, deletions, result, full ? nullptr : &visit);
        ++result.Checked;
        if (checked.settled) unsettled_.erase(current.id);
        else unsettled_.insert(current.id);
      }
      if (Stopped()) {
        stopped = true;
        break;
      }
      if (stack.empty()) break;
      current = std::move(stack.back());
      stack.pop_back();
    }
  }

  if (stopped) {
    // The queue is emptied by a pause and shut down at the end, so deletions found before the
    // stop are dropped rather than queued behind it; the next pass finds them again.
    if (full) fullWalkDue_ = true;
  } else {
    SettleDeletions(deletions, result);
    // A folder we expected but did not meet is gone (or was moved under a folder we did meet).
    if (!full)
      for (int32_t id : visit)
        if (!reached.count(id) && id != -1) {
          parentOf_.erase(id);
          unsettled_.erase(id);
        }
  }
  result.Completed = !stopped;
  LogFmt(lcSyncCheck, 2, "SyncCheck CheckState DONE {}", MsSince(start));
  return result;
}

bool TVLSyncCheck::PushOnTheWay(const TVLFolder& folder,
                                const std::unordered_map<int32_t, std::vector<int32_t>>& onTheWay,
                                std::vector<TVLFolder>& stack) {
  auto it = onTheWay.find(folder.id);
  if (it == onTheWay.end()) return true;
  std::vector<TVLFolder> below;
  for (int32_t id : it->second) {
    TVLFolder child;
    int32_t found = db_.GetFolder(id, child);
    if (found == -2) return false;  // checked in full instead
    // Gone, or moved under a folder that was marked and will be checked.
    if (found < 0 || child.parentId != folder.id) continue;
    below.push_back(std::move(child));
  }
  stack.insert(stack.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  return true;
}

TVLSyncCheck::TCheckResult TVLSyncCheck::CheckFolder(
    const TVLFolder& folder, bool contentLoaded, bool& mayQueue, std::vector<TVLFolder>& stack,
    std::vector<TDeletion>& deletions, TSyncPassResult& result, const std::unordered_set<int32_t>* visit) {
  TCheckResult checked;
  const bool isVirtual = folder.id == -1;
  const bool scanned = isVirtual || manager_.IsFolderScanned(folder.id);
  const bool gentle = static_cast<bool>(Sleep);
  bool needsScan = !scanned;
  bool open = false;  // something here may still come of a later check with the same rows
  struct TScanOnExit {
    TVLSyncCheck& self;
    const TVLFolder& folder;
    bool& needsScan;
    const bool scanned;
    TSyncPassResult& result;
    ~TScanOnExit() {
      if (!needsScan) return;
      self.manager_.RequestScan(self.manager_.FullPath(folder.rootId, folder.path), true);
      ++result.ScanRequests;
      // Only a folder not scanned at all: it is waited for by its first scan.
      if (!scanned) result.ScanFolders.push_back(folder.id);
    }
  } scanOnExit{*this, folder, needsScan, scanned, result};

  if (Stopped()) return checked;
  if (gentle) Sleep(kFolderPauseMs);
  std::vector<TVLFolder> children;
  if (!(isVirtual ? db_.GetRootFolders(children) : db_.GetSubFolders(folder.id, children)))
    return checked;
  // Reading order is the order of the rows; by id it is also what a pass on the way expects.
  std::sort(children.begin(), children.end(), [](const TVLFolder& x, const TVLFolder& y) { return x.id < y.id; });

  std::vector<TVLFile> files;
  if (!isVirtual && !db_.GetFiles(folder.id, files)) return checked;
  // A file that became a folder of the same name, or the other way round: the server takes
  // the new item only once the old one is gone there, so its upload waits for that deletion.
  auto otherKindLive = [&](const std::string& path, TVLActionKind kind) {
    if (kind == akUploadFolder)
      return std::any_of(files.begin(), files.end(),
                         [&](const TVLFile& f) { return ActualLive(f) && SamePathNoCase(f.path, path); });
    if (kind == akUploadFile)
      return std::any_of(children.begin(), children.end(),
                         [&](const TVLFolder& f) { return ActualLive(f) && SamePathNoCase(f.path, path); });
    return false;
  };

  std::vector<int32_t> refreshFolders, refreshFiles;
  for (const TVLFolder& child : children) {
    if (Stopped()) return checked;
    auto [known, isNew] = parentOf_.try_emplace(child.id, folder.id);
    if (isNew) unsettled_.insert(child.id);
    else known->second = folder.id;
    if (!visit || isNew || visit->count(child.id)) stack.push_back(child);
    Yield(gentle && ++yieldCounter_ % 2 == 0);
    if (!child.local.Valid) needsScan = true;
    if (child.state != ssUnknown) continue;
    open = true;
    if (!contentLoaded || !scanned || IsInCache(child) || IsSystemItem(child) ||
        !(child.sync || IsRoot(child)) || !child.local.Valid || !child.actual.Valid)
      continue;
    if (queue_.Count() >= kQueueCap) mayQueue = false;
    std::string code;
    TVLActionKind kind = GetFolderSyncAction(child, code);
    if (kind == akNone) {
      refreshFolders.push_back(child.id);
      continue;
    }
    if ((!mayQueue && !DeferredToTheEnd(kind)) || !(QueuedAtOnce(kind) || DeferredToTheEnd(kind)) ||
        otherKindLive(child.path, kind) || !queue_.CanQueue(child.id, true))
      continue;
    auto action = factory_.Folder ? factory_.Folder(db_, kind, child) : nullptr;
    if (!action) {
      LogFmt(lcSyncCheck, 2, "SyncCheck: no action of kind {} for {}", ActionKindName(kind), child.path);
      continue;
    }
    if (DeferredToTheEnd(kind))
      deletions.push_back(
          {std::move(action), child.id, true, kind == akDeleteFolder, FilesBelow(child.id, kind == akDeleteFolder)});
    else Queue(std::move(action), result);
  }

  for (const TVLFile& file : files) {
    if (Stopped()) return checked;
    if (GetFileSyncedState(file, folder.sync) != file.state) refreshFiles.push_back(file.id);
    if ((!IsInCache(file) || IsInDeletedCache(file)) && LocalExists(file) && file.local.Md5.empty()) {
      if (routeMD5_) routeMD5_(MD5WorkerFor(file.local.Size), file);
      ++result.Routed;
      open = true;
    }
    if (!file.local.Valid) needsScan = true;
    if (file.state != ssUnknown) continue;
    open = true;
    if (!contentLoaded || !scanned || !folder.sync || IsInCache(file) || IsSystemItem(file) ||
        !file.local.Valid || !file.actual.Valid || (LocalExists(file) && file.local.Md5.empty()))
      continue;
    Yield(gentle && ++yieldCounter_ % 5 == 0);
    if (queue_.Count() >= kQueueCap) mayQueue = false;
    std::string contentCode, metadataCode;
    TVLActionKind kind = GetFileSyncAction(file, contentCode, metadataCode);
    if (kind == akNone) {
      if (refreshFiles.empty() || refreshFiles.back() != file.id) refreshFiles.push_back(file.id);
      continue;
    }
    const bool deletion = kind == akDeleteFile || kind == akLocalDeleteFile;
    if ((!mayQueue && !deletion) || !FileKindQueued(kind) || otherKindLive(file.path, kind) ||
        !queue_.CanQueue(file.id, false))
      continue;
    auto action = factory_.File ? factory_.File(db_, kind, file) : nullptr;
    if (!action) {
      LogFmt(lcSyncCheck, 2, "SyncCheck: no action of kind {} for {}", ActionKindName(kind), file.path);
      continue;
    }
    if (kind == akDeleteFile || kind == akLocalDeleteFile)
      deletions.push_back({std::move(action), file.id, false, kind == akDeleteFile, {file.id}});
    else Queue(std::move(action), result);
  }

  if (!isVirtual) {
    bool update = GetFolderContentState(folder, children, files) != folder.contentState ||
                  GetFolderSyncedState(folder) != folder.state || !refreshFiles.empty() ||
                  !refreshFolders.empty();
    if (update) {
      open = true;
      TDBBatch batch(manager_, db_);
      if (batch) {
        for (int32_t id : refreshFiles) manager_.UpdateFileState(db_, id);
        for (int32_t id : refreshFolders) manager_.UpdateFolderState(db_, id);
        manager_.UpdateFolderState(db_, folder.id);
      }
      ++result.Refreshed;
    }
  }
  checked.settled = !open && !needsScan;
  return checked;
}

// Only the files still there on the side the deletion removes them from count: a folder whose
// files went in an earlier pass deletes nothing more.
std::vector<int32_t> TVLSyncCheck::FilesBelow(int32_t folderId, bool onServer) {
  std::vector<int32_t> ids;
  std::vector<int32_t> open{folderId};
  // Bounded, so that a loop in damaged rows cannot hold the pass for ever.
  for (int steps = 0; !open.empty() && steps < (1 << 24); ++steps) {
    const int32_t id = open.back();
    open.pop_back();
    std::vector<TVLFile> files;
    std::vector<TVLFolder> subs;
    if (db_.GetFiles(id, files))
      for (const TVLFile& file : files)
        if (onServer ? ActualLive(file) : LocalExists(file)) ids.push_back(file.id);
    if (db_.GetSubFolders(id, subs))
      for (const TVLFolder& sub : subs) open.push_back(sub.id);
  }
  return ids;
}

TMassDeleteQuestion TVLSyncCheck::Question() const {
  std::lock_guard guard(questionLock_);
  return question_;
}

void TVLSyncCheck::SettleDeletions(std::vector<TDeletion>& deletions, TSyncPassResult& result) {
  TMassDeleteQuestion found;
  // The user's files only: the cache's rows (deleted copies, partial downloads) would dilute
  // the share.
  const int64_t userFiles = db_.CountUserFiles();
  found.Files = userFiles >= 0 ? static_cast<int32_t>(userFiles) : manager_.FileCount.load();
  // A file inside a deleted folder may have a deletion of its own: each file counts once.
  std::unordered_set<int32_t> local, server;
  for (const TDeletion& d : deletions) (d.onServer ? server : local).insert(d.files.begin(), d.files.end());
  found.Local = static_cast<int32_t>(local.size());
  found.Server = static_cast<int32_t>(server.size());
  // Deletions come in over several passes when they arrive a few at a time (a listing merged
  // between the actions of a tree deleted elsewhere): those queued in the last minutes count too.
  const auto now = std::chrono::steady_clock::now();
  while (!recent_.empty() && now - recent_.front().first > kMassDeleteWindow) recent_.pop_front();
  // Measured against the files of the window's start: otherwise deletions that arrive a few at
  // a time each grow the total (their copies in the cache) and slip under the share.
  if (!recent_.empty()) found.Files = recentFiles_;
  int64_t count = int64_t{found.Local} + found.Server;
  for (const auto& [when, n] : recent_) count += n;
  const bool tooMany = Guard.Percent > 0 && found.Local + found.Server > 0 && count > Guard.MinFiles &&
                       count * 100 > int64_t(found.Files) * Guard.Percent;
  const TMassDeleteAnswer answer = answer_.exchange(TMassDeleteAnswer::None);
  const TMassDeleteQuestion previous = Question();
  const bool wasOpen = previous.Open();
  // A confirmation holds for a while: the deletions it let go arrive over several passes (a
  // tree's files one by one, the listings that follow them).
  if (answer == TMassDeleteAnswer::Confirm && wasOpen) confirmedUntil_ = now + kMassDeleteWindow;
  const bool confirmed = now < confirmedUntil_;

  if (tooMany && answer == TMassDeleteAnswer::Restore && wasOpen) {
    // The side that still has the items wins: each held record is met again as new.
    LogFmt(lcSyncCheck, 2, "SyncCheck: mass deletion answered: restore {} files here, {} on the server",
           found.Server, found.Local);
    TDBBatch batch(manager_, db_);
    for (const auto& [id, isFolder] : held_) {
      if (!batch) break;
      if (isFolder) {
        TVLFolder folder;
        if (db_.GetFolder(id, folder) >= 0) manager_.ForgetSyncedState(db_, folder);
        continue;
      }
      TVLFile file;
      TVLFolder parent;
      if (db_.GetFile(id, file) >= 0 && db_.GetFolder(file.parentId, parent) >= 0)
        manager_.ForgetSyncedState(db_, file, parent.sync);
    }
    deletions.clear();
  } else if (tooMany && !confirmed) {
    if (previous.Local != found.Local || previous.Server != found.Server)
      LogFmt(lcSyncCheck, 3,
             "SyncCheck: {} files would be deleted here and {} on the server, of {}; held until confirmed",
             found.Local, found.Server, found.Files);
    held_.clear();
    for (const TDeletion& d : deletions) held_.emplace_back(d.id, d.isFolder);
    std::lock_guard guard(questionLock_);
    question_ = found;
    deletions.clear();
    return;
  } else if (tooMany && answer == TMassDeleteAnswer::Confirm) {
    LogFmt(lcSyncCheck, 2, "SyncCheck: mass deletion confirmed: {} files here, {} on the server", found.Local,
           found.Server);
  }
  held_.clear();
  {
    std::lock_guard guard(questionLock_);
    question_ = {};
  }
  if (found.Local + found.Server > 0) {
    if (recent_.empty()) recentFiles_ = found.Files;
    recent_.emplace_back(now, found.Local + found.Server);
  }
  // Files in the order found, then folders deepest first.
  for (TDeletion& d : deletions)
    if (!d.isFolder) Queue(std::move(d.action), result);
  for (auto it = deletions.rbegin(); it != deletions.rend(); ++it)
    if (it->isFolder) Queue(std::move(it->action), result);
}

// ---- the thread ----

TVLSyncCheckThread::TVLSyncCheckThread(TVLDBManager& manager, bool paused,
                                       const std::string& storagePath, TVLDatabase& db,
                                       TVLActionList& queue, TVLSyncActionFactory factory,
                                       ISyncBalloon* balloon, TOptions options)
    : TVLThread(storagePath), manager_(manager), db_(db.Clone()), queue_(queue), balloon_(balloon),
      options_(options), paused_(paused) {
  for (auto& worker : md5_) worker = std::make_unique<TMD5Thread>(manager, storagePath, db.Clone());
  if (db_) {
    check_ = std::make_unique<TVLSyncCheck>(
        manager, *db_, queue, std::move(factory),
        [this](TMD5Worker which, const TVLFile& file) { md5_[which]->AddFile(file); },
        [this] { return Terminated() || paused_; });
    check_->Guard = options.MassDelete;
  } else {
    Log(lcSyncCheck, 3, "TVLSyncCheckThread: no database connection; nothing is checked");
  }
  SetPriority(TThreadPriority::Lower);
  for (auto& worker : md5_) worker->Start();
  Start();
}

TVLSyncCheckThread::~TVLSyncCheckThread() {
  Terminate();
  Stop();
  for (auto& worker : md5_) worker->Stop();
}

void TVLSyncCheckThread::Terminate() {
  TVLThread::Terminate();
  for (auto& worker : md5_)
    if (worker) worker->Terminate();
}

void TVLSyncCheckThread::SetPaused(bool paused) {
  paused_ = paused;
  Wake();
}

void TVLSyncCheckThread::RequestPass() {
  passRequested_ = true;
  Wake();
}

TMassDeleteQuestion TVLSyncCheckThread::MassDeleteQuestion() const {
  return check_ ? check_->Question() : TMassDeleteQuestion{};
}

void TVLSyncCheckThread::AnswerMassDelete(TMassDeleteAnswer answer) {
  if (!check_) return;
  check_->Answer(answer);
  RequestPass();
}

void TVLSyncCheckThread::RequestFullWalk() {
  fullWalkRequested_ = true;
  RequestPass();
}

TSyncPassResult TVLSyncCheckThread::LastPass() {
  std::lock_guard guard(resultLock_);
  return lastPass_;
}

int TVLSyncCheckThread::ApplyMD5Results() {
  if (!db_) return 0;
  std::vector<TVLFile> results, part;
  for (auto& worker : md5_) {
    int left = kMD5Batch - static_cast<int>(results.size());
    if (left <= 0) break;
    worker->TakeResults(part, left);
    std::move(part.begin(), part.end(), std::back_inserter(results));
  }
  if (results.empty()) return 0;
  const int n = static_cast<int>(results.size());
  auto start = std::chrono::steady_clock::now();
  LogFmt(lcSyncCheck, 2, "SyncCheck MD5 Start {}", n);
  {
    TPerformanceScope perf(piMD5Apply, std::to_string(n), n);
    TDBBatch batch(manager_, *db_);
    if (batch)
      for (const TVLFile& file : results) manager_.ApplyFileMD5(*db_, file);
  }
  LogFmt(lcSyncCheck, 2, "SyncCheck MD5 DONE {}", MsSince(start));
  return n;
}

void TVLSyncCheckThread::Balloon() {
  if (!manager_.ServerContentLoaded()) return;
  int32_t changed = manager_.ChangedFiles;
  if (changed <= reportedChanges_ || !queue_.IsEmpty()) return;
  TVLFolder root;
  if (db_->GetFolder(0, root) < 0) return;
  if (root.contentState != ssSynced && root.contentState != ssNotSynced) return;
  TDateTime now = options_.Now ? options_.Now() : NowUtc();
  if (now - lastBalloon_ <= kBalloonGap) return;
  if (balloon_) balloon_->ShowSyncedBalloon(changed - reportedChanges_);
  reportedChanges_ = changed;
  lastBalloon_ = now;
}

void TVLSyncCheckThread::Wait(std::chrono::steady_clock::time_point passStart) {
  const bool paused = paused_;
  const bool loaded = manager_.ServerContentLoaded();
  const auto waitStart = std::chrono::steady_clock::now();
  while (!Terminated()) {
    if (passRequested_.exchange(false)) return;
    if (MsSince(passStart) >= options_.IntervalMs || paused_ != paused ||
        manager_.ServerContentLoaded() != loaded)
      return;
    // Rows changed meanwhile (digests stored, a listing merged, an action done): a light pass
    // soon rather than at the interval, so that a first sync does not idle between steps.
    // Nothing marked, nothing earlier: an idle program wakes no more often.
    if (MsSince(passStart) >= std::min(options_.IntervalMs, kMarkedPassGapMs) &&
        manager_.HasChangedFolders())
      return;
    // The folders the pass could not check are read now: their check need not wait for the gap
    // (a first sync checks each new folder only after its scan).
    if (!waitingScans_.empty() && MsSince(waitStart) >= kWaitStepMs &&
        std::all_of(waitingScans_.begin(), waitingScans_.end(),
                    [&](int32_t id) { return manager_.IsFolderScanned(id); })) {
      waitingScans_.clear();
      return;
    }
    // Digests are stored every 100 ms while the pass waits.
    WaitForWork(2 * kWaitStepMs);
    ApplyMD5Results();
  }
}

void TVLSyncCheckThread::Execute() {
  if (!check_) return;
  bool throttled = Throttled();
  auto lastFull = std::chrono::steady_clock::now();
  while (!Terminated()) {
    if (paused_) {
      WaitForWork(kIdleWaitMs);  // SetPaused wakes it
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    try {
      queue_.FreeFinished();
      ApplyMD5Results();
      if (Throttled() != throttled) {
        // Full speed runs at the lowest processor and disk priority; the gentle mode keeps its
        // pauses instead.
        throttled = Throttled();
        SetPriority(Priority());
      }
      check_->Sleep = throttled ? std::function<void(int)>([this](int ms) { Pause(ms); }) : nullptr;
      bool full = fullWalkRequested_.exchange(false) || MsSince(lastFull) >= options_.FullWalkIntervalMs;
      TSyncPassResult result = check_->RunPass(full);
      if (result.Full) lastFull = start;
      {
        std::lock_guard guard(resultLock_);
        lastPass_ = result;
      }
      waitingScans_ = std::move(result.ScanFolders);
      ++passes_;
      Balloon();
    } catch (const std::exception& e) {
      LogException(lcSyncCheck, e);
    }
    Wait(start);
  }
}

}  // namespace varnel
