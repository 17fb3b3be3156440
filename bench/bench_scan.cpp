// First scan of 100,000 files in 1,000 folders into an empty state database with
// BackgroundThrottle 0, against the physical floor measured in the same run: `find <tree>
// -printf '%s %T@\n'` plus the raw sqlite3 insert of the same folder and file rows into the
// same schema (one transaction, prepared statements). Also reports (not as a ratio) the CPU
// share of the default throttled mode on the same tree over 30 s. Last line: ratio=ours/floor.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/ErrHandlingUnit.h"
#include "platform/Hash.h"
#include "settings/SettingsUnit.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "sync/ScanUnit.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Seconds(Clock::time_point s) { return std::chrono::duration<double>(Clock::now() - s).count(); }

// User plus system processor time of the whole process, all threads included, so the scan thread's
// work counts.
double CpuSeconds() {
  rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Scans the tree into a fresh database; stops after limit seconds. Answers the seconds taken.
double Scan(const fs::path& dir, const std::string& tree, const char* dbName, double limit,
            int64_t& files) {
  // Each call opens the database under its own name, so each scan starts without rows from an
  // earlier one.
  auto db = TVLDatabaseSQLite::Open((dir / dbName).string());
  TVLErrorList errors;
  TVLDBManager mgr(std::this_thread::get_id(), 0, 1, tree, *db, errors);
  TVLScanThread scan(mgr, false, tree, db->Clone());
  scan.SetPriority(TThreadPriority::Lower);
  auto start = Clock::now();
  // The clock is already running, so starting the thread counts in the scan's time.
  scan.Start();
  scan.Enqueue(tree, skFolderContentRecurse, false);
  while (scan.IsBusy() && Seconds(start) < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // With a limit of 600 s the first scan runs to the end unless it is that slow; with 30 s the
  // throttled scan may be cut off, and files then counts only what was stored by Stop.
  double t = Seconds(start);
  scan.Stop();
  // Counted after Stop, so rows stored while stopping are included.
  files = db->CountFiles();
  return t;
}

// The raw insert of the rows a first scan of the tree writes, with the times taken from disk
// beforehand (untimed). Answers the seconds of the insert alone.
double RawInsert(const fs::path& dir, const std::string& tree) {
  struct Row {
    std::string path, name;
    int64_t size;
    double modified;
  };
  std::vector<Row> folders, files;
  // Rebuilds the names main created, folders 0 to 999 with files 0 to 99 in each, every file 4
  // bytes long.
  for (int f = 0; f < 1000; ++f) {
    std::string folder = "folder " + std::to_string(f);
    folders.push_back({folder, folder, 0, 0});
    for (int i = 0; i < 100; ++i) {
      std::string name = "file " + std::to_string(i) + ".txt";
      // The write time is read from disk here, before timing, as seconds counted from the file
      // clock's epoch.
      auto t = fs::last_write_time(tree + "/" + folder + "/" + name).time_since_epoch();
      files.push_back({folder + "\\" + name, name, 4, std::chrono::duration<double>(t).count()});
    }
  }
  std::string file = (dir / "raw.db").string();
  { auto db = TVLDatabaseSQLite::Open(file); }  // same schema and pragmas as ours
  // Unlike the timing in the scan, this includes opening the connection and preparing the
  // statements.
  auto start = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous = ON;", nullptr, nullptr, nullptr);
  sqlite3_stmt *insFolder, *insFile;
  sqlite3_prepare_v2(db, "INSERT INTO folders (rootId, parentId, hash, path, localValid, localExists, localAttrs, localCreated, localName, sync) VALUES (0,0,?1,?2,1,1,0,?3,?4,1)", -1, &insFolder, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO files (rootId, parentId, hash, path, state, localValid, localExists, localMd5, localSize, localAttrs, localCreated, localModified, localName) VALUES (0,?1,?2,?3,0,1,1,'',?4,32,?5,?5,?6)", -1, &insFile, nullptr);
  // One transaction covers all 101,000 rows.
  sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr);
  // next walks files in the order they were pushed, 100 per folder, matching the nested loop
  // below.
  size_t next = 0;
  for (const Row& folder : folders) {
    sqlite3_bind_int64(insFolder, 1, static_cast<int64_t>(HashStr64(folder.path, true)));
    sqlite3_bind_text(insFolder, 2, folder.path.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_double(insFolder, 3, 0);
    sqlite3_bind_text(insFolder, 4, folder.name.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(insFolder) != SQLITE_DONE) std::fprintf(stderr, "raw folder insert failed\n");
    sqlite3_reset(insFolder);
    // Each file's parent is the rowid the folder insert just produced, read right after its step.
    int64_t parent = sqlite3_last_insert_rowid(db);
    for (int i = 0; i < 100; ++i, ++next) {
      const Row& r = files[next];
      sqlite3_bind_int64(insFile, 1, parent);
      sqlite3_bind_int64(insFile, 2, static_cast<int64_t>(HashStr64(r.path, true)));
      sqlite3_bind_text(insFile, 3, r.path.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(insFile, 4, r.size);
      sqlite3_bind_double(insFile, 5, r.modified);
      sqlite3_bind_text(insFile, 6, r.name.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(insFile) != SQLITE_DONE) std::fprintf(stderr, "raw file insert failed\n");
      sqlite3_reset(insFile);
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insFolder);
  sqlite3_finalize(insFile);
  sqlite3_close(db);
  return Seconds(start);
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("varnel-bench-scan-" + std::to_string(::getpid()));
  std::string tree = (dir / "tree").string();
  fs::create_directories(dir / "xdg");
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "xdg").c_str(), 1);
  // Builds the tree: 1,000 folders of 100 files, each holding the 4 bytes "data".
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
  // The find command stats every entry and prints size and time; its output is discarded, so only
  // the walk is timed.
  std::string cmd = "find '" + tree + "' -printf '%s %T@\\n' > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  double find = Seconds(start);
  double raw = RawInsert(dir, tree);

  // Set before the first scan, so that scan runs unthrottled.
  settings.SetValue("BackgroundThrottle", "0");
  int64_t files = 0;
  double cpuFast = CpuSeconds();
  double ours = Scan(dir, tree, "fast.db", 600, files);
  cpuFast = CpuSeconds() - cpuFast;
  std::printf("first scan, BackgroundThrottle 0: %.2f s for %lld files (%.0f files/s)\n", ours,
              static_cast<long long>(files), files / ours);
  std::printf("  (processor time %.2f s)\n", cpuFast);
  std::printf("find -printf:                      %.2f s\n", find);
  std::printf("raw sqlite3 insert of the rows:    %.2f s\n", raw);
  std::printf("floor (find + raw insert):         %.2f s\n", find + raw);

  settings.SetValue("BackgroundThrottle", "1");
  double cpu0 = CpuSeconds();
  int64_t gentleFiles = 0;
  // The second scan starts from a fresh database, so it repeats the first-scan work under the
  // throttle for at most 30 s.
  double gentle = Scan(dir, tree, "gentle.db", 30, gentleFiles);
  // Processor seconds over wall seconds: 0.25 means a quarter of one core, counting every thread
  // of the process.
  double share = (CpuSeconds() - cpu0) / gentle;
  std::printf("throttled mode: %.0f%% of one core over %.0f s, %lld files scanned\n", share * 100,
              gentle, static_cast<long long>(gentleFiles));
  fs::remove_all(dir);
  std::printf("goal: within 1.5x of the floor\n");
  // The ratio divides our time by the floor; for example 3 s against a floor of 2 s gives 1.50,
  // the edge of the goal.
  std::printf("ratio=%.2f\n", ours / (find + raw));
  return 0;
}
