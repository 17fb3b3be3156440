/*
 * Carries folder changes to the server and records the answers in the database: creating,
 * updating, deleting, restoring and permanently deleting a single folder; copying or moving a
 * whole tree; and deleting a whole tree. The single-folder action checks its record in
 * Preconditions, then Work builds the attributes and creation time, sends UploadDir or DeleteDir
 * through the server object, waits with WaitForRequest, and Record writes the outcome in one
 * database batch. The tree actions create the target first and then run one child action per live
 * subfolder and file through RunChild, reading every record again just before use, because earlier
 * children and merged listings change the database meanwhile. A child's failure stops the tree and
 * its error text moves up to the tree. Deleting a tree removes the children first and the folder
 * itself last.
 */
#include "sync/ServerFolderActionsUnit.h"

#include <algorithm>

#include "core/ErrHandlingUnit.h"
#include "core/LogUnit.h"
#include "platform/Unicode.h"
#include "server/ServerUnit.h"
#include "sync/ServerFileActionsShared.h"
#include "sync/ServerFileActionsUnit.h"

namespace varnel {

using namespace detail;

namespace {

// Passed to FSErrorText in CopyFiles when the target path already holds a file with other content.
constexpr int kFileExists = 17;  // EEXIST

// An add has no record yet; id -1 marks FolderRecord as empty until LoadAddTarget finds or creates
// it.
TVLFolder NoFolder() {
  TVLFolder none;
  none.id = -1;
  return none;
}

// Runs a tree's child; a child that did not end "Done" leaves its error with the tree, so
// that the user's command shows why the tree stopped.
TVLActionState RunTreeChild(TVLAction& tree, std::unique_ptr<TVLAction> child) {
  const TVLActionState s = tree.RunChild(*child);
  // A child that ended without error text leaves the tree's own error as it was.
  if (s != asDone && !child->ErrorText.empty()) {
    tree.ErrorText = child->ErrorText;
    tree.ErrorFatal = child->ErrorFatal;
  }
  return s;
}

}  // namespace

// ---- single folder ----

TVLActUploadFolder::TVLActUploadFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                       const TVLFolder& folder, bool manual)
    : TVLAction(manager, db, akUploadFolder, folder, manual), server_(server) {}

TVLActUploadFolder::TVLActUploadFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, int32_t id,
                                       bool manual)
    : TVLAction(manager, db, akUploadFolder, id, true, manual), server_(server) {}

TVLActUploadFolder::TVLActUploadFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                       TVLActionKind kind, const TVLFolder& folder, bool manual)
    : TVLAction(manager, db, kind, folder, manual), server_(server) {}

TVLActUpdateFolder::TVLActUpdateFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                       const TVLFolder& folder, bool manual)
    : TVLActUploadFolder(server, manager, db, akUpdateFolder, folder, manual) {
  IsUpdate = true;
}

TVLActDeleteFolder::TVLActDeleteFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                       const TVLFolder& folder, bool manual)
    : TVLActUploadFolder(server, manager, db, akDeleteFolder, folder, manual) {
  // A delete is sent as an update: Work calls UploadDir with the deleted bit set, not DeleteDir.
  IsUpdate = IsDelete = true;
}

TVLActRestoreFolder::TVLActRestoreFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                         const TVLFolder& folder, bool manual)
    : TVLActUploadFolder(server, manager, db, akRestoreFolder, folder, manual) {
  IsUpdate = IsRestore = true;
}

TVLActDeletePermanentFolder::TVLActDeletePermanentFolder(TVLServer& server, TVLDBManager& manager,
                                                         TVLDatabase& db, const TVLFolder& folder, bool manual)
    : TVLActUploadFolder(server, manager, db, akDeletePermanentFolder, folder, manual) {
  // IsUpdate stays false here, but the permanent branches of Work and Record never read it.
  IsPermanent = true;
}

