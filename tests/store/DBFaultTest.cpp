// Batches of the database manager with one SQLite call failed through SQLiteFaultSeam: for
// N = 0, 1, 2, ... the N-th call of the batch fails, and the batch must either fail whole (rolled
// back, the file's mutex free, no write lock left) or come out as if nothing had failed; a
// second, unfaulted pass then gives exactly the state of an unfaulted run.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/FSScanUnit.h"
#include "platform/NamedObjects.h"
#include "core/ErrHandlingUnit.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Three distinct times with kCreated < kModified < kLater; kLater marks b.txt as changed in
// LocalObservations and is the observation time ServerFile hands to ApplyServerFile.
constexpr TDateTime kCreated = 45000.25, kModified = 45001.5, kLater = 45002.75;

// Builds a present item of known kind: files carry attrArchive, folders no attributes, and every
// item shares kCreated, so two observations of one name differ only in the size or modified time a
// case passes.
TFSItemInfo Item(const std::string& name, bool folder, int64_t size = 0, TDateTime modified = kModified) {
  TFSItemInfo i;
  i.Exists = i.KindKnown = true;
  i.IsFolder = folder;
  i.Name = name;
  i.Size = size;
  i.Attributes = folder ? 0 : attrArchive;
  i.Created = kCreated;
  i.Modified = modified;
  return i;
}

// Sets only the kind and the name, leaving Exists and the rest at TFSItemInfo's defaults; the
// batches use it for a file or folder that is no longer on disk.
TFSItemInfo Absent(const std::string& name, bool folder) {
  TFSItemInfo i;
  i.KindKnown = true;
  i.IsFolder = folder;
  i.Name = name;
  return i;
}

// Server-side info that is always Valid; with exists false, an empty digest and size 0 it reports
// a deletion, as ServerObservations does for srv.txt.
TVLFileInfo Server(const std::string& md5, int64_t size, bool exists = true) {
  TVLFileInfo i;
  i.Valid = true;
  i.Exists = exists;
  i.Md5 = md5;
  i.Size = size;
  i.Attrs = attrArchive;
  i.Created = kCreated;
  i.Modified = kModified;
  return i;
}

// Answers -1 without touching the manager when the parent path has no row, e.g. when the faulted
// call was the one inserting "e" and "f.txt" then has nowhere to go; isNew is not looked at.
int32_t Local(TVLDBManager& m, TVLDatabase& db, const std::string& parent, const TFSItemInfo& item) {
  int32_t parentId = db.FindFolderId(0, parent);
  if (parentId < 0) return -1;
  bool isNew = false;
  return m.ApplyLocalItem(db, 0, isNew, item, parent, true, parentId);
}

// The name is the part after the last backslash; for a root path such as "srv.txt" rfind gives
// npos, npos + 1 wraps to 0 and the whole path is kept. A deleted file gets no name, the && skips
// ApplyServerFile when the parent is unknown, and each call fills a fresh record.
bool ServerFile(TVLDBManager& m, TVLDatabase& db, const std::string& parent, const std::string& path,
                const TVLFileInfo& info) {
  int32_t parentId = db.FindFolderId(0, parent);
  TVLFileInfo named = info;
  if (named.Exists) named.Name = path.substr(path.rfind('\\') + 1);
  TVLFile f;
  return parentId >= 0 && m.ApplyServerFile(db, 0, f, kLater, named, path, true, false, parentId);
}

// The records every batch starts from: synced, local-only and server-only files and folders.
void StartState(TVLDBManager& m, TVLDatabase& db) {
  Local(m, db, "", Item("d", true));
  Local(m, db, "d", Item("a.txt", false, 1));
  Local(m, db, "", Item("b.txt", false, 2));
  Local(m, db, "", Item("gone.txt", false, 3));
  Local(m, db, "", Item("empty.txt", false, 0));
  Local(m, db, "", Item("old", true));
  Local(m, db, "old", Item("x.txt", false, 4));
  ServerFile(m, db, "", "srv.txt", Server("5E", 5));
  // Only d and d\\a.txt are mirrored, so the start holds synced records beside local-only ones and
  // the server-only srv.txt; a.txt gets its digest on the copy before the mirror so that the
  // mirrored record carries it.
  TVLFolder d;
  TVLFile a;
  db.FindFolder(0, "d", d);
  m.MirrorLocalToActual(db, d, false);
  db.FindFile(0, "d\\a.txt", a);
  a.local.Md5 = "0CC175B9C0F1B6A831C399E269772661";
  m.MirrorLocalToActual(db, a, false);
}

