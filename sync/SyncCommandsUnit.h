#pragma once
// TSyncCommands: the storage browser's commands, queued and run one after another on the sync
// manager's thread, and the browser's rows, navigation and search. The browser (later, in Qt)
// and the headless program only send commands and draw what ISyncView is given.
//
// Threads: the queueing operations, CancelSearch and CancelCommand may be called from any
// thread; TakeNext, Run, Clear and the change handlers only on the sync manager's thread;
// GetSubFolders on the caller's thread with the caller's connection. The rows, the navigator
// and the search state belong to the sync manager's thread; the view is only reached through
// synchronised calls on the main thread (MainDispatcher().sync).
//
// Every command that changes items suspends the action queue for its whole run and resumes it
// on every way out. Server-only items are changed by manual actions run on the sync manager's
// thread; items in the storage folder are changed on the disk (trash, copy, rename) and the
// watcher carries the change to the server. Names a user types for a rename or a new folder
// must be one path component; anything else is refused before a path is built.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/TypesUnit.h"
#include "sync/ActionUnit.h"
#include "sync/ShellItemsUnit.h"

namespace varnel {

class TSettings;
class TVLActionList;
class TVLDatabase;
class TVLDBManager;
class TVLScanThread;
class TVLServer;
class TVLServerContentThread;

enum TSyncCommandKind : uint8_t {
  sckRefreshView = 1,
  sckRefreshProgress = 2,
  sckOpenFile = 4,
  sckAddFiles = 5,
  sckCreateFolder = 7,
  sckRenameFile = 8,
  sckRenameFolder = 9,
  sckDeleteFiles = 12,
  sckDeleteFolders = 13,
  sckDeleteFilesPermanently = 14,
  sckDeleteFoldersPermanently = 15,
  sckDownloadFileAs = 16,
  sckRefreshFileRows = 17,
  sckRefreshFolderRows = 18,
  sckRestoreFiles = 19,
  sckRestoreFolders = 20,
  sckSearch = 21,
  sckGoBack = 22,
  sckGoForward = 23,
  sckOpenFolder = 24,
  sckNavigateTo = 25,
};

// One queued command.
struct TSyncAction {
  uint8_t Kind = 0;
  std::vector<int32_t> FileIds;
  std::vector<int32_t> FolderIds;
  std::vector<std::string> Texts;
};

// What the commands need from the engine that owns them (the sync manager).
class ISyncCommandHost {
 public:
  virtual ~ISyncCommandHost() = default;
  virtual TVLDatabase& Database() = 0;  // the manager's own connection; its thread only
  virtual TVLDBManager& Manager() = 0;
  virtual TVLActionList& Queue() = 0;
  virtual TVLScanThread& NavigationScan() = 0;
  virtual TVLServerContentThread& ServerContent() = 0;
  virtual TVLServer& Server() = 0;
  virtual TSettings& Settings() = 0;
  // The storage folder, resolved, no trailing slash.
  virtual const std::string& StoragePath() const = 0;
  virtual bool Terminating() = 0;
  // A message box on the main thread, waited for.
  virtual void ShowError(const std::string& text, const std::string& caption) = 0;
  // A long command starts and ends (the progress dialog), posted to the main thread.
  virtual void PostBusy(int kind) = 0;
  virtual void PostIdle(int kind) = 0;
};

// The browser's list, breadcrumb and arrow buttons. Called on the main thread only.
class ISyncView {
 public:
  virtual ~ISyncView() = default;
  // Replaces every row.
  virtual void FillList(const std::vector<TShellItem>& rows) = 0;
  // Updates the changed rows (adding those not shown yet) and removes the gone ones.
  virtual void UpdateRows(const std::vector<TShellItem>& changed,
                          const std::vector<TShellKey>& removed) = 0;
  // The chain of folders from the storage folder to the one shown.
  virtual void SetBreadcrumb(const std::vector<TShellItem>& path) = 0;
  virtual void SetNavigationButtons(bool backEnabled, bool forwardEnabled) = 0;
  // Percent of a running search, -1 when none runs.
  virtual void SetSearchProgress(int percent) = 0;
  // Rows found by the last search, -1 when no search results are shown.
  virtual void SetSearchResultsCount(int count) = 0;
  // A copy into the storage folder runs: bytes done of total and the item being copied; done
  // -1 when it ended. A view without a progress display may ignore it.
  virtual void CopyProgress(int64_t done, int64_t total, const std::string& current) {
    (void)done;
    (void)total;
    (void)current;
  }
};

// Whether a name a user typed can name an item inside a folder: one non-empty path component,
// not "." or "..", without "/" or NUL.
bool IsSingleNameComponent(const std::string& name);

class TSyncCommands {
 public:
  // view may be null (headless): commands then change files and the server only.
  TSyncCommands(ISyncCommandHost& host, ISyncView* view);
  ~TSyncCommands();

