/*
 * Carries one sync action from start to end. Execute logs the start and then calls Run. Run loads
 * the record when the action was made from an id, collects and shows its ancestor folders, checks
 * Preconditions and the abort flag, may take the server lock, confirms the actual side is
 * unchanged, and stores the state that Work returns; Finish then closes the local file, keeps or
 * removes a saved transfer, and refreshes states. Around this sit helpers for the kinds' own code:
 * opening and MD5-hashing the local file, checks that records did not change, child actions that
 * restore or upload missing server folders, waits on server requests through the main dispatcher,
 * failure reports to the manager's error list, and resumable transfers. State, progress, shown
 * path and the child pointer are read from other threads under lock_.
 */
#include "sync/ActionUnit.h"

#include <openssl/evp.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/ErrHandlingUnit.h"
#include "core/LogUnit.h"
#include "core/ThreadUnit.h"
#include "platform/Dispatcher.h"
#include "platform/Unicode.h"
#include "server/ServerUnit.h"
#include "sync/ScanUnit.h"

namespace varnel {

namespace {

// Indexed by the TVLActionKind value, so the entries follow the enum's order. The names appear in
// log lines and status text.
const char* const kKindNames[kActionKindCount] = {
    "Unknown",         "None",
    "UploadFolder",    "UpdateFolder",
    "DeleteFolder",    "DeletePermanentFolder",
    "CopyFolder",      "MoveFolder",
    "UploadFile",      "UpdateFile",
    "DeleteFile",      "DeletePermanentFile",
    "RestoreFile",     "DownloadFile",
    "CopyFile",        "MoveFile",
    "LocalCreateFolder", "LocalUpdateFolder",
    "LocalDeleteFolder", "LocalCopyFolder",
    "LocalMoveFolder", "LocalUpdateFile",
    "LocalDeleteFile", "LocalCopyFile",
    "LocalMoveFile",   "LocalFileConflict",
    "AddFolder",       "AddFile",
    "DBSyncFile",      "DBSyncFolder",
    "ResoreFile",      "RestoreFolder",
    "DownloadFileAs",
};

// Indexed by TVLActionState up to asErrorServerStatus, in the enum's order, which CanResume's
// comparisons also rely on.
const char* const kStateNames[] = {"Created",   "Initializing", "InProgress", "Checking",
                                   "Cancelling", "Done",        "Conflict",   "Cancelled",
                                   "Error",     "ErrorServerStatus"};

// Hashing reads the file in blocks of 1 MiB (1048576 bytes).
constexpr size_t kHashBlock = 1 << 20;
// This limit applies to the name's bytes after LocalToServerName, not to the local name.
constexpr size_t kMaxServerNameBytes = 256;

bool IsShellSystemName(const std::string& name) {
  // The comparison ignores case, so "DESKTOP.INI" counts too.
  return SameTextNoCase(name, "desktop.ini") || SameTextNoCase(name, "Thumbs.db");
}

}  // namespace

const char* ActionKindName(TVLActionKind kind) {
  // A kind beyond the table gives an empty name rather than reading past the table.
  return kind < kActionKindCount ? kKindNames[kind] : "";
}

const char* ActionStateName(TVLActionState state) {
  return state <= asErrorServerStatus ? kStateNames[state] : "";
}

// ---- construction ----

TVLAction::TVLAction(TVLDBManager& manager, TVLDatabase& db, TVLActionKind kind, const TVLFile& file,
                     bool manual)
    : Kind(kind), ItemId(file.id), IsFolder(false), Manual(manual), ById(false), FileRecord(file),
      Database(&db), manager_(manager), shownPath_(file.path) {
  TargetFileRecord.id = -1;
}

TVLAction::TVLAction(TVLDBManager& manager, TVLDatabase& db, TVLActionKind kind,
                     const TVLFolder& folder, bool manual)
    : Kind(kind), ItemId(folder.id), IsFolder(true), Manual(manual), ById(false),
      FolderRecord(folder), Database(&db), manager_(manager), shownPath_(folder.path) {
  TargetFileRecord.id = -1;
}

TVLAction::TVLAction(TVLDBManager& manager, TVLDatabase& db, TVLActionKind kind, int32_t id,
                     bool isFolder, bool manual)
    : Kind(kind), ItemId(id), IsFolder(isFolder), Manual(manual), ById(true), Database(&db),
      manager_(manager) {
  TargetFileRecord.id = -1;
  // An action made from an id has no records yet; Run fills the matching one through LoadRecord.
  FileRecord.id = -1;
  FolderRecord.id = -1;
}

TVLAction::~TVLAction() = default;

// ---- state ----

TVLActionState TVLAction::State() const {
  std::lock_guard guard(lock_);
  return state_;
}

void TVLAction::SetState(TVLActionState state) {
  std::lock_guard guard(lock_);
  state_ = state;
}

void TVLAction::SetProgress(int64_t total, int64_t position) {
  std::lock_guard guard(lock_);
  total_ = total;
  position_ = position;
}

// The fields that change during the run are copied under one lock, so the path, state, position
// and total seen together belong to the same moment.
void TVLAction::GetProcessingInfo(TProcessingActionInfo& info) const {
  info.Kind = Kind;
  info.ItemId = ItemId;
  info.IsFolder = IsFolder;
  std::lock_guard guard(lock_);
  info.Path = shownPath_;
  info.Ancestors = shownAncestors_;
  info.State = state_;
  info.Position = position_;
  info.Total = total_;
}

std::string TVLAction::ShownPath() const {
  std::lock_guard guard(lock_);
  return shownPath_;
}

void TVLAction::Show() {
  std::lock_guard guard(lock_);
  // Run calls this after CollectAncestors, so the shown chain is the newly collected one.
  shownPath_ = ItemPath();
  shownAncestors_ = Ancestors;
}

void TVLAction::Abort() {
  Aborted = true;
  {
    std::lock_guard guard(lock_);
    // Under lock_ so that RunChild cannot clear child_ between the test and the call.
    if (child_) child_->Abort();
  }
  // A wait for a request looks at the flag again at once.
  WakeMainDispatcher();
}

void TVLAction::Cancel() {
  // Cancel differs from Abort only in this flag; CanResume treats both the same way.
  CancelRequested = true;
  Abort();
}

// ---- the run skeleton ----

std::string TVLAction::RecordText() const {
  return IsFolder ? FolderToText(FolderRecord) : FileToText(FileRecord);
}

std::string TVLAction::StartText() const {
  // An action made from an id has no record until Run loads it, so its start line shows the id.
  return ById ? std::to_string(ItemId) : RecordText();
}

bool TVLAction::LoadRecord() {
  // A negative result from the database means the record was not found.
  if (IsFolder) return Database->GetFolder(ItemId, FolderRecord) >= 0;
  return Database->GetFile(ItemId, FileRecord) >= 0;
}

void TVLAction::Execute() {
  const std::string kind = ActionKindName(Kind);
  Log(lcAction, 2, kind + " START " + StartText());
  SetState(asInitializing);
  // Any exception sets asError and still runs Finish once, then goes on to the caller; the queue's
  // thread logs it.
  try {
    Run();
  } catch (...) {
    SetState(asError);
    Finish();
    throw;
  }
  Finish();
}

void TVLAction::Run() {
  const std::string kind = ActionKindName(Kind);
  if (ById && !LoadRecord()) {
    Log(lcAction, 3, kind + " Source load error");
    SetState(asError);
    return;
  }
  // Its result is not checked: a failed lookup leaves fewer ancestors, and so fewer states to
  // refresh.
  CollectAncestors();
  Show();
  if (!Preconditions()) {
    Log(lcAction, 3, kind + " Init check failed");
    // A precondition that reported its failure keeps the state of its report.
    if (State() == asInitializing) SetState(asError);
    return;
  }
  // An abort that came during the preconditions ends the action before any work is done.
  if (Aborted) {
    Log(lcAction, 2, kind + " Canceled before processing");
    SetState(asCancelled);
    return;
  }
  Log(lcAction, 2, kind + " " + WorkText());
  SetState(asInProgress);
  // No listing is merged while the item changes.
  std::optional<TServerLock> serverLock;
  // The lock lives until Run returns, which covers Work; it is released before Finish refreshes
  // states.
  if (HoldsServerLock()) serverLock.emplace(manager_);
  // Checked while the lock is held, so no merged listing can change the actual side between this
  // check and Work; manual actions pass it at once.
  if (ChecksActualSide() && !(IsFolder ? IsFolderActualUnchanged() : IsFileActualUnchanged())) {
    Log(lcAction, 3, kind + (IsFolder ? " Folder Actual Changed in DB " : " File Actual Changed in DB ") +
                         RecordText());
    SetState(asError);
    return;
  }
  SetState(Work());
}

void TVLAction::Finish() {
  try {
    // Each step of the cleanup is inside the try, so a failure there is only logged, and the
    // exception Execute rethrows stays the original one.
    CloseLocalFile();
    // For file actions with a transfer type, a transfer that CanResume will not keep is removed,
    // so the next attempt starts over.
    if (TransferType() >= 0 && !IsFolder && !CanResume()) DeleteTransfer(ItemId);
    // Set by CommitWithStates, so states that were refreshed inside the action's own batch are not
    // refreshed again.
    if (!statesRefreshed_) RefreshStates();
  } catch (const std::exception& e) {
    LogException(lcAction, e);
  }
  LogCompleted(ActionKindName(Kind));
}

void TVLAction::LogCompleted(const std::string& logPrefix) {
  Log(lcAction, 2, logPrefix + " COMPLETED " + ActionStateName(State()));
}

// ---- local file ----

bool TVLAction::OpenLocalFile(const std::string& path, bool denyWrite) {
  CloseLocalFile();
  // An empty path means the record's own file under its root.
  std::string full = path.empty() ? manager_.FullPath(FileRecord.rootId, FileRecord.path) : path;
  TFSItemInfo info;
  std::string err;
  if (!FSGetItemInfo(full, true, false, err, info)) {
    ErrorText = err;
    ErrorFatal = ClassifyFileError(FSLastError(), ecAction).severity == 2;
    return false;
  }
  // A missing file is success with no Stream; IsLocalFileUnchanged then requires it to have been
  // missing at classification too.
  if (!info.Exists) return true;
  auto stream = std::make_unique<TFSFileStream>(
      full, denyWrite ? TFSFileStream::fmReadShareRead : TFSFileStream::fmRead);
  if (!stream->Valid()) {
    ErrorText = stream->ErrorText();
    ErrorFatal = stream->PermanentError();
    return false;
  }
  // Stream is set only on success, and the CloseLocalFile above has already dropped any older one.
  Stream = std::move(stream);
  return true;
}

bool TVLAction::HashLocalFile() {
  if (!Stream) return false;
  // Every hashing failure is reported as a non-fatal in-use error, so the item can be tried again.
  auto fail = [&] {
    ErrorText = FSErrorText(fseInUse);
    ErrorFatal = false;
    return false;
  };
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return fail();
  const int64_t size = Stream->Size();
  TReadBlock buffer(size, kHashBlock);
  int64_t done = 0;
  // The stream may already have been read, so hashing starts again from byte 0.
  if (Stream->Seek(0, SEEK_SET) < 0) return fail();
  for (;;) {
    if (Aborted) return fail();
    int64_t n = Stream->Read(buffer.data.get(), static_cast<int64_t>(buffer.size));
    if (n < 0) return fail();
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data.get(), static_cast<size_t>(n));
    done += n;
    // Automatic actions leave the disk to others between blocks, unless the user chose full
    // speed.
    if (!Manual && done < size && TVLThread::Throttled())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), Digest, &len);
  // A file that changed size while it was read fails here: for example, 3 MiB were expected but
  // only 2.5 MiB were read.
  if (done != size) return fail();
  return true;
}

