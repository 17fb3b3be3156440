// 100,000 "DBSyncFile" actions through the action queue on a real state database (100 folders
// of 1,000 files; each action one batch that writes its record and refreshes the states),
// against the floor measured in the same run: the same 100,000 record writes (each row written
// whole, as the state database writes a record, with its synced side and state settled) by a
// prepared sqlite3 statement, one transaction per write, on a copy of the same database. Then
// the idle queue's processor time over 10 s.
// Last line: ratio=<ours/raw time>.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/ErrHandlingUnit.h"
#include "platform/Hash.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "sync/ActionListUnit.h"
#include "sync/LocalActionsUnit.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 100, kFiles = 1000;

double Seconds(Clock::time_point s) { return std::chrono::duration<double>(Clock::now() - s).count(); }

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Records whose local and actual sides agree while the synced side is stale: what the sync
// check settles with "DBSyncFile".
void Populate(TVLDBManager& mgr, TVLDatabase& db) {
  TDBBatch batch(mgr, db, false);
  for (int f = 0; f < kFolders; ++f) {
    std::string folder = "folder " + std::to_string(f);
    int32_t folderId = db.InsertLocalFolder(0, 0, 45000.5, attrArchive, true, true, folder);
    TVLFolder record;
    db.GetFolder(folderId, record);
    record.synced = record.actual = record.local;
    record.state = ssSynced;
    db.UpdateFolder(folderId, record);
    for (int i = 0; i < kFiles; ++i) {
      TVLFile file;
      std::string path = folder + "\\file " + std::to_string(i) + ".dat";
      db.InsertLocalFile(0, folderId, 45001.5 + i, 45000.5, attrArchive, 1000 + i, true,
                         "0123456789ABCDEF0123456789ABCDEF", path, file);
      file.local.Name = "file " + std::to_string(i) + ".dat";
      file.actual = file.local;
      file.synced = file.local;
      file.synced.Modified -= 1;
      db.UpdateFile(file.id, file);
    }
  }
}

