#include "sync/ScanUnit.h"

#include <openssl/evp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <map>

#include "core/ErrHandlingUnit.h"
#include "core/LogUnit.h"
#include "core/PerfCounterUnit.h"
#include "platform/Hash.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"
#include "core/FSScanUnit.h"

namespace varnel {

namespace {

using Clock = std::chrono::steady_clock;

// An idle scan thread sleeps until Enqueue wakes it; this is only the safety net.
constexpr int kIdleWaitMs = 1000;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool StartsWithPath(const std::string& path, const std::string& prefix) {
  return path.size() >= prefix.size() && SameTextNoCase(path.substr(0, prefix.size()), prefix);
}

std::string ParentPart(const std::string& relPath) {
  auto pos = relPath.rfind('\\');
  return pos == std::string::npos ? std::string() : relPath.substr(0, pos);
}

std::string LastPosixPart(const std::string& path) {
  std::string p = ExcludeTrailingSlash(path);
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// Why a name cannot be carried, or empty when it can.
std::string NotCarriedReason(const std::string& name) {
  if (name.find('\\') != std::string::npos) return "its name holds a backslash";
  if (!IsValidUtf8(name)) return "its name is not valid UTF-8";
  // The server form writes these as "?" and two hex digits, which come back as the local
  // escape "%$" and two hex digits: the file would return beside itself under another name.
  for (unsigned char c : name) {
    if (c >= 32 && !std::strchr("\"*<>?|", c)) continue;
    char text[64];
    std::snprintf(text, sizeof text, "its name holds the character 0x%02X (write it as %%$%02X)", c, c);
    return text;
  }
  return {};
}

int32_t NotCarriedId(const std::string& fullPath) { return NotCarriedErrorId(fullPath); }

}  // namespace

int32_t NotCarriedErrorId(const std::string& fullPath) {
  return -static_cast<int32_t>(HashStr(fullPath, false) & 0x3FFFFFFF) - 2;
}

std::string MD5Text(const unsigned char digest[16]) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

const char* ScanKindName(TScanKind kind) {
  static const char* const kNames[] = {"Item", "File", "Folder", "FolderContent",
                                       "FolderContentRecurse"};
  return kind <= skFolderContentRecurse ? kNames[kind] : "";
}

// ---- TVLScanThread ----

TVLScanThread::TVLScanThread(TVLDBManager& manager, bool notifyOnEnd, const std::string& rootPath,
                             std::unique_ptr<TVLDatabase> db)
    : TVLThread(ExcludeTrailingSlash(rootPath)), manager_(manager), notifyOnEnd_(notifyOnEnd),
      db_(std::move(db)) {
  if (db_) lookupDb_ = db_->Clone();
  Log(lcScan, 2, "TVLScanThread.Create DONE");
}

TVLScanThread::~TVLScanThread() {
  Stop();
  LogFmt(lcScan, 2, "TVLScanThread.Destroy DONE");
}

std::string TVLScanThread::NormalisePath(const std::string& path, TScanKind kind) {
  std::string p = ExcludeTrailingSlash(path);
  if (kind == skFolderContent || kind == skFolderContentRecurse) p += '/';
  return p;
}

std::string TVLScanThread::QueueKey(const std::string& path, TScanKind kind) {
  return LowerCaseUtf8(path) + static_cast<char>('0' + kind);
}

void TVLScanThread::Dequeued(const TRequest& request) {
  auto it = queued_.find(QueueKey(request.path, request.kind));
  if (it != queued_.end() && --it->second <= 0) queued_.erase(it);
}

bool TVLScanThread::Enqueue(const std::string& fullPath, TScanKind kind, bool atFront) {
  // The storage folder is no item of a folder: read as one, it would be recorded as a child
  // of itself. A change of it (the watcher) is a look at its content, a folder request (the
  // sync check) the whole tree.
  if ((kind == skItem || kind == skFile || kind == skFolder) &&
      ExcludeTrailingSlash(fullPath) == ExcludeTrailingSlash(RootPath()))
    kind = kind == skFolder ? skFolderContentRecurse : skFolderContent;
  TRequest r{NormalisePath(fullPath, kind), kind, atFront};
  std::string key = QueueKey(r.path, kind);
  {
    std::lock_guard guard(lock_);
    if (atFront) {
      queue_.push_front(std::move(r));
      ++atFront_;
    } else {
      if (queued_.count(key)) return false;
      queue_.push_back(std::move(r));
    }
    ++queued_[key];
    pending_ = static_cast<int>(queue_.size());
  }
  Wake();
  return true;
}

bool TVLScanThread::EnqueueById(int32_t id, TScanKind kind, bool atFront) {
  std::string rel;
  {
    std::lock_guard guard(lookupLock_);
    if (!lookupDb_) return false;
    bool found = kind == skFile ? lookupDb_->GetFilePath(id, rel) : lookupDb_->GetFolderPath(id, rel);
    if (!found) return false;
  }
  return Enqueue(manager_.FullPath(0, rel), kind, atFront);
}

void TVLScanThread::ClearAndWait() {
  {
    std::lock_guard guard(lock_);
    queue_.clear();
    queued_.clear();
    pending_ = 0;
    atFront_ = 0;
    ++clearGeneration_;
    Abort = true;
  }
  while (busy_ && !Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pending_ = 0;
}

bool TVLScanThread::IsBusy() {
  // Under the lock: a request leaves the queue and makes the thread busy in one step.
  std::lock_guard guard(lock_);
  return !queue_.empty() || busy_;
}
int TVLScanThread::Pending() { return pending_; }

bool TVLScanThread::Failed() {
  std::lock_guard guard(lock_);
  return failed_;
}

std::string TVLScanThread::LastError() {
  std::lock_guard guard(lock_);
  return lastError_;
}

std::vector<std::pair<std::string, TScanKind>> TVLScanThread::QueueSnapshot() {
  std::lock_guard guard(lock_);
  std::vector<std::pair<std::string, TScanKind>> out;
  for (const auto& r : queue_) out.emplace_back(r.path, r.kind);
  return out;
}

std::string TVLScanThread::StatusText(const std::string& prefix) {
  int counts[5] = {};
  {
    std::lock_guard guard(lock_);
    for (const auto& r : queue_)
      if (prefix.empty() || StartsWithPath(r.path, prefix)) ++counts[r.kind];
  }
  std::string out;
  for (int k = 0; k < 5; ++k)
    if (counts[k] > 0) out += std::string(" ") + ScanKindName(static_cast<TScanKind>(k)) + ": " + std::to_string(counts[k]);
  return out;
}

TVLScanThread::TTake TVLScanThread::TakeRequest(TRequest& request, std::string& parentRel,
                                                bool sameBatch) {
  std::lock_guard guard(lock_);
  pending_ = static_cast<int>(queue_.size());
  if (queue_.empty()) return tkNone;
  // A request put at the head gets a batch of its own.
  if (sameBatch && queue_.front().atFront) return tkNone;
  request = queue_.front();
  queue_.pop_front();
  Dequeued(request);
  if (request.atFront) --atFront_;
  busy_ = true;
  pending_ = static_cast<int>(queue_.size());
  Abort = false;
  lastError_.clear();
  failed_ = false;
  LogFmt(lcScan, 1, "Scan {} {}", static_cast<int>(request.kind), request.path);
  // Exactly, bytes and case: on Linux "Storage2" or "STORAGE" is another folder.
  if (request.path.compare(0, RootPath().size(), RootPath()) != 0 ||
      (request.path.size() > RootPath().size() && request.path[RootPath().size()] != '/')) {
    failed_ = true;
    lastError_ = FSErrorText(fsePathNotFound);
    return tkRefused;
  }
  parentRel = ParentPart(manager_.RelativePath(ExcludeTrailingSlash(request.path)));
  return tkTaken;
}

bool TVLScanThread::AlreadyRecorded(const TRequest& request, const std::string& parentRel) {
  if (request.kind != skItem && request.kind != skFile) return false;
  TFSItemInfo info;
  std::string err;
  if (!FSGetItemInfo(request.path, true, false, err, info) || !info.Exists || info.IsFolder) return false;
  const std::string rel = manager_.RelativePath(ExcludeTrailingSlash(request.path));
  TVLFile f;
  TVLFolder other;
  if (db_->FindFile(0, rel, f) < 0 || db_->FindFolder(0, rel, other) != -1) return false;
  const int32_t parentId = parentRel.empty() ? 0 : db_->FindFolderId(0, parentRel);
  // The same test as the one that leaves a scanned record alone, down to the name's case.
  return parentId >= 0 && f.rootId == 0 && f.parentId == parentId && f.path == rel && f.local.Valid &&
         f.local.Exists && f.local.Name == info.Name && f.local.Attrs == info.Attributes &&
         f.local.Created == info.Created && f.local.Size == info.Size && f.local.Modified == info.Modified;
}

bool TVLScanThread::ReadOtherCase(const TRequest& request) {
  if (request.kind != skItem && request.kind != skFile && request.kind != skFolder) return false;
  const std::string own = ExcludeTrailingSlash(request.path);
  const std::string name = LastPosixPart(request.path);
  if (!NotCarriedReason(name).empty()) return false;
  bool present = true;
  if (!FSNameInUse(own, present) || present) return false;
  // Only the record that is this very name on disk: a kept-out twin's name is not its record.
  const std::string rel = manager_.RelativePath(own);
  TVLFile file;
  TVLFolder folder;
  const bool recorded = (db_->FindFile(0, rel, file) >= 0 && LocalExists(file) && file.local.Name == name) ||
                        (db_->FindFolder(0, rel, folder) >= 0 && LocalExists(folder) && folder.local.Name == name);
  std::vector<std::string> others;
  if (!recorded || !FSOtherCaseNames(own, others) || others.size() != 1) return false;
  manager_.Errors().ClearError(NotCarriedId(own), false);
  Enqueue(own.substr(0, own.rfind('/') + 1) + others.front(), skItem, true);
  return true;
}

bool TVLScanThread::FastBatchDue() const {
  return LowPriority() && !Throttled() && Clock::now() - batchStart_ >= FastBatchTime;
}

void TVLScanThread::Execute() {
  LogFmt(lcScan, 2, "TVLScanThread.Execute {}", ::syscall(SYS_gettid));
  while (!Terminated()) {
    // The gentle mode waits between requests; otherwise only when there is nothing to do, and
    // then until Enqueue wakes it (the second is only a safety net).
    if (pending_ < 1) WaitForWork(kIdleWaitMs);
    else if (Throttled()) WaitForWork(LowPriority() ? 50 : 10);
    if (Terminated()) break;
    if (pending_ < 1) continue;
    TRequest request;
    std::string parentRel;
    TTake taken = TakeRequest(request, parentRel, false);
    if (taken == tkNone) continue;
    if (taken == tkRefused) {
      std::lock_guard guard(lock_);
      busy_ = false;
      continue;
    }
    // A file the watcher reports after the download that placed it recorded it, or the old
    // name of a case-only rename: no batch holds the other writers out for it.
    if (AlreadyRecorded(request, parentRel) || ReadOtherCase(request)) {
      std::lock_guard guard(lock_);
      busy_ = false;
      continue;
    }
    // The requests whose writes this batch holds: should it not commit (a database call
    // failed and it was rolled back, or it could not even begin), they are taken up again;
    // nothing else looks at a single item before the half-hourly rescan.
    std::vector<TRequest> inBatch{request};
    const uint64_t generation = clearGeneration_;
    bool committed = false;
    if (TDBBatch batch(manager_, *db_, notifyOnEnd_); batch) {
      batchStart_ = Clock::now();
      scannedInBatch_.clear();
      for (;;) {
        auto start = Clock::now();
        bool content = request.kind == skFolderContent || request.kind == skFolderContentRecurse;
        TPerformanceData perf;
        if (content) PerformanceCounter().Start(piScanFolderContent, request.path, 1, perf);
        try {
          Process(request, parentRel, batch);
        } catch (const std::exception& e) {
          LogException(lcScan, e);
        }
        if (content) PerformanceCounter().Stop(perf);
        LogFmt(lcScan, 1, "Scan&Update {} ms {}", MsSince(start), request.path);
        // The fast mode lets the requests queued behind share the batch for a while: every
        // commit writes again each index page its rows touched, and a first scan committed
        // per folder spent more on that than on the rows. A request put at the head, the
        // gentle mode and a normal priority keep a batch per request.
        if (!batch || !LowPriority() || Throttled() || Abort || Terminated() || FastBatchDue())
          break;
        taken = TakeRequest(request, parentRel, true);
        while (taken == tkRefused) taken = TakeRequest(request, parentRel, true);
        if (taken == tkNone) break;
        inBatch.push_back(request);
      }
      // A folder counts as scanned once other connections can read its records, and not at
      // all when they were rolled back.
      committed = batch.Commit();
      if (committed)
        for (int32_t id : scannedInBatch_) manager_.MarkFolderScanned(id);
    }
    int pauseMs = 0;
    if (!committed) {
      pauseMs = RetryLater(inBatch, generation);
    } else {
      retryPauseMs_ = kFirstRetryPauseMs;
      retries_.clear();
    }
    {
      // Idle only once the batch has ended: a waiter may read the records at once.
      std::lock_guard guard(lock_);
      busy_ = false;
    }
    Abort = false;
    if (pauseMs > 0) Pause(pauseMs);
  }
  Log(lcScan, 2, "TVLScanThread.Execute DONE");
}

int TVLScanThread::RetryLater(const std::vector<TRequest>& requests, uint64_t generation) {
  // A queue cleared meanwhile (a restart, a new storage folder) wants none of them back.
  if (Terminated() || generation != clearGeneration_) return 0;
  LogFmt(lcScan, 3, "Scan batch not committed, {} requests queued again", requests.size());
  // Backwards, so that those put at the head stay in their order there. A request that keeps
  // failing is given up after a few tries, as a failed scan: it must not hold the queue (and
  // whoever waits for it to empty) for good.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    int& tries = retries_[QueueKey(it->path, it->kind)];
    if (++tries <= kMaxRetries) {
      Enqueue(it->path, it->kind, it->atFront);
      continue;
    }
    retries_.erase(QueueKey(it->path, it->kind));
    LogFmt(lcScan, 3, "Scan of {} given up: the database did not take it", it->path);
    std::lock_guard guard(lock_);
    failed_ = true;
    lastError_ = "The change could not be recorded in the database.";
  }
  // A database that keeps failing is not hammered: the pause grows with each failure.
  const int pause = retryPauseMs_;
  retryPauseMs_ = std::min(retryPauseMs_ * 2, kLastRetryPauseMs);
  return pause;
}

void TVLScanThread::ReportFailure(const TRequest& request, const std::string& relPath,
                                  const std::string& text) {
  {
    std::lock_guard guard(lock_);
    failed_ = true;
    lastError_ = text;
  }
  bool isFile = request.kind == skItem || request.kind == skFile;
  bool isFolder = request.kind != skFile;
  manager_.ReportItemError(*db_, 0, text, 1, ecScan, isFolder, isFile, relPath);
  if (request.kind == skFolderContent || request.kind == skFolderContentRecurse) return;
  // Nothing looks at the item again before the next full rescan (half an hour), and an item
  // met for the first time has no record to hold the error at all: its folder is listed once
  // more instead. A failure of that listing stays on the folder's record, so this ends.
  const std::string own = ExcludeTrailingSlash(request.path);
  const auto slash = own.rfind('/');
  if (slash != std::string::npos && slash > 0) Enqueue(own.substr(0, slash), skFolderContent, false);
}

void TVLScanThread::ReportNotCarried(const std::string& relPath, int32_t folderId,
                                     const std::string& name, const std::string& reason) {
  std::string full = manager_.FullPath(0, relPath) + "/" + name;
  std::string message = "\"" + name + "\" is not synced: " + reason + ".";
  // Once: each scan of the folder and each change inside an excluded folder find it again.
  if (manager_.Errors().GetError(NotCarriedId(full), false, 0)) return;
  Log(lcScan, 2, full + ": " + message);
  TVLFolder folder;
  std::vector<int32_t> chain;
  if (db_->GetFolder(folderId, folder) >= 0) db_->GetFolderChainIds(folder, chain);
  chain.insert(chain.begin(), folderId);
  manager_.Errors().AddError(NotCarriedId(full), false, message, ecScan, 2, full, chain);
}

TVLScanThread::TResolved TVLScanThread::ResolveFolder(const std::string& relPath, bool mustExist,
                                                      int32_t& id, bool& sync) {
  TVLFolder folder;
  if (relPath.empty()) {
    if (db_->GetFolder(0, folder) < 0) return rsFailed;
    id = 0;
    sync = folder.sync;
    return rsOk;
  }
  std::string parentRel = ParentPart(relPath);
  if (parentRel == relPath) return rsFailed;
  int32_t parentId = 0;
  bool parentSync = true;
  if (TResolved r = ResolveFolder(parentRel, false, parentId, parentSync); r != rsOk) return r;
  // Every level is checked, not only the last: the twin of a synced folder must not merge
  // into it through a path that runs inside it.
  const std::string full = manager_.FullPath(0, relPath);
  if (SingleItemClash(*db_, full, relPath)) {
    ReportNotCarried(parentRel, parentId, LastPathPart(relPath),
                     "another item in this folder has the same name in different case");
    return rsExcluded;
  }
  TFSItemInfo info;
  std::string err;
  if (!FSGetItemInfo(full, true, true, err, info)) return rsFailed;
  bool changed = false;
  id = manager_.ApplyLocalItem(*db_, 0, changed, info, parentRel, parentSync, parentId);
  if (id <= 0 || db_->GetFolder(id, folder) < 0) return rsFailed;
  sync = folder.sync;
  return !mustExist || LocalExists(folder) ? rsOk : rsFailed;
}

bool TVLScanThread::ExcludedOnTheWay(const TRequest& request) {
  // The POSIX components, before they become a record path in which a backslash inside a
  // name could no longer be told from a separator.
  const bool content = request.kind == skFolderContent || request.kind == skFolderContentRecurse;
  std::string below = ExcludeTrailingSlash(request.path).substr(RootPath().size());
  std::vector<std::string> parts;
  for (size_t start = 0; start < below.size();) {
    size_t end = below.find('/', start);
    if (end == std::string::npos) end = below.size();
    if (end > start) parts.push_back(below.substr(start, end - start));
    start = end + 1;
  }
  // The last component of an item request is judged by the request itself.
  size_t checked = content ? parts.size() : (parts.empty() ? 0 : parts.size() - 1);
  std::string parentRel;
  for (size_t i = 0; i < checked; ++i) {
    std::string reason = NotCarriedReason(parts[i]);
    if (!reason.empty()) {
      int32_t parentId = 0;
      bool parentSync = true;
      if (ResolveFolder(parentRel, false, parentId, parentSync) == rsOk)
        ReportNotCarried(parentRel, parentId, parts[i], reason);
      return true;
    }
    parentRel = parentRel.empty() ? parts[i] : parentRel + "\\" + parts[i];
  }
  return false;
}

bool TVLScanThread::IsCaseTwin(const std::string& fullPath) {
  const std::string full = ExcludeTrailingSlash(fullPath);
  const std::string root = ExcludeTrailingSlash(RootPath());
  if (full.size() <= root.size() + 1 || full.compare(0, root.size() + 1, root + "/") != 0)
    return false;
  std::lock_guard guard(lookupLock_);
  return lookupDb_ && SingleItemClash(*lookupDb_, full, manager_.RelativePath(full));
}

bool TVLScanThread::SingleItemClash(TVLDatabase& db, const std::string& fullPath,
                                    const std::string& relPath) {
  for (bool asFolder : {false, true}) {
    std::string recordPath;
    if (asFolder) {
      TVLFolder f;
      if (db.FindFolder(0, relPath, f) < 0) continue;
      recordPath = f.path;
    } else {
      TVLFile f;
      if (db.FindFile(0, relPath, f) < 0) continue;
      recordPath = f.path;
    }
    if (recordPath == relPath) return false;
    TFSItemInfo other;
    std::string err;
    std::string otherFull = manager_.FullPath(0, recordPath);
    if (otherFull != fullPath && FSGetItemInfo(otherFull, false, false, err, other) && other.Exists)
      return true;
  }
  return false;
}

void TVLScanThread::FilterEntries(std::vector<TFSItemInfo>& items,
                                  const std::vector<std::string>& skipped,
                                  const std::string& relPath, int32_t folderId) {
  if (SameTextAscii(relPath, ".VarnelCache"))
    std::erase_if(items, [](const TFSItemInfo& i) { return !i.IsFolder && IsScratchName(i.Name); });
  for (const auto& name : skipped)
    ReportNotCarried(relPath, folderId, name, "it is a symbolic link or special file");
  std::map<std::string, std::vector<size_t>> byLower;
  std::vector<bool> keep(items.size(), true);
  for (size_t i = 0; i < items.size(); ++i) {
    std::string reason = NotCarriedReason(items[i].Name);
    if (!reason.empty()) {
      ReportNotCarried(relPath, folderId, items[i].Name, reason);
      keep[i] = false;
      continue;
    }
    byLower[LowerCaseUtf8(items[i].Name)].push_back(i);
  }
  for (auto& [lower, group] : byLower) {
    if (group.size() < 2) continue;
    // The name the database already knows stays synced; else the first in byte order.
    size_t winner = group[0];
    for (size_t i : group)
      if (items[i].Name < items[winner].Name) winner = i;
    std::string rel = relPath.empty() ? items[group[0]].Name : relPath + "\\" + items[group[0]].Name;
    TVLFile f;
    TVLFolder d;
    std::string known;
    if (db_->FindFile(0, rel, f) >= 0) known = LastPathPart(f.path);
    else if (db_->FindFolder(0, rel, d) >= 0) known = LastPathPart(d.path);
    for (size_t i : group)
      if (items[i].Name == known) winner = i;
    for (size_t i : group) {
      if (i == winner) continue;
      keep[i] = false;
      ReportNotCarried(relPath, folderId, items[i].Name,
                       "another item in this folder has the same name in different case (\"" +
                           items[winner].Name + "\")");
    }
  }
  std::vector<TFSItemInfo> kept;
  kept.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (keep[i]) kept.push_back(std::move(items[i]));
  // Entries of this folder that are not excluded any more (renamed, removed, no twin now).
  std::unordered_set<int32_t> stillOut;
  const std::string base = manager_.FullPath(0, relPath) + "/";
  for (const auto& name : skipped) stillOut.insert(NotCarriedId(base + name));
  for (size_t i = 0; i < keep.size(); ++i)
    if (!keep[i]) stillOut.insert(NotCarriedId(base + items[i].Name));
  for (const auto& e : manager_.Errors().ChildErrors(folderId))
    if (!e.IsFolder && e.Id <= -2 && !stillOut.count(e.Id)) manager_.Errors().ClearError(e.Id, false);
  items.swap(kept);
}

void TVLScanThread::Process(const TRequest& request, const std::string& parentRel, TDBBatch& batch) {
  const bool content = request.kind == skFolderContent || request.kind == skFolderContentRecurse;
  const std::string ownRel = manager_.RelativePath(ExcludeTrailingSlash(request.path));
  const std::string folderRel = content ? ownRel : parentRel;
  int32_t folderId = 0;
  bool folderSync = true;
  if (ExcludedOnTheWay(request)) return;
  TResolved resolved = ResolveFolder(folderRel, request.kind == skFolderContent, folderId, folderSync);
  if (resolved == rsExcluded) return;  // the excluded folder is reported, nothing inside it
  if (resolved != rsOk) {
    ReportFailure(request, content ? folderRel : ownRel, FSErrorText(fsePathNotFound));
    return;
  }
  const bool gentle = LowPriority() && Throttled();

  if (!content) {
    std::string name = LastPosixPart(request.path);
    std::string reason = NotCarriedReason(name);
    if (!reason.empty()) {
      bool present = true;
      // Gone (renamed or removed by the user): nothing is kept out any more.
      if (FSNameInUse(ExcludeTrailingSlash(request.path), present) && !present)
        manager_.Errors().ClearError(NotCarriedId(ExcludeTrailingSlash(request.path)), false);
      else
        ReportNotCarried(folderRel, folderId, name, reason);
      return;
    }
    TFSItemInfo info;
    std::string err;
    if (!FSGetItemInfo(request.path, request.kind != skItem, request.kind == skFolder, err, info)) {
      ReportFailure(request, ownRel, err);
      return;
    }
    if (info.Exists && SingleItemClash(*db_, ExcludeTrailingSlash(request.path), ownRel)) {
      ReportNotCarried(folderRel, folderId, name,
                       "another item in this folder has the same name in different case");
      return;
    }
    // Renamed, removed or no longer a twin: whatever kept it out is over.
    manager_.Errors().ClearError(NotCarriedId(ExcludeTrailingSlash(request.path)), false);
    bool changed = false;
    int32_t id = manager_.ApplyLocalItem(*db_, 0, changed, info, parentRel, folderSync, folderId);
    if (id >= 0 && (request.kind == skItem || request.kind == skFolder) && info.KindKnown &&
        info.IsFolder)
      Enqueue(request.path, skFolderContentRecurse, false);
    return;
  }

  std::vector<TFSItemInfo> items;
  std::vector<std::string> skipped;
  std::string err;
  auto start = Clock::now();
  bool listed = FSGetFolderContent(request.path, items, err,
                                   request.kind == skFolderContentRecurse, gentle, &Abort, &skipped);
  LogFmt(lcScan, 1, "ScanFolder {} ms {}", MsSince(start), request.path);
  FilterEntries(items, skipped, ownRel, folderId);
  const std::string base = ExcludeTrailingSlash(request.path) + "/";
  if (!listed) {
    for (const auto& item : items) {
      if (gentle) Pause(1);
      bool changed = false;
      manager_.ApplyLocalItem(*db_, 0, changed, item, ownRel, folderSync, folderId);
      if (item.IsFolder && request.kind == skFolderContentRecurse)
        Enqueue(base + item.Name, skFolderContentRecurse, false);
    }
    ReportFailure(request, ownRel, err.empty() ? std::string("The scan was stopped.") : err);
    return;
  }

  // The folder's records this pass has not met yet; what is left at the end has vanished.
  std::vector<int32_t> folderIds, fileIds;
  // The records this pass applied, for a new batch to tell the records others wrote meanwhile.
  std::unordered_set<int32_t> appliedFolders, appliedFiles;
  bool noRecords = false;
  auto readIds = [&] {
    bool idsRead = db_->GetSubFolderIds(folderId, folderIds);
    idsRead = db_->GetFileIds(folderId, fileIds) && idsRead;
    std::erase_if(folderIds, [&](int32_t id) { return appliedFolders.count(id) > 0; });
    std::erase_if(fileIds, [&](int32_t id) { return appliedFiles.count(id) > 0; });
    // A folder without records (a first scan): no item needs a lookup before its insert.
    noRecords = idsRead && folderIds.empty() && fileIds.empty();
    std::sort(folderIds.begin(), folderIds.end());
    std::sort(fileIds.begin(), fileIds.end());
  };
  readIds();
  auto remove = [](std::vector<int32_t>& ids, int32_t id) {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it != ids.end() && *it == id) ids.erase(it);
  };
  int changedCount = 0;
  bool yielded = false;
  const std::string passKey = QueueKey(request.path, request.kind);
  auto reachedIt = reachedByYieldedPass_.find(passKey);
  if (reachedIt != reachedByYieldedPass_.end() && reachedIt->second.generation != clearGeneration_) {
    reachedByYieldedPass_.erase(reachedIt);
    reachedIt = reachedByYieldedPass_.end();
  }
  auto queueSubFolder = [&](const std::string& path) {
    if (reachedIt != reachedByYieldedPass_.end() && reachedIt->second.paths.count(path)) return;
    Enqueue(path, skFolderContentRecurse, false);
  };
  std::vector<std::string> subFolders;
  for (const auto& item : items) {
    if (Abort) {
      yielded = true;  // stopped: not complete
      break;
    }
    if (LowPriority()) {
      // A big first scan must not keep the batch, and with it the browser, waiting.
      if (changedCount > 50 && (Throttled() || atFront_ > 0)) {
        Enqueue(request.path, request.kind, false);
        yielded = true;
        break;
      }
      if (pending_ > 0 && FastBatchDue()) {
        // In the fast mode with only requests queued behind this one waiting (in a first
        // scan, the sub-folders this sweep queued), which come after it anyway: the batch
        // ends here and the rest of the listing goes on in a new one, without listing the
        // folder again on a later pass. No request runs in between, so the listing is as
        // fresh as in a pass that never stopped. Other writers may have added records
        // meanwhile; they are read again.
        if (!batch.CommitAndBegin()) return;
        batchStart_ = Clock::now();
        for (int32_t id : scannedInBatch_) manager_.MarkFolderScanned(id);
        scannedInBatch_.clear();
        readIds();
        changedCount = 0;
      }
      if (gentle) Pause(1);
    }
    bool changed = false;
    int32_t id = manager_.ApplyLocalItem(*db_, 0, changed, item, ownRel, folderSync, folderId, noRecords);
    if (id <= 0) continue;
    if (changed) ++changedCount;
    if (item.IsFolder) {
      if (request.kind == skFolderContentRecurse) {
        queueSubFolder(base + item.Name);
        subFolders.push_back(base + item.Name);
      }
      remove(folderIds, id);
      appliedFolders.insert(id);
    } else {
      remove(fileIds, id);
      appliedFiles.insert(id);
    }
  }
  if (yielded) {
    if (!subFolders.empty() && !Abort) {
      if (reachedIt == reachedByYieldedPass_.end())
        reachedIt = reachedByYieldedPass_.emplace(passKey, TReached{clearGeneration_, {}}).first;
      reachedIt->second.paths.insert(subFolders.begin(), subFolders.end());
    }
    return;
  }
  if (reachedIt != reachedByYieldedPass_.end()) reachedByYieldedPass_.erase(reachedIt);