void TVLAction::StoreMissingDigest() {
  if (!Stream || !FileRecord.local.Md5.empty()) return;
  TFSItemInfo now;
  std::string err;
  const std::string full = manager_.FullPath(FileRecord.rootId, FileRecord.path);
  // The digest is stored only when both the open stream and the file on disk still match the
  // recorded size and time, so it belongs to the recorded version.
  if (Stream->Size() != FileRecord.local.Size || !FSGetItemInfo(full, true, false, err, now) ||
      !now.Exists || now.Size != FileRecord.local.Size || now.Modified != FileRecord.local.Modified)
    return;
  TVLFile hashed = FileRecord;
  hashed.local.Md5 = MD5Text(Digest);
  TDBBatch batch(manager_, *Database);
  if (batch && manager_.ApplyFileMD5(*Database, hashed) && batch.Commit())
    Database->GetFile(FileRecord.id, FileRecord);
}

void TVLAction::CloseLocalFile() { Stream.reset(); }

bool TVLAction::IsLocalFileUnchanged() {
  TVLFile current;
  // The whole record is compared, so any change since the action was queued stops it.
  if (Database->GetFile(FileRecord.id, current) < 0 || !(current == FileRecord)) return false;
  // The file is gone: fine only when it was gone at classification too.
  if (!Stream) return !LocalExists(FileRecord);
  // Linux lets others write to a file we read: the open file must also still be the file at
  // its path, unchanged since it was opened.
  return Stream->Size() == FileRecord.local.Size && MD5Text(Digest) == FileRecord.local.Md5 &&
         Stream->Unchanged();
}