// name labels the instantiated test; run is the body Batch places between BeginUpdate and
// EndUpdate, and it ignores what each step answers.
struct TBatchCase {
  const char* name;
  std::function<void(TVLDBManager&, TVLDatabase&)> run;
};
// gtest prints a parameter through a PrintTo it finds, so failures show the case's name instead of
// its bytes.
void PrintTo(const TBatchCase& c, std::ostream* os) { *os << c.name; }

// Each batch does what its caller does: go on after a failed step and end the batch.
const TBatchCase kBatches[] = {
    {"LocalObservations",
     [](TVLDBManager& m, TVLDatabase& db) {
       // b.txt changes size and time, gone.txt and old vanish, e appears with f.txt below it and
       // an empty new.txt lands in d, so inserts, updates and removals of both kinds all meet the
       // fault.
       Local(m, db, "", Item("b.txt", false, 3, kLater));
       Local(m, db, "", Absent("gone.txt", false));
       Local(m, db, "", Absent("old", true));
       Local(m, db, "", Item("e", true));
       Local(m, db, "e", Item("f.txt", false, 6));
       Local(m, db, "d", Item("new.txt", false, 0));
     }},
    {"ServerObservations",
     [](TVLDBManager& m, TVLDatabase& db) {
       // A new digest for the synced a.txt, a deletion of srv.txt, then a folder sf and a file
       // inside it, which can only be placed if sf's row was written.
       ServerFile(m, db, "d", "d\\a.txt", Server("AB", 7));
       ServerFile(m, db, "", "srv.txt", Server("", 0, false));
       TVLFolderInfo sf{true, true, 0, kCreated, "sf"};
       TVLFolder folder;
       m.ApplyServerFolder(db, 0, folder, sf, "sf", true, false, 0);
       ServerFile(m, db, "sf", "sf\\g.txt", Server("CD", 8));
     }},
    {"ActionResults",
     [](TVLDBManager& m, TVLDatabase& db) {
       TVLFile b, srv, gone;
       TVLFolder old;
       // Each record is read before it is changed and skipped when the read fails, so a faulted
       // lookup does not lead to writing an empty record.
       if (db.FindFile(0, "b.txt", b) >= 0) {
         b.local.Md5 = "0D61F8370CAD1D412F80B84D143E1257";
         m.MirrorLocalToActual(db, b, false);
       }
       if (db.FindFile(0, "srv.txt", srv) >= 0) m.MirrorActualToLocal(db, srv);
       if (db.FindFolder(0, "old", old) >= 0) m.MirrorLocalToActual(db, old, false);
       if (db.FindFile(0, "gone.txt", gone) >= 0) {
         gone.local.Md5 = "E1671797C52E15F763380B45E841EC32";
         m.ApplyFileMD5(db, gone);
       }
     }},
    {"FolderSelection",
     [](TVLDBManager& m, TVLDatabase& db) {
       // Keys are upper case; D is switched off, OLD on, and LATER has no row in the start state.
       std::map<std::string, bool> selection{{"D", false}, {"OLD", true}, {"LATER", true}};
       m.ApplyFolderSelection(db, 0, selection, false);
     }},
};

class DBBatchFaultTest : public ::testing::TestWithParam<TBatchCase> {
 protected:
  TIsolatedHome home;
  std::string storage = home.root() + "Storage";
  std::string start = home.root() + "start.db";

  // start.db is built and committed once per test through its own manager; every run below works
  // on a copy of it, so no run sees another's writes.
  void SetUp() override {
    std::filesystem::create_directory(storage);
    auto db = TVLDatabaseSQLite::Open(start);
    ASSERT_NE(db, nullptr);
    TVLErrorList errors;
    TVLDBManager m(std::this_thread::get_id(), 0, 1, storage, *db, errors);
    ASSERT_TRUE(m.BeginUpdate(*db));
    StartState(m, *db);
    ASSERT_TRUE(m.EndUpdate(*db));
  }
  // Disarmed here as well so that an assertion leaving the loop early cannot leave the seam armed
  // for the next test.
  void TearDown() override { SQLiteFaultSeam.Disarm(); }