  auto vanished = [&](const std::string& recordPath, bool isFolder) {
    if (gentle) Pause(1);
    TFSItemInfo info;
    std::string lookupErr;
    std::string full = manager_.FullPath(0, recordPath);
    if (!FSGetItemInfo(full, true, isFolder, lookupErr, info)) {
      manager_.ReportItemError(*db_, 0, lookupErr, 1, ecScan, isFolder, !isFolder, recordPath);
      return;
    }
    // A name that the listing left out on purpose keeps its record as it is.
    if (info.Exists) return;
    bool changed = false;
    manager_.ApplyLocalItem(*db_, 0, changed, info, ownRel, folderSync, folderId);
  };
  for (int32_t id : folderIds) {
    TVLFolder f;
    if (db_->GetFolder(id, f) >= 0) vanished(f.path, true);
  }
  for (int32_t id : fileIds) {
    TVLFile f;
    if (db_->GetFile(id, f) >= 0) vanished(f.path, false);
  }
  scannedInBatch_.push_back(folderId);
}

// ---- TMD5Thread ----

TMD5Thread::TMD5Thread(TVLDBManager& manager, const std::string& rootPath,
                       std::unique_ptr<TVLDatabase> db)
    : TVLThread(ExcludeTrailingSlash(rootPath)), manager_(manager), db_(std::move(db)) {}

TMD5Thread::~TMD5Thread() { Stop(); }

void TMD5Thread::Terminate() {
  abortCurrent_ = true;
  TVLThread::Terminate();
}

bool TMD5Thread::AddFile(const TVLFile& file) {
  try {
    std::lock_guard guard(lock_);
    // Its digest waits to be stored, and the record shows none until then: every pass meanwhile
    // hands the file over again, and each would digest it once more. (A file changed since has
    // its result refused and comes back later.)
    if (resultIds_.count(file.id)) return true;
    // A first sync of a large tree would hold every file here at once; the sync check hands
    // the rest over in later passes, as this worker drains.
    const bool queued = queue_.count(file.id) > 0;
    if (!queued && queue_.size() + results_.size() >= kMaxQueuedDigests) return false;
    if (file.local.Size == 0) {
      // Zero bytes have one digest: answered at once, the file is never opened.
      if (currentId_ == file.id) abortCurrent_ = true;
      queue_.erase(file.id);
      pending_ = static_cast<int>(queue_.size());
      TVLFile done = file;
      done.local.Md5 = kEmptyMD5;
      results_.push_back(std::move(done));
      resultIds_.insert(file.id);
      return true;
    }
    auto it = queue_.find(file.id);
    if (it != queue_.end()) {
      const TVLFileInfo& q = it->second.local;
      bool same = q.Valid == file.local.Valid && q.Exists == file.local.Exists &&
                  q.Md5 == file.local.Md5 && q.Size == file.local.Size;
      if (same) {
        it->second = file;
        if (currentId_ == file.id) current_ = file;
        return true;
      }
      if (currentId_ == file.id) abortCurrent_ = true;
      queue_.erase(it);
    }
    queue_[file.id] = file;
    pending_ = static_cast<int>(queue_.size());
  } catch (const std::exception& e) {
    LogException(lcMD5, e);
    return false;
  }
  Wake();
  return true;
}

bool TMD5Thread::CancelFile(const TVLFile& file) {
  std::lock_guard guard(lock_);
  if (currentId_ == file.id) abortCurrent_ = true;
  bool removed = queue_.erase(file.id) > 0;
  pending_ = static_cast<int>(queue_.size());
  return removed;
}

int TMD5Thread::QueuedCount(const std::string& prefix) {
  std::lock_guard guard(lock_);
  int n = 0;
  for (const auto& [id, f] : queue_) n += prefix.empty() || StartsWithPath(f.path, prefix);
  return n;
}

int TMD5Thread::ResultCount(const std::string& prefix) {
  std::lock_guard guard(lock_);
  int n = 0;
  for (const auto& f : results_) n += prefix.empty() || StartsWithPath(f.path, prefix);
  return n;
}

bool TMD5Thread::TakeResults(std::vector<TVLFile>& results, int maxCount) {
  std::lock_guard guard(lock_);
  size_t n = std::min(results_.size(), static_cast<size_t>(std::max(0, maxCount)));
  for (size_t i = 0; i < n; ++i) resultIds_.erase(results_[i].id);
  results.assign(std::make_move_iterator(results_.begin()),
                 std::make_move_iterator(results_.begin() + static_cast<long>(n)));
  results_.erase(results_.begin(), results_.begin() + static_cast<long>(n));
  return true;
}

void TMD5Thread::Report(const TVLFile& file, const std::string& text, uint8_t severity) {
  TDBBatch batch(manager_, *db_);
  if (batch)
    manager_.ReportItemError(*db_, file.rootId, text, severity, ecMD5, false, true, file.path);
}

bool TMD5Thread::Digest(TFSFileStream& stream, std::string& md5) {
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
  const bool gentle = Throttled();
  // Small blocks with a pause in the gentle mode; large blocks at disk speed otherwise.
  int64_t size = stream.Size(), done = 0;
  TReadBlock buffer(size, gentle ? 4096 : (1 << 20));
  stream.Seek(0, SEEK_SET);
  for (;;) {
    if (abortCurrent_) return false;
    if (gentle) Pause(1);
    int64_t n = stream.Read(buffer.data.get(), static_cast<int64_t>(buffer.size));
    if (n < 0) return false;
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data.get(), static_cast<size_t>(n));
    done += n;
    if (done >= size) break;
  }
  unsigned char digest[16];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  if (done != size || !stream.Unchanged()) return false;
  md5 = MD5Text(digest);
  return true;
}

