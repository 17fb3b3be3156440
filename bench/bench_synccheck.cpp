// The sync check on a state database of 100,000 synced files in 1,000 folders (all directly
// under the storage folder, the widest chain a change can sit under):
// (a) a full pass at BackgroundThrottle 0 against a raw sqlite3 read of every folder and file
//     row (every column) in the same run; goal <= 2.0;
// (b) a pass when nothing changed; goal under 1 % of the full pass;
// (c) a pass after one file changed on the server (its action is queued); goal under 2 %;
// (d) processor time of the check thread (the process, MD5 workers and the idle queue
//     included) with the default throttle and nothing changing, after its first walk; goal under
//     0.5 % of a core. Measured over 60 s; "--idle-seconds N" shortens it.
// Last line: ratio=<a>.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "core/ErrHandlingUnit.h"
#include "core/ThreadUnit.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "sync/ActionListUnit.h"
#include "sync/SyncCheckUnit.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 1000, kFiles = 100;
constexpr TDateTime kDay = 46000.5;

double Seconds(Clock::time_point s) { return std::chrono::duration<double>(Clock::now() - s).count(); }

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Populate(TVLDBManager& mgr, TVLDatabase& db) {
  TDBBatch batch(mgr, db, false);
  TVLFolder root;
  db.GetFolder(0, root);
  root.sync = true;
  root.local = TVLFolderInfo{true, true, 0, kDay, ""};
  root.synced = root.actual = root.local;
  root.state = root.contentState = ssSynced;
  db.UpdateFolder(0, root);
  for (int d = 0; d < kFolders; ++d) {
    std::string folder = "folder " + std::to_string(d);
    TVLFolder record;
    int32_t folderId = db.InsertLocalFolder(0, 0, kDay, 0, true, true, folder, record);
    record.local.Name = folder;
    record.synced = record.actual = record.local;
    record.state = record.contentState = ssSynced;
    db.UpdateFolder(folderId, record);
    mgr.MarkFolderScanned(folderId);
    for (int i = 0; i < kFiles; ++i) {
      TVLFile file;
      std::string name = "file " + std::to_string(i) + ".dat";
      db.InsertLocalFile(0, folderId, kDay + i, kDay, attrArchive, 1000 + i, true,
                         "0123456789ABCDEF0123456789ABCDEF", folder + "\\" + name, file);
      file.local.Name = name;
      file.synced = file.actual = file.local;
      file.state = ssSynced;
      db.UpdateFile(file.id, file);
    }
  }
  mgr.MarkFolderScanned(0);
}

// Every column of every folder and file row, read as the state database's reader would, on a
// connection whose page cache is as warm as the check's own.
double RawRead(sqlite3* db, int64_t& rows) {
  auto start = Clock::now();
  rows = 0;
  int64_t sink = 0;
  for (const char* sql : {"SELECT * FROM folders", "SELECT * FROM files"}) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    int columns = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: sink += sqlite3_column_int64(st, c); break;
          case SQLITE_FLOAT: sink += static_cast<int64_t>(sqlite3_column_double(st, c)); break;
          case SQLITE_TEXT: {
            const unsigned char* text = sqlite3_column_text(st, c);
            sink += static_cast<int64_t>(std::string(reinterpret_cast<const char*>(text),
                                                     static_cast<size_t>(sqlite3_column_bytes(st, c)))
                                             .size());
            break;
          }
          default: break;
        }
      }
    }
    sqlite3_finalize(st);
  }
  double t = Seconds(start);
  if (sink == 42) std::puts("");
  return t;
}

