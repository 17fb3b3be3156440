/*
 * Runs the server-side file actions: uploading or adding a file, updating its attributes and
 * times, moving it to the trash, deleting it for good, and restoring it. Each action runs
 * Preconditions first, which opens and hashes the local file and checks it against the record.
 * Work then makes the server request, waits for it and checks the status word. Record then writes
 * the outcome through a TDBBatch that ends in CommitWithStates. Before sending content, an upload
 * tries a server-side copy from a live file with the same digest and size. A rename answer from
 * the service moves the local file to the new name and ends the action as asConflict.
 */
#include "sync/ServerFileActionsUnit.h"

#include <cstdio>
#include <optional>

#include "core/ErrHandlingUnit.h"
#include "core/LogUnit.h"
#include "core/PerfCounterUnit.h"
#include "platform/Hash.h"
#include "platform/Unicode.h"
#include "server/ServerUnit.h"
#include "server/UploadUnit.h"
#include "sync/ScanUnit.h"
#include "sync/ServerFileActionsShared.h"

namespace varnel {

// Joins three parts with underscores and adds ".dwn": the 64-bit hash of the target path as 16
// zero-padded uppercase hex digits, the MD5 text, and the size. A size of 1024 gives "<16
// hex>_<md5>_1024.dwn". The name depends only on path, digest and size, so the same download maps
// to the same partial file.
std::string PartialDownloadName(const std::string& targetPath, const std::string& md5, int64_t size) {
  // Sixteen hex digits plus the terminating zero.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llX",
                static_cast<unsigned long long>(HashStr64(targetPath, true)));
  return std::string(hash) + "_" + md5 + "_" + std::to_string(size) + ".dwn";
}

namespace detail {

// A success that changed the server: "NoSlot", a success word for other calls, stored nothing,
// so recording it as done would claim a version the server does not hold.
bool IsStoredAnswer(const std::string& status) {
  return IsSuccessStatus(status) && !IsStatus(status, "NoSlot");
}

// Returns everything before the last backslash: "a\b\c.txt" gives "a\b". A top-level name such as
// "c.txt" has no backslash and yields an empty string.
std::string ParentRel(const std::string& rel) {
  auto slash = rel.rfind('\\');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// An empty folder means the top level, so no leading backslash is added: ("", "x") gives "x" and
// ("a", "x") gives "a\x".
std::string JoinRel(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "\\" + name;
}

// The counterpart of ParentRel: "a\b\c.txt" gives "c.txt", and a path with no backslash is
// returned whole.
std::string LastRelPart(const std::string& rel) {
  auto slash = rel.rfind('\\');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// A name the service hands back may only name an item in the folder it was sent for.
bool IsSafeServerName(const std::string& localName) {
  // The service's name is held to the rules for a single local file name, so it cannot carry a
  // path into another folder.
  return TVLAction::IsValidFileName(localName);
}

TVLAttrs MergedAttrs(const TVLFile& file) {
  // With no server side the attributes start from zero. The deleted mark is cleared so that an
  // update never carries it by accident.
  TVLAttrs attrs = ActualExists(file) ? static_cast<TVLAttrs>(file.actual.Attrs & ~attrDeleted) : 0;
  // Local bits are merged only when the local file exists, so a missing local side leaves the
  // server's attributes as they are.
  if (LocalExists(file)) MergeComparableAttrs(attrs, file.local.Attrs);
  return attrs;
}

}  // namespace detail

using namespace detail;

// ---- upload ----

TVLActUploadFile::TVLActUploadFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                   const TVLFile& file, bool manual)
    : TVLAction(manager, db, akUploadFile, file, manual), server_(server) {}

TVLActUploadFile::TVLActUploadFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                   int32_t id, bool manual)
    : TVLAction(manager, db, akUploadFile, id, false, manual), server_(server) {}

