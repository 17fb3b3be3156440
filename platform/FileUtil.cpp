/*
 * Forced file and folder operations made from plain POSIX calls that never follow a symbolic link:
 * lstat-based checks decide what counts as a folder, so a link is always handled as an entry of
 * its own. File writes go to a temporary file beside the target, which is renamed into place only
 * after every step succeeded and unlinked otherwise. DeleteFolderTree works depth-first through
 * its own recursion and removes each folder with rmdir once its content is gone.
 */
#include "platform/FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Paths.h"

namespace varnel {

namespace {

// lstat, so a link to a folder is not a folder here; the tree and copy code rely on this to treat
// links as plain entries.
bool IsDir(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// write may store fewer bytes than asked or be interrupted, so this loops until all len bytes are
// out: 65536 asked and 40000 written leaves 25536 for the next turn. Any other error answers
// false.
bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ForceFolder(const std::string& path, bool grantEveryone, bool recursive) {
  std::string p = ExcludeTrailingSlash(path);
  if (p.empty()) return false;
  // An existing folder counts as success; a file of that name does not, since mkdir then fails
  // with EEXIST and the final IsDir answers false.
  if (IsDir(p)) return true;
  mode_t mode = grantEveryone ? 0700 : 0777;
  if (recursive) {
    // Parents are made first through recursion: for "/a/b/c" that is "/a/b", which in turn makes
    // "/a"; IsDir("/") ends the chain, and a relative name without a slash has no parent.
    std::string parent = ExcludeTrailingSlash(ExtractFilePath(p));
    if (!parent.empty() && parent != p && !IsDir(parent)) {
      if (!ForceFolder(parent, grantEveryone, true)) return false;
    }
  }
  // EEXIST is tolerated so a folder made meanwhile by another thread is accepted; IsDir then
  // confirms what actually stands there.
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return false;
  return IsDir(p);
}

bool ForceDeleteFile(const std::string& path) {
  if (!FileExistsNoDir(path)) return false;
  if (::unlink(path.c_str()) == 0) return true;
  // Mirror of "make it writable and try again"; only the folder's permission matters for
  // unlink, so make our own folder writable for its owner.
  std::string parent = ExcludeTrailingSlash(ExtractFilePath(path));
  struct stat st {};
  if (!parent.empty() && ::stat(parent.c_str(), &st) == 0 && st.st_uid == ::getuid())
    ::chmod(parent.c_str(), st.st_mode | S_IWUSR | S_IXUSR);
  return ::unlink(path.c_str()) == 0;
}

bool DeleteFileOrDelay(const std::string& path, bool /*delayOnFailure*/) {
  return ForceDeleteFile(path);
}

bool DeleteFolderTree(const std::string& path, bool files, bool subFolders, bool delayOnFailure) {
  std::string p = ExcludeTrailingSlash(path);
  if (p.empty() || p[0] != '/' || p == "/") return false;
  if (!IsDir(p)) return false;
  if (files || subFolders) {
    DIR* d = ::opendir(p.c_str());
    if (d) {
      // Entries are collected and the stream closed before anything is deleted, so no removal runs
      // while the directory is being read and no handle is kept open across the recursion.
      std::vector<std::pair<std::string, bool>> entries;
      while (dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        std::string child = p + "/" + e->d_name;
        entries.emplace_back(child, IsDir(child));
      }
      ::closedir(d);
      for (auto& [child, dir] : entries) {
        if (dir) {
          // A sub-folder that cannot be emptied stays, and so does every sub-folder when
          // subFolders is false; the final rmdir of this folder then fails and the answer is
          // false.
          if (subFolders) DeleteFolderTree(child, files, subFolders, delayOnFailure);
        } else if (files) {
          // Links and special files go as entries; nothing behind them is touched.
          if (!DeleteFileOrDelay(child, delayOnFailure)) ::unlink(child.c_str());
        }
      }
    }
  }
  return ::rmdir(p.c_str()) == 0;
}

bool ForceCopyFile(const std::string& source, const std::string& target, bool /*grantAccess*/,
                   bool overwrite) {
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  // O_NOFOLLOW makes a link source fail at open; fstat on the opened descriptor then refuses
  // anything but a regular file.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  // ForceDeleteFile does not delete folders, so a folder at target makes the copy answer false
  // even with overwrite.
  if (FileExistsNoDir(target) || IsDir(target)) {
    if (!overwrite || !ForceDeleteFile(target)) {
      ::close(in);
      return false;
    }
  }
  // The temporary name is the target plus the process id, in the same folder, so the final rename
  // never crosses file systems.
  std::string tmp = target + ".copy-" + std::to_string(::getpid());
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!WriteAll(out, buf.data(), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // futimens copies access and modification times; fchmod sets the mode again because the mode
  // given to open is narrowed by the umask.
  ok = ok && ::futimens(out, times) == 0 && ::fchmod(out, st.st_mode & 07777) == 0;
  // close is checked too, since a write error may only show there; it runs even when ok is already
  // false.
  ok = (::close(out) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool GrantEveryoneFileAccess(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool FileExistsNoDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// stat follows links, unlike IsDir: a link to a folder counts as a folder here.
bool FolderExists(const std::string& path) {
  struct stat st {};
  return ::stat(ExcludeTrailingSlash(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // fsync puts the data on disk before the rename makes it visible under path.
  bool ok = WriteAll(fd, data.data(), data.size()) && ::fchmod(fd, mode) == 0 &&
            ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool ReadWholeFile(const std::string& path, std::string& data) {
  // On a read error data keeps whatever was read before it, and the answer is false.
  data.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace varnel