  // Every row of every table, in id order, as text.
  static std::string Dump(const std::string& file) {
    // A separate connection reads only what reached the file; ordering by rowid makes equal tables
    // give equal text.
    TSQLiteConnection c;
    c.Open(file, false);
    std::string out;
    for (const char* table : {"folders", "files", "transfers", "dbInfo"}) {
      auto st = c.Prepare(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
      while (st->Step()) {
        out += table;
        for (int i = 0; i < st->ColumnCount(); ++i) out += "|" + st->ColumnText(i);
        out += "\n";
      }
    }
    return out;
  }

  // The database file's mutex is free and no connection keeps a write lock.
  static void ExpectFree(const std::string& file) {
    // BEGIN IMMEDIATE takes the write lock at once, so it throws while another connection still
    // holds one; the ROLLBACK gives it back.
    TMutex mutex(DatabaseMutexName(file));
    EXPECT_TRUE(mutex.Probe()) << "the database mutex is still held";
    TSQLiteConnection c;
    c.Open(file, false);
    EXPECT_NO_THROW({
      c.Exec("BEGIN IMMEDIATE");
      c.Exec("ROLLBACK");
    }) << "a write lock is still held";
  }

  // The row's batch through the manager: whether it ended well.
  static bool Batch(TVLDBManager& m, TVLDatabase& db) {
    // A BeginUpdate that fails counts as a failed batch without running the body; for a batch that
    // started, only EndUpdate decides the outcome.
    if (!m.BeginUpdate(db)) return false;
    GetParam().run(m, db);
    return m.EndUpdate(db);
  }
};

}  // namespace

TEST_P(DBBatchFaultTest, AFailedCallFailsTheWholeBatchAndTheNextPassWritesEverything) {
  std::string reference;
  {
    std::string file = home.root() + "reference.db";
    std::filesystem::copy_file(start, file);
    auto db = TVLDatabaseSQLite::Open(file);
    ASSERT_NE(db, nullptr);
    TVLErrorList errors;
    TVLDBManager m(std::this_thread::get_id(), 0, 1, storage, *db, errors);
    // As in the loop, the manager is built on db while the batch runs on a clone of it, so the
    // reference takes the same path as the faulted runs.
    auto work = db->Clone();
    ASSERT_TRUE(Batch(m, *work));
    reference = Dump(file);
  }
  const std::string before = Dump(start);
  // Without a change, a failed batch and a complete one would dump the same text and the loop
  // could not tell them apart.
  ASSERT_NE(reference, before) << "the batch must change something";

  // fired starts true so the loop runs at least once; it stops at the first n the batch never
  // reaches, or at 2000.
  bool fired = true;
  int n = 0, failedBatches = 0;
  for (; fired && n < 2000; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " failed");
    std::string file = home.root() + "run" + std::to_string(n) + ".db";
    std::filesystem::copy_file(start, file);
    auto db = TVLDatabaseSQLite::Open(file);
    ASSERT_NE(db, nullptr);
    TVLErrorList errors;
    TVLDBManager m(std::this_thread::get_id(), 0, 1, storage, *db, errors);
    auto work = db->Clone();
    ASSERT_NE(work, nullptr);

    // Calls are counted from 0 after arming: n = 0 fails the first SQLite call of BeginUpdate, n =
    // 1 the second, and so on.
    SQLiteFaultSeam.Arm(n, SQLITE_IOERR);
    bool ok = Batch(m, *work);
    SQLiteFaultSeam.Disarm();
    // Fired is read after Disarm, so Disarm has to keep that flag.
    fired = SQLiteFaultSeam.Fired();
    failedBatches += !ok;

    std::string after = Dump(file);
    if (ok) EXPECT_EQ(after, reference) << "a batch that ended well is complete";
    else EXPECT_EQ(after, before) << "a failed batch leaves nothing behind";
    EXPECT_TRUE(fired || ok) << "nothing failed, yet the batch did";
    ExpectFree(file);

    // The same manager and connection run the batch again unfaulted: what the first run left in
    // them must not change what this pass writes, and after a complete run the pass must yield the
    // same state again.
    ASSERT_TRUE(Batch(m, *work)) << "the next pass";
    EXPECT_EQ(Dump(file), reference);
    ExpectFree(file);
    // Stops at the first n that produced a failure, so the trace names the call behind it.
    if (HasFailure()) break;
  }
  // fired false here means the loop ended because the batch made fewer SQLite calls than n, not
  // because of the cap.
  EXPECT_FALSE(fired) << "the loop ran out before the batch did";
  EXPECT_GT(failedBatches, 0) << "some failure must reach the batch";
}

