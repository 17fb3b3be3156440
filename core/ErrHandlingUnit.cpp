/*
 * Keeps failure records for files and folders and decides when a failed item may be retried.
 * Entries live in one map keyed by ErrorKey and owned through unique_ptr. They are also linked
 * into a tree: AddError links a new entry to folder entries built from the chain it is given, so
 * GetError can report a folder whose direct children failed, and Clear can remove folders left
 * empty. Retry waits come from a table indexed by severity and repeat count. The public query and
 * update methods hold lock_ through a Guard, and NewItem and Clear run under it from their
 * callers.
 */
#include "core/ErrHandlingUnit.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/FSScanUnit.h"
#include "platform/Unicode.h"

namespace varnel {

namespace {

class Guard {
 public:
  explicit Guard(TCriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~Guard() { cs_.Leave(); }

 private:
  TCriticalSection& cs_;
};

// Retry waits in ms: row 0 is for severity 1 and row 1 for every other severity. The column is the
// repeat count clamped to 0–5, and -1 means no wait.
constexpr int64_t kWaits[2][6] = {
    {-1, 30000, 60000, 120000, 240000, 360000},
    {-1, 60000, 240000, 600000, 1800000, 3600000},
};

}  // namespace

int64_t ErrorKey(int32_t id, bool isFolder) {
  if (!isFolder) return static_cast<int64_t>(id);
  // Folder ids go in the upper 32 bits and file ids stay in the low bits, so folder 5 becomes
  // 21474836480 while file 5 stays 5.
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(id)) << 32);
}

namespace {
bool IsOneOf(std::string_view status, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (SameTextAscii(status, w)) return true;
  return false;
}
}  // namespace

bool IsSuccessStatus(std::string_view status) {
  return IsOneOf(status, {"OK", "Skip", "NoSlot", "OkWithRename"});
}

bool IsUnexpectedStatus(std::string_view status) {
  return !IsOneOf(status, {"Ok", "NOINET", "Skip", "OkWithRename", "LoginFailed", "Expired",
                           "WrongServer", "TemporarilyDown", "NoSlot", "VersionConflict",
                           "FolderNotFound", "NotEmpty", "ParentDeleted", "FileNotFound",
                           "SrcFolderNotFound", "SrcParentDeleted", "SrcFileNotFound",
                           "SrcFileDeleted", "TrgFolderNotFound", "TrgParentDeleted"});
}

TFailureClass ClassifyStatus(std::string_view status) {
  return {ecAction, static_cast<uint8_t>(IsUnexpectedStatus(status) ? 2 : 1)};
}

TFailureClass ClassifyFileError(int err, uint8_t category) {
  return {category, static_cast<uint8_t>(FSIsPermanentError(err) ? 2 : 1)};
}

int64_t RetryWaitMs(uint8_t severity, int32_t count) {
  // Example: severity 1 with count 3 gives kWaits[0][3], 120,000 ms; count 0 gives -1; any count
  // above 5 uses the last column.
  int index = std::clamp(count, 0, 5);
  // Unknown severities wait like fatal ones.
  return kWaits[severity == 1 ? 0 : 1][index];
}

TVLErrorList::TVLErrorList(std::function<TDateTime()> now) : now_(std::move(now)) {}
TVLErrorList::~TVLErrorList() = default;

TVLErrorList::Item& TVLErrorList::NewItem(int32_t id, bool isFolder) {
  // Each entry is heap-allocated, so the returned reference and the parent and child pointers stay
  // valid while the map grows.
  auto item = std::make_unique<Item>();
  item->info.Id = id;
  item->info.IsFolder = isFolder;
  item->info.LastTime = now_();
  Item& ref = *item;
  items_[ErrorKey(id, isFolder)] = std::move(item);
  return ref;
}

int32_t TVLErrorList::AddError(int32_t id, bool isFolder, const std::string& message,
                               uint8_t category, uint8_t severity, const std::string& fullPath,
                               const std::vector<int32_t>& chainIds) {
  Guard guard(lock_);
  Item* item;
  auto it = items_.find(ErrorKey(id, isFolder));
  if (it != items_.end()) {
    item = it->second.get();
  } else {
    item = &NewItem(id, isFolder);
    Item* current = item;
    // Links entries in chainIds order, starting with the item's own folder, and creates folder
    // entries that are missing. It stops after linking to the first folder that already had an
    // entry.
    for (int32_t folderId : chainIds) {
      auto f = items_.find(ErrorKey(folderId, true));
      Item* folder = f != items_.end() ? f->second.get() : nullptr;
      bool existed = folder != nullptr;
      if (!folder) folder = &NewItem(folderId, true);
      if (std::find(folder->children.begin(), folder->children.end(), current) == folder->children.end())
        folder->children.push_back(current);
      current->parent = folder;
      if (existed) break;
      current = folder;
    }
  }
  TVLErrorInfo& e = item->info;
  e.FullPath = fullPath;
  e.LastTime = now_();
  e.Severity = severity;
  e.Category = category;
  e.Message = message;
  // After ten errors the entry is forced to severity 2, which uses the longer row of retry waits.
  if (++e.Count > 10) e.Severity = 2;
  std::string text = fullPath.empty() ? message : message + ": " + fullPath;
  // The recent list skips a repeat of its last text and drops the oldest message once
  // kRecentErrorCount is reached.
  if (recent_.empty() || recent_.back() != text) {
    if (recent_.size() >= kRecentErrorCount) recent_.erase(recent_.begin());
    recent_.push_back(std::move(text));
  }
  return e.Count;
}