// Lets subclasses such as TVLActAddFile pass their own action kind.
TVLActUploadFile::TVLActUploadFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                   TVLActionKind kind, const TVLFile& file, bool manual)
    : TVLAction(manager, db, kind, file, manual), server_(server) {}

// An add has no record yet, so it starts from a placeholder with id -1. LoadAddTarget replaces
// FileRecord during Preconditions.
TVLActAddFile::TVLActAddFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                             const std::string& name, const std::string& sourcePath,
                             int32_t targetFolderId)
    : TVLActUploadFile(server, manager, db, akAddFile, [] {
        TVLFile none;
        none.id = -1;
        return none;
      }(), true) {
  IsAdd = true;
  FileName = name;
  SourcePath = sourcePath;
  TargetFolderId = targetFolderId;
}

std::string TVLActUploadFile::StartText() const {
  // An add is described by its source path, item id and new name, since there is no record to
  // print yet.
  if (IsAdd) return SourcePath + " " + std::to_string(ItemId) + " " + FileName;
  return TVLAction::StartText();
}

// Finds the record at the target folder path plus FileName, or creates one, inside one batch. The
// result is true only when the batch commits.
bool TVLActUploadFile::LoadAddTarget() {
  TDBBatch batch(Manager(), *Database);
  TVLFolder folder;
  if (!batch || Database->GetFolder(TargetFolderId, folder) < 0) return false;
  const std::string rel = JoinRel(folder.path, FileName);
  int32_t found = Database->FindFile(folder.rootId, rel, FileRecord);
  // FindFile returning -2 aborts the add. Any other negative value means no record exists at that
  // path yet.
  if (found == -2) return false;
  if (found < 0) {
    TVLFileInfo info;
    info.Valid = true;
    // The new record gets size -1 and the current time as both created and modified until Record
    // writes the uploaded side.
    info.Size = -1;
    info.Created = info.Modified = NowUtc();
    if (!Manager().ApplyServerFile(*Database, folder.rootId, FileRecord, 0, info, rel, folder.sync,
                                   true, folder.id))
      return false;
  }
  return batch.Commit();
}

bool TVLActUploadFile::Preconditions() {
  const std::string kind = ActionKindName(Kind);
  // An add checks its name and loads its target before any step that reads FileRecord, because
  // until then FileRecord is only the placeholder.
  if (IsAdd) {
    if (!IsValidFileName(FileName)) {
      ErrorText = FSErrorText(fseInvalidName);
      ErrorFatal = true;
      Log(lcAction, 3, kind + " Invalid file name " + FileName);
      return false;
    }
    if (!LoadAddTarget()) {
      Log(lcAction, 3, kind + " Source load error");
      return false;
    }
    CollectAncestors();
  }
  EnsureServerFolder(FileRecord.parentId);
  // A restricted account stops the action before the local file is opened, and the failure is
  // reported as fatal.
  if (server_.SettingsObject().AccountRestricted) {
    const std::string text = server_.FailedPaymentText();
    ReportFileFailure(FileRecord, true, true, text, "FailedPayment " + text);
    return false;
  }
  const std::string path = IsAdd ? SourcePath : FileRecord.path;
  if (!IsFileNameLengthOk(path)) {
    ReportFileFailure(FileRecord, true, false, FSErrorText(fseNameTooLong), "File name too long " + path);
    return false;
  }
  // An add opens its source path; an existing file passes an empty path.
  if (!OpenLocalFile(IsAdd ? SourcePath : std::string(), false)) {
    ReportFileFailure(FileRecord, ErrorFatal, true, ErrorText,
                      kind + " CreateFile fail " + FileToText(FileRecord) + " " + ErrorText);
    return false;
  }
  // The size limit is checked only when an open stream exists.
  if (Stream) {
    std::string message;
    if (!server_.CheckUploadSize(Stream->Size(), message)) {
      ReportFileFailure(FileRecord, true, false, message,
                        "File too large " + path + " " + std::to_string(Stream->Size()));
      return false;
    }
  }
  if (!HashLocalFile()) {
    ReportFileFailure(FileRecord, ErrorFatal, true, ErrorText,
                      kind + " MD5 fail " + FileToText(FileRecord) + " " + ErrorText);
    return false;
  }
  // An add has no earlier scan to compare against. An existing file also stores a digest it lacked
  // and must still match its record, or the upload does not start.
  if (IsAdd) return true;
  StoreMissingDigest();
  return IsLocalFileUnchanged();
}

