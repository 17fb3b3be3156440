#pragma once
// Look-alike: sync/ScanUnit.h (scan threads) and sync/DirScannerU.h (watcher) use these calls.
// Every file system access of the sync engine to items inside the storage folder. Functions
// take POSIX paths (FSFullPath builds one from the storage folder and a record path), never
// throw, and report a failure as false plus the system's message text; FSLastError() gives
// the failing call's errno on this thread. Stateless: any thread.
//
// Linux rules: symbolic links, fifos, sockets and devices are never followed, opened or
// listed (each is logged once). No call resolves a path through a link at any component:
// each works relative to its folder opened without links (openat2, else a walk of the path),
// so the path given, the storage folder's own included, must be free of links (the owner
// passes the storage folder in its resolved form). FSGetItemInfo of a link or special item
// fails with ELOOP rather than reading as absent: a synced file replaced by a link is not
// synced, and not deleted. Attributes: read-only is the owner's write permission of a
// file and a bit of the extended attribute for a folder (whose permissions stay), hidden
// is a leading dot or kept with archive, system and not-indexed in the extended attribute
// "user.varnel.attrs"; compressed and encrypted come from statx. Creation time is
// "user.varnel.created" (Unix milliseconds), else the birth time, else the modification time.
// An item whose attributes cannot be read (an I/O error, not their absence) is not read at all:
// defaults in their place would look like a change.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/DateTimeU.h"
#include "core/FaultSeam.h"
#include "core/TypesUnit.h"
#include "platform/StreamBase.h"

