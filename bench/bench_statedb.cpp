// The state database against hand-written raw sqlite3 statements doing the same work on the
// same schema: 100,000 file inserts in batches of 1,000 (100 files in each of 1,000 folders),
// GetFiles of every folder, then 100,000 lookups by path. Last line: ratio=ours/baseline.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/TypesUnit.h"
#include "platform/Hash.h"
#include "platform/Unicode.h"
#include "store/SQLiteStateDBUnit.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

// 100 files in each of 1,000 folders gives 100,000 file rows; with kBatch at 1,000 the insert
// phase runs 100 transactions.
constexpr int kFolders = 1000, kFilesPerFolder = 100, kBatch = 1000;

std::string FolderPath(int f) { return "Folder " + std::to_string(f); }
// Paths are backslash-separated: FilePath(3, 7) is Folder 3\Document 7.txt, and Raw stores the
// part after the last backslash as the name.
std::string FilePath(int f, int i) { return FolderPath(f) + "\\Document " + std::to_string(i) + ".txt"; }

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Phases {
  double insert = 0, list = 0, find = 0;
  double total() const { return insert + list + find; }
};

// Builds the store through TVLDatabaseSQLite and times the three phases. The 1,000 folders go in
// first in one untimed transaction, so only file inserts count toward p.insert.
Phases Ours(const std::string& file) {
  Phases p;
  auto db = TVLDatabaseSQLite::Open(file);
  std::vector<int32_t> folderIds;
  db->BeginTransaction();
  // folderIds[f] holds the id of folder f, which serves as the parent of its files and as the key
  // for GetFiles.
  for (int f = 0; f < kFolders; ++f) folderIds.push_back(db->InsertLocalFolder(0, 0, 45000, 0, true, true, FolderPath(f)));
  db->Commit();
  auto start = Clock::now();
  int n = 0;
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < kFilesPerFolder; ++i) {
      // n counts inserts so far: a transaction opens before inserts 0, 1000, 2000 and so on, and
      // commits after each 1000th. Since 100,000 is a multiple of 1,000, the last batch commits
      // inside the loop and none is left open.
      if (n % kBatch == 0) db->BeginTransaction();
      // Size 1000 + i and the empty MD5 match what Raw binds, so both sides write comparable rows.
      db->InsertLocalFile(0, folderIds[f], 45001.5, 45000.5, attrArchive, 1000 + i, true, "", FilePath(f, i));
      if (++n % kBatch == 0) db->Commit();
    }
  p.insert = Seconds(start);
  start = Clock::now();
  size_t rows = 0;
  std::vector<TVLFile> files;
  for (int32_t id : folderIds) {
    db->GetFiles(id, files);
    rows += files.size();
  }
  p.list = Seconds(start);
  start = Clock::now();
  int found = 0;
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < kFilesPerFolder; ++i) found += db->FindFileId(0, FilePath(f, i)) > 0;
  p.find = Seconds(start);
  // A count mismatch is only reported on stderr; the timings are still returned and printed.
  if (rows != size_t(kFolders) * kFilesPerFolder || found != kFolders * kFilesPerFolder)
    std::fprintf(stderr, "ours: wrong counts %zu %d\n", rows, found);
  return p;
}