void TMD5Thread::Execute() {
  while (!Terminated()) {
    // AddFile wakes the worker; the timeout is only a safety net, kept long so an idle
    // worker costs nothing.
    if (pending_ <= 0) WaitForWork(1000);
    if (Terminated()) break;
    TVLFile file;
    {
      std::lock_guard guard(lock_);
      pending_ = static_cast<int>(queue_.size());
      if (queue_.empty()) continue;
      current_ = queue_.begin()->second;
      currentId_ = current_.id;
      if (!manager_.Errors().CanRetry(current_.id, false)) {
        queue_.erase(currentId_);
        currentId_ = -1;
        pending_ = static_cast<int>(queue_.size());
        continue;
      }
      file = current_;
      abortCurrent_ = false;
    }
    try {
      std::string full = manager_.FullPath(file.rootId, file.path);
      TPerformanceData perf;
      PerformanceCounter().Start(piMD5Calculation, full, 1, perf);
      std::string md5;
      bool ok = false;
      std::string failure;
      uint8_t severity = 1;
      {
        TFSFileStream stream(full, TFSFileStream::fmRead);
        if (!stream.Valid()) {
          failure = stream.ErrorText();
          severity = ClassifyFileError(stream.ErrorCode(), ecMD5).severity;
        } else {
          ok = Digest(stream, md5);
          if (!ok) failure = FSErrorText(fseInUse);
        }
      }
      PerformanceCounter().Stop(perf);
      bool aborted;
      {
        std::lock_guard guard(lock_);
        aborted = abortCurrent_;
        if (!aborted && ok) {
          current_.local.Md5 = md5;
          results_.push_back(current_);
          resultIds_.insert(current_.id);
        }
        // An aborted digest leaves the queue alone: a newer record of the file may wait there.
        if (!aborted) queue_.erase(file.id);
        pending_ = static_cast<int>(queue_.size());
      }
      if (!aborted && !ok) Report(file, failure, severity);
      // Idle only once the failure is in the error list: whoever waits for the thread to go
      // idle would otherwise look for it too early.
      std::lock_guard guard(lock_);
      currentId_ = -1;
    } catch (const std::exception& e) {
      LogException(lcMD5, e);
      std::lock_guard guard(lock_);
      queue_.erase(file.id);
      currentId_ = -1;
      pending_ = static_cast<int>(queue_.size());
    }
  }
}

