// 100,000 local observations (new files in 1,000 folders) through ApplyLocalItem in batches
// of 1,000, then the same unchanged observations again (which must write no row). Baseline in
// the same run: the raw insert rate of the same rows with hand-written sqlite3 statements.
// Last line: ratio=ours/baseline (time of the first apply against the raw inserts).
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/Hash.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "core/ErrHandlingUnit.h"
#include "core/FSScanUnit.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {
// 1,000 folders of 100 files give 100,000 observations, committed every 1,000.
constexpr int kFolders = 1000, kFiles = 100, kBatch = 1000;

// Size and dates follow only from i, so the second apply sees exactly the observations of the
// first: file 5 always has size 1,005.
TFSItemInfo Item(const std::string& name, bool folder, int i) {
  TFSItemInfo info;
  info.Exists = info.KindKnown = true;
  info.IsFolder = folder;
  info.Name = name;
  info.Size = folder ? 0 : 1000 + i;
  info.Attributes = folder ? 0 : attrArchive;
  info.Created = UnixMillisToDateTime(1700000000000LL + i);
  info.Modified = UnixMillisToDateTime(1700000500000LL + i);
  return info;
}

double Seconds(Clock::time_point s) { return std::chrono::duration<double>(Clock::now() - s).count(); }

// Applies every observation; answers the seconds taken.
double ApplyAll(TVLDBManager& mgr, TVLDatabase& db, const std::vector<int32_t>& folderIds) {
  auto start = Clock::now();
  int n = 0;
  bool isNew = false;
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < kFiles; ++i) {
      // 100,000 is a multiple of 1,000, so the last EndUpdate closes the last batch.
      if (n % kBatch == 0) mgr.BeginUpdate(db);
      mgr.ApplyLocalItem(db, 0, isNew, Item("file " + std::to_string(i) + ".dat", false, i),
                         "folder " + std::to_string(f), true, folderIds[f]);
      if (++n % kBatch == 0) mgr.EndUpdate(db);
    }
  return Seconds(start);
}

double RawInserts(const std::string& file) {
  { auto db = TVLDatabaseSQLite::Open(file); }
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous = ON;", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO files (rootId, parentId, hash, path, state, localValid, localExists, localMd5, localSize, localAttrs, localCreated, localModified, localName) VALUES (0,?1,?2,?3,0,1,1,'',?4,1,?5,?6,?7)", -1, &ins, nullptr);
  auto start = Clock::now();
  int n = 0;
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < kFiles; ++i) {
      // One transaction per 1,000 rows, matching the batches of ApplyAll.
      if (n % kBatch == 0) sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr);
      std::string name = "file " + std::to_string(i) + ".dat";
      std::string path = "folder " + std::to_string(f) + "\\" + name;
      sqlite3_bind_int(ins, 1, f + 1);
      sqlite3_bind_int64(ins, 2, static_cast<int64_t>(HashStr64(path, true)));
      sqlite3_bind_text(ins, 3, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 4, 1000 + i);
      sqlite3_bind_double(ins, 5, 45000.5);
      sqlite3_bind_double(ins, 6, 45001.5);
      sqlite3_bind_text(ins, 7, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      // Reset after each step so the one prepared statement serves all rows.
      sqlite3_reset(ins);
      if (++n % kBatch == 0) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  double t = Seconds(start);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return t;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("varnel-bench-dbmgr-" + std::to_string(::getpid()));
  fs::create_directories(dir / "storage");
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  // Runs first, into a file of its own, so it shares nothing with the engine's database.
  double raw = RawInserts((dir / "raw.db").string());

  auto db = TVLDatabaseSQLite::Open((dir / "ours.db").string());
  TVLErrorList errors;
  TVLDBManager mgr(std::this_thread::get_id(), 0, 1, (dir / "storage").string(), *db, errors);
  std::vector<int32_t> folderIds;
  // All folders go in one update, and their ids become the parents of the files.
  mgr.BeginUpdate(*db);
  bool isNew = false;
  for (int f = 0; f < kFolders; ++f)
    folderIds.push_back(mgr.ApplyLocalItem(*db, 0, isNew, Item("folder " + std::to_string(f), true, f), "", true, 0));
  mgr.EndUpdate(*db);

  double first = ApplyAll(mgr, *db, folderIds);
  // The difference in TotalChanges counts every row the second apply wrote; an unchanged
  // observation must write none.
  int64_t before = db->TotalChanges();
  double second = ApplyAll(mgr, *db, folderIds);
  int64_t writesOnReapply = db->TotalChanges() - before;
  fs::remove_all(dir);

  const double items = double(kFolders) * kFiles;
  std::printf("first apply:   %.3f s, %.0f items/s\n", first, items / first);
  std::printf("re-apply:      %.3f s, %.0f items/s, row writes %lld (must be 0)\n", second,
              items / second, static_cast<long long>(writesOnReapply));
  std::printf("raw inserts:   %.3f s, %.0f rows/s\n", raw, items / raw);
  std::printf("ratio=%.2f\n", first / raw);
  // The exit status depends only on the re-apply writing no row; the ratio does not affect it.
  return writesOnReapply == 0 ? 0 : 1;
}
