/*
 * Runs each prefetch on its own thread and either hands the scratch file to a download or deletes
 * it. Start adds a slot to held_ and starts its thread; Retain moves slots that are no longer
 * wanted into retired_; Reap and Take join threads and clean up outside the lock. lock_ guards
 * both lists and each slot's running and whole flags, and each thread sets these as it ends.
 * cancel is atomic, so a fetch can poll it without the lock.
 */
#include "sync/PrefetchUnit.h"

#include <algorithm>
#include <system_error>

#include "core/FSScanUnit.h"

#include <filesystem>

namespace varnel {

void RemovePrefetchLeftovers(const std::string& cacheFolder) {
  std::error_code ec;
  // With the error_code overload, a missing or unreadable folder ends the loop at once instead of
  // throwing.
  for (const auto& e : std::filesystem::directory_iterator(cacheFolder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kPrefetchPrefix) && name.ends_with(".dwn")) FSDeleteFile(e.path().string());
  }
}

TVLPrefetcher::~TVLPrefetcher() {
  // No keys means every held slot is cancelled and retired, so Reap joins every thread before the
  // members are destroyed.
  Retain({});
  Reap();
}

void TVLPrefetcher::Drop(std::unique_ptr<TSlot> slot) {
  if (!slot) return;
  slot->cancel = true;
  if (slot->thread.joinable()) slot->thread.join();
  if (!slot->file.empty()) FSDeleteFile(slot->file);
}

void TVLPrefetcher::Retain(const std::vector<std::string>& keys) {
  std::lock_guard guard(lock_);
  for (auto& slot : held_) {
    // A slot stays only if it is uncancelled and its key is listed, so slots cancelled by Cancel
    // are retired here too.
    if (!slot->cancel && std::find(keys.begin(), keys.end(), slot->key) != keys.end()) continue;
    slot->cancel = true;
    retired_.push_back(std::move(slot));
  }
  std::erase(held_, nullptr);
}

void TVLPrefetcher::Reap() {
  std::vector<std::unique_ptr<TSlot>> retired;
  {
    std::lock_guard guard(lock_);
    // Swapped out so the joins in Drop run without lock_, because each fetch thread must take
    // lock_ before it can end.
    retired.swap(retired_);
  }
  for (auto& slot : retired) Drop(std::move(slot));
}

bool TVLPrefetcher::Start(const std::string& key, const std::string& file, TFetch fetch) {
  std::lock_guard guard(lock_);
  if (held_.size() >= kMaxHeld) return false;
  for (const auto& slot : held_)
    if (slot->key == key) return false;
  held_.push_back(std::make_unique<TSlot>());
  TSlot* slot = held_.back().get();
  slot->key = key;
  slot->file = file;
  try {
    // The raw slot pointer stays valid because a slot is only destroyed in Drop, after its thread
    // is joined.
    slot->thread = std::thread([this, slot, fetch = std::move(fetch)] {
      bool whole = false;
      try {
        whole = fetch(slot->cancel);
      } catch (...) {
        whole = false;
      }
      // Decided under the lock, so a Cancel meanwhile cannot leave the file behind.
      std::lock_guard done(lock_);
      slot->whole = whole && !slot->cancel;
      if (!slot->whole) {
        FSDeleteFile(slot->file);
        slot->file.clear();
      }
      slot->running = false;
      ended_.notify_all();
    });
  } catch (const std::system_error&) {
    held_.pop_back();  // no thread to spare: the download fetches in its own turn
    return false;
  }
  return true;
}

std::string TVLPrefetcher::Take(const std::string& key) {
  std::unique_ptr<TSlot> slot;
  std::string file;
  {
    std::unique_lock guard(lock_);
    auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& s) { return s->key == key; });
    if (it == held_.end()) return {};
    TSlot* s = it->get();
    ended_.wait(guard, [&] { return !s->running; });
    // Looked up again: the wait let go of the lock.
    it = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.get() == s; });
    if (it == held_.end()) return {};
    slot = std::move(*it);
    held_.erase(it);
    // A fetch that returned true after a Cancel has whole false, so its file was already deleted
    // and empty is returned.
    if (slot->whole) file.swap(slot->file);
  }
  // The taken file was swapped out of the slot, so Drop only joins the ended thread.
  Drop(std::move(slot));
  return file;
}

void TVLPrefetcher::Cancel() {
  std::lock_guard guard(lock_);
  for (auto& slot : held_) {
    slot->cancel = true;
    // An ended fetch's file goes now; a running one removes its own.
    if (!slot->running && !slot->file.empty()) {
      FSDeleteFile(slot->file);
      slot->file.clear();
    }
  }
}

int TVLPrefetcher::Held() {
  std::lock_guard guard(lock_);
  return static_cast<int>(held_.size());
}

}  // namespace varnel