// The record write the manager makes, written by hand: the whole row (every column, as the
// state database writes a record) with the synced side and the state settled.
double RawWrites(const std::string& fileName, const std::vector<TVLFile>& files) {
  sqlite3* db = nullptr;
  sqlite3_open(fileName.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous = ON;", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "UPDATE files SET rootId=?1, parentId=?2, hash=?3, path=?4, state=?5, "
                     "localValid=?6, localExists=?7, localMd5=?8, localSize=?9, localAttrs=?10, "
                     "localCreated=?11, localModified=?12, syncedValid=?13, syncedExists=?14, "
                     "syncedMd5=?15, syncedSize=?16, syncedAttrs=?17, syncedCreated=?18, "
                     "syncedModified=?19, actualValid=?20, actualExists=?21, actualMd5=?22, "
                     "actualSize=?23, actualAttrs=?24, actualCreated=?25, actualModified=?26, "
                     "serverModified=?27, localName=?28, syncedName=?29, actualName=?30 WHERE id=?31",
                     -1, &st, nullptr);
  auto start = Clock::now();
  for (const auto& f : files) {
    sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr);
    sqlite3_bind_int(st, 1, f.rootId);
    sqlite3_bind_int(st, 2, f.parentId);
    sqlite3_bind_int64(st, 3, static_cast<int64_t>(HashStr64(f.path, true)));
    sqlite3_bind_text(st, 4, f.path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 5, ssSynced);
    const TVLFileInfo* sides[] = {&f.local, &f.actual, &f.actual};
    for (int i = 0; i < 3; ++i) {
      const TVLFileInfo& side = *sides[i];
      int base = 6 + 7 * i;
      sqlite3_bind_int(st, base, side.Valid);
      sqlite3_bind_int(st, base + 1, side.Exists);
      sqlite3_bind_text(st, base + 2, side.Md5.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, base + 3, side.Size);
      sqlite3_bind_int(st, base + 4, side.Attrs);
      sqlite3_bind_double(st, base + 5, side.Created);
      sqlite3_bind_double(st, base + 6, side.Modified);
      sqlite3_bind_text(st, 28 + i, side.Name.c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_double(st, 27, f.serverModified);
    sqlite3_bind_int(st, 31, f.id);
    sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  double t = Seconds(start);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return t;
}

// For comparison only: the narrowest write that settles a row (its state and synced side).
double RawNarrowWrites(const std::string& fileName, const std::vector<TVLFile>& files) {
  sqlite3* db = nullptr;
  sqlite3_open(fileName.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous = ON;", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "UPDATE files SET state=?1, syncedValid=1, syncedExists=1, syncedMd5=?2, "
                     "syncedSize=?3, syncedAttrs=?4, syncedCreated=?5, syncedModified=?6, "
                     "syncedName=?7 WHERE id=?8",
                     -1, &st, nullptr);
  auto start = Clock::now();
  for (const auto& f : files) {
    sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr);
    sqlite3_bind_int(st, 1, ssSynced);
    sqlite3_bind_text(st, 2, f.actual.Md5.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, f.actual.Size);
    sqlite3_bind_int(st, 4, f.actual.Attrs);
    sqlite3_bind_double(st, 5, f.actual.Created);
    sqlite3_bind_double(st, 6, f.actual.Modified);
    sqlite3_bind_text(st, 7, f.actual.Name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 8, f.id);
    sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  double t = Seconds(start);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return t;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("varnel-bench-queue-" + std::to_string(::getpid()));
  fs::create_directories(dir / "storage");
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

  TVLErrorList errors;
  std::vector<TVLFile> files;
  auto db = TVLDatabaseSQLite::Open((dir / "ours.db").string());
  auto mgr = std::make_unique<TVLDBManager>(std::this_thread::get_id(), 0, 1, (dir / "storage").string(),
                                            *db, errors);
  Populate(*mgr, *db);
  std::vector<int32_t> folderIds;
  db->GetSubFolderIds(0, folderIds);
  for (int32_t id : folderIds) {
    std::vector<TVLFile> some;
    db->GetFiles(id, some);
    files.insert(files.end(), some.begin(), some.end());
  }
  db.reset();
  fs::copy_file(dir / "ours.db", dir / "raw.db");
  fs::copy_file(dir / "ours.db", dir / "narrow.db");
  double raw = RawWrites((dir / "raw.db").string(), files);
  double narrow = RawNarrowWrites((dir / "narrow.db").string(), files);

  db = TVLDatabaseSQLite::Open((dir / "ours.db").string());
  mgr = std::make_unique<TVLDBManager>(std::this_thread::get_id(), 0, 1, (dir / "storage").string(), *db, errors);
  mgr->SetServerContentLoaded(true);
  TVLActionList list(*mgr, *db);
  auto start = Clock::now();
  for (const auto& f : files) list.Add(std::make_unique<TVLActLocalDBSyncFile>(*mgr, *db, f));
  // The sync check frees what has run at each of its passes.
  while (list.IsBusy()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    list.FreeFinished();
  }
  double ours = Seconds(start);
  list.FreeFinished();

  int settled = 0;
  for (const auto& f : files) {
    TVLFile now;
    if (db->GetFile(f.id, now) >= 0 && now.synced == now.actual && now.state == ssSynced) ++settled;
  }

  // The idle queue: nothing to do for 10 s.
  double cpu0 = CpuSeconds();
  auto idleStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double idleCpu = (CpuSeconds() - cpu0) / Seconds(idleStart);

  list.Shutdown();
  db.reset();
  fs::remove_all(dir);

  const double n = double(files.size());
  std::printf("actions:       %.0f in %.3f s, %.0f actions/s, settled %d (must be %.0f)\n", n, ours,
              n / ours, settled, n);
  std::printf("raw writes:    %.3f s, %.0f writes/s (whole rows, one transaction each)\n", raw, n / raw);
  std::printf("narrow writes: %.3f s, %.0f writes/s (state and synced side only; for comparison, ours/narrow %.2f)\n",
              narrow, n / narrow, ours / narrow);
  std::printf("idle queue:    %.3f %% of a core over 10 s (goal < 1 %%)\n", idleCpu * 100);
  std::printf("ratio=%.2f\n", ours / raw);
  return settled == static_cast<int>(n) ? 0 : 1;
}
