#include "sync/DirScannerU.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/LogUnit.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"

namespace varnel {

namespace {

uint32_t MaskOf(uint32_t filter) {
  uint32_t mask = IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;
  if (filter & 0x03) mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if (filter & 0x04) mask |= IN_ATTRIB;
  // Writes to a file that stays open (a log, a database) are seen as they happen, coalesced.
  if (filter & 0x18) mask |= IN_CLOSE_WRITE | IN_MODIFY;
  if (filter & 0x40) mask |= IN_CREATE;
  return mask;
}

bool IsUnder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

const char* DirChangeActionName(TDirChangeAction action) {
  switch (action) {
    case dcaAdded: return "Added";
    case dcaRemoved: return "Removed";
    case dcaModified: return "Modified";
    case dcaRenamed: return "Renamed";
    default: return "";
  }
}

TDirScanner::TDirScanner() { fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

TDirScanner::~TDirScanner() {
  if (fd_ >= 0) ::close(fd_);
}

int TDirScanner::AddWatch(const std::string& folder, bool subtree, uint32_t filter) {
  if (fd_ < 0) return 4;
  std::string root = ExcludeTrailingSlash(folder);
  if (roots_.count(root)) return 3;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errno == ENOENT || !S_ISDIR(st.st_mode) ? 1 : 4;
  mask_ = MaskOf(filter);
  roots_[root] = subtree;
  int wd = ::inotify_add_watch(fd_, root.c_str(), mask_);
  if (wd < 0) {
    roots_.erase(root);
    return errno == ENOTSUP || errno == EINVAL ? 2 : 4;
  }
  byWd_[wd] = {root, root};
  byPath_[root] = wd;
  if (subtree) AddTree(root, root);
  return 0;
}

// Adds watches below folder (the folder itself is watched already or is added here).
bool TDirScanner::AddTree(const std::string& folder, const std::string& root) {
  if (!byPath_.count(folder)) {
    int wd = ::inotify_add_watch(fd_, folder.c_str(), mask_);
    if (wd < 0) {
      if (errno == ENOSPC && !limitReported_) {
        limitReported_ = true;
        Log(lcScan, 3,
            "The system's limit of watched folders is reached; changes in " + folder +
                " and below are found by rescans only. Raise fs.inotify.max_user_watches "
                "(for example: sysctl fs.inotify.max_user_watches=524288).");
        if (OnLost) OnLost("watch limit reached at " + folder);
      }
      return false;
    }
    byWd_[wd] = {folder, root};
    byPath_[folder] = wd;
  }
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  std::vector<std::string> subs;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(::dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // A folder whose name cannot be carried is never synced: nothing below it is watched.
    if (dir && !Excludes(folder + "/" + n)) subs.push_back(folder + "/" + n);
  }
  ::closedir(d);
  bool ok = true;
  for (const auto& s : subs) ok = AddTree(s, root) && ok;
  return ok;
}

void TDirScanner::DropTree(const std::string& folder) {
  for (auto it = byPath_.begin(); it != byPath_.end();) {
    if (it->first == folder || IsUnder(it->first, folder)) {
      ::inotify_rm_watch(fd_, it->second);
      byWd_.erase(it->second);
      it = byPath_.erase(it);
    } else {
      ++it;
    }
  }
}

void TDirScanner::MoveTree(const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, int>> moved;
  for (auto it = byPath_.begin(); it != byPath_.end();) {
    if (it->first == from || IsUnder(it->first, from)) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = byPath_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [path, wd] : moved) {
    byPath_[path] = wd;
    byWd_[wd].path = path;
  }
}

bool TDirScanner::Excludes(const std::string& folder) const {
  std::string name = folder.substr(folder.rfind('/') + 1);
  if (name.find('\\') != std::string::npos || !IsValidUtf8(name)) return true;
  return Excluded && Excluded(folder);
}

void TDirScanner::RemoveWatch(const std::string& folder) {
  std::string root = ExcludeTrailingSlash(folder);
  if (!roots_.erase(root)) return;
  DropTree(root);
}

void TDirScanner::Emit(const std::string& path, TDirChangeAction action, const std::string& second) {
  if (OnChange) OnChange(path, action, second);
}

void TDirScanner::FlushPendingMove() {
  if (pendingFrom_.empty()) return;
  // Moved out of the tree: gone from here.
  if (pendingIsDir_) DropTree(pendingFrom_);
  std::string from = std::move(pendingFrom_);
  pendingFrom_.clear();
  pendingCookie_ = 0;
  Emit(from, dcaRemoved);
}

void TDirScanner::FlushWrites(bool all) {
  auto now = std::chrono::steady_clock::now();
  for (auto it = writes_.begin(); it != writes_.end();) {
    const TWrite& w = it->second;
    if (all || now - w.last >= kWriteQuiet || now - w.first >= kWriteMaxDelay) {
      std::string path = it->first;
      it = writes_.erase(it);
      Emit(path, dcaModified);
    } else {
      ++it;
    }
  }
}

void TDirScanner::Pump(int ms, int interruptFd) {
  if (fd_ < 0) return;
  pollfd p[2] = {{fd_, POLLIN, 0}, {interruptFd, POLLIN, 0}};
  int ready = ::poll(p, interruptFd >= 0 ? 2 : 1, ms);
  if (ready > 0 && (p[1].revents & POLLIN)) {
    uint64_t count;
    if (::read(interruptFd, &count, sizeof count) < 0) {
    }
    return;
  }
  if (ready <= 0) {
    // No second half arrived within a turn: the item left the tree.
    FlushPendingMove();
    FlushWrites(false);
    return;
  }
  alignas(inotify_event) char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (char* at = buf; at < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(at);
      at += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        Log(lcScan, 2, "Change notifications overflowed; the storage folder is rescanned");
        // Folders made in the lost window have no watch yet: walk every tree again.
        for (const auto& [root, subtree] : roots_)
          if (subtree) AddTree(root, root);
        FlushWrites(true);
        if (OnLost) OnLost("event queue overflow");
        continue;
      }
      auto w = byWd_.find(ev->wd);
      if (w == byWd_.end()) continue;
      if (ev->mask & IN_IGNORED) {
        // A folder made again under the same name may be watched already by the time its
        // predecessor's watch goes (that waits until nothing holds the old folder open).
        auto p = byPath_.find(w->second.path);
        if (p != byPath_.end() && p->second == ev->wd) byPath_.erase(p);
        byWd_.erase(w);
        continue;
      }
      if (ev->len == 0) continue;  // events on the watched folder itself
      const std::string path = w->second.path + "/" + ev->name;
      const bool isDir = ev->mask & IN_ISDIR;
      const bool subtree = roots_.count(w->second.root) && roots_[w->second.root];
      if (!(ev->mask & IN_MOVED_TO)) FlushPendingMove();
      if (ev->mask & IN_MOVED_FROM) {
        FlushPendingMove();
        pendingFrom_ = path;
        pendingCookie_ = ev->cookie;
        pendingIsDir_ = isDir;
      } else if (ev->mask & IN_MOVED_TO) {
        // A folder moved onto an empty one replaces it without a delete event: the replaced
        // folder's watch must not stand for the new one.
        if (isDir) DropTree(path);
        if (!pendingFrom_.empty() && pendingCookie_ == ev->cookie) {
          std::string from = std::move(pendingFrom_);
          pendingFrom_.clear();
          pendingCookie_ = 0;
          if (isDir) MoveTree(from, path);
          // A folder renamed before its creation was read here could not be watched under its
          // first name, nor one made in it: the walk adds what the tree lacks.
          if (isDir && subtree && !Excludes(path)) AddTree(path, w->second.root);
          Emit(from, dcaRenamed, path);
        } else {
          FlushPendingMove();
          if (isDir && subtree && !Excludes(path)) AddTree(path, w->second.root);
          Emit(path, dcaAdded);
        }
      } else if (ev->mask & IN_CREATE) {
        // Files may land in a new folder before its watch exists; the scan of the folder that
        // this "Added" starts finds them.
        if (isDir && subtree && !Excludes(path)) AddTree(path, w->second.root);
        Emit(path, dcaAdded);
      } else if (ev->mask & IN_DELETE) {
        writes_.erase(path);
        // The old folder's watches go now, not at their late IN_IGNORED: a folder made again
        // under this name right after must get a watch of its own.
        if (isDir) DropTree(path);
        Emit(path, dcaRemoved);
      } else if (ev->mask & IN_MODIFY) {
        // One report once the writes pause (or every few seconds while they go on), however
        // many small writes there are.
        auto now = std::chrono::steady_clock::now();
        writes_.try_emplace(path, TWrite{now, now}).first->second.last = now;
      } else if (ev->mask & (IN_ATTRIB | IN_CLOSE_WRITE)) {
        if (ev->mask & IN_CLOSE_WRITE) writes_.erase(path);
        Emit(path, dcaModified);
      }
    }
  }
  FlushWrites(false);
}

// ---- TVLDirChangeThread ----

TVLDirChangeThread::TVLDirChangeThread(const std::string& storageFolder)
    : TVLThread(ExcludeTrailingSlash(storageFolder)), interruptFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TVLDirChangeThread::~TVLDirChangeThread() {
  Stop();
  if (interruptFd_ >= 0) ::close(interruptFd_);
}

void TVLDirChangeThread::Terminate() {
  TVLThread::Terminate();
  if (interruptFd_ >= 0) {
    const uint64_t one = 1;
    if (::write(interruptFd_, &one, sizeof one) < 0) {
    }
  }
}

namespace {
// Idle, the watcher sleeps in poll: every event and Terminate wake it, so the timeout is only
// a safety net.
constexpr int kIdlePumpMs = 5000;
}  // namespace

void TVLDirChangeThread::Execute() {
  TDirScanner scanner;
  scanner.OnChange = [this](const std::string& path, TDirChangeAction action, const std::string& second) {
    if (OnDirChange) OnDirChange(path, action, second);
  };
  scanner.OnLost = [this](const std::string& reason) {
    if (OnLost) OnLost(reason);
  };
  scanner.Excluded = Excluded;
  int rc = scanner.AddWatch(RootPath(), true, kDefaultWatchFilter);
  if (rc != 0) LogFmt(lcScan, 2, "Watching {} failed ({})", RootPath(), rc);
  watching_ = true;
  while (!Terminated()) {
    try {
      // Reports that wait for a quiet spell (half a move, a file being written) need the short turn.
      scanner.Pump(scanner.HasPending() ? 10 : kIdlePumpMs, interruptFd_);
    } catch (const std::exception& e) {
      LogException(lcScan, e);
    }
  }
}

}  // namespace varnel