void QueueRescanAfterLoss(TVLScanThread& scan, const std::string& reason) {
  Log(lcSync, 2, "Changes may have been missed (" + reason + "); the storage folder is rescanned");
  scan.Enqueue(scan.RootPath(), skFolderContentRecurse, false);
}

bool IsScratchName(std::string_view name) {
  return name.starts_with(kPartialDownloadPrefix) || name.ends_with(".dwn");
}

namespace {
bool IsScratchPath(const std::string& cache, const std::string& p) {
  return p.starts_with(cache) && p.find('/', cache.size()) == std::string::npos &&
         IsScratchName(std::string_view(p).substr(cache.size()));
}
std::string CachePrefix(const std::string& root) { return ExcludeTrailingSlash(root) + "/.VarnelCache/"; }
}  // namespace

bool IsScratchChange(const std::string& root, const std::string& path, uint8_t action,
                     const std::string& second) {
  const std::string cache = CachePrefix(root);
  if (action != 4) return IsScratchPath(cache, path);
  return (path.empty() || IsScratchPath(cache, path)) && (second.empty() || IsScratchPath(cache, second));
}

void QueueDirChange(TVLScanThread& scan, const std::string& path, uint8_t action,
                    const std::string& second) {
  static const char* const kNames[] = {"", "Added", "Removed", "Modified", "Renamed"};
  LogFmt(lcSync, 2, "FSDirChange - Action: {}; AFileName: {}; ADestFileName: {}",
         action <= 4 ? kNames[action] : "", path, second);
  const std::string cache = CachePrefix(scan.RootPath());
  auto scratch = [&](const std::string& p) { return IsScratchPath(cache, p); };
  if (action == 4) {
    if (!path.empty() && !scratch(path)) scan.Enqueue(path, skItem, true);
    if (!second.empty() && !scratch(second)) scan.Enqueue(second, skItem, true);
  } else if (!scratch(path)) {
    scan.Enqueue(path, skItem, true);
  }
}

}  // namespace varnel
