/*
 * Resolves the program's, user's and XDG folders from the environment, /proc and the password
 * database, and makes sure the per-user runtime folder used for named objects is private before
 * handing it out. Also holds the plain string helpers for slashes and extensions that the other
 * platform files build paths with; folders from the XDG and runtime getters end in '/'.
 */
#include "platform/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <vector>

namespace varnel {

namespace {

std::string EnvFolder(const char* name) {
  const char* v = std::getenv(name);
  // The XDG rules ignore relative values.
  if (v && v[0] == '/') return v;
  return {};
}

// Empty when the folder is ours alone (created or narrowed), else what is wrong with it.
std::string EnsurePrivateFolder(const std::string& path) {
  // EEXIST is accepted: an existing folder is then checked just like a new one.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot create " + path + ": " + std::strerror(errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "cannot read " + path + ": " + std::strerror(errno);
  // lstat, not stat, so a symbolic link placed at the path is refused instead of followed.
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
  if (st.st_uid != ::getuid()) return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  // A folder of ours that others can reach: narrow it rather than trust it.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return "cannot make " + path + " private: " + std::strerror(errno);
  return {};
}

}  // namespace

std::string GetExecutablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink adds no terminating zero, so the string is built from the length n; n <= 0 covers
  // failure and an empty answer.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string GetProgramFolder() { return ExtractFilePath(GetExecutablePath()); }

std::string GetHomeFolder() {
  const char* home = std::getenv("HOME");
  // Only an absolute HOME is used; otherwise the password database entry for the real uid decides.
  if (home && home[0] == '/') return home;
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return {};
}

std::string GetAppDataFolder() {
  std::string f = EnvFolder("XDG_DATA_HOME");
  if (f.empty()) {
    std::string home = GetHomeFolder();
    if (home.empty()) return {};
    f = IncludeTrailingSlash(home) + ".local/share";
  }
  return IncludeTrailingSlash(f);
}

std::string GetConfigHome() {
  std::string f = EnvFolder("XDG_CONFIG_HOME");
  if (f.empty()) {
    std::string home = GetHomeFolder();
    if (home.empty()) return {};
    f = IncludeTrailingSlash(home) + ".config";
  }
  return IncludeTrailingSlash(f);
}

std::string GetSystemConfigFolder() {
  const char* v = std::getenv("XDG_CONFIG_DIRS");
  if (v && v[0] == '/') {
    std::string s(v);
    // Only the first entry of the list is taken: "/usr/etc/xdg:/etc/xdg" gives "/usr/etc/xdg/".
    return IncludeTrailingSlash(s.substr(0, s.find(':')));
  }
  return "/etc/xdg/";
}

bool MakeFolderPrivate(const std::string& path) {
  struct stat st {};
  if (::lstat(ExcludeTrailingSlash(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return false;
  // A folder already without group and other bits succeeds without chmod; a link, a foreign owner
  // or a non-folder answers false.
  return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

std::string GetRuntimeFolder(std::string* problem) {
  std::string base = EnvFolder("XDG_RUNTIME_DIR");
  std::string folder;
  if (!base.empty()) {
    folder = IncludeTrailingSlash(base) + "varnel-storage";
  } else {
    // Without XDG_RUNTIME_DIR the folder sits in /tmp, told apart per user by the uid;
    // EnsurePrivateFolder refuses it when another user made it first.
    folder = "/tmp/varnel-storage-" + std::to_string(::getuid());
  }
  std::string wrong = EnsurePrivateFolder(folder);
  // problem is written on success too, then empty, so a reused string never keeps an old message.
  if (problem) *problem = wrong;
  if (!wrong.empty()) return {};
  return IncludeTrailingSlash(folder);
}

std::string IncludeTrailingSlash(const std::string& path) {
  if (path.empty() || path.back() == '/') return path;
  return path + '/';
}

std::string ExcludeTrailingSlash(const std::string& path) {
  // Removes one slash only and keeps "/" itself: "/a//" gives "/a/".
  if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

std::string ExtractFilePath(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return {};
  // The slash is kept: "/a/b.txt" gives "/a/"; a name without a slash gives empty.
  return path.substr(0, pos + 1);
}

std::string ExtractFileName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, so ext is appended: "/a.b/c" with ".txt"
  // gives "/a.b/c.txt", while "x.tar.gz" gives "x.tar.txt".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return path + ext;
  return path.substr(0, dot) + ext;
}

}  // namespace varnel
