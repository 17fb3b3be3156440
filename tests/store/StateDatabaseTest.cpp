/*
 * Tests the SQLite sync-state store TVLDatabaseSQLite. A fixture opens a fresh storage.db in an
 * isolated home and reads its schema back through a separate raw connection. The tests pin down
 * the exact DDL, root row and info of a new file, the upgrade of a version 1.0 file, insert forms
 * and their defaults, case-insensitive path lookups, parent chains, recent and content queries,
 * transfer rows with binary info, cleanup rules and concurrent writes through clones. A
 * parameterized suite checks that foreign or damaged files are refused and left unchanged.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/TypesUnit.h"
#include "platform/Hash.h"
#include "store/SQLiteStateDBUnit.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Members initialize in declaration order, so home exists before file is built from its root and
// db opens that file; SetUp only stops the test when Open returned null.
class StateDatabaseTest : public ::testing::Test {
 protected:
  TIsolatedHome home;
  std::string file = home.root() + "storage.db";
  std::unique_ptr<TVLDatabaseSQLite> db = TVLDatabaseSQLite::Open(file);
  void SetUp() override { ASSERT_NE(db, nullptr); }

  // Rows with NULL sql (autoindexes) are dropped, so the result lists only explicit CREATE
  // statements, sorted by object name.
  std::vector<std::string> Schema() {
    TSQLiteConnection c;
    c.Open(file, false);
    auto st = c.Prepare("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
    std::vector<std::string> out;
    while (st->Step()) out.push_back(st->ColumnText(0));
    return out;
  }
};

}  // namespace

TEST_F(StateDatabaseTest, NewDatabaseHasTheExactSchemaRootRowAndInfo) {
  // Kept in name order to match Schema(). Any change to a column, default or partial-index
  // condition must be mirrored here, since the comparison is on the exact text.
  std::vector<std::string> expected = {
      "CREATE TABLE dbInfo (name TEXT UNIQUE COLLATE NOCASE, value TEXT)",
      "CREATE INDEX dbInfoNameIndex ON dbInfo (name)",
      "CREATE TABLE files (id INTEGER PRIMARY KEY, rootId INTEGER DEFAULT 0, parentId INTEGER, "
      "hash INTEGER, path TEXT UNIQUE, state INTEGER DEFAULT 0, localValid INTEGER DEFAULT 0, "
      "localExists INTEGER DEFAULT 0, localMd5 TEXT DEFAULT '', localSize INTEGER DEFAULT 0, "
      "localAttrs INTEGER DEFAULT 0, localCreated REAL DEFAULT 0, localModified REAL DEFAULT 0, "
      "syncedValid INTEGER DEFAULT 0, syncedExists INTEGER DEFAULT 0, syncedMd5 TEXT DEFAULT '', "
      "syncedSize INTEGER DEFAULT 0, syncedAttrs INTEGER DEFAULT 0, syncedCreated REAL DEFAULT 0, "
      "syncedModified REAL DEFAULT 0, actualValid INTEGER DEFAULT 1, actualExists INTEGER DEFAULT 0, "
      "actualMd5 TEXT DEFAULT '', actualSize INTEGER DEFAULT 0, actualAttrs INTEGER DEFAULT 0, "
      "actualCreated REAL DEFAULT 0, actualModified REAL DEFAULT 0, serverModified REAL DEFAULT 0, "
      "localName TEXT DEFAULT NULL, syncedName TEXT DEFAULT NULL, actualName TEXT DEFAULT NULL)",
      "CREATE INDEX filesActualContentIndex ON files (actualMd5, actualSize)",
      "CREATE INDEX filesContentIndex ON files (localMd5, localSize)",
      "CREATE INDEX filesHashIndex ON files (rootId, hash)",
      "CREATE INDEX filesOpenIndex ON files (parentId) WHERE (localValid<>0 OR actualValid<>0) AND "
      "state IN (0, 4)",
      "CREATE INDEX filesParentIndex ON files (parentId)",
      "CREATE TABLE folders (id INTEGER PRIMARY KEY, rootId INTEGER DEFAULT 0, parentId INTEGER, "
      "hash INTEGER, path TEXT UNIQUE, sync INTEGER DEFAULT 1, state INTEGER DEFAULT 0, "
      "contentState INTEGER DEFAULT 0, localValid INTEGER DEFAULT 0, localExists INTEGER DEFAULT 0, "
      "localAttrs INTEGER DEFAULT 0, localCreated REAL DEFAULT 0, syncedValid INTEGER DEFAULT 0, "
      "syncedExists INTEGER DEFAULT 0, syncedAttrs INTEGER DEFAULT 0, syncedCreated REAL DEFAULT 0, "
      "actualValid INTEGER DEFAULT 1, actualExists INTEGER DEFAULT 0, actualAttrs INTEGER DEFAULT 0, "
      "actualCreated REAL DEFAULT 0, localName TEXT DEFAULT NULL, syncedName TEXT DEFAULT NULL, "
      "actualName TEXT DEFAULT NULL)",
      "CREATE INDEX foldersHashIndex ON folders (rootId, hash)",
      "CREATE INDEX foldersOpenIndex ON folders (parentId) WHERE (localValid<>0 OR actualValid<>0) "
      "AND (state IN (0, 4) OR contentState IN (0, 4))",
      "CREATE INDEX foldersParentIndex ON folders (parentId)",
      "CREATE TABLE transfers (fileId INTEGER UNIQUE NOT NULL, transferId TEXT NOT NULL, "
      "transferType INTEGER NOT NULL, position INTEGER NOT NULL, modified REAL NOT NULL, info BLOB NOT NULL)",
      "CREATE INDEX transfersFileIndex ON transfers (fileId)",
      "CREATE INDEX transfersIndex ON transfers (transferId)",
  };
  EXPECT_EQ(Schema(), expected);
  // A new file holds exactly one folder row: the root, with id 0, an empty path and parentId -1.
  EXPECT_EQ(db->CountFolders(), 1);
  EXPECT_EQ(db->CountFiles(), 0);
  TVLFolder root;
  ASSERT_EQ(db->FindFolder(0, "", root), 0);
  EXPECT_EQ(root.parentId, -1);
  EXPECT_TRUE(root.local.Valid && root.local.Exists && root.actual.Valid && !root.actual.Exists);
  // Default info entries are version "2.0", timestamp "UNKNOWN", change counter "-1" and an empty
  // transfer file id.
  EXPECT_EQ(db->GetInfo(TVLDatabase::diVersion), "2.0");
  EXPECT_EQ(db->GetInfo(TVLDatabase::diTimeStamp), "UNKNOWN");
  EXPECT_EQ(db->GetInfo(TVLDatabase::diChangeCounter), "-1");
  EXPECT_EQ(db->GetInfo(TVLDatabase::diTransferFileId), "");
  // The new file is created readable and writable by its owner only.
  EXPECT_EQ(ModeOf(file), 0600u);

  std::vector<TVLFolder> folders;
  // Asking for the children of -1 fails and leaves the vector empty; the root row is reached
  // through GetRootFolders.
  EXPECT_FALSE(db->GetSubFolders(-1, folders));
  EXPECT_TRUE(folders.empty());
  ASSERT_TRUE(db->GetRootFolders(folders));
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].id, 0);

  // The first handle is closed before reopening, so the second Open sees the finished file and
  // must add no object.
  db.reset();
  auto again = TVLDatabaseSQLite::Open(file);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Schema(), expected) << "opening again creates nothing";
}

TEST(StateDatabaseUpgrade, VersionOneGainsTheNameColumnsOnce) {
  TIsolatedHome home;
  const std::string file = home.root() + "old.db";
  {
    TSQLiteConnection c;
    c.Open(file);
    c.Exec("CREATE TABLE dbInfo (name TEXT UNIQUE COLLATE NOCASE, value TEXT)");
    c.Exec("INSERT INTO dbInfo VALUES ('VERSION', '1.0'), ('TIMESTAMP', 'T1'), ('CHANGECOUNTER', '5')");
    // Old tables are built from the leading 20 folder and 28 file column entries, which leave out
    // the three trailing name columns that the upgrade must add.
    std::string folders = "CREATE TABLE folders (", files = "CREATE TABLE files (";
    for (int i = 0; i < 20; ++i)
      folders += (i ? ", " : "") + std::string(TVLDatabaseSQLite::kFolderColumns[i].name) + " " +
                 TVLDatabaseSQLite::kFolderColumns[i].definition;
    for (int i = 0; i < 28; ++i)
      files += (i ? ", " : "") + std::string(TVLDatabaseSQLite::kFileColumns[i].name) + " " +
               TVLDatabaseSQLite::kFileColumns[i].definition;
    c.Exec(folders + ")");
    c.Exec(files + ")");
    c.Exec("INSERT INTO folders (id, rootId, parentId, path, hash, localValid, localExists) VALUES (0, 0, -1, '', 1, 1, 1)");
    // The hash is computed the way the store computes it (HashStr64 over the path with true, as a
    // signed 64-bit value), so the lookup by path below can reach this hand-written row.
    c.Exec("INSERT INTO files (id, parentId, path, hash, localValid, localExists, localMd5) "
           "VALUES (5, 0, 'a.txt', " + std::to_string(static_cast<int64_t>(HashStr64("a.txt", true))) +
           ", 1, 1, 'abcdef')");
  }
  auto db = TVLDatabaseSQLite::Open(file);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->GetInfo(TVLDatabase::diVersion), "2.0");
  EXPECT_EQ(db->GetInfo(TVLDatabase::diTimeStamp), "T1") << "existing entries stay";
  TVLFile f;
  // An upper-case path still finds id 5. The added name column reads as empty, and the stored
  // digest comes back upper-cased.
  ASSERT_EQ(db->FindFile(0, "A.TXT", f), 5);
  EXPECT_EQ(f.local.Name, "");
  EXPECT_EQ(f.local.Md5, "ABCDEF") << "digests read back upper-cased";
  // Writing an added column, then reopening, shows that the column persists and that a second open
  // does not apply the upgrade again.
  f.actual.Name = "a.txt";
  ASSERT_TRUE(db->UpdateFile(5, f));
  db.reset();
  db = TVLDatabaseSQLite::Open(file);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db->GetFile(5, f), 5);
  EXPECT_EQ(f.actual.Name, "a.txt");
}

// A files table declared otherwise than ours (here: another default) answers inserted rows
// as they are stored, not as our declaration would have stored them.
TEST(StateDatabaseUpgrade, AnInsertedRowIsAnsweredAsStoredWhateverTheDeclaredDefaults) {
  TIsolatedHome home;
  const std::string file = home.root() + "other.db";
  {
    TSQLiteConnection c;
    c.Open(file);
    c.Exec("CREATE TABLE dbInfo (name TEXT UNIQUE COLLATE NOCASE, value TEXT)");
    c.Exec("INSERT INTO dbInfo VALUES ('VERSION', '2.0'), ('TIMESTAMP', 'T1'), ('CHANGECOUNTER', '5')");
    std::string files = "CREATE TABLE files (";
    // All 31 current file columns are declared, but actualValid defaults to 0 here instead of the
    // DEFAULT 1 seen in the expected schema.
    for (int i = 0; i < 31; ++i) {
      std::string name = TVLDatabaseSQLite::kFileColumns[i].name;
      files += (i ? ", " : "") + name + " " +
               (name == "actualValid" ? "INTEGER DEFAULT 0" : TVLDatabaseSQLite::kFileColumns[i].definition);
    }
    c.Exec(files + ")");
  }
  auto db = TVLDatabaseSQLite::Open(file);
  ASSERT_NE(db, nullptr);
  TVLFile inserted, stored;
  // The record filled by the insert must equal the stored row, including this table's 0 default
  // for actualValid.
  int32_t id = db->InsertLocalFile(0, 0, 45001.25, 45000.75, attrArchive, 7, true, "", "x.txt", inserted);
  ASSERT_GT(id, 0);
  ASSERT_EQ(db->GetFile(id, stored), id);
  EXPECT_FALSE(stored.actual.Valid) << "the table's own default";
  EXPECT_EQ(inserted, stored);
}

TEST_F(StateDatabaseTest, InsertFormsAndTheirDefaults) {
  TVLFolder folder;
  // For "Docs\\Sub" the local name is "Sub", the part after the last backslash. contentState
  // starts as ssNotSynced, and actual is valid but not existing.
  int32_t fid = db->InsertLocalFolder(0, 0, 45000.5, attrArchive, true, false, "Docs\\Sub", folder);
  ASSERT_GT(fid, 0);
  EXPECT_EQ(folder.local.Name, "Sub");
  EXPECT_FALSE(folder.sync);
  EXPECT_EQ(folder.contentState, ssNotSynced);
  EXPECT_TRUE(folder.actual.Valid);
  EXPECT_FALSE(folder.actual.Exists) << "a new local item is known absent on the server";

  TVLFile local;
  // The digest "ab12" is kept as "AB12"; the non-ASCII name passes through unchanged.
  int32_t lid = db->InsertLocalFile(0, fid, 45001.25, 45000.75, attrReadOnly, 123, true, "ab12",
                                    "Docs\\Sub\\Ärger.txt", local);
  ASSERT_GT(lid, 0);
  EXPECT_EQ(local.local.Name, "Ärger.txt");
  EXPECT_EQ(local.local.Md5, "AB12");
  EXPECT_EQ(local.local.Size, 123);
  EXPECT_EQ(local.local.Modified, 45001.25);
  EXPECT_TRUE(local.actual.Valid && !local.actual.Exists);
  EXPECT_FALSE(local.synced.Valid);
  TVLFile stored;
  ASSERT_EQ(db->GetFile(lid, stored), lid);
  EXPECT_EQ(local, stored) << "the record answered is the row as stored";

  TVLFile server;
  // For a server insert, local starts invalid, state is the one passed, and serverModified takes
  // the first time argument.
  int32_t sid = db->InsertActualFile(0, fid, 45002.0, 45001.0, 45000.0, attrDeleted, 9, true,
                                     ssServerSyncing, "FF", "Docs\\Sub\\b.bin", server);
  ASSERT_GT(sid, 0);
  EXPECT_FALSE(server.local.Valid) << "a new server item is not yet seen locally";
  EXPECT_EQ(server.state, ssServerSyncing);
  EXPECT_EQ(server.serverModified, 45002.0);
  EXPECT_EQ(server.actual.Name, "b.bin");

  // path is UNIQUE, so inserting an existing path through the overload without an out-record
  // returns -1.
  EXPECT_EQ(db->InsertLocalFile(0, fid, 0, 0, 0, 0, true, "", "Docs\\Sub\\b.bin"), -1)
      << "paths are unique";

  // Setting synced to actual and marking local valid changes several groups at once, and
  // UpdateFile must round-trip all of them.
  server.synced = server.actual;
  server.local.Valid = true;
  ASSERT_TRUE(db->UpdateFile(sid, server));
  TVLFile back;
  ASSERT_EQ(db->GetFile(sid, back), sid);
  EXPECT_EQ(back, server);
  std::string path;
  EXPECT_TRUE(db->GetFilePath(sid, path));
  EXPECT_EQ(path, "Docs\\Sub\\b.bin");
  EXPECT_EQ(db->GetFile(99999, back), -1);
}

TEST_F(StateDatabaseTest, PathLookupsIgnoreCaseWithUnicodeRules) {
  // The two file paths differ only by Unicode case (Ä/ä, Ÿ/ÿ). Both inserts succeed, because the
  // UNIQUE path column compares exactly while lookups fold case.
  int32_t a = db->InsertLocalFolder(0, 0, 0, 0, true, true, "Ärger");
  int32_t f1 = db->InsertLocalFile(0, a, 0, 0, 0, 1, true, "", "Ärger\\Ÿes.TXT");
  int32_t f2 = db->InsertLocalFile(0, a, 0, 0, 0, 1, true, "", "ärger\\ÿes.txt");
  ASSERT_GT(f2, f1);
  EXPECT_EQ(db->FindFolderId(0, "äRGER"), a);
  // Both rows match the folded path, and the lookup answers the earlier one, f1.
  EXPECT_EQ(db->FindFileId(0, "ÄRGER\\ŸES.txt"), f1) << "the first stored row of the two";
  EXPECT_EQ(db->FindFileId(0, "ärger\\ÿes.txt"), f1);
  EXPECT_EQ(db->FindFileId(1, "ärger\\ÿes.txt"), -1) << "another root";
  EXPECT_EQ(db->FindFileId(0, "ärger\\ÿes.tx"), -1);
  // The empty path names the root folder, id 0.
  EXPECT_EQ(db->FindFolderId(0, ""), 0);
  std::vector<TVLFile> files;
  // The path given is a folder path, matched without case. Both files under it come back, and a
  // path with no folder returns false.
  EXPECT_TRUE(db->GetFilesOfPath(0, "ÄRGER", files));
  EXPECT_EQ(files.size(), 2u);
  std::vector<int32_t> ids;
  EXPECT_TRUE(db->GetFileIdsOfPath(0, "ärger", ids));
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_FALSE(db->GetFilesOfPath(0, "missing", files));
}

TEST_F(StateDatabaseTest, UserFilesLeaveOutTheCacheInAnyCaseAndOnlyIt) {
  // Only the folder spelled .VarnelCache, in any case, is excluded. The look-alike folder
  // .VarnelCacheX and the root file .VarnelCache.txt still count.
  int32_t cache = db->InsertLocalFolder(0, 0, 0, 0, true, true, ".VarnelCache");
  int32_t look = db->InsertLocalFolder(0, 0, 0, 0, true, true, ".VarnelCacheX");
  for (auto [parent, path] : std::vector<std::pair<int32_t, std::string>>{
           {cache, ".VarnelCache\\Deleted\\a.txt"}, {cache, ".varnelcache\\.vlpart-1"},
           {look, ".VarnelCacheX\\b.txt"}, {0, "c.txt"}, {0, ".VarnelCache.txt"}})
    ASSERT_GT(db->InsertLocalFile(0, parent, 0, 0, 0, 1, true, "", path), 0) << path;
  // Five files are inserted and two lie under the cache, which leaves 3.
  EXPECT_EQ(db->CountUserFiles(), 3);
}

TEST_F(StateDatabaseTest, ChainsRecentFilesAndContentSearch) {
  int32_t a = db->InsertLocalFolder(0, 0, 0, 0, true, true, "a");
  int32_t b = db->InsertLocalFolder(0, a, 0, 0, true, true, "a\\b");
  TVLFile f;
  db->InsertLocalFile(0, b, 0, 0, 0, 10, true, "AA", "a\\b\\f", f);
  std::vector<int32_t> ids;
  // The chain runs from the direct parent up to the root: b, then a, then 0.
  ASSERT_TRUE(db->GetFileChainIds(f, ids));
  EXPECT_EQ(ids, (std::vector<int32_t>{b, a, 0}));
  TVLFolder fb;
  db->GetFolder(b, fb);
  // For a folder the chain starts at its parent, giving a then 0.
  ASSERT_TRUE(db->GetFolderChainIds(fb, ids));
  EXPECT_EQ(ids, (std::vector<int32_t>{a, 0}));
  std::vector<int32_t> sub;
  EXPECT_TRUE(db->GetSubFolderIdsOfPath(0, "A", sub));
  EXPECT_EQ(sub, (std::vector<int32_t>{b}));
  TVLFile orphan = f;
  orphan.parentId = 777;
  // A parent id with no row breaks the walk, and the call returns false.
  EXPECT_FALSE(db->GetFileChainIds(orphan, ids)) << "a missing parent fails the chain";

  // serverModified runs from 45000 to 45004. The newest time, 46000, belongs to a file marked
  // absent, which must be skipped, so a limit of 3 yields s4, s3, s2.
  for (int i = 0; i < 5; ++i)
    db->InsertActualFile(0, b, 45000.0 + i, 0, 0, 0, 10, true, ssUnknown, "AA", "a\\b\\s" + std::to_string(i));
  db->InsertActualFile(0, b, 46000.0, 0, 0, 0, 10, false, ssUnknown, "AA", "a\\b\\gone");
  std::vector<TVLFile> recent;
  ASSERT_TRUE(db->GetRecentFiles(3, recent));
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].path, "a\\b\\s4") << "newest first, absent files left out";
  EXPECT_EQ(recent[2].path, "a\\b\\s2");

  std::vector<TVLFile> same;
  // With true, only f matches "AA" with size 10, since the server inserts are not valid locally.
  // With false, the server copies match, capped at the limit of 3. Size 11 matches nothing, so the
  // size is compared too.
  ASSERT_TRUE(db->FindFilesByContent("AA", true, 10, same, 10));
  EXPECT_EQ(same.size(), 1u);
  ASSERT_TRUE(db->FindFilesByContent("AA", false, 3, same, 10));
  EXPECT_EQ(same.size(), 3u);
  ASSERT_TRUE(db->FindFilesByContent("AA", false, 10, same, 11));
  EXPECT_TRUE(same.empty());
}

TEST_F(StateDatabaseTest, TransfersKeepEveryByteAndIdsAreParameters) {
  TVLTransfer t;
  t.fileId = 12;
  t.transferId = "up-1";
  t.transferType = 2;
  // A position above 32 bits and info holding all 256 byte values, NUL included, check 64-bit
  // integers and blob storage.
  t.position = 3LL << 32;
  t.modified = NowUtc();
  for (int i = 0; i < 256; ++i) t.info += static_cast<char>(i);
  ASSERT_TRUE(db->SaveTransfer(t));
  TVLTransfer back;
  ASSERT_TRUE(db->GetTransfer(12, back));
  EXPECT_EQ(back, t);
  EXPECT_EQ(db->FindTransferByTransferId("up-1"), 12);
  EXPECT_EQ(db->FindTransferByTransferId("nope"), -1);
  // A quoted OR string finds nothing, which shows the id is bound as a value and not spliced into
  // SQL.
  EXPECT_EQ(db->FindTransferByTransferId("x' OR '1'='1"), -1);
  t.transferId = "it's";
  // fileId is UNIQUE, so saving again for file 12 replaces the row instead of adding one.
  ASSERT_TRUE(db->SaveTransfer(t)) << "replaces the row of the same file";
  EXPECT_EQ(db->FindTransferByTransferId("it's"), 12);
  EXPECT_TRUE(db->RemoveTransfer(12));
  // A second removal finds no row and returns false.
  EXPECT_FALSE(db->RemoveTransfer(12));
  EXPECT_FALSE(db->GetTransfer(12, back));
}

TEST_F(StateDatabaseTest, CleanUpRemovesWhatIsGoneAndKeepsFoldersWithFileRows) {
  // keep, drop and gone are inserted as not existing, and live exists.
  int32_t keep = db->InsertLocalFolder(0, 0, 0, 0, false, true, "keep");
  int32_t drop = db->InsertLocalFolder(0, 0, 0, 0, false, true, "drop");
  int32_t gone = db->InsertLocalFile(0, keep, 0, 0, 0, 0, false, "", "keep\\gone");
  int32_t live = db->InsertLocalFile(0, 0, 0, 0, 0, 0, true, "", "live");
  TVLFile g;
  db->GetFile(gone, g);
  (void)drop;
  // A file row that survives keeps its folder: give "keep" a second, live file.
  db->InsertLocalFile(0, keep, 0, 0, 0, 0, true, "", "keep\\there");
  // The times are 8 and 1 back from now. CleanUp should drop the old transfer although its file
  // stays, and keep the new one although its file row goes.
  TVLTransfer oldT{live, "old", 1, 0, NowUtc() - 8, "x"}, newT{gone, "new", 1, 0, NowUtc() - 1, "y"};
  db->SaveTransfer(oldT);
  db->SaveTransfer(newT);
  // Absent files are removed, and absent folders are removed unless a surviving file row lies
  // under them.
  ASSERT_TRUE(db->CleanUp());
  TVLFile f;
  EXPECT_EQ(db->GetFile(gone, f), -1);
  EXPECT_EQ(db->GetFile(live, f), live);
  EXPECT_EQ(db->FindFolderId(0, "drop"), -1);
  EXPECT_EQ(db->FindFolderId(0, "keep"), keep);
  EXPECT_EQ(db->FindFolderId(0, ""), 0) << "the root row always stays";
  TVLTransfer t;
  EXPECT_FALSE(db->GetTransfer(live, t)) << "older than 7 days";
  EXPECT_TRUE(db->GetTransfer(gone, t));
}

TEST_F(StateDatabaseTest, ClonesOnTwoThreadsWriteInTurnUnderTheMutex) {
  const int rounds = 20, perRound = 50;
  // Each thread clones the handle and runs 20 transactions of 50 inserts under Lock. Paths combine
  // thread, round and index, so no insert hits the UNIQUE path.
  auto worker = [&](int t) {
    auto clone = db->Clone();
    ASSERT_NE(clone, nullptr);
    for (int r = 0; r < rounds; ++r) {
      ASSERT_TRUE(clone->Lock());
      ASSERT_TRUE(clone->BeginTransaction());
      for (int i = 0; i < perRound; ++i)
        ASSERT_GT(clone->InsertLocalFile(0, 0, 0, 0, 0, i, true, "",
                                         "t" + std::to_string(t) + "_" + std::to_string(r) + "_" + std::to_string(i)),
                  0);
      ASSERT_TRUE(clone->Commit());
      clone->Unlock();
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  // Reads go on meanwhile without the lock.
  for (int i = 0; i < 50; ++i) EXPECT_GE(db->CountFiles(), 0);
  a.join();
  b.join();
  // Every insert must land: 2 threads × 20 rounds × 50 = 2000 rows.
  EXPECT_EQ(db->CountFiles(), 2 * rounds * perRound);
}

// name becomes the test suffix, and make writes the bad file at the given path.
struct BadFileCase {
  const char* name;
  std::function<void(const std::string&)> make;
};

class StateDatabaseBadFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(StateDatabaseBadFile, OpenFailsAndLeavesTheFileAlone) {
  TIsolatedHome home;
  const std::string file = home.root() + "storage.db";
  GetParam().make(file);
  // A snapshot taken before Open lets the test prove the refused file was not touched.
  const std::string before = ReadFile(file);
  EXPECT_EQ(TVLDatabaseSQLite::Open(file), nullptr);
  EXPECT_EQ(ReadFile(file), before);
}

// Five cases: plain text, a truncated real database, unrelated tables, a files table of another
// shape under version 2.0, and an unknown version.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateDatabaseBadFile,
    ::testing::Values(
        BadFileCase{"NotSQLite", [](const std::string& f) { WriteFile(f, "hello, this is text\n" + std::string(5000, 'q')); }},
        BadFileCase{"Truncated",
                    [](const std::string& f) {
                      { auto db = TVLDatabaseSQLite::Open(f); for (int i = 0; i < 300; ++i) db->InsertLocalFile(0, 0, 0, 0, 0, i, true, "", "f" + std::to_string(i)); }
                      // A real database with 300 rows is cut down to its first 700 bytes.
                      std::string all = ReadFile(f);
                      WriteFile(f, all.substr(0, 700));
                    }},
        BadFileCase{"ForeignTables",
                    [](const std::string& f) {
                      TSQLiteConnection c;
                      c.Open(f);
                      c.Exec("CREATE TABLE contacts (name TEXT, phone TEXT)");
                    }},
        BadFileCase{"ForeignFilesTable",
                    [](const std::string& f) {
                      TSQLiteConnection c;
                      c.Open(f);
                      c.Exec("CREATE TABLE dbInfo (name TEXT UNIQUE COLLATE NOCASE, value TEXT)");
                      c.Exec("INSERT INTO dbInfo VALUES ('VERSION', '2.0')");
                      // dbInfo is valid, but files has other columns, so Open must refuse instead
                      // of adding columns.
                      c.Exec("CREATE TABLE files (id INTEGER, data BLOB)");
                    }},
        BadFileCase{"UnknownVersion",
                    [](const std::string& f) {
                      TSQLiteConnection c;
                      c.Open(f);
                      c.Exec("CREATE TABLE dbInfo (name TEXT UNIQUE COLLATE NOCASE, value TEXT)");
                      // An unknown version must make Open fail, not upgrade.
                      c.Exec("INSERT INTO dbInfo VALUES ('VERSION', '9.9')");
                    }}),
    [](const auto& info) { return std::string(info.param.name); });