INSTANTIATE_TEST_SUITE_P(Batches, DBBatchFaultTest, ::testing::ValuesIn(kBatches),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A call of the SQLite layer; fail: which of its SQLite calls the seam fails.
struct TSQLiteCallCase {
  // fail counts from 0 after arming; Step uses 1 because the Prepare in the same lambda is call 0.
  const char* name;
  int64_t fail;
  std::function<void(TSQLiteConnection&, const std::string& file)> call;
};
void PrintTo(const TSQLiteCallCase& c, std::ostream* os) { *os << c.name; }

const TSQLiteCallCase kSQLiteCalls[] = {
    {"Open", 0, [](TSQLiteConnection& c, const std::string& file) { c.Open(file, false); }},
    {"Prepare", 0, [](TSQLiteConnection& c, const std::string&) { c.Prepare("SELECT 1"); }},
    {"Step", 1, [](TSQLiteConnection& c, const std::string&) { c.Prepare("SELECT 1")->Step(); }},
    {"Exec", 0, [](TSQLiteConnection& c, const std::string&) { c.Exec("CREATE TABLE t (x)"); }},
};

class SQLiteSeamTest : public ::testing::TestWithParam<TSQLiteCallCase> {
 protected:
  TTempDir dir;
  void TearDown() override { SQLiteFaultSeam.Disarm(); }
};

}  // namespace

TEST_P(SQLiteSeamTest, TheArmedCallThrowsAsARealFailureAndCounts) {
  const std::string file = dir / "x.db";
  TSQLiteConnection c;
  // Opened before arming, so this Open is not counted. The armed failure must surface as a
  // TSQLiteError carrying the code and SQLite's text for it, add one to FailedCalls, and be spent
  // after one call.
  c.Open(file);
  int64_t failed = c.FailedCalls();
  SQLiteFaultSeam.Arm(GetParam().fail, SQLITE_IOERR);
  try {
    GetParam().call(c, file);
    ADD_FAILURE() << "no error";
  } catch (const TSQLiteError& e) {
    EXPECT_EQ(e.code(), SQLITE_IOERR);
    EXPECT_NE(std::string(e.what()).find(sqlite3_errstr(SQLITE_IOERR)), std::string::npos) << e.what();
  }
  EXPECT_EQ(c.FailedCalls(), failed + 1);
  EXPECT_TRUE(SQLiteFaultSeam.Fired());
  EXPECT_NO_THROW(GetParam().call(c, file)) << "the next call goes through";
}

INSTANTIATE_TEST_SUITE_P(Calls, SQLiteSeamTest, ::testing::ValuesIn(kSQLiteCalls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SQLiteTransactionFaultTest, ARollbackThatFailedDoesNotLeaveTheConnectionStuck) {
  TIsolatedHome home;
  auto db = TVLDatabaseSQLite::Open(home.root() + "storage.db");
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->BeginTransaction());
  ASSERT_TRUE(db->SetValue("Half", "written"));
  // Call 0 after arming is the ROLLBACK itself; afterwards a new transaction must still begin and
  // the half-written value must not be visible.
  SQLiteFaultSeam.Arm(0, SQLITE_IOERR);
  EXPECT_FALSE(db->Rollback());
  SQLiteFaultSeam.Disarm();
  ASSERT_TRUE(SQLiteFaultSeam.Fired());

  ASSERT_TRUE(db->BeginTransaction()) << "the next batch can start";
  std::string value;
  EXPECT_FALSE(db->GetValue("Half", value)) << "what the failed rollback left is undone";
  ASSERT_TRUE(db->SetValue("Next", "1"));
  ASSERT_TRUE(db->Commit());
  EXPECT_TRUE(db->GetValue("Next", value));
}