// syncGiven tells whether the caller chose the sync setting; if not, LoadAddTarget takes the
// target folder's.
TVLActAddFolder::TVLActAddFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db, TVLAttrs attrs,
                                 bool sync, bool syncGiven, const std::string& name, int32_t targetFolderId,
                                 bool manual)
    : TVLActUploadFolder(server, manager, db, akAddFolder, NoFolder(), manual) {
  IsAdd = true;
  FolderAttrs = attrs;
  NewFolderSync = sync;
  SyncGiven = syncGiven;
  FolderName = name;
  TargetFolderId = targetFolderId;
}

std::string TVLActUploadFolder::StartText() const {
  // An add has no record path yet, so its start text is the target id and the new name, e.g. "42
  // Photos".
  if (IsAdd) return std::to_string(TargetFolderId) + " " + FolderName;
  return TVLAction::StartText();
}

// Finds, or else creates, in one batch, the record for FolderName inside the target folder, so
// Work has a FolderRecord to upload; an existing record is used as it stands.
bool TVLActUploadFolder::LoadAddTarget() {
  TDBBatch batch(Manager(), *Database);
  TVLFolder target;
  if (!batch || Database->GetFolder(TargetFolderId, target) < 0) return false;
  const std::string rel = JoinRel(target.path, FolderName);
  const int32_t found = Database->FindFolder(target.rootId, rel, FolderRecord);
  // -2 is a database failure; any other negative answer means no record exists yet.
  if (found == -2) return false;
  if (found < 0) {
    if (!SyncGiven) NewFolderSync = target.sync;
    TVLFolderInfo info;
    info.Valid = true;
    // The new record's server side is filled in only as valid with a creation time of now; Record
    // replaces it once the service has answered.
    info.Created = NowUtc();
    if (!Manager().ApplyServerFolder(*Database, target.rootId, FolderRecord, info, rel, NewFolderSync, true,
                                     target.id))
      return false;
  }
  return batch.Commit();
}

bool TVLActUploadFolder::Preconditions() {
  const std::string kind = ActionKindName(Kind);
  if (IsAdd) {
    if (!IsValidFileName(FolderName)) {
      ErrorText = FSErrorText(fseInvalidName);
      ErrorFatal = true;
      Log(lcAction, 3, kind + " Invalid file name " + FolderName);
      return false;
    }
    if (!LoadAddTarget()) {
      Log(lcAction, 3, kind + " Source load error");
      return false;
    }
  } else if (!ById && !IsFolderUnchanged()) {
    return false;
  }
  // The base reports the cancel.
  if (Aborted) return true;
  CollectAncestors();
  // Only an automatic delete refuses a folder that still holds content; a manual one, like those
  // the tree actions start, goes ahead.
  if (Kind == akDeleteFolder && !Manual && !IsFolderContentEmpty(false)) {
    ReportFolderFailure(FolderRecord, true, false, FSErrorText(fseFolderNotEmpty),
                        kind + " Folder not empty " + FolderToText(FolderRecord));
    return false;
  }
  // Checked on the whole relative path, so a deep folder can fail even with a short name.
  if (!IsFileNameLengthOk(FolderRecord.path)) {
    ReportFolderFailure(FolderRecord, true, false, FSErrorText(fseNameTooLong),
                        "File name too long " + FolderRecord.path);
    return false;
  }
  return true;
}

