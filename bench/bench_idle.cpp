// What the whole engine costs while nothing changes: a sync manager with the program's own
// intervals over a storage folder of a few hundred files, logged in to the reference service
// (in this process), first brought to idle, then watched for a while. Prints the process's CPU
// share of one core, the manager thread's share and its wake-ups. Last line:
// ratio=<process share / 0.5 %>, the budget of an idle program.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <vector>
#include <sstream>
#include <string>

#include "core/ErrHandlingUnit.h"
#include "core/LogUnit.h"
#include "platform/Dispatcher.h"
#include "refservice/RefService.h"
#include "server/ServerUnit.h"
#include "settings/SettingsUnit.h"
#include "sync/SyncManagerUnit.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  auto dir = std::filesystem::temp_directory_path() / ("varnel-idle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "xdg");
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "xdg").c_str(), 1);
  {
    TQueueDispatcher dispatcher;
    SetMainDispatcher(&dispatcher);
    ref::TRefConfig config;
    config.dataFolder = (dir / "service").string();
    config.log = [](const std::string&) {};
    ref::TRefService service(config);
    if (!service.Start()) return 1;
    // The service's own threads, counted apart: the program does not run them.
    std::vector<int> serviceThreads;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      int tid = std::atoi(e.path().filename().c_str());
      if (tid != static_cast<int>(::syscall(SYS_gettid))) serviceThreads.push_back(tid);
    }
    service.Store().AddUser("idle@example.com", "idle-password", 1LL << 30);
    std::string dataHome = (dir / "xdg").string() + "/";
    {
      TSettings first(dataHome);
      first.SetValue("URLGLOBAL", service.BaseUrl());
      first.SetValue("CAFile", service.CertFile());
    }
    TSettings settings(dataHome);
    TVLServer server(settings);
    auto a = server.Auth("idle@example.com", "idle-password", true, true, false, false);
    TVLServer::WaitFor(*a);
    auto g = server.GetBackupSet(TVLServer::HardwareInfo(), "idle-pc", true, "idle");
    TVLServer::WaitFor(*g);
    if (!server.IsLoggedIn()) return 1;

    std::string storage = (dir / "Storage").string();
    for (int f = 0; f < 10; ++f) {
      std::filesystem::create_directories(storage + "/folder" + std::to_string(f));
      for (int i = 0; i < 30; ++i)
        std::ofstream(storage + "/folder" + std::to_string(f) + "/file" + std::to_string(i) + ".txt") << "content " << f << i;
    }
    TVLErrorList errors;
    TSyncManager manager(settings, server, errors, storage);
    manager.Start();
    auto start = Clock::now();
    bool idle = dispatcher.ProcessUntil([&] { return manager.Status().Overall == TSyncOverall::Idle; }, 300000);
    std::printf("idle after %.1f s (%s)\n", std::chrono::duration<double>(Clock::now() - start).count(),
                idle ? "idle" : SyncOverallName(manager.Status().Overall));
    // Let the last batches and the first full walk settle before measuring.
    dispatcher.ProcessUntil([] { return false; }, 3000);

    auto tasks = [] {
      std::map<int, std::pair<std::string, double>> out;
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        int tid = std::atoi(e.path().filename().c_str());
        std::ifstream in(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out[tid] = {text, ThreadCpuSeconds(tid)};
      }
      return out;
    };
    auto before = tasks();
    double cpu0 = ProcessCpuSeconds(), mgr0 = ThreadCpuSeconds(manager.OsThreadId());
    uint64_t wakes0 = manager.LoopWakeups();
    auto t0 = Clock::now();
    int statusCalls = 0;
    // The status line of the headless program asks once a second.
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
      dispatcher.WaitAndProcess(1000);
      manager.Status();
      ++statusCalls;
    }
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = ProcessCpuSeconds() - cpu0, mgr = ThreadCpuSeconds(manager.OsThreadId()) - mgr0;
    uint64_t wakes = manager.LoopWakeups() - wakes0;
    double share = 100.0 * cpu / wall;
    std::printf("measured %.1f s idle, %d status calls\n", wall, statusCalls);
    std::printf("process (engine, main loop and the in-process service): %.3f s CPU = %.3f %% of a core\n", cpu, share);
    std::printf("sync manager thread: %.3f s CPU = %.4f %% of a core, %.2f wake-ups/s\n", mgr, 100.0 * mgr / wall,
                static_cast<double>(wakes) / wall);
    auto after = tasks();
    double serviceCpu = 0;
    for (int tid : serviceThreads)
      if (after.count(tid)) serviceCpu += after[tid].second - (before.count(tid) ? before[tid].second : 0);
    std::printf("of which the service's threads: %.3f s; the client without them: %.3f %% of a core\n", serviceCpu,
                100.0 * (cpu - serviceCpu) / wall);
    std::vector<std::pair<double, int>> busiest;
    for (const auto& [tid, v] : after) busiest.emplace_back(v.second - (before.count(tid) ? before[tid].second : 0), tid);
    std::sort(busiest.rbegin(), busiest.rend());
    for (size_t i = 0; i < busiest.size() && i < 8; ++i)
      std::printf("  thread %d: %.3f s%s\n", busiest[i].second, busiest[i].first,
                  busiest[i].second == manager.OsThreadId() ? " (sync manager)" : "");
    std::printf("ratio=%.3f\n", share / 0.5);
    SetMainDispatcher(nullptr);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