// Processor ticks (user + system) of each thread of the process.
std::map<int, long> ThreadTicks() {
  std::map<int, long> ticks;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::FILE* f = std::fopen((e.path() / "stat").c_str(), "r");
    if (!f) continue;
    char buf[1024] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const char* p = std::strrchr(buf, ')');
    if (!p || n == 0) continue;
    long utime = 0, stime = 0;
    // Fields after the name: state is the 3rd; utime and stime the 14th and 15th.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) == 2)
      ticks[std::stoi(e.path().filename().string())] = utime + stime;
  }
  return ticks;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = 60;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = std::max(1, std::atoi(argv[i + 1]));

  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("varnel-bench-synccheck-" + std::to_string(::getpid()));
  fs::create_directories(dir / "storage");
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  const std::string dbFile = (dir / "storage.db").string();

  TVLErrorList errors;
  auto db = TVLDatabaseSQLite::Open(dbFile);
  TVLDBManager mgr(std::this_thread::get_id(), kFolders * kFiles, kFolders + 1, (dir / "storage").string(), *db,
                   errors);
  Populate(mgr, *db);
  mgr.SetServerContentLoaded(true);
  TVLActionList queue(mgr, *db);
  queue.Suspend();  // actions are queued, none runs: only the check is timed

  // (a) full passes at full speed against the raw read, five of each.
  TVLThread::SetThrottled(false);
  TVLSyncCheck check(mgr, *db, queue, LocalActionFactory(mgr), [](TMD5Worker, const TVLFile&) {});
  check.RunPass(true);  // the first walk settles whatever the population left open
  int64_t rows = 0;
  sqlite3* rawDb = nullptr;
  sqlite3_open(dbFile.c_str(), &rawDb);
  RawRead(rawDb, rows);  // warms its page cache
  std::vector<double> fulls, raws;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    TSyncPassResult r = check.RunPass(true);
    fulls.push_back(Seconds(start));
    if (r.Checked != kFolders + 2) std::printf("unexpected: the full pass checked %d folders\n", r.Checked);
    raws.push_back(RawRead(rawDb, rows));
  }
  sqlite3_close(rawDb);
  // Medians throughout: the machine is shared, and each figure is taken the same way.
  double full = Median(fulls), raw = Median(raws);
  double ratioA = full / raw;

  // (b) nothing changed.
  for (int i = 0; i < 3; ++i) check.RunPass(false);
  std::vector<double> idle;
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    check.RunPass(false);
    idle.push_back(Seconds(start));
  }
  double idlePass = Median(idle);

  // (c) one file changed on the server: its folder is checked, the chain above passed through.
  // Each change starts from a settled tree: its action then ends as it would (the file agreed)
  // and untimed passes settle what that changed.
  std::vector<double> one;
  int queued = 0, checked = 0;
  for (int i = 0; i < 21; ++i) {
    int32_t folderId = 1 + (i * 37) % kFolders;
    std::vector<TVLFile> files;
    db->GetFiles(folderId, files);
    TVLFile f = files[static_cast<size_t>(i) % files.size()];
    TVLFileInfo server = f.actual;
    server.Attrs |= attrReadOnly;
    {
      TDBBatch batch(mgr, *db);
      mgr.ApplyServerFile(*db, 0, f, kDay, server, f.path, true, false, folderId);
    }
    auto start = Clock::now();
    TSyncPassResult r = check.RunPass(false);
    one.push_back(Seconds(start));
    queued += r.Queued;
    checked = std::max(checked, r.Checked);
    {
      TDBBatch batch(mgr, *db);
      if (db->GetFile(f.id, f) >= 0) mgr.MirrorActualToLocal(*db, f);
    }
    queue.Resume();
    queue.Suspend();
    for (int settle = 0; settle < 5 && check.RunPass(false).Visited > 0; ++settle) {
    }
  }
  double onePass = Median(one);

  // (d) the thread with the default throttle, idle after its first walk.
  TVLThread::SetThrottled(true);
  double idleShare = 0;
  std::string busiest;
  {
    queue.Resume();
    queue.Pause();  // nothing new is queued
    TVLSyncCheckThread thread(mgr, false, (dir / "storage").string(), *db, queue, LocalActionFactory(mgr));
    while (thread.Passes() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto before = ThreadTicks();
    double cpu0 = CpuSeconds();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    idleShare = (CpuSeconds() - cpu0) / Seconds(start) * 100;
    double seconds = Seconds(start);
    for (const auto& [tid, t] : ThreadTicks()) {
      long used = t - (before.count(tid) ? before[tid] : 0);
      if (used > 0) busiest += " " + std::to_string(tid) + ":" +
                               std::to_string(double(used) / double(::sysconf(_SC_CLK_TCK)) / seconds * 100).substr(0, 5) + "%";
    }
  }

  std::printf("rows: %lld (%d folders, %d files); in (c) %d actions queued, at most %d folders checked a pass\n",
              static_cast<long long>(rows), kFolders + 1, kFolders * kFiles, queued, checked);
  std::printf("(a) full pass %.1f ms, raw read %.1f ms: %.2f (goal <= 2.0) %s\n", full * 1e3, raw * 1e3,
              ratioA, Verdict(ratioA <= 2.0));
  std::printf("(b) pass with nothing changed %.3f ms: %.3f %% of the full pass (goal < 1 %%) %s\n",
              idlePass * 1e3, idlePass / full * 100, Verdict(idlePass / full < 0.01));
  std::printf("(c) pass after one file changed %.3f ms: %.3f %% of the full pass (goal < 2 %%) %s\n",
              onePass * 1e3, onePass / full * 100, Verdict(onePass / full < 0.02));
  std::printf("(d) idle processor time over %d s, default throttle: %.3f %% of a core (goal < 0.5 %%) %s\n",
              idleSeconds, idleShare, Verdict(idleShare < 0.5));
  std::printf("    by thread (tid: share of a core):%s\n", busiest.empty() ? " none measurable" : busiest.c_str());
  std::printf("ratio=%.2f\n", ratioA);

  db.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
