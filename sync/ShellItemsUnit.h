#pragma once
// The storage browser's rows and navigation history, as the sync manager builds them: one
// TShellItem per shown file or folder, filled from its record; TNavigator, the back/forward
// history and the chain of folders from the storage folder to the one shown. Plain values:
// they belong to the sync manager's thread and are copied to the main thread for drawing.
#include <cstdint>
#include <string>
#include <vector>

#include "core/TypesUnit.h"

namespace varnel {

class TVLActionList;
class TVLDBManager;
class TVLErrorList;

// Display states of a row.
enum TShellItemState : uint8_t {
  isWaiting = 0,
  isError = 1,
  isSynced = 2,
  isNotSync = 3,
  isDeleted = 4,
  isProgress0 = 5,  // 5..9: 0-24 %, 25-49 %, 50-74 %, 75-99 %, 100 % of the running transfer
  isProgress100 = 9,
};
inline bool IsProgressState(uint8_t s) {
  return s >= isProgress0 && s <= isProgress100;
}

// Bits of TShellItem::Location.
constexpr uint8_t locLocal = 1;
constexpr uint8_t locServer = 2;

struct TShellItem {
  int32_t Id = -1;
  int32_t ParentId = -1;
  std::string Path;  // record path, relative to the storage folder
  std::string Name;
  std::string Hint;  // the item's error text while its state is Error
  uint8_t ItemState = isWaiting;
  int64_t Size = 0;
  TDateTime Created = 0;
  TDateTime Modified = 0;
  bool InSync = false;
  bool Visible = false;
  bool IsFolder = false;
  bool DeletedOnServer = false;
  bool Restorable = false;
  std::string ServerPath;
  uint8_t Location = 0;
  bool operator==(const TShellItem&) const = default;
};

struct TShellKey {
  int32_t Id = -1;
  bool IsFolder = false;
  auto operator<=>(const TShellKey&) const = default;
};
inline TShellKey KeyOf(const TShellItem& item) {
  return {item.Id, item.IsFolder};
}

// What a row's state is decided from besides the record. queue may be null (no transfer is
// then shown as running).
struct TRowSources {
  TVLDBManager& Manager;
  TVLErrorList& Errors;
  TVLActionList* Queue = nullptr;
};

// Fills a row from a record. parentSync: the sync flag of the file's folder. Answers Visible.
bool BuildFileRow(const TVLFile& file, bool parentSync, const TRowSources& sources,
                  TShellItem& row);
bool BuildFolderRow(const TVLFolder& folder, const TRowSources& sources, TShellItem& row);

// The progress state (5..9) of a transfer at position of total.
uint8_t ProgressState(int64_t position, int64_t total);

// Navigation history and the path shown in the breadcrumb.
class TNavigator {
 public:
  enum TDirection { ndNone = 0, ndBack = 1, ndForward = 2, ndOpen = 3, ndNavigate = 4 };
  struct TEntry {
    TShellItem Folder;
    int32_t ChildId = -1;  // the next entry of the path, -1 for the last
  };
  // The last entry of the path, -1 when empty.
  int32_t CurrentFolderId() const;
  // History targets, -1 when there is none.
  int32_t Back() const;
  int32_t Forward() const;
  void Move(const TShellItem& entry, int direction);
  const std::vector<TEntry>& Path() const { return path_; }
  const std::vector<TShellItem>& History() const { return history_; }
  int HistoryIndex() const { return index_; }

 private:
  std::vector<TShellItem> history_;
  int index_ = -1;
  std::vector<TEntry> path_;
};

}  // namespace varnel