bool TVLErrorList::CanRetry(int32_t id, bool isFolder) {
  Guard guard(lock_);
  auto it = items_.find(ErrorKey(id, isFolder));
  if (it == items_.end()) return true;
  const TVLErrorInfo& e = it->second->info;
  // Severity 0, which Clear leaves on folders that still have children, never blocks a retry.
  if (e.Severity == 0) return true;
  int64_t wait = RetryWaitMs(e.Severity, e.Count);
  if (wait < 0) return true;
  // A clock set back counts as elapsed time too.
  double elapsedMs = std::fabs(now_() - e.LastTime) * kMsPerDay;
  // The 0.5 ms slack lets a wait that has exactly elapsed pass despite floating-point rounding.
  return elapsedMs + 0.5 >= static_cast<double>(wait);
}

std::optional<TVLErrorInfo> TVLErrorList::GetError(int32_t id, bool isFolder, uint8_t minSeverity) {
  Guard guard(lock_);
  auto it = items_.find(ErrorKey(id, isFolder));
  if (it == items_.end()) return std::nullopt;
  const Item& item = *it->second;
  if (item.info.Severity >= minSeverity) return item.info;
  // A folder is also reported, with its own info, when any direct child meets minSeverity.
  for (const Item* child : item.children)
    if (child->info.Severity >= minSeverity) return item.info;
  return std::nullopt;
}

bool TVLErrorList::ClearError(int32_t id, bool isFolder) {
  Guard guard(lock_);
  auto it = items_.find(ErrorKey(id, isFolder));
  if (it == items_.end()) return false;
  Clear(it->second.get());
  return true;
}

void TVLErrorList::Clear(Item* item) {
  while (item) {
    // A folder that still has children stays as a link holder with its counters zeroed, instead of
    // being erased.
    if (item->info.IsFolder && !item->children.empty()) {
      item->info.Severity = 0;
      item->info.Category = 0;
      item->info.Count = 0;
      return;
    }
    // parent is read before erase frees the Item. The walk then clears the parent only if it has
    // no children left and no severity of its own.
    Item* parent = item->parent;
    bool clearParent = false;
    if (parent) {
      auto& c = parent->children;
      c.erase(std::remove(c.begin(), c.end(), item), c.end());
      clearParent = c.empty() && parent->info.Severity == 0;
    }
    // Children of an entry that goes lose their link to it.
    for (Item* child : item->children) child->parent = nullptr;
    items_.erase(ErrorKey(item->info.Id, item->info.IsFolder));
    item = clearParent ? parent : nullptr;
  }
}

std::vector<TVLErrorInfo> TVLErrorList::ChildErrors(int32_t folderId) {
  Guard guard(lock_);
  std::vector<TVLErrorInfo> out;
  auto it = items_.find(ErrorKey(folderId, true));
  if (it == items_.end()) return out;
  for (const Item* child : it->second->children) out.push_back(child->info);
  return out;
}

int32_t TVLErrorList::HeldBackCount() {
  Guard guard(lock_);
  int32_t n = 0;
  double now = now_();
  for (const auto& [key, item] : items_) {
    const TVLErrorInfo& e = item->info;
    if (e.Severity == 0) continue;
    int64_t wait = RetryWaitMs(e.Severity, e.Count);
    // Counts entries whose wait has not yet run out, which is the inverse of the CanRetry test.
    if (wait >= 0 && std::fabs(now - e.LastTime) * kMsPerDay + 0.5 < static_cast<double>(wait)) ++n;
  }
  return n;
}

std::vector<std::string> TVLErrorList::RecentErrors() {
  Guard guard(lock_);
  return recent_;
}

size_t TVLErrorList::EntryCount() {
  Guard guard(lock_);
  return items_.size();
}

}  // namespace varnel
