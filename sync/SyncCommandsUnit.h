#pragma once
// TSyncCommands: the storage browser's commands, queued and run one after another on the sync
// manager's thread, and the browser's rows, navigation and search. The browser (later, in Qt)
// and the headless program only send commands and draw what ISyncView is given.
//
// Threads: the queueing operations, CancelSearch and CancelCommand may be called from any
// thread; TakeNext, Run, Clear and the change handlers only on the sync manager's thread.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/TypesUnit.h"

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
  virtual bool Terminating() = 0;
  // A message box on the main thread, waited for.
  virtual void ShowError(const std::string& text, const std::string& caption) = 0;
  // A long command starts and ends (the progress dialog), posted to the main thread.
  virtual void PostBusy(int kind) = 0;
  virtual void PostIdle(int kind) = 0;
};

class ISyncView;  // rows, breadcrumb, back and forward: declared with the commands' code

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
  void DoSearch(const std::string& text);  // cancels a running search, drops waiting commands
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

 private:
  void Queue(TSyncAction action);

  ISyncCommandHost& host_;
  ISyncView* view_;
  std::mutex lock_;
  std::vector<TSyncAction> commands_;
};

}  // namespace varnel