bool TVLActUploadFile::LocalFileChangedSinceHash() const {
  // Reports a change when no stream is open, when the stream itself reports one, or when its size
  // differs from the size that was sent. Work and Record use it to tell whether the disk still
  // holds what the server stored.
  return !Stream || !Stream->Unchanged() || Stream->Size() != NewLocalSide.Size;
}

TVLActionState TVLActUploadFile::Work() {
  const std::string kind = ActionKindName(Kind);
  Log(lcAction, 2, kind + ": " + FileToText(FileRecord));
  if (!IsAdd) {
    // Fills the resume position and transfer id from an interrupted upload of this record. An add
    // never resumes.
    FindResumableTransfer(FileRecord, ttUpload, ResumePosition, TransferId);
    SetProgress(FileRecord.local.Size, ResumePosition);
  }
  if (IsAdd) {
    TFSItemInfo info;
    std::string err;
    if (!FSGetItemInfo(SourcePath, true, false, err, info) || !info.Exists)
      return ReportFileFailure(FileRecord, false, false, err.empty() ? FSErrorText(fsePathNotFound) : err,
                               "ScanFile " + SourcePath);
    // An add builds its local side from a fresh scan of the source plus the digest computed in
    // Preconditions.
    NewLocalSide.Valid = NewLocalSide.Exists = true;
    NewLocalSide.Md5 = MD5Text(Digest);
    NewLocalSide.Size = Stream->Size();
    // Follows the same rule as MergedAttrs, using the freshly scanned source attributes in place
    // of the record's local side.
    NewLocalSide.Attrs = ActualExists(FileRecord)
                             ? static_cast<TVLAttrs>(FileRecord.actual.Attrs & ~attrDeleted)
                             : TVLAttrs{0};
    MergeComparableAttrs(NewLocalSide.Attrs, info.Attributes);
    // Keeps the server's creation time when a server version exists, and otherwise uses the
    // current time.
    NewLocalSide.Created = ActualExists(FileRecord) ? FileRecord.actual.Created : NowUtc();
    NewLocalSide.Modified = info.Modified;
    NewLocalSide.Name = FileName;
  } else {
    NewLocalSide = FileRecord.local;
  }

  TVLActionState copied;
  // When a copy was tried, its outcome ends the action. A false return means the content must be
  // sent.
  if (TryServerCopy(copied)) return copied;
  if (Aborted) {
    Log(lcAction, 2, kind + " Canceled before server call");
    return asCancelled;
  }

  Log(lcAction, 2, kind + " Before server call");
  std::unique_ptr<TVLServerUploadThread> upload;
  {
    TPerformanceScope perf(piUploadFileCall, "", NewLocalSide.Size);
    // With a server version present, its size and digest name the version being replaced.
    // Otherwise -1 and an empty digest are sent.
    const bool previous = ActualExists(FileRecord);
    upload = server_.UploadFile(
        TVLDBManager::ServerPath(FileRecord.rootId, IsAdd ? JoinRel(ParentRel(FileRecord.path), FileName)
                                                          : FileRecord.path),
        NewLocalSide.Size, NewLocalSide.Md5, previous ? FileRecord.actual.Size : -1,
        previous ? FileRecord.actual.Md5 : std::string(), NewLocalSide.Created, NewLocalSide.Modified,
        NewLocalSide.Attrs, *Stream, ResumePosition, TransferId,
        [this](const std::string& uploadId, int64_t position, int64_t size) {
          // A finished upload has nothing to resume: its record would only be written to be
          // removed when the action ends.
          if (!IsAdd && !(size > 0 && position == size)) SaveTransfer(FileRecord, uploadId, size, position, ttUpload);
        },
        [this](TWorkMode, int64_t position, int64_t size) {
          // Returning false asks the upload to stop once the action has been aborted.
          SetProgress(size, position);
          return !Aborted.load();
        },
        !Manual);
    // If the wait does not end normally, the action returns whatever state it holds at that point.
    if (!WaitForRequest(upload.get(), kind)) return State();
  }
  SetState(asChecking);
  RefreshStates();
  const std::string status = upload->Status;
  Log(lcAction, 2, kind + " Server status: " + status);

  // The service checked the whole content against the digest sent, so a success stored exactly
  // what was hashed; a failure after the file changed must not resume the old content.
  if (LocalFileChangedSinceHash()) {
    Log(lcAction, 3, kind + " Local file changed during upload " + FileToText(FileRecord));
    // The saved transfer points at content no longer on disk, so it is dropped even when the
    // upload succeeded.
    if (!IsAdd) DeleteTransfer(FileRecord.id);
    // A success still goes on to Record, which keeps the newer local side the scan has seen.
    if (!IsStoredAnswer(status)) return asError;
  }
  if (!IsStoredAnswer(status)) {
    // The version on the server is not the one this upload replaces: its upload is void.
    if (IsStatus(status, "VersionConflict") && !IsAdd) DeleteTransfer(FileRecord.id);
    // Only an unexpected status makes the failure fatal, and the reported state becomes the
    // action's result.
    return ReportFileFailure(FileRecord, IsUnexpectedStatus(status), true, upload->ErrorText,
                             kind + " " + FileToText(FileRecord) + " " + status);
  }
  // The new name matters only for an "OkWithRename" answer.
  return Record(status, upload->NewName);
}

