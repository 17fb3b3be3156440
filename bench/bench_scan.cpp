// First scan of 100,000 files in 1,000 folders into an empty state database with
// BackgroundThrottle 0, against `find <tree> -printf '%s %T@\n'` in the same run. Also reports
// (not as a ratio) the CPU share of the default throttled mode on the same tree over 30 s.
// Last line: ratio=ours/find.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/ErrHandlingUnit.h"
#include "settings/SettingsUnit.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "sync/ScanUnit.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Seconds(Clock::time_point s) { return std::chrono::duration<double>(Clock::now() - s).count(); }

double CpuSeconds() {
  rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Scans the tree into a fresh database; stops after limit seconds. Answers the seconds taken.
double Scan(const fs::path& dir, const std::string& tree, const char* dbName, double limit,
            int64_t& files) {
  auto db = TVLDatabaseSQLite::Open((dir / dbName).string());
  TVLErrorList errors;
  TVLDBManager mgr(std::this_thread::get_id(), 0, 1, tree, *db, errors);
  TVLScanThread scan(mgr, false, tree, db->Clone());
  scan.SetPriority(TThreadPriority::Lower);
  auto start = Clock::now();
  scan.Start();
  scan.Enqueue(tree, skFolderContentRecurse, false);
  while (scan.IsBusy() && Seconds(start) < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double t = Seconds(start);
  scan.Stop();
  files = db->CountFiles();
  return t;
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("varnel-bench-scan-" + std::to_string(::getpid()));
  std::string tree = (dir / "tree").string();
  fs::create_directories(dir / "xdg");
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "xdg").c_str(), 1);
  for (int f = 0; f < 1000; ++f) {
    std::string folder = tree + "/folder " + std::to_string(f);
    fs::create_directories(folder);
    for (int i = 0; i < 100; ++i) {
      int fd = ::open((folder + "/file " + std::to_string(i) + ".txt").c_str(), O_WRONLY | O_CREAT, 0644);
      ::write(fd, "data", 4);
      ::close(fd);
    }
  }
  TSettings settings((dir / "xdg").string());

  auto start = Clock::now();
  std::string cmd = "find '" + tree + "' -printf '%s %T@\\n' > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  double find = Seconds(start);

  settings.SetValue("BackgroundThrottle", "0");
  int64_t files = 0;
  double cpuFast = CpuSeconds();
  double ours = Scan(dir, tree, "fast.db", 600, files);
  cpuFast = CpuSeconds() - cpuFast;
  std::printf("first scan, BackgroundThrottle 0: %.2f s for %lld files (%.0f files/s)\n", ours,
              static_cast<long long>(files), files / ours);
  std::printf("  (processor time %.2f s)\n", cpuFast);
  std::printf("find -printf:                      %.2f s\n", find);

  settings.SetValue("BackgroundThrottle", "1");
  double cpu0 = CpuSeconds();
  int64_t gentleFiles = 0;
  double gentle = Scan(dir, tree, "gentle.db", 30, gentleFiles);
  double share = (CpuSeconds() - cpu0) / gentle;
  std::printf("throttled mode: %.0f%% of one core over %.0f s, %lld files scanned\n", share * 100,
              gentle, static_cast<long long>(gentleFiles));
  fs::remove_all(dir);
  std::printf("goal: within 3x of find\n");
  std::printf("ratio=%.2f\n", ours / find);
  return 0;
}