// The folder's own record: its place and its three sides. Its states follow from its items,
// so the actions of those queued before it (the files of a folder being deleted) leave it
// unchanged.
bool TVLAction::IsFolderUnchanged() {
  TVLFolder current;
  if (Database->GetFolder(FolderRecord.id, current) < 0) return false;
  // The two state fields are copied in from the action's copy, so only the place and the sides are
  // compared.
  current.state = FolderRecord.state;
  current.contentState = FolderRecord.contentState;
  return current == FolderRecord;
}

bool TVLAction::IsFileActualUnchanged() {
  // A manual action skips this check.
  if (Manual) return true;
  TVLFile current;
  return Database->GetFile(FileRecord.id, current) >= 0 &&
         SameFileSide(current.actual, FileRecord.actual, true);
}

bool TVLAction::IsFolderActualUnchanged() {
  if (Manual) return true;
  TVLFolder current;
  return Database->GetFolder(FolderRecord.id, current) >= 0 &&
         SameFolderSide(current.actual, FolderRecord.actual, true);
}

bool TVLAction::IsValidFileName(const std::string& name) {
  // Refuses an empty name, "." and "..", any of the nine listed characters, and an embedded NUL.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\"*/:<>?\\|") == std::string::npos && name.find('\0') == std::string::npos;
}