bool TVLActUploadFile::TryServerCopy(TVLActionState& state) {
  // A copy is tried only when a server record exists but is not live and the content is not empty.
  if (!FileRecord.actual.Valid || ActualLive(FileRecord) || NewLocalSide.Size <= 0) return false;
  std::vector<TVLFile> found;
  // Looks at no more than 10 records with the same digest and size. The first live one other than
  // this record becomes the source.
  if (!Database->FindFilesByContent(NewLocalSide.Md5, false, 10, found, NewLocalSide.Size)) return false;
  const TVLFile* source = nullptr;
  for (const auto& f : found)
    if (f.id != FileRecord.id && ActualLive(f)) {
      source = &f;
      break;
    }
  TVLFolder folder;
  if (!source || Database->GetFolder(FileRecord.parentId, folder) < 0) return false;
  const std::string kind = ActionKindName(Kind);
  Log(lcAction, 2, kind + " Trying copy file " + FileToText(*source));
  const std::string name = IsAdd ? FileName : LastRelPart(FileRecord.path);
  TVLActCopyFile child(server_, Manager(), *Database, name, folder, *source, NewLocalSide, Manual);
  const TVLActionState s = RunChild(child);
  if (s == asError || s == asErrorServerStatus) {
    if (child.ErrorFatal) return false;  // the upload sends the content instead
    // A non-fatal copy error fails this action without falling back to a full upload.
    state = ReportFileFailure(FileRecord, false, false, child.ErrorText,
                              "Copy File failed " + FileToText(*source));
    return true;
  }
  // The copy made the server hold this very content at this path: the record agrees now.
  if (s == asDone && !IsAdd) {
    TDBBatch batch(Manager(), *Database);
    TVLFile current;
    // Re-reads the record because the copy wrote to it. This action's hashed local side is kept so
    // that mirroring marks the file as synced.
    if (!batch || Database->GetFile(FileRecord.id, current) < 0) {
      state = asError;
      return true;
    }
    current.local = FileRecord.local;
    FileRecord = current;
    state = Manager().MirrorLocalToActual(*Database, FileRecord, false) ? CommitWithStates(batch) : asError;
    return true;
  }
  // Every other outcome passes through unchanged, including done for an add and a cancel.
  state = s;
  return true;
}

