/*
 * Checks TVLDBManager against a real SQLite file and a real storage folder inside an isolated
 * home. Each test drives the manager through batches, opened by BeginUpdate or a TDBBatch scope
 * and ended by EndUpdate or the end of that scope. It then checks the result through the stored
 * rows, the OnFileChanged and OnFolderChanged callbacks, and the manager's error list. Local items
 * are read from disk through FSGetItemInfo, and server items are TVLFileInfo values built in the
 * test. Batches on other threads use clones of the connection, and their notifications wait until
 * DispatchNotification runs on the test's thread.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <stdexcept>

#include "core/ErrHandlingUnit.h"
#include "platform/Hash.h"
#include "platform/Unicode.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "store/SQLiteU.h"
#include "core/FSScanUnit.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// fileNotes and folderNotes keep every callback in arrival order, each with a copy of the record
// it carried.
class DBManagerTest : public ::testing::Test {
 protected:
  TIsolatedHome home;
  std::string storage = home.root() + "Storage";
  std::unique_ptr<TVLDatabaseSQLite> db;
  TVLErrorList errors;
  std::unique_ptr<TVLDBManager> mgr;
  std::vector<TVLFile> fileNotes;
  std::vector<std::pair<TVLFolder, bool>> folderNotes;

  void SetUp() override {
    // The storage folder must not exist yet; mkdir failing stops the test before the manager is
    // built.
    ASSERT_EQ(::mkdir(storage.c_str(), 0755), 0);
    db = TVLDatabaseSQLite::Open(home.root() + "storage.db");
    ASSERT_NE(db, nullptr);
    // Built with the test thread's id, so batches ended on this thread call the callbacks directly
    // while others queue them.
    mgr = std::make_unique<TVLDBManager>(std::this_thread::get_id(), 0, 1, storage, *db, errors);
    mgr->OnFileChanged = [this](const TVLFile& f) { fileNotes.push_back(f); };
    mgr->OnFolderChanged = [this](const TVLFolder& f, bool sub) { folderNotes.emplace_back(f, sub); };
  }

  // rel is in record form, with backslashes, as the records store it.
  std::string Full(const std::string& rel) { return FSFullPath(storage, rel); }
  // FSGetItemInfo has to succeed for a path that is gone as well, since later tests apply deleted
  // and misnamed items through it.
  TFSItemInfo Disk(const std::string& rel) {
    TFSItemInfo info;
    std::string err;
    EXPECT_TRUE(FSGetItemInfo(Full(rel), false, false, err, info)) << err;
    return info;
  }
  // Applies the item at rel (in the root folder) in one batch; answers its id.
  int32_t Apply(const std::string& rel) {
    EXPECT_TRUE(mgr->BeginUpdate(*db));
    bool isNew = false;
    int32_t id = mgr->ApplyLocalItem(*db, 0, isNew, Disk(rel), "", true, 0);
    EXPECT_TRUE(mgr->EndUpdate(*db));
    return id;
  }
  TVLFile File(int32_t id) {
    TVLFile f;
    EXPECT_EQ(db->GetFile(id, f), id);
    return f;
  }
};

// The name is fixed; tests pass the path separately, and modified lets a test vary the time alone.
TVLFileInfo ServerSide(const std::string& md5, int64_t size, TDateTime modified) {
  TVLFileInfo i;
  i.Valid = i.Exists = true;
  i.Md5 = md5;
  i.Size = size;
  i.Attrs = attrArchive;
  i.Created = 45000.5;
  i.Modified = modified;
  i.Name = "s.txt";
  return i;
}

}  // namespace

TEST_F(DBManagerTest, OneNotificationPerItemPerBatchWithTheLastRecord) {
  WriteFile(Full("a.txt"), "1");
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  bool isNew = false;
  int32_t id = mgr->ApplyLocalItem(*db, 0, isNew, Disk("a.txt"), "", true, 0);
  // The second apply of the same item in this batch updates the same record; the one note carries
  // its last state, size 2.
  EXPECT_TRUE(isNew);
  WriteFile(Full("a.txt"), "12");
  mgr->ApplyLocalItem(*db, 0, isNew, Disk("a.txt"), "", true, 0);
  EXPECT_TRUE(fileNotes.empty()) << "nothing before the batch ends";
  ASSERT_TRUE(mgr->EndUpdate(*db));
  ASSERT_EQ(fileNotes.size(), 1u);
  EXPECT_EQ(fileNotes[0].id, id);
  EXPECT_EQ(fileNotes[0].local.Size, 2);

  fileNotes.clear();
  WriteFile(Full("a.txt"), "123");
  // false turns notification off for this batch.
  ASSERT_TRUE(mgr->BeginUpdate(*db, false));
  mgr->ApplyLocalItem(*db, 0, isNew, Disk("a.txt"), "", true, 0);
  ASSERT_TRUE(mgr->EndUpdate(*db));
  EXPECT_TRUE(fileNotes.empty()) << "a batch without notify delivers nothing";
  WriteFile(Full("a.txt"), "1234");
  Apply("a.txt");
  EXPECT_EQ(fileNotes.size(), 1u) << "the next batch notifies again";

  // A batch ended on another thread posts copies for the sync manager's thread.
  fileNotes.clear();
  // The batch ends on a clone in another thread, so its note waits in the queue;
  // DispatchNotification delivers one per call on this thread and answers false once the queue is
  // empty.
  std::thread([&] {
    auto clone = db->Clone();
    WriteFile(Full("a.txt"), "12345");
    ASSERT_TRUE(mgr->BeginUpdate(*clone));
    bool n = false;
    mgr->ApplyLocalItem(*clone, 0, n, Disk("a.txt"), "", true, 0);
    ASSERT_TRUE(mgr->EndUpdate(*clone));
  }).join();
  EXPECT_TRUE(fileNotes.empty());
  while (mgr->DispatchNotification()) {
  }
  ASSERT_EQ(fileNotes.size(), 1u);
  EXPECT_EQ(fileNotes[0].local.Size, 5);
}

// committed says whether EndUpdate should end well when the COMMIT fails with code.
struct CommitFault {
  const char* name;
  int code;
  bool committed;
};

class CommitFaultTest : public DBManagerTest, public ::testing::WithParamInterface<CommitFault> {};

TEST_P(CommitFaultTest, ARolledBackBatchNotifiesNobody) {
  const CommitFault& c = GetParam();
  WriteFile(Full("a.txt"), "1");
  int32_t id = Apply("a.txt");
  bool isNew = false;
  // The batch settles its folders before the COMMIT, the last call of EndUpdate: a batch of
  // the same shape, unfaulted, tells how many calls come before it.
  WriteFile(Full("a.txt"), "12");
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  ASSERT_EQ(mgr->ApplyLocalItem(*db, 0, isNew, Disk("a.txt"), "", true, 0), id);
  // Arming at a call the batch never reaches only counts calls; armed after ApplyLocalItem, the
  // count covers EndUpdate alone. If EndUpdate made 12 calls, Calls() is 12 and the COMMIT is call
  // 11.
  SQLiteFaultSeam.Arm(1000000, c.code);
  ASSERT_TRUE(mgr->EndUpdate(*db));
  const int64_t commitCall = SQLiteFaultSeam.Calls() - 1;
  SQLiteFaultSeam.Disarm();
  fileNotes.clear();
  WriteFile(Full("a.txt"), "123");
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  ASSERT_EQ(mgr->ApplyLocalItem(*db, 0, isNew, Disk("a.txt"), "", true, 0), id);
  // The second batch has the same shape as the first, so the same index hits its COMMIT.
  SQLiteFaultSeam.Arm(commitCall, c.code);
  bool ended = mgr->EndUpdate(*db);
  SQLiteFaultSeam.Disarm();
  ASSERT_TRUE(SQLiteFaultSeam.Fired());
  EXPECT_EQ(ended, c.committed);
  EXPECT_EQ(File(id).local.Size, c.committed ? 3 : 2);
  // A busy COMMIT is waited for and ends with size 3 and one note; an I/O error or a full disk
  // rolls back to size 2 with no note.
  EXPECT_EQ(fileNotes.size(), c.committed ? 1u : 0u);

  // The next batch sends its own records only.
  fileNotes.clear();
  WriteFile(Full("b.txt"), "2");
  int32_t other = Apply("b.txt");
  ASSERT_EQ(fileNotes.size(), 1u);
  EXPECT_EQ(fileNotes[0].id, other);
  EXPECT_FALSE(mgr->InUpdate(*db));
}

INSTANTIATE_TEST_SUITE_P(
    Commit, CommitFaultTest,
    ::testing::Values(CommitFault{"IoErrorRollsBack", SQLITE_IOERR, false},
                      CommitFault{"DiskFullRollsBack", SQLITE_FULL, false},
                      CommitFault{"BusyIsWaitedFor", SQLITE_BUSY, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DBManagerTest, LocalObservationDigestRules) {
  WriteFile(Full("empty"), "");
  WriteFile(Full("one"), "x");
  TVLFile empty = File(Apply("empty")), one = File(Apply("one"));
  // An empty file gets kEmptyMD5 straight away and its server side is known to be absent; a
  // non-empty file waits for a digest with "".
  EXPECT_EQ(empty.local.Md5, kEmptyMD5);
  EXPECT_EQ(one.local.Md5, "");
  EXPECT_TRUE(empty.actual.Valid && !empty.actual.Exists);

  TVLFile digest = one;
  digest.local.Md5 = "9DD4E461268C8034F5C8564E155C67A6";
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  EXPECT_TRUE(mgr->ApplyFileMD5(*db, digest));
  ASSERT_TRUE(mgr->EndUpdate(*db));
  EXPECT_EQ(File(one.id).local.Md5, digest.local.Md5);

  ASSERT_TRUE(FSSetAttributes(Full("one"), attrArchive | attrSystem));
  // TotalChanges counts rows the connection wrote, so it shows whether an apply wrote anything.
  int64_t writes = db->TotalChanges();
  Apply("one");
  EXPECT_GT(db->TotalChanges(), writes);
  EXPECT_EQ(File(one.id).local.Attrs, attrArchive | attrSystem);
  EXPECT_EQ(File(one.id).local.Md5, digest.local.Md5) << "attributes alone keep the digest";

  writes = db->TotalChanges();
  Apply("one");
  EXPECT_EQ(db->TotalChanges(), writes) << "an unchanged observation writes nothing";

  WriteFile(Full("one"), "xy");
  Apply("one");
  EXPECT_EQ(File(one.id).local.Md5, "") << "new content clears the digest";

  // A digest of the old content arriving late is not stored.
  TVLFile stale = File(one.id);
  stale.local.Md5 = "AAAA";
  stale.local.Size = 1;
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  EXPECT_FALSE(mgr->ApplyFileMD5(*db, stale));
  ASSERT_TRUE(mgr->EndUpdate(*db));
  EXPECT_EQ(File(one.id).local.Md5, "");

  // Gone from disk: the record stays, known absent locally.
  ::unlink(Full("one").c_str());
  Apply("one");
  EXPECT_TRUE(File(one.id).local.Valid);
  EXPECT_FALSE(File(one.id).local.Exists);
}

// Folder states are settled once at the end of a batch, children before parents; what is
// stored must be what the records say, at every level, and each changed folder is reported
// with its final record.
TEST_F(DBManagerTest, FolderStatesAtTheEndOfABatchFollowFromTheRecordsAtEveryLevel) {
  ASSERT_TRUE(FSForceDirectories(Full("a\\b\\c")));
  WriteFile(Full("a\\b\\c\\open.txt"), "x");  // no digest yet: stays open
  WriteFile(Full("a\\g.txt"), "");              // digest known: can be synced at once
  auto folder = [&](const std::string& rel) {
    TVLFolder f;
    EXPECT_GE(db->FindFolder(0, rel, f), 0) << rel;
    return f;
  };
  // Collects every folder from the root with a stack, then checks that each stored content state
  // and state equal what GetFolderContentState and GetFolderSyncedState compute from that folder's
  // current rows.
  auto expectConsistent = [&] {
    std::vector<TVLFolder> all, pending{folder("")};
    while (!pending.empty()) {
      all.push_back(pending.back());
      pending.pop_back();
      std::vector<TVLFolder> subs;
      ASSERT_TRUE(db->GetSubFolders(all.back().id, subs));
      pending.insert(pending.end(), subs.begin(), subs.end());
    }
    for (const TVLFolder& f : all) {
      std::vector<TVLFolder> subs;
      std::vector<TVLFile> files;
      ASSERT_TRUE(db->GetSubFolders(f.id, subs) && db->GetFiles(f.id, files));
      EXPECT_EQ(f.contentState, GetFolderContentState(f, subs, files)) << "\"" << f.path << "\"";
      EXPECT_EQ(f.state, GetFolderSyncedState(f)) << "\"" << f.path << "\"";
    }
  };
  // Every note for the folder must equal the stored record, so a folder reported before a child
  // below it was settled fails here.
  auto expectReportedAsStored = [&](const char* rel) {
    TVLFolder stored = folder(rel);
    bool seen = false;
    for (const auto& [note, subtree] : folderNotes)
      if (note.id == stored.id) {
        seen = true;
        EXPECT_EQ(note, stored) << rel << (subtree ? " (subtree)" : "");
      }
    EXPECT_TRUE(seen) << rel << " was not reported";
  };

  int32_t open = 0, g = 0;
  {
    TDBBatch batch(*mgr, *db);
    ASSERT_TRUE(batch);
    bool isNew = false;
    int32_t parent = 0;
    std::string parentRel;
    // Each level is applied under the one before and then mirrored, so each folder's own state is
    // synced and only its content can stay open.
    for (const char* rel : {"a", "a\\b", "a\\b\\c"}) {
      parent = mgr->ApplyLocalItem(*db, 0, isNew, Disk(rel), parentRel, true, parent);
      ASSERT_GT(parent, 0) << rel;
      parentRel = rel;
      TVLFolder f = folder(rel);
      ASSERT_TRUE(mgr->MirrorLocalToActual(*db, f, false));
    }
    open = mgr->ApplyLocalItem(*db, 0, isNew, Disk("a\\b\\c\\open.txt"), "a\\b\\c", true, parent);
    g = mgr->ApplyLocalItem(*db, 0, isNew, Disk("a\\g.txt"), "a", true, folder("a").id);
    // g.txt is empty, so its digest is already known and the mirror can sync it at once.
    TVLFile gf = File(g);
    ASSERT_TRUE(mgr->MirrorLocalToActual(*db, gf, false));
  }
  for (const char* rel : {"a", "a\\b", "a\\b\\c"}) {
    EXPECT_EQ(folder(rel).state, ssSynced) << rel;
    EXPECT_EQ(folder(rel).contentState, ssUnknown) << rel << ": a file below is open";
    expectReportedAsStored(rel);
  }
  expectConsistent();

  // The open file is agreed: every level above it closes in the same batch.
  folderNotes.clear();
  {
    TDBBatch batch(*mgr, *db);
    ASSERT_TRUE(batch);
    // Re-read after ApplyFileMD5 so the mirror starts from the record with the digest stored.
    TVLFile f = File(open);
    f.local.Md5 = "9DD4E461268C8034F5C8564E155C67A6";
    ASSERT_TRUE(mgr->ApplyFileMD5(*db, f));
    f = File(open);
    ASSERT_TRUE(mgr->MirrorLocalToActual(*db, f, false));
  }
  for (const char* rel : {"a", "a\\b", "a\\b\\c"}) {
    EXPECT_EQ(folder(rel).contentState, ssSynced) << rel;
    expectReportedAsStored(rel);
  }
  expectConsistent();
}

TEST_F(DBManagerTest, FolderGoneLocallyMarksItsContentGone) {
  ASSERT_TRUE(FSForceDirectories(Full("d\\e")));
  WriteFile(Full("d\\e\\f.txt"), "f");
  int32_t d = Apply("d");
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  bool isNew;
  int32_t e = mgr->ApplyLocalItem(*db, 0, isNew, Disk("d\\e"), "d", true, d);
  int32_t f = mgr->ApplyLocalItem(*db, 0, isNew, Disk("d\\e\\f.txt"), "d\\e", true, e);
  ASSERT_TRUE(mgr->EndUpdate(*db));
  std::string err;
  ASSERT_TRUE(FSDeleteFolder(Full("d"), err));
  folderNotes.clear();
  // Only d is applied; e and f.txt below it must be marked gone from that one observation, and d's
  // note has the subtree flag set.
  Apply("d");
  EXPECT_FALSE(File(f).local.Exists);
  TVLFolder fe;
  db->GetFolder(e, fe);
  EXPECT_TRUE(fe.local.Valid && !fe.local.Exists);
  bool subtreeNote = false;
  for (auto& [folder, sub] : folderNotes) subtreeNote |= folder.id == d && sub;
  EXPECT_TRUE(subtreeNote) << "the vanished folder is reported with its subtree";
}

TEST_F(DBManagerTest, ServerObservations) {
  TVLFile f;
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  // f comes back filled with the stored record: server side set, local side not valid.
  ASSERT_TRUE(mgr->ApplyServerFile(*db, 0, f, 45100.0, ServerSide("AB", 5, 45050.0), "s.txt", true, false, 0));
  ASSERT_TRUE(mgr->EndUpdate(*db));
  EXPECT_FALSE(f.local.Valid);
  EXPECT_EQ(f.actual.Md5, "AB");
  int64_t writes = db->TotalChanges();
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  TVLFile again;
  ASSERT_TRUE(mgr->ApplyServerFile(*db, 0, again, 45100.0, ServerSide("AB", 5, 45077.0), "s.txt", true, false, 0));
  ASSERT_TRUE(mgr->EndUpdate(*db));
  EXPECT_EQ(db->TotalChanges(), writes) << "a different Modified alone changes nothing";
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  ASSERT_TRUE(mgr->ApplyServerFile(*db, 0, again, 45100.0, ServerSide("CD", 6, 45077.0), "s.txt", true, false, 0));
  ASSERT_TRUE(mgr->EndUpdate(*db));
  EXPECT_EQ(File(f.id).actual.Md5, "CD");

  // Each path has a parent step, an empty segment, a lone or trailing ".", a forward slash, or is
  // empty, and each is refused.
  for (const char* bad : {"..\\x", "a\\..\\b", "a\\\\b", ".", "a/b", "", "a\\."}) {
    TVLFile x;
    ASSERT_TRUE(mgr->BeginUpdate(*db));
    EXPECT_FALSE(mgr->ApplyServerFile(*db, 0, x, 1, ServerSide("", 0, 1), bad, true, false, 0)) << bad;
    ASSERT_TRUE(mgr->EndUpdate(*db));
  }
  std::string nul("a\0b", 3);
  TVLFolder folder;
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  EXPECT_FALSE(mgr->ApplyServerFolder(*db, 0, folder, {}, nul, true, false, 0));
  ASSERT_TRUE(mgr->EndUpdate(*db));
  // Nothing refused was stored: one file, and one folder, the root row FindFolder(0, "") finds.
  EXPECT_EQ(db->CountFiles(), 1);
  EXPECT_EQ(db->CountFolders(), 1);
}

TEST_F(DBManagerTest, MirrorsAgreeAllSidesAndCountChangedFiles) {
  WriteFile(Full("m.txt"), "abc");
  TVLFile f = File(Apply("m.txt"));
  // The digest is set on the copy only; MirrorLocalToActual stores it with the actual and synced
  // sides made equal to local.
  f.local.Md5 = "900150983CD24FB0D6963F7D28E17F72";
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  ASSERT_TRUE(mgr->MirrorLocalToActual(*db, f, false));
  ASSERT_TRUE(mgr->EndUpdate(*db));
  TVLFile back = File(f.id);
  EXPECT_EQ(back.state, ssSynced);
  EXPECT_EQ(back.synced, back.actual);
  EXPECT_EQ(mgr->ChangedFiles.load(), 1);

  // Deleted locally, not permanently: the server side stays, in the recycle bin.
  back.local.Exists = false;
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  ASSERT_TRUE(mgr->MirrorLocalToActual(*db, back, false));
  ASSERT_TRUE(mgr->EndUpdate(*db));
  TVLFile gone = File(f.id);
  EXPECT_TRUE(DeletedOnServer(gone.actual));
  EXPECT_EQ(gone.state, ssSynced);
  EXPECT_EQ(mgr->ChangedFiles.load(), 2);

  TVLFile server;
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  mgr->ApplyServerFile(*db, 0, server, 45100.0, ServerSide("EF", 7, 45000.0), "dl.txt", true, false, 0);
  // attrServerP is set on the server side only; the mirror carries the comparable bits to local,
  // which leaves attrArchive.
  server.actual.Attrs |= attrServerP;
  ASSERT_TRUE(mgr->MirrorActualToLocal(*db, server));
  ASSERT_TRUE(mgr->EndUpdate(*db));
  EXPECT_EQ(File(server.id).local.Attrs, attrArchive) << "only the comparable bits go local";
  EXPECT_EQ(mgr->ChangedFiles.load(), 3);

  ASSERT_TRUE(mgr->BeginUpdate(*db));
  // Dropping the synced side leaves state unknown until the next comparison.
  ASSERT_TRUE(mgr->ForgetSyncedState(*db));
  ASSERT_TRUE(mgr->EndUpdate(*db));
  EXPECT_FALSE(File(server.id).synced.Valid);
  EXPECT_EQ(File(server.id).state, ssUnknown);
}

TEST_F(DBManagerTest, FolderSelectionFollowsDepthRulesAndAddsUnknownPaths) {
  for (const char* p : {"Docs", "Docs\\Old", "Music", "Photos"}) ASSERT_TRUE(FSForceDirectories(Full(p)));
  int32_t docs = Apply("Docs"), music = Apply("Music"), photos = Apply("Photos");
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  bool n;
  int32_t old = mgr->ApplyLocalItem(*db, 0, n, Disk("Docs\\Old"), "Docs", true, docs);
  ASSERT_TRUE(mgr->EndUpdate(*db));

  // Upper-case keys still match "Docs" and the others; FindFolder for "later" below shows lookups
  // ignore case. ApplyFolderSelection removes each entry it uses, so an empty map afterwards means
  // every key was taken.
  std::map<std::string, bool> selection{{"DOCS", true}, {"MUSIC", false}, {"LATER", true},
                                        {"DOCS\\OLD", false}};
  ASSERT_TRUE(mgr->BeginUpdate(*db, false));
  ASSERT_TRUE(mgr->ApplyFolderSelection(*db, 0, selection, false));
  ASSERT_TRUE(mgr->EndUpdate(*db));
  EXPECT_TRUE(selection.empty());
  auto syncOf = [&](int32_t id) {
    TVLFolder f;
    db->GetFolder(id, f);
    return f.sync;
  };
  EXPECT_TRUE(syncOf(docs));
  EXPECT_FALSE(syncOf(music));
  EXPECT_TRUE(syncOf(photos)) << "not in the selection: the parent's value";
  EXPECT_FALSE(syncOf(old)) << "depth 2 reads the selection too";
  TVLFolder later;
  ASSERT_GE(db->FindFolder(0, "later", later), 0) << "a selected path not yet known gets a row";
  EXPECT_TRUE(later.sync);
  EXPECT_FALSE(later.local.Exists);

  std::map<std::string, bool> none;
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  // An empty selection with true switches sync on for every folder, including Music, which was
  // off.
  ASSERT_TRUE(mgr->ApplyFolderSelection(*db, 0, none, true));
  ASSERT_TRUE(mgr->EndUpdate(*db));
  EXPECT_TRUE(syncOf(music)) << "sync all";
}

TEST_F(DBManagerTest, DeletedCacheNamesAndCleanUp) {
  WriteFile(Full("doc.txt"), "keep me");
  TVLFile f = File(Apply("doc.txt"));
  f.local.Md5 = "ABC";
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  ASSERT_TRUE(mgr->MoveToDeletedCache(*db, f));
  ASSERT_TRUE(mgr->EndUpdate(*db));
  char hash[16];
  // The cache name is the date key of today, the name's HashStr as eight upper-case hex digits,
  // and the original name, joined with spaces.
  std::snprintf(hash, sizeof hash, "%08X", HashStr("doc.txt", true));
  std::string name = FormatDateKey(NowUtc()) + " " + hash + " doc.txt";
  EXPECT_EQ(ReadFile(mgr->DeletedFolder() + "/" + name), "keep me");
  EXPECT_FALSE(Exists(Full("doc.txt")));
  TVLFile moved;
  ASSERT_GE(db->FindFile(0, ".VarnelCache\\Deleted\\" + name, moved), 0);
  EXPECT_EQ(moved.local.Md5, "ABC");
  EXPECT_EQ(moved.state, ssNotSynced) << "the cache is never synced";

  // Old and undated files go at the next start; recent ones and saved transfers stay.
  const std::string del = mgr->DeletedFolder() + "/";
  WriteFile(del + FormatDateKey(NowUtc() - 31) + " 0 old.txt", "x");
  WriteFile(del + FormatDateKey(NowUtc() - 29) + " 0 recent.txt", "x");
  WriteFile(del + "no date.txt", "x");
  WriteFile(mgr->CacheFolder() + "/upload-77", "partial");
  WriteFile(mgr->CacheFolder() + "/stray", "partial");
  db->SaveTransfer({1, "upload-77", 1, 0, NowUtc(), "i"});
  TVLDBManager next(std::this_thread::get_id(), 0, 0, storage, *db, errors);
  EXPECT_FALSE(Exists(del + FormatDateKey(NowUtc() - 31) + " 0 old.txt"));
  EXPECT_TRUE(Exists(del + FormatDateKey(NowUtc() - 29) + " 0 recent.txt"));
  EXPECT_FALSE(Exists(del + "no date.txt"));
  EXPECT_TRUE(Exists(del + name));
  EXPECT_TRUE(Exists(mgr->CacheFolder() + "/upload-77"));
  EXPECT_FALSE(Exists(mgr->CacheFolder() + "/stray"));
}

TEST_F(DBManagerTest, ACacheFolderThatIsALinkIsNotCleanedThrough) {
  // Old-looking files behind a link where the cache folder should be.
  const std::string outside = home.root() + "elsewhere/";
  ASSERT_TRUE(FSForceDirectories(outside + "Deleted"));
  WriteFile(outside + "stray", "not ours");
  WriteFile(outside + "Deleted/no date.txt", "not ours");
  // The manager from SetUp has not created the cache folder, so the link can take its path.
  ASSERT_EQ(::symlink(outside.c_str(), mgr->CacheFolder().c_str()), 0);
  // Building a manager must not clean through the link, so nothing outside loses a file.
  TVLDBManager next(std::this_thread::get_id(), 0, 0, storage, *db, errors);
  EXPECT_EQ(ReadFile(outside + "stray"), "not ours");
  EXPECT_EQ(ReadFile(outside + "Deleted/no date.txt"), "not ours");
  bool isNew = false;
  TDBBatch batch(*mgr, *db);
  ASSERT_TRUE(batch);
  EXPECT_FALSE(mgr->EnsureCacheFolders(*db)) << "no cache folder through a link";
  WriteFile(Full("doc.txt"), "mine");
  TVLFile f = File(mgr->ApplyLocalItem(*db, 0, isNew, Disk("doc.txt"), "", true, 0));
  EXPECT_FALSE(mgr->MoveToDeletedCache(*db, f));
  EXPECT_EQ(ReadFile(Full("doc.txt")), "mine");
  EXPECT_EQ(ReadFile(outside + "Deleted/no date.txt"), "not ours");
}

TEST_F(DBManagerTest, UniqueNames) {
  // The pattern finds a trailing "(!N)" and captures N; the template builds "name(!index)" before
  // the extension.
  const std::string pattern = R"((?:.*)\(!(\d+)\))", tmpl = "?NAME?(!?INDEX?)";
  std::string out, err;
  ASSERT_TRUE(mgr->MakeUniqueName(*db, 0, out, pattern, tmpl, "dir\\a.txt", err));
  EXPECT_EQ(out, "dir\\a(!1).txt");
  ASSERT_TRUE(mgr->MakeUniqueName(*db, 0, out, pattern, tmpl, "dir\\a(!1).txt", err));
  EXPECT_EQ(out, "dir\\a(!2).txt");
  ASSERT_TRUE(FSForceDirectories(Full("dir")));
  WriteFile(Full("dir\\a(!1).txt"), "taken on disk");
  db->InsertLocalFile(0, 0, 0, 0, 0, 0, false, "", "dir\\a(!2).txt");  // taken in the database
  // (!1) is on disk and (!2) in the database, so both are checked and the answer is (!3).
  ASSERT_TRUE(mgr->MakeUniqueName(*db, 0, out, pattern, tmpl, "dir\\a.txt", err));
  EXPECT_EQ(out, "dir\\a(!3).txt");
  ASSERT_TRUE(mgr->MakeUniqueName(*db, 0, out, pattern, tmpl, ".profile", err));
  EXPECT_EQ(out, ".profile(!1)") << "no base name: the whole name is the base";
}

struct LongName {
  const char* name;
  std::string base;  // of "dir\\<base>.txt"
};

class UniqueLongNameTest : public DBManagerTest, public ::testing::WithParamInterface<LongName> {};

// A conflict on a long name: the base name gives way, the index and the extension stay, and
// every try is a name the file system can hold (before, each try failed with "too long",
// counted as taken, and the loop never ended while holding the database).
TEST_P(UniqueLongNameTest, ShortensTheBaseNameAndEnds) {
  // With a 255-byte limit and the 8-byte tail "(!1).txt", at most 247 bytes are left for the base.
  // For 125 two-byte characters that is 123 characters (246 bytes), and for "EscapeAtTheCut" the
  // 244 'b's, since "%$3F" would end at byte 248.
  const std::string pattern = R"((?:.*)\(!(\d+)\))", tmpl = "?NAME?(!?INDEX?)";
  const std::string rel = "dir\\" + GetParam().base + ".txt";
  ASSERT_TRUE(FSForceDirectories(Full("dir")));
  RunBounded([&] {
    TDBBatch batch(*mgr, *db);
    ASSERT_TRUE(batch);
    std::string out, err;
    // Each answer is written to disk, so the next try must move on to the next index.
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(mgr->MakeUniqueName(*db, 0, out, pattern, tmpl, rel, err)) << err;
      // substr(4) removes "dir\\".
      std::string name = out.substr(4);
      EXPECT_LE(name.size(), 255u);
      EXPECT_TRUE(IsValidUtf8(name)) << "no character cut in half";
      std::string tail = "(!" + std::to_string(i) + ").txt";
      ASSERT_GT(name.size(), tail.size());
      EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
      std::string kept = name.substr(0, name.size() - tail.size());
      EXPECT_EQ(GetParam().base.rfind(kept, 0), 0u);
      auto escape = kept.rfind("%$");
      // An escape "%$" must keep its two following characters: from its start to the end of kept
      // at least 4 bytes.
      EXPECT_TRUE(escape == std::string::npos || kept.size() - escape >= 4) << "no escape cut in half";
      WriteFile(Full(out), "taken");
      ASSERT_TRUE(Exists(Full(out))) << "the file system takes the name";
    }
    // A name of the pattern's own form counts on from its index.
    std::string again = "dir\\" + GetParam().base.substr(0, 200) + "(!7).txt";
    ASSERT_TRUE(mgr->MakeUniqueName(*db, 0, out, pattern, tmpl, again, err)) << err;
    EXPECT_NE(out.find("(!8).txt"), std::string::npos) << out;
  }, std::chrono::seconds(20), "MakeUniqueName");
  auto other = db->Clone();
  // A batch on another connection must start, which it can only do once the first batch let go.
  RunBounded([&] {
    TDBBatch next(*mgr, *other);
    EXPECT_TRUE(next) << "no lock stays held";
  }, std::chrono::seconds(20), "the next batch");
}

INSTANTIATE_TEST_SUITE_P(
    Names, UniqueLongNameTest,
    ::testing::Values(LongName{"Ascii250", std::string(250, 'a')},
                      LongName{"TwoByteCharacters", [] {
                                 std::string s;
                                 for (int i = 0; i < 125; ++i) s += "\xC3\xA9";
                                 return s;
                               }()},
                      LongName{"EscapeAtTheCut", std::string(244, 'b') + "%$3F%$3F%$3F"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DBManagerTest, UniqueNameInAnUnreadableFolderEndsWithTheError) {
  ASSERT_TRUE(FSForceDirectories(Full("locked")));
  ASSERT_EQ(::chmod(Full("locked").c_str(), 0), 0);
  RunBounded([&] {
    TNoPermissionOverride asUser;
    TDBBatch batch(*mgr, *db);
    ASSERT_TRUE(batch);
    std::string out, err;
    // An unreadable folder has to end the search with false, an empty answer and the EACCES text.
    EXPECT_FALSE(mgr->MakeUniqueName(*db, 0, out, R"((?:.*)\(!(\d+)\))", "?NAME?(!?INDEX?)",
                                     "locked\\a.txt", err));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(err, FSErrorText(EACCES));
  }, std::chrono::seconds(20), "MakeUniqueName");
  ::chmod(Full("locked").c_str(), 0700);
  auto other = db->Clone();
  RunBounded([&] {
    TDBBatch next(*mgr, *other);
    EXPECT_TRUE(next) << "no lock stays held";
  }, std::chrono::seconds(20), "the next batch");
}

TEST_F(DBManagerTest, FourThreadsApplyingAtOnceLoseNothing) {
  const int threads = 4, batches = 10, perBatch = 25;
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < batches * perBatch; ++i)
      WriteFile(Full("t" + std::to_string(t) + "_" + std::to_string(i)), std::string(i % 7, 'x'));
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      auto clone = db->Clone();
      for (int b = 0; b < batches; ++b) {
        if (!mgr->BeginUpdate(*clone)) {
          ++failures;
          continue;
        }
        for (int i = b * perBatch; i < (b + 1) * perBatch; ++i) {
          bool isNew = false;
          if (mgr->ApplyLocalItem(*clone, 0, isNew, Disk("t" + std::to_string(t) + "_" + std::to_string(i)), "", true, 0) <= 0)
            ++failures;
        }
        if (!mgr->EndUpdate(*clone)) ++failures;
      }
    });
  std::map<int32_t, int> notes;
  auto pump = [&] {
    while (mgr->DispatchNotification()) {
    }
    for (const auto& f : fileNotes) ++notes[f.id];
    fileNotes.clear();
  };
  for (auto& th : pool) {
    // Notes from batches ended on the workers wait in the queue; pump delivers them on this thread
    // and counts them by id, and the last pump after all joins drains the rest.
    while (th.joinable()) {
      pump();
      if (th.joinable()) {
        th.join();
      }
    }
  }
  pump();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db->CountFiles(), threads * batches * perBatch);
  EXPECT_EQ(static_cast<int>(notes.size()), threads * batches * perBatch);
  // Each of the 1000 files is notified exactly once and counted once in FileCount.
  for (const auto& [id, count] : notes) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(mgr->FileCount.load(), threads * batches * perBatch);
}

TEST_F(DBManagerTest, AnExceptionInsideABatchRollsBackAndReleasesTheDatabase) {
  WriteFile(Full("lost.txt"), "x");
  try {
    TDBBatch batch(*mgr, *db);
    ASSERT_TRUE(batch);
    bool isNew = false;
    ASSERT_GT(mgr->ApplyLocalItem(*db, 0, isNew, Disk("lost.txt"), "", true, 0), 0);
    // The throw unwinds TDBBatch before EndUpdate; its destructor has to roll the batch back.
    throw std::runtime_error("fails half way");
  } catch (const std::runtime_error&) {
  }
  TVLFile f;
  EXPECT_LT(db->FindFile(0, "lost.txt", f), 0) << "the batch's row is rolled back";
  EXPECT_TRUE(fileNotes.empty()) << "nobody hears of a row that is not there";
  EXPECT_FALSE(mgr->InUpdate(*db));
  // Another connection, on another thread, gets the database's mutex at once.
  bool free = false;
  // The probe runs on another thread, as the comment above says, and must get the database's mutex
  // at once.
  std::thread other([&] {
    TMutex m(DatabaseMutexName(db->FileName()));
    free = m.Probe();
  });
  other.join();
  EXPECT_TRUE(free);

  // The same work without the exception commits and notifies at the end of the scope.
  {
    TDBBatch batch(*mgr, *db);
    ASSERT_TRUE(batch);
    bool isNew = false;
    mgr->ApplyLocalItem(*db, 0, isNew, Disk("lost.txt"), "", true, 0);
  }
  EXPECT_GE(db->FindFile(0, "lost.txt", f), 0);
  EXPECT_EQ(fileNotes.size(), 1u);
}

TEST_F(DBManagerTest, ErrorReportsGoToTheManagersErrorListAndClearWhenResolved) {
  WriteFile(Full("e.txt"), "");
  TVLFile f = File(Apply("e.txt"));
  TVLFolder root;
  ASSERT_GE(db->GetFolder(f.parentId, root), 0);
  {
    TDBBatch batch(*mgr, *db);
    ASSERT_TRUE(batch);
    // Repeats of the same report count up, 1 then 2; the folder report has its own count.
    EXPECT_EQ(mgr->ReportFileError(*db, f, true, "no access", 1, ecAction), 1);
    EXPECT_EQ(mgr->ReportFileError(*db, f, true, "no access", 1, ecAction), 2);
    EXPECT_EQ(mgr->ReportFolderError(*db, root, true, "cannot list", 2, ecScan), 1);
  }
  auto fileError = errors.GetError(f.id, false, 1);
  ASSERT_TRUE(fileError.has_value());
  EXPECT_EQ(fileError->Message, "no access");
  EXPECT_EQ(fileError->Category, ecAction);
  EXPECT_EQ(fileError->FullPath, Full("e.txt"));
  // An error report leaves the file's state unknown.
  EXPECT_EQ(File(f.id).state, ssUnknown);
  ASSERT_TRUE(errors.GetError(root.id, true, 2).has_value());

  // Once all sides agree, the file's entry goes.
  f = File(f.id);
  {
    TDBBatch batch(*mgr, *db);
    // Syncing the file removes its error entry from the manager's list.
    ASSERT_TRUE(mgr->MirrorLocalToActual(*db, f, false));
  }
  EXPECT_EQ(File(f.id).state, ssSynced);
  EXPECT_FALSE(errors.GetError(f.id, false, 1).has_value());
}

// The records ignore case but the disk does not: that "CASE.txt" is gone says nothing of the
// record's "case.txt" while that is still there (a stale report after a rename there and back).
TEST_F(DBManagerTest, AnAbsentNameInAnotherCaseLeavesAnItemThatIsStillThere) {
  WriteFile(Full("case.txt"), "kept");
  const int32_t id = Apply("case.txt");
  ASSERT_GE(id, 0);
  // No file has that name, so the item comes back absent under a name that matches the record only
  // when case is ignored.
  Apply("CASE.txt");  // no such file
  EXPECT_TRUE(LocalExists(File(id))) << "not marked gone";
  EXPECT_EQ(File(id).local.Name, "case.txt");
  ASSERT_EQ(::unlink(Full("case.txt").c_str()), 0);
  Apply("case.txt");
  EXPECT_FALSE(LocalExists(File(id))) << "its own name gone is gone";
}

// A file that became a folder of the same name, and the other way round: the old item's record
// says it is gone here, so that its deletion reaches the server.
TEST_F(DBManagerTest, AnItemOfTheOtherKindUnderTheSameNameIsGone) {
  WriteFile(Full("shape"), "a file first");
  const int32_t file = Apply("shape");
  ASSERT_EQ(::unlink(Full("shape").c_str()), 0);
  ASSERT_EQ(::mkdir(Full("shape").c_str(), 0755), 0);
  const int32_t folder = Apply("shape");
  EXPECT_FALSE(LocalExists(File(file))) << "the file's record";
  TVLFolder f;
  ASSERT_EQ(db->GetFolder(folder, f), folder);
  EXPECT_TRUE(LocalExists(f));

  ASSERT_EQ(::rmdir(Full("shape").c_str()), 0);
  WriteFile(Full("shape"), "then a file again");
  // The record reused for the file again is the first one, not a new row.
  EXPECT_EQ(Apply("shape"), file);
  ASSERT_EQ(db->GetFolder(folder, f), folder);
  EXPECT_FALSE(LocalExists(f)) << "the folder's record";
  EXPECT_TRUE(LocalExists(File(file)));
}