// The same statements with the SQLite C API directly.
Phases Raw(const std::string& file) {
  Phases p;
  { auto db = TVLDatabaseSQLite::Open(file); }  // same schema, same pragmas
  // The TVLDatabaseSQLite opened just above creates the schema, and its scope ends before this
  // second connection opens the same file.
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous = ON;", nullptr, nullptr, nullptr);
  sqlite3_stmt *insFolder, *insFile, *byParent, *byHash;
  // Folders bind the same path text to path (?4) and to localName (?5); valid and exists are the
  // literal 1s.
  sqlite3_prepare_v2(db, "INSERT INTO folders (rootId, parentId, hash, path, localValid, localExists, localName) VALUES (?1,?2,?3,?4,1,1,?5)", -1, &insFolder, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO files (rootId, parentId, hash, path, state, localValid, localExists, localMd5, localSize, localAttrs, localCreated, localModified, localName) VALUES (?1,?2,?3,?4,0,1,1,?5,?6,?7,?8,?9,?10)", -1, &insFile, nullptr);
  std::string cols = "id, rootId, parentId, hash, path, state";
  // The column list gives fixed indexes: id 0, rootId 1, parentId 2, hash 3, path 4 and state 5,
  // then seven columns each for local, synced and actual at 6–26, serverModified at 27, and the
  // three names at 28–30.
  for (const char* side : {"local", "synced", "actual"})
    for (const char* c : {"Valid", "Exists", "Md5", "Size", "Attrs", "Created", "Modified"})
      cols += std::string(", ") + side + c;
  cols += ", serverModified, localName, syncedName, actualName";
  sqlite3_prepare_v2(db, ("SELECT " + cols + " FROM files WHERE parentId=?1").c_str(), -1, &byParent, nullptr);
  // A lookup by rootId and path hash may return more than one row, so the caller compares the
  // stored path to pick the match.
  sqlite3_prepare_v2(db, "SELECT id, path FROM files WHERE rootId=?1 AND hash=?2", -1, &byHash, nullptr);

  std::vector<int64_t> folderIds;
  sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr);
  for (int f = 0; f < kFolders; ++f) {
    std::string path = FolderPath(f);
    sqlite3_bind_int(insFolder, 1, 0);
    sqlite3_bind_int(insFolder, 2, 0);
    sqlite3_bind_int64(insFolder, 3, static_cast<int64_t>(HashStr64(path, true)));
    // SQLITE_TRANSIENT makes SQLite copy the text, since path is destroyed at the end of the
    // iteration.
    sqlite3_bind_text(insFolder, 4, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insFolder, 5, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insFolder);
    sqlite3_reset(insFolder);
    folderIds.push_back(sqlite3_last_insert_rowid(db));
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

  auto start = Clock::now();
  int n = 0;
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < kFilesPerFolder; ++i) {
      if (n % kBatch == 0) sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr);
      std::string path = FilePath(f, i);
      // The name is the text after the last backslash: Folder 3\Document 7.txt gives Document
      // 7.txt.
      std::string name = path.substr(path.rfind('\\') + 1);
      sqlite3_bind_int(insFile, 1, 0);
      sqlite3_bind_int64(insFile, 2, folderIds[f]);
      sqlite3_bind_int64(insFile, 3, static_cast<int64_t>(HashStr64(path, true)));
      sqlite3_bind_text(insFile, 4, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insFile, 5, "", -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insFile, 6, 1000 + i);
      sqlite3_bind_int(insFile, 7, attrArchive);
      sqlite3_bind_double(insFile, 8, 45000.5);
      sqlite3_bind_double(insFile, 9, 45001.5);
      sqlite3_bind_text(insFile, 10, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insFile);
      sqlite3_reset(insFile);
      if (++n % kBatch == 0) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  p.insert = Seconds(start);

  start = Clock::now();
  size_t rows = 0;
  std::vector<TVLFile> files;
  for (int64_t id : folderIds) {
    // Rows are appended with emplace_back, so the vector is emptied for each folder to hold only
    // that folder's files.
    files.clear();
    sqlite3_bind_int64(byParent, 1, id);
    while (sqlite3_step(byParent) == SQLITE_ROW) {
      TVLFile& r = files.emplace_back();
      r.id = sqlite3_column_int(byParent, 0);
      r.parentId = sqlite3_column_int(byParent, 2);
      r.path = reinterpret_cast<const char*>(sqlite3_column_text(byParent, 4));
      TVLFileInfo* sides[] = {&r.local, &r.synced, &r.actual};
      for (int s = 0; s < 3; ++s) {
        // b is the first column of side s: 6 for local, 13 for synced and 20 for actual, each
        // followed by six more.
        int b = 6 + 7 * s;
        sides[s]->Valid = sqlite3_column_int(byParent, b);
        sides[s]->Exists = sqlite3_column_int(byParent, b + 1);
        const unsigned char* md5 = sqlite3_column_text(byParent, b + 2);
        // A NULL column yields a null pointer, which is mapped to an empty string rather than
        // assigned to the std::string.
        sides[s]->Md5 = md5 ? reinterpret_cast<const char*>(md5) : "";
        sides[s]->Size = sqlite3_column_int64(byParent, b + 3);
        sides[s]->Attrs = static_cast<TVLAttrs>(sqlite3_column_int(byParent, b + 4));
        sides[s]->Created = sqlite3_column_double(byParent, b + 5);
        sides[s]->Modified = sqlite3_column_double(byParent, b + 6);
        // The names sit after serverModified, at 28, 29 and 30 for local, synced and actual.
        const unsigned char* name = sqlite3_column_text(byParent, 28 + s);
        sides[s]->Name = name ? reinterpret_cast<const char*>(name) : "";
      }
      r.serverModified = sqlite3_column_double(byParent, 27);
    }
    sqlite3_reset(byParent);
    rows += files.size();
  }
  p.list = Seconds(start);

  start = Clock::now();
  int found = 0;
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < kFilesPerFolder; ++i) {
      std::string path = FilePath(f, i);
      sqlite3_bind_int(byHash, 1, 0);
      sqlite3_bind_int64(byHash, 2, static_cast<int64_t>(HashStr64(path, true)));
      while (sqlite3_step(byHash) == SQLITE_ROW) {
        // The break stops at the first matching row, so each path adds at most one to found.
        if (SamePathNoCase(reinterpret_cast<const char*>(sqlite3_column_text(byHash, 1)), path)) {
          ++found;
          break;
        }
      }
      sqlite3_reset(byHash);
    }
  p.find = Seconds(start);
  if (rows != size_t(kFolders) * kFilesPerFolder || found != kFolders * kFilesPerFolder)
    std::fprintf(stderr, "raw: wrong counts %zu %d\n", rows, found);
  for (auto* st : {insFolder, insFile, byParent, byHash}) sqlite3_finalize(st);
  sqlite3_close(db);
  return p;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("varnel-bench-statedb-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  Phases raw = Raw((dir / "raw.db").string());
  Phases ours = Ours((dir / "ours.db").string());
  fs::remove_all(dir);
  std::printf("phase       ours(s)  raw(s)  ratio\n");
  std::printf("insert      %7.3f %7.3f  %.2f\n", ours.insert, raw.insert, ours.insert / raw.insert);
  std::printf("getfiles    %7.3f %7.3f  %.2f\n", ours.list, raw.list, ours.list / raw.list);
  std::printf("findfileid  %7.3f %7.3f  %.2f\n", ours.find, raw.find, ours.find / raw.find);
  std::printf("goal: total within 1.5 of the raw statements\n");
  // The last line compares the summed times of all three phases, not the mean of the per-phase
  // ratios.
  std::printf("ratio=%.2f\n", ours.total() / raw.total());
  return 0;
}
