#pragma once
// Look-alike: sync/ScanUnit.h reads the disk into the database; this unit only hears changes.
// Directory change notification on inotify. TDirScanner keeps one watch per folder of each
// watched tree (added as folders appear, dropped when they go) and reports every change as an
// action code with one or two full paths. A move inside the tree is one "Renamed" with both
// paths; a half of a move whose other half is outside becomes "Removed" or "Added". Writes to a
// file that stays open are reported as "Modified" once they pause (at least every 2 s while
// they go on), so a file written in many small steps costs one scan, not one per write.
//
// When the kernel's event queue overflows, or a watch cannot be added (the per-user watch
// limit), changes may have been missed: after an overflow the trees are walked again for
// folders that lost their watch, then OnLost is called so the owner queues one full rescan
// (the sync manager does, through QueueRescanAfterLoss).
//
// A scanner is used by one thread: AddWatch, RemoveWatch and Pump run on it, and the events
// are called there.
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "core/ThreadUnit.h"

namespace varnel {

enum TDirChangeAction : uint8_t {
  dcaNone = 0,
  dcaAdded = 1,
  dcaRemoved = 2,
  dcaModified = 3,
  dcaRenamed = 4,
};
const char* DirChangeActionName(TDirChangeAction action);

// The engine's filter: names, folders, attributes, size, last write and creation.
constexpr uint32_t kDefaultWatchFilter = 0x5F;

class TDirScanner {
 public:
  TDirScanner();
  ~TDirScanner();
  TDirScanner(const TDirScanner&) = delete;
  TDirScanner& operator=(const TDirScanner&) = delete;

  // 0 watching; 1 folder not found; 2 no change notification here; 3 already watched;
  // 4 other failure.
  int AddWatch(const std::string& folder, bool subtree, uint32_t filter = kDefaultWatchFilter);
  void RemoveWatch(const std::string& folder);
  // Waits up to ms for events and reports them. A readable interruptFd (an eventfd) ends the
  // wait early; it is drained and nothing else happens in that turn.
  void Pump(int ms, int interruptFd = -1);
  // Half a move or a file being written waits to be reported (the owner pumps more often).
  bool HasPending() const { return pendingCookie_ != 0 || !writes_.empty(); }
  // Number of folders watched (all trees).
  size_t WatchCount() const { return byWd_.size(); }

  std::function<void(const std::string& path, TDirChangeAction action, const std::string& second)> OnChange;
  // Changes may have been missed; reason says why.
  std::function<void(const std::string& reason)> OnLost;
  // The owner's say on a folder before it is watched (a case twin the scan keeps out); true
  // leaves it and everything below unwatched. Names that cannot be carried are never watched.
  std::function<bool(const std::string& folder)> Excluded;

 private:
  bool Excludes(const std::string& folder) const;
  struct Watch {
    std::string path;  // no trailing slash
    std::string root;  // the watched tree this folder belongs to
  };
  bool AddTree(const std::string& folder, const std::string& root);
  void DropTree(const std::string& folder);
  void MoveTree(const std::string& from, const std::string& to);
  void Emit(const std::string& path, TDirChangeAction action, const std::string& second = {});
  void FlushPendingMove();
  // Reports the files whose writes paused (all: every one).
  void FlushWrites(bool all);

  struct TWrite {
    std::chrono::steady_clock::time_point first, last;
  };
  static constexpr std::chrono::milliseconds kWriteQuiet{300}, kWriteMaxDelay{2000};
  std::map<std::string, TWrite> writes_;  // files written since their last report

  int fd_ = -1;
  uint32_t mask_ = 0;
  std::map<std::string, bool> roots_;  // watched trees -> subtree
  std::map<int, Watch> byWd_;
  std::map<std::string, int> byPath_;
  // The first half of a move, waiting for its second half.
  uint32_t pendingCookie_ = 0;
  std::string pendingFrom_;
  bool pendingIsDir_ = false;
  bool limitReported_ = false;
};

// The engine's watcher thread for the storage folder.
class TVLDirChangeThread : public TVLThread {
 public:
  explicit TVLDirChangeThread(const std::string& storageFolder);
  ~TVLDirChangeThread() override;
  void Terminate() override;
  // Set before Start; called on the watcher thread.
  std::function<void(const std::string& path, TDirChangeAction action, const std::string& second)> OnDirChange;
  std::function<void(const std::string& reason)> OnLost;
  // Handed to the watcher's TDirScanner::Excluded (a case twin the scan keeps out).
  std::function<bool(const std::string& folder)> Excluded;
  // True once the watches are in place (tests wait for it).
  bool Watching() const { return watching_; }

 protected:
  void Execute() override;

 private:
  std::atomic<bool> watching_{false};
  int interruptFd_ = -1;  // an eventfd: Terminate ends the idle wait at once
};

}  // namespace varnel