bool TVLAction::IsFileNameLengthOk(const std::string& path) {
  std::string name = path;
  // Both separators count: "a/b\c.txt" is measured as "c.txt".
  auto slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  return LocalToServerName(name).size() <= kMaxServerNameBytes;
}

bool TVLAction::IsFolderContentEmpty(bool localSide) {
  std::vector<TVLFolder> folders;
  std::vector<TVLFile> files;
  // A failed query counts as a folder that is not empty.
  if (!Database->GetSubFolders(FolderRecord.id, folders) || !Database->GetFiles(FolderRecord.id, files))
    return false;
  for (const auto& f : folders)
    if (localSide ? LocalExists(f) : ActualLive(f)) return false;
  for (const auto& f : files) {
    if (!localSide) {
      if (ActualLive(f)) return false;
      continue;
    }
    if (!LocalExists(f)) continue;
    // On the local side, a system item named desktop.ini or Thumbs.db does not make the folder
    // count as non-empty.
    if (IsSystemItem(f) && IsShellSystemName(LocalName(f))) continue;
    return false;
  }
  return true;
}

// ---- child actions ----

bool TVLAction::EnsureServerFolder(int32_t folderId) {
  // The whole chain, from the top: the service takes nothing below a folder in its recycle
  // bin, so a deleted folder higher up must come back before the ones below it.
  // The storage folder itself ends the chain and counts only when it is the one asked for.
  constexpr size_t kMaxChain = 1000;
  std::vector<TVLFolder> chain;
  for (int32_t id = folderId;;) {
    TVLFolder folder;
    if (Database->GetFolder(id, folder) < 0) return false;
    // The storage folder has an empty path; it is kept only when it is the first folder asked for.
    if (folder.path.empty() && !chain.empty()) break;
    chain.push_back(folder);
    // Parent links are followed upward; a self-parent or more than 1000 entries ends the walk, so
    // a looping chain cannot run forever. For example, C inside B inside A inside the storage
    // folder gives the chain C, B, A.
    if (folder.path.empty() || folder.parentId == folder.id || chain.size() > kMaxChain) break;
    id = folder.parentId;
  }
  // Walked in reverse, so the top folder is handled first.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const TVLFolder& folder = *it;
    const bool restore = ActualDeleted(folder);
    const bool upload = !restore && folder.actual.Valid && !folder.actual.Exists;
    // A folder that needs neither a restore nor an upload must already exist on the actual side.
    if (!restore && !upload) {
      if (!ActualExists(folder)) return false;
      continue;
    }
    const auto& make = Children ? (restore ? Children->RestoreFolder : Children->UploadFolder) : nullptr;
    if (!make) {
      Log(lcAction, 3, std::string(ActionKindName(Kind)) + " no action to " +
                           (restore ? "restore" : "upload") + " the folder " + folder.path);
      return false;
    }
    // Any result other than asDone stops the chain, because the folders below this one cannot be
    // handled.
    if (RunChild(make(*Database, folder, Manual)) != asDone) return false;
  }
  return true;
}

