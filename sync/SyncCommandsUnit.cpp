/*
 * Queues browser and item commands from any thread under lock_, and the sync manager's thread
 * takes them oldest first with TakeNext and dispatches each through Run. View commands (navigate,
 * search, row and progress refreshes) build rows from the database into items_, filter them with
 * Shown and push them to the view through ViewCall, which runs on the main dispatcher and waits.
 * Item commands suspend the action queue while they work. When an item exists locally they act on
 * the disk (copy, move, trash) and leave the rest to the watcher; when it exists only on the
 * server they run server actions at once through RunManual. RunManual records the running action
 * so CancelCommand can abort it from another thread, and TakeNext clears cancelCommand_ for each
 * new command. A search walks the tree recursively and stops once searchCancel_ is set, which
 * navigation and each new search do.
 */
#include "sync/SyncCommandsUnit.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "core/ErrHandlingUnit.h"
#include "core/FSScanUnit.h"
#include "core/LogUnit.h"
#include "platform/CopyItems.h"
#include "platform/Dispatcher.h"
#include "platform/Process.h"
#include "platform/Trash.h"
#include "platform/Unicode.h"
#include "server/ServerContentUnit.h"
#include "server/ServerUnit.h"
#include "store/DBManagerUnit.h"
#include "sync/ActionListUnit.h"
#include "sync/ScanUnit.h"
#include "sync/ServerFileActionsUnit.h"
#include "sync/ServerFolderActionsUnit.h"

namespace varnel {

namespace {

// The caption of every error dialog these commands show.
constexpr char kCaption[] = "Varnel Storage";

// Suspends the action queue for one command: resumed on every way out.
class TQueueSuspension {
 public:
  // Suspend in the constructor and Resume in the destructor pair up on early returns and on
  // exceptions, which Run catches. Copying is deleted so one suspension always yields exactly one
  // Resume.
  explicit TQueueSuspension(TVLActionList& queue) : queue_(queue) { queue_.Suspend(); }
  ~TQueueSuspension() { queue_.Resume(); }
  TQueueSuspension(const TQueueSuspension&) = delete;
  TQueueSuspension& operator=(const TQueueSuspension&) = delete;

 private:
  TVLActionList& queue_;
};

// The progress dialog of a long command: PostIdle on every way out.
class TBusy {
 public:
  // PostBusy and PostIdle get the same kind, so the host can match each idle notice to its busy
  // notice.
  TBusy(ISyncCommandHost& host, int kind) : host_(host), kind_(kind) { host_.PostBusy(kind_); }
  ~TBusy() { host_.PostIdle(kind_); }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

 private:
  ISyncCommandHost& host_;
  int kind_;
};

// The local copy's progress: shown at most ten times a second (each report waits for the main
// thread), and stopped when the user cancels the command.
class TCommandCopyProgress : public ICopyProgress {
 public:
  using TReport = std::function<void(int64_t done, int64_t total, const std::string& current)>;
  TCommandCopyProgress(const std::atomic<bool>& cancel, TReport report)
      : cancel_(cancel), report_(std::move(report)) {}
  // A report goes through when the copy is finished or at least 100 ms have passed since the last
  // shown one. Example: reports at 0, 40 and 130 ms show the first and the third, and the final
  // done == total report always shows. The return value carries the cancel flag, false once the
  // user cancelled.
  bool Progress(int64_t done, int64_t total, const std::string& current) override {
    const auto now = std::chrono::steady_clock::now();
    if (done >= total || now - last_ >= std::chrono::milliseconds(100)) {
      last_ = now;
      report_(done, total, current);
    }
    return !cancel_;
  }

 private:
  // Refers to the command's cancel flag, which must outlive this object; AddFiles passes
  // cancelCommand_.
  const std::atomic<bool>& cancel_;
  TReport report_;
  std::chrono::steady_clock::time_point last_{};
};

// Joins with "; " between items: {"a", "b"} gives "a; b", an empty list gives "". Because the
// separator is skipped while out is still empty, {"", "b"} gives "b".
std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : "; ") + i;
  return out;
}

// "/a/b" gives "/a"; "/a" (slash at 0) and "a" (no slash) both give "/".
std::string ParentPath(const std::string& full) {
  auto slash = full.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "/" : full.substr(0, slash);
}

