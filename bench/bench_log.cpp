// Log throughput with both log files on and 4 threads, against plain buffered fwrite of the
// same number of lines under one mutex (two files, like ours). Last line: ratio=ours/baseline.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/LogUnit.h"
#include "settings/SettingsUnit.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

// Four threads of 250,000 lines give 1,000,000 lines on each side.
constexpr int kThreads = 4;
constexpr int kLinesPerThread = 250000;

// Starts kThreads threads running fn(t) with t from 0 to 3, joins them all and answers wall
// seconds, so thread start-up counts in both measurements.
template <typename Fn>
double TimeThreads(Fn fn) {
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) pool.emplace_back(fn, t);
  for (auto& th : pool) th.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("varnel-bench-log-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

  double ours = 0;
  {
    TSettings settings(dir.string());
    // Turns on both log files and full logging before ConfigureLogging reads the options.
    settings.SetValue("LOGFILE", "1");
    settings.SetValue("LOGFILE_ALL", "1");
    settings.SetValue("LOGFILE_FULL", "1");
    ConfigureLogging(settings.LogOptions());
    ours = TimeThreads([](int t) {
      for (int i = 0; i < kLinesPerThread; ++i)
        LogFmt(lcSync, 2, "thread {} processed item {} of the storage folder", t, i);
    });
    // This runs after TimeThreads has returned, so whatever shutdown flushes is not counted in
    // ours.
    ShutdownLogging();
  }

  FILE* a = std::fopen((dir / "base1.txt").c_str(), "w");
  FILE* b = std::fopen((dir / "base2.txt").c_str(), "w");
  std::mutex lock;
  double baseline = TimeThreads([&](int t) {
    char line[256];
    for (int i = 0; i < kLinesPerThread; ++i) {
      // The line is formatted outside the lock, and both writes happen under one mutex, so the two
      // files get their lines in the same order.
      int n = std::snprintf(line, sizeof line, "12:00:00\t%d\t%d\tSYNC\tthread %d processed item %d of the storage folder\r\n",
                            static_cast<int>(::getpid()), t, t, i);
      std::lock_guard guard(lock);
      std::fwrite(line, 1, static_cast<size_t>(n), a);
      std::fwrite(line, 1, static_cast<size_t>(n), b);
    }
  });
  // The files are closed after the timing, so the final buffer flush is outside the baseline's
  // time.
  std::fclose(a);
  std::fclose(b);
  fs::remove_all(dir);

  double lines = static_cast<double>(kThreads) * kLinesPerThread;
  std::printf("lines=%.0f threads=%d\n", lines, kThreads);
  std::printf("ours: %.3f s, %.0f lines/s\n", ours, lines / ours);
  std::printf("baseline fwrite under mutex: %.3f s, %.0f lines/s\n", baseline, lines / baseline);
  // Above 1 means our logging took longer than the baseline.
  std::printf("ratio=%.2f\n", ours / baseline);
  return 0;
}
