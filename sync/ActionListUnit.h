#pragma once
// Look-alike: sync/ActionUnit.h is one action and its run skeleton; this is the queue.
// TVLActionList: the action queue, a thread that runs one action at a time, oldest first, and
// only once the first full server listing has been merged (the manager's ServerContentLoaded).
// It keeps one queued action per item (FileIds/FolderIds), empties itself when the user
// pauses or works on files, and answers what runs and what waits. While an action runs, the
// next one may begin work that touches no record (a small download fetching its content).
//
// Ownership: the queue owns every action it is given; a run action moves to Finished, where it
// stays until FreeFinished or until 64 newer ones have finished. Threads: the sync check and
// the sync manager add, count, pause and clear from their threads. StateLock guards Current, Stopped and PauseCount; QueueLock guards
// Queue, Finished and the id lists. Where both are taken, StateLock comes first.
//
// An idle queue sleeps on its wake signal (Add, Resume, Unpause, NotifyServerContentLoaded,
// shutdown) with a one-second safety net, instead of polling.
#include <atomic>
#include <thread>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/ThreadUnit.h"
#include "sync/ActionUnit.h"
#include "sync/PrefetchUnit.h"

namespace varnel {

class TVLActionList : public TVLThread {
 public:
  // database: the queue takes a connection of its own from it (Clone) for all its actions.
  // children: how actions create the children they need; copied.
  TVLActionList(TVLDBManager& manager, TVLDatabase& database, TVLChildActions children = {});
  ~TVLActionList() override;

  // The action will work through the queue's connection.
  void Add(std::unique_ptr<TVLAction> action);
  // False while stopped, while an action for the item is queued, or while the error list
  // holds the item back.
  bool CanQueue(int32_t id, bool isFolder);
  int Count();
  bool IsEmpty();
  void FreeFinished();
  // A user file operation runs between these two: the running action is cancelled and the
  // queue emptied; nothing runs until the last Resume. Returns once the cancelled action has
  // ended (waiting through the main-thread dispatcher), so the user's operation that follows
  // never meets an action half way through its change.
  void Suspend();
  void Resume();
  // The user paused syncing: cancels the running action, empties the queue and refuses new
  // ones until Unpause.
  void Pause();
  void Unpause();
  bool Paused();
  // Ends the thread (the running action is cancelled) and waits for it.
  void Shutdown();
  // The sync manager calls this when ServerContentLoaded changes, so waiting actions start at
  // once.
  void NotifyServerContentLoaded() { Wake(); }
  bool GetProcessingInfo(TProcessingActionInfo& info);
  // An action is queued or running.
  bool IsBusy();
  // For each kind with queued actions (only those under prefix when it is given), in kind
  // order: "\r\n", the kind name, ": " and the count.
  std::string StatusText(const std::string& prefix);
  // Number of actions in Finished.
  int FinishedCount();
  TVLDatabase& Database() { return *database_; }

  // Aborts the running action (not a cancel: its saved transfer stays) and ends the thread.
  void Terminate() override;

 protected:
  void Execute() override;

 private:
  // Set when the thread starts; Suspend from an action on it must not wait for itself.
  std::atomic<std::thread::id> queueThreadId_{};
  // Takes the next action, runs it and files it; false when nothing ran.
  bool RunNext();
  // Frees the queued actions that are not running. Caller holds both locks.
  void ClearQueue();
  void DropId(const TVLAction& action);

  TVLDBManager& manager_;
  std::unique_ptr<TVLDatabase> database_;
  const TVLChildActions children_;

  std::mutex stateLock_;
  TVLAction* current_ = nullptr;  // guarded by stateLock_
  bool stopped_ = false;          // guarded by stateLock_
  int32_t pauseCount_ = 0;        // guarded by stateLock_

  std::mutex queueLock_;
  std::deque<std::unique_ptr<TVLAction>> queue_;     // guarded by queueLock_
  std::vector<std::unique_ptr<TVLAction>> finished_;  // guarded by queueLock_
  std::multiset<int32_t> fileIds_, folderIds_;       // guarded by queueLock_
  // The next action's early work; cancelled whenever the queue is emptied or stopped.
  TVLPrefetcher prefetcher_;
};

}  // namespace varnel