TVLActionState TVLAction::RunChild(std::unique_ptr<TVLAction> child) {
  if (!child) return asError;
  return RunChild(*child);
}

TVLActionState TVLAction::RunChild(TVLAction& child) {
  // The child works through the parent's connection and uses the parent's factories.
  child.Database = Database;
  child.Children = Children;
  {
    std::lock_guard guard(lock_);
    child_ = &child;
  }
  // An abort that came before the child was known still reaches it.
  if (Aborted) child.Abort();
  // The destructor clears child_ even when Execute throws, so Abort never reaches a child that has
  // gone out of scope.
  struct TClear {
    TVLAction& parent;
    ~TClear() {
      std::lock_guard guard(parent.lock_);
      parent.child_ = nullptr;
    }
  } clear{*this};
  child.Execute();
  return child.State();
}

bool TVLAction::CollectAncestors() {
  Ancestors.clear();
  if (IsFolder) return Database->GetFolderChainIds(FolderRecord, Ancestors);
  return Database->GetFileChainIds(FileRecord, Ancestors);
}

void TVLAction::RefreshStates() {
  TDBBatch batch(manager_, *Database);
  // When no batch could be opened, nothing is refreshed.
  if (batch) RefreshStatesIn();
}

TVLActionState TVLAction::CommitWithStates(TDBBatch& batch) {
  RefreshStatesIn();
  // The flag is true only after a successful commit, so after a failed one Finish refreshes states
  // again.
  statesRefreshed_ = batch.Commit();
  return statesRefreshed_ ? asDone : asError;
}

