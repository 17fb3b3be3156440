// The local actions on real folders and a real state database: conflict names, the deleted-files
// cache, folder removal, metadata updates, and what a failed call in the middle leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/Hash.h"
#include "store/SQLiteU.h"
#include "sync/LocalActionsUnit.h"
#include "tests/sync/ActionFixture.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Each test gets its own isolated home and an action store rooted there; when a test has already
// failed, TearDown prints the log tail so the failure comes with the actions' log output.
class LocalActionsTest : public ::testing::Test {
 protected:
  // Must stay declared before store: members are built in declaration order, and store's
  // initializer reads home.root().
  TIsolatedHome home;
  TActionStore store{home.root()};
  void TearDown() override {
    if (HasFailure()) std::cerr << LogTail();
  }

  // The server changed the content since the last agreement ("ABC" once the local side moved
  // too; here the local side stays as agreed): a conflict or an update starts from this.
  TVLFile ServerChanged(TVLFile f, const std::string& serverContent) {
    // Only the server side changes: digest and size follow serverContent and the modified time
    // moves one step, so actual no longer equals synced while the local side still does.
    f.actual.Md5 = Md5(serverContent);
    f.actual.Size = static_cast<int64_t>(serverContent.size());
    f.actual.Modified += 1;
    // Stored and then read back through FileRecord, so the caller gets the record as the database
    // holds it.
    store.Store(f);
    return store.FileRecord(f.id);
  }
  // Builds the action over the store's manager and database, runs Execute once and answers the
  // final state; tests that also need NewPath or ErrorText build the action themselves.
  template <typename TAction, typename TRecord>
  TVLActionState Run(const TRecord& record) {
    TAction action(*store.mgr, *store.db, record);
    action.Execute();
    return action.State();
  }
};

// ---- conflict names ----

struct TConflictCase {
  const char* name;
  const char* file;
  const char* takenOnDisk;      // "" for none
  const char* takenInDatabase;  // "" for none
  // Path, relative to the storage folder, where the local version is expected to end up.
  std::string expected;
};
// gtest prints a failing parameter through PrintTo; the case's name reads better than its raw
// bytes.
void PrintTo(const TConflictCase& c, std::ostream* os) { *os << c.name; }

// Worked examples: notes.txt becomes notes(!1).txt; when notes(!1).txt is taken on disk or only in
// the database, index 2 is used; notes(!7).txt continues at (!8) rather than nesting a second
// suffix; with no dot the suffix goes at the end; with a very long text after the dot the suffix
// also goes at the end; a folder part is kept.
const TConflictCase kConflictCases[] = {
    {"FirstCopy", "notes.txt", "", "", "notes(!1).txt"},
    {"TakenOnDisk", "notes.txt", "notes(!1).txt", "", "notes(!2).txt"},
    {"TakenInDatabase", "notes.txt", "", "notes(!1).txt", "notes(!2).txt"},
    {"IndexCarriedOn", "notes(!7).txt", "", "", "notes(!8).txt"},
    {"NoExtension", "README", "", "", "README(!1)"},
    {"ExtensionOver50", "a.xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "", "",
     "a.xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx(!1)"},
    {"InAFolder", "Docs\\notes.txt", "", "", "Docs\\notes(!1).txt"},
};

class ConflictNameTest : public LocalActionsTest,
                         public ::testing::WithParamInterface<TConflictCase> {};

}  // namespace

