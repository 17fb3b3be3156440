// The copy and move actions of sync/ServerFileActionsUnit.h.
#include "core/ErrHandlingUnit.h"
#include "core/LogUnit.h"
#include "core/PerfCounterUnit.h"
#include "server/ServerUnit.h"
#include "sync/ServerFileActionsShared.h"
#include "sync/ServerFileActionsUnit.h"

namespace varnel {

using namespace detail;

// ---- copy and move on the server ----

TVLActCopyFile::TVLActCopyFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                               TVLActionKind kind, const std::string& name,
                               const TVLFolder& targetFolder, const TVLFile& sourceFile, bool manual)
    : TVLAction(manager, db, kind, sourceFile, manual), TargetFolder(targetFolder), TargetName(name),
      server_(server) {}

TVLActCopyFile::TVLActCopyFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                               const std::string& name, const TVLFolder& targetFolder,
                               const TVLFile& sourceFile, bool manual)
    : TVLActCopyFile(server, manager, db, akCopyFile, name, targetFolder, sourceFile, manual) {}

// The upload form: ForUpload makes Preconditions, Work and Record take the attributes and times
// from NewLocalSide instead of from the source record.
TVLActCopyFile::TVLActCopyFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                               const std::string& name, const TVLFolder& targetFolder,
                               const TVLFile& sourceFile, const TVLFileInfo& newLocalSide, bool manual)
    : TVLActCopyFile(server, manager, db, akCopyFile, name, targetFolder, sourceFile, manual) {
  NewLocalSide = newLocalSide;
  ForUpload = true;
}

// IsMove is passed to the server's CopyFile. It also makes Record mark the source record deleted
// when the target is a different record.
TVLActMoveFile::TVLActMoveFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                               const std::string& name, const TVLFolder& targetFolder,
                               const TVLFile& sourceFile, bool manual)
    : TVLActCopyFile(server, manager, db, akMoveFile, name, targetFolder, sourceFile, manual) {
  IsMove = true;
}

// Checks run in order and stop at the first failure. A name that is too long is reported through
// ReportFileFailure, while an invalid name only sets ErrorText and ErrorFatal and is logged. If
// the target already has a record, that record is reused. Otherwise a placeholder record is
// written and committed in its own batch before the server call, so Work and Record have a target
// record to work with.
bool TVLActCopyFile::Preconditions() {
  const std::string kind = ActionKindName(Kind);
  if (!IsFileNameLengthOk(TargetName)) {
    ReportFileFailure(FileRecord, true, false, FSErrorText(fseNameTooLong), "File name too long " + TargetName);
    return false;
  }
  if (!IsValidFileName(TargetName)) {
    ErrorText = FSErrorText(fseInvalidName);
    ErrorFatal = true;
    Log(lcAction, 3, kind + " Invalid file name " + TargetName);
    return false;
  }
  // The size check below is skipped once the action is aborted, but the target folder is still
  // read again.
  EnsureServerFolder(TargetFolder.id);
  if (!Aborted) {
    std::string message;
    if (!server_.CheckUploadSize(FileRecord.actual.Size, message)) {
      ReportFileFailure(FileRecord, true, false, message,
                        "File too large " + FileRecord.path + " " + std::to_string(FileRecord.actual.Size));
      return false;
    }
  }
  // The folder may have been created on the server just now: its record is read again.
  if (Database->GetFolder(TargetFolder.id, TargetFolder) < 0) return false;
  const std::string targetRel = JoinRel(TargetFolder.path, TargetName);
  const int32_t found = Database->FindFile(TargetFolder.rootId, targetRel, TargetFileRecord);
  // FindFile answers -2 on a database error and an id of 0 or more when the record exists; any
  // other negative value means no record.
  if (found == -2) return false;
  if (found >= 0) return true;
  TVLFileInfo info;
  if (ForUpload) {
    info = NewLocalSide;
    info.Exists = false;
  } else {
    info.Valid = true;
    info.Attrs = FileRecord.actual.Attrs;
    info.Created = NowUtc();
    info.Modified = FileRecord.actual.Modified;
  }
  // The placeholder says that no content is there yet: an empty digest and size -1, whichever side
  // the other fields came from.
  info.Md5.clear();
  info.Size = -1;
  TDBBatch batch(Manager(), *Database);
  // Short-circuit order: with no batch, nothing is applied, and Commit runs only after
  // ApplyServerFile succeeded.
  return batch &&
         Manager().ApplyServerFile(*Database, TargetFolder.rootId, TargetFileRecord, 0, info, targetRel,
                                   TargetFolder.sync, true, TargetFolder.id) &&
         batch.Commit();
}

TVLActionState TVLActCopyFile::Work() {
  const std::string kind = ActionKindName(Kind);
  Log(lcAction, 2, kind + " Before server call");
  // The target is the source's own record, so the server updates that file in place instead of
  // copying it.
  const bool sameRecord = TargetFileRecord.id == FileRecord.id;
  const TVLFileInfo& source = FileRecord.actual;
  // A copy is a new file; a rename of the item itself keeps its creation time.
  created_ = ForUpload ? NewLocalSide.Created : sameRecord ? source.Created : NowUtc();
  // The deleted flag is cleared so that a copy is never created already marked deleted.
  const TVLAttrs attrs = ForUpload ? NewLocalSide.Attrs : static_cast<TVLAttrs>(source.Attrs & ~attrDeleted);
  const TDateTime modified = ForUpload ? NewLocalSide.Modified : source.Modified;
  std::unique_ptr<TVLServerAPIThread> request;
  std::string newName;
  {
    TPerformanceScope perf(piCopyFileCall);
    if (sameRecord) {
      request = server_.UpdateFile(TVLDBManager::ServerPath(FileRecord.rootId, FileRecord.path), source.Md5,
                                   attrs, modified, created_, source.Size);
    } else {
      // Only a target with live content passes its size and digest to CopyFile; otherwise the call
      // gets -1 and an empty digest.
      const bool targetLive = ActualLive(TargetFileRecord);
      request = server_.CopyFile(TVLDBManager::ServerPath(FileRecord.rootId, FileRecord.path), source.Md5,
                                 attrs, modified, created_, IsMove,
                                 targetLive ? TargetFileRecord.actual.Size : -1,
                                 targetLive ? TargetFileRecord.actual.Md5 : std::string(),
                                 TVLDBManager::ServerPath(TargetFileRecord.rootId, TargetFileRecord.path),
                                 source.Size);
    }
    // When the wait fails, the state set during the wait is returned and nothing is recorded.
    if (!WaitForRequest(request.get(), kind)) return State();
  }
  // Only a copy request carries a new name; after UpdateFile, newName stays empty.
  if (auto* copy = dynamic_cast<TVLServerCopyFileThread*>(request.get())) newName = copy->NewName;
  SetState(asChecking);
  RefreshStates();
  Status = request->Status;
  Log(lcAction, 2, kind + " Server status: " + Status);
  // Any answer other than a stored one is reported against the target record; it is fatal only
  // when the status is unexpected.
  if (!IsStoredAnswer(Status))
    return ReportFileFailure(TargetFileRecord, IsUnexpectedStatus(Status), true, request->ErrorText,
                             "CopyFile " + FileToText(FileRecord) + " " + FileToText(TargetFileRecord) + " " +
                                 Status);
  return Record(newName, sameRecord);
}

TVLActionState TVLActCopyFile::Record(const std::string& newName, bool sameRecord) {
  // "OkWithRename" means the server stored the file under another name. That name is converted and
  // must pass IsSafeServerName before anything is written.
  const bool renamed = IsStatus(Status, "OkWithRename");
  const std::string name = renamed ? ServerToLocalName(newName) : TargetName;
  if (!IsSafeServerName(name)) {
    Log(lcAction, 3, std::string(ActionKindName(Kind)) + " refused the server's new name \"" + newName + "\"");
    return asError;
  }
  TVLFileInfo info;
  // The target record now holds the source's digest and size, with the creation time Work chose.
  info.Valid = info.Exists = true;
  info.Md5 = FileRecord.actual.Md5;
  info.Size = FileRecord.actual.Size;
  info.Attrs = ForUpload ? NewLocalSide.Attrs : static_cast<TVLAttrs>(FileRecord.actual.Attrs & ~attrDeleted);
  info.Created = created_;
  info.Modified = ForUpload ? NewLocalSide.Modified : FileRecord.actual.Modified;
  info.Name = name;
  const std::string path = JoinRel(TargetFolder.path, name);
  TDBBatch batch(Manager(), *Database);
  if (!batch) return asError;
  TVLFile target = TargetFileRecord;
  if (!Manager().ApplyServerFile(*Database, TargetFolder.rootId, target, target.serverModified, info, path,
                                 TargetFolder.sync, false, TargetFolder.id))
    return asError;
  ResultFileRecord = target;
  // The move's removal of the source is written in the same batch as the target, so the two commit
  // together or not at all. A sameRecord move was already changed in place.
  if (IsMove && !sameRecord) {
    TVLFile source;
    TVLFolder folder;
    // The source is read again so that its current state and its folder's sync flag are used.
    if (Database->GetFile(FileRecord.id, source) < 0 || Database->GetFolder(source.parentId, folder) < 0)
      return asError;
    TVLFileInfo gone = source.actual;
    gone.Attrs = static_cast<TVLAttrs>(gone.Attrs | attrDeleted);
    if (!Manager().ApplyServerFile(*Database, source.rootId, source, source.serverModified, gone, source.path,
                                   folder.sync, false, folder.id))
      return asError;
  }
  const TVLActionState end = CommitWithStates(batch);
  // This parses as (end == asDone && renamed) ? asConflict : end. A successful copy under a
  // server-chosen name therefore ends as a conflict.
  return end == asDone && renamed ? asConflict : end;
}

}  // namespace varnel