// Bottom up: the item's state and its folder's content state, then each ancestor's state and
// its parent's content state. An ancestor's own content state was computed by the step below
// it, and nothing under it changed since, so it is not computed twice.
void TVLAction::RefreshStatesIn() {
  // Work goes bottom up: the item's own state first, then each ancestor in the order of the chain.
  if (IsFolder) manager_.UpdateFolderState(*Database, ItemId);
  else manager_.UpdateFileState(*Database, ItemId);
  TVLFolder folder;
  for (int32_t id : Ancestors)
    if (Database->GetFolder(id, folder) >= 0) manager_.RefreshFolderState(*Database, folder, false);
}

// ---- failures ----

TVLActionState TVLAction::ReportFailure(int32_t id, bool isFolder, int32_t rootId,
                                        const std::string& path,
                                        const std::vector<int32_t>& chain, bool fatal,
                                        bool serverStatus, const std::string& errorText,
                                        const std::string& logPrefix) {
  ErrorText = errorText;
  ErrorFatal = fatal;
  Log(lcAction, 3, logPrefix + " Error" + (fatal ? "(fatal)" : "") + ": " + errorText);
  // A fatal failure is filed with severity 2, any other with severity 1.
  manager_.Errors().AddError(id, isFolder, errorText, ecAction, fatal ? 2 : 1,
                             manager_.FullPath(rootId, path), chain);
  SetState(serverStatus ? asErrorServerStatus : asError);
  return State();
}

TVLActionState TVLAction::ReportFileFailure(const TVLFile& file, bool fatal, bool serverStatus,
                                            const std::string& errorText,
                                            const std::string& logPrefix) {
  std::vector<int32_t> chain;
  // If the chain lookup fails, the failure is filed with a shorter chain.
  Database->GetFileChainIds(file, chain);
  return ReportFailure(file.id, false, file.rootId, file.path, chain, fatal, serverStatus,
                       errorText, logPrefix);
}

TVLActionState TVLAction::ReportFolderFailure(const TVLFolder& folder, bool fatal, bool serverStatus,
                                              const std::string& errorText,
                                              const std::string& logPrefix) {
  std::vector<int32_t> chain;
  Database->GetFolderChainIds(folder, chain);
  return ReportFailure(folder.id, true, folder.rootId, folder.path, chain, fatal, serverStatus,
                       errorText, logPrefix);
}

TVLActionState TVLAction::ReportFileSystemFailure(const std::string& logPrefix) {
  // The error code is read first, before any other call can replace it.
  const int code = FSLastError();
  const bool fatal = ClassifyFileError(code, ecAction).severity == 2;
  const std::string text = FSErrorText(code);
  return IsFolder ? ReportFolderFailure(FolderRecord, fatal, false, text, logPrefix)
                  : ReportFileFailure(FileRecord, fatal, false, text, logPrefix);
}

bool TVLAction::IsFatalDownloadStatus(int64_t code) {
  // The codes -1, 403 and 404 are not fatal; any other code is fatal unless it is a multiple of
  // 400. So 400 is not fatal, while 401 (remainder 1) and 500 (remainder 100) are.
  if (code == -1 || code == 403 || code == 404) return false;
  return code % 400 != 0;
}

// ---- server requests ----

bool TVLAction::WaitForRequest(THTTPThread* request, const std::function<bool()>& finished,
                               const std::string& logPrefix) {
  if (!request) {
    SetState(asError);
    return false;
  }
  auto& dispatcher = MainDispatcher();
  // Each pass processes the dispatcher for at most one second, and the waits go on until the
  // request finishes or the action is aborted.
  while (!dispatcher.ProcessUntil([&] { return finished() || Aborted; }, 1000)) {
  }
  // A request that finished wins over an abort that came at the same time.
  if (finished()) return true;
  SetState(asCancelling);
  request->Cancel();
  // After the cancel, the code waits for the request to finish, with no abort check, so the
  // request is settled before the action goes on.
  while (!dispatcher.ProcessUntil(finished, 1000)) {
  }
  Log(lcAction, 2, logPrefix + " Canceled while processing");
  SetState(asCancelled);
  return false;
}

bool TVLAction::WaitForRequest(TVLServerAPIThread* request, const std::string& logPrefix) {
  return WaitForRequest(request, [request] { return request->Done.load(); }, logPrefix);
}

