/*
 * Records what the disk and the server report about files and folders as database rows, then
 * recomputes each item's sync state, its folder's content state and its parents, and tells
 * listeners. Writes can be grouped per connection: BeginUpdate locks the connection and opens a
 * transaction, and the batch then collects folder refreshes, changed-folder marks and
 * notifications. EndUpdate refreshes those folders once, commits, publishes the marks and delivers
 * the notifications, either directly on the sync thread or posted for DispatchNotification.
 * Outside a batch every refresh and callback happens at once. It also converts between storage,
 * relative and server paths, maintains the cache folders, records item errors and finds free
 * names.
 */
#include "store/DBManagerUnit.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <type_traits>
#include <unordered_set>

#include "core/ErrHandlingUnit.h"
#include "core/LogUnit.h"
#include "platform/Hash.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"
#include "core/FSScanUnit.h"

namespace varnel {


namespace {

// How long BeginUpdate and EndUpdate keep retrying a transaction start or a busy commit before
// giving up.
constexpr std::chrono::seconds kBatchRetry{60};
// A name component on Linux file systems, in bytes.
constexpr size_t kMaxNameBytes = 255;
// Upper bound on numbered candidates in MakeUniqueName; a template without an index gets a single
// try.
constexpr int64_t kUniqueNameTries = 10000;

// The longest start of name within maxBytes that cuts neither a UTF-8 character nor a
// "%$xx" escape of a character the server forbids.
std::string ShortenName(const std::string& name, size_t maxBytes) {
  // First the cut steps back over UTF-8 continuation bytes (10xxxxxx) so that no character is
  // split. It then looks up to three bytes back for a "%$" start. Example: "abc%$2F" with maxBytes
  // 6 has cut 6; at back 3 it finds '%' followed by '$' at index 3, so the result is "abc" and not
  // "abc%$2".
  if (name.size() <= maxBytes) return name;
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  for (size_t back = 1; back <= 3 && back <= cut; ++back) {
    size_t p = cut - back;
    if (name[p] == '%' && p + 1 < name.size() && name[p + 1] == '$') {
      cut = p;
      break;
    }
  }
  return name.substr(0, cut);
}

// The three states that end an item's open errors: when a refresh reaches one of them, the item's
// error entry is cleared.
bool Resolved(TVLSyncedState s) { return s == ssSynced || s == ssManualSynced || s == ssNotSynced; }

// Everything before the last backslash, or empty for a top-level name, e.g. "a\\b\\c" gives "a\\b"
// and "c" gives "".
std::string ParentPart(const std::string& relPath) {
  auto pos = relPath.rfind('\\');
  return pos == std::string::npos ? std::string() : relPath.substr(0, pos);
}

// Runs fn and turns any std::exception into a log line plus the given fallback value, so callers
// such as ApplyFolderSelection and MakeUniqueName return false instead of throwing.
template <typename Fn>
auto Guard(const char* what, Fn fn, decltype(fn()) onError) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    LogFmt(lcDBMgr, 3, "{}: {}", what, e.what());
    return onError;
  }
}

}  // namespace