TVLActionState TVLActUploadFolder::Work() {
  const std::string kind = ActionKindName(Kind);
  Log(lcAction, 2, kind + " Before server call");
  const TVLFolderInfo& actual = FolderRecord.actual;
  const TVLFolderInfo& local = FolderRecord.local;
  // Taken before the request, so Record knows whether the folder already lived on the server when
  // the add was sent.
  const bool wasLive = ActualLive(FolderRecord);
  std::unique_ptr<TVLServerSimpleThread> request;
  TVLAttrs attrs = 0;
  if (IsPermanent) {
    request = server_.DeleteDir(TVLDBManager::ServerPath(FolderRecord.rootId, FolderRecord.path));
  } else {
    // Starts from the server's attributes when they are known and merges in the comparable bits
    // from the add's attributes or the local side.
    attrs = actual.Valid ? actual.Attrs : 0;
    MergeComparableAttrs(attrs, IsAdd ? FolderAttrs : local.Attrs);
    TDateTime created = local.Created;
    // A delete keeps the server's attributes and creation time and only adds the deleted bit.
    if (IsDelete) {
      attrs = static_cast<TVLAttrs>(actual.Attrs | attrDeleted);
      created = actual.Created;
    } else {
      attrs = static_cast<TVLAttrs>(attrs & ~attrDeleted);
    }
    // An add or a plain upload first makes sure the parent exists on the server; updates, deletes
    // and restores act on a folder that is already there.
    if (!IsUpdate) EnsureServerFolder(FolderRecord.parentId);
    // A restore drops the merge above: the server's attributes without the deleted bit, with the
    // server's creation time.
    if (IsRestore) {
      attrs = static_cast<TVLAttrs>(actual.Attrs & ~attrDeleted);
      created = actual.Created;
    }
    if (IsAdd) {
      // A new folder carries its creator's attributes (a tree copy keeps the source's), as a
      // copied file does; the server's own bits stay.
      attrs = static_cast<TVLAttrs>(actual.Attrs & ~attrDeleted);
      MergeComparableAttrs(attrs, FolderAttrs);
      // Zero means unknown, so the server's time wins, then the local one, then now.
      created = actual.Created != 0 ? actual.Created : (local.Created != 0 ? local.Created : NowUtc());
    }
    // For an add the last part is FolderName's own spelling, e.g. a record at Docs/photos with
    // FolderName Photos gives Docs/Photos.
    const std::string rel =
        IsAdd ? JoinRel(ParentRel(FolderRecord.path), FolderName) : FolderRecord.path;
    request = server_.UploadDir(TVLDBManager::ServerPath(FolderRecord.rootId, rel), attrs, !Manual, IsUpdate,
                                created);
  }
  // A wait that failed or was cancelled has already set the action's state; that state is returned
  // unchanged.
  if (!WaitForRequest(request.get(), kind)) return State();
  SetState(asChecking);
  Log(lcAction, 2, kind + " Server status: " + request->Status);
  // The unexpected-status check is passed as the first flag of the failure report, and the
  // service's error text goes to the user.
  if (!IsStoredAnswer(request->Status))
    return ReportFolderFailure(FolderRecord, IsUnexpectedStatus(request->Status), true, request->ErrorText,
                               (IsPermanent ? "DeleteDir " : "UploadDir ") + FolderToText(FolderRecord) + " " +
                                   request->Status);
  // The attributes actually sent are handed on, because a folder that was new to the server takes
  // exactly those.
  return Record(attrs, wasLive);
}

