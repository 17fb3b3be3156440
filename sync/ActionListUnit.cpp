#include "sync/ActionListUnit.h"

#include <algorithm>

#include "core/ErrHandlingUnit.h"
#include "core/LogUnit.h"
#include "core/PerfCounterUnit.h"
#include "platform/Dispatcher.h"
#include "platform/Unicode.h"

namespace varnel {

namespace {

// The idle queue looks again after this even when nobody woke it.
constexpr int kIdleWaitMs = 1000;
constexpr int kSuspendWaitMs = 60000;
// Finished actions wait for FreeFinished, which the sync check calls once a pass; a first sync
// runs thousands of actions in one pass, each holding its records, so only the newest stay.
constexpr size_t kFinishedKept = 64;
// The running action and the next ones whose content may be fetched meanwhile.
constexpr size_t kPrefetchWindow = TVLPrefetcher::kMaxHeld;

bool StartsWithPath(const std::string& path, const std::string& prefix) {
  return path.size() >= prefix.size() && SameTextNoCase(path.substr(0, prefix.size()), prefix);
}

}  // namespace

TVLActionList::TVLActionList(TVLDBManager& manager, TVLDatabase& database, TVLChildActions children)
    : TVLThread(manager.StoragePath()), manager_(manager), database_(database.Clone()),
      children_(std::move(children)) {
  if (!database_) Log(lcAction, 3, "TVLActionList: no database connection; nothing will run");
  Start();
}

TVLActionList::~TVLActionList() {
  Shutdown();
  std::lock_guard guard(queueLock_);
  finished_.clear();
  queue_.clear();
}

void TVLActionList::Add(std::unique_ptr<TVLAction> action) {
  if (!action) return;
  {
    std::lock_guard guard(queueLock_);
    action->Database = database_.get();
    action->Children = &children_;
    action->Prefetcher = &prefetcher_;
    (action->IsFolder ? folderIds_ : fileIds_).insert(action->ItemId);
    queue_.push_back(std::move(action));
  }
  Wake();
}

bool TVLActionList::CanQueue(int32_t id, bool isFolder) {
  {
    std::lock_guard guard(stateLock_);
    if (stopped_) return false;
  }
  {
    std::lock_guard guard(queueLock_);
    if ((isFolder ? folderIds_ : fileIds_).count(id)) return false;
  }
  return manager_.Errors().CanRetry(id, isFolder);
}

int TVLActionList::Count() {
  std::lock_guard guard(queueLock_);
  return static_cast<int>(queue_.size());
}

bool TVLActionList::IsEmpty() {
  std::lock_guard guard(queueLock_);
  return queue_.empty();
}

void TVLActionList::FreeFinished() {
  std::vector<std::unique_ptr<TVLAction>> done;
  {
    std::lock_guard guard(queueLock_);
    done.swap(finished_);
  }
}

int TVLActionList::FinishedCount() {
  std::lock_guard guard(queueLock_);
  return static_cast<int>(finished_.size());
}

void TVLActionList::DropId(const TVLAction& action) {
  auto& ids = action.IsFolder ? folderIds_ : fileIds_;
  auto it = ids.find(action.ItemId);
  if (it != ids.end()) ids.erase(it);
}

void TVLActionList::ClearQueue() {
  prefetcher_.Cancel();
  // The running action stays: the queue thread files it when it ends.
  std::deque<std::unique_ptr<TVLAction>> kept;
  for (auto& action : queue_) {
    if (action.get() == current_) {
      kept.push_back(std::move(action));
      continue;
    }
    DropId(*action);
    action.reset();
  }
  queue_.swap(kept);
}

// The queue is emptied at once rather than by the thread's next cycle, so an action added right
// after an Unpause or Resume is never dropped by a clear that was asked for before it.
void TVLActionList::Suspend() {
  {
    std::lock_guard state(stateLock_);
    ++pauseCount_;
    if (current_) current_->Cancel();
    std::lock_guard queue(queueLock_);
    ClearQueue();
  }
  // From the queue thread itself (an action) there is nothing to wait for.
  if (std::this_thread::get_id() == queueThreadId_) return;
  auto idle = [this] {
    std::lock_guard state(stateLock_);
    return current_ == nullptr;
  };
  // A cancelled action ends at its next cancel point; the bound only keeps a stuck one from
  // freezing the caller for ever.
  if (!MainDispatcher().ProcessUntil(idle, kSuspendWaitMs))
    Log(lcAction, 3, "TVLActionList.Suspend: the running action did not end in time");
}

void TVLActionList::Resume() {
  {
    std::lock_guard state(stateLock_);
    // An unmatched Resume must not leave the count below zero, where a later Suspend would
    // hold nothing.
    if (pauseCount_ > 0) --pauseCount_;
    std::lock_guard queue(queueLock_);
    ClearQueue();
  }
  Wake();
}

void TVLActionList::Pause() {
  std::lock_guard state(stateLock_);
  stopped_ = true;
  if (current_) current_->Cancel();
  std::lock_guard queue(queueLock_);
  ClearQueue();
}

void TVLActionList::Unpause() {
  {
    std::lock_guard state(stateLock_);
    stopped_ = false;
    std::lock_guard queue(queueLock_);
    ClearQueue();
  }
  Wake();
}

void TVLActionList::Terminate() {
  {
    std::lock_guard guard(stateLock_);
    if (current_) current_->Abort();
  }
  prefetcher_.Cancel();
  TVLThread::Terminate();
}

void TVLActionList::Shutdown() {
  TVLThread::Terminate();
  {
    std::lock_guard guard(stateLock_);
    if (current_) current_->Cancel();
  }
  prefetcher_.Cancel();
  Stop();
}

bool TVLActionList::GetProcessingInfo(TProcessingActionInfo& info) {
  std::lock_guard guard(stateLock_);
  if (!current_) return false;
  current_->GetProcessingInfo(info);
  return true;
}

bool TVLActionList::Paused() {
  std::lock_guard guard(stateLock_);
  return stopped_;
}

bool TVLActionList::IsBusy() {
  {
    std::lock_guard guard(stateLock_);
    if (current_) return true;
  }
  std::lock_guard guard(queueLock_);
  return !queue_.empty();
}

std::string TVLActionList::StatusText(const std::string& prefix) {
  int counts[kActionKindCount] = {};
  {
    std::lock_guard guard(queueLock_);
    for (const auto& action : queue_)
      if (prefix.empty() || StartsWithPath(action->ShownPath(), prefix)) ++counts[action->Kind];
  }
  std::string text;
  for (int k = 0; k < kActionKindCount; ++k)
    if (counts[k] > 0)
      text += std::string("\r\n") + ActionKindName(static_cast<TVLActionKind>(k)) + ": " +
              std::to_string(counts[k]);
  return text;
}

bool TVLActionList::RunNext() {
  if (!manager_.ServerContentLoaded() || !database_) return false;
  TVLAction* action = nullptr;
  bool idle = false;
  {
    // Taken and made current in one step, so a clear cannot free it in between.
    std::lock_guard state(stateLock_);
    if (stopped_ || pauseCount_ > 0) return false;
    std::lock_guard queue(queueLock_);
    // Under the lock: a clear frees queued actions, and cancels what they started. Fetches of
    // actions no longer at the head (or of none, when the queue ran empty) are let go.
    std::vector<std::string> keys;
    const size_t window = std::min(queue_.size(), kPrefetchWindow);
    for (size_t i = 0; i < window; ++i) keys.push_back(queue_[i]->PrefetchKey());
    prefetcher_.Retain(keys);
    if (queue_.empty()) {
      idle = true;
    } else {
      action = current_ = queue_.front().get();
      // Only a help: a fetch that cannot start leaves the download to its own turn.
      try {
        if (!Terminated())
          for (size_t i = 1; i < window; ++i) queue_[i]->StartPrefetch();
      } catch (const std::exception& e) {
        LogException(lcAction, e);
      }
    }
  }
  if (idle) {
    prefetcher_.Reap();
    return false;
  }
  // Whatever happens, the action leaves the queue and its id list before it can be freed, so
  // an action whose run threw never runs again. The oldest finished beyond the few kept are
  // freed after the locks are let go.
  std::unique_ptr<TVLAction> dropped;
  struct TFile {
    TVLActionList& list;
    TVLAction* action;
    std::unique_ptr<TVLAction>& dropped;
    ~TFile() {
      std::lock_guard state(list.stateLock_);
      list.current_ = nullptr;
      std::lock_guard queue(list.queueLock_);
      auto it = std::find_if(list.queue_.begin(), list.queue_.end(),
                             [&](const auto& a) { return a.get() == action; });
      if (it == list.queue_.end()) return;
      list.DropId(*action);
      list.finished_.push_back(std::move(*it));
      list.queue_.erase(it);
      if (list.finished_.size() > kFinishedKept) {
        dropped = std::move(list.finished_.front());
        list.finished_.erase(list.finished_.begin());
      }
    }
  } file{*this, action, dropped};
  prefetcher_.Reap();
  TPerformanceScope perf(piSyncAction, ActionKindName(action->Kind));
  action->Execute();
  return true;
}

void TVLActionList::Execute() {
  queueThreadId_ = std::this_thread::get_id();
  RemovePrefetchLeftovers(manager_.CacheFolder());
  while (!Terminated()) {
    bool ran = false;
    try {
      ran = RunNext();
    } catch (const std::exception& e) {
      LogException(lcAction, e);
      ran = true;
    } catch (...) {
      Log(lcAction, 3, "TVLActionList: a run ended with an unknown exception");
      break;
    }
    if (!ran && !Terminated()) WaitForWork(kIdleWaitMs);
  }
}

}  // namespace varnel