TEST_P(ConflictNameTest, LocalVersionMovesToTheFirstFreeConflictName) {
  const TConflictCase& c = GetParam();
  // Local content stays as agreed and the server's digest differs, which is the starting point of
  // a conflict.
  TVLFile f = ServerChanged(store.SyncedFile(c.file, "local version"), "server version");
  // Occupies the first candidate on disk with unrelated content, which must survive untouched.
  if (*c.takenOnDisk) WriteFile(store.Full(c.takenOnDisk), "other");
  if (*c.takenInDatabase) {
    // Inserts a database record at the candidate path with no file behind it, so the name is taken
    // only in the database; a negative id from the insert fails the test.
    ASSERT_GE(store.db->InsertActualFile(0, 0, 0, 0, 0, attrArchive, 1, true, ssUnknown, "",
                                         c.takenInDatabase), 0);
  }

  TVLActLocalFileConflict action(*store.mgr, *store.db, f);
  action.Execute();
  // ErrorText is streamed so a failed run shows why the action stopped.
  ASSERT_EQ(action.State(), asDone) << action.ErrorText;
  EXPECT_EQ(action.NewPath, store.Full(c.expected));
  EXPECT_EQ(ReadFile(store.Full(c.expected)), "local version");
  // The original path is freed for the server's version.
  EXPECT_FALSE(Exists(store.Full(c.file)));
  TVLFile after = store.FileRecord(f.id);
  // The local side is cleared while the server side is kept exactly as it was, so the next pass
  // downloads the server's content into the freed path.
  EXPECT_FALSE(LocalExists(after)) << "the record now waits for the server's version";
  EXPECT_EQ(after.actual, f.actual);
  if (*c.takenOnDisk) {
    EXPECT_EQ(ReadFile(store.Full(c.takenOnDisk)), "other");
  }
}