TVLActionState TVLActUploadFolder::Record(TVLAttrs sentAttrs, bool wasLive) {
  TDBBatch batch(Manager(), *Database);
  if (!batch) return asError;
  if (IsPermanent) {
    const std::string full = Manager().FullPath(FolderRecord.rootId, FolderRecord.path);
    // Only an empty folder goes; one that still holds anything stays for the next pass.
    if (FSDirectoryExists(full) && !FSRemoveDir(full)) {
      const int code = FSLastError();
      ReportFolderFailure(FolderRecord, FSIsPermanentError(code), false, FSErrorText(code), "RemoveDir " + full);
      // Cancelling the batch leaves every record as it was, so the folder is still listed locally.
      batch.Cancel();
      return State();
    }
  }
  if (IsDelete || IsPermanent) {
    // Marked valid and absent, so the step below records the folder as gone on the local side.
    FolderRecord.local.Valid = true;
    FolderRecord.local.Exists = false;
  }
  if (IsRestore || IsAdd) {
    // A restore or add writes the server side from a copy of the record's actual side, marked
    // existing and not deleted.
    TVLFolderInfo actual = FolderRecord.actual;
    actual.Valid = actual.Exists = true;
    // The service keeps a live folder's attributes; a new or restored one takes what was sent.
    if (IsAdd && !wasLive) actual.Attrs = sentAttrs;
    actual.Attrs = static_cast<TVLAttrs>(actual.Attrs & ~attrDeleted);
    std::string path = FolderRecord.path;
    if (IsAdd) {
      actual.Name = FolderName;
      path = JoinRel(ParentRel(FolderRecord.path), FolderName);
    }
    TVLFolder record = FolderRecord;
    // Written to a copy so FolderRecord changes only when ApplyServerFolder succeeds.
    if (!Manager().ApplyServerFolder(*Database, record.rootId, record, actual, path, record.sync, false,
                                     record.parentId))
      return asError;
    FolderRecord = record;
  } else if (!Manager().MirrorLocalToActual(*Database, FolderRecord, IsPermanent)) {
    return asError;
  }
  return CommitWithStates(batch);
}

// ---- copy and move a tree ----

TVLActCopyFolder::TVLActCopyFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                   TVLActionKind kind, const std::string& name, const TVLFolder& targetFolder,
                                   const TVLFolder& sourceFolder, bool manual)
    : TVLAction(manager, db, kind, sourceFolder, manual), TargetFolder(targetFolder), TargetName(name),
      server_(server) {}

TVLActCopyFolder::TVLActCopyFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                   const std::string& name, const TVLFolder& targetFolder,
                                   const TVLFolder& sourceFolder, bool manual)
    : TVLActCopyFolder(server, manager, db, akCopyFolder, name, targetFolder, sourceFolder, manual) {}

TVLActMoveFolder::TVLActMoveFolder(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                   const std::string& name, const TVLFolder& targetFolder,
                                   const TVLFolder& sourceFolder, bool manual)
    : TVLActCopyFolder(server, manager, db, akMoveFolder, name, targetFolder, sourceFolder, manual) {
  IsMove = true;
}

std::string TVLActCopyFolder::StartText() const {
  return FolderToText(FolderRecord) + " / " + FolderToText(TargetFolder) + " / " + TargetName;
}

std::string TVLActCopyFolder::WorkText() const {
  return FolderRecord.path + " " + TargetFolder.path + "/" + TargetName;
}

// The target must not lie in the source's own tree (the walk would meet its own copies), and
// the name must not belong to a file there. A folder of that name is merged into: a run that
// stopped half way is finished by the next one, and no file in it is replaced by other content
// (see CopyFiles). A copy onto the source itself is refused; a move onto it is a rename that
// changes only the case.
bool TVLActCopyFolder::TargetAccepted() {
  // The chain holds the target's ancestors plus the target itself; finding the source there means
  // the target lies inside the source tree.
  std::vector<int32_t> chain;
  if (!Database->GetFolderChainIds(TargetFolder, chain)) return false;
  chain.push_back(TargetFolder.id);
  if (std::find(chain.begin(), chain.end(), FolderRecord.id) != chain.end()) return false;
  const std::string rel = JoinRel(TargetFolder.path, TargetName);
  TVLFile file;
  const int32_t fileId = Database->FindFile(TargetFolder.rootId, rel, file);
  // A file record at the path blocks only if it exists locally or lives on the server; a record
  // left over from a gone file does not.
  if (fileId == -2 || (fileId >= 0 && (LocalExists(file) || ActualLive(file)))) return false;
  const int32_t folderId = Database->FindFolderId(TargetFolder.rootId, rel);
  if (folderId == -2) return false;
  // A found folder that is the source itself is accepted only for a move; any other found folder
  // is merged into, and when none is found one is created.
  return folderId != FolderRecord.id || IsMove;
}

