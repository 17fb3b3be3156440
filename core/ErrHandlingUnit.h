#pragma once
// The per-item error list: which files and folders failed to synchronise in this process,
// with what message, how often and how badly. It decides the retry back-off, answers the
// browser's error marks and is cleared when an item's state is resolved.
//
// Entries are linked along the folder chain of the failed item (placeholders for folders that
// did not fail themselves). Every operation runs under one lock and takes no other, so it may
// be called while holding any other lock. Entries never leave the list: GetError answers a
// copy.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/CriticalSectionU.h"
#include "core/DateTimeU.h"

namespace varnel {

enum TVLErrorCategory : uint8_t { ecNone = 0, ecMD5 = 1, ecScan = 2, ecSync = 3, ecAction = 4 };

struct TVLErrorInfo {
  int32_t Id = 0;
  bool IsFolder = false;
  std::string FullPath;
  TDateTime LastTime = 0;
  uint8_t Severity = 0;  // 0 none, 1 normal, 2 fatal
  uint8_t Category = 0;
  std::string Message;
  int32_t Count = 0;
};

int64_t ErrorKey(int32_t id, bool isFolder);

// Status words as the actions judge them (without regard to case). Success: "OK", "Skip",
// "NoSlot", "OkWithRename". Expected: success, no connection, and the words of a known state
// of the item or the log-in; anything else is unexpected.
bool IsSuccessStatus(std::string_view status);
bool IsUnexpectedStatus(std::string_view status);

// What the error list gets for a failure; the retry back-off follows from the severity
// (RetryWaitMs). This is the one mapping from a status word or a file system error.
struct TFailureClass {
  uint8_t category = ecAction;
  uint8_t severity = 1;  // 1 normal back-off, 2 the long one
};
// A failed server request: normal back-off for expected words, the long one otherwise.
TFailureClass ClassifyStatus(std::string_view status);
// A failed file system call (errno value): normal back-off for what passes by itself (a lock,
// a busy file, an interrupted call, a lack of handles or memory), the long one for the rest
// (FSIsPermanentError).
TFailureClass ClassifyFileError(int err, uint8_t category);
// Back-off in ms for a severity at min(count, 5); -1 means "at once".
int64_t RetryWaitMs(uint8_t severity, int32_t count);

class TVLErrorList {
 public:
  // now: the clock the back-off reads (injectable for tests).
  explicit TVLErrorList(std::function<TDateTime()> now = NowUtc);
  ~TVLErrorList();

  // chainIds: the ids of the folders above the item, nearest first, up to the storage folder.
  int32_t AddError(int32_t id, bool isFolder, const std::string& message, uint8_t category,
                   uint8_t severity, const std::string& fullPath,
                   const std::vector<int32_t>& chainIds);
  bool CanRetry(int32_t id, bool isFolder);
  std::optional<TVLErrorInfo> GetError(int32_t id, bool isFolder, uint8_t minSeverity);
  bool ClearError(int32_t id, bool isFolder);
  // Copies of the entries directly below a folder's entry (none when it has no entry).
  std::vector<TVLErrorInfo> ChildErrors(int32_t folderId);
  size_t EntryCount();
  // Items with an error whose back-off has not passed yet.
  int32_t HeldBackCount();
  // The texts of the last errors added ("message: path"), newest last, at most
  // kRecentErrorCount; a repeat of the newest is not added again.
  static constexpr size_t kRecentErrorCount = 10;
  std::vector<std::string> RecentErrors();

 private:
  struct Item {
    TVLErrorInfo info;
    Item* parent = nullptr;
    std::vector<Item*> children;  // folder entries only; not owned
  };
  Item& NewItem(int32_t id, bool isFolder);
  void Clear(Item* item);

  std::function<TDateTime()> now_;
  TCriticalSection lock_;
  std::map<int64_t, std::unique_ptr<Item>> items_;  // guarded by lock_
  std::vector<std::string> recent_;                  // guarded by lock_
};

}  // namespace varnel
