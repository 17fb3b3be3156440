#pragma once
// TVLPrefetcher: while one action runs, the content of the next few queued small downloads is
// fetched into scratch files of the cache folder, so that the network and the work of several
// actions overlap. A fetch changes no record and no file of the user; its file is handed to
// the download it was for (which verifies the content before placing it), or removed when
// nobody takes it.
//
// Fetches are known by a key (what the content is for). When the queue takes an action it
// calls Retain with the keys of the actions now at its head; a fetch for any other key (an
// action that ended without taking it, or was dropped) is cancelled then and removed by Reap.
//
// Threads: Retain, Reap, Start and Take run on the queue's thread; Cancel runs on any thread.
// Only Reap, Take (for its own fetch) and the destructor wait for a fetch to end.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnel {

// Fetched files are named this, then the name of the download's part; a download's scratch
// name (see sync/ScanUnit.h), which no event or listing records.
inline constexpr std::string_view kPrefetchPrefix = "pre-";
// Removes the fetched files a killed process left in the cache folder.
void RemovePrefetchLeftovers(const std::string& cacheFolder);

class TVLPrefetcher {
 public:
  // Fills file; true when the whole content is there. Polls cancel.
  using TFetch = std::function<bool(const std::atomic<bool>& cancel)>;
  // Fetches held at once.
  static constexpr size_t kMaxHeld = 4;

  TVLPrefetcher() = default;
  ~TVLPrefetcher();
  TVLPrefetcher(const TVLPrefetcher&) = delete;
  TVLPrefetcher& operator=(const TVLPrefetcher&) = delete;

  // Cancels every fetch whose key is not among keys, and lets go of cancelled ones. Never waits.
  void Retain(const std::vector<std::string>& keys);
  // Waits for the fetches cancelled so far and removes their files.
  void Reap();
  // Starts fetching for key into file; false when key has one or kMaxHeld are held.
  bool Start(const std::string& key, const std::string& file, TFetch fetch);
  // The file holding key's content once its fetch ended whole (waiting for it to end); empty
  // otherwise. The file is the caller's from then on.
  std::string Take(const std::string& key);
  // Stops every fetch and removes its file.
  void Cancel();
  // Fetches running or waiting to be taken (for tests).
  int Held();

 private:
  struct TSlot {
    std::string key, file;
    std::thread thread;
    bool running = true;  // guarded by the prefetcher's lock_
    bool whole = false;   // guarded by the prefetcher's lock_
    std::atomic<bool> cancel{false};
  };
  // Cancels the slot, waits for its fetch and removes a file nobody took.
  static void Drop(std::unique_ptr<TSlot> slot);

  std::mutex lock_;
  std::condition_variable ended_;
  std::vector<std::unique_ptr<TSlot>> held_;     // guarded by lock_
  std::vector<std::unique_ptr<TSlot>> retired_;  // guarded by lock_
};

}  // namespace varnel
