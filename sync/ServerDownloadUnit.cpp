// The download actions of sync/ServerFileActionsUnit.h.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/ErrHandlingUnit.h"
#include "core/LogUnit.h"
#include "core/PerfCounterUnit.h"
#include "server/ServerUnit.h"
#include "sync/PrefetchUnit.h"
#include "sync/ScanUnit.h"
#include "sync/ServerFileActionsShared.h"
#include "sync/ServerFileActionsUnit.h"

namespace varnel {

using namespace detail;

namespace {

constexpr int64_t kSaveEvery = 1048576;
constexpr auto kSaveSpacing = std::chrono::milliseconds(250);
constexpr size_t kBlock = 1 << 20;
// Files up to this size are fetched while the action before them runs: for them the wait for
// the network is most of a download. A larger one is fetched in its own turn, where its
// progress is shown and saved for a resume.
constexpr int64_t kPrefetchMax = 4 << 20;

struct TCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reads source from its start, writing each block to target when one is given, and answers
// the digest and size of the bytes read. False on a read or write error or an abort.
bool DigestCopy(TStream& source, TStream* target, const std::atomic<bool>& aborted, std::string& md5,
                int64_t& size) {
  std::unique_ptr<EVP_MD_CTX, TCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
  if (source.Seek(0, SEEK_SET) != 0) return false;
  TReadBlock buffer(source.Size(), kBlock);
  size = 0;
  for (;;) {
    if (aborted) return false;
    const int64_t n = source.Read(buffer.data.get(), static_cast<int64_t>(buffer.size));
    if (n < 0) return false;
    if (n == 0) break;
    if (target && target->Write(buffer.data.get(), n) != n) return false;
    EVP_DigestUpdate(ctx.get(), buffer.data.get(), static_cast<size_t>(n));
    size += n;
  }
  unsigned char digest[16];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  md5 = MD5Text(digest);
  return true;
}

// A name that nothing uses, in folder: the content is written there first and renamed to the
// target once complete, so no partial file ever shows under the final name.
std::string TemporaryNameIn(const std::string& folder) {
  unsigned char r[6];
  RAND_bytes(r, sizeof r);
  char hex[13];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
  return folder + "/" + std::string(kPartialDownloadPrefix) + hex;
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

TVLActDownloadFile::TVLActDownloadFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                       const TVLFile& file, bool manual)
    : TVLAction(manager, db, akDownloadFile, file, manual), server_(server) {}
TVLActDownloadFile::TVLActDownloadFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                       int32_t id, bool manual)
    : TVLAction(manager, db, akDownloadFile, id, false, manual), server_(server) {}
TVLActDownloadFile::TVLActDownloadFile(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                       TVLActionKind kind, const TVLFile& file, bool manual)
    : TVLAction(manager, db, kind, file, manual), server_(server) {}

TVLActDownloadFileAs::TVLActDownloadFileAs(TVLServer& server, TVLDBManager& manager, TVLDatabase& db,
                                           const std::string& targetPath, const TVLFile& file)
    : TVLActDownloadFile(server, manager, db, akDownloadFileAs, file, true) {
  TargetPath = targetPath;
}

std::string TVLActDownloadFile::PartialPath() const { return Manager().CacheFolder() + "/" + PartialName; }

// A server-side rename (also of the case alone) shows on disk; a file saved under a name the
// user chose keeps that name.
std::string TVLActDownloadFile::FinalPath() const {
  if (Kind == akDownloadFileAs) return target_;
  const std::string& name = FileRecord.actual.Name;
  if (name.empty() || !IsSafeServerName(name)) return target_;
  return FolderOf(target_) + "/" + name;
}

std::string TVLActDownloadFile::PrefetchKey() const {
  const TVLFileInfo& actual = FileRecord.actual;
  if (!Prefetcher || Kind != akDownloadFile || Manual || actual.Size <= 0 || actual.Size > kPrefetchMax ||
      actual.Md5.empty())
    return {};
  return PartialDownloadName(Manager().FullPath(FileRecord.rootId, FileRecord.path), actual.Md5, actual.Size);
}

void TVLActDownloadFile::StartPrefetch() {
  const std::string key = PrefetchKey();
  if (key.empty() || !FSDirectoryExists(Manager().CacheFolder())) return;
  const TVLFileInfo& actual = FileRecord.actual;
  const std::string file = Manager().CacheFolder() + "/" + std::string(kPrefetchPrefix) + key;
  const std::string serverPath = TVLDBManager::ServerPath(FileRecord.rootId, FileRecord.path);
  const int64_t size = actual.Size;
  const std::string md5 = actual.Md5;
  Prefetcher->Start(key, file, [&server = server_, serverPath, file, size, md5](const std::atomic<bool>& cancel) {
    std::string message;
    const int32_t code = server.DownloadFile(
        serverPath, file, [&cancel](THTTPThread&, TWorkMode, int64_t, int64_t) { return !cancel.load(); }, 0,
        message, size);
    if (code < 200 || code > 299 || FileSizeOf(file) != size) return false;
    // Checked here, beside the queue: only content of the right digest is ever handed over.
    TFSFileStream in(file, TFSFileStream::fmRead);
    std::string got;
    int64_t read = -1;
    return in.Valid() && DigestCopy(in, nullptr, cancel, got, read) && got == md5 && read == size;
  });
}

bool TVLActDownloadFile::Preconditions() {
  const std::string kind = ActionKindName(Kind);
  target_ = Kind == akDownloadFileAs ? TargetPath : Manager().FullPath(FileRecord.rootId, FileRecord.path);
  PartialName = PartialDownloadName(target_, FileRecord.actual.Md5, FileRecord.actual.Size);
  std::string savedName;
  if (FindResumableTransfer(FileRecord, ttDownload, ResumePosition, savedName) && savedName != PartialName) {
    DeleteTransfer(FileRecord.id);
    ResumePosition = 0;
  }
  if (!Manager().CacheFoldersReady(*Database)) {
    TDBBatch batch(Manager(), *Database);
    if (!batch || !Manager().EnsureCacheFolders(*Database) || !batch.Commit()) return false;
  }
  if (Kind == akDownloadFileAs || !FSFileExists(target_)) return true;
  // The file to be replaced must be the one classified; it stays open so that a change made
  // while the download runs is seen before it is replaced.
  if (!OpenLocalFile(target_, true)) {
    ReportFileFailure(FileRecord, ErrorFatal, true, ErrorText,
                      kind + " CreateFile fail " + FileToText(FileRecord) + " " + ErrorText);
    return false;
  }
  if (Stream && !HashLocalFile()) {
    ReportFileFailure(FileRecord, ErrorFatal, true, ErrorText,
                      kind + " MD5 fail " + FileToText(FileRecord) + " " + ErrorText);
    return false;
  }
  StoreMissingDigest();
  return IsLocalFileUnchanged();
}

TVLActionState TVLActDownloadFile::Work() {
  const std::string kind = ActionKindName(Kind);
  Log(lcAction, 2, kind + ": " + FileRecord.path);
  SetProgress(FileRecord.actual.Size, ResumePosition);
  std::string source;
  bool localSource = false;
  verifiedAhead_ = false;
  TVLActionState end = Transfer(source, localSource);
  if (end == asChecking && !verifiedAhead_) end = Verify(source, localSource);
  if (end == asChecking) end = PutInPlace(source, localSource);
  // Content fetched ahead that was not placed is of no further use.
  if (verifiedAhead_ && FSFileExists(source)) FSDeleteFile(source);
  // A download that cannot resume leaves nothing behind; one that can keeps its part.
  SetState(end);
  if (!CanResume() || end == asDone) {
    DeleteTransfer(FileRecord.id);
    if (FSFileExists(PartialPath())) FSDeleteFile(PartialPath());
  }
  return end;
}

// Answers "Checking" when the content is ready in source (the partial file or a local file
// of the same content).
TVLActionState TVLActDownloadFile::Transfer(std::string& source, bool& localSource) {
  const std::string kind = ActionKindName(Kind);
  const TVLFileInfo& actual = FileRecord.actual;
  Log(lcAction, 2, kind + " Before server call");
  std::vector<TVLFile> same;
  if (actual.Size > 0 && Database->FindFilesByContent(actual.Md5, true, 10, same, actual.Size)) {
    for (const auto& f : same) {
      const std::string path = Manager().FullPath(f.rootId, f.path);
      if (f.id == FileRecord.id || !LocalExists(f) || path == target_ || !FSFileExists(path)) continue;
      source = path;
      localSource = UsedLocalSource = true;
      break;
    }
  }
  int32_t code = 200;
  std::string message;
  // Content fetched (and its digest checked) while the actions before this one ran.
  bool fetchedAhead = false;
  if (const std::string fetched = Prefetcher ? Prefetcher->Take(PartialName) : std::string(); !fetched.empty()) {
    if (!localSource) {
      // A part an earlier attempt left of the same content is of no use beside the whole.
      if (FSFileExists(PartialPath())) {
        DeleteTransfer(FileRecord.id);
        ResumePosition = 0;
        FSDeleteFile(PartialPath());
      }
      fetchedAhead = verifiedAhead_ = true;
      source = fetched;
    } else {
      FSDeleteFile(fetched);
    }
  }
  if (fetchedAhead) {
    SetProgress(actual.Size, actual.Size);
    Log(lcAction, 2, kind + " Content fetched ahead");
  } else if (!localSource) {
    source = PartialPath();
    const int64_t have = FSFileExists(source) ? FileSizeOf(source) : -1;
    if (have < ResumePosition || have < 0) ResumePosition = 0;
    LastReportedPosition = ResumePosition;
    TPerformanceScope perf(piDownloadFileCall, "", actual.Size);
    auto lastSave = std::chrono::steady_clock::now();
    code = server_.DownloadFile(
        TVLDBManager::ServerPath(FileRecord.rootId, FileRecord.path), source,
        [this, &lastSave](THTTPThread&, TWorkMode, int64_t total, int64_t position) {
          SetProgress(total, position);
          if (Aborted) {
            SetState(asCancelling);
            return false;
          }
          // Each save is a committed transaction: after the first MiB they are spaced in time
          // too, since a resume only needs a position the part has reached.
          const auto now = std::chrono::steady_clock::now();
          if (position < LastReportedPosition ||
              (position - LastReportedPosition >= kSaveEvery &&
               (LastReportedPosition <= ResumePosition || now - lastSave >= kSaveSpacing))) {
            SaveTransfer(FileRecord, PartialName, total, position, ttDownload);
            LastReportedPosition = position;
            lastSave = now;
          }
          return true;
        },
        ResumePosition, message, actual.Size);
  }
  if (Aborted) {
    Log(lcAction, 2, kind + " Canceled while processing");
    return asCancelled;
  }
  // No state refresh here: nothing in the records changed, and the end of the action refreshes
  // them whatever happens next.
  SetState(asChecking);
  Log(lcAction, 2, kind + " Server status: " + std::to_string(code));
  if (localSource) return asChecking;
  if (code >= 200 && code <= 299 && FSFileExists(source)) {
    // A body cut short keeps its part and saved position for the next attempt to resume.
    if (FileSizeOf(source) < FileRecord.actual.Size)
      return ReportFileFailure(FileRecord, false, true,
                               message.empty() ? "The download ended before the whole content arrived" : message,
                               "Download " + TVLDBManager::ServerPath(FileRecord.rootId, FileRecord.path) +
                                   "  > " + source + " " + std::to_string(code));
    return asChecking;
  }
  return ReportFileFailure(FileRecord, IsFatalDownloadStatus(code), true, message,
                           "Download " + TVLDBManager::ServerPath(FileRecord.rootId, FileRecord.path) +
                               "  > " + source + " " + std::to_string(code));
}

TVLActionState TVLActDownloadFile::Verify(const std::string& source, bool localSource) {
  const std::string kind = ActionKindName(Kind);
  TFSFileStream in(source, TFSFileStream::fmRead);
  std::string md5;
  int64_t size = -1;
  if (!in.Valid() || !DigestCopy(in, nullptr, Aborted, md5, size)) {
    if (Aborted) {
      Log(lcAction, 2, kind + " Canceled counting MD5");
      return asCancelled;
    }
    return ReportFileFailure(FileRecord, false, false, in.Valid() ? FSErrorText(fseInUse) : in.ErrorText(),
                             kind + " Error reading " + source);
  }
  if (localSource) {
    std::vector<TVLFile> same;
    TVLFile src;
    const std::string rel = Manager().RelativePath(source);
    if (Database->FindFile(FileRecord.rootId, rel, src) >= 0 && src.local.Md5 != md5) {
      TDBBatch batch(Manager(), *Database);
      if (batch) Manager().ClearFileMD5(*Database, src.id);
    }
  }
  if (md5 == FileRecord.actual.Md5 && size == FileRecord.actual.Size) return asChecking;
  // A part with wrong bytes must not be resumed: the next attempt starts over.
  if (!localSource) {
    DeleteTransfer(FileRecord.id);
    FSDeleteFile(source);
  }
  ErrorFatal = false;
  return ReportFileFailure(FileRecord, false, true,
                           "The downloaded content does not match the server's digest and size",
                           "Invalid MD5/Size of downloaded file");
}

TVLActionState TVLActDownloadFile::PutInPlace(const std::string& source, bool localSource) {
  const std::string kind = ActionKindName(Kind);
  const TVLFileInfo& actual = FileRecord.actual;
  const std::string finalPath = FinalPath();
  // A server-side rename that would land on another file stops before anything moves.
  bool taken = false;
  if (finalPath != target_ && (!FSNameInUse(finalPath, taken) || taken)) {
    Log(lcAction, 3, kind + " Target name in use " + finalPath);
    return asError;
  }
  if (!FSForceDirectories(FolderOf(target_)))
    return ReportFileSystemFailure(kind + " Error opening target file: " + target_);

  // The verified content goes under a temporary name next to the target: a local source is
  // copied (and digested again while copied, since it may change meanwhile); the partial file
  // is renamed, or copied when it lies on another file system.
  // Inside the storage folder the temporary file lives in the cache folder (same file system,
  // never scanned), so one left by a crash is never taken for a user's new file.
  const std::string& storage = Manager().StoragePath();
  const bool inStorage = finalPath.size() > storage.size() &&
                         finalPath.compare(0, storage.size() + 1, storage + "/") == 0;
  const std::string tempFolder = inStorage ? Manager().CacheFolder() : FolderOf(finalPath);
  // A fetched file is the temporary file itself; a part keeps its name (and its mode) until
  // placed, for a resume after a crash.
  const bool sourceIsTemp = verifiedAhead_ && !localSource && FolderOf(source) == tempFolder;
  const std::string temp = sourceIsTemp ? source : TemporaryNameIn(tempFolder);
  bool placed = sourceIsTemp || (!localSource && FSMoveFile(source, temp));
  if (!placed) {
    TFSFileStream in(source, TFSFileStream::fmRead);
    TFSFileStream out(temp, TFSFileStream::fmCreateNew);
    if (!out.Valid())
      return ReportFileFailure(FileRecord, out.PermanentError(), false, out.ErrorText(),
                               kind + " Error opening target file: " + temp + " " + out.ErrorText());
    std::string md5;
    int64_t size = -1;
    const bool copied = in.Valid() && DigestCopy(in, &out, Aborted, md5, size);
    if (!copied || md5 != actual.Md5 || size != actual.Size) {
      FSDeleteFile(temp);
      if (Aborted) return asCancelled;
      return ReportFileFailure(FileRecord, true, false,
                               copied ? "The copied content changed while it was copied" : FSErrorText(fseInUse),
                               kind + " Error writing target file: " + temp + " " + source);
    }
  }
  // Times before attributes: a read-only file no longer takes its times.
  FSSetFileTimes(temp, actual.Created, actual.Modified);
  FSSetAttributes(temp, ComparableAttrs(actual.Attrs));

  // A new file never goes beside another case of its name: that is the user's item after a
  // case-only rename not yet read (the next pass sees the rename and the server's change
  // together). Looked at before the batch: the listing must not hold other writers out.
  if (bool here = false; Kind == akDownloadFile && inStorage && FSNameInUse(target_, here) && !here) {
    std::vector<std::string> others;
    const bool listed = FSOtherCaseNames(finalPath, others);
    if (!listed || !others.empty()) {
      FSDeleteFile(temp);
      if (listed) Manager().RequestScan(FolderOf(finalPath) + "/" + others.front(), false);
      // Reported, so that retries back off should the other name stay.
      return ReportFileFailure(FileRecord, false, false,
                               listed ? "Another item in this folder has the same name in different case"
                                      : FSErrorText(FSLastError()),
                               kind + " Another case of the name " + FileToText(FileRecord));
    }
  }
  // The batch only now: a long copy above must not hold every other writer out.
  TDBBatch batch(Manager(), *Database);
  if (!batch) {
    FSDeleteFile(temp);
    return asError;
  }
  // The file replaced goes to the deleted-files cache first; it must still be the one hashed.
  bool present = false;
  FSNameInUse(target_, present);
  // Gone from its name but still linked: the user renamed or moved it meanwhile (a case-only
  // rename too). Placed now, the server's version would stand beside it under the old name;
  // the next pass sees the rename and the server's change together. A file classified as
  // here that was already gone when the download began may have been renamed as well; the
  // scan tells which.
  if (!present && Kind == akDownloadFile &&
      (Stream ? Stream->StillLinked() : LocalExists(FileRecord))) {
    FSDeleteFile(temp);
    Log(lcAction, 3, kind + " Local file changed (moved) " + FileToText(FileRecord));
    return asError;
  }
  if (present) {
    if (Kind == akDownloadFile && (!Stream || !Stream->Unchanged())) {
      FSDeleteFile(temp);
      Log(lcAction, 3, kind + " Local file changed " + FileToText(FileRecord));
      return asError;
    }
    CloseLocalFile();
    bool aside = false;
    if (Kind == akDownloadFile) {
      aside = Manager().MoveToDeletedCache(*Database, FileRecord);
    } else {
      // A file outside the storage folder has no record; it goes to the same cache by name.
      const std::string keep = Manager().DeletedFolder() + "/" + FormatDateKey(NowUtc()) + " " + NameOf(target_);
      aside = Manager().EnsureCacheFolders(*Database) && !FSFileExists(keep) && FSMoveFile(target_, keep);
    }
    if (!aside) {
      const int code = FSLastError();
      FSDeleteFile(temp);
      return ReportFileFailure(FileRecord, FSIsPermanentError(code), false, FSErrorText(code),
                               kind + " DeleteFile " + target_);
    }
  }
  if (!FSMoveFile(temp, finalPath)) {
    const int code = FSLastError();
    FSDeleteFile(temp);
    return ReportFileFailure(FileRecord, FSIsPermanentError(code), false, FSErrorText(code),
                             kind + " Error writing target file: " + finalPath);
  }
  if (finalPath != target_) NewPath = finalPath;
  if (Kind == akDownloadFileAs) return batch.Commit() ? asDone : asError;
  if (finalPath != target_) FileRecord.path = JoinRel(ParentRel(FileRecord.path), NameOf(finalPath));
  if (!Manager().MirrorActualToLocal(*Database, FileRecord)) return asError;
  return CommitWithStates(batch);
}

}  // namespace varnel