bool TVLActCopyFolder::Preconditions() {
  const std::string kind = ActionKindName(Kind);
  if (!IsFolderUnchanged()) return false;
  if (Aborted) return true;
  // EnsureServerFolder may first upload or restore the target's missing ancestors, so the target
  // is read again for its current state.
  if (!EnsureServerFolder(TargetFolder.id) || Database->GetFolder(TargetFolder.id, TargetFolder) < 0) {
    // A cancel that stopped the target's upload is a cancel, not a failed check.
    if (Aborted) return true;
    Log(lcAction, 3, kind + " Init2 check failed");
    return false;
  }
  // A cancel that comes after the target check still counts as a cancel, not as a failed check.
  if (Aborted) return true;
  if (!IsValidFileName(TargetName) || !TargetAccepted()) {
    Log(lcAction, 3, kind + " Init3 check failed");
    return false;
  }
  return true;
}

TVLActionState TVLActCopyFolder::Work() {
  const std::string kind = ActionKindName(Kind);
  // The child add carries the source's server attributes and its sync setting, with syncGiven true
  // so that the target folder's sync is not used instead.
  TVLActAddFolder add(server_, Manager(), *Database, FolderRecord.actual.Attrs, FolderRecord.sync, true,
                      TargetName, TargetFolder.id, Manual);
  const TVLActionState added = RunChild(add);
  if (added != asDone) {
    ErrorText = add.ErrorText;
    ErrorFatal = add.ErrorFatal;
    return added;
  }
  TVLFolder newFolder;
  // Read by the id the add ended with, whether it found an existing folder or created one.
  if (Database->GetFolder(add.FolderRecord.id, newFolder) < 0) return asError;

  std::vector<TVLFolder> subs;
  if (!Database->GetSubFolders(FolderRecord.id, subs)) return asError;
  for (const TVLFolder& listed : subs) {
    if (Aborted) {
      Log(lcAction, 2, kind + " Canceled while processing folders");
      return asCancelled;
    }
    // Read again: an earlier child or a listing merged between two children may have changed it.
    TVLFolder sub;
    if (Database->GetFolder(listed.id, sub) < 0) return asError;
    // Only what lives on the server is the server's to copy.
    if (!ActualLive(sub)) continue;
    // Read again before each child, because an earlier child may have updated the new folder's
    // record.
    if (Database->GetFolder(newFolder.id, newFolder) < 0) return asError;
    std::unique_ptr<TVLAction> child;
    // A move recurses as a move, so each subfolder's source is deleted by its own child once its
    // contents are gone.
    if (IsMove)
      child = std::make_unique<TVLActMoveFolder>(server_, Manager(), *Database, LastRelPart(sub.path), newFolder,
                                                 sub, Manual);
    else
      child = std::make_unique<TVLActCopyFolder>(server_, Manager(), *Database, LastRelPart(sub.path), newFolder,
                                                 sub, Manual);
    const TVLActionState s = RunTreeChild(*this, std::move(child));
    if (s != asDone) return s;
  }
  const TVLActionState files = CopyFiles(newFolder);
  if (files != asDone) return files;
  // Moving into the same parent under a name equal but for case is a case-only rename, e.g.
  // Docs/photos to Photos in Docs; the source is then the target itself, so it is not deleted.
  if (IsMove && !(TargetFolder.id == FolderRecord.parentId &&
                  SameTextNoCase(LastRelPart(FolderRecord.path), TargetName)))
    return DeleteSource();
  return asDone;
}