TVLActionState TVLActUploadFile::Record(const std::string& status, const std::string& newName) {
  if (IsStatus(status, "OkWithRename")) return RecordRename(newName);
  TDBBatch batch(Manager(), *Database);
  if (!batch) return asError;
  // An add records the uploaded side as the server file in its folder.
  if (IsAdd) {
    TVLFolder folder;
    if (Database->GetFolder(FileRecord.parentId, folder) < 0 ||
        !Manager().ApplyServerFile(*Database, FileRecord.rootId, FileRecord, FileRecord.serverModified,
                                   NewLocalSide, FileRecord.path, folder.sync, false, folder.id))
      return asError;
  } else if (LocalFileChangedSinceHash()) {
    // Changed or renamed while it uploaded (a new name that differs in case alone is still this
    // record): the server holds what was hashed, and the record keeps the name and local side
    // the scan has seen since, so that the next pass sends the change instead of undoing it.
    TVLFile now;
    if (Database->GetFile(FileRecord.id, now) < 0) return asError;
    // The mirror must see the uploaded side. Putting the scanned side back afterwards keeps the
    // record's view of the disk, so the next pass uploads the change.
    const TVLFileInfo seen = now.local;
    now.local = NewLocalSide;
    if (!Manager().MirrorLocalToActual(*Database, now, false)) return asError;
    now.local = seen;
    if (!Manager().SaveFile(*Database, now)) return asError;
  } else if (!Manager().MirrorLocalToActual(*Database, FileRecord, false)) {
    return asError;
  }
  return CommitWithStates(batch);
}

TVLActionState TVLActUploadFile::RecordRename(const std::string& newName) {
  const std::string kind = ActionKindName(Kind);
  const std::string localName = ServerToLocalName(newName);
  // A name that fails the check ends the action in error before anything moves on disk.
  if (!IsSafeServerName(localName)) {
    Log(lcAction, 3, kind + " refused the server's new name \"" + newName + "\"");
    return asError;
  }
  const std::string newRel = JoinRel(ParentRel(FileRecord.path), localName);
  TDBBatch batch(Manager(), *Database);
  if (!batch) return asError;
  TVLFolder folder;
  if (Database->GetFolder(FileRecord.parentId, folder) < 0) return asError;
  if (IsAdd) {
    if (!Manager().ApplyServerFile(*Database, FileRecord.rootId, ResultFileRecord, 0, NewLocalSide,
                                   newRel, folder.sync, false, folder.id))
      return asError;
    // A renamed upload reports asConflict after a successful commit and asError after a failed
    // one.
    return CommitWithStates(batch) == asDone ? asConflict : asError;
  }
  // The service kept the uploaded content under the new name: the local file follows it, and
  // the old name is left to the version the service keeps there.
  const bool unchanged = !LocalFileChangedSinceHash();
  CloseLocalFile();
  const std::string from = Manager().FullPath(FileRecord.rootId, FileRecord.path);
  const std::string to = Manager().FullPath(FileRecord.rootId, newRel);
  if (!FSMoveFile(from, to)) {
    const int code = FSLastError();
    return ReportFileFailure(FileRecord, FSIsPermanentError(code), false, FSErrorText(code),
                             "RenameFile " + from + " > " + to);
  }
  NewPath = to;
  // The old record now stands for a path with no local file and no known synced side.
  FileRecord.local.Valid = true;
  FileRecord.local.Exists = false;
  FileRecord.synced.Valid = false;
  if (!Manager().SaveFile(*Database, FileRecord)) return asError;
  TFSItemInfo info;
  std::string err;
  if (!FSGetItemInfo(to, true, false, err, info) || !info.Exists)
    return ReportFileFailure(FileRecord, false, false, err, "ScanFile " + to);
  bool changed = false;
  // Scans the moved file into the database as a local item. A negative id means failure.
  const int32_t id = Manager().ApplyLocalItem(*Database, FileRecord.rootId, changed, info, folder.path,
                                              folder.sync, folder.id);
  if (id < 0 || Database->GetFile(id, ResultFileRecord) < 0) return asError;
  // Only a file that stayed as hashed carries the confirmed digest; else the next pass hashes it.
  if (unchanged) ResultFileRecord.local.Md5 = NewLocalSide.Md5;
  // Without a confirmed digest, only the scanned data is saved. Mirroring it would claim a server
  // version nobody has checked.
  if (ResultFileRecord.local.Md5.empty()) {
    if (!Manager().SaveFile(*Database, ResultFileRecord)) return asError;
  } else if (!Manager().MirrorLocalToActual(*Database, ResultFileRecord, false)) {
    return asError;
  }
  return CommitWithStates(batch) == asDone ? asConflict : asError;
}