TVLActionState TVLAction::ServerAnswered(const std::string& status, const std::string& message,
                                         const std::string& logPrefix) {
  SetState(asChecking);
  // States are refreshed before the answer is judged, including for a failure.
  RefreshStates();
  Log(lcAction, 2, std::string(ActionKindName(Kind)) + " Server status: " + status);
  if (IsSuccessStatus(status)) return RecordResult(status);
  const bool fatal = ClassifyStatus(status).severity == 2;
  // An empty message falls back to the status itself.
  const std::string text = message.empty() ? status : message;
  return IsFolder ? ReportFolderFailure(FolderRecord, fatal, true, text, logPrefix)
                  : ReportFileFailure(FileRecord, fatal, true, text, logPrefix);
}

// ---- saved transfers ----

bool TVLAction::FindResumableTransfer(const TVLFile& file, uint8_t type, int64_t& position,
                                      std::string& transferId) {
  // Reset first, so a false result always leaves position 0 and an empty id.
  position = 0;
  transferId.clear();
  TVLTransfer saved;
  if (!Database->GetTransfer(file.id, saved)) return false;
  TVLFile then;
  // Only a transfer of the same type whose snapshot still matches the current content is resumed:
  // downloads compare the actual side, uploads the local side. A stale transfer is removed.
  bool usable = saved.transferType == type && RestoreFile(saved.info, then) &&
                (type == ttDownload ? SameFileContent(then.actual, file.actual)
                                    : SameFileContent(then.local, file.local));
  if (!usable) {
    DeleteTransfer(file.id);
    return false;
  }
  position = saved.position;
  transferId = saved.transferId;
  return true;
}

void TVLAction::SaveTransfer(const TVLFile& file, const std::string& transferId, int64_t total,
                             int64_t position, uint8_t type) {
  TDBBatch batch(manager_, *Database, false);
  if (!batch) return;
  // A transfer is kept only with a positive position no larger than the total and a nonzero id;
  // otherwise it is removed. For example, position 0 removes it.
  if (position > 0 && total >= position && !transferId.empty()) {
    TVLTransfer t{file.id, transferId, type, position, NowUtc(), SnapshotFile(file)};
    if (Database->SaveTransfer(t)) Database->SetInfo(TVLDatabase::diTransferFileId, std::to_string(file.id));
    return;
  }
  Database->RemoveTransfer(file.id);
  if (Database->GetInfo(TVLDatabase::diTransferFileId) == std::to_string(file.id))
    Database->SetInfo(TVLDatabase::diTransferFileId, "");
}

void TVLAction::DeleteTransfer(int32_t fileId) {
  // Most transfers never saved a position (small files): nothing to remove, no batch to open.
  TVLTransfer saved;
  // The batch is opened only when there is a saved transfer or a marker to remove.
  if (!Database->GetTransfer(fileId, saved) &&
      Database->GetInfo(TVLDatabase::diTransferFileId) != std::to_string(fileId))
    return;
  TDBBatch batch(manager_, *Database, false);
  if (!batch) return;
  Database->RemoveTransfer(fileId);
  if (Database->GetInfo(TVLDatabase::diTransferFileId) == std::to_string(fileId))
    Database->SetInfo(TVLDatabase::diTransferFileId, "");
}

bool TVLAction::CanResume() const {
  const TVLActionState s = State();
  // An abort (the program ending, a parent stopping its child) keeps the transfer as a cancel
  // does: the next attempt checks it against the content before it resumes.
  if ((CancelRequested || Aborted) && s != asDone && s != asConflict) return true;
  // A non-fatal error keeps the transfer for the retry.
  if ((s == asError || s == asErrorServerStatus) && !ErrorFatal) return true;
  // Only Created through Cancelling count here. Done, or a fatal error, gives false, and Finish
  // then removes the transfer.
  return s < asDone;
}

}  // namespace varnel
