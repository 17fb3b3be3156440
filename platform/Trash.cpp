#include "platform/Trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace varnel {

namespace {

std::string ErrText(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

std::string Parent(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A real folder (not a link) that this user owns, created 0700 when missing.
bool EnsurePrivateFolder(const std::string& path, std::string& error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      error = ErrText("cannot read " + path, errno);
      return false;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      error = ErrText("cannot create " + path, errno);
      return false;
    }
    if (lstat(path.c_str(), &st) != 0) {
      error = ErrText("cannot read " + path, errno);
      return false;
    }
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    error = path + " is not a folder of this user";
    return false;
  }
  return true;
}

bool EnsureTrashFolders(const std::string& trash, std::string& error) {
  return EnsurePrivateFolder(trash, error) && EnsurePrivateFolder(trash + "/files", error) &&
         EnsurePrivateFolder(trash + "/info", error);
}

bool SameDevice(const std::string& folder, dev_t dev) {
  struct stat st;
  return lstat(folder.c_str(), &st) == 0 && st.st_dev == dev;
}

// The highest folder above path that is still on device dev: the mount's top.
std::string MountTop(const std::string& path, dev_t dev) {
  std::string top = Parent(path);
  while (top != "/") {
    std::string up = Parent(top);
    if (!SameDevice(up, dev)) break;
    top = up;
  }
  return top;
}

std::string DeletionDate() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// "a.txt", "a (2).txt", "a (3).txt", ...: the extension stays readable in the trash view.
std::string Candidate(const std::string& name, int index) {
  if (index == 1) return name;
  auto dot = name.find_last_of('.');
  std::string suffix = " (" + std::to_string(index) + ")";
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Renames without replacing: the trash's files/ folder may hold an entry whose info file was
// lost, and that entry must survive.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system does not know the flag: look first. The name is ours by its info file.
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return EEXIST;
  // A look that failed tells nothing: the name may be taken.
  if (errno != ENOENT) return errno;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// path with its links resolved; the part below the deepest existing folder is taken as
// written (a trash may not exist yet). "" when that cannot be told.
std::string ResolvedPath(const std::string& path) {
  std::string existing = path, rest;
  while (true) {
    if (char* real = realpath(existing.c_str(), nullptr)) {
      std::string out(real);
      free(real);
      if (rest.empty()) return out;
      return (out == "/" ? "" : out) + rest;
    }
    const int err = errno;
    const std::string name = BaseName(existing);
    if (err != ENOENT || existing == "/" || name.empty() || name == "." || name == "..")
      return {};
    rest = "/" + name + rest;
    existing = Parent(existing);
  }
}

// Whether path is root or lies below it; both resolved.
bool AtOrBelow(const std::string& path, const std::string& root) {
  return root == "/" || path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// The device a folder at path is (or would be, once made) on.
bool NearestDevice(const std::string& path, dev_t& dev) {
  std::string at = path;
  struct stat st;
  while (stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT || at == "/") return false;
    at = Parent(at);
  }
  dev = st.st_dev;
  return true;
}

TTrashResult InStorageFolder(const std::string& path, const std::string& trash) {
  TTrashResult result;
  result.Error = "no usable trash outside the storage folder for " + path + " (" + trash +
                 " lies inside it)";
  return result;
}

// Moves path into trash; infoPath is the Path key's value.
TTrashResult MoveInto(const std::string& trash, const std::string& path,
                      const std::string& infoPath) {
  TTrashResult result;
  const std::string name = BaseName(path);
  const std::string info =
      "[Trash Info]\nPath=" + TrashPathEncode(infoPath) + "\nDeletionDate=" + DeletionDate() + "\n";
  for (int index = 1; index <= 10000; ++index) {
    const std::string entry = Candidate(name, index);
    const std::string infoFile = trash + "/info/" + entry + ".trashinfo";
    int fd = open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      if (errno == ENAMETOOLONG) {
        result.Error = ErrText("cannot name the trash entry for " + path, errno);
        return result;
      }
      result.Error = ErrText("cannot write " + infoFile, errno);
      return result;
    }
    bool written = WriteAll(fd, info) && fsync(fd) == 0;
    int writeErr = errno;
    close(fd);
    if (!written) {
      unlink(infoFile.c_str());
      result.Error = ErrText("cannot write " + infoFile, writeErr);
      return result;
    }
    const std::string target = trash + "/files/" + entry;
    int err = RenameNoReplace(path, target);
    if (err == 0) {
      result.Ok = true;
      result.TrashedAs = target;
      return result;
    }
    unlink(infoFile.c_str());
    if (err == EEXIST) continue;
    result.Error = ErrText("cannot move " + path + " to the trash", err);
    return result;
  }
  result.Error = "no free name in the trash for " + path;
  return result;
}

}  // namespace