// ---- update, delete, delete permanently, restore ----

TVLActUpdateFile::TVLActUpdateFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                   const TVLFile& file, bool manual)
    : TVLAction(manager, db, akUpdateFile, file, manual), server_(server) {}
TVLActUpdateFile::TVLActUpdateFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                   int32_t id, bool manual)
    : TVLAction(manager, db, akUpdateFile, id, false, manual), server_(server) {}
TVLActUpdateFile::TVLActUpdateFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                   TVLActionKind kind, const TVLFile& file, bool manual)
    : TVLAction(manager, db, kind, file, manual), server_(server) {}
TVLActUpdateFile::TVLActUpdateFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                   TVLActionKind kind, int32_t id, bool manual)
    : TVLAction(manager, db, kind, id, false, manual), server_(server) {}

// A trash delete is an update that adds the deleted mark to the server's attributes.
TVLActDeleteFile::TVLActDeleteFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                   const TVLFile& file, bool manual)
    : TVLActUpdateFile(server, manager, db, akDeleteFile, file, manual) {
  IsDelete = true;
}
TVLActDeletePermanentFile::TVLActDeletePermanentFile(TVLServer& server, TVLDBManager& manager,
                                                     TVLDatabase& db, const TVLFile& file, bool manual)
    : TVLActUpdateFile(server, manager, db, akDeletePermanentFile, file, manual) {
  IsPermanent = true;
}
TVLActDeletePermanentFile::TVLActDeletePermanentFile(TVLServer& server, TVLDBManager& manager,
                                                     TVLDatabase& db, int32_t id, bool manual)
    : TVLActUpdateFile(server, manager, db, akDeletePermanentFile, id, manual) {
  IsPermanent = true;
}
TVLActRestoreFile::TVLActRestoreFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                     const TVLFile& file, bool manual)
    : TVLActUpdateFile(server, manager, db, akRestoreFile, file, manual) {
  IsRestore = true;
}

bool TVLActUpdateFile::Preconditions() {
  const std::string kind = ActionKindName(Kind);
  // Restore prepares the parent folder even for manual actions, which skip every other check.
  if (IsRestore) EnsureServerFolder(FileRecord.parentId);
  if (Manual) return true;
  // An automatic action opens the file, hashes it when a stream exists, and goes ahead only if the
  // file still matches its record. The file is closed again because Work reads only the record.
  if (!OpenLocalFile("", true)) {
    ReportFileFailure(FileRecord, ErrorFatal, true, ErrorText,
                      kind + " CreateFile fail " + FileToText(FileRecord) + " " + ErrorText);
    return false;
  }
  if (Stream) {
    if (!HashLocalFile()) {
      ReportFileFailure(FileRecord, ErrorFatal, true, ErrorText,
                        kind + " MD5 fail " + FileToText(FileRecord) + " " + ErrorText);
      return false;
    }
    StoreMissingDigest();
  }
  const bool unchanged = IsLocalFileUnchanged();
  CloseLocalFile();
  return unchanged;
}