// The lambda names each instance after its case, so a failure reads as
// Names/ConflictNameTest.…/TakenOnDisk and not as a bare index.
INSTANTIATE_TEST_SUITE_P(Names, ConflictNameTest, ::testing::ValuesIn(kConflictCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a file edited after it was classified ----

namespace {
// kind picks the action under test; edit changes the file on disk after its record was read, so
// the action runs against a record that no longer matches the disk.
struct TEditCase {
  const char* name;
  TVLActionKind kind;
  void (*edit)(TActionStore& store, const std::string& rel);
};
void PrintTo(const TEditCase& c, std::ostream* os) { *os << c.name; }

// Appending changes the size as well as the content.
void Appended(TActionStore& s, const std::string& rel) { WriteFile(s.Full(rel), "precious, and more"); }
// "PRECIOUS" has the same 8 bytes' length as "precious", so only the content differs; a size check
// alone would not notice this edit.
void SameSize(TActionStore& s, const std::string& rel) { WriteFile(s.Full(rel), "PRECIOUS"); }
// The scan saw the edit too: the record is no longer the one classified.
void Rescanned(TActionStore& s, const std::string& rel) {
  WriteFile(s.Full(rel), "precious, and more");
  // The record in the database now follows the edit, while the test still hands the action the
  // record read before it.
  s.Scan(rel, false);
}

const TEditCase kEdits[] = {
    {"DeleteAfterAppend", akLocalDeleteFile, Appended},
    {"DeleteAfterSameSizeEdit", akLocalDeleteFile, SameSize},
    {"DeleteAfterRescan", akLocalDeleteFile, Rescanned},
    {"ConflictAfterAppend", akLocalFileConflict, Appended},
    {"ConflictAfterSameSizeEdit", akLocalFileConflict, SameSize},
    {"UpdateAfterAppend", akLocalUpdateFile, Appended},
    {"UpdateAfterRescan", akLocalUpdateFile, Rescanned},
};

class EditedFileTest : public LocalActionsTest, public ::testing::WithParamInterface<TEditCase> {};
}  // namespace

// Each row classifies the file first and edits it only afterwards; every action must then refuse
// and leave the edited file where it is.
TEST_P(EditedFileTest, IsNeitherMovedNorDeleted) {
  const TEditCase& c = GetParam();
  const std::string rel = "d\\precious.txt";
  TVLFile f = store.SyncedFile(rel, "precious");
  // For a delete, the record is replaced by one whose server side is gone.
  if (c.kind == akLocalDeleteFile) f = store.RemovedOnServer(rel, "precious");
  if (c.kind == akLocalFileConflict) f = ServerChanged(f, "server");
  // For an update, the server only renames the file (case change) and moves its time, which is a
  // metadata update with no content change.
  if (c.kind == akLocalUpdateFile) {
    f.actual.Name = "Precious.txt";
    f.actual.Modified += 1;
    store.Store(f);
    f = store.FileRecord(f.id);
  }
  // f is not refreshed after the edit; the action must find out from the disk itself.
  c.edit(store, rel);
  const std::string edited = ReadFile(store.Full(rel));

  std::unique_ptr<TVLAction> action;
  if (c.kind == akLocalDeleteFile) action = std::make_unique<TVLActLocalDeleteFile>(*store.mgr, *store.db, f);
  if (c.kind == akLocalFileConflict) action = std::make_unique<TVLActLocalFileConflict>(*store.mgr, *store.db, f);
  if (c.kind == akLocalUpdateFile) action = std::make_unique<TVLActLocalUpdateFile>(*store.mgr, *store.db, f);
  action->Execute();
  EXPECT_EQ(action->State(), asError);
  EXPECT_EQ(ReadFile(store.Full(rel)), edited);
  // Neither the update's new name nor the conflict's name may have been created.
  EXPECT_FALSE(Exists(store.Full("d\\Precious.txt")));
  EXPECT_FALSE(Exists(store.Full("d\\precious(!1).txt")));
  EXPECT_TRUE(store.DeletedFiles().empty());
  // No error entry holds the file back, so the next pass meets it again and can classify it
  // afresh.
  EXPECT_FALSE(store.errors.GetError(f.id, false, 1)) << "met again by the next pass, not held back";
}

INSTANTIATE_TEST_SUITE_P(Edits, EditedFileTest, ::testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the deleted-files cache ----

TEST_F(LocalActionsTest, DeleteMovesIntoTheCacheAndASecondDeleteThatDayGoesBesideIt) {
  // "%08X" writes 8 hex digits plus the terminator, which fits in 16 bytes.
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08X", HashStr("a\\b.txt", true));
  // Cache name: date key, a space, the 8-digit hash of the relative path, a space, then the last
  // name part, here "b.txt".
  const std::string cacheName = FormatDateKey(NowUtc()) + " " + hash + " b.txt";

  TVLFile f = store.RemovedOnServer("a\\b.txt", "first");
  ASSERT_EQ(Run<TVLActLocalDeleteFile>(f), asDone);
  EXPECT_FALSE(Exists(store.Full("a\\b.txt")));
  EXPECT_EQ(store.DeletedFiles(), std::vector<std::string>{cacheName});
  EXPECT_EQ(ReadFile(store.mgr->DeletedFolder() + "/" + cacheName), "first");
  EXPECT_FALSE(LocalExists(store.FileRecord(f.id)));
  TVLFile cached;
  // The cached copy gets its own record under .VarnelCache\Deleted with the file's digest.
  ASSERT_GE(store.db->FindFile(0, ".VarnelCache\\Deleted\\" + cacheName, cached), 0);
  EXPECT_EQ(cached.local.Md5, Md5("first")) << "the cache row keeps the digest";

  // The earlier copy may be the last of its content anywhere: it stays.
  f = store.RemovedOnServer("a\\b.txt", "second");
  ASSERT_EQ(Run<TVLActLocalDeleteFile>(f), asDone);
  auto names = store.DeletedFiles();
  std::sort(names.begin(), names.end());
  // The second delete of the same path on the same day keeps the first name and takes ".~1" beside
  // it.
  EXPECT_EQ(names, (std::vector<std::string>{cacheName, cacheName + ".~1"}));
  EXPECT_EQ(ReadFile(store.mgr->DeletedFolder() + "/" + cacheName), "first");
  EXPECT_EQ(ReadFile(store.mgr->DeletedFolder() + "/" + cacheName + ".~1"), "second");
}

TEST_F(LocalActionsTest, DeleteOfAFileAlreadyGoneIsDone) {
  TVLFile f = store.RemovedOnServer("gone.txt", "x");
  // The file goes from disk while its record still shows it locally, so the action finds nothing
  // to move.
  ASSERT_EQ(::unlink(store.Full("gone.txt").c_str()), 0);
  EXPECT_EQ(Run<TVLActLocalDeleteFile>(f), asDone);
  EXPECT_TRUE(store.DeletedFiles().empty());
}

// ---- folders ----

TEST_F(LocalActionsTest, DeleteFolderRemovesOnlyAnEmptyFolder) {
  // held: the folder stays and waits with an error; otherwise what is inside is still to be
  // synced (a new file's upload brings the folder back on the server) and nothing waits.
  struct TCase {
    // Used for the folder's name ("Old " + name) and for the trace.
    const char* name;
    const char* file;  // "" for none
    TVLAttrs attrs;
    bool removed;
    bool settled = false;  // the file's own state is known (nothing left to do for it)
    bool held = false;
  } cases[] = {
      {"Empty", "", 0, true},
      {"OnlySystemDesktopIni", "desktop.ini", attrArchive | attrSystem, true},
      {"OnlySystemThumbsDb", "Thumbs.db", attrArchive | attrSystem, true},
      {"PlainDesktopIni", "desktop.ini", attrArchive, false},
      {"NewUserFile", "letter.txt", attrArchive, false},
      {"SettledUserFile", "letter.txt", attrArchive, false, true, true},
  };
  // Every case works on its own folder, so the cases do not disturb each other in the shared
  // store.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string("Old ") + c.name;
    TVLFolder folder = store.SyncedFolder(rel);
    if (*c.file) {
      WriteFile(store.Full(rel + "\\" + c.file), "content");
      ASSERT_TRUE(FSSetAttributes(store.Full(rel + "\\" + c.file), c.attrs));
      // Scan answers the new record's id.
      TVLFile file = store.FileRecord(store.Scan(rel + "\\" + c.file, false));
      if (c.settled) {
        file.state = ssNotSynced;  // as a name the server cannot take stays
        ASSERT_TRUE(store.db->UpdateFile(file.id, file));
      }
    }
    // The server side becomes a valid info with every other field at its default, and the record
    // is read back so the action gets the stored form.
    folder.actual = TVLFolderInfo{};
    folder.actual.Valid = true;
    store.Store(folder);
    folder = store.FolderRecord(folder.id);

    TVLActLocalDeleteFolder action(*store.mgr, *store.db, folder);
    action.Execute();
    // Whenever the folder stays, the action ends in asError.
    EXPECT_EQ(action.State(), c.removed ? asDone : asError);
    EXPECT_EQ(Exists(store.Full(rel)), !c.removed);
    if (c.removed) {
      EXPECT_FALSE(LocalExists(store.FolderRecord(folder.id)));
      continue;
    }
    EXPECT_EQ(ReadFile(store.Full(rel + "\\" + c.file)), "content");
    // Looked up at severity 1; only the held case may have an entry.
    auto entry = store.errors.GetError(folder.id, true, 1);
    ASSERT_EQ(entry.has_value(), c.held);
    if (!c.held) continue;
    // The held folder carries the not-empty message at severity 2.
    EXPECT_EQ(entry->Message, FSErrorText(fseFolderNotEmpty));
    EXPECT_EQ(entry->Severity, 2);
  }
}

TEST_F(LocalActionsTest, CreateAndUpdateFolderTakeTheServersNameAttributesAndTime) {
  TDateTime created = 0;
  // EncodeDateTime answers false for a date it cannot build, which fails the test before the value
  // is used.
  ASSERT_TRUE(EncodeDateTime(2024, 5, 6, 7, 8, 9, 0, created));
  TVLFolder fresh = store.SyncedFolder("Parent");
  // A record under Parent that exists only on the server side, with a creation time and two
  // attributes the created folder must take on.
  ASSERT_GE(store.db->InsertActualFolder(0, fresh.id, created, attrArchive | attrNotIndexed, true,
                                         true, ssUnknown, "Parent\\New"), 0);
  TVLFolder record;
  ASSERT_GE(store.db->FindFolder(0, "Parent\\New", record), 0);
  record.actual.Name = "New";
  store.Store(record);
  record = store.FolderRecord(record.id);
  ASSERT_EQ(Run<TVLActLocalCreateFolder>(record), asDone);

  TFSItemInfo disk;
  std::string err;
  ASSERT_TRUE(FSGetItemInfo(store.Full("Parent\\New"), true, true, err, disk));
  ASSERT_TRUE(disk.Exists);
  // SameToSecond allows for times that the file system and the database keep at different
  // precision.
  EXPECT_TRUE(SameToSecond(disk.Created, created));
  // Attributes outside kComparableAttrs are masked off, since the file system may add its own.
  EXPECT_EQ(disk.Attributes & kComparableAttrs, attrArchive | attrNotIndexed);
  EXPECT_TRUE(LocalExists(store.FolderRecord(record.id)));

  // The server spells the name differently: the folder takes its spelling, content and all.
  WriteFile(store.Full("Parent\\New\\inside.txt"), "inside");
  record = store.FolderRecord(record.id);
  record.actual.Name = "NEW";
  store.Store(record);
  record = store.FolderRecord(record.id);
  // The update is run on a record reread after the name change, so it sees "NEW" as the server's
  // spelling.
  ASSERT_EQ(Run<TVLActLocalUpdateFolder>(record), asDone);
  EXPECT_EQ(ReadFile(store.Full("Parent\\NEW\\inside.txt")), "inside");
  EXPECT_FALSE(Exists(store.Full("Parent\\New")));
}

// ---- metadata of a file ----

TEST_F(LocalActionsTest, UpdateFileTakesTheServersNameTimesAndAttributesAndReadsBackTheSame) {
  TVLFile f = store.SyncedFile("Docs\\report.txt", "report");
  // The server side takes new creation and modification times, a system attribute and a
  // capitalised name, all of which must reach the disk.
  ASSERT_TRUE(EncodeDateTime(2023, 1, 2, 3, 4, 5, 0, f.actual.Created));
  ASSERT_TRUE(EncodeDateTime(2023, 6, 7, 8, 9, 10, 0, f.actual.Modified));
  f.actual.Attrs = attrArchive | attrSystem;
  f.actual.Name = "Report.txt";
  store.Store(f);
  f = store.FileRecord(f.id);

  TVLActLocalUpdateFile action(*store.mgr, *store.db, f);
  action.Execute();
  ASSERT_EQ(action.State(), asDone) << action.ErrorText;
  // NewPath reports where the file ended up after the rename.
  EXPECT_EQ(action.NewPath, store.Full("Docs\\Report.txt"));
  EXPECT_EQ(ReadFile(store.Full("Docs\\Report.txt")), "report");

  TVLFile after = store.FileRecord(f.id);
  TFSItemInfo disk;
  std::string err;
  ASSERT_TRUE(FSGetItemInfo(store.Full("Docs\\Report.txt"), true, false, err, disk));
  EXPECT_TRUE(SameToSecond(disk.Modified, f.actual.Modified));
  EXPECT_TRUE(SameToSecond(disk.Created, f.actual.Created));
  // The attributes read back from disk equal what was recorded as local, so a later rescan sees no
  // change.
  EXPECT_EQ(disk.Attributes & kComparableAttrs, after.local.Attrs & kComparableAttrs)
      << "a rescan reads back what was recorded";
  EXPECT_EQ(after.local.Name, "Report.txt");
  // With the disk updated, the synced side is brought up to the server side.
  EXPECT_EQ(after.synced, after.actual);
}

TEST_F(LocalActionsTest, DBSyncSettlesOnlyTheRecordItWasGiven) {
  TVLFile f = store.SyncedFile("same.txt", "same");
  f.synced.Modified -= 1;  // synced and actual differ strictly, local agrees with both
  store.Store(f);
  f = store.FileRecord(f.id);
  ASSERT_EQ(Run<TVLActLocalDBSyncFile>(f), asDone);
  // The record it was given agreed with the database, so synced now equals actual.
  EXPECT_EQ(store.FileRecord(f.id).synced, store.FileRecord(f.id).actual);

  // stale differs from the stored record only in memory; the action is expected to notice and
  // refuse.
  TVLFile stale = store.FileRecord(f.id);
  stale.synced.Modified -= 1;
  EXPECT_EQ(Run<TVLActLocalDBSyncFile>(stale), asError) << "the record changed since";

  TVLFolder folder = store.SyncedFolder("F");
  folder.synced.Created -= 1;
  store.Store(folder);
  folder = store.FolderRecord(folder.id);
  // Folders follow the same rule through their own DBSync action.
  ASSERT_EQ(Run<TVLActLocalDBSyncFolder>(folder), asDone);
  EXPECT_EQ(store.FolderRecord(folder.id).synced, store.FolderRecord(folder.id).actual);
}

// ---- a failed call in the middle ----

namespace {

// Copies counts places holding exactly this content, so it must be unique among the test files.
const std::string kPrecious = "precious content";
const std::string kEarlier = "deleted earlier today";

// Builds the full path that a delete of rel today would use in the deleted-files cache, in the
// same format as the cache test above.
std::string DatedCacheName(TActionStore& store, const std::string& rel) {
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08X", HashStr(rel, true));
  return store.mgr->DeletedFolder() + "/" + FormatDateKey(NowUtc()) + " " + hash + " " + LastPathPart(rel);
}

// One local action's starting point, where its file may safely be afterwards, and what a
// completed run leaves.
struct TFaultCase {
  const char* name;
  TFaultSeam* seam;
  int code;
  TVLActionKind kind;
  // The cache already holds a copy of the same path from earlier today.
  bool earlierCopy = false;
};
void PrintTo(const TFaultCase& c, std::ostream* os) { *os << c.name; }

// Each local action appears with a failing disk call (EIO) and a failing database call
// (SQLITE_IOERR); DBSync appears only with the database fault.
const TFaultCase kFaults[] = {
    {"DeleteFileDisk", &FSFaultSeam, EIO, akLocalDeleteFile},
    {"DeleteFileDatabase", &SQLiteFaultSeam, SQLITE_IOERR, akLocalDeleteFile},
    {"DeleteFileOverEarlierCopyDisk", &FSFaultSeam, EIO, akLocalDeleteFile, true},
    {"DeleteFileOverEarlierCopyDatabase", &SQLiteFaultSeam, SQLITE_IOERR, akLocalDeleteFile, true},
    {"ConflictDisk", &FSFaultSeam, EIO, akLocalFileConflict},
    {"ConflictDatabase", &SQLiteFaultSeam, SQLITE_IOERR, akLocalFileConflict},
    {"UpdateFileDisk", &FSFaultSeam, EIO, akLocalUpdateFile},
    {"UpdateFileDatabase", &SQLiteFaultSeam, SQLITE_IOERR, akLocalUpdateFile},
    {"CreateFolderDisk", &FSFaultSeam, EIO, akLocalCreateFolder},
    {"CreateFolderDatabase", &SQLiteFaultSeam, SQLITE_IOERR, akLocalCreateFolder},
    {"DeleteFolderDisk", &FSFaultSeam, EIO, akLocalDeleteFolder},
    {"DeleteFolderDatabase", &SQLiteFaultSeam, SQLITE_IOERR, akLocalDeleteFolder},
    {"DBSyncFileDatabase", &SQLiteFaultSeam, SQLITE_IOERR, akDBSyncFile},
};

// No store lives in the fixture: every loop round builds its own under a separate folder.
class LocalActionFaultTest : public ::testing::TestWithParam<TFaultCase> {
 protected:
  TIsolatedHome home;
  // Disarms even when an assertion ended the test early, so the seam never stays armed for the
  // next test.
  void TearDown() override { GetParam().seam->Disarm(); }

  // The item the row's action works on, prepared in store; answers its id.
  int32_t Prepare(TActionStore& store) {
    const std::string rel = "d\\precious.txt";
    // An unrelated file in the same folder, checked after each round to be untouched.
    store.SyncedFile("d\\keep.txt", "keep");
    switch (GetParam().kind) {
      case akLocalDeleteFile:
        if (GetParam().earlierCopy) {
          // The cache folder is created first so the earlier copy can be written under today's
          // name.
          EXPECT_TRUE(FSForceDirectories(store.mgr->DeletedFolder()));
          WriteFile(DatedCacheName(store, rel), kEarlier);
        }
        return store.RemovedOnServer(rel, kPrecious).id;
      case akLocalFileConflict:
      case akLocalUpdateFile:
      case akDBSyncFile: {
        TVLFile f = store.SyncedFile(rel, kPrecious);
        // All three file kinds move the server's time; the conflict also changes the digest and
        // the update also renames and changes attributes, while DBSync has only the time change to
        // settle.
        f.actual.Modified += 1;
        if (GetParam().kind == akLocalFileConflict) f.actual.Md5 = Md5("server");
        if (GetParam().kind == akLocalUpdateFile) {
          f.actual.Name = "Precious.txt";
          f.actual.Attrs = attrArchive | attrSystem;
        }
        store.Store(f);
        return f.id;
      }
      case akLocalCreateFolder: {
        // Scan of "d" as a folder answers the id used as the new folder's parent.
        TVLFolder d = store.FolderRecord(store.Scan("d", true));
        TVLFolder created;
        store.db->InsertActualFolder(0, d.id, 45000.5, attrArchive, true, true, ssUnknown,
                                     "d\\new", created);
        created.actual.Name = "New";  // the server spells it otherwise
        store.Store(created);
        return created.id;
      }
      // Remaining kind is the folder delete: an empty synced folder whose server side is reset.
      default: {
        TVLFolder f = store.SyncedFolder("d\\old");
        f.actual = TVLFolderInfo{};
        f.actual.Valid = true;
        store.Store(f);
        return f.id;
      }
    }
  }
  // The action is built from the record as the database holds it at that moment, so a rerun starts
  // from what the failed run left behind.
  std::unique_ptr<TVLAction> Make(TActionStore& store, int32_t id) {
    struct {
      TVLDBManager& mgr;
      TVLDatabase& db;
    } m{*store.mgr, *store.db};
    switch (GetParam().kind) {
      case akLocalDeleteFile: return std::make_unique<TVLActLocalDeleteFile>(m.mgr, m.db, store.FileRecord(id));
      case akLocalFileConflict: return std::make_unique<TVLActLocalFileConflict>(m.mgr, m.db, store.FileRecord(id));
      case akLocalUpdateFile: return std::make_unique<TVLActLocalUpdateFile>(m.mgr, m.db, store.FileRecord(id));
      case akDBSyncFile: return std::make_unique<TVLActLocalDBSyncFile>(m.mgr, m.db, store.FileRecord(id));
      case akLocalCreateFolder: return std::make_unique<TVLActLocalCreateFolder>(m.mgr, m.db, store.FolderRecord(id));
      default: return std::make_unique<TVLActLocalDeleteFolder>(m.mgr, m.db, store.FolderRecord(id));
    }
  }
  // Where the precious file may be: in place, under its new name, or in the cache.
  static int Copies(TActionStore& store) {
    int n = 0;
    for (const char* rel : {"d\\precious.txt", "d\\Precious.txt", "d\\precious(!1).txt"})
      if (Exists(store.Full(rel)) && ReadFile(store.Full(rel)) == kPrecious) ++n;
    for (const auto& name : store.DeletedFiles())
      if (ReadFile(store.mgr->DeletedFolder() + "/" + name) == kPrecious) ++n;
    return n;
  }
  // Answers whether the disk shows the action's outcome; DBSync has no disk outcome, so its
  // record's synced and actual must agree.
  static bool Completed(TActionStore& store, int32_t id, TVLActionKind kind) {
    switch (kind) {
      case akLocalCreateFolder: return FSDirectoryExists(store.Full("d\\New"));
      case akLocalDeleteFolder: return !Exists(store.Full("d\\old"));
      case akLocalUpdateFile: return Exists(store.Full("d\\Precious.txt"));
      case akLocalDeleteFile: return !Exists(store.Full("d\\precious.txt"));
      case akLocalFileConflict: return Exists(store.Full("d\\precious(!1).txt"));
      default: return store.FileRecord(id).synced == store.FileRecord(id).actual;
    }
  }
};

}  // namespace

TEST_P(LocalActionFaultTest, AFailedCallLosesNothingAndARerunCompletes) {
  const TFaultCase& c = GetParam();
  bool fired = true;
  int n = 0;
  // Round n fails the n-th call; fired tells whether the action reached that call, so the loop
  // ends at the first n the action never reaches. An action making 5 calls fails each of calls 0
  // to 4 once and ends after round 5.
  for (; fired && n < 500; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " failed");
    // Each round starts from a fresh store in its own folder so earlier rounds leave no trace.
    std::string folder = home.root() + "run" + std::to_string(n) + "/";
    std::filesystem::create_directories(folder);
    TActionStore store(folder);
    const int32_t id = Prepare(store);
    ASSERT_GT(id, 0);
    const bool withFile = c.kind != akLocalCreateFolder && c.kind != akLocalDeleteFolder;

    auto action = Make(store, id);
    // Armed only after Make, so the calls made while building the action are not counted.
    c.seam->Arm(n, c.code);
    action->Execute();
    // Disarmed before any check, so the test's own reads cannot be the failed call.
    c.seam->Disarm();
    fired = c.seam->Fired();
    // The action must end in a final state whether or not the failed call let it finish.
    EXPECT_TRUE(action->State() == asDone || action->State() == asError) << ActionStateName(action->State());
    if (withFile) {
      EXPECT_EQ(Copies(store), 1) << "the file is in one safe place";
    }
    EXPECT_EQ(ReadFile(store.Full("d\\keep.txt")), "keep");
    if (c.earlierCopy) {
      // The earlier copy gives way only to the new one safe in the cache, never to nothing.
      bool earlierKept = false, newCached = false;
      for (const auto& name : store.DeletedFiles()) {
        std::string content = ReadFile(store.mgr->DeletedFolder() + "/" + name);
        earlierKept |= content == kEarlier;
        newCached |= content == kPrecious;
      }
      // Either the earlier copy is still there or the new content is cached; both absent would
      // mean a loss.
      EXPECT_TRUE(earlierKept || newCached);
    }

    // The next pass starts from what the database now says.
    auto rerun = Make(store, id);
    rerun->Execute();
    EXPECT_EQ(rerun->State(), asDone) << rerun->ErrorText;
    EXPECT_TRUE(Completed(store, id, c.kind));
    if (withFile) {
      EXPECT_EQ(Copies(store), 1);
    }
    // Stops at the first failed round so one fault does not repeat its messages for hundreds of
    // rounds.
    if (HasFailure()) break;
  }
  EXPECT_FALSE(fired) << "the loop ran out before the action did";
  // The loop leaves with n one past the last failed call, so n > 2 requires the action to have
  // made at least two countable calls.
  EXPECT_GT(n, 2);
}

// Names each instance after its row, so a failure reads as Faults/…/DeleteFileDatabase.
INSTANTIATE_TEST_SUITE_P(Faults, LocalActionFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });
