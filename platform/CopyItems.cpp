/*
 * Copies chosen files and folder trees into a target folder, each under the first free indexed
 * name, and never replaces anything already there. CopyIntoFolder checks each source, sums the
 * sizes for the progress total, then hands the item to TCopier. TCopier walks the tree through
 * directory descriptors with openat and no symlink following, and records every entry it creates.
 * When an item fails or is cancelled, it removes only what it made for that item and the whole
 * call stops. Items copied earlier stay.
 */
#include "platform/CopyItems.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace varnel {

namespace {

// Owns one descriptor and closes it when destroyed; copying is disabled so it is closed only once.
struct TFd {
  int fd = -1;
  explicit TFd(int f) : fd(f) {}
  ~TFd() {
    if (fd >= 0) close(fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

std::string ErrText(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names in a folder opened by fd, without "." and "..".
bool ListNames(int dirFd, std::vector<std::string>& names) {
  // fdopendir takes the descriptor it is given and closedir closes it, so a duplicate is passed
  // and the caller's dirFd stays open.
  int dup = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* dir = fdopendir(dup);
  if (!dir) {
    close(dup);
    return false;
  }
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(dir);
  return true;
}

// Bytes of the regular files at name and below it. Symlinks and other kinds count zero, and any
// entry that cannot be read or listed makes the whole result -1.
int64_t BytesAt(int dirFd, const std::string& name, int depth) {
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISREG(st.st_mode)) return st.st_size;
  // Past depth 256 a folder counts as zero bytes instead of failing, so the total can come out
  // low; it only feeds progress.
  if (!S_ISDIR(st.st_mode) || depth > 256) return 0;
  TFd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.fd < 0) return -1;
  std::vector<std::string> names;
  if (!ListNames(sub.fd, names)) return -1;
  int64_t total = 0;
  for (const auto& n : names) {
    int64_t b = BytesAt(sub.fd, n, depth + 1);
    if (b < 0) return -1;
    total += b;
  }
  return total;
}

// Holds, for one CopyIntoFolder call, the byte count done, the first error and the entries made
// for the current top-level item.
class TCopier {
 public:
  TCopier(ICopyProgress* progress, int64_t total, TCopyResult& result)
      : progress_(progress), total_(total), result_(result) {}

  // Copies the entry `name` of srcDir into dstDir under dstName; dstRel is that target's path
  // below the target folder. False ends the whole copy.
  bool CopyEntry(int srcDir, const std::string& name, const std::string& srcPath, int dstDir,
                 const std::string& dstName, const std::string& dstRel, int depth) {
    struct stat st;
    if (fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail(ErrText("cannot read " + srcPath, errno));
    if (S_ISREG(st.st_mode)) return CopyFile(srcDir, name, srcPath, st, dstDir, dstName, dstRel);
    if (S_ISDIR(st.st_mode))
      return CopyFolder(srcDir, name, srcPath, st, dstDir, dstName, dstRel, depth);
    // Symlinks, devices, FIFOs and sockets are not copied: they are listed as skipped and the copy
    // goes on.
    result_.Skipped.push_back(srcPath);
    return true;
  }

  bool Report(const std::string& current) {
    // A false answer from the callback counts as cancel: Cancelled is set and every caller unwinds
    // with false.
    if (progress_ && !progress_->Progress(done_, total_, current)) {
      result_.Cancelled = true;
      return false;
    }
    return true;
  }

  bool Fail(const std::string& error) {
    // Only the first error is kept. Returning false lets callers write return Fail(...).
    if (result_.Error.empty()) result_.Error = error;
    return false;
  }

  // A new top-level item starts: what the earlier ones made stays.
  void KeepCreated() { created_.clear(); }

  // Takes away what this copy made for the item that failed, newest first. Only entries that
  // are still the very ones made go, and a folder only when empty: whatever someone else put
  // there meanwhile, or was there before, stays.
  void RemoveCreated(int targetDir) {
    // Newest first, so a folder's contents go before the folder itself and AT_REMOVEDIR can then
    // succeed on it.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      struct stat st;
      if (fstatat(targetDir, it->rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          st.st_dev != it->dev || st.st_ino != it->ino || S_ISDIR(st.st_mode) != it->folder)
        continue;
      // The result is ignored: a folder that still holds anything fails AT_REMOVEDIR and stays.
      unlinkat(targetDir, it->rel.c_str(), it->folder ? AT_REMOVEDIR : 0);
    }
    created_.clear();
  }

 private:
  struct TCreated {
    std::string rel;  // below the target folder
    dev_t dev;
    ino_t ino;
    bool folder;
  };

  void Created(int fd, const std::string& rel, bool folder) {
    struct stat st;
    // When fstat fails the entry is not recorded, so a later rollback leaves it in place.
    if (fstat(fd, &st) == 0) created_.push_back({rel, st.st_dev, st.st_ino, folder});
  }

  bool CopyFile(int srcDir, const std::string& name, const std::string& srcPath,
                const struct stat& st, int dstDir, const std::string& dstName,
                const std::string& dstRel) {
    // O_NOFOLLOW refuses a symlink that took the name, and O_NONBLOCK keeps the open from waiting
    // if a FIFO did.
    TFd in(openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (in.fd < 0) return Fail(ErrText("cannot open " + srcPath, errno));
    struct stat opened;
    // Replaced by something else since it was looked at: not what the user chose.
    if (fstat(in.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino) {
      result_.Skipped.push_back(srcPath);
      return true;
    }
    // O_EXCL makes the create fail on any existing name, even a dangling symlink. The source's
    // permission bits are used, less the umask.
    TFd out(openat(dstDir, dstName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   st.st_mode & 0777));
    if (out.fd < 0) return Fail(ErrText("cannot create " + dstName, errno));
    // Reported before the first read, so a zero-byte file still shows and can be cancelled.
    bool ok = Report(srcPath);
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    while (ok) {
      ssize_t n = read(in.fd, buffer.get(), 1 << 20);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = Fail(ErrText("cannot read " + srcPath, errno));
        break;
      }
      if (n == 0) break;
      ssize_t off = 0;
      // write may take fewer bytes than asked, so the rest of the chunk is written in further
      // calls.
      while (off < n) {
        ssize_t w = write(out.fd, buffer.get() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          ok = Fail(ErrText("cannot write " + dstName, errno));
          break;
        }
        off += w;
      }
      if (!ok) break;
      // Counted only after the whole chunk is written. Example: a 3 MiB file reports 0, 1, 2 and 3
      // MiB, plus one more report at end of file.
      done_ += n;
      ok = Report(srcPath);
    }
    if (ok) {
      // Access and modification times come from the first stat; a failure here is ignored, unlike
      // fsync.
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      futimens(out.fd, times);
      if (fsync(out.fd) != 0) ok = Fail(ErrText("cannot write " + dstName, errno));
    }
    if (!ok) {
      // Only the half-written file itself: the name may have been taken over meanwhile.
      struct stat mine {}, there {};
      if (fstat(out.fd, &mine) == 0 && fstatat(dstDir, dstName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
          mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
        unlinkat(dstDir, dstName.c_str(), 0);
      return false;
    }
    // Recorded only on success, because a failed file has just been removed above.
    Created(out.fd, dstRel, false);
    return true;
  }

  bool CopyFolder(int srcDir, const std::string& name, const std::string& srcPath,
                  const struct stat& st, int dstDir, const std::string& dstName,
                  const std::string& dstRel, int depth) {
    // Deeper trees fail the copy here, while BytesAt only counts them as zero.
    if (depth > 256) return Fail("folder tree too deep: " + srcPath);
    TFd in(openat(srcDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) return Fail(ErrText("cannot open " + srcPath, errno));
    // The owner bits are added so the new folder can always be filled, even from a read-only
    // source; it keeps those added bits afterwards.
    if (mkdirat(dstDir, dstName.c_str(), (st.st_mode & 0777) | 0700) != 0)
      return Fail(ErrText("cannot create " + dstName, errno));
    TFd out(openat(dstDir, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (out.fd < 0) {
      const int err = errno;
      unlinkat(dstDir, dstName.c_str(), AT_REMOVEDIR);  // just made; only ever an empty folder
      return Fail(ErrText("cannot open " + dstName, err));
    }
    // Recorded before its contents, so the newest-first rollback reaches the contents first.
    Created(out.fd, dstRel, true);
    std::vector<std::string> names;
    // The folder is already recorded, so a listing failure here still gets it rolled back.
    if (!ListNames(in.fd, names)) return Fail(ErrText("cannot list " + srcPath, errno));
    for (const auto& n : names)
      if (!CopyEntry(in.fd, n, srcPath + "/" + n, out.fd, n, dstRel + "/" + n, depth + 1))
        return false;
    return true;
  }

  ICopyProgress* progress_;
  int64_t total_;
  int64_t done_ = 0;
  TCopyResult& result_;
  std::vector<TCreated> created_;  // by the top-level item being copied, oldest first
};

// Example: /home/x gives /home and /x gives /. A path with no slash gives / as well.
std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether folder is item or lies below it, both resolved.
bool InsideOf(const std::string& folder, const std::string& item) {
  // Symlinks are resolved first; if either path cannot be resolved, the answer is false.
  char* a = realpath(folder.c_str(), nullptr);
  char* b = realpath(item.c_str(), nullptr);
  bool inside = false;
  if (a && b) {
    const std::string f(a), i(b);
    // The '/' test keeps /a/bc from counting as inside /a/b. An item that resolves to / holds
    // every folder.
    inside = f == i ||
             (f.size() > i.size() && f.compare(0, i.size(), i) == 0 && f[i.size()] == '/') ||
             i == "/";
  }
  free(a);
  free(b);
  return inside;
}

}  // namespace

// Example: report.txt with 3 gives report (3).txt, and a.tar.gz with 2 gives a.tar (2).gz. A
// leading dot such as .bashrc gives .bashrc (2).
std::string IndexedName(const std::string& name, int index) {
  if (index <= 1) return name;
  auto dot = name.find_last_of('.');
  std::string suffix = " (" + std::to_string(index) + ")";
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// -1 when the parent folder cannot be opened or any entry below cannot be read.
int64_t ItemBytes(const std::string& path) {
  TFd parent(open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd < 0) return -1;
  return BytesAt(parent.fd, BaseName(path), 0);
}

TCopyResult CopyIntoFolder(const std::vector<std::string>& sources, const std::string& targetFolder,
                           ICopyProgress* progress) {
  TCopyResult result;
  // With O_NOFOLLOW, a target folder whose last path part is a symlink cannot be opened and the
  // call fails.
  TFd target(open(targetFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (target.fd < 0) {
    result.Error = ErrText("cannot open " + targetFolder, errno);
    return result;
  }
  int64_t total = 0;
  // An item whose size cannot be read adds nothing to the total.
  for (const auto& s : sources) total += std::max<int64_t>(0, ItemBytes(s));
  TCopier copier(progress, total, result);
  for (const auto& source : sources) {
    std::string src = source;
    while (src.size() > 1 && src.back() == '/') src.pop_back();
    const std::string name = BaseName(src);
    // A bad source ends the call here. Items copied before it stay copied and Ok stays false.
    if (src.empty() || src[0] != '/' || name.empty() || name == "." || name == "..") {
      copier.Fail("not an absolute path of an item: \"" + source + "\"");
      return result;
    }
    TFd parent(open(ParentOf(src).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd < 0) {
      copier.Fail(ErrText("cannot open the folder of " + src, errno));
      return result;
    }
    // The first free name; a name taken between this look and the create makes the create
    // fail (O_EXCL, mkdir) rather than replace anything.
    std::string dstName;
    // Index 1 is the plain name, and up to 9999 names are tried. Any stat error other than ENOENT,
    // such as no permission, passes over that candidate.
    for (int index = 1; index < 10000 && dstName.empty(); ++index) {
      std::string candidate = IndexedName(name, index);
      struct stat st;
      if (fstatat(target.fd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        dstName = candidate;
    }
    if (dstName.empty()) {
      copier.Fail("no free name for " + name + " in " + targetFolder);
      return result;
    }
    // A folder copied into itself would meet its own copy while it lists.
    if (InsideOf(targetFolder, src)) {
      copier.Fail("cannot copy " + src + " into itself");
      return result;
    }
    const size_t skippedBefore = result.Skipped.size();
    copier.KeepCreated();
    // The target path below the folder starts as dstName itself, because entries are opened
    // relative to target.fd.
    if (!copier.CopyEntry(parent.fd, name, src, target.fd, dstName, dstName, 0)) {
      // Only this item's entries are removed. Earlier items stay in Copied, and Ok stays false.
      copier.RemoveCreated(target.fd);
      return result;
    }
    // A top-level item that was itself skipped, such as a symlink, is the last one in Skipped. A
    // folder with only some contents skipped still counts as copied.
    if (result.Skipped.size() == skippedBefore ||
        result.Skipped.back() != src)  // the item itself was not skipped
      result.Copied.push_back(targetFolder + (targetFolder.back() == '/' ? "" : "/") + dstName);
  }
  // A last progress call with no current name; cancelling here leaves Ok false even though every
  // item was copied.
  if (!copier.Report("")) return result;
  result.Ok = true;
  return result;
}

}  // namespace varnel