namespace varnel {

struct TFSItemInfo {
  bool Exists = false;
  bool IsFolder = false;
  bool KindKnown = false;
  std::string Name;
  int64_t Size = 0;
  TVLAttrs Attributes = 0;
  TDateTime Created = 0;
  TDateTime Modified = 0;
};

// Error codes are errno values. The named cases the engine reports:
constexpr int fsePathNotFound = 2;      // ENOENT
constexpr int fseInUse = 16;            // EBUSY
constexpr int fseNameTooLong = 36;      // ENAMETOOLONG
constexpr int fseInvalidName = 22;      // EINVAL
constexpr int fseFolderNotEmpty = 39;   // ENOTEMPTY
constexpr int fseNotAFolder = 20;       // ENOTDIR

// Test-only: armed, it fails the chosen disk operation of the functions below (each disk call
// of an FS* function and of TFSFileStream, and in a listing each entry's stat and attribute
// read) with the chosen errno, as the system would: false, FSLastError() and the usual text.
extern TFaultSeam FSFaultSeam;
// Test-only: set, FSMoveFile goes the way it takes on file systems without RENAME_NOREPLACE.
extern std::atomic<bool> FSNoReplaceUnsupported;

// The storage folder plus a record path ("a\b\c") as a POSIX path.
std::string FSFullPath(const std::string& storageFolder, const std::string& recordPath);

bool FSGetItemInfo(const std::string& path, bool checkKind, bool expectFolder,
                   std::string& errorText, TFSItemInfo& info);
// One level. Special entries are left out; their names go to skipped when it is given.
// abort, when given and set, stops the listing: false with an empty error text.
bool FSGetFolderContent(const std::string& folder, std::vector<TFSItemInfo>& items,
                        std::string& errorText, bool notFoundIsEmpty, bool throttle,
                        const std::atomic<bool>* abort = nullptr,
                        std::vector<std::string>* skipped = nullptr);
// Whether anything at all is at path (file, folder, link, special file): present. False when
// that cannot be told (FSLastError says why); a missing path is a success with present false.
bool FSNameInUse(const std::string& path, bool& present);
// The files and folders in path's folder whose names equal path's last part without regard to
// case but are not that name itself ("E.bin" for ".../e.bin"): the same item after a case-only
// rename, or a twin that cannot be carried. False when the folder cannot be listed; a missing
// folder has none.
bool FSOtherCaseNames(const std::string& path, std::vector<std::string>& names);
bool FSFileExists(const std::string& path);
bool FSDirectoryExists(const std::string& path);
bool FSIsFolderEmpty(const std::string& folder);

bool FSForceDirectories(const std::string& folder);
// Renames or moves; fails when the target exists, and when that cannot be told.
bool FSMoveFile(const std::string& oldPath, const std::string& newPath);
bool FSDeleteFile(const std::string& path);
bool FSRemoveDir(const std::string& folder);
bool FSSetAttributes(const std::string& path, TVLAttrs attrs);
bool FSSetFolderTime(const std::string& folder, TDateTime time);
// A time of 0 leaves that time alone.
bool FSSetFileTimes(const std::string& file, TDateTime created, TDateTime modified);
bool FSCopyItemInfo(const std::string& source, const std::string& target, std::string& errorText);

// Called once per entry before it is copied or deleted; false stops the whole operation.
using TFSItemCallback = std::function<bool(const std::string& source, const std::string& target)>;
bool FSCopyFile(const std::string& source, const std::string& targetFolder, std::string& errorText);
bool FSCopyFolder(const std::string& source, const std::string& targetFolder,
                  std::string& errorText, const TFSItemCallback& callback = nullptr);
bool FSCopyFolderContent(const std::string& source, const std::string& targetFolder,
                         std::string& errorText, const TFSItemCallback& callback = nullptr);
bool FSDeleteFolder(const std::string& folder, std::string& errorText,
                    const TFSItemCallback& callback = nullptr);
bool FSDeleteFolderContent(const std::string& folder, std::string& errorText,
                           const TFSItemCallback& callback = nullptr);

// errno of the last failure on this thread (0 after a success of the functions above).
int FSLastError();
// Transient errors are retried sooner: EAGAIN, EBUSY, ETXTBSY, EINTR, EMFILE, ENFILE, ENOLCK
// and the like. Everything else is permanent.
bool FSIsPermanentError(int code);
// A clear text for the named cases, the system's text otherwise.
std::string FSErrorText(int code);

// A buffer for one pass over a whole file: as large as the file (4 KiB at least, `most` at
// most), left unfilled. Most files are small, and a zeroed block of the largest size cost more
// than reading one of them.
struct TReadBlock {
  TReadBlock(int64_t fileSize, size_t most)
      : size(fileSize < 0 ? most : static_cast<size_t>(std::clamp<int64_t>(fileSize + 1, 4096, static_cast<int64_t>(most)))),
        data(std::make_unique_for_overwrite<unsigned char[]>(size)) {}
  size_t size;
  std::unique_ptr<unsigned char[]> data;
};

// A file opened for reading or writing, without following links. Modes:
//   0x0040, 0x0020: read;  0xFF20: create (replace), 0xFF24: create a new file only.
// Linux has no share modes, so an open never fails because another process has the file open;
// readers check Unchanged() after reading instead.
class TFSFileStream : public TStream {
 public:
  static constexpr uint16_t fmRead = 0x0040;
  static constexpr uint16_t fmReadShareRead = 0x0020;
  static constexpr uint16_t fmCreate = 0xFF20;
  static constexpr uint16_t fmCreateNew = 0xFF24;

  TFSFileStream(const std::string& path, uint16_t mode);
  ~TFSFileStream() override;
  TFSFileStream(const TFSFileStream&) = delete;
  TFSFileStream& operator=(const TFSFileStream&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Handle() const { return fd_; }
  const std::string& FileName() const { return fileName_; }
  const std::string& ErrorText() const { return errorText_; }
  int ErrorCode() const { return errorCode_; }
  bool PermanentError() const { return permanentError_; }

  // -1 on error.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int whence) override;
  int64_t Position() const override;
  int64_t Size() const override;
  bool SetSize(int64_t size) override;
  // True when the file at FileName is still the file opened, with the size and modification
  // time it had when opened.
  bool Unchanged() const;
  // True while the file opened still has a name somewhere: it was renamed or moved, not
  // deleted. Also true when the state cannot be read; false when nothing is open.
  bool StillLinked() const;

 private:
  std::string fileName_;
  std::string errorText_;
  int errorCode_ = 0;
  bool permanentError_ = false;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t openSize_ = 0;
  int64_t openMtimeNs_ = 0;
};

// Size of a file, -1 when nothing is there.
int64_t FileSizeOf(const std::string& path);
// The XDG documents folder (user-dirs), else ~/Documents; trailing "/"; empty on failure.
std::string GetDocumentsFolder();

}  // namespace varnel