// "/a/b.txt" gives "b.txt"; a path with no slash comes back whole; "/a/" gives "".
std::string BaseName(const std::string& full) {
  auto slash = full.find_last_of('/');
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

// Builds the error text from the source's last part and the refused new name.
std::string RenameRefused(const std::string& source, const std::string& name,
                          const std::string& error) {
  return "\"" + BaseName(source) + "\" cannot be renamed to \"" + name + "\": " + error;
}

// The browser's own commands: those a new search makes pointless. Every other command
// changes items and is never dropped.
bool IsViewCommand(uint8_t kind) {
  switch (kind) {
    case sckRefreshView:
    case sckRefreshProgress:
    case sckSearch:
    case sckGoBack:
    case sckGoForward:
    case sckOpenFolder:
    case sckNavigateTo:
    case sckRefreshFileRows:
    case sckRefreshFolderRows:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Rejects empty names, "." and "..", and any name holding '/', '\\' or NUL, so a name appended to
// a parent path with "/" stays one entry inside that parent. Example: "a/b" and ".." are refused,
// "..x" is accepted.
bool IsSingleNameComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.find('\\') == std::string::npos;
}

// OpenDocument defaults to ShellOpen and may be replaced or emptied; OpenFile only calls it when
// set. view may be null, and ViewCall then does nothing.
TSyncCommands::TSyncCommands(ISyncCommandHost& host, ISyncView* view)
    : OpenDocument([](const std::string& path) { return ShellOpen(path); }),
      host_(host),
      view_(view) {}

TSyncCommands::~TSyncCommands() = default;

// ---- queueing (any thread) ----

void TSyncCommands::Queue(TSyncAction action) {
  // Appended under lock_; TakeNext takes from the front, so commands run in the order they were
  // queued.
  std::lock_guard guard(lock_);
  commands_.push_back(std::move(action));
}
void TSyncCommands::RefreshView() {
  Queue({sckRefreshView, {}, {}, {}});
}
void TSyncCommands::RefreshProgress() {
  std::lock_guard guard(lock_);
  // Coalesces progress refreshes: ten calls in a row while the manager is busy leave one waiting
  // command. Only the last waiting command is compared, so refresh, other command, refresh leaves
  // two.
  if (!commands_.empty() && commands_.back().Kind == sckRefreshProgress) return;
  commands_.push_back({sckRefreshProgress, {}, {}, {}});
}
void TSyncCommands::DoOpenFile(int32_t id) {
  Queue({sckOpenFile, {id}, {}, {}});
}
void TSyncCommands::DoAddFiles(int32_t id, const std::vector<std::string>& p) {
  // p holds paths; AddFiles also splits each text on NUL, so one text may carry several paths.
  Queue({sckAddFiles, {}, {id}, p});
}
void TSyncCommands::DoCreateFolder(int32_t id, const std::string& n) {
  Queue({sckCreateFolder, {}, {id}, {n}});
}
void TSyncCommands::DoRenameFile(int32_t id, const std::string& n) {
  Queue({sckRenameFile, {id}, {}, {n}});
}
void TSyncCommands::DoRenameFolder(int32_t id, const std::string& n) {
  Queue({sckRenameFolder, {}, {id}, {n}});
}
void TSyncCommands::DoDeleteFiles(const std::vector<int32_t>& ids) {
  Queue({sckDeleteFiles, ids, {}, {}});
}
void TSyncCommands::DoDeleteFolders(const std::vector<int32_t>& ids) {
  Queue({sckDeleteFolders, {}, ids, {}});
}
void TSyncCommands::DoDeleteFilesPermanently(const std::vector<int32_t>& ids) {
  Queue({sckDeleteFilesPermanently, ids, {}, {}});
}
void TSyncCommands::DoDeleteFoldersPermanently(const std::vector<int32_t>& ids) {
  Queue({sckDeleteFoldersPermanently, {}, ids, {}});
}
void TSyncCommands::DoDownloadFileAs(int32_t id, const std::string& p) {
  Queue({sckDownloadFileAs, {id}, {}, {p}});
}
void TSyncCommands::RefreshFileRows(const std::vector<int32_t>& ids) {
  Queue({sckRefreshFileRows, ids, {}, {}});
}
void TSyncCommands::RefreshFolderRows(const std::vector<int32_t>& ids) {
  Queue({sckRefreshFolderRows, {}, ids, {}});
}
void TSyncCommands::DoRestoreFiles(const std::vector<int32_t>& ids) {
  Queue({sckRestoreFiles, ids, {}, {}});
}
void TSyncCommands::DoRestoreFolders(const std::vector<int32_t>& ids) {
  Queue({sckRestoreFolders, {}, ids, {}});
}
void TSyncCommands::DoSearch(const std::string& text) {
  std::lock_guard guard(lock_);
  // Setting searchCancel_ makes a running SearchFolder stop at its next subfolder. Queued view
  // commands are dropped because the new search replaces what they would show; commands that
  // change items keep their order. Search itself clears the flag when it starts.
  searchCancel_ = true;
  std::erase_if(commands_, [](const TSyncAction& a) { return IsViewCommand(a.Kind); });
  commands_.push_back({sckSearch, {}, {}, {text}});
}
void TSyncCommands::GoBack() {
  Queue({sckGoBack, {}, {}, {}});
}
void TSyncCommands::GoForward() {
  Queue({sckGoForward, {}, {}, {}});
}
void TSyncCommands::OpenFolder(int32_t id) {
  Queue({sckOpenFolder, {}, {id}, {}});
}
void TSyncCommands::NavigateTo(int32_t id) {
  Queue({sckNavigateTo, {}, {id}, {}});
}
void TSyncCommands::CancelSearch() {
  // The queued refresh runs Navigate with ndNone, which puts the view back to browsing the current
  // folder.
  searchCancel_ = true;
  RefreshView();
}
void TSyncCommands::CancelCommand() {
  // The lock keeps RunManual from clearing userAction_ between the test and Abort. With no action
  // running, the flag stays set, so RunManual aborts the next action of this command at once.
  std::lock_guard guard(userActionLock_);
  cancelCommand_ = true;
  if (userAction_) userAction_->Abort();
}
size_t TSyncCommands::Waiting() {
  std::lock_guard guard(lock_);
  return commands_.size();
}

// ---- the sync manager's thread ----

bool TSyncCommands::TakeNext(TSyncAction& action) {
  // Clearing cancelCommand_ here ends a cancel's effect at the next command, so a cancel never
  // carries over to a later command.
  std::lock_guard guard(lock_);
  if (commands_.empty()) return false;
  cancelCommand_ = false;
  action = std::move(commands_.front());
  commands_.erase(commands_.begin());
  return true;
}

void TSyncCommands::Clear() {
  std::lock_guard guard(lock_);
  // Only waiting commands go; a command already running goes on.
  commands_.clear();
}

void TSyncCommands::SetShowOptions(bool showDeletedFiles, bool showNonSynced) {
  // Read by Shown; rows already in items_ keep their old filtering until the next refresh rebuilds
  // them.
  showDeletedFiles_ = showDeletedFiles;
  showNonSynced_ = showNonSynced;
}

void TSyncCommands::Run(const TSyncAction& a) {
  // id answers -1 for an empty list, which AddFiles and CreateFolder read as the current folder;
  // text answers "" when no text was given, and Search("") shows the current folder.
  auto id = [](const std::vector<int32_t>& ids) { return ids.empty() ? -1 : ids.front(); };
  auto text = [&a]() { return a.Texts.empty() ? std::string() : a.Texts.front(); };
  try {
    switch (a.Kind) {
      case sckRefreshView:
        // ndNone re-shows the current folder, as a diff against the rows already shown.
        Navigate(TNavigator::ndNone, -1);
        break;
      case sckRefreshProgress:
        DoRefreshProgress();
        break;
      case sckOpenFile:
        OpenFile(id(a.FileIds));
        break;
      case sckAddFiles:
        AddFiles(id(a.FolderIds), a.Texts);
        break;
      case sckCreateFolder:
        CreateFolder(id(a.FolderIds), text());
        break;
      case sckRenameFile:
        RenameFile(id(a.FileIds), text());
        break;
      case sckRenameFolder:
        RenameFolder(id(a.FolderIds), text());
        break;
      case sckDeleteFiles:
        DeleteItems(a.FileIds, false);
        break;
      case sckDeleteFolders:
        DeleteItems(a.FolderIds, true);
        break;
      case sckDeleteFilesPermanently:
        DeleteItemsPermanently(a.FileIds, false);
        break;
      case sckDeleteFoldersPermanently:
        DeleteItemsPermanently(a.FolderIds, true);
        break;
      case sckDownloadFileAs:
        DownloadFileAs(id(a.FileIds), text());
        break;
      case sckRefreshFileRows:
        DoRefreshRows(a.FileIds, false);
        break;
      case sckRefreshFolderRows:
        DoRefreshRows(a.FolderIds, true);
        break;
      case sckRestoreFiles:
        RestoreItems(a.FileIds, false);
        break;
      case sckRestoreFolders:
        RestoreItems(a.FolderIds, true);
        break;
      case sckSearch:
        Search(text());
        break;
      case sckGoBack:
        Navigate(TNavigator::ndBack, -1);
        break;
      case sckGoForward:
        Navigate(TNavigator::ndForward, -1);
        break;
      case sckOpenFolder:
        Navigate(TNavigator::ndOpen, id(a.FolderIds));
        break;
      case sckNavigateTo:
        Navigate(TNavigator::ndNavigate, id(a.FolderIds));
        break;
      default:
        LogFmt(lcSync, 3, "Unknown command kind {}", a.Kind);
        break;
    }
  } catch (const std::exception& e) {
    // A command never ends the sync manager's loop.
    LogException(lcSync, e);
  }
}

TVLActionState TSyncCommands::RunManual(TVLAction& action, bool showError) {
  // Made on first use: the host's server and manager may not exist yet when this is built.
  if (!children_) children_ = MakeFolderChildActions(host_.Server(), host_.Manager());
  // The action points into children_, owned by this object, so it must not outlive TSyncCommands.
  action.Children = &*children_;
  {
    // Recorded before Execute so CancelCommand on another thread can reach it. If the command was
    // already cancelled, as in a loop over several items, the action is aborted before it starts.
    std::lock_guard guard(userActionLock_);
    userAction_ = &action;
    if (cancelCommand_) action.Abort();
  }
  // The destructor clears userAction_ even when Execute throws, so CancelCommand never reaches an
  // action that has ended.
  struct TClear {
    TSyncCommands& self;
    ~TClear() {
      std::lock_guard guard(self.userActionLock_);
      self.userAction_ = nullptr;
    }
  } clear{*this};
  action.Execute();
  // Callers that pass showError false, like CreateFolder, read ErrorText and show it themselves; a
  // cancelled command shows nothing.
  if (showError && !cancelCommand_ && !action.ErrorText.empty())
    host_.ShowError(action.ErrorText, kCaption);
  return action.State();
}

// ---- rows ----

TRowSources TSyncCommands::RowSources() {
  // The manager, its error list and the action queue: what the row builders read an item's state
  // from.
  return TRowSources{host_.Manager(), host_.Manager().Errors(), &host_.Queue()};
}

bool TSyncCommands::FileRow(const TVLFile& file, TShellItem& row) {
  TVLFolder parent;
  // A parent record that cannot be read counts as not synced.
  bool parentSync = host_.Database().GetFolder(file.parentId, parent) >= 0 && parent.sync;
  BuildFileRow(file, parentSync, RowSources(), row);
  // The row is filled either way; the answer tells whether the current filters show it.
  return Shown(row);
}

bool TSyncCommands::FolderRow(const TVLFolder& folder, TShellItem& row) {
  BuildFolderRow(folder, RowSources(), row);
  return Shown(row);
}

bool TSyncCommands::Shown(const TShellItem& row) const {
  // A row is hidden when not visible, when deleted and deleted files are hidden, or when not
  // synced and those are hidden.
  if (!row.Visible) return false;
  if (!showDeletedFiles_ && row.ItemState == isDeleted) return false;
  if (!showNonSynced_ && row.ItemState == isNotSync) return false;
  return true;
}

void TSyncCommands::ViewCall(const std::function<void(ISyncView&)>& call) {
  // sync runs the call on the main thread and waits for it, which is why callers' lambdas may
  // capture their locals by reference.
  if (!view_) return;
  ISyncView& view = *view_;
  MainDispatcher().sync([&] { call(view); });
}

void TSyncCommands::UpdateShownRow(const TShellItem& row) {
  // A shown row is inserted or replaced in items_ and sent as changed. A hidden row is sent as
  // removed only when it was in items_, since erase answers how many it removed.
  const TShellKey key = KeyOf(row);
  if (Shown(row)) {
    items_[key] = row;
    ViewCall([&](ISyncView& v) { v.UpdateRows({row}, {}); });
  } else if (items_.erase(key)) {
    ViewCall([&](ISyncView& v) { v.UpdateRows({}, {key}); });
  }
}

void TSyncCommands::ShowNavigation(bool breadcrumb) {
  std::vector<TShellItem> path;
  for (const auto& e : navigator_.Path()) path.push_back(e.Folder);
  // Back and Forward answer -1 when there is nothing to go to, which disables that button.
  const bool back = navigator_.Back() != -1, forward = navigator_.Forward() != -1;
  ViewCall([&](ISyncView& v) {
    // A folder is shown now, not search results.
    v.SetSearchProgress(-1);
    v.SetSearchResultsCount(-1);
    // Navigate passes false only for ndNavigate moves, which leave the breadcrumb as it is.
    if (breadcrumb) v.SetBreadcrumb(path);
    v.SetNavigationButtons(back, forward);
  });
}

// Only rows already in items_ are rebuilt: a refresh never adds items. Records that cannot be read
// are skipped and keep their old rows; rows the filters now hide are removed. The whole batch goes
// to the view in one call, and nothing is sent when nothing changed.
void TSyncCommands::DoRefreshRows(const std::vector<int32_t>& ids, bool folders) {
  std::vector<TShellItem> changed;
  std::vector<TShellKey> removed;
  TVLDatabase& db = host_.Database();
  for (int32_t id : ids) {
    const TShellKey key{id, folders};
    if (!items_.count(key)) continue;
    TShellItem row;
    bool shown = false;
    if (folders) {
      TVLFolder f;
      if (db.GetFolder(id, f) < 0) continue;
      shown = FolderRow(f, row);
    } else {
      TVLFile f;
      if (db.GetFile(id, f) < 0) continue;
      shown = FileRow(f, row);
    }
    if (shown) {
      items_[key] = row;
      changed.push_back(row);
    } else {
      items_.erase(key);
      removed.push_back(key);
    }
  }
  if (!changed.empty() || !removed.empty())
    ViewCall([&](ISyncView& v) { v.UpdateRows(changed, removed); });
}

void TSyncCommands::DoRefreshProgress() {
  TProcessingActionInfo info;
  // Acts only while the queue reports an action in progress. The item's own row is refreshed when
  // shown; otherwise the first of its ancestors, in the order the queue lists them, that has a
  // shown row.
  if (!host_.Queue().GetProcessingInfo(info) || info.State != asInProgress) return;
  if (items_.count({info.ItemId, info.IsFolder})) {
    DoRefreshRows({info.ItemId}, info.IsFolder);
    return;
  }
  for (int32_t ancestor : info.Ancestors)
    if (items_.count({ancestor, true})) {
      DoRefreshRows({ancestor}, true);
      return;
    }
}

void TSyncCommands::OnFileChanged(const TVLFile& file) {
  Log(lcSync, 1, "DBFileChange - Source: " + file.path);
  // A file can show in the view when its parent is the folder being browsed, or in any search
  // state since a result may come from anywhere. Only an already shown row is updated; a new file
  // is not added here.
  const bool inView =
      (searchState_ == ssBrowsing && file.parentId == navigator_.CurrentFolderId()) ||
      searchState_ == ssSearching || searchState_ == ssSearchResults;
  if (!inView || !items_.count({file.id, false})) return;
  TShellItem row;
  FileRow(file, row);
  UpdateShownRow(row);
}

void TSyncCommands::OnFolderChanged(const TVLFolder& folder, bool contentChanged) {
  Log(lcSync, 1,
      std::string("DBFolderChange - Source: ") + folder.path +
          "; ContentChanged: " + (contentChanged ? "True" : "False"));
  // A change inside the browsed folder itself queues a full refresh instead of patching one row,
  // since rows may have been added or removed.
  if (searchState_ == ssBrowsing && folder.id == navigator_.CurrentFolderId() && contentChanged) {
    RefreshView();
    return;
  }
  const bool inView =
      (searchState_ == ssBrowsing && folder.parentId == navigator_.CurrentFolderId()) ||
      searchState_ == ssSearching || searchState_ == ssSearchResults;
  if (!inView || !items_.count({folder.id, true})) return;
  TShellItem row;
  FolderRow(folder, row);
  UpdateShownRow(row);
}

void TSyncCommands::GetSubFolders(int32_t folderId, TVLDatabase& db,
                                  std::vector<std::pair<std::string, int32_t>>& list) {
  std::vector<TVLFolder> subs;
  // Nothing is added when the subfolders cannot be read; hidden folders are left out and the rest
  // are named by their last path part.
  if (!db.GetSubFolders(folderId, subs)) return;
  for (const auto& f : subs)
    if (IsVisibleItem(f)) list.emplace_back(LastPathPart(f.path), f.id);
}

// ---- navigation ----

void TSyncCommands::Navigate(int direction, int32_t folderId) {
  // Leaving the search: the view browses again and searchCancel_ stays set until the next Search.
  searchCancel_ = true;
  searchState_ = ssBrowsing;
  int32_t target = -1;
  switch (direction) {
    case TNavigator::ndNone:
      // ndBack and ndForward take the navigator's neighbour, -1 when none; ndOpen and ndNavigate
      // take folderId.
      target = navigator_.CurrentFolderId();
      break;
    case TNavigator::ndBack:
      target = navigator_.Back();
      break;
    case TNavigator::ndForward:
      target = navigator_.Forward();
      break;
    default:
      target = folderId;
      break;
  }
  TVLDatabase& db = host_.Database();
  TVLFolder folder;
  // With no target or an unreadable record nothing changes, not even the navigator.
  if (target == -1 || db.GetFolder(target, folder) < 0) return;

  host_.ServerContent().AddFolderRequest(folder);
  // A folder on disk is rescanned first, on the navigation scan thread after its earlier work is
  // cleared, and this thread polls every millisecond until the scan is done or the program
  // terminates. A failed scan leaves the view as it was.
  if (LocalExists(folder)) {
    TVLScanThread& scan = host_.NavigationScan();
    scan.ClearAndWait();
    scan.EnqueueById(folder.id, skFolderContent, true);
    while ((scan.IsBusy() || scan.Pending() > 0) && !host_.Terminating())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (scan.Failed()) {
      LogFmt(lcSync, 3, "DoNavigate - AFolderID: {}; ADirection: {}; Scan: {}", target, direction,
             scan.LastError());
      return;
    }
    // Read again because the scan may have updated the record.
    if (db.GetFolder(target, folder) < 0) return;
  } else if (!ActualExists(folder)) {
    LogFmt(lcSync, 3, "DoNavigate - AFolderID: {}; ADirection: {}", target, direction);
    return;
  }

  TShellItem folderRow;
  BuildFolderRow(folder, RowSources(), folderRow);
  // The navigator moves only once the folder is known to exist and has been read.
  navigator_.Move(folderRow, direction);
  std::vector<TVLFile> files;
  std::vector<TVLFolder> subs;
  db.GetFiles(folder.id, files);
  db.GetSubFolders(folder.id, subs);

  // rows becomes items_ keyed by item; ordered keeps files first, then subfolders, in the
  // database's order for the view.
  std::map<TShellKey, TShellItem> rows;
  std::vector<TShellItem> ordered;
  const TRowSources sources = RowSources();
  for (const auto& f : files) {
    TShellItem row;
    BuildFileRow(f, folder.sync, sources, row);
    if (Shown(row)) {
      rows[KeyOf(row)] = row;
      ordered.push_back(row);
    }
  }
  for (const auto& f : subs) {
    TShellItem row;
    BuildFolderRow(f, sources, row);
    if (Shown(row)) {
      rows[KeyOf(row)] = row;
      ordered.push_back(row);
    }
  }
  // A refresh sends every row as changed plus the keys that vanished, so the view updates in
  // place; other moves replace the whole list.
  if (direction == TNavigator::ndNone) {
    std::vector<TShellKey> removed;
    for (const auto& [key, row] : items_)
      if (!rows.count(key)) removed.push_back(key);
    items_ = std::move(rows);
    ViewCall([&](ISyncView& v) { v.UpdateRows(ordered, removed); });
  } else {
    items_ = std::move(rows);
    ViewCall([&](ISyncView& v) { v.FillList(ordered); });
  }
  ShowNavigation(direction != TNavigator::ndNavigate);
}

// ---- search ----

void TSyncCommands::ShowSearchProgress() {
  std::vector<TShellItem> rows;
  for (const auto& [key, row] : items_) rows.push_back(row);
  // Rounded share of the items counted so far, capped at 100: with 400 items in total and 150
  // counted, 100.0 / 400 * 150 = 37.5 rounds to 38. With a total of 0 the bar shows 100.
  const int percent =
      searchTotal_ > 0 ? static_cast<int>(std::lround(100.0 / searchTotal_ * searchFound_)) : 100;
  ViewCall([&](ISyncView& v) {
    v.FillList(rows);
    v.SetSearchProgress(std::min(percent, 100));
  });
}

// Depth first: this folder's files are matched, then each subfolder is matched and searched in
// turn. Both sides are lowercased, so "Report" finds "annual report.pdf". Answers false when
// cancelled, and every level above returns at once.
bool TSyncCommands::SearchFolder(const TVLFolder& folder, const std::string& lowerText) {
  TVLDatabase& db = host_.Database();
  std::vector<TVLFile> files;
  db.GetFiles(folder.id, files);
  const TRowSources sources = RowSources();
  for (const auto& f : files) {
    if (LowerCaseUtf8(LastPathPart(f.path)).find(lowerText) == std::string::npos) continue;
    TShellItem row;
    BuildFileRow(f, folder.sync, sources, row);
    if (Shown(row)) items_[KeyOf(row)] = row;
  }
  // Counts every file looked at, matched or not, since the total is every file and folder the
  // manager knows.
  searchFound_ += static_cast<int32_t>(files.size());
  ShowSearchProgress();
  std::vector<TVLFolder> subs;
  db.GetSubFolders(folder.id, subs);
  for (const auto& sub : subs) {
    if (LowerCaseUtf8(LastPathPart(sub.path)).find(lowerText) != std::string::npos) {
      TShellItem row;
      BuildFolderRow(sub, sources, row);
      if (Shown(row)) items_[KeyOf(row)] = row;
    }
    // Checked before each descent, so a cancel from DoSearch or termination ends the walk within
    // one folder's work.
    if (searchCancel_ || host_.Terminating()) return false;
    if (!SearchFolder(sub, lowerText)) return false;
  }
  searchFound_ += static_cast<int32_t>(subs.size());
  ShowSearchProgress();
  return true;
}

void TSyncCommands::Search(const std::string& text) {
  // An empty text ends the search and shows the current folder instead.
  if (text.empty()) {
    Navigate(TNavigator::ndNone, -1);
    return;
  }
  // Cleared here after DoSearch set it to stop the previous search.
  searchCancel_ = false;
  searchState_ = ssSearchStarting;
  items_.clear();
  ViewCall([](ISyncView& v) {
    v.FillList({});
    v.SetSearchResultsCount(-1);
    v.SetSearchProgress(0);
  });
  searchTotal_ = host_.Manager().FolderCount + host_.Manager().FileCount;
  searchFound_ = 0;
  searchState_ = ssSearching;
  LogFmt(lcSync, 2, "DoSearch - Text: {}", text);
  TVLFolder root;
  // The walk starts at record 0; when it cannot be read the state stays ssSearching.
  if (host_.Database().GetFolder(0, root) < 0) return;
  if (!SearchFolder(root, LowerCaseUtf8(text))) {
    LogFmt(lcSync, 2, "DoSearch - Cancelled: {}", text);
    return;
  }
  // Only a walk that finished reaches the results state; a cancelled one keeps ssSearching until a
  // navigation sets browsing.
  searchState_ = ssSearchResults;
  const int found = static_cast<int>(items_.size());
  ViewCall([&](ISyncView& v) {
    v.SetSearchProgress(-1);
    v.SetSearchResultsCount(found);
  });
}

// ---- commands on items ----

void TSyncCommands::OpenFile(int32_t fileId) {
  {
    // The queue stays suspended for this block only and is resumed before the refresh below.
    TQueueSuspension suspension(host_.Queue());
    TVLDatabase& db = host_.Database();
    TVLFile file;
    if (db.GetFile(fileId, file) >= 0) {
      // A file that is only on the server and live is downloaded first by a manual action, and its
      // record is read again for its new state. The file opens only when it now exists on disk.
      if (!LocalExists(file) && ActualLive(file)) {
        RunManual(*std::make_unique<TVLActDownloadFile>(host_.Server(), host_.Manager(), db, fileId,
                                                        true));
        db.GetFile(fileId, file);
      }
      const std::string full = host_.Manager().FullPath(file.rootId, file.path);
      if (FSFileExists(full)) {
        const bool opened = OpenDocument && OpenDocument(full);
        LogFmt(lcSync, 2, "DoOpenFile - Source: {}; FileExists: True; ShellExecute: {}", full,
               opened ? 1 : 0);
      }
    }
  }
  RefreshView();
}

void TSyncCommands::AddFiles(int32_t folderId, const std::vector<std::string>& texts) {
  TVLServer& server = host_.Server();
  server.ResetMessageTimes();
  {
    TQueueSuspension suspension(host_.Queue());
    std::vector<std::string> paths;
    // Each text may hold several NUL-separated paths. Example: "a\0b\0" yields "a" at 0, "b" at 2,
    // then at 4 the empty tail is skipped and start becomes 5, ending the loop.
    for (const auto& t : texts) {
      size_t start = 0;
      while (start <= t.size()) {
        size_t end = t.find('\0', start);
        if (end == std::string::npos) end = t.size();
        if (end > start) paths.push_back(t.substr(start, end - start));
        start = end + 1;
      }
    }
    std::vector<std::string> usable;
    for (const auto& p : paths) {
      // A negative size means the item cannot be read; it is skipped.
      const int64_t bytes = ItemBytes(p);
      if (bytes < 0) {
        Log(lcSync, 3, "DoAddFiles - Cannot read: " + p);
        continue;
      }
      // A quota not known yet (0) refuses nothing; the service decides then.
      if (server.Limit() > 0 && server.Used() + bytes >= server.Limit()) {
        Log(lcSync, 2, "DoAddFiles - Limit reached: " + p);
        MainDispatcher().sync([&] { server.ShowLimitReached(); });
        continue;
      }
      usable.push_back(p);
    }
    TVLDatabase& db = host_.Database();
    TVLFolder target;
    // -1 means the folder being browsed.
    const int32_t targetId = folderId == -1 ? navigator_.CurrentFolderId() : folderId;
    // Three cases: a synced folder on disk gets local copies; a folder only on the server gets
    // manual uploads; any other folder only refreshes the view.
    if (targetId == -1 || db.GetFolder(targetId, target) < 0) {
      // Nothing to add into.
    } else if (LocalExists(target) && target.sync) {
      // The copies are carried to the server by the watcher and the sync check.
      const std::string targetPath = host_.Manager().FullPath(target.rootId, target.path);
      TCommandCopyProgress progress(
          cancelCommand_, [this](int64_t done, int64_t total, const std::string& current) {
            ViewCall([&](ISyncView& v) { v.CopyProgress(done, total, current); });
          });
      TCopyResult r;
      // Preset so an empty list counts as a success without copying.
      r.Ok = true;
      if (!usable.empty()) {
        r = CopyIntoFolder(usable, targetPath, &progress);
        // Sent once the copy has returned.
        ViewCall([](ISyncView& v) { v.CopyProgress(-1, -1, {}); });
      }
      // A cancelled copy shows no error.
      if (!r.Ok && !r.Cancelled) {
        Log(lcSync, 2,
            "DoAddFiles - VLFolder.IsLocal: True; Source: " + JoinList(usable) +
                "; Target: " + targetPath + "; Result: " + r.Error);
        host_.ShowError("The items could not be copied into the storage folder: " + r.Error,
                        kCaption);
        RefreshView();
      }
      if (!r.Skipped.empty())
        Log(lcSync, 2, "DoAddFiles - Skipped links and special files: " + JoinList(r.Skipped));
    } else if (!LocalExists(target) && ActualExists(target)) {
      // The busy notice covers the uploads, and a cancel stops them between items.
      TBusy busy(host_, sckAddFiles);
      for (const auto& p : usable) {
        if (Cancelled()) break;
        TFSItemInfo info;
        std::string error;
        if (!FSGetItemInfo(p, false, false, error, info) || !info.Exists) {
          Log(lcSync, 3, "DoAddFiles - Cannot read: " + p + "; " + error);
          continue;
        }
        // Folders are recreated on the server with their contents; plain files are uploaded one at
        // a time.
        if (info.IsFolder) {
          AddFolderTree(p, target);
        } else {
          RunManual(*std::make_unique<TVLActAddFile>(server, host_.Manager(), db, BaseName(p), p,
                                                     target.id));
        }
      }
    } else {
      RefreshView();
    }
  }
  RefreshView();
}

// Creates the folder on the server under target, with target's sync flag, then walks its listing
// on disk: files are uploaded, subfolders handled the same way. Answers false at the first
// failure, cancel or listing error, and each level above stops too.
bool TSyncCommands::AddFolderTree(const std::string& path, const TVLFolder& target) {
  TVLDatabase& db = host_.Database();
  auto add = std::make_unique<TVLActAddFolder>(host_.Server(), host_.Manager(), db, 0, target.sync,
                                               true, BaseName(path), target.id);
  const TVLActionState state = RunManual(*add);
  // Copied before the state check; children are placed under the new record's id.
  const TVLFolder created = add->FolderRecord;
  if (state != asDone) return false;
  std::vector<TFSItemInfo> entries;
  std::string error;
  if (!FSGetFolderContent(path, entries, error, false, false)) {
    Log(lcSync, 3, "DoAddFiles - Cannot list: " + path + "; " + error);
    return false;
  }
  for (const auto& e : entries) {
    if (Cancelled()) return false;
    // Names starting with '.' and empty names are not uploaded.
    if (e.Name.empty() || e.Name[0] == '.') continue;
    const std::string child = path + "/" + e.Name;
    if (e.IsFolder) {
      if (!AddFolderTree(child, created)) return false;
    } else {
      RunManual(*std::make_unique<TVLActAddFile>(host_.Server(), host_.Manager(), db, e.Name, child,
                                                 created.id));
    }
  }
  return true;
}

// The name is checked before anything touches disk or server.
void TSyncCommands::CreateFolder(int32_t folderId, const std::string& name) {
  host_.Server().ResetMessageTimes();
  {
    TQueueSuspension suspension(host_.Queue());
    TVLDatabase& db = host_.Database();
    TVLFolder folder;
    const int32_t id = folderId == -1 ? navigator_.CurrentFolderId() : folderId;
    std::string errorText;
    if (!IsSingleNameComponent(name)) {
      errorText = "\"" + name + "\" cannot be used as a folder name.";
      Log(lcSync, 2, "DoCreateFolder - Invalid name: " + name);
    } else if (id != -1 && db.GetFolder(id, folder) >= 0) {
      // On disk the folder is created with FSForceDirectories, which also makes missing parents. A
      // synced folder stops there; the watcher carries the new folder to the server.
      if (LocalExists(folder) || folder.sync) {
        const std::string full = host_.Manager().FullPath(folder.rootId, folder.path) + "/" + name;
        if (!FSForceDirectories(full)) {
          errorText = FSErrorText(FSLastError());
          Log(lcSync, 2, "DoCreateFolder - Target: " + full + "; Result: " + errorText);
        }
      }
      // A folder on the server that is not synced gets the folder created on the server instead,
      // once the disk step, if any, succeeded.
      if (errorText.empty() && ActualExists(folder) && !folder.sync) {
        TBusy busy(host_, sckCreateFolder);
        TVLActAddFolder action(host_.Server(), host_.Manager(), db, 0, false, true, name,
                               folder.id);
        // No dialog here: the error is taken into errorText and shown once below, unless the
        // command was cancelled.
        RunManual(action, false);
        errorText = action.ErrorText;
      }
    }
    if (!errorText.empty() && !Cancelled()) host_.ShowError(errorText, kCaption);
  }
  RefreshView();
}

void TSyncCommands::RenameFile(int32_t fileId, const std::string& name) {
  // The suspension lasts the whole method and ends on each return.
  TQueueSuspension suspension(host_.Queue());
  TVLDatabase& db = host_.Database();
  TVLFile file;
  if (db.GetFile(fileId, file) < 0) return;
  if (!IsSingleNameComponent(name)) {
    Log(lcSync, 2, "DoRenameFile - Invalid name: " + name);
    host_.ShowError("\"" + name + "\" cannot be used as a file name.", kCaption);
    RefreshView();
    return;
  }
  // Cases: deleted on the server and not on disk only refreshes; on disk renames there and leaves
  // the rest to the watcher; only on the server runs a move action within the same parent.
  if (!LocalExists(file) && ActualDeleted(file)) {
    RefreshView();
  } else if (LocalExists(file)) {
    const std::string source = host_.Manager().FullPath(file.rootId, file.path);
    const std::string target = ParentPath(source) + "/" + name;
    if (FSFileExists(source)) {
      // Never over an existing item, nor when that cannot be told.
      if (!FSMoveFile(source, target)) {
        const std::string error = FSErrorText(FSLastError());
        Log(lcSync, 2,
            "DoRenameFile - Source: " + source + "; Target: " + target + "; Result: " + error);
        if (!Cancelled()) host_.ShowError(RenameRefused(source, name, error), kCaption);
        RefreshView();
      }
    } else {
      Log(lcSync, 2,
          "DoRenameFile - VLFile.IsLocal: True; FileExists: False; Source: " + source +
              "; Target: " + target);
    }
  } else if (ActualExists(file)) {
    TVLFolder parent;
    if (db.GetFolder(file.parentId, parent) < 0) return;
    RunManual(*std::make_unique<TVLActMoveFile>(host_.Server(), host_.Manager(), db, name, parent,
                                                file, true));
  } else {
    RefreshView();
  }
}

void TSyncCommands::RenameFolder(int32_t folderId, const std::string& name) {
  TQueueSuspension suspension(host_.Queue());
  TVLDatabase& db = host_.Database();
  TVLFolder folder;
  if (db.GetFolder(folderId, folder) < 0) return;
  // The root cannot be renamed; it gets the same message as an invalid name.
  if (!IsSingleNameComponent(name) || IsRoot(folder)) {
    Log(lcSync, 2, "DoRenameFolder - Invalid name: " + name);
    host_.ShowError("\"" + name + "\" cannot be used as a folder name.", kCaption);
    RefreshView();
    return;
  }
  if (!LocalExists(folder) && ActualDeleted(folder)) {
    RefreshView();
  } else if (LocalExists(folder)) {
    const std::string source = host_.Manager().FullPath(folder.rootId, folder.path);
    const std::string target = ParentPath(source) + "/" + name;
    if (FSDirectoryExists(source)) {
      // Never over an existing item, nor when that cannot be told.
      if (!FSMoveFile(source, target)) {
        const std::string error = FSErrorText(FSLastError());
        Log(lcSync, 2,
            "DoRenameFolder - Source: " + source + "; Target: " + target + "; Result: " + error);
        if (!Cancelled()) host_.ShowError(RenameRefused(source, name, error), kCaption);
        RefreshView();
      }
    } else {
      Log(lcSync, 2,
          "DoRenameFolder - VLFolder.IsLocal: True; DirectoryExists: False; Source: " + source +
              "; Target: " + target);
    }
  } else if (ActualExists(folder)) {
    TVLFolder parent;
    if (db.GetFolder(folder.parentId, parent) < 0) return;
    RunManual(*std::make_unique<TVLActMoveFolder>(host_.Server(), host_.Manager(), db, name, parent,
                                                  folder, true));
  } else {
    RefreshView();
  }
}

// Items only on the server are deleted there at once by manual actions. Items on disk are
// collected and moved to the trash after the loop. The root is never deleted, and records that
// cannot be read are skipped.
void TSyncCommands::DeleteItems(const std::vector<int32_t>& ids, bool folders) {
  TQueueSuspension suspension(host_.Queue());
  TVLDatabase& db = host_.Database();
  const char* command = folders ? "DoDeleteFolders" : "DoDeleteFiles";
  std::vector<std::string> local;
  for (int32_t id : ids) {
    if (folders) {
      TVLFolder f;
      if (db.GetFolder(id, f) < 0 || IsRoot(f)) continue;
      const std::string full = host_.Manager().FullPath(f.rootId, f.path);
      if (LocalExists(f)) {
        if (FSDirectoryExists(full))
          local.push_back(full);
        else
          Log(lcSync, 2,
              std::string(command) +
                  " - VLFolder.IsLocal: True; DirectoryExists: False; FileName: " + full);
      } else if (ActualLive(f)) {
        RunManual(*std::make_unique<TVLActDeleteCompleteFolder>(host_.Server(), host_.Manager(), db,
                                                                f, true));
      }
    } else {
      TVLFile f;
      if (db.GetFile(id, f) < 0) continue;
      const std::string full = host_.Manager().FullPath(f.rootId, f.path);
      if (LocalExists(f)) {
        if (FSFileExists(full))
          local.push_back(full);
        else
          Log(lcSync, 2,
              std::string(command) +
                  " - VLFile.IsLocal: True; FileExists: False; FileName: " + full);
      } else if (ActualLive(f)) {
        RunManual(
            *std::make_unique<TVLActDeleteFile>(host_.Server(), host_.Manager(), db, f, true));
      }
    }
  }
  // The watcher turns these into server deletions; the server keeps them restorable.
  std::vector<std::string> failures, trashed;
  for (const auto& path : local) {
    // An item inside a folder that already went to the trash went with it.
    bool inside = false;
    // The "/" keeps siblings apart: "/s/ab" is not inside "/s/a". A child is skipped only when its
    // parent was trashed earlier in the list.
    for (const auto& t : trashed) inside = inside || path.starts_with(t + "/");
    if (inside) continue;
    // Never into a trash in the storage folder: it would be synced back.
    TTrashResult r = MoveToTrash(path, host_.StoragePath());
    if (r.Ok) trashed.push_back(path);
    // Each failure is collected, and all of them are shown in one dialog.
    if (!r.Ok) failures.push_back(r.Error);
  }
  if (!failures.empty()) {
    Log(lcSync, 2,
        std::string(command) + " - Source: " + JoinList(local) + "; Result: " + JoinList(failures));
    host_.ShowError("Not moved to the trash: " + JoinList(failures), kCaption);
    RefreshView();
  }
}

// Only items already deleted on the server and absent from disk qualify; the rest are skipped. A
// cancel stops the loop between items, and the refresh runs after the queue resumes.
void TSyncCommands::DeleteItemsPermanently(const std::vector<int32_t>& ids, bool folders) {
  {
    TQueueSuspension suspension(host_.Queue());
    TBusy busy(host_, folders ? sckDeleteFoldersPermanently : sckDeleteFilesPermanently);
    TVLDatabase& db = host_.Database();
    for (int32_t id : ids) {
      if (Cancelled()) break;
      if (folders) {
        TVLFolder f;
        if (db.GetFolder(id, f) < 0 || LocalExists(f) || !ActualDeleted(f)) continue;
        RunManual(*std::make_unique<TVLActDeletePermanentCompleteFolder>(
            host_.Server(), host_.Manager(), db, f, true));
      } else {
        TVLFile f;
        if (db.GetFile(id, f) < 0 || LocalExists(f) || !ActualDeleted(f)) continue;
        RunManual(*std::make_unique<TVLActDeletePermanentFile>(host_.Server(), host_.Manager(), db,
                                                               id, true));
      }
    }
  }
  RefreshView();
}

void TSyncCommands::DownloadFileAs(int32_t fileId, const std::string& path) {
  TVLDatabase& db = host_.Database();
  TVLFile file;
  if (db.GetFile(fileId, file) < 0 || !ActualExists(file)) return;
  // Only absolute target paths are accepted; a relative one is logged and dropped.
  if (path.empty() || path[0] != '/') {
    Log(lcSync, 2, "DoDownloadFileAs - Not an absolute path: " + path);
    return;
  }
  TBusy busy(host_, sckDownloadFileAs);
  // Declared after busy, so the queue resumes before PostIdle.
  TQueueSuspension suspension(host_.Queue());
  RunManual(
      *std::make_unique<TVLActDownloadFileAs>(host_.Server(), host_.Manager(), db, path, file));
}

void TSyncCommands::RestoreItems(const std::vector<int32_t>& ids, bool folders) {
  {
    TQueueSuspension suspension(host_.Queue());
    TBusy busy(host_, folders ? sckRestoreFolders : sckRestoreFiles);
    TVLDatabase& db = host_.Database();
    for (int32_t id : ids) {
      if (Cancelled()) break;
      if (folders) {
        TVLFolder f;
        // Items in an unknown or server-syncing state are skipped, as are items on disk or not
        // deleted on the server.
        if (db.GetFolder(id, f) < 0 || f.state == ssUnknown || f.state == ssServerSyncing ||
            LocalExists(f) || !ActualDeleted(f))
          continue;
        RunManual(
            *std::make_unique<TVLActRestoreFolder>(host_.Server(), host_.Manager(), db, f, true));
      } else {
        TVLFile f;
        if (db.GetFile(id, f) < 0 || f.state == ssUnknown || f.state == ssServerSyncing ||
            LocalExists(f) || !ActualDeleted(f))
          continue;
        RunManual(
            *std::make_unique<TVLActRestoreFile>(host_.Server(), host_.Manager(), db, f, true));
      }
    }
  }
  // Queues row refreshes for the same ids instead of reloading the view; ids without a shown row
  // are ignored by DoRefreshRows.
  if (folders)
    RefreshFolderRows(ids);
  else
    RefreshFileRows(ids);
}

}  // namespace varnel
