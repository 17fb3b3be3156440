/*
 * Per-user named mutexes and events built from files in the runtime folder plus flock. A mutex
 * first takes its in-process recursive timed mutex and only at the outermost level the file's
 * exclusive flock, counting nesting in depth_, so each successful Wait needs one Release. An event
 * keeps its state in byte 0 of its file and is polled; each live handle holds a shared flock,
 * which lets an opener tell a live event from a file left by a dead creator.
 */
#include "platform/NamedObjects.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/Paths.h"

namespace varnel {

namespace {

using Clock = std::chrono::steady_clock;

bool FlockRetry(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Polls a non-blocking flock until the deadline; flock itself has no time-out.
bool FlockWithTimeout(int fd, int op, int64_t timeoutMs) {
  // A negative timeout blocks in flock itself; otherwise non-blocking attempts are spaced 1, 2, 4,
  // 8 and then 16 ms apart, never sleeping past the deadline.
  if (timeoutMs < 0) return FlockRetry(fd, op);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (FlockRetry(fd, op | LOCK_NB)) return true;
    // Only EWOULDBLOCK means someone else holds the lock; any other error ends the wait at once.
    if (errno != EWOULDBLOCK) return false;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(pause, left));
    if (pause < std::chrono::milliseconds(16)) pause *= 2;
  }
}

}  // namespace

std::string NamedObjectPath(const std::string& name, const char* suffix) {
  std::string folder = GetRuntimeFolder();
  if (folder.empty()) return {};
  std::string file;
  file.reserve(name.size());
  // Every byte other than a letter, digit, '.', '-' or '_' becomes '_', so a name cannot reach
  // outside the folder: "Global\Foo" with ".mutex" gives "Global_Foo.mutex".
  for (char c : name) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    file += safe ? c : '_';
  }
  return folder + file + suffix;
}

// ---- TMutex ----

TMutex::TMutex(const std::string& name) : name_(name) {
  std::string path = NamedObjectPath(name, ".mutex");
  if (path.empty()) return;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

TMutex::~TMutex() {
  // Only the owning thread unwinds its levels here, since Release ignores every other thread.
  if (owner_.load() == std::this_thread::get_id()) {
    while (depth_ > 0) Release();
  }
  if (fd_ >= 0) ::close(fd_);
}

bool TMutex::Wait(int64_t timeoutMs) {
  // Reset first, so a failed wait leaves Held() false.
  held_ = false;
  if (fd_ < 0) return false;
  auto start = Clock::now();
  if (timeoutMs < 0) {
    local_.lock();
  } else if (!local_.try_lock_for(std::chrono::milliseconds(timeoutMs))) {
    return false;
  }
  // local_ keeps other threads out while it is held, so depth_ > 0 here can only be this thread's
  // own hold; the flock is not taken again.
  if (depth_ > 0) {  // this thread holds it already
    ++depth_;
    held_ = true;
    return true;
  }
  int64_t left = timeoutMs;
  // The time spent on local_ is subtracted: timeout 100 with 30 ms spent there leaves 70 for the
  // flock, and never less than 0.
  if (timeoutMs >= 0) {
    auto used = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    left = std::max<int64_t>(0, timeoutMs - used.count());
  }
  if (!FlockWithTimeout(fd_, LOCK_EX, left)) {
    // Gives back the local_ level taken above, so a failed wait leaves nothing held.
    local_.unlock();
    return false;
  }
  depth_ = 1;
  owner_ = std::this_thread::get_id();
  held_ = true;
  return true;
}

bool TMutex::Probe() {
  // When the calling thread already holds the mutex, Wait(0) succeeds through the nesting path, so
  // Probe answers true.
  if (!Wait(0)) return false;
  Release();
  return true;
}

void TMutex::Release() {
  if (owner_.load() != std::this_thread::get_id() || depth_ <= 0) return;
  if (--depth_ == 0) {
    owner_ = std::thread::id{};
    FlockRetry(fd_, LOCK_UN);
    held_ = false;
  }
  // Each successful Wait took one level of local_, so each Release gives one back, including those
  // that keep the flock.
  local_.unlock();
}

// ---- TEvent ----

TEvent::TEvent(const std::string& name, bool openOnly) : name_(name) {
  std::string path = NamedObjectPath(name, ".event");
  if (path.empty()) return;
  if (openOnly) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // Nobody holds it open: its creator is gone, so the event does not exist any more.
    if (FlockRetry(fd, LOCK_EX | LOCK_NB)) {
      ::close(fd);
      return;
    }
    if (!FlockRetry(fd, LOCK_SH)) {
      ::close(fd);
      return;
    }
    fd_ = fd;
    return;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Getting the exclusive lock means no other handle is open; flock then converts it to the shared
  // lock taken below.
  if (FlockRetry(fd, LOCK_EX | LOCK_NB)) {
    // First live handle: a new event starts non-signalled, whatever a dead creator left.
    const char zero = 0;
    if (::pwrite(fd, &zero, 1, 0) != 1) {
      ::close(fd);
      return;
    }
  }
  if (!FlockRetry(fd, LOCK_SH)) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

TEvent::~TEvent() {
  if (fd_ >= 0) ::close(fd_);
}

bool TEvent::IsSignalled() const {
  char state = 0;
  // A short or failed read counts as not signalled, so an empty file reads as reset.
  return ::pread(fd_, &state, 1, 0) == 1 && state != 0;
}

bool TEvent::Wait(int64_t timeoutMs) {
  if (fd_ < 0) return false;
  // With a negative timeout the deadline is never checked and the loop polls every 5 ms until
  // signalled; Wait(0) tests only once.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (IsSignalled()) return true;
    if (timeoutMs >= 0 && Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool TEvent::Signal() {
  const char one = 1;
  return fd_ >= 0 && ::pwrite(fd_, &one, 1, 0) == 1;
}

bool TEvent::Reset() {
  const char zero = 0;
  return fd_ >= 0 && ::pwrite(fd_, &zero, 1, 0) == 1;
}

void SignalGlobalEvent(const std::string& name) {
  TGlobalEvent ev(name, false);
  // Once ev closes, an event with no other handle no longer counts as live, so openOnly openers do
  // not find it afterwards.
  ev.Signal();
}

bool IsMutexHeld(const std::string& name) {
  TGlobalMutex m(name);
  // A missing handle counts as not held; otherwise a failed Probe means some other open file holds
  // the flock.
  if (!m.HasHandle()) return false;
  return !m.Probe();
}

}  // namespace varnel
