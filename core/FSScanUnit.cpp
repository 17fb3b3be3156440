/*
 * Reads and changes the storage folder on disk while never passing through a symbolic link:
 * OpenNoLinks opens a path's folder one way or the other, TAt holds that folder's descriptor plus
 * the last name, and every call then works relative to it. Extra attributes and creation times are
 * kept in two extended attributes and merged with values derived from the mode, the name and statx
 * when an item is read. Each public call records its errno in a per-thread last error, which
 * callers read with FSLastError or get as text through FSErrorText. FSFaultSeam lets tests make
 * any guarded disk operation fail with a chosen errno. Copy and delete walk folders by recursion,
 * asking an optional callback before each entry.
 */
#include "core/FSScanUnit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/LogUnit.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"

namespace varnel {

// Hit() answers 0 to let an operation run, or the errno it is to fail with; see Injected.
constinit TFaultSeam FSFaultSeam;
// When set, FSMoveFile skips renameat2 and goes straight to the check-then-rename path.
constinit std::atomic<bool> FSNoReplaceUnsupported{false};

namespace {

constexpr const char* kAttrsXattr = "user.varnel.attrs";
constexpr const char* kCreatedXattr = "user.varnel.created";
constexpr TVLAttrs kXattrBits = attrArchive | attrHidden | attrSystem | attrNotIndexed;
// A folder keeps its read-only bit in the attribute record too: as a permission it would stop
// everything inside from being created, renamed or deleted.
constexpr TVLAttrs kFolderXattrBits = kXattrBits | attrReadOnly;

// Per thread, so parallel callers do not see each other's errors; Ok() resets it to 0 and every
// Fail sets it.
thread_local int tLastError = 0;

// The test seam: true, with errno set, when this disk operation is to fail.
bool Injected() {
  int code = FSFaultSeam.Hit();
  if (code == 0) return false;
  errno = code;
  return true;
}

// Always false, so a failing path can be written as return Fail(code).
bool Fail(int code) {
  tLastError = code;
  return false;
}
bool Fail() { return Fail(errno); }
bool Ok() {
  tLastError = 0;
  return true;
}
// Also fills errorText, from the errno left by the failed call, which must be the last call made
// before this one.
bool FailText(std::string& errorText) {
  tLastError = errno;
  errorText = FSErrorText(tLastError);
  return false;
}

// Trailing slashes are dropped first: "a/b/" gives "b" and "name" gives "name".
std::string LastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// Avoids a doubled slash when folder already ends in one.
std::string Join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

#ifndef SYS_openat2
#define SYS_openat2 437
#endif
#ifndef RESOLVE_NO_MAGICLINKS
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_NO_SYMLINKS 0x04
#endif
struct TOpenHow {
  uint64_t flags, mode, resolve;
};

// Opens path without resolving a symbolic link at any component: a link anywhere in it fails
// with ELOOP (the last component too, unless flags hold O_PATH | O_NOFOLLOW). Where the
// kernel has no openat2, the path is walked one component at a time instead.
int OpenNoLinks(const std::string& path, int flags) {
  static std::atomic<bool> haveOpenat2{true};
  if (haveOpenat2.load(std::memory_order_relaxed)) {
    TOpenHow how{static_cast<uint64_t>(flags | O_CLOEXEC), 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS};
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    // Any result other than a missing or refused syscall is final; ENOSYS or EPERM clears the
    // static flag, so the process takes the walk from then on.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    haveOpenat2 = false;
  }
  // A relative path starts at "." and an absolute one at "/"; each step opens the next component
  // relative to the previous one, then closes the previous, so at most two descriptors are open at
  // once.
  int dir = ::open(path.empty() || path[0] != '/' ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (dir >= 0) {
    while (start < path.size() && path[start] == '/') ++start;
    size_t end = path.find('/', start);
    std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Trailing slashes do not make another step: in "a/b/" the component "b" counts as last.
    bool last = end == std::string::npos || path.find_first_not_of('/', end) == std::string::npos;
    // Reached for an empty path or one made only of slashes: the start folder itself is the
    // answer.
    if (part.empty()) return dir;  // "/" itself
    int next = ::openat(dir, part.c_str(), last ? flags | O_NOFOLLOW | O_CLOEXEC
                                               : O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(dir);
    if (next < 0) {
      // An ENOTDIR on a middle component is reported as ELOOP.
      errno = err == ENOTDIR && !last ? ELOOP : err;
      return -1;
    }
    if (last) return next;
    struct stat st {};
    // A middle link opened with O_PATH | O_NOFOLLOW is the link itself, so fstat shows it and it
    // becomes ELOOP; a middle file becomes ENOTDIR.
    if (::fstat(next, &st) != 0 || !S_ISDIR(st.st_mode)) {
      err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      ::close(next);
      errno = err;
      return -1;
    }
    dir = next;
    start = end;
  }
  return -1;
}

// The folder of a path, opened without links (O_PATH), and the path's last component: every
// call through it works relative to the folder, so nothing travels through a link in the
// middle of a path, not even one put there after a check.
class TAt {
 public:
  // Examples: "a/b/" gives folder "a" and name "b", "/x" gives "/" and "x", and "x" gives "." and
  // "x".
  explicit TAt(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    name_ = slash == std::string::npos ? p : p.substr(slash + 1);
    fd_ = OpenNoLinks(folder, O_PATH | O_DIRECTORY);
  }
  ~TAt() {
    if (fd_ >= 0) ::close(fd_);
  }
  TAt(const TAt&) = delete;
  TAt& operator=(const TAt&) = delete;
  // False with errno when the folder could not be opened.
  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const char* Name() const { return name_.c_str(); }
  // The item as a path that reaches the folder through its descriptor (for the calls that
  // take only paths, as the extended attribute calls); the name itself is not followed.
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_) + "/" + name_; }

 private:
  // -1 when the folder could not be opened; the errno of that failure is still set right after
  // construction, which LstatAt and the callers of Ok() rely on.
  int fd_ = -1;
  std::string name_;
};

// Special entries are reported once per process, not on every scan.
void LogSpecialOnce(const std::string& path, const char* kind) {
  static std::mutex lock;
  // Grows by one entry for each distinct path reported; the lock is released before logging.
  static std::set<std::string> seen;
  {
    std::lock_guard guard(lock);
    if (!seen.insert(path).second) return;
  }
  Log(lcScan, 2, std::string("Not synced (") + kind + "): " + path);
}

const char* SpecialKind(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  return "device";
}

bool IsPlain(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// Nanoseconds are cut to whole milliseconds: 10 s and 999999999 ns give 10999 ms.
TDateTime FromTimestamp(int64_t sec, uint32_t nsec) {
  return UnixMillisToDateTime(sec * 1000 + nsec / 1000000);
}

bool XattrUnsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Errors of an attribute read that mean that none of ours can be read there: the item keeps
// the derived attributes. Any other error is a failed read of the item.
bool NoXattrsHere(int err) {
  return XattrUnsupported(err) || err == ENODATA || err == ENOENT || err == EACCES ||
         err == EPERM || err == ERANGE || err == E2BIG;
}

void LogXattrUnsupportedOnce(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [&] {
    Log(lcScan, 2, "The file system of " + path +
                       " keeps no extended attributes; archive, system and creation times are not stored");
  });
}

#ifndef SYS_listxattrat
#define SYS_listxattrat 465
#endif

std::string ProcPath(int dirfd, const char* name) {
  return "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
}

// Lists extended attribute names relative to an open folder where the kernel can (Linux 6.13
// and later): a listing then costs no second path walk per entry.
ssize_t ListXattrs(int dirfd, const char* name, char* list, size_t size) {
  // Cleared on the first ENOSYS, after which every call lists through the /proc path with
  // llistxattr.
  static std::atomic<bool> haveAt{true};
  if (Injected()) return -1;
  if (haveAt.load(std::memory_order_relaxed)) {
    ssize_t n = ::syscall(SYS_listxattrat, dirfd, name, AT_SYMLINK_NOFOLLOW, list, size);
    if (n >= 0 || errno != ENOSYS) return n;
    haveAt = false;
  }
  return ::llistxattr(ProcPath(dirfd, name).c_str(), list, size);
}

// Reads our two extended attributes of name in the open folder dirfd, with one list call for
// the common case of none. 0, or the errno of a failed read: the item's attributes are then
// unknown, not the defaults.
int ReadXattrs(int dirfd, const char* name, bool& hasAttrs, TVLAttrs& attrs, bool& hasCreated,
               int64_t& createdMs) {
  hasAttrs = hasCreated = false;
  // If the names do not fit, the call fails with ERANGE or E2BIG and both of ours are then read by
  // name.
  char list[512];
  ssize_t n = ListXattrs(dirfd, name, list, sizeof list);
  bool listTooLong = n < 0 && (errno == ERANGE || errno == E2BIG);
  if (n < 0 && !listTooLong) return NoXattrsHere(errno) ? 0 : errno;
  if (n == 0) return 0;
  // Other programs' attributes overflow the list: ask for ours by name.
  bool wantAttrs = listTooLong, wantCreated = listTooLong;
  // The list holds the names back to back, each ended by a NUL.
  for (ssize_t i = 0; i < n;) {
    const char* name = list + i;
    if (!std::strcmp(name, kAttrsXattr)) wantAttrs = true;
    if (!std::strcmp(name, kCreatedXattr)) wantCreated = true;
    i += static_cast<ssize_t>(std::strlen(name)) + 1;
  }
  // A value that does not fit here fails with ERANGE, which NoXattrsHere treats as no record, so
  // the derived values stay.
  char value[32];
  int64_t v = 0;
  const std::string path = ProcPath(dirfd, name);
  if (wantAttrs) {
    ssize_t len = Injected() ? -1 : ::lgetxattr(path.c_str(), kAttrsXattr, value, sizeof value);
    if (len < 0 && !NoXattrsHere(errno)) return errno;
    if (len > 0 && ParseWholeInt(std::string_view(value, static_cast<size_t>(len)), v)) {
      hasAttrs = true;
      // Read with the folder mask; FillInfo narrows it again to the file bits for a file.
      attrs = static_cast<TVLAttrs>(v) & kFolderXattrBits;
    }
  }
  if (wantCreated) {
    ssize_t len = Injected() ? -1 : ::lgetxattr(path.c_str(), kCreatedXattr, value, sizeof value);
    if (len < 0 && !NoXattrsHere(errno)) return errno;
    if (len > 0 && ParseWholeInt(std::string_view(value, static_cast<size_t>(len)), v)) {
      hasCreated = true;
      createdMs = v;
    }
  }
  return 0;
}

// 0, or the errno of a failed attribute read.
int FillInfo(const struct statx& stx, int dirfd, const char* name, TFSItemInfo& info) {
  info.Exists = true;
  info.KindKnown = true;
  info.IsFolder = S_ISDIR(stx.stx_mode);
  info.Name = name;
  info.Size = info.IsFolder ? 0 : static_cast<int64_t>(stx.stx_size);
  bool hasAttrs = false, hasCreated = false;
  TVLAttrs stored = 0;
  int64_t createdMs = 0;
  if (int err = ReadXattrs(dirfd, name, hasAttrs, stored, hasCreated, createdMs)) return err;
  // Example: a file named ".x" with mode 0444 and no record gets attrArchive, attrReadOnly and
  // attrHidden; a folder without a record starts at 0.
  TVLAttrs a = hasAttrs ? stored & (info.IsFolder ? kFolderXattrBits : kXattrBits)
                       : (info.IsFolder ? 0 : attrArchive);
  // Files only; a folder's read-only bit comes solely from its record.
  if (!info.IsFolder && !(stx.stx_mode & S_IWUSR)) a |= attrReadOnly;
  if (name[0] == '.') a |= attrHidden;
  if ((stx.stx_attributes_mask & STATX_ATTR_COMPRESSED) && (stx.stx_attributes & STATX_ATTR_COMPRESSED))
    a |= attrCompressed;
  if ((stx.stx_attributes_mask & STATX_ATTR_ENCRYPTED) && (stx.stx_attributes & STATX_ATTR_ENCRYPTED))
    a |= attrEncrypted;
  info.Attributes = a;
  info.Modified = FromTimestamp(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  // Creation time: the stored value first, then the birth time when statx supplies it, else the
  // modification time.
  if (hasCreated) info.Created = UnixMillisToDateTime(createdMs);
  else if (stx.stx_mask & STATX_BTIME) info.Created = FromTimestamp(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
  else info.Created = info.Modified;
  return 0;
}

int StatxNoFollow(int dirfd, const char* path, struct statx& stx) {
  // Asks for the birth time too; stx_mask then says whether the file system supplied it.
  return ::statx(dirfd, path, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                 STATX_BASIC_STATS | STATX_BTIME, &stx);
}

// The item of at, if it is a plain file or folder: 0 and its status, else the errno (ELOOP for
// a link or special file).
int LstatAt(const TAt& at, struct stat& st) {
  // errno here is the one left by the TAt constructor.
  if (!at.Ok()) return errno;
  if (::fstatat(at.Fd(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return IsPlain(st.st_mode) ? 0 : ELOOP;
}

// User extended attributes need write permission on the file; a read-only file of ours gets
// it for the moment of the change.
template <typename Fn>
int WithOwnerWrite(const TAt& at, mode_t mode, Fn fn) {
  // Write permission is raised only when the owner lacks it; the old mode is put back afterwards
  // whatever fn returned, and a failure of that restore is not reported.
  bool lift = !(mode & S_IWUSR);
  if (lift && ::fchmodat(at.Fd(), at.Name(), (mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  int err = fn();
  if (lift) ::fchmodat(at.Fd(), at.Name(), mode & 07777, AT_SYMLINK_NOFOLLOW);
  return err;
}

int WriteXattr(const TAt& at, const char* name, const std::string& value, bool remove) {
  const std::string path = at.Path();
  int rc = remove ? ::lremovexattr(path.c_str(), name)
                  : ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0);
  // Removing a record that is not there counts as done.
  if (rc == 0 || (remove && errno == ENODATA)) return 0;
  if (XattrUnsupported(errno)) {
    LogXattrUnsupportedOnce(at.Name());
    return 0;  // nothing can be stored here; the read side derives the defaults
  }
  return errno;
}

// Returns 0 or an errno; a zero created or modified leaves that part untouched.
int SetTimes(const std::string& path, TDateTime created, TDateTime modified, bool setAccess) {
  if (Injected()) return errno;
  TAt at(path);
  struct stat st {};
  if (int err = LstatAt(at, st)) return err;
  if (modified != 0) {
    int64_t ms = DateTimeToUnixMillis(modified);
    // Rounds towards minus infinity so the nanoseconds stay positive: -1500 ms gives -2 s plus 500
    // ms, and 1500 ms gives 1 s plus 500 ms.
    int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    timespec t{static_cast<time_t>(sec), static_cast<long>((ms - sec * 1000) * 1000000)};
    // The access time is left alone (UTIME_OMIT) unless setAccess is set; the modification time is
    // always the given one.
    timespec times[2] = {setAccess ? t : timespec{0, UTIME_OMIT}, t};
    if (::utimensat(at.Fd(), at.Name(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  }
  if (created != 0) {
    std::string value = std::to_string(DateTimeToUnixMillis(created));
    // Stored as decimal Unix milliseconds in the extended attribute; ReadXattrs parses it back.
    return WithOwnerWrite(at, st.st_mode, [&] { return WriteXattr(at, kCreatedXattr, value, false); });
  }
  return 0;
}

// Opens a file of the storage folder without following a link at any component.
int OpenFile(const std::string& path, int flags, mode_t mode = 0666) {
  // The mode applies only when flags create the file and is reduced by the process umask.
  TAt at(path);
  if (!at.Ok()) return -1;
  return ::openat(at.Fd(), at.Name(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool CopyContent(const std::string& source, const std::string& target, std::string& errorText) {
  // O_NONBLOCK keeps the open from waiting on a fifo; the fstat check below then rejects anything
  // but a regular file.
  int in = Injected() ? -1 : OpenFile(source, O_RDONLY | O_NONBLOCK);
  if (in < 0) return FailText(errorText);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A failed fstat keeps its own errno; a non-regular file becomes EINVAL.
    int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(in);
    errno = err;
    return FailText(errorText);
  }
  ::fcntl(in, F_SETFL, 0);
  int out = OpenFile(target, O_WRONLY | O_CREAT | O_TRUNC);
  if (out < 0) {
    int err = errno;
    ::close(in);
    errno = err;
    return FailText(errorText);
  }
  bool ok = true;
  for (;;) {
    // Up to 1 GiB per call; with null offsets both file positions advance, so the read/write
    // fallback goes on from where the kernel copy stopped.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Fall back to read/write where the kernel cannot copy between these files.
    char buf[1 << 16];
    for (;;) {
      ssize_t r = ::read(in, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) ok = false;
      if (r <= 0) break;
      for (ssize_t done = 0; done < r;) {
        ssize_t w = ::write(out, buf + done, static_cast<size_t>(r - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          ok = false;
          break;
        }
        done += w;
      }
      if (!ok) break;
    }
    break;
  }
  // errno still holds the failed read or write here; it is saved before the closes can change it.
  int err = ok ? 0 : errno;
  ::close(in);
  // A failing close of the target is reported as a failed copy.
  if (::close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    errno = err;
    return FailText(errorText);
  }
  return true;
}

}  // namespace

// Backslashes of the record path become slashes; a record path "a\b" ends the result in "a/b".
std::string FSFullPath(const std::string& storageFolder, const std::string& recordPath) {
  std::string out = IncludeTrailingSlash(storageFolder);
  for (char c : recordPath) out += c == '\\' ? '/' : c;
  return ExcludeTrailingSlash(out);
}

int FSLastError() { return tLastError; }

// Only the listed codes are transient; any other code, 0 included, counts as permanent.
bool FSIsPermanentError(int code) {
  switch (code) {
    case EAGAIN:
    case EBUSY:
    case ETXTBSY:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOLCK:
    case ENOBUFS:
    case ENOMEM:
    case ETIMEDOUT:
    case EDEADLK:
      return false;
    default:
      return true;
  }
}

// Known codes get fixed sentences; any other code gets the system text with a full stop added.
std::string FSErrorText(int code) {
  switch (code) {
    case ENOENT: return "The system cannot find the path specified.";
    case EBUSY:
    case ETXTBSY: return "The file is in use by another program.";
    case ENAMETOOLONG: return "The file name or path is too long.";
    case EINVAL:
    case EILSEQ: return "The file name, folder name or volume label syntax is incorrect.";
    case ENOTEMPTY: return "The folder is not empty.";
    case ENOTDIR: return "The path is not a folder.";
    case ELOOP: return "The item is a symbolic link or special file and is not synced.";
    default: {
      char buf[256];
      const char* text = ::strerror_r(code, buf, sizeof buf);
      return text ? std::string(text) + "." : "Error " + std::to_string(code) + ".";
    }
  }
}

// A missing item or missing folder is not an error: it returns true with Exists false and the name
// filled in.
bool FSGetItemInfo(const std::string& path, bool checkKind, bool expectFolder,
                   std::string& errorText, TFSItemInfo& info) {
  info = TFSItemInfo{};
  errorText.clear();
  auto absent = [&] {
    info = TFSItemInfo{};
    info.Name = LastComponent(path);
    // With checkKind the absent item still reports the expected kind, so callers can treat "wrong
    // kind" exactly like "gone".
    info.KindKnown = checkKind;
    if (checkKind) info.IsFolder = expectFolder;
    return Ok();
  };
  struct statx stx {};
  if (Injected()) return FailText(errorText);
  TAt at(path);
  if (!at.Ok() || StatxNoFollow(at.Fd(), at.Name(), stx) != 0) {
    // ENOTDIR means a folder on the way is a file, so the item cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return absent();
    return FailText(errorText);
  }
  if (!IsPlain(stx.stx_mode)) {
    // Not absent: a synced file replaced by a link must not read as deleted.
    LogSpecialOnce(path, SpecialKind(stx.stx_mode));
    errno = ELOOP;
    return FailText(errorText);
  }
  bool isFolder = S_ISDIR(stx.stx_mode);
  // Example: asking for a folder where a file stands answers absent, not an error.
  if (checkKind && isFolder != expectFolder) return absent();
  std::string name = LastComponent(path);
  // On a failed attribute read the info is reset, so no half-filled entry reaches the caller.
  if (int err = FillInfo(stx, at.Fd(), at.Name(), info)) {
    info = TFSItemInfo{};
    errno = err;
    return FailText(errorText);
  }
  return Ok();
}

// Lists plain files and folders; links and special files are only logged and, when skipped is
// given, named there.
bool FSGetFolderContent(const std::string& folder, std::vector<TFSItemInfo>& items,
                        std::string& errorText, bool notFoundIsEmpty, bool throttle,
                        const std::atomic<bool>* abort, std::vector<std::string>* skipped) {
  items.clear();
  errorText.clear();
  // The folder itself is opened without links, so a link standing for the folder is not listed.
  int fd = Injected() ? -1 : OpenNoLinks(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    // With notFoundIsEmpty a missing folder gives an empty list and success; ENOTDIR or ELOOP
    // still fail.
    if (errno == ENOENT && notFoundIsEmpty) return Ok();
    return FailText(errorText);
  }
  // closedir also closes fd; only when fdopendir fails must fd be closed by hand.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    ::close(fd);
    return FailText(errorText);
  }
  items.reserve(16);
  // The full path of an entry, for the log only.
  auto pathOf = [&](const char* name) { return Join(folder, name); };
  for (;;) {
    // Cleared first, because readdir returns null both at the end and on error and only errno
    // tells them apart.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return FailText(errorText);
      break;
    }
    // An abort fails with last error 0 and an empty errorText, which callers can tell from a disk
    // error.
    if (abort && abort->load(std::memory_order_relaxed)) return Fail(0);
    // 5 ms per entry: a folder of 1000 entries takes at least 5 s.
    if (throttle) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const char* name = e->d_name;
    // Skips "." and "..".
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    // The entry's type says already what is left out, without a stat.
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG && e->d_type != DT_DIR) {
      LogSpecialOnce(pathOf(name), e->d_type == DT_LNK ? "symbolic link" : e->d_type == DT_FIFO ? "fifo"
                                                       : e->d_type == DT_SOCK ? "socket" : "device");
      if (skipped) skipped->push_back(name);
      continue;
    }
    struct statx stx {};
    // DT_UNKNOWN entries reach this statx, which then decides whether they are plain.
    if (Injected() || StatxNoFollow(::dirfd(dir.get()), name, stx) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return FailText(errorText);
    }
    if (!IsPlain(stx.stx_mode)) {
      LogSpecialOnce(pathOf(name), SpecialKind(stx.stx_mode));
      if (skipped) skipped->push_back(name);
      continue;
    }
    // The entry is filled in place and removed again if its attributes could not be read.
    if (int err = FillInfo(stx, ::dirfd(dir.get()), name, items.emplace_back())) {
      items.pop_back();
      errno = err;
      return FailText(errorText);
    }
  }
  return Ok();
}

// present is true for any kind of item, links included; a missing folder on the way also answers
// "not present".
bool FSNameInUse(const std::string& path, bool& present) {
  present = false;
  if (Injected()) return Fail();
  TAt at(path);
  struct stat st {};
  if (at.Ok() && ::fstatat(at.Fd(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    present = true;
    return Ok();
  }
  return errno == ENOENT ? Ok() : Fail();
}

// Collects the other names in the same folder that equal the last component without regard to
// case; the exact name itself is left out.
bool FSOtherCaseNames(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  if (Injected()) return Fail();
  TAt at(path);
  if (!at.Ok()) return errno == ENOENT ? Ok() : Fail();
  const std::string own = at.Name();
  // The folder descriptor was opened with O_PATH and cannot be listed, so "." is opened through it
  // for reading.
  int fd = ::openat(at.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    ::close(fd);
    return Fail();
  }
  const bool ownAscii = std::all_of(own.begin(), own.end(), [](char c) { return (c & 0x80) == 0; });
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) return errno == 0 ? Ok() : Fail();
    const std::string_view name(e->d_name);
    if (name == own) continue;
    // Links and special files are never synced; only a file or folder can be the item.
    if (e->d_type != DT_REG && e->d_type != DT_DIR) {
      struct stat st {};
      // DT_UNKNOWN entries are checked with fstatat; any other known type that is not a file or
      // folder is skipped.
      if (e->d_type != DT_UNKNOWN || ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        continue;
    }
    // Two ASCII names match only with the same length; the full rules only where needed.
    const bool ascii = ownAscii && std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    // SameTextAscii is used only when both names are all ASCII; otherwise SamePathNoCase decides.
    if (ascii ? SameTextAscii(name, own) : SamePathNoCase(name, own)) names.emplace_back(name);
  }
}

bool FSFileExists(const std::string& path) {
  struct stat st {};
  if (Injected()) return false;
  TAt at(path);
  return LstatAt(at, st) == 0 && S_ISREG(st.st_mode);
}

bool FSDirectoryExists(const std::string& path) {
  struct stat st {};
  if (Injected()) return false;
  TAt at(path);
  return LstatAt(at, st) == 0 && S_ISDIR(st.st_mode);
}

// A missing folder counts as empty, and a failed listing as not empty; links and special files are
// not listed, so a folder holding only those reads as empty.
bool FSIsFolderEmpty(const std::string& folder) {
  if (!FSDirectoryExists(folder)) return true;
  std::vector<TFSItemInfo> items;
  std::string err;
  return FSGetFolderContent(folder, items, err, true, false) && items.empty();
}

// Creates the missing folders from the top down by recursion on the parent.
bool FSForceDirectories(const std::string& folder) {
  if (folder.empty()) return Fail(ENOENT);
  std::string p = ExcludeTrailingSlash(folder);
  if (FSDirectoryExists(p)) return Ok();
  std::string parent = ExcludeTrailingSlash(ExtractFilePath(p));
  // Ends the recursion at the root, where the parent part is empty or equals the path.
  if (parent.empty() || parent == p) return Ok();
  if (!FSForceDirectories(parent)) return false;
  if (Injected()) return Fail();
  TAt at(p);
  if (!at.Ok()) return Fail();
  // EEXIST is accepted, but the check after it must still find a folder; a file of that name gives
  // ENOTDIR.
  if (::mkdirat(at.Fd(), at.Name(), 0777) != 0 && errno != EEXIST) return Fail();
  return FSDirectoryExists(p) ? Ok() : Fail(ENOTDIR);
}

// Never replaces an existing target: it fails with EEXIST instead.
bool FSMoveFile(const std::string& oldPath, const std::string& newPath) {
  if (Injected()) return Fail();
  TAt from(oldPath), to(newPath);
  if (!from.Ok() || !to.Ok()) return Fail();
  int err = EINVAL;
  if (!FSNoReplaceUnsupported.load(std::memory_order_relaxed)) {
    if (::renameat2(from.Fd(), from.Name(), to.Fd(), to.Name(), RENAME_NOREPLACE) == 0)
      return Ok();
    err = errno;
  }
  // Only EINVAL or ENOSYS, or the skip through FSNoReplaceUnsupported (err stays EINVAL), lead to
  // the fallback; any other renameat2 error is final.
  if (err != EINVAL && err != ENOSYS) return Fail(err);
  // File systems without RENAME_NOREPLACE: check first, accepting the small race. A look that
  // fails does not say the name is free, and a rename must never replace an item.
  struct stat st {};
  // A failed look other than ENOENT fails the move, since it does not prove the name is free.
  const int looked = Injected() ? -1 : ::fstatat(to.Fd(), to.Name(), &st, AT_SYMLINK_NOFOLLOW);
  if (looked == 0) return Fail(EEXIST);
  if (errno != ENOENT) return Fail();
  return ::renameat(from.Fd(), from.Name(), to.Fd(), to.Name()) == 0 ? Ok() : Fail();
}

// Stores the bits that cannot be derived in the record and maps read-only onto the mode for files.
bool FSSetAttributes(const std::string& path, TVLAttrs attrs) {
  struct stat st {};
  if (Injected()) return Fail();
  TAt at(path);
  if (int err = LstatAt(at, st)) return Fail(err);
  bool isFolder = S_ISDIR(st.st_mode);
  TVLAttrs stored = attrs & (isFolder ? kFolderXattrBits : kXattrBits);
  // A leading dot already gives attrHidden when reading, so it is not stored.
  if (LastComponent(path)[0] == '.') stored &= static_cast<TVLAttrs>(~attrHidden);  // implied
  TVLAttrs byDefault = isFolder ? 0 : attrArchive;
  std::string value = std::to_string(stored);
  int err = WithOwnerWrite(at, st.st_mode, [&] {
    // When only the default bits are left, the record is removed instead of written.
    return WriteXattr(at, kAttrsXattr, value, stored == byDefault);
  });
  if (err) return Fail(err);
  if (isFolder) return Ok();
  mode_t mode = st.st_mode & 07777;
  // Setting read-only clears all three write bits, e.g. 0664 becomes 0444; clearing it adds only
  // the owner's write bit, e.g. 0444 becomes 0644.
  mode_t wanted = (attrs & attrReadOnly) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
  if (wanted != mode && ::fchmodat(at.Fd(), at.Name(), wanted, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
  return Ok();
}

// Fails with EISDIR for a folder; if the look itself fails, the unlink is still tried and gives
// the error.
bool FSDeleteFile(const std::string& path) {
  struct stat st {};
  if (Injected()) return Fail();
  TAt at(path);
  if (!at.Ok()) return Fail();
  if (::fstatat(at.Fd(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return Fail(EISDIR);
  if (::unlinkat(at.Fd(), at.Name(), 0) == 0) return Ok();
  return Fail();
}

bool FSRemoveDir(const std::string& folder) {
  for (const char* name : {"desktop.ini", "Thumbs.db"}) {
    TFSItemInfo info;
    std::string err;
    std::string p = Join(folder, name);
    // The two names are deleted only when their record marks them as system items; the result of
    // the delete is not checked.
    if (FSGetItemInfo(p, true, false, err, info) && info.Exists && (info.Attributes & attrSystem))
      FSDeleteFile(p);
  }
  // Removes the folder's stored record first; its result is not checked, and the folder must
  // otherwise be empty for the removal below.
  FSSetAttributes(folder, 0);
  if (Injected()) return Fail();
  TAt at(folder);
  return at.Ok() && ::unlinkat(at.Fd(), at.Name(), AT_REMOVEDIR) == 0 ? Ok() : Fail();
}

bool FSSetFolderTime(const std::string& folder, TDateTime time) {
  if (time == 0) return Ok();
  // The one time serves as creation, modification and access time.
  int err = SetTimes(folder, time, time, true);
  return err ? Fail(err) : Ok();
}

bool FSSetFileTimes(const std::string& file, TDateTime created, TDateTime modified) {
  int err = SetTimes(file, created, modified, false);
  return err ? Fail(err) : Ok();
}

bool FSCopyItemInfo(const std::string& source, const std::string& target, std::string& errorText) {
  TFSItemInfo info;
  if (!FSGetItemInfo(source, false, false, errorText, info)) return false;
  if (!info.Exists) {
    errno = ENOENT;
    return FailText(errorText);
  }
  // Attributes come before the times, and a folder gets its creation time as its modification time
  // too.
  bool ok = FSSetAttributes(target, info.Attributes) &&
            (info.IsFolder ? FSSetFolderTime(target, info.Created)
                           : FSSetFileTimes(target, info.Created, info.Modified));
  if (!ok) errorText = FSErrorText(tLastError);
  return ok;
}

// The copy keeps the source's last name inside targetFolder and gets the source's attributes and
// times.
bool FSCopyFile(const std::string& source, const std::string& targetFolder, std::string& errorText) {
  errorText.clear();
  std::string target = Join(targetFolder, LastComponent(source));
  struct stat st {};
  // A read-only copy from an earlier run must be replaceable.
  TAt at(target);
  // The truncating open in CopyContent needs write permission on an existing target.
  if (LstatAt(at, st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
    ::fchmodat(at.Fd(), at.Name(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);
  if (!CopyContent(source, target, errorText)) return false;
  return FSCopyItemInfo(source, target, errorText);
}

bool FSCopyFolder(const std::string& source, const std::string& targetFolder,
                  std::string& errorText, const TFSItemCallback& callback) {
  errorText.clear();
  std::string target = Join(targetFolder, LastComponent(source));
  if (Injected()) return FailText(errorText);
  TAt at(target);
  // mkdirat fails with EEXIST when the target folder is already there, so this never merges into
  // an existing folder.
  if (!at.Ok() || ::mkdirat(at.Fd(), at.Name(), 0777) != 0) return FailText(errorText);
  if (!FSCopyItemInfo(source, target, errorText)) return false;
  return FSCopyFolderContent(source, target, errorText, callback);
}

bool FSCopyFolderContent(const std::string& source, const std::string& targetFolder,
                         std::string& errorText, const TFSItemCallback& callback) {
  std::vector<TFSItemInfo> items;
  if (!FSGetFolderContent(source, items, errorText, false, false)) return false;
  for (const auto& item : items) {
    std::string entry = Join(source, item.Name);
    // The callback gets the source entry and the target folder before each item; false stops with
    // last error 0 and an empty errorText.
    if (callback && !callback(entry, targetFolder)) {
      errorText.clear();
      return Fail(0);
    }
    bool ok = item.IsFolder ? FSCopyFolder(entry, targetFolder, errorText, callback)
                            : FSCopyFile(entry, targetFolder, errorText);
    if (!ok) return false;
  }
  return Ok();
}

// Deletes files and folders depth first, then unlinks links and special files as entries.
bool FSDeleteFolderContent(const std::string& folder, std::string& errorText,
                           const TFSItemCallback& callback) {
  std::vector<TFSItemInfo> items;
  std::vector<std::string> specials;
  if (!FSGetFolderContent(folder, items, errorText, false, false, nullptr, &specials)) return false;
  for (const auto& item : items) {
    std::string entry = Join(folder, item.Name);
    // The callback gets the entry path twice; false stops with last error 0 and an empty
    // errorText.
    if (callback && !callback(entry, entry)) {
      errorText.clear();
      return Fail(0);
    }
    bool ok = item.IsFolder ? FSDeleteFolder(entry, errorText, callback) : FSDeleteFile(entry);
    if (!ok) {
      if (errorText.empty()) errorText = FSErrorText(tLastError);
      return false;
    }
  }
  // Links and special files go as entries; nothing behind them is touched.
  for (const auto& name : specials) {
    std::string entry = Join(folder, name);
    if (callback && !callback(entry, entry)) {
      errorText.clear();
      return Fail(0);
    }
    if (Injected()) return FailText(errorText);
    TAt at(entry);
    // An entry already gone counts as deleted.
    if ((!at.Ok() || ::unlinkat(at.Fd(), at.Name(), 0) != 0) && errno != ENOENT) return FailText(errorText);
  }
  return Ok();
}

bool FSDeleteFolder(const std::string& folder, std::string& errorText,
                    const TFSItemCallback& callback) {
  // The folder is removed only after all of its content is gone.
  if (!FSDeleteFolderContent(folder, errorText, callback)) return false;
  if (!FSRemoveDir(folder)) {
    errorText = FSErrorText(tLastError);
    return false;
  }
  return true;
}

// ---- TFSFileStream ----

TFSFileStream::TFSFileStream(const std::string& path, uint16_t mode) : fileName_(path) {
  // Mode layout as the code reads it: a high byte of 0xFF means create, bits 0xF0 give the share
  // value and the low two bits the access (0 read, 1 write, 2 both).
  int flags = O_CLOEXEC | O_NOFOLLOW;
  bool create = (mode >> 8) == 0xFF;
  int share = mode & 0xF0;
  // Example: mode 0xFFFF is a create with share forced to 0x10, so its access value of 3 passes;
  // 0x0003 without create is rejected with EINVAL.
  if (create && (mode & 0xFF) == 0xFF) share = 0x10;
  int access = mode & 3;
  if (share > 0x40 || (!create && access > 2)) {
    errorCode_ = EINVAL;
    errorText_ = FSErrorText(EINVAL);
    permanentError_ = true;
    return;
  }
  if (create) {
    // A create always opens read-write; bit 4 of the mode asks for O_EXCL, otherwise an existing
    // file is truncated.
    flags |= O_RDWR | O_CREAT | ((mode & 4) ? O_EXCL : O_TRUNC);
  } else {
    // Non-blocking only for the open itself: a fifo must never stall the engine.
    flags |= (access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR) | O_NONBLOCK;
  }
  int fd = Injected() ? -1 : OpenFile(path, flags);
  struct stat st {};
  // Only a regular file may stay open: a folder gives EISDIR, anything else ELOOP.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : ELOOP;
    ::close(fd);
    fd = -1;
    errno = err;
  }
  if (fd < 0) {
    errorCode_ = errno;
    errorText_ = FSErrorText(errorCode_);
    permanentError_ = FSIsPermanentError(errorCode_);
    tLastError = errorCode_;
    return;
  }
  // Clears O_NONBLOCK (and the other status flags) once the open has passed.
  if (!create) ::fcntl(fd, F_SETFL, 0);
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  openSize_ = st.st_size;
  // dev, inode, size and modification time at open are what Unchanged compares against.
  openMtimeNs_ = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

TFSFileStream::~TFSFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Retries after EINTR; returns the bytes read, 0 at the end, or -1.
int64_t TFSFileStream::Read(void* buffer, int64_t count) {
  for (;;) {
    ssize_t n = Injected() ? -1 : ::read(fd_, buffer, static_cast<size_t>(count));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Loops until all bytes are written; an error returns -1 even after part was written.
int64_t TFSFileStream::Write(const void* buffer, int64_t count) {
  const char* p = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = Injected() ? -1 : ::write(fd_, p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    done += n;
  }
  return done;
}

int64_t TFSFileStream::Seek(int64_t offset, int whence) { return ::lseek(fd_, offset, whence); }
int64_t TFSFileStream::Position() const { return ::lseek(fd_, 0, SEEK_CUR); }

int64_t TFSFileStream::Size() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 ? st.st_size : -1;
}

bool TFSFileStream::SetSize(int64_t size) { return ::ftruncate(fd_, size) == 0; }

// True only when the path still names the file that was opened, on the same device and inode, and
// the open file's size and modification time are those seen at open.
bool TFSFileStream::Unchanged() const {
  struct stat now {}, path {};
  TAt at(fileName_);
  if (fd_ < 0 || ::fstat(fd_, &now) != 0 || !at.Ok() ||
      ::fstatat(at.Fd(), at.Name(), &path, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  int64_t mtime = static_cast<int64_t>(now.st_mtim.tv_sec) * 1000000000 + now.st_mtim.tv_nsec;
  return path.st_dev == dev_ && path.st_ino == ino_ && now.st_size == openSize_ &&
         mtime == openMtimeNs_;
}

// An fstat failure on an open descriptor counts as still linked; a link count of 0 means the file
// was deleted while open.
bool TFSFileStream::StillLinked() const {
  struct stat now {};
  return fd_ >= 0 && (::fstat(fd_, &now) != 0 || now.st_nlink > 0);
}

// -1 when lstat fails, 0 for a folder, and for a link the size of the link itself.
int64_t FileSizeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 0 : st.st_size;
}

// Reads the documents folder from user-dirs.dirs in the configuration folder, else falls back to
// Documents under the home folder; the answer ends in a slash.
std::string GetDocumentsFolder() {
  std::string home = GetHomeFolder();
  if (home.empty()) return {};
  std::ifstream in(GetConfigHome() + "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=";
    // Only lines starting with the key count; the first one with an absolute value wins.
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // Example: with home "/home/u" the value "$HOME/Docs" becomes "/home/u/Docs/" after the slash
    // is added.
    if (v.rfind("$HOME", 0) == 0) v = ExcludeTrailingSlash(home) + v.substr(5);
    if (!v.empty() && v[0] == '/') return IncludeTrailingSlash(v);
  }
  return IncludeTrailingSlash(IncludeTrailingSlash(home) + "Documents");
}

}  // namespace varnel
