// MD5 of 1 GiB in 1 MiB files through an MD5 thread with BackgroundThrottle 0, against
// md5sum over the same files in the same run. Last line: ratio=ours/md5sum.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "core/ErrHandlingUnit.h"
#include "settings/SettingsUnit.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "sync/ScanUnit.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int main() {
  fs::path dir = fs::temp_directory_path() / ("varnel-bench-md5-" + std::to_string(::getpid()));
  std::string storage = (dir / "storage").string();
  fs::create_directories(storage);
  fs::create_directories(dir / "xdg");
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "xdg").c_str(), 1);
  // 1,024 files of 1 MiB, 1 GiB in all, which the MiB/s figures printed below assume.
  const int kFiles = 1024, kSize = 1 << 20;
  std::vector<char> block(kSize);
  // The fixed seed gives the same contents in every run.
  std::mt19937 rng(7);
  for (auto& c : block) c = static_cast<char>(rng());
  for (int i = 0; i < kFiles; ++i) {
    // The first two bytes carry the file index, low byte first, so all 1,024 files differ in
    // content.
    block[0] = static_cast<char>(i);
    block[1] = static_cast<char>(i >> 8);
    int fd = ::open((storage + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ::write(fd, block.data(), block.size());
    ::close(fd);
  }
  TSettings settings((dir / "xdg").string());
  settings.SetValue("BackgroundThrottle", "0");

  auto start = Clock::now();
  // md5sum runs first on the freshly written files; its time includes starting the shell.
  std::string cmd = "cd '" + storage + "' && md5sum f* > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "md5sum failed\n");
  double md5sum = std::chrono::duration<double>(Clock::now() - start).count();

  auto db = TVLDatabaseSQLite::Open((dir / "s.db").string());
  TVLErrorList errors;
  TVLDBManager mgr(std::this_thread::get_id(), 0, 1, storage, *db, errors);
  // The thread works on its own clone of the database connection.
  TMD5Thread thread(mgr, storage, db->Clone());
  for (int i = 0; i < kFiles; ++i) {
    TVLFile f;
    f.id = i + 1;
    f.path = "f" + std::to_string(i);
    f.local.Valid = f.local.Exists = true;
    f.local.Size = kSize;
    thread.AddFile(f);
  }
  // Timing starts after every file has been queued and includes starting the thread.
  start = Clock::now();
  thread.Start();
  while (thread.ResultCount("") < kFiles) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The wait polls every 2 ms, so the time can run up to one poll past the last result.
  double ours = std::chrono::duration<double>(Clock::now() - start).count();
  // Stop comes after the time is taken, so shutdown is not counted.
  thread.Stop();
  fs::remove_all(dir);
  std::printf("1 GiB in 1 MiB files: ours %.2f s (%.0f MiB/s), md5sum %.2f s (%.0f MiB/s)\n", ours,
              1024 / ours, md5sum, 1024 / md5sum);
  std::printf("goal: within 1.2 of md5sum\n");
  std::printf("ratio=%.2f\n", ours / md5sum);
  return 0;
}
