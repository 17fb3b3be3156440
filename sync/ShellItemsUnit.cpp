/*
 * Turns file and folder records into the browser's rows and keeps its navigation state.
 * BuildFileRow and BuildFolderRow share FillCommon for the fields both kinds have. Each then picks
 * one display state in a fixed order: Deleted, Not Sync, Synced, and only after those the item's
 * error or the running transfer's progress. Rows stay Waiting until the server's content has been
 * loaded. TNavigator::Move updates the back/forward history and the breadcrumb path in one call.
 */
#include "sync/ShellItemsUnit.h"

#include <algorithm>
#include <cmath>

#include "core/ErrHandlingUnit.h"
#include "store/DBManagerUnit.h"
#include "sync/ActionListUnit.h"

namespace varnel {

namespace {

// The state starts as Waiting, so a row keeps it when its builder returns before the state rules.
template <typename Item>
void FillCommon(const Item& item, TShellItem& row) {
  row.Id = item.id;
  row.ParentId = item.parentId;
  row.Path = item.path;
  row.Name = LastPathPart(item.path);
  row.Hint.clear();
  row.ItemState = isWaiting;
  row.Visible = IsVisibleItem(item);
  // Set only when no local copy remains.
  row.DeletedOnServer = !LocalExists(item) && ActualDeleted(item);
  row.Restorable = item.state == ssUnknown || item.state == ssServerSyncing;
  row.ServerPath = TVLDBManager::ServerPath(item.rootId, item.path);
  // Example: a copy on both sides gives locLocal | locServer = 3.
  row.Location = static_cast<uint8_t>((LocalExists(item) ? locLocal : 0) |
                                      (ActualExists(item) ? locServer : 0));
  // The server's creation time is preferred whenever a server copy exists.
  row.Created = ActualExists(item) ? item.actual.Created : item.local.Created;
}

// States Unknown and ServerSyncing are left to the later rules even when both sides are gone;
// FillCommon marks those states Restorable.
template <typename Item>
bool ShownDeleted(const Item& item) {
  return item.local.Valid && !item.local.Exists && ActualDeleted(item) && item.state != ssUnknown &&
         item.state != ssServerSyncing;
}

// The running transfer's state for this item, or isWaiting when none runs for it.
uint8_t RunningState(const TRowSources& sources, int32_t id, bool isFolder) {
  if (!sources.Queue) return isWaiting;
  TProcessingActionInfo info;
  if (!sources.Queue->GetProcessingInfo(info) || info.State != asInProgress) return isWaiting;
  bool mine = info.ItemId == id && info.IsFolder == isFolder;
  // A folder also shows the progress of a transfer running for any item below it, through that
  // item's ancestor ids.
  if (!mine && isFolder)
    mine = std::find(info.Ancestors.begin(), info.Ancestors.end(), id) != info.Ancestors.end();
  return mine ? ProgressState(info.Position, info.Total) : static_cast<uint8_t>(isWaiting);
}

// The rest of the state rules, after Deleted, Not Sync and OK were ruled out.
template <typename Item>
void ErrorOrProgress(const Item& item, bool isFolder, const TRowSources& sources, TShellItem& row) {
  // An error wins over a running transfer.
  if (auto error = sources.Errors.GetError(item.id, isFolder, 1)) {
    row.ItemState = isError;
    row.Hint = error->Message;
    return;
  }
  row.ItemState = RunningState(sources, item.id, isFolder);
}

}  // namespace

uint8_t ProgressState(int64_t position, int64_t total) {
  // Example: 30 of 40 is 75 %, 75 / 25 = 3, state 8; a finished transfer gives 100 / 25 = 4, state
  // 9; a total of 0 gives state 5.
  int64_t percent =
      total > 0 ? std::llround(100.0 * static_cast<double>(position) / static_cast<double>(total))
                : 0;
  // Keeps a position past the total at state 9.
  percent = std::clamp<int64_t>(percent, 0, 100);
  return static_cast<uint8_t>(isProgress0 + percent / 25);
}

bool BuildFileRow(const TVLFile& file, bool parentSync, const TRowSources& sources,
                  TShellItem& row) {
  FillCommon(file, row);
  row.IsFolder = false;
  row.InSync = parentSync;
  // Size and date come from the server copy when one exists, else from the local one.
  const TVLFileInfo& side = ActualExists(file) ? file.actual : file.local;
  row.Size = side.Size;
  row.Modified = side.Modified;
  // States are only known once the server's side has been merged.
  if (!sources.Manager.ServerContentLoaded()) return row.Visible;
  if (ShownDeleted(file))
    row.ItemState = isDeleted;
  else if (file.state == ssManualSynced || file.state == ssNotSynced)
    row.ItemState = isNotSync;
  else if (LocalExists(file) && ActualExists(file) && file.state == ssSynced)
    row.ItemState = isSynced;
  else
    ErrorOrProgress(file, false, sources, row);
  return row.Visible;
}

bool BuildFolderRow(const TVLFolder& folder, const TRowSources& sources, TShellItem& row) {
  FillCommon(folder, row);
  row.IsFolder = true;
  row.InSync = folder.sync;
  row.Size = 0;
  // A folder row has no modified time of its own and shows its creation time.
  row.Modified = row.Created;
  if (!sources.Manager.ServerContentLoaded()) return row.Visible;
  // Unlike a file, a folder is Not Sync or Synced only when its content state agrees, so a synced
  // folder with unsynced content falls through to error or progress.
  if (ShownDeleted(folder))
    row.ItemState = isDeleted;
  else if ((folder.state == ssManualSynced || folder.state == ssNotSynced) &&
           folder.contentState == ssNotSynced)
    row.ItemState = isNotSync;
  else if (LocalExists(folder) && ActualExists(folder) && folder.state == ssSynced &&
           folder.contentState == ssSynced)
    row.ItemState = isSynced;
  else
    ErrorOrProgress(folder, true, sources, row);
  return row.Visible;
}

// ---- navigator ----

int32_t TNavigator::CurrentFolderId() const {
  return path_.empty() ? -1 : path_.back().Folder.Id;
}

int32_t TNavigator::Back() const {
  return index_ > 0 ? history_[index_ - 1].Id : -1;
}

int32_t TNavigator::Forward() const {
  return index_ >= 0 && index_ + 1 < static_cast<int>(history_.size()) ? history_[index_ + 1].Id
                                                                       : -1;
}

void TNavigator::Move(const TShellItem& entry, int direction) {
  const int32_t current = CurrentFolderId();
  switch (direction) {
    case ndBack:
      // Back and Forward only move the index; the history keeps its entries.
      if (index_ > 0) --index_;
      break;
    case ndForward:
      if (index_ + 1 < static_cast<int>(history_.size())) ++index_;
      break;
    case ndOpen:
    case ndNavigate:
      if (entry.Id != current) {
        // Opening a different folder drops the forward history past the index; reopening the
        // current one adds nothing.
        history_.resize(static_cast<size_t>(index_ + 1));
        history_.push_back(entry);
        index_ = static_cast<int>(history_.size()) - 1;
      }
      break;
    default:
      break;
  }
  if (entry.Id == current) return;
  // Folder 0 restarts the path with itself alone.
  if (entry.Id == 0) {
    path_.assign(1, TEntry{entry, -1});
    return;
  }
  // The path is cut back to the entry's parent, searched from the deepest end. If the parent is
  // not in the path, only the first entry is kept. Example: for path 0, 5, 9, opening 7 whose
  // parent is 5 keeps 0, 5, sets ChildId of 5 to 7 and appends 7.
  size_t keep = path_.empty() ? 0 : 1;
  for (size_t i = path_.size(); i-- > 0;)
    if (path_[i].Folder.Id == entry.ParentId) {
      keep = i + 1;
      break;
    }
  path_.resize(keep);
  if (!path_.empty()) path_.back().ChildId = entry.Id;
  path_.push_back(TEntry{entry, -1});
}

}  // namespace varnel
