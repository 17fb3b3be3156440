#include "sync/SyncCommandsUnit.h"

namespace varnel {

// A placeholder that queues and drops commands; the commands themselves come next.
TSyncCommands::TSyncCommands(ISyncCommandHost& host, ISyncView* view) : host_(host), view_(view) {}
TSyncCommands::~TSyncCommands() = default;

void TSyncCommands::Queue(TSyncAction action) {
  std::lock_guard guard(lock_);
  commands_.push_back(std::move(action));
}
void TSyncCommands::RefreshView() { Queue({sckRefreshView, {}, {}, {}}); }
void TSyncCommands::RefreshProgress() {
  std::lock_guard guard(lock_);
  if (!commands_.empty() && commands_.back().Kind == sckRefreshProgress) return;
  commands_.push_back({sckRefreshProgress, {}, {}, {}});
}
void TSyncCommands::DoOpenFile(int32_t id) { Queue({sckOpenFile, {id}, {}, {}}); }
void TSyncCommands::DoAddFiles(int32_t id, const std::vector<std::string>& p) { Queue({sckAddFiles, {}, {id}, p}); }
void TSyncCommands::DoCreateFolder(int32_t id, const std::string& n) { Queue({sckCreateFolder, {}, {id}, {n}}); }
void TSyncCommands::DoRenameFile(int32_t id, const std::string& n) { Queue({sckRenameFile, {id}, {}, {n}}); }
void TSyncCommands::DoRenameFolder(int32_t id, const std::string& n) { Queue({sckRenameFolder, {}, {id}, {n}}); }
void TSyncCommands::DoDeleteFiles(const std::vector<int32_t>& ids) { Queue({sckDeleteFiles, ids, {}, {}}); }
void TSyncCommands::DoDeleteFolders(const std::vector<int32_t>& ids) { Queue({sckDeleteFolders, {}, ids, {}}); }
void TSyncCommands::DoDeleteFilesPermanently(const std::vector<int32_t>& ids) { Queue({sckDeleteFilesPermanently, ids, {}, {}}); }
void TSyncCommands::DoDeleteFoldersPermanently(const std::vector<int32_t>& ids) { Queue({sckDeleteFoldersPermanently, {}, ids, {}}); }
void TSyncCommands::DoDownloadFileAs(int32_t id, const std::string& p) { Queue({sckDownloadFileAs, {id}, {}, {p}}); }
void TSyncCommands::RefreshFileRows(const std::vector<int32_t>& ids) { Queue({sckRefreshFileRows, ids, {}, {}}); }
void TSyncCommands::RefreshFolderRows(const std::vector<int32_t>& ids) { Queue({sckRefreshFolderRows, {}, ids, {}}); }
void TSyncCommands::DoRestoreFiles(const std::vector<int32_t>& ids) { Queue({sckRestoreFiles, ids, {}, {}}); }
void TSyncCommands::DoRestoreFolders(const std::vector<int32_t>& ids) { Queue({sckRestoreFolders, {}, ids, {}}); }
void TSyncCommands::DoSearch(const std::string& text) {
  std::lock_guard guard(lock_);
  commands_.clear();
  commands_.push_back({sckSearch, {}, {}, {text}});
}
void TSyncCommands::GoBack() { Queue({sckGoBack, {}, {}, {}}); }
void TSyncCommands::GoForward() { Queue({sckGoForward, {}, {}, {}}); }
void TSyncCommands::OpenFolder(int32_t id) { Queue({sckOpenFolder, {}, {id}, {}}); }
void TSyncCommands::NavigateTo(int32_t id) { Queue({sckNavigateTo, {}, {id}, {}}); }
void TSyncCommands::CancelSearch() { RefreshView(); }
void TSyncCommands::CancelCommand() {}
size_t TSyncCommands::Waiting() {
  std::lock_guard guard(lock_);
  return commands_.size();
}
bool TSyncCommands::TakeNext(TSyncAction& action) {
  std::lock_guard guard(lock_);
  if (commands_.empty()) return false;
  action = std::move(commands_.front());
  commands_.erase(commands_.begin());
  return true;
}
void TSyncCommands::Run(const TSyncAction&) {}
void TSyncCommands::Clear() {
  std::lock_guard guard(lock_);
  commands_.clear();
}
void TSyncCommands::OnFileChanged(const TVLFile&) {}
void TSyncCommands::OnFolderChanged(const TVLFolder&, bool) {}

}  // namespace varnel