  // ---- any thread: queue a command ----
  void RefreshView();
  void RefreshProgress();  // not queued when the last waiting command is one already
  void DoOpenFile(int32_t fileId);
  void DoAddFiles(int32_t folderId, const std::vector<std::string>& paths);
  void DoCreateFolder(int32_t folderId, const std::string& name);
  void DoRenameFile(int32_t fileId, const std::string& name);
  void DoRenameFolder(int32_t folderId, const std::string& name);
  void DoDeleteFiles(const std::vector<int32_t>& fileIds);
  void DoDeleteFolders(const std::vector<int32_t>& folderIds);
  void DoDeleteFilesPermanently(const std::vector<int32_t>& fileIds);
  void DoDeleteFoldersPermanently(const std::vector<int32_t>& folderIds);
  void DoDownloadFileAs(int32_t fileId, const std::string& path);
  void RefreshFileRows(const std::vector<int32_t>& fileIds);
  void RefreshFolderRows(const std::vector<int32_t>& folderIds);
  void DoRestoreFiles(const std::vector<int32_t>& fileIds);
  void DoRestoreFolders(const std::vector<int32_t>& folderIds);
  void DoSearch(const std::string& text);  // cancels a running search, drops waiting view commands
  void GoBack();
  void GoForward();
  void OpenFolder(int32_t folderId);
  void NavigateTo(int32_t folderId);
  void CancelSearch();
  void CancelCommand();  // aborts the running manual action
  size_t Waiting();

  // ---- the sync manager's thread ----
  // Takes the oldest waiting command; clears the cancel flag when one is taken.
  bool TakeNext(TSyncAction& action);
  void Run(const TSyncAction& action);
  // The engine stops: waiting commands are dropped.
  void Clear();
  // The database manager's change notifications (rows of the shown folder).
  void OnFileChanged(const TVLFile& file);
  void OnFolderChanged(const TVLFolder& folder, bool contentChanged);

  // ---- caller's thread ----
  // The visible child folders of a folder, (name, id), read through db (the caller's own).
  void GetSubFolders(int32_t folderId, TVLDatabase& db,
                     std::vector<std::pair<std::string, int32_t>>& list);

  // ---- sync manager's thread ----
  // Copies of the settings of the same names (default: show both); any thread.
  void SetShowOptions(bool showDeletedFiles, bool showNonSynced);
  // Opens a document with the desktop's handler; ShellOpen unless a test replaces it.
  std::function<bool(const std::string& path)> OpenDocument;
  enum TSearchState : uint8_t {
    ssBrowsing = 0,
    ssSearchStarting = 1,
    ssSearching = 2,
    ssSearchResults = 3
  };
  uint8_t SearchState() const { return searchState_; }
  int32_t CurrentFolderId() const { return navigator_.CurrentFolderId(); }
  const TNavigator& Navigator() const { return navigator_; }
  // The rows shown now.
  const std::map<TShellKey, TShellItem>& Items() const { return items_; }

 private:
  void Queue(TSyncAction action);

  // Runs a manual action on this thread as the user's command: reachable by CancelCommand
  // while it runs; its error text is shown (showError) unless the command was cancelled.
  // Answers its end state.
  TVLActionState RunManual(TVLAction& action, bool showError = true);
  bool Cancelled() const { return cancelCommand_; }
  void Navigate(int direction, int32_t folderId);
  void Search(const std::string& text);
  bool SearchFolder(const TVLFolder& folder, const std::string& lowerText);
  void ShowSearchProgress();
  void DoRefreshProgress();
  void DoRefreshRows(const std::vector<int32_t>& ids, bool folders);
  void OpenFile(int32_t fileId);
  void AddFiles(int32_t folderId, const std::vector<std::string>& texts);
  // Adds the local folder tree at path into the server folder target; false on a failure.
  bool AddFolderTree(const std::string& path, const TVLFolder& target);
  void CreateFolder(int32_t folderId, const std::string& name);
  void RenameFile(int32_t fileId, const std::string& name);
  void RenameFolder(int32_t folderId, const std::string& name);
  void DeleteItems(const std::vector<int32_t>& ids, bool folders);
  void DeleteItemsPermanently(const std::vector<int32_t>& ids, bool folders);
  void DownloadFileAs(int32_t fileId, const std::string& path);
  void RestoreItems(const std::vector<int32_t>& ids, bool folders);

  // Rows: built from the records through the manager's connection.
  TRowSources RowSources();
  bool FileRow(const TVLFile& file, TShellItem& row);
  bool FolderRow(const TVLFolder& folder, TShellItem& row);
  bool Shown(const TShellItem& row) const;
  // Puts a rebuilt row in place (or takes it away when it is no longer shown) and tells the view.
  void UpdateShownRow(const TShellItem& row);
  void ViewCall(const std::function<void(ISyncView&)>& call);
  void ShowNavigation(bool breadcrumb);

  ISyncCommandHost& host_;
  ISyncView* view_;
  std::mutex lock_;
  std::vector<TSyncAction> commands_;  // guarded by lock_

  // The manual action running now, for CancelCommand; guarded by userActionLock_.
  std::mutex userActionLock_;
  TVLAction* userAction_ = nullptr;
  std::atomic<bool> cancelCommand_{false};
  std::atomic<bool> searchCancel_{false};
  std::optional<TVLChildActions> children_;  // sync manager's thread

  // Sync manager's thread only.
  TNavigator navigator_;
  std::map<TShellKey, TShellItem> items_;
  uint8_t searchState_ = ssBrowsing;
  int32_t searchTotal_ = 0, searchFound_ = 0;
  std::atomic<bool> showDeletedFiles_{true}, showNonSynced_{true};
};

}  // namespace varnel
