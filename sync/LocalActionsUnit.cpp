#include "sync/LocalActionsUnit.h"

#include <algorithm>

#include "core/LogUnit.h"

namespace varnel {

namespace {

// Progress 0 of 100 when the work starts (unless only the end counts), 100 when it ends.
class TLocalProgress {
 public:
  explicit TLocalProgress(TVLAction& action, bool fromStart = true) : action_(action) {
    if (fromStart) action_.SetProgress(100, 0);
  }
  ~TLocalProgress() { action_.SetProgress(100, 100); }
  TLocalProgress(const TLocalProgress&) = delete;
  TLocalProgress& operator=(const TLocalProgress&) = delete;

 private:
  TVLAction& action_;
};

std::string LastPart(const std::string& fullPath) {
  auto slash = fullPath.rfind('/');
  return slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
}

std::string WithLastPart(const std::string& path, char delimiter, const std::string& name) {
  auto slash = path.rfind(delimiter);
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

// A name the server gave may only rename an item in its own folder.
bool IsSafeName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool Exists(const std::string& path, bool folder) {
  return folder ? FSDirectoryExists(path) : FSFileExists(path);
}

// Where the item goes: its path with the actual side's name (the path's own name when that is
// empty). Both paths are full paths; relPath is the record's path, renamed alike.
struct TRename {
  std::string from, to, toRel;
  bool Needed() const { return from != to; }
};

TRename RenameTo(TVLDBManager& manager, int32_t rootId, const std::string& relPath,
                 const std::string& actualName) {
  TRename r;
  r.from = manager.FullPath(rootId, relPath);
  const std::string name = actualName.empty() || relPath.empty() ? LastPart(r.from) : actualName;
  r.to = WithLastPart(r.from, '/', name);
  r.toRel = relPath.empty() ? relPath : WithLastPart(relPath, '\\', name);
  return r;
}

}  // namespace

// ---- LocalUpdateFile ----

TVLActionState TVLActLocalUpdateFile::Work() {
  TLocalProgress progress(*this);
  TDBBatch batch(Manager(), *Database);
  if (!batch) return asError;
  const TVLFileInfo& actual = FileRecord.actual;
  const std::string side = " " + FileInfoToText(actual);
  if (!IsSafeName(actual.Name) && !actual.Name.empty())
    return ReportFileFailure(FileRecord, true, false, FSErrorText(fseInvalidName),
                             "LocalUpdateFile SetFilename " + FileRecord.path + side);
  const TRename rename = RenameTo(Manager(), FileRecord.rootId, FileRecord.path, actual.Name);
  // An earlier run may have renamed the file and then lost its database write.
  const bool renamedBefore = rename.Needed() && !FSFileExists(rename.from) && FSFileExists(rename.to);
  const std::string at = renamedBefore ? rename.to : rename.from;

  // Only the metadata differs: a file rewritten since it was classified is left alone (its new
  // content is met by the next pass), since the times set below would hide the change.
  TFSItemInfo disk;
  std::string err;
  TVLFile current;
  if (Database->GetFile(FileRecord.id, current) < 0 || !(current == FileRecord) ||
      !FSGetItemInfo(at, true, false, err, disk) || !disk.Exists ||
      disk.Size != FileRecord.local.Size ||
      !(disk.Modified == FileRecord.local.Modified || SameToSecond(disk.Modified, actual.Modified))) {
    Log(lcAction, 3, "LocalUpdateFile Local file changed " + FileToText(FileRecord));
    return asError;
  }
  // Times before attributes: a read-only file no longer takes its creation time.
  if (!FSSetFileTimes(at, actual.Created, actual.Modified))
    return ReportFileSystemFailure("LocalUpdateFile SetFileDate " + rename.from + side);
  if (!FSSetAttributes(at, actual.Attrs))
    return ReportFileSystemFailure("LocalUpdateFile SetFileAttrs " + rename.from + side);
  if (rename.Needed() && !renamedBefore) {
    if (!FSMoveFile(rename.from, rename.to))
      return ReportFileSystemFailure("LocalUpdateFile SetFilename " + rename.from + side);
    NewPath = rename.to;
  }
  FileRecord.path = rename.toRel;
  if (!Manager().MirrorActualToLocal(*Database, FileRecord)) return asError;
  return CommitWithStates(batch);
}

// ---- LocalDeleteFile ----

TVLActionState TVLActLocalDeleteFile::Work() {
  TLocalProgress progress(*this);
  const std::string path = Manager().FullPath(FileRecord.rootId, FileRecord.path);
  const std::string record = FileToText(FileRecord);
  if (!OpenLocalFile(path, true))
    return ReportFileFailure(FileRecord, ErrorFatal, false, ErrorText,
                             "LocalDeleteFile CreateFile fail " + record + " " + ErrorText);
  if (!Stream) return asDone;  // nothing there to delete
  if (!HashLocalFile())
    return ReportFileFailure(FileRecord, ErrorFatal, false, ErrorText,
                             "LocalDeleteFile MD5 fail " + record + " " + ErrorText);
  TDBBatch batch(Manager(), *Database);
  if (!batch) return asError;
  if (!IsLocalFileUnchanged()) {
    Log(lcAction, 3, "LocalDeleteFile Local file changed " + record);
    return asError;
  }
  CloseLocalFile();
  if (!Manager().MoveToDeletedCache(*Database, FileRecord))
    return ReportFileSystemFailure("LocalDeleteFile DeleteFile " + path);
  if (!Manager().MirrorActualToLocal(*Database, FileRecord)) return asError;
  return CommitWithStates(batch);
}

// ---- LocalFileConflict ----

TVLActionState TVLActLocalFileConflict::Work() {
  TLocalProgress progress(*this);
  const std::string path = Manager().FullPath(FileRecord.rootId, FileRecord.path);
  const std::string record = FileToText(FileRecord);
  if (!OpenLocalFile(path, true))
    return ReportFileFailure(FileRecord, ErrorFatal, false, ErrorText,
                             "LocalFileConflict CreateFile fail " + record + " " + ErrorText);
  if (!Stream) return asDone;
  if (!HashLocalFile())
    return ReportFileFailure(FileRecord, ErrorFatal, false, ErrorText,
                             "LocalFileConflict MD5 fail " + record + " " + ErrorText);
  TDBBatch batch(Manager(), *Database);
  if (!batch) return asError;
  if (!IsLocalFileUnchanged()) {
    Log(lcAction, 3, "LocalFileConflict Local file changed " + record);
    return asError;
  }
  CloseLocalFile();
  std::string conflictRel, err;
  if (!Manager().MakeUniqueName(*Database, FileRecord.rootId, conflictRel, kConflictPattern,
                                kConflictTemplate, FileRecord.path, err)) {
    Log(lcAction, 3, "LocalFileConflict no conflict name for " + record + " " + err);
    return asError;
  }
  const std::string conflictPath = Manager().FullPath(FileRecord.rootId, conflictRel);
  if (!FSMoveFile(path, conflictPath))
    return ReportFileSystemFailure("LocalFileConflict RenameFile " + path + " > " + conflictPath);
  NewPath = conflictPath;
  // The record keeps the server's version, which the next pass downloads; the local version is
  // a new file under its conflict name.
  FileRecord.local.Exists = false;
  if (!Manager().SaveFile(*Database, FileRecord)) return asError;
  Manager().RequestScan(conflictPath, false);
  return CommitWithStates(batch);
}

// ---- LocalCreateFolder, LocalUpdateFolder ----

TVLActionState TVLActLocalCreateFolder::Work() {
  TLocalProgress progress(*this);
  const std::string kind = ActionKindName(Kind);
  TDBBatch batch(Manager(), *Database);
  if (!batch) return asError;
  if (!IsFolderUnchanged()) return asError;
  const TVLFolderInfo& actual = FolderRecord.actual;
  const std::string side = " " + FolderInfoToText(actual);
  if (!IsSafeName(actual.Name) && !actual.Name.empty())
    return ReportFolderFailure(FolderRecord, true, false, FSErrorText(fseInvalidName),
                               kind + " SetFilename " + FolderRecord.path + side);
  const TRename rename = RenameTo(Manager(), FolderRecord.rootId, FolderRecord.path, actual.Name);
  // An earlier run may have renamed the folder and then lost its database write; the old name
  // must not come back as a new, empty folder.
  const bool renamedBefore = rename.Needed() && !Exists(rename.from, true) && Exists(rename.to, true);
  if (!renamedBefore) {
    if (!FSForceDirectories(rename.from))
      return ReportFileSystemFailure(kind + " ForceDirectories " + rename.from);
    if (rename.Needed()) {
      if (!FSMoveFile(rename.from, rename.to))
        return ReportFileSystemFailure(kind + " SetFilename " + rename.from + side);
      NewPath = rename.to;
    }
  }
  if (!FSSetAttributes(rename.to, actual.Attrs))
    return ReportFileSystemFailure(kind + " SetFileAttrs " + rename.from + side);
  if (!FSSetFolderTime(rename.to, actual.Created))
    return ReportFileSystemFailure(kind + " SetFolderDate " + rename.from + side);
  FolderRecord.path = rename.toRel;
  if (!Manager().MirrorActualToLocal(*Database, FolderRecord)) return asError;
  return CommitWithStates(batch);
}

// ---- LocalDeleteFolder ----

bool TVLActLocalDeleteFolder::Preconditions() {
  // Changed since the pass (brought back on the server for an upload below it, say): the next
  // pass meets it again, with nothing held back.
  if (!IsFolderUnchanged()) return false;
  if (IsFolderContentEmpty(true)) return true;
  // Something inside that is still to be synced (an edit whose digest is not ready, say)
  // decides first: its upload brings the folder back on the server. Nothing is held back.
  std::vector<TVLFolder> folders;
  std::vector<TVLFile> files;
  if (!Database->GetSubFolders(FolderRecord.id, folders) || !Database->GetFiles(FolderRecord.id, files))
    return false;
  if (std::any_of(files.begin(), files.end(),
                  [](const TVLFile& f) { return LocalExists(f) && f.state == ssUnknown; }) ||
      std::any_of(folders.begin(), folders.end(), [](const TVLFolder& f) {
        return LocalExists(f) && (f.state == ssUnknown || f.contentState == ssUnknown);
      }))
    return false;
  // Something inside is live on the server: changed here while the other computer deleted the
  // folder (the service keeps live what it was told about), or brought back alone. It keeps
  // the folder, which comes back on the server as an upload into it would bring it back.
  if (std::any_of(files.begin(), files.end(), [](const TVLFile& f) { return LocalExists(f) && ActualLive(f); }) ||
      std::any_of(folders.begin(), folders.end(), [](const TVLFolder& f) { return LocalExists(f) && ActualLive(f); })) {
    Log(lcAction, 2, "LocalDeleteFolder live content on the server keeps " + FolderToText(FolderRecord));
    EnsureServerFolder(FolderRecord.id);
    return false;
  }
  ReportFolderFailure(FolderRecord, true, false, FSErrorText(fseFolderNotEmpty),
                      "LocalDeleteFolder Folder not empty " + FolderToText(FolderRecord));
  return false;
}

TVLActionState TVLActLocalDeleteFolder::Work() {
  TLocalProgress progress(*this);
  TDBBatch batch(Manager(), *Database);
  if (!batch) return asError;
  if (!IsFolderUnchanged()) return asError;
  const std::string path = Manager().FullPath(FolderRecord.rootId, FolderRecord.path);
  TFSItemInfo disk;
  std::string err;
  // Removing fails on anything left inside (but the two shell system files): nothing unknown
  // to the database goes with it.
  if (!FSGetItemInfo(path, true, true, err, disk) || (disk.Exists && !FSRemoveDir(path)))
    return ReportFileSystemFailure("LocalDeleteFolder RemoveDir " + path);
  if (!Manager().MirrorActualToLocal(*Database, FolderRecord)) return asError;
  return CommitWithStates(batch);
}

// ---- DBSyncFile, DBSyncFolder ----

TVLActionState TVLActLocalDBSyncFile::Work() {
  TLocalProgress progress(*this, false);
  TDBBatch batch(Manager(), *Database);
  if (!batch) return asError;
  TVLFile current;
  if (Database->GetFile(FileRecord.id, current) < 0 || !(current == FileRecord) ||
      !Manager().MirrorActualToLocal(*Database, FileRecord))
    return asError;
  return CommitWithStates(batch);
}

TVLActionState TVLActLocalDBSyncFolder::Work() {
  TLocalProgress progress(*this, false);
  TDBBatch batch(Manager(), *Database);
  if (!batch) return asError;
  TVLFolder current;
  if (Database->GetFolder(FolderRecord.id, current) < 0 || !(current == FolderRecord) ||
      !Manager().MirrorActualToLocal(*Database, FolderRecord))
    return asError;
  return CommitWithStates(batch);
}

}  // namespace varnel