TVLActionState TVLActCopyFolder::CopyFiles(const TVLFolder& newFolder) {
  const std::string kind = ActionKindName(Kind);
  std::vector<TVLFile> files;
  if (!Database->GetFiles(FolderRecord.id, files)) return asError;
  for (const TVLFile& listed : files) {
    if (Aborted) {
      Log(lcAction, 2, kind + " Canceled while processing files");
      return asCancelled;
    }
    TVLFile file;
    TVLFolder target;
    // Both records are read again, since an earlier child may have renamed the file or changed the
    // target folder.
    if (Database->GetFile(listed.id, file) < 0 || Database->GetFolder(newFolder.id, target) < 0) return asError;
    if (!ActualLive(file)) continue;
    const std::string name = LastRelPart(file.path);
    TVLFile there;
    const int32_t found = Database->FindFile(target.rootId, JoinRel(target.path, name), there);
    if (found == -2) return asError;
    // A different record at the target path that exists on either side blocks the copy, unless it
    // already holds this content.
    if (found >= 0 && there.id != file.id && (LocalExists(there) || ActualLive(there))) {
      // The same content means a server copy with equal size and digest and, if a local copy
      // exists, a local digest equal to the server's.
      const bool same = ActualLive(there) && there.actual.Size == file.actual.Size &&
                        there.actual.Md5 == file.actual.Md5 &&
                        (!LocalExists(there) || there.local.Md5 == there.actual.Md5);
      if (!same)
        return ReportFileFailure(file, true, false, FSErrorText(kFileExists),
                                 kind + " Target holds another file " + FileToText(there));
      // A copy made by an earlier run; a move still has to mark its source deleted.
      if (!IsMove) continue;
    }
    std::unique_ptr<TVLAction> child;
    if (IsMove)
      child = std::make_unique<TVLActMoveFile>(server_, Manager(), *Database, name, target, file, Manual);
    else
      child = std::make_unique<TVLActCopyFile>(server_, Manager(), *Database, name, target, file, Manual);
    const TVLActionState s = RunTreeChild(*this, std::move(child));
    if (s != asDone) return s;
  }
  return asDone;
}

// The source goes only when nothing live is left in it: a file a listing brought in meanwhile
// was not moved, and the next run moves it.
TVLActionState TVLActCopyFolder::DeleteSource() {
  const std::string kind = ActionKindName(Kind);
  // Read again so that the emptiness check sees the results of all the children and of any listing
  // merged meanwhile.
  if (Database->GetFolder(FolderRecord.id, FolderRecord) < 0) return asError;
  if (!IsFolderContentEmpty(false))
    return ReportFolderFailure(FolderRecord, false, false, FSErrorText(fseFolderNotEmpty),
                               kind + " Folder not empty " + FolderToText(FolderRecord));
  // Run as manual (true), so that TVLActUploadFolder::Preconditions does not refuse the folder for
  // still having content.
  return RunTreeChild(*this, std::make_unique<TVLActDeleteFolder>(server_, Manager(), *Database, FolderRecord, true));
}

// ---- delete a tree ----

TVLActDeleteCompleteFolder::TVLActDeleteCompleteFolder(TVLServer& server, TVLDBManager& manager,
                                                       TVLDatabase& db, TVLActionKind kind,
                                                       const TVLFolder& folder, bool manual)
    : TVLAction(manager, db, kind, folder, manual), server_(server) {}

TVLActDeleteCompleteFolder::TVLActDeleteCompleteFolder(TVLServer& server, TVLDBManager& manager,
                                                       TVLDatabase& db, const TVLFolder& folder, bool manual)
    : TVLActDeleteCompleteFolder(server, manager, db, akDeleteFolder, folder, manual) {}

TVLActDeletePermanentCompleteFolder::TVLActDeletePermanentCompleteFolder(TVLServer& server,
                                                                         TVLDBManager& manager,
                                                                         TVLDatabase& db,
                                                                         const TVLFolder& folder, bool manual)
    : TVLActDeleteCompleteFolder(server, manager, db, akDeletePermanentFolder, folder, manual) {
  IsPermanent = true;
}

// No other check is needed here; each child checks its own record.
bool TVLActDeleteCompleteFolder::Preconditions() { return IsFolderUnchanged(); }