std::string TrashPathEncode(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string HomeTrashFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/')
    return std::string(data) + (std::string(data).back() == '/' ? "" : "/") + "Trash";
  const char* home = std::getenv("HOME");
  return std::string(home && home[0] ? home : "") + "/.local/share/Trash";
}

TTrashResult MoveToTrash(const std::string& givenPath, const std::string& excludedRoot) {
  TTrashResult result;
  std::string path = givenPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path[0] != '/' || path == "/") {
    result.Error = "not an absolute path of an item: \"" + givenPath + "\"";
    return result;
  }
  const std::string name = BaseName(path);
  if (name == "." || name == "..") {
    result.Error = "not a path of an item: \"" + givenPath + "\"";
    return result;
  }
  struct stat item;
  if (lstat(path.c_str(), &item) != 0) {
    result.Error = ErrText("cannot read " + path, errno);
    return result;
  }

  // What lands in a trash inside the storage folder would be synced again: such a trash is
  // neither made nor used. A path that cannot be resolved counts as inside.
  const std::string excluded = excludedRoot.empty() ? "" : ResolvedPath(excludedRoot);
  auto excludedTrash = [&](const std::string& trash) {
    if (excludedRoot.empty()) return false;
    const std::string real = ResolvedPath(trash);
    return excluded.empty() || real.empty() || AtOrBelow(real, excluded);
  };

  // The home trash, when the item shares its file system.
  const std::string home = HomeTrashFolder();
  std::string homeError;
  bool homeReady = false;
  if (home[0] == '/' && excludedTrash(home)) {
    dev_t dev;
    if (!NearestDevice(home, dev) || dev == item.st_dev) return InStorageFolder(path, home);
    homeError = home + " lies in the storage folder";
  } else {
    homeReady = home[0] == '/' && EnsureTrashFolders(home, homeError);
    if (homeReady && SameDevice(home + "/files", item.st_dev)) return MoveInto(home, path, path);
  }

  // Otherwise the per-user trash at the top of the item's mount.
  const std::string top = MountTop(path, item.st_dev);
  const std::string relative = top == "/" ? path.substr(1) : path.substr(top.size() + 1);
  const std::string uid = std::to_string(getuid());
  std::string error;
  struct stat shared;
  const std::string sharedTrash = (top == "/" ? "" : top) + "/.Trash";
  if (lstat(sharedTrash.c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) &&
      (shared.st_mode & S_ISVTX) && shared.st_dev == item.st_dev) {
    const std::string trash = sharedTrash + "/" + uid;
    if (excludedTrash(trash)) return InStorageFolder(path, trash);
    if (EnsureTrashFolders(trash, error) && SameDevice(trash + "/files", item.st_dev))
      return MoveInto(trash, path, relative);
  }
  const std::string ownTrash = (top == "/" ? "" : top) + "/.Trash-" + uid;
  if (excludedTrash(ownTrash)) return InStorageFolder(path, ownTrash);
  if (EnsureTrashFolders(ownTrash, error) && SameDevice(ownTrash + "/files", item.st_dev))
    return MoveInto(ownTrash, path, relative);

  result.Error = "no trash on the file system of " + path +
                 (homeReady ? "" : " (" + homeError + ")") +
                 (error.empty() ? "" : " (" + error + ")");
  return result;
}

}  // namespace varnel
