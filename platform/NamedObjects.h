#pragma once
// Per-user named mutexes and events, shared between threads and processes of one user.
//
// They live as files in the private runtime folder (GetRuntimeFolder, 0700). A mutex is an
// advisory flock on its file, so the kernel releases it when the holder dies; inside a
// process the same object is also guarded by a recursive mutex, so threads exclude each other
// and the holding thread may wait again (as a Windows mutex allows). An event is a file whose
// first byte is its state; every open handle holds a shared lock on it, so an event whose
// creator died no longer counts as present.
//
// Each object may be used from several threads; only the thread that waited may release.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace varnel {

constexpr int64_t kInfinite = -1;

class TMutex {
 public:
  // Opens or creates the mutex of that name (not owned). A failure leaves no handle; every
  // wait then fails.
  explicit TMutex(const std::string& name);
  virtual ~TMutex();
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  // Waits up to timeoutMs (kInfinite: without limit). True when the mutex is now held by the
  // calling thread; the result is also kept in Held().
  bool Wait(int64_t timeoutMs);
  // Wait(0) and, when that succeeds, release at once: true means nobody else held it.
  bool Probe();
  // Releases one level of the calling thread's hold. Does nothing for other threads.
  void Release();

  const std::string& Name() const { return name_; }
  bool HasHandle() const { return fd_ >= 0; }
  bool Held() const { return held_; }

 private:
  std::string name_;
  int fd_ = -1;
  std::recursive_timed_mutex local_;
  // Guarded by local_: the calling thread's nesting depth.
  int depth_ = 0;
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> held_{false};
};

// A mutex whose name is put in the "Global\" namespace.
class TGlobalMutex : public TMutex {
 public:
  explicit TGlobalMutex(const std::string& name) : TMutex("Global\\" + name) {}
};

// Manual-reset event, created non-signalled.
class TEvent {
 public:
  // openOnly: open an existing, live event; never create. Otherwise open or create it.
  // A missing event leaves no handle.
  TEvent(const std::string& name, bool openOnly);
  virtual ~TEvent();
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  bool Wait(int64_t timeoutMs);
  bool Signal();
  bool Reset();
  const std::string& Name() const { return name_; }
  bool HasHandle() const { return fd_ >= 0; }

 private:
  bool IsSignalled() const;
  std::string name_;
  int fd_ = -1;
};

class TGlobalEvent : public TEvent {
 public:
  TGlobalEvent(const std::string& name, bool openOnly) : TEvent("Global\\" + name, openOnly) {}
};

// Opens or creates "Global\" + name, signals it and closes it.
void SignalGlobalEvent(const std::string& name);
// True when another holder has the global mutex of that name; any failure counts as not held.
bool IsMutexHeld(const std::string& name);

// File that stands for a named object; empty when the runtime folder is unusable.
std::string NamedObjectPath(const std::string& name, const char* suffix);

}  // namespace varnel
