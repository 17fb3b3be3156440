#pragma once
// The engine's state in a few numbers, for the headless status line and `--status`.
#include <cstdint>
#include <string>
#include <vector>

namespace varnel {

// Waiting: a pass would delete many of the synced files and waits for the user's answer.
enum class TSyncOverall { Idle, Syncing, Paused, Offline, Error, Waiting };

inline const char* SyncOverallName(TSyncOverall s) {
  switch (s) {
    case TSyncOverall::Idle: return "idle";
    case TSyncOverall::Syncing: return "syncing";
    case TSyncOverall::Paused: return "paused";
    case TSyncOverall::Offline: return "offline";
    case TSyncOverall::Error: return "error";
    case TSyncOverall::Waiting: return "waiting";
  }
  return "unknown";
}

struct TSyncStatus {
  // Idle: nothing queued, nothing unknown, nothing to digest or scan, logged in. Paused wins
  // over the rest, then Offline (not logged in or no network), then Syncing; Error when idle
  // otherwise but items are held back by errors.
  TSyncOverall Overall = TSyncOverall::Idle;
  int64_t Files = 0, Folders = 0;  // records known to the database manager
  int32_t Queued = 0;              // actions queued or running
  int32_t Unknown = 0;             // records whose synced state is unknown
  int32_t Hashing = 0;             // files waiting for a digest
  int32_t Scanning = 0;            // scan requests waiting or running
  int32_t HeldBack = 0;            // items the error list holds back
  std::string Current;             // the running action: kind name and path; empty when none
  int64_t CurrentDone = 0, CurrentTotal = 0;  // its transfer's bytes; 0 and 0 without one
  std::vector<std::string> RecentErrors;      // newest last, at most 10
  // A held mass deletion: the files it would delete here and on the server (0 and 0: none).
  int32_t DeletesWaitingLocal = 0, DeletesWaitingServer = 0;
};

}  // namespace varnel
