#include "core/ThreadUnit.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <typeinfo>

#include "core/LogUnit.h"
#include "platform/Dispatcher.h"

namespace varnel {

namespace {
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

// "varnel::TScanThread" -> "ScanThread", cut to the kernel's 15 characters, so that top -H
// and /proc/PID/task tell the workers apart.
std::string ShortTypeName(const std::type_info& type) {
  int status = 0;
  char* full = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && full ? full : type.name();
  std::free(full);
  if (size_t colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  if (name.size() > 1 && name[0] == 'T' && std::isupper(static_cast<unsigned char>(name[1]))) name.erase(0, 1);
  return name.substr(0, 15);
}
}  // namespace

TVLThread::TVLThread(std::string rootPath) : rootPath_(std::move(rootPath)) {}

TVLThread::~TVLThread() { Stop(); }

void TVLThread::Start() {
  if (thread_.joinable()) return;
  const std::string name = ShortTypeName(typeid(*this));
  thread_ = std::thread([this, name] {
    tid_ = static_cast<int>(::syscall(SYS_gettid));
    ::pthread_setname_np(::pthread_self(), name.c_str());
    ApplyPriority();
    try {
      Execute();
    } catch (const std::exception& e) {
      LogException(lcScan, e);
    }
    finished_ = true;
    WakeMainDispatcher();
  });
}

void TVLThread::Terminate() {
  Abort = true;
  terminated_ = true;
  Wake();
  WakeMainDispatcher();  // waits that test Terminated() look again
}

void TVLThread::Stop() {
  Terminate();
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  // The thread, or a request it waits for, may be waiting for the main thread: keep running
  // main-thread work until it has ended, or the join would never return.
  IMainThreadDispatcher* main = CurrentMainDispatcher();
  if (main && main->IsMainThread()) main->ProcessUntil([this] { return finished_.load(); }, -1);
  thread_.join();
}

void TVLThread::WaitFinished() {
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  MainDispatcher().ProcessUntil([this] { return finished_.load(); }, -1);
}

void TVLThread::SetPriority(TThreadPriority priority) {
  priority_ = priority;
  ApplyPriority();
}

void TVLThread::ApplyPriority() {
  int tid = tid_;
  if (tid == 0) return;  // applied when the thread starts
  static const int kNice[] = {19, 15, 10, 0, -5, -10, -15};
  int nice = kNice[static_cast<int>(priority_.load())];
  bool background = LowPriority() && !Throttled();
  if (background) nice = 19;
  // Lowering is always allowed; raising may need privileges and then simply does not happen.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
  if (background)
    ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift);
}

void TVLThread::Pause(int ms) {
  std::unique_lock guard(wakeLock_);
  wake_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return terminated_.load(); });
}

void TVLThread::Wake() {
  {
    std::lock_guard guard(wakeLock_);
    woken_ = true;
  }
  wake_.notify_all();
}

void TVLThread::WaitForWork(int ms) {
  std::unique_lock guard(wakeLock_);
  wake_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return woken_ || terminated_.load(); });
  woken_ = false;
}

}  // namespace varnel