// Accepts only backslash-separated relative paths in which every part is non-empty and is neither
// "." nor "..", and rejects any slash or embedded NUL. Examples: "a\\b" passes; "a\\\\b", "a\\",
// "\\a" and "..\\x" fail. An empty path passes only when allowEmpty is set, as for a root folder.
bool IsSafeRecordPath(const std::string& path, bool allowEmpty) {
  if (path.empty()) return allowEmpty;
  if (path.find('/') != std::string::npos || path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string_view part(path.data() + start, (end == std::string::npos ? path.size() : end) - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The storage path loses its trailing slash so that joins such as storagePath_ + "/.VarnelCache"
// get exactly one separator. Stale cache files are removed here, before any sync work starts.
TVLDBManager::TVLDBManager(std::thread::id syncThreadId, int32_t fileCount, int32_t folderCount,
                           const std::string& storagePath, TVLDatabase& db,
                           TVLErrorList& errors)
    : storagePath_(ExcludeTrailingSlash(storagePath)), syncThreadId_(syncThreadId), errors_(errors) {
  FileCount = fileCount;
  FolderCount = folderCount;
  LastChange = NowUtc();
  LastStructureChange = NowUtc();
  CleanCacheFolders(db);
}

TVLDBManager::~TVLDBManager() = default;

// ---- batches ----

TVLDBManager::TBatch* TVLDBManager::BatchOf(TVLDatabase& db) {
  // A non-null result means a batch is open on this connection; batches are keyed by the
  // connection object's address.
  std::lock_guard guard(batchLock_);
  auto it = batches_.find(&db);
  return it == batches_.end() ? nullptr : &it->second;
}

bool TVLDBManager::InUpdate(TVLDatabase& db) { return BatchOf(db) != nullptr; }

// Opens a batch: it takes the connection's lock, keeps retrying BEGIN for up to kBatchRetry, and
// records the failed-call count and ChangeCount as baselines for EndUpdate. On failure the lock is
// released again and no batch exists. Each successful call must be followed by exactly one
// EndUpdate or CancelUpdate on the same connection.
bool TVLDBManager::BeginUpdate(TVLDatabase& db, bool notify) {
  if (InUpdate(db)) {
    // One batch per connection: a second BEGIN could only fail, for a whole retry period.
    Log(lcDBMgr, 3, "TVLDBManager.BeginUpdate: a batch is already open on this connection");
    return false;
  }
  if (!db.Lock()) {
    Log(lcDBMgr, 3, "TVLDBManager.BeginUpdate failed");
    return false;
  }
  // The retry loop has no sleep: it calls BeginTransaction again straight away until it succeeds
  // or the minute is over.
  auto start = std::chrono::steady_clock::now();
  bool ok = db.BeginTransaction();
  while (!ok && std::chrono::steady_clock::now() - start < kBatchRetry) ok = db.BeginTransaction();
  if (!ok) {
    db.Unlock();
    Log(lcDBMgr, 3, "TVLDBManager.BeginUpdate failed");
    return false;
  }
  std::lock_guard guard(batchLock_);
  TBatch& batch = batches_[&db];
  batch.notifyOnEnd = notify;
  // EndUpdate compares the connection's failed-call count against this value, so any failure
  // during the batch, even one whose caller ignored the result, rolls the whole batch back.
  batch.failedCallsAtBegin = db.FailedCalls();
  batch.changesAtBegin = ChangeCount;
  return true;
}

// Rolls back and drops the batch, together with its pending notifications, deferred folder work
// and changed-folder marks, so nothing of the undone writes is reported. The connection lock is
// released last, after the batch is gone.
void TVLDBManager::CancelUpdate(TVLDatabase& db) {
  db.Rollback();
  {
    std::lock_guard guard(batchLock_);
    batches_.erase(&db);
  }
  db.Unlock();
}

bool TVLDBManager::EndUpdate(TVLDatabase& db) {
  // A batch with a failed database call is undone whole: its other writes were made on the
  // strength of the one that is missing, and an unchanged record is skipped on the next pass.
  auto failed = [&] {
    std::lock_guard guard(batchLock_);
    auto it = batches_.find(&db);
    return it != batches_.end() && db.FailedCalls() != it->second.failedCallsAtBegin;
  };
  bool callFailed = failed();
  // The folders' states belong in the same transaction, and before anyone hears of them.
  if (!callFailed) callFailed = !FinishFolders(db) || failed();
  // Commit retries happen only while the database reports busy; callFailed skips the commit
  // altogether and goes straight to the rollback below.
  auto start = std::chrono::steady_clock::now();
  bool ok = !callFailed && db.Commit();
  // Only a database held by another connection is worth waiting for; after any other failure
  // the transaction may be gone already, and a retry would spin for the whole minute.
  while (!ok && !callFailed && db.CommitBusy() && std::chrono::steady_clock::now() - start < kBatchRetry)
    ok = db.Commit();
  if (!ok) {
    Log(lcDBMgr, 3, callFailed ? "TVLDBManager.EndUpdate: a database call failed, batch rolled back"
                               : "TVLDBManager.EndUpdate failed");
    // The transaction would otherwise stay open and block every other writer; its records
    // are not in the database, so nobody hears of them.
    CancelUpdate(db);
    return false;
  }
  // The batch is moved out of the map under batchLock_ before the lock on the connection is
  // released, so that a new BeginUpdate on this connection does not find it still open.
  TBatch batch;
  {
    std::lock_guard guard(batchLock_);
    auto it = batches_.find(&db);
    if (it != batches_.end()) {
      batch = std::move(it->second);
      batches_.erase(it);
    }
  }
  db.Unlock();
  // The changes counted inside the batch were not visible to other connections then: a count
  // of open items taken meanwhile read the old rows and must be taken again.
  if (ChangeCount != batch.changesAtBegin) Changed();
  // Marks collected in the batch become visible to TakeChangedFolders only now, after commit, so
  // the sync check never reads folders whose rows are still uncommitted.
  if (!batch.changedFolders.empty()) {
    std::lock_guard guard(marksLock_);
    changedFolders_.merge(batch.changedFolders);
  }
  // Deliver runs after Unlock, so a listener that opens its own batch on this connection does not
  // find it still held.
  if (batch.notifyOnEnd) Deliver(batch);
  return true;
}

// Inside a batch the mark waits in the batch and is lost if the batch is cancelled; outside a
// batch it goes straight into the shared set.
void TVLDBManager::MarkChanged(TVLDatabase& db, int32_t folderId) {
  {
    std::lock_guard guard(batchLock_);
    auto it = batches_.find(&db);
    if (it != batches_.end()) {
      it->second.changedFolders.insert(folderId);
      return;
    }
  }
  std::lock_guard guard(marksLock_);
  changedFolders_.insert(folderId);
}

bool TVLDBManager::HasChangedFolders() {
  std::lock_guard guard(marksLock_);
  return !changedFolders_.empty();
}

// Swaps the set out under the lock, so each mark is handed out once. The ids come back in
// ascending order because the set is ordered.
std::vector<int32_t> TVLDBManager::TakeChangedFolders() {
  std::set<int32_t> taken;
  {
    std::lock_guard guard(marksLock_);
    taken.swap(changedFolders_);
  }
  return {taken.begin(), taken.end()};
}

// From another thread a batch's notifications go over in one post, so the sync thread wakes
// once per batch rather than once per record.
void TVLDBManager::Deliver(TBatch& batch) {
  // On the sync thread the callbacks run directly; on any other thread every notification is
  // collected and handed to the queue in one PostAll call.
  bool direct = std::this_thread::get_id() == syncThreadId_;
  std::vector<TDBNotification> posted;
  for (auto& [id, file] : batch.pendingFiles) {
    if (!OnFileChanged) continue;
    if (direct) OnFileChanged(file);
    else posted.emplace_back(TFileChanged{std::move(file)});
  }
  // Plain folder notifications go first, then the subtree ones. Because the maps are keyed by id,
  // each folder gets at most one notification of each kind per batch.
  for (auto* pending : {&batch.pendingFolders, &batch.pendingSubtrees}) {
    bool subtree = pending == &batch.pendingSubtrees;
    for (auto& [id, folder] : *pending) {
      if (!OnFolderChanged) continue;
      if (direct) OnFolderChanged(folder, subtree);
      else posted.emplace_back(TFolderChanged{std::move(folder), subtree});
    }
  }
  notifications_.PostAll(std::move(posted));
}

// Handles at most one queued message and returns false once the queue is empty, so the sync thread
// can loop on it until it drains. A callback that is unset at dispatch time drops the message.
bool TVLDBManager::DispatchNotification() {
  auto message = notifications_.TryTake();
  if (!message) return false;
  if (auto* f = std::get_if<TFileChanged>(&*message)) {
    if (OnFileChanged) OnFileChanged(f->file);
  } else if (auto* d = std::get_if<TFolderChanged>(&*message)) {
    if (OnFolderChanged) OnFolderChanged(d->folder, d->subtree);
  }
  return true;
}

// The parent is always marked, even when the batch does not notify. Inside a batch the latest
// record per file id replaces any earlier one.
void TVLDBManager::NotifyFile(TVLDatabase& db, const TVLFile& file) {
  MarkChanged(db, file.parentId);
  {
    std::lock_guard guard(batchLock_);
    auto it = batches_.find(&db);
    if (it != batches_.end()) {
      if (it->second.notifyOnEnd) it->second.pendingFiles[file.id] = file;
      return;
    }
  }
  if (OnFileChanged) OnFileChanged(file);
}

// mark controls whether the folder and its parent enter the changed-folder set; UpdateContentState
// passes false for writes that only change a content state.
void TVLDBManager::NotifyFolder(TVLDatabase& db, const TVLFolder& folder, bool subtree, bool mark) {
  if (mark) {
    MarkChanged(db, folder.id);
    MarkChanged(db, folder.parentId);
  }
  {
    std::lock_guard guard(batchLock_);
    auto it = batches_.find(&db);
    if (it != batches_.end()) {
      TBatch& b = it->second;
      if (!b.notifyOnEnd) return;
      (subtree ? b.pendingSubtrees : b.pendingFolders)[folder.id] = folder;
      // When a folder is pending both as plain and as subtree, both copies are replaced by the
      // newest record, so neither notification carries stale fields.
      auto& other = subtree ? b.pendingFolders : b.pendingSubtrees;
      if (auto o = other.find(folder.id); o != other.end()) o->second = folder;
      return;
    }
  }
  if (OnFolderChanged) OnFolderChanged(folder, subtree);
}

// ChangeCount is also the baseline that EndUpdate compares against to decide whether counts taken
// during a batch must be taken again.
void TVLDBManager::Changed() {
  ++ChangeCount;
  LastChange = NowUtc();
}

void TVLDBManager::StructureChanged() {
  ++StructureCount;
  LastStructureChange = NowUtc();
}

// ---- path forms ----

std::string TVLDBManager::FullPath(int32_t, const std::string& relPath) const {
  // The root id is ignored: every root lives under the same storage path, and an empty relative
  // path means the storage folder itself.
  return relPath.empty() ? storagePath_ : FSFullPath(storagePath_, relPath);
}

// Assumes fullPath starts with the storage path; the storage path plus its separator is cut off.
// Example: with storage "/s", "/s/a/b/" gives "a\\b". A path no longer than the storage path gives
// "".
std::string TVLDBManager::RelativePath(const std::string& fullPath) const {
  std::string rel = fullPath.size() > storagePath_.size() ? fullPath.substr(storagePath_.size() + 1) : "";
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  for (char& c : rel)
    if (c == '/') c = '\\';
  return rel;
}

// The root id is ignored; every relative path is placed under the server's "DEFAULT:" root after
// LocalToServerName converts it.
std::string TVLDBManager::ServerPath(int32_t, const std::string& relPath) {
  return "DEFAULT:\\" + LocalToServerName(relPath);
}

// ASCII case-insensitive test for the cache folder or anything inside it: ".varnelcache\\x"
// matches, but ".VarnelCacheX" does not, because the character after the name must be a backslash.
bool TVLDBManager::IsCachePath(const std::string& relPath) {
  const std::string cache = ".VarnelCache";
  return SameTextAscii(relPath, cache) ||
         (relPath.size() > cache.size() && relPath[cache.size()] == '\\' &&
          SameTextAscii(relPath.substr(0, cache.size()), cache));
}

std::string TVLDBManager::CacheFolder() const { return storagePath_ + "/.VarnelCache"; }
std::string TVLDBManager::DeletedFolder() const { return CacheFolder() + "/Deleted"; }

// ---- states ----

bool TVLDBManager::DeferFolder(TVLDatabase& db, int32_t folderId, const TFolderWork& work) {
  // Returns false outside a batch, and the caller then does the work at once. Inside a batch the
  // requests for a folder are OR-ed, so each folder is refreshed once with the union of what was
  // asked.
  std::lock_guard guard(batchLock_);
  auto it = batches_.find(&db);
  if (it == batches_.end()) return false;
  TFolderWork& w = it->second.folderWork[folderId];
  w.content |= work.content;
  w.plain |= work.plain;
  w.subtree |= work.subtree;
  return true;
}

// A batch that adds a thousand files to a folder would otherwise read and refresh the folder
// and its parent a thousand times. Each folder is refreshed once here instead, children
// before parents so that a parent's content state sees its children's final states; what
// is stored in the end is what refreshing after every change would have stored, since a
// folder's state follows from its own fields and its content state from its children.
bool TVLDBManager::FinishFolders(TVLDatabase& db) {
  // The work map is swapped out under the lock and handled without it, because the database calls
  // and NotifyFolder below take batchLock_ themselves.
  std::unordered_map<int32_t, TFolderWork> work;
  {
    std::lock_guard guard(batchLock_);
    auto it = batches_.find(&db);
    if (it == batches_.end()) return true;
    work.swap(it->second.folderWork);
  }
  if (work.empty()) return true;
  // Deepest first; a folder is read when it joins the queue.
  auto depth = [](const TVLFolder& f) {
    // Depth counts path parts: the root ("") is 0, "a" is 1 and "a\\b" is 2. The key (-2, id)
    // therefore sorts before (-1, id), and begin() is always among the deepest queued folders.
    return f.path.empty() ? 0 : 1 + static_cast<int>(std::count(f.path.begin(), f.path.end(), '\\'));
  };
  std::map<std::pair<int, int32_t>, TVLFolder> queue;  // (-depth, id)
  std::unordered_set<int32_t> queued;
  // False when the read failed; a folder that is gone has nothing to refresh.
  auto enqueue = [&](int32_t id) {
    // queued keeps a folder from being read twice while it waits, even when several children each
    // add it as their parent.
    if (queued.count(id)) return true;
    TVLFolder f;
    int32_t found = db.GetFolder(id, f);
    // -2 means the read failed, so the whole finish fails and the batch is rolled back. Any other
    // negative result means the row is gone, and its work is dropped.
    if (found == -2) return false;
    if (found < 0) {
      work.erase(id);
      return true;
    }
    queued.insert(id);
    queue.emplace(std::make_pair(-depth(f), id), std::move(f));
    return true;
  };
  // The ids are copied first because enqueue can erase entries from work while the loop runs.
  std::vector<int32_t> ids;
  ids.reserve(work.size());
  for (const auto& [id, w] : work) ids.push_back(id);
  for (int32_t id : ids)
    if (!enqueue(id)) return false;
  while (!queue.empty()) {
    // extract takes the node out of the map, so the folder record can be changed in place without
    // a copy.
    auto node = queue.extract(queue.begin());
    TVLFolder& folder = node.mapped();
    queued.erase(folder.id);
    auto w = work.find(folder.id);
    // Work may already have been removed, by enqueue for a vanished folder, so a queued folder can
    // have nothing left to do.
    if (w == work.end()) continue;
    TFolderWork todo = w->second;
    work.erase(w);
    // Marked for the sync check when refreshed on purpose or when its own state moved; a
    // content state alone follows from the children's rows, which are marked themselves.
    bool mark = todo.plain || todo.subtree;
    bool write = false;
    // The content state comes from the current rows: any open child gives ssUnknown; otherwise it
    // is ssSynced or ssNotSynced depending on the folder's sync flag.
    if (todo.content) {
      int open = db.HasOpenChildren(folder.id);
      if (open < 0) return false;
      TVLSyncedState content = open ? ssUnknown : (folder.sync ? ssSynced : ssNotSynced);
      if (content != folder.contentState) {
        folder.contentState = content;
        // A changed content state forces a plain refresh as well, because the folder's own state
        // is computed with it.
        write = todo.plain = true;
      }
    }
    // A folder whose content state was unchanged and that was not asked for a plain or subtree
    // refresh is neither written nor propagated to its parent.
    if (!todo.plain && !todo.subtree) continue;
    TVLSyncedState state = GetFolderSyncedState(folder);
    bool stateChanged = state != folder.state;
    if (stateChanged) folder.state = state;
    mark |= stateChanged;
    if ((write || stateChanged) && !db.UpdateFolder(folder.id, folder)) return false;
    // An error is cleared only when the state has just become resolved; a cleared error can change
    // the parent's state, so the parent also gets a plain refresh.
    bool cleared = stateChanged && Resolved(state) && errors_.ClearError(folder.id, true);
    if (folder.parentId >= 0) {
      // Every refreshed folder queues its parent for a content refresh. The parent is shallower,
      // so it is handled after all of its queued children.
      TFolderWork& up = work[folder.parentId];
      up.content = true;
      up.plain |= cleared;
      if (!enqueue(folder.parentId)) return false;
    }
    Changed();
    // Subtree before plain, as the direct path would call them; both go through NotifyFolder,
    // which inside the batch only queues them in pendingFolders or pendingSubtrees.
    if (todo.subtree) NotifyFolder(db, folder, true, mark);
    if (todo.plain) NotifyFolder(db, folder, false, mark);
  }
  return true;
}

// A negative parent id means there is no parent, which is success. subtree picks a subtree
// notification instead of a plain one, both when deferred and when refreshed directly.
bool TVLDBManager::RefreshParent(TVLDatabase& db, int32_t parentId, bool subtree) {
  if (parentId < 0) return true;
  if (DeferFolder(db, parentId, {false, !subtree, subtree})) return true;
  TVLFolder parent;
  if (db.GetFolder(parentId, parent) < 0) return false;
  return RefreshFolderState(db, parent, subtree);
}

// The row is written only when the computed state differs; callers that changed other fields store
// the record themselves first. The parent's content state and the notification follow either way.
bool TVLDBManager::RefreshFileState(TVLDatabase& db, TVLFile& file, bool parentSync) {
  TVLSyncedState state = GetFileSyncedState(file, parentSync);
  if (state != file.state) {
    file.state = state;
    if (!db.UpdateFile(file.id, file)) return false;
    // The parent refresh after a cleared error ignores its result; the file's own update has
    // already succeeded.
    if (Resolved(state) && errors_.ClearError(file.id, false))
      RefreshParent(db, file.parentId, false);
  }
  UpdateContentState(db, file.parentId);
  Changed();
  NotifyFile(db, file);
  return true;
}

bool TVLDBManager::RefreshFolderState(TVLDatabase& db, TVLFolder& folder, bool subtree) {
  return RefreshFolder(db, folder, subtree, true);
}

// mark is forced on when the state moved, so a folder whose own state changes always enters the
// sync check, even when called from UpdateContentState with mark false.
bool TVLDBManager::RefreshFolder(TVLDatabase& db, TVLFolder& folder, bool subtree, bool mark) {
  TVLSyncedState state = GetFolderSyncedState(folder);
  if (state != folder.state) {
    folder.state = state;
    mark = true;
    if (!db.UpdateFolder(folder.id, folder)) return false;
    if (Resolved(state) && errors_.ClearError(folder.id, true))
      RefreshParent(db, folder.parentId, false);
  }
  // The change ripples upward: the parent's content state is recomputed, and if it moves,
  // UpdateContentState refreshes the parent in turn. The chain stops at the first ancestor whose
  // content state stays the same.
  UpdateContentState(db, folder.parentId);
  Changed();
  NotifyFolder(db, folder, subtree, mark);
  return true;
}

bool TVLDBManager::UpdateContentState(TVLDatabase& db, int32_t folderId) {
  if (folderId < 0) return true;
  // Inside a batch only the content flag is recorded; FinishFolders computes the value once, after
  // all of the children's writes.
  if (DeferFolder(db, folderId, {true, false, false})) return true;
  TVLFolder folder;
  if (db.GetFolder(folderId, folder) < 0) return false;
  int open = db.HasOpenChildren(folderId);
  if (open < 0) return false;
  // Same rule as in FinishFolders: any open child gives ssUnknown, otherwise the folder's sync
  // flag decides between synced and not synced.
  TVLSyncedState state = open ? ssUnknown : (folder.sync ? ssSynced : ssNotSynced);
  if (state == folder.contentState) return true;
  folder.contentState = state;
  if (!db.UpdateFolder(folder.id, folder)) return false;
  // A content state follows from the children's rows, whose changes are marked; the sync check
  // computes it from them and learns nothing from this write, so it is not marked (the chain
  // of content states above a change would otherwise bring every folder above into the check).
  return RefreshFolder(db, folder, false, false);
}

// Loads the file and its parent because the file's state depends on whether the parent is selected
// for sync.
bool TVLDBManager::UpdateFileState(TVLDatabase& db, int32_t fileId) {
  TVLFile file;
  TVLFolder parent;
  if (db.GetFile(fileId, file) < 0 || db.GetFolder(file.parentId, parent) < 0) return false;
  return RefreshFileState(db, file, parent.sync);
}

bool TVLDBManager::UpdateFolderState(TVLDatabase& db, int32_t folderId) {
  TVLFolder folder;
  if (db.GetFolder(folderId, folder) < 0) return false;
  // The folder's own state comes first, then its content state; the second call is skipped when
  // the first one fails.
  return RefreshFolderState(db, folder, false) && UpdateContentState(db, folderId);
}

bool TVLDBManager::SaveFile(TVLDatabase& db, TVLFile& file) {
  TVLFolder parent;
  if (db.GetFolder(file.parentId, parent) < 0) return false;
  // A caller may have moved the record: the folder it left changed too.
  TVLFile old;
  // The old row is read before the write so that a move to another parent can be detected; a
  // missing row counts as no move.
  const int32_t oldParent = db.GetFile(file.id, old) >= 0 ? old.parentId : file.parentId;
  if (!db.UpdateFile(file.id, file)) return false;
  if (oldParent != file.parentId) MarkChanged(db, oldParent);
  // The file state refresh ignores its result; the parent's subtree refresh decides the return
  // value.
  RefreshFileState(db, file, parent.sync);
  StructureChanged();
  return RefreshFolderState(db, parent, true);
}

// Like SaveFile for folders: store, detect a move, refresh the folder's state and content, then
// refresh the parent with a subtree notification.
bool TVLDBManager::SaveFolder(TVLDatabase& db, TVLFolder& folder) {
  TVLFolder old;
  const int32_t oldParent = db.GetFolder(folder.id, old) >= 0 ? old.parentId : folder.parentId;
  if (!db.UpdateFolder(folder.id, folder)) return false;
  if (oldParent != folder.parentId) MarkChanged(db, oldParent);
  RefreshFolderState(db, folder, false);
  UpdateContentState(db, folder.id);
  StructureChanged();
  return RefreshParent(db, folder.parentId, true);
}

// ---- local observations ----

int32_t TVLDBManager::ApplyLocalItem(TVLDatabase& db, int32_t rootId, bool& isNew,
                                     const TFSItemInfo& item, const std::string& parentPath,
                                     bool parentSync, int32_t parentId, bool knownAbsent) {
  // Returns the record id, -1 on any failure, and 0 when the item's kind is unknown. isNew is set
  // whenever a row was inserted or changed.
  isNew = false;
  // knownAbsent lets the caller skip the lookup when it knows no row exists. It is honoured only
  // for an existing item of known kind, since only such an item can be inserted.
  knownAbsent = knownAbsent && item.KindKnown && item.Exists;
  std::string parent = parentPath;
  while (!parent.empty() && parent.back() == '\\') parent.pop_back();
  // The path is joined with a single backslash whether or not parentPath ended in one, e.g. "a\\"
  // and "b" give "a\\b".
  const std::string path = parent.empty() ? item.Name : parent + "\\" + item.Name;
  int32_t result = 0;

  // An item of unknown kind goes through both branches, but neither inserts anything, so it can
  // only update rows that already exist, typically by marking them gone.
  if (item.IsFolder || !item.KindKnown) {
    TVLFolder f;
    int32_t id = knownAbsent ? -1 : db.FindFolder(rootId, path, f);
    if (id == -2) return -1;
    if (id == -1) {
      if (item.KindKnown) {
        // Folders inside the cache are never selected for sync; any other new folder inherits its
        // parent's selection.
        bool sync = IsCachePath(path) ? false : parentSync;
        id = db.InsertLocalFolder(rootId, parentId, item.Created, item.Attributes, item.Exists,
                                  sync, path, f);
        // The insert failed even though absence was assumed, so the call runs again with a normal
        // lookup; knownAbsent is false then, so this retry happens at most once.
        if (id < 0 && knownAbsent)
          return ApplyLocalItem(db, rootId, isNew, item, parentPath, parentSync, parentId, false);
        if (id < 0) return -1;
        isNew = true;
        ++FolderCount;
        StructureChanged();
        RefreshParent(db, parentId, true);
        RefreshFolderState(db, f, false);
        result = id;
      }
    } else if (OtherCaseStillThere(rootId, parent, item, f)) {
      result = f.id;
    } else {
      // For an item that no longer exists, only existence, root and parent are compared; the
      // stored name, path and attributes of a missing item are left as they were.
      bool unchanged = f.local.Valid && f.local.Exists == item.Exists && f.rootId == rootId &&
                       f.parentId == parentId &&
                       (!item.Exists || (f.path == path && f.local.Attrs == item.Attributes &&
                                         f.local.Created == item.Created && f.local.Name == item.Name));
      if (!unchanged) {
        // Both flags are read before the record changes: wasLocal decides whether the content must
        // be marked gone, and wasAnywhere whether the tree's structure changed.
        bool wasLocal = LocalExists(f), wasAnywhere = ExistsAnywhere(f);
        const int32_t oldParent = f.parentId;
        f.rootId = rootId;
        f.parentId = parentId;
        f.path = path;
        f.local.Valid = true;
        f.local.Exists = item.Exists;
        if (item.Exists) {
          f.local.Attrs = item.Attributes;
          f.local.Created = item.Created;
          f.local.Name = item.Name;
        }
        if (!db.UpdateFolder(f.id, f)) return -1;
        if (oldParent != parentId) MarkChanged(db, oldParent);
        isNew = true;
        bool gone = wasLocal && !item.Exists;
        // A folder that vanished locally takes its whole recorded content with it, and its refresh
        // below is then sent as a subtree notification.
        if (gone) MarkLocalContentGone(db, f.id, f.sync);
        if (wasAnywhere != ExistsAnywhere(f)) {
          StructureChanged();
          RefreshParent(db, parentId, true);
        }
        RefreshFolderState(db, f, gone);
      }
      result = f.id;
    }
  }

  if (!item.IsFolder || !item.KindKnown) {
    TVLFile f;
    int32_t id = knownAbsent ? -1 : db.FindFile(rootId, path, f);
    if (id == -2) return -1;
    if (id == -1) {
      if (item.KindKnown) {
        id = db.InsertLocalFile(rootId, parentId, item.Modified, item.Created, item.Attributes,
                                item.Size, item.Exists, item.Size == 0 ? kEmptyMD5 : "", path, f);
        if (id < 0 && knownAbsent)
          return ApplyLocalItem(db, rootId, isNew, item, parentPath, parentSync, parentId, false);
        if (id < 0) return -1;
        isNew = true;
        ++FileCount;
        StructureChanged();
        RefreshParent(db, parentId, true);
        RefreshFileState(db, f, parentSync);
        result = id;
      }
    } else if (OtherCaseStillThere(rootId, parent, item, f)) {
      result = f.id;
    } else {
      // Size or modification time differing means the stored hash may no longer match the content;
      // attribute or name changes alone keep it.
      bool contentMayChange = f.local.Size != item.Size || f.local.Modified != item.Modified;
      bool unchanged = f.local.Valid && f.local.Exists == item.Exists && f.rootId == rootId &&
                       f.parentId == parentId &&
                       (!item.Exists || (f.path == path && f.local.Attrs == item.Attributes &&
                                         f.local.Created == item.Created &&
                                         f.local.Name == item.Name && !contentMayChange));
      if (!unchanged) {
        bool wasAnywhere = ExistsAnywhere(f);
        if (item.Exists) {
          if (contentMayChange) f.local.Md5.clear();
          // An empty file always gets kEmptyMD5, so it never needs to be hashed.
          if (item.Size == 0) f.local.Md5 = kEmptyMD5;
        }
        const int32_t oldParent = f.parentId;
        f.rootId = rootId;
        f.parentId = parentId;
        f.path = path;
        f.local.Valid = true;
        f.local.Exists = item.Exists;
        if (item.Exists) {
          f.local.Size = item.Size;
          f.local.Attrs = item.Attributes;
          f.local.Created = item.Created;
          f.local.Modified = item.Modified;
          f.local.Name = item.Name;
        }
        if (!db.UpdateFile(f.id, f)) return -1;
        if (oldParent != parentId) MarkChanged(db, oldParent);
        isNew = true;
        if (wasAnywhere != ExistsAnywhere(f)) {
          StructureChanged();
          RefreshParent(db, parentId, true);
        }
        // The file refresh runs for every change, while the parent's subtree refresh runs only
        // when the file appeared or disappeared on either side.
        RefreshFileState(db, f, parentSync);
      }
      result = f.id;
    }
  }
  // A file that became a folder of the same name, or the other way round: the item of the
  // other kind is gone here, so that its deletion reaches the server before the new item does.
  if (item.KindKnown && item.Exists && result >= 0) {
    // The synthetic item has the same name and attributes but is the other kind and does not
    // exist. It is applied with Exists false, so the recursive call does not reach this block
    // again.
    TFSItemInfo gone = item;
    gone.IsFolder = !item.IsFolder;
    gone.Exists = false;
    bool otherLocal = false;
    if (item.IsFolder) {
      TVLFile other;
      otherLocal = db.FindFile(rootId, path, other) >= 0 && LocalExists(other);
    } else {
      TVLFolder other;
      otherLocal = db.FindFolder(rootId, path, other) >= 0 && LocalExists(other);
    }
    bool changed = false;
    // The other kind is only marked gone when its record still shows it on disk; a failure there
    // fails the whole call.
    if (otherLocal && ApplyLocalItem(db, rootId, changed, gone, parentPath, parentSync, parentId, false) < 0)
      return -1;
  }
  // An item of unknown kind reports 0 even when existing rows were updated, because no single id
  // stands for it.
  return item.KindKnown ? result : 0;
}

// The records are found by name in any case, but the disk tells "a" from "A": that "CASE.txt"
// is gone says nothing of the record's "case.txt" when that is still there. The record's own
// name is scanned again instead.
template <typename TRecord>
bool TVLDBManager::OtherCaseStillThere(int32_t rootId, const std::string& parent, const TFSItemInfo& item,
                                       const TRecord& rec) {
  // Applies only to a disappearance reported under a different name than the record's own, for a
  // record that still shows as present locally. An existing item or the same name goes through the
  // normal update.
  if (item.Exists || !LocalExists(rec) || rec.local.Name.empty() || rec.local.Name == item.Name) return false;
  // The record's own spelling is placed under the same parent as the reported item.
  const std::string own = FullPath(rootId, parent.empty() ? rec.local.Name : parent + "\\" + rec.local.Name);
  struct stat st {};
  // lstat does not follow a final symlink, so a link that is still present counts as present even
  // when its target is gone.
  if (::lstat(own.c_str(), &st) != 0) return false;
  // Instead of marking the record gone, a rescan of its own name is requested, and the caller
  // leaves the row untouched.
  RequestScan(own, std::is_same_v<TRecord, TVLFolder>);
  return true;
}

// Fails when the parent folder has no row in the database yet, so parents must be applied before
// their children.
bool TVLDBManager::ApplyLocalPath(TVLDatabase& db, int32_t rootId, bool parentSync,
                                  const std::string& fullPath) {
  std::string rel = RelativePath(fullPath);
  std::string parentRel = ParentPart(rel);
  // A top-level item has parentRel "", which finds the root folder's id.
  int32_t parentId = db.FindFolderId(rootId, parentRel);
  if (parentId < 0) return false;
  TFSItemInfo info;
  std::string err;
  if (!FSGetItemInfo(fullPath, true, true, err, info)) {
    Log(lcDBMgr, 3, "ApplyLocalPath " + fullPath + ": " + err);
    return false;
  }
  bool isNew = false;
  return ApplyLocalItem(db, rootId, isNew, info, parentRel, parentSync, parentId) >= 0;
}

// Recursively marks every file and subfolder row below folderId as absent on disk. Each item's
// state is refreshed against the sync flag of the folder that holds it.
bool TVLDBManager::MarkLocalContentGone(TVLDatabase& db, int32_t folderId, bool sync) {
  std::vector<TVLFile> files;
  if (!db.GetFiles(folderId, files)) return false;
  for (auto& f : files) {
    // Rows already known to be absent are skipped, together with what lies below them.
    if (f.local.Valid && !f.local.Exists) continue;
    bool wasAnywhere = ExistsAnywhere(f);
    f.local.Valid = true;
    f.local.Exists = false;
    if (!db.UpdateFile(f.id, f)) return false;
    if (wasAnywhere != ExistsAnywhere(f)) StructureChanged();
    RefreshFileState(db, f, sync);
  }
  std::vector<TVLFolder> folders;
  if (!db.GetSubFolders(folderId, folders)) return false;
  for (auto& sub : folders) {
    if (sub.local.Valid && !sub.local.Exists) continue;
    bool wasAnywhere = ExistsAnywhere(sub);
    sub.local.Valid = true;
    sub.local.Exists = false;
    if (!db.UpdateFolder(sub.id, sub)) return false;
    if (wasAnywhere != ExistsAnywhere(sub)) StructureChanged();
    // The subfolder's content is handled before the subfolder's own state refresh, so that refresh
    // sees its children already marked gone.
    MarkLocalContentGone(db, sub.id, sub.sync);
    RefreshFolderState(db, sub, true);
  }
  return true;
}

// ---- server observations ----

bool TVLDBManager::SameServerFile(const TVLFile& file, int32_t rootId, int32_t parentId,
                                  TDateTime serverModified, const TVLFileInfo& info, const std::string& path) {
  // True when the stored server side already matches the listing, so ApplyServerFile can skip the
  // write. A row in ssServerSyncing never matches, which forces it to be written again.
  const TVLFileInfo& a = file.actual;
  // The path counts only while the file is not present locally, because the local path takes
  // precedence and ApplyServerFile never overwrites it.
  return a.Valid && file.state != ssServerSyncing && a.Exists == info.Exists && file.rootId == rootId &&
         file.parentId == parentId &&
         (!info.Exists || ((file.path == path || LocalExists(file)) && a.Attrs == info.Attrs && a.Md5 == info.Md5 &&
                           a.Size == info.Size && a.Created == info.Created && a.Name == info.Name &&
                           file.serverModified == serverModified));
}

// Inserts or updates a file row from a server listing. force inserts a new row in state
// ssServerSyncing without looking for an existing one.
bool TVLDBManager::ApplyServerFile(TVLDatabase& db, int32_t rootId, TVLFile& file,
                                   TDateTime serverModified, const TVLFileInfo& info,
                                   const std::string& path, bool parentSync, bool force,
                                   int32_t parentId) {
  // A server path that IsSafeRecordPath rejects, such as one with "..", is refused before any
  // lookup or write.
  if (!IsSafeRecordPath(path, false)) {
    Log(lcDBMgr, 3, "Refused a server file with an unsafe path: \"" + path + "\"");
    return false;
  }
  int32_t id = -1;
  if (!force) {
    id = db.FindFile(rootId, path, file);
    if (id == -2) return false;
  }
  if (force || id == -1) {
    id = db.InsertActualFile(rootId, parentId, serverModified, info.Modified, info.Created,
                             info.Attrs, info.Size, info.Exists, force ? ssServerSyncing : ssUnknown,
                             info.Md5, path, file);
    if (id < 0) return false;
    ++FileCount;
    StructureChanged();
    RefreshParent(db, parentId, true);
    return RefreshFileState(db, file, parentSync);
  }
  // Nothing is written or notified when the listing matches the stored server side.
  if (SameServerFile(file, rootId, parentId, serverModified, info, path)) return true;
  bool wasAnywhere = ExistsAnywhere(file);
  const int32_t oldParent = file.parentId;
  // Any change resets the state to ssUnknown, so RefreshFileState below recomputes it and always
  // writes the row.
  file.state = ssUnknown;
  file.rootId = rootId;
  file.parentId = parentId;
  // The record's path follows the server only while the file is absent locally; otherwise the
  // local path stays.
  if (!LocalExists(file)) file.path = path;
  file.actual.Valid = true;
  file.actual.Exists = info.Exists;
  if (info.Exists) {
    file.actual.Md5 = info.Md5;
    file.actual.Size = info.Size;
    file.actual.Attrs = info.Attrs;
    file.actual.Created = info.Created;
    file.actual.Modified = info.Modified;
    file.actual.Name = info.Name;
    file.serverModified = serverModified;
  }
  if (!db.UpdateFile(file.id, file)) return false;
  if (oldParent != parentId) MarkChanged(db, oldParent);
  if (wasAnywhere != ExistsAnywhere(file)) {
    StructureChanged();
    RefreshParent(db, parentId, true);
  }
  return RefreshFileState(db, file, parentSync);
}

bool TVLDBManager::ApplyServerFolder(TVLDatabase& db, int32_t rootId, TVLFolder& folder,
                                     const TVLFolderInfo& info, const std::string& path,
                                     bool parentSync, bool force, int32_t parentId) {
  // allowEmpty is true here because the root folder's path is "".
  if (!IsSafeRecordPath(path, true)) {
    Log(lcDBMgr, 3, "Refused a server folder with an unsafe path: \"" + path + "\"");
    return false;
  }
  int32_t id = -1;
  if (!force) {
    id = db.FindFolder(rootId, path, folder);
    if (id == -2) return false;
  }
  if (force || id == -1) {
    id = db.InsertActualFolder(rootId, parentId, info.Created, info.Attrs, info.Exists, parentSync,
                               force ? ssServerSyncing : ssUnknown, path, folder);
    if (id < 0) return false;
    ++FolderCount;
    StructureChanged();
    RefreshParent(db, parentId, true);
    return RefreshFolderState(db, folder, false);
  }
  const TVLFolderInfo& a = folder.actual;
  // Same rule as SameServerFile without the size, hash and modification time, which folders do not
  // carry.
  bool unchanged = a.Valid && folder.state != ssServerSyncing && a.Exists == info.Exists &&
                   folder.rootId == rootId && folder.parentId == parentId &&
                   (!info.Exists || ((folder.path == path || LocalExists(folder)) &&
                                     a.Attrs == info.Attrs && a.Created == info.Created &&
                                     a.Name == info.Name));
  if (unchanged) return true;
  bool wasAnywhere = ExistsAnywhere(folder);
  const int32_t oldParent = folder.parentId;
  folder.state = ssUnknown;
  folder.rootId = rootId;
  folder.parentId = parentId;
  if (!LocalExists(folder)) folder.path = path;
  folder.actual.Valid = true;
  folder.actual.Exists = info.Exists;
  if (info.Exists) {
    folder.actual.Attrs = info.Attrs;
    folder.actual.Created = info.Created;
    folder.actual.Name = info.Name;
  }
  if (!db.UpdateFolder(folder.id, folder)) return false;
  if (oldParent != parentId) MarkChanged(db, oldParent);
  if (wasAnywhere != ExistsAnywhere(folder)) {
    StructureChanged();
    RefreshParent(db, parentId, true);
  }
  return RefreshFolderState(db, folder, false);
}

// Stores a hash computed earlier, but only if the row still describes what was hashed: the same
// root, parent, path, size and modification time, the file still present locally, and no hash
// stored since. Otherwise it returns false and the hash is dropped.
bool TVLDBManager::ApplyFileMD5(TVLDatabase& db, const TVLFile& file) {
  TVLFile cur;
  TVLFolder parent;
  if (db.GetFile(file.id, cur) < 0 || db.GetFolder(cur.parentId, parent) < 0) return false;
  if (cur.rootId != file.rootId || cur.parentId != file.parentId || cur.path != file.path ||
      !LocalExists(cur) || !cur.local.Md5.empty() || cur.local.Size != file.local.Size ||
      cur.local.Modified != file.local.Modified)
    return false;
  cur.local.Md5 = file.local.Md5;
  if (!db.UpdateFile(cur.id, cur)) return false;
  return RefreshFileState(db, cur, parent.sync);
}

// Returns false when there was nothing to clear; otherwise the file's state is recomputed without
// a hash.
bool TVLDBManager::ClearFileMD5(TVLDatabase& db, int32_t fileId) {
  TVLFile f;
  TVLFolder parent;
  if (db.GetFile(fileId, f) < 0 || db.GetFolder(f.parentId, parent) < 0) return false;
  if (!LocalExists(f) || f.local.Md5.empty()) return false;
  f.local.Md5.clear();
  if (!db.UpdateFile(f.id, f)) return false;
  return RefreshFileState(db, f, parent.sync);
}

// ---- action results ----

namespace {
// Overloads that let the Mirror and AddItemError templates store and walk files and folders
// through the same call.
bool StoreRecord(TVLDatabase& db, const TVLFile& file) { return db.UpdateFile(file.id, file); }
bool StoreRecord(TVLDatabase& db, const TVLFolder& folder) { return db.UpdateFolder(folder.id, folder); }
void ChainIds(TVLDatabase& db, const TVLFile& file, std::vector<int32_t>& ids) {
  db.GetFileChainIds(file, ids);
}
void ChainIds(TVLDatabase& db, const TVLFolder& folder, std::vector<int32_t>& ids) {
  db.GetFolderChainIds(folder, ids);
}
}  // namespace

// An action agreed one side to the other: all three sides become the source side. A side
// deleted locally (not permanently) stays on the server, in its recycle bin.
template <typename TRecord>
bool TVLDBManager::Mirror(TVLDatabase& db, TRecord& rec, bool toLocal, bool permanent) {
  // Files also count toward ChangedFiles; folders skip that step and the parent lookup.
  constexpr bool isFile = std::is_same_v<TRecord, TVLFile>;
  bool agreed = true;
  if constexpr (isFile) agreed = ExistenceAgrees(rec);
  // Existence is compared on the side being written, to detect a structure change after the copy.
  bool before = toLocal ? LocalExists(rec) : ActualExists(rec);
  if (toLocal) {
    // Attributes are reduced by ComparableAttrs so the local side only holds the attributes that
    // take part in comparisons.
    rec.local = rec.actual;
    rec.local.Attrs = ComparableAttrs(rec.actual.Attrs);
    // An item that is deleted on the server but kept there, in the recycle bin, counts as absent
    // locally.
    if (DeletedOnServer(rec.actual)) rec.local.Exists = false;
  } else {
    rec.actual = rec.local;
    // A non-permanent local deletion keeps the server item present with attrDeleted set, which is
    // the recycle-bin form that DeletedOnServer recognises.
    if (!rec.local.Exists && !permanent) {
      rec.actual.Exists = true;
      rec.actual.Attrs |= attrDeleted;
    }
  }
  // After the copy, all three sides agree, so no further action is needed for this item until one
  // side changes again.
  rec.synced = rec.actual;
  if constexpr (isFile) {
    TVLFolder parent;
    if (db.GetFolder(rec.parentId, parent) < 0 || !StoreRecord(db, rec)) return false;
    RefreshFileState(db, rec, parent.sync);
  } else {
    if (!StoreRecord(db, rec)) return false;
    RefreshFolderState(db, rec, false);
  }
  // A change in existence on the written side changes the tree, so the parent gets a subtree
  // refresh.
  if (before != (toLocal ? LocalExists(rec) : ActualExists(rec))) {
    StructureChanged();
    RefreshParent(db, rec.parentId, true);
  }
  RequestScan(FullPath(rec.rootId, rec.path), !isFile);
  // Counts only files whose existence disagreed before the copy, as read by ExistenceAgrees.
  if (!agreed) ++ChangedFiles;
  return true;
}

bool TVLDBManager::MirrorActualToLocal(TVLDatabase& db, TVLFile& file) {
  return Mirror(db, file, true, false);
}
bool TVLDBManager::MirrorLocalToActual(TVLDatabase& db, TVLFile& file, bool permanent) {
  return Mirror(db, file, false, permanent);
}
bool TVLDBManager::MirrorActualToLocal(TVLDatabase& db, TVLFolder& folder) {
  return Mirror(db, folder, true, false);
}
bool TVLDBManager::MirrorLocalToActual(TVLDatabase& db, TVLFolder& folder, bool permanent) {
  return Mirror(db, folder, false, permanent);
}

// Does nothing when the synced side is already invalid, so repeated calls write nothing.
bool TVLDBManager::ForgetSyncedState(TVLDatabase& db, TVLFile& file, bool parentSync) {
  if (!file.synced.Valid) return true;
  file.synced.Valid = false;
  if (!db.UpdateFile(file.id, file)) return false;
  RefreshFileState(db, file, parentSync);
  return true;
}

// Works depth first: subfolders, then files, then the folder itself.
bool TVLDBManager::ForgetSyncedState(TVLDatabase& db, TVLFolder& folder) {
  std::vector<TVLFolder> subs;
  if (!db.GetSubFolders(folder.id, subs)) return false;
  for (auto& sub : subs)
    if (!ForgetSyncedState(db, sub)) return false;
  std::vector<TVLFile> files;
  if (!db.GetFiles(folder.id, files)) return false;
  for (auto& f : files)
    if (!ForgetSyncedState(db, f, folder.sync)) return false;
  // The folder is read again because the refreshes of its children may have rewritten its row, for
  // example its content state; writing the caller's older copy would undo that.
  if (db.GetFolder(folder.id, folder) < 0) return false;
  if (folder.synced.Valid) {
    folder.synced.Valid = false;
    if (!db.UpdateFolder(folder.id, folder)) return false;
    RefreshFolderState(db, folder, false);
  }
  return true;
}

// Walks every root folder; the first failure stops the walk and returns false.
bool TVLDBManager::ForgetSyncedState(TVLDatabase& db) {
  std::vector<TVLFolder> roots;
  if (!db.GetRootFolders(roots)) return false;
  for (auto& root : roots)
    if (!ForgetSyncedState(db, root)) return false;
  return true;
}

// Applies a sync selection keyed by upper-cased relative path, starting at depth 0 for the root.
// Entries are erased as folders at depth 0 and 1 are visited, and at depth 0 the remaining ones
// are then turned into placeholder rows.
bool TVLDBManager::SelectFolder(TVLDatabase& db, TVLFolder& folder, bool wanted, int depth,
                                std::map<std::string, bool>& selection, bool syncAll,
                                int32_t rootId) {
  // The cache folder is never wanted and syncAll wants everything. An empty selection, or a path
  // missing from it, inherits the parent's choice.
  auto wantedOf = [&](const std::string& path, bool dflt) {
    if (SameTextAscii(path, ".VarnelCache")) return false;
    if (syncAll) return true;
    if (selection.empty()) return dflt;
    auto it = selection.find(UpperCaseUtf8(path));
    return it == selection.end() ? dflt : it->second;
  };
  // The folder's files are loaded only when its flag changes, and they are refreshed after the
  // subfolders, with the new flag.
  bool changed = wanted != folder.sync;
  std::vector<TVLFile> files;
  if (changed) {
    folder.sync = wanted;
    if (!SaveFolder(db, folder) || !db.GetFiles(folder.id, files)) return false;
  }
  // Only the root and its direct children consume their entries here; deeper folders with a row
  // are skipped below because FindFolderId finds them.
  if (depth <= 1) selection.erase(UpperCaseUtf8(folder.path));
  std::vector<TVLFolder> subs;
  if (!db.GetSubFolders(folder.id, subs)) return false;
  for (auto& sub : subs)
    if (!SelectFolder(db, sub, wantedOf(sub.path, wanted), depth + 1, selection, syncAll, rootId))
      return false;
  if (depth == 0) {
    for (const auto& [path, value] : selection) {
      if (db.FindFolderId(rootId, path) >= 0) continue;
      // A path in the selection with no row becomes a folder row under the root that exists
      // nowhere yet and carries the selection's value, so that the choice is already stored when
      // the folder appears.
      if (db.InsertLocalFolder(rootId, folder.id, 0, 0, false, value, path) < 0) return false;
      MarkChanged(db, folder.id);
    }
    // The caller's map is emptied once it has been applied.
    selection.clear();
  }
  if (changed)
    for (auto& f : files)
      if (!RefreshFileState(db, f, wanted)) return false;
  return true;
}

bool TVLDBManager::ApplyFolderSelection(TVLDatabase& db, int32_t rootId,
                                        std::map<std::string, bool>& selection, bool syncAll) {
  return Guard("ApplyFolderSelection", [&] {
    TVLFolder root;
    if (db.FindFolder(rootId, "", root) < 0) return false;
    // The root's own choice comes from the "" entry; syncAll, an empty selection or a missing
    // entry all select it.
    bool wanted = syncAll || selection.empty() ? true : [&] {
      auto it = selection.find("");
      return it == selection.end() ? true : it->second;
    }();
    return SelectFolder(db, root, wanted, 0, selection, syncAll, rootId);
  }, false);
}

// ---- errors ----

void TVLDBManager::ReportItemError(TVLDatabase& db, int32_t rootId, const std::string& message,
                                   uint8_t severity, uint8_t category, bool isFolder, bool isFile,
                                   const std::string& path) {
  // isFile and isFolder are independent: with both set, the error is recorded on the file row and
  // the folder row at the same path.
  if (isFile) {
    TVLFile f;
    if (db.FindFile(rootId, path, f) >= 0) ReportFileError(db, f, false, message, severity, category);
  }
  if (isFolder) {
    TVLFolder f;
    if (db.FindFolder(rootId, path, f) >= 0) ReportFolderError(db, f, false, message, severity, category);
  }
}

// Adds the error with the record's chain of ids from ChainIds and its full path, and returns the
// count from the error list. resetState moves a resolved record back to ssUnknown so that the next
// refresh does not treat it as finished.
template <typename TRecord>
int32_t TVLDBManager::AddItemError(TVLDatabase& db, TRecord& rec, bool resetState,
                                   const std::string& message, uint8_t severity, uint8_t category) {
  std::vector<int32_t> chain;
  ChainIds(db, rec, chain);
  int32_t count = errors_.AddError(rec.id, std::is_same_v<TRecord, TVLFolder>, message, category,
                                   severity, FullPath(rec.rootId, rec.path), chain);
  if (resetState && Resolved(rec.state)) {
    rec.state = ssUnknown;
    StoreRecord(db, rec);
  }
  return count;
}

// After the error is added, the file and its parent are refreshed so their states reflect it;
// without a parent row only the error is recorded.
int32_t TVLDBManager::ReportFileError(TVLDatabase& db, TVLFile& file, bool resetState,
                                      const std::string& message, uint8_t severity,
                                      uint8_t category) {
  int32_t count = AddItemError(db, file, resetState, message, severity, category);
  TVLFolder parent;
  if (db.GetFolder(file.parentId, parent) >= 0) {
    RefreshFileState(db, file, parent.sync);
    RefreshFolderState(db, parent, false);
  }
  return count;
}

// The folder is refreshed first, then its parent with a plain refresh.
int32_t TVLDBManager::ReportFolderError(TVLDatabase& db, TVLFolder& folder, bool resetState,
                                        const std::string& message, uint8_t severity,
                                        uint8_t category) {
  int32_t count = AddItemError(db, folder, resetState, message, severity, category);
  RefreshFolderState(db, folder, false);
  RefreshParent(db, folder.parentId, false);
  return count;
}

// ---- marks and flags ----

bool TVLDBManager::IsFolderScanned(int32_t folderId) {
  // A per-folder set under its own lock; nothing here clears it.
  std::lock_guard guard(scannedLock_);
  return scanned_.count(folderId) > 0;
}

void TVLDBManager::MarkFolderScanned(int32_t folderId) {
  std::lock_guard guard(scannedLock_);
  scanned_.insert(folderId);
}

void TVLDBManager::SetServerContentLoaded(bool value) {
  // exchange returns the old value, so the callback fires only when the value actually changes.
  if (serverContentLoaded_.exchange(value) == value) return;
  if (OnServerContentLoaded) OnServerContentLoaded(value);
}

void TVLDBManager::RequestScan(const std::string& fullPath, bool isFolder) {
  if (OnScanRequest) OnScanRequest(fullPath, isFolder);
}

// ---- cache folders ----

bool TVLDBManager::EnsureCacheFolders(TVLDatabase& db) {
  // Both folders are made sure of: the cache folder first, so that the Deleted folder inside it
  // has a parent row when it is applied.
  for (const std::string& folder : {CacheFolder(), DeletedFolder()}) {
    if (!FSDirectoryExists(folder)) {
      if (!FSForceDirectories(folder)) return false;
      // The attributes are set only on a newly created folder; their result is not checked.
      FSSetAttributes(folder, attrHidden | attrSystem);
    }
    // The folder is recorded under root id 0 with sync off, so it is never uploaded.
    if (!ApplyLocalPath(db, 0, false, folder)) return false;
  }
  return true;
}

// True only if both folders exist on disk and are recorded under root 0 as present locally.
bool TVLDBManager::CacheFoldersReady(TVLDatabase& db) {
  for (const std::string& folder : {CacheFolder(), DeletedFolder()}) {
    TVLFolder f;
    if (!FSDirectoryExists(folder) || db.FindFolder(0, RelativePath(folder), f) < 0 || !LocalExists(f))
      return false;
  }
  return true;
}

void TVLDBManager::CleanCacheFolders(TVLDatabase& db) {
  std::vector<TFSItemInfo> items;
  std::string err;
  // Files in the cache whose name is not a known transfer id are deleted; a lookup returning
  // anything other than -1 keeps the file.
  if (FSGetFolderContent(CacheFolder(), items, err, true, false)) {
    for (const auto& item : items)
      if (!item.IsFolder && db.FindTransferByTransferId(item.Name) == -1)
        FSDeleteFile(CacheFolder() + "/" + item.Name);
  }
  if (FSGetFolderContent(DeletedFolder(), items, err, true, false)) {
    TDateTime now = Now();
    for (const auto& item : items) {
      if (item.IsFolder) continue;
      // The first eight characters are the date key that MoveToDeletedCache puts in front of every
      // name.
      TDateTime day = ParseDateKey(item.Name.substr(0, 8));
      // A name whose date key does not parse (0) is removed as well as one dated more than 30.0
      // before now.
      if (day == 0 || now - day > 30.0) {
        Log(lcDBMgr, 2, "Removing old deleted file " + item.Name);
        FSDeleteFile(DeletedFolder() + "/" + item.Name);
      }
    }
  }
}

bool TVLDBManager::MoveToDeletedCache(TVLDatabase& db, TVLFile& file) {
  return Guard("MoveToDeletedCache", [&] {
    if (!EnsureCacheFolders(db)) return false;
    char hash[16];
    // The path hash keeps two deleted files with the same last name from the same day apart, since
    // the name is "<date key> <hash> <last name>".
    std::snprintf(hash, sizeof hash, "%08X", HashStr(file.path, true));
    std::string name = FormatDateKey(Now()) + " " + hash + " " + LastPathPart(file.path);
    std::string target = DeletedFolder() + "/" + name;
    std::string at = target;
    bool taken = false;
    // FSNameInUse returns false when the check itself fails, and that aborts the move.
    if (!FSNameInUse(target, taken)) return false;
    if (!taken) {
      if (!FSMoveFile(FullPath(file.rootId, file.path), target)) return false;
    } else {
      // The day's earlier copy of this path stays: it may be the last of its content anywhere
      // (an upload to the name replaces the version in the service's recycle bin). The new
      // one goes beside it under the next free name.
      std::string beside;
      // Tries ".~1" up to ".~99" after the full name; when all are taken the move fails.
      for (int i = 1; i < 100 && beside.empty(); ++i) {
        bool used = false;
        std::string candidate = target + ".~" + std::to_string(i);
        if (!FSNameInUse(candidate, used)) return false;
        if (!used) beside = candidate;
      }
      if (beside.empty() || !FSMoveFile(FullPath(file.rootId, file.path), beside)) return false;
      at = beside;
    }
    TFSItemInfo info;
    std::string err;
    TVLFolder deleted;
    std::string deletedRel = RelativePath(DeletedFolder());
    // Recording the moved file is best-effort: if reading it back or finding the Deleted folder
    // fails, the move still counts as done.
    if (FSGetItemInfo(at, true, false, err, info) && db.FindFolder(0, deletedRel, deleted) >= 0) {
      bool isNew = false;
      int32_t id = ApplyLocalItem(db, 0, isNew, info, deletedRel, deleted.sync, deleted.id);
      TVLFile moved;
      if (id > 0 && db.GetFile(id, moved) >= 0 && LocalExists(moved)) {
        // The known hash goes with the file, so the copy in the cache needs no hashing.
        moved.local.Md5 = file.local.Md5;
        SaveFile(db, moved);
      }
    }
    // Guard turns any exception in the steps above into a logged false.
    return true;
  }, false);
}

// Finds a relative path in the same folder that is free both on disk and in the database, from a
// regex pattern with one capture group for an existing index and a template with the "?NAME?" and
// "?INDEX?" slots. Example: template "?NAME? (?INDEX?)" and "docs\\report.txt" not matching the
// pattern give pre "", lead "report", mid " (", post ")", and the first try "docs\\report
// (1).txt".
bool TVLDBManager::MakeUniqueName(TVLDatabase& db, int32_t rootId, std::string& newPath,
                                  const std::string& pattern, const std::string& nameTemplate,
                                  const std::string& relPath, std::string& errorText) {
  // The outputs are cleared first, so on failure newPath is empty and errorText says why, except
  // after an exception, which only gets logged.
  newPath.clear();
  errorText.clear();
  return Guard("MakeUniqueName", [&] {
    auto slash = relPath.rfind('\\');
    std::string folder = slash == std::string::npos ? "" : relPath.substr(0, slash + 1);
    std::string name = relPath.substr(folder.size());
    auto dot = name.rfind('.');
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    // A name without a base (".bashrc") or with an extension over 50 bytes keeps the whole name as
    // its base.
    if (base.empty() || ext.size() > 50) {
      base = name;
      ext.clear();
    }
    // A candidate is pre + lead + mid + index + post + ext; only lead, the user's own name,
    // gives way when the candidate is too long.
    std::string pre, lead, mid, post;
    bool hasIndex = true;
    int64_t index = 0;
    std::smatch m;
    // An invalid pattern throws std::regex_error here, which Guard logs and turns into false.
    std::regex re(pattern);
    const std::string kName = "?NAME?", kIndex = "?INDEX?";
    auto at = nameTemplate.find(kName);
    // The index is searched for only after the name slot, so a "?INDEX?" placed before "?NAME?" is
    // not paired with it.
    auto indexAt = nameTemplate.find(kIndex, at == std::string::npos ? 0 : at + kName.size());
    // The template's text between the name and the index, e.g. "(!": where a matched name ends.
    std::string between = at != std::string::npos && indexAt != std::string::npos
                              ? nameTemplate.substr(at + kName.size(), indexAt - at - kName.size())
                              : std::string();
    // An existing index continues from its number. Example: if the pattern's group matches "3" in
    // "report (3)", lead is "report (" and post ")"; the template's " (" is then moved from lead
    // into mid, so the next try is "report (4)". A number too large for stoll restarts at 0.
    if (std::regex_match(base, m, re) && m.size() == 2 && m[1].matched) {
      try {
        index = std::stoll(m[1].str());
      } catch (...) {
        index = 0;
      }
      lead = base.substr(0, static_cast<size_t>(m.position(1)));
      post = base.substr(static_cast<size_t>(m.position(1) + m.length(1)));
      if (!between.empty() && lead.size() >= between.size() &&
          lead.compare(lead.size() - between.size(), between.size(), between) == 0) {
        mid = between;
        lead.resize(lead.size() - between.size());
      }
    } else if (at != std::string::npos) {
      // Without a match, the template wraps the base name: pre is the text before "?NAME?", and
      // what follows it is split at "?INDEX?" into mid and post.
      pre = nameTemplate.substr(0, at);
      lead = base;
      std::string rest = nameTemplate.substr(at + kName.size());
      auto i = rest.find(kIndex);
      hasIndex = i != std::string::npos;
      mid = hasIndex ? rest.substr(0, i) : rest;
      if (hasIndex) post = rest.substr(i + kIndex.size());
    } else {
      // A template without "?NAME?" replaces the base name entirely: lead stays empty and only the
      // template's text and the index remain.
      auto i = nameTemplate.find(kIndex);
      hasIndex = i != std::string::npos;
      pre = hasIndex ? nameTemplate.substr(0, i) : nameTemplate;
      if (hasIndex) post = nameTemplate.substr(i + kIndex.size());
    }
    // Without an index every try would be the same name.
    const int64_t tries = hasIndex ? kUniqueNameTries : 1;
    for (int64_t n = 0; n < tries; ++n) {
      ++index;
      std::string number = hasIndex ? std::to_string(index) : std::string();
      // Everything except lead is kept whole; if it leaves no room under the 255-byte limit, the
      // name is too long however short lead becomes.
      size_t fixed = pre.size() + mid.size() + number.size() + post.size() + ext.size();
      if (fixed >= kMaxNameBytes) {
        errorText = FSErrorText(fseNameTooLong);
        return false;
      }
      // Only lead is cut, by ShortenName, so the cut never splits a UTF-8 character or a "%$"
      // escape.
      std::string candidate =
          folder + pre + ShortenName(lead, kMaxNameBytes - fixed) + mid + number + post + ext;
      bool onDisk = false;
      // A name taken on disk is skipped even without a row, and a failed check ends the search
      // with the file system's error text.
      if (!FSNameInUse(FullPath(rootId, candidate), onDisk)) {
        errorText = FSErrorText(FSLastError());
        return false;
      }
      if (onDisk) continue;
      // Both tables are checked because a file and a folder cannot share a path; -2 means the
      // database read failed.
      int32_t fileId = db.FindFileId(rootId, candidate), folderId = db.FindFolderId(rootId, candidate);
      if (fileId == -2 || folderId == -2) {
        errorText = "The database could not be read.";
        return false;
      }
      if (fileId >= 0 || folderId >= 0) continue;
      newPath = candidate;
      return true;
    }
    // Reached after all kUniqueNameTries numbered candidates were taken, or after the single try
    // of a template without an index.
    errorText = "No free name was found for \"" + name + "\".";
    return false;
  }, false);
}

}  // namespace varnel