TVLActionState TVLActUpdateFile::Work() {
  const std::string kind = ActionKindName(Kind);
  Log(lcAction, 2, kind + " Before server call");
  const std::string path = TVLDBManager::ServerPath(FileRecord.rootId, FileRecord.path);
  const TVLFileInfo& actual = FileRecord.actual;
  const TVLFileInfo& local = FileRecord.local;
  std::unique_ptr<TVLServerSimpleThread> request;
  {
    std::optional<TPerformanceScope> perf;
    // Only trash deletes are timed. The optional scope ends together with the request block.
    if (IsDelete) perf.emplace(piDeleteFileCall);
    if (IsPermanent) {
      // Permanent deletion names the server version by its digest and size.
      request = server_.DeleteFile(path, actual.Md5, actual.Size);
    } else if (IsDelete || IsRestore) {
      // Trash and restore resend the server's own digest, times and size, and change only the
      // attributes: trash adds the deleted mark, restore clears it and merges in local bits.
      TVLAttrs attrs = IsDelete ? static_cast<TVLAttrs>(actual.Attrs | attrDeleted) : MergedAttrs(FileRecord);
      request = server_.UpdateFile(path, actual.Md5, attrs, actual.Modified, actual.Created, actual.Size);
    } else {
      // A plain update sends the local side's digest, times and size.
      request = server_.UpdateFile(path, local.Md5, MergedAttrs(FileRecord), local.Modified, local.Created,
                                   local.Size);
    }
    if (!WaitForRequest(request.get(), kind)) return State();
  }
  SetState(asChecking);
  RefreshStates();
  Log(lcAction, 2, kind + " Server status: " + request->Status);
  // "NoSlot" counts as a failure here as well, so nothing is recorded for it.
  if (!IsStoredAnswer(request->Status))
    return ReportFileFailure(FileRecord, IsUnexpectedStatus(request->Status), true, request->ErrorText,
                             kind + " " + FileToText(FileRecord) + " " + request->Status);
  return Record();
}

TVLActionState TVLActUpdateFile::Record() {
  TDBBatch batch(Manager(), *Database);
  if (!batch) return asError;
  if (IsPermanent) {
    // The server's copy is gone for good: the local one goes to the deleted-files cache, never
    // away outright.
    const std::string full = Manager().FullPath(FileRecord.rootId, FileRecord.path);
    // Only an existing local file is moved. If the move fails, the file-system error code decides
    // whether the failure is fatal.
    if (FSFileExists(full) && !Manager().MoveToDeletedCache(*Database, FileRecord)) {
      const int code = FSLastError();
      return ReportFileFailure(FileRecord, FSIsPermanentError(code), false, FSErrorText(code),
                               "DeleteFile " + full);
    }
  }
  // Both kinds of delete record the local side as known to be missing before the record is
  // mirrored.
  if (IsDelete || IsPermanent) {
    FileRecord.local.Valid = true;
    FileRecord.local.Exists = false;
  }
  if (IsRestore) {
    // A side of its own: the record must still differ from it, or nothing would be written.
    TVLFileInfo restored = FileRecord.actual;
    restored.Attrs = static_cast<TVLAttrs>(restored.Attrs & ~attrDeleted);
    TVLFolder folder;
    if (Database->GetFolder(FileRecord.parentId, folder) < 0 ||
        !Manager().ApplyServerFile(*Database, FileRecord.rootId, FileRecord, FileRecord.serverModified,
                                   restored, FileRecord.path, folder.sync, false, folder.id))
      return asError;
  } else if (!Manager().MirrorLocalToActual(*Database, FileRecord, IsPermanent)) {
    return asError;
  }
  return CommitWithStates(batch);
}

}  // namespace varnel