TVLActionState TVLActDeleteCompleteFolder::Work() {
  const std::string kind = ActionKindName(Kind);
  std::vector<TVLFolder> subs;
  // Subfolders go first, then files, then the folder itself, so that every delete meets a folder
  // already emptied by its children.
  if (!Database->GetSubFolders(FolderRecord.id, subs)) return asError;
  for (const TVLFolder& listed : subs) {
    if (Aborted) {
      Log(lcAction, 2, kind + " Canceled while processing folders");
      return asCancelled;
    }
    TVLFolder sub;
    if (Database->GetFolder(listed.id, sub) < 0) return asError;
    // Nothing to delete on either side.
    if (!ExistsAnywhere(sub)) continue;
    // A plain delete skips a subfolder already absent locally and already deleted on the server; a
    // permanent delete still removes it.
    if (!IsPermanent && sub.local.Valid && !sub.local.Exists && ActualDeleted(sub)) continue;
    std::unique_ptr<TVLAction> child;
    if (IsPermanent)
      child = std::make_unique<TVLActDeletePermanentCompleteFolder>(server_, Manager(), *Database, sub, Manual);
    else
      child = std::make_unique<TVLActDeleteCompleteFolder>(server_, Manager(), *Database, sub, Manual);
    const TVLActionState s = RunTreeChild(*this, std::move(child));
    if (s != asDone) return s;
  }
  std::vector<TVLFile> files;
  if (!Database->GetFiles(FolderRecord.id, files)) return asError;
  for (const TVLFile& listed : files) {
    if (Aborted) {
      Log(lcAction, 2, kind + " Canceled while processing files");
      return asCancelled;
    }
    TVLFile file;
    if (Database->GetFile(listed.id, file) < 0) return asError;
    if (!ExistsAnywhere(file)) continue;
    // Likewise a plain delete skips a file deleted on both sides, while a permanent delete removes
    // it from the server for good.
    if (!IsPermanent && DeletedBothSides(file)) continue;
    std::unique_ptr<TVLAction> child;
    if (IsPermanent)
      child = std::make_unique<TVLActDeletePermanentFile>(server_, Manager(), *Database, file, Manual);
    else
      child = std::make_unique<TVLActDeleteFile>(server_, Manager(), *Database, file, Manual);
    const TVLActionState s = RunTreeChild(*this, std::move(child));
    if (s != asDone) return s;
  }
  // A live item a listing brought in meanwhile keeps the folder until the next run deletes it too.
  if (Database->GetFolder(FolderRecord.id, FolderRecord) < 0) return asError;
  if (!IsFolderContentEmpty(false))
    return ReportFolderFailure(FolderRecord, false, false, FSErrorText(fseFolderNotEmpty),
                               kind + " Folder not empty " + FolderToText(FolderRecord));
  // Run as manual (true), so that the content check in TVLActUploadFolder::Preconditions cannot
  // refuse the final delete.
  if (IsPermanent)
    return RunTreeChild(*this, std::make_unique<TVLActDeletePermanentFolder>(server_, Manager(), *Database, FolderRecord, true));
  return RunTreeChild(*this, std::make_unique<TVLActDeleteFolder>(server_, Manager(), *Database, FolderRecord, true));
}

// ---- children of EnsureServerFolder ----

TVLChildActions MakeFolderChildActions(TVLServer& server, TVLDBManager& manager) {
  // The factories hold references to server and manager, so both must outlive the returned struct
  // and every action it makes.
  TVLChildActions children;
  children.RestoreFolder = [&server, &manager](TVLDatabase& db, const TVLFolder& folder, bool manual) {
    return std::unique_ptr<TVLAction>(std::make_unique<TVLActRestoreFolder>(server, manager, db, folder, manual));
  };
  children.UploadFolder = [&server, &manager](TVLDatabase& db, const TVLFolder& folder, bool manual) {
    return std::unique_ptr<TVLAction>(std::make_unique<TVLActUploadFolder>(server, manager, db, folder, manual));
  };
  return children;
}

}  // namespace varnel
