/*
 * Tests the folder watcher and its link to the scan thread on a real Linux file system. WatchTest
 * watches a fresh folder recursively, collects each OnChange call in events, and drives delivery
 * on the test thread with Pump. WaitEvent pumps until a matching event has arrived. The cases
 * cover renames in, out of and within the tree, folders made, renamed, replaced or remade at once,
 * writes to open files, a lost event queue, and excluded names. WatcherWithScan feeds watcher
 * events through QueueDirChange into a scan thread and checks the rows that land in the state
 * database.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/ErrHandlingUnit.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "sync/DirScannerU.h"
#include "core/FSScanUnit.h"
#include "sync/ScanUnit.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;
using namespace std::chrono_literals;

namespace {

// For a rename, path is the old name and second the new one.
struct Event {
  std::string path;
  TDirChangeAction action;
  std::string second;
};

class WatchTest : public ::testing::Test {
 protected:
  TTempDir dir;
  std::string root = dir.path() + "watched";
  TDirScanner scanner;
  std::vector<Event> events;
  void SetUp() override {
    // The watched root is a child of the temp folder, so a file can be moved between the tree and
    // a place outside it.
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    scanner.OnChange = [this](const std::string& p, TDirChangeAction a, const std::string& s) {
      events.push_back({p, a, s});
    };
    // AddWatch answers 0 when the watch was set up.
    ASSERT_EQ(scanner.AddWatch(root, true), 0);
  }
  // Pumps until an event matching pred arrived.
  bool WaitEvent(const std::function<bool(const Event&)>& pred) {
    // Looks at every event seen so far, not only new ones, so callers clear events first wherever
    // an old event could match.
    return WaitFor([&] {
      scanner.Pump(10);
      for (const auto& e : events)
        if (pred(e)) return true;
      return false;
    });
  }
  void Drain() {
    // Five pumps let pending events arrive before a test clears them.
    for (int i = 0; i < 5; ++i) scanner.Pump(10);
  }
  // Writes each file and expects its creation to be heard: its folder is watched.
  void ExpectHeard(const std::vector<std::string>& files) {
    // Only events caused by these writes count; earlier ones are drained and cleared first.
    Drain();
    events.clear();
    for (const auto& f : files) WriteFile(f, "x");
    for (const auto& f : files)
      EXPECT_TRUE(WaitEvent([&](const Event& e) { return e.action == dcaAdded && e.path == f; })) << f;
  }
};

}  // namespace

TEST_F(WatchTest, CreateInSubFolderAndRenames) {
  // A folder already watched answers 3, a missing one 1.
  EXPECT_EQ(scanner.AddWatch(root, true), 3) << "already watched";
  EXPECT_EQ(scanner.AddWatch(root + "/missing", true), 1);
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  ASSERT_TRUE(WaitEvent([&](const Event& e) { return e.action == dcaAdded && e.path == root + "/sub"; }));
  WriteFile(root + "/sub/new.txt", "x");
  ASSERT_TRUE(WaitEvent([&](const Event& e) { return e.action == dcaAdded && e.path == root + "/sub/new.txt"; }));
  Drain();
  events.clear();

  ASSERT_EQ(::rename((root + "/sub/new.txt").c_str(), (root + "/sub/renamed.txt").c_str()), 0);
  ASSERT_TRUE(WaitEvent([&](const Event& e) { return e.action == dcaRenamed; }));
  // A rename inside one folder is a single event, not a removal plus an addition.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, root + "/sub/new.txt");
  EXPECT_EQ(events[0].second, root + "/sub/renamed.txt");

  ASSERT_EQ(::mkdir((root + "/other").c_str(), 0755), 0);
  Drain();
  events.clear();
  ASSERT_EQ(::rename((root + "/sub/renamed.txt").c_str(), (root + "/other/moved.txt").c_str()), 0);
  ASSERT_TRUE(WaitEvent([&](const Event& e) { return e.action == dcaRenamed; }));
  // A move between two watched folders is still a single rename.
  EXPECT_EQ(events[0].path, root + "/sub/renamed.txt");
  EXPECT_EQ(events[0].second, root + "/other/moved.txt");

  // A renamed folder keeps being watched under its new name.
  ASSERT_EQ(::rename((root + "/other").c_str(), (root + "/other2").c_str()), 0);
  // The write is only heard if the watch followed the folder to its new name.
  Drain();
  events.clear();
  WriteFile(root + "/other2/inside.txt", "x");
  ASSERT_TRUE(WaitEvent([&](const Event& e) { return e.path == root + "/other2/inside.txt"; }));

  // Moved out of the tree: removed; moved in: added.
  Drain();
  events.clear();
  ASSERT_EQ(::rename((root + "/other2/inside.txt").c_str(), (dir.path() + "outside.txt").c_str()), 0);
  // Leaving the tree shows up as a removal under the old path; coming back in shows up as an
  // addition.
  ASSERT_TRUE(WaitEvent([&](const Event& e) { return e.action == dcaRemoved && e.path == root + "/other2/inside.txt"; }));
  ASSERT_EQ(::rename((dir.path() + "outside.txt").c_str(), (root + "/back.txt").c_str()), 0);
  ASSERT_TRUE(WaitEvent([&](const Event& e) { return e.action == dcaAdded && e.path == root + "/back.txt"; }));
}

TEST_F(WatchTest, DeleteFolderWithContentAndModify) {
  ASSERT_TRUE(FSForceDirectories(root + "/gone/inner"));
  WriteFile(root + "/gone/inner/f", "x");
  WriteFile(root + "/keep.txt", "x");
  Drain();
  events.clear();
  {
    std::ofstream out(root + "/keep.txt", std::ios::app);
    out << "more";
  }
  // Appending to an existing file reports it as modified.
  ASSERT_TRUE(WaitEvent([&](const Event& e) { return e.action == dcaModified && e.path == root + "/keep.txt"; }));
  std::string err;
  ASSERT_TRUE(FSDeleteFolder(root + "/gone", err));
  // Deleting a folder with content reports the folder itself as removed.
  ASSERT_TRUE(WaitEvent([&](const Event& e) { return e.action == dcaRemoved && e.path == root + "/gone"; }));
}

// The watcher reads the creation only after the rename: the first name is gone by then.
TEST_F(WatchTest, AFolderRenamedRightAfterItWasMadeIsWatchedUnderItsNewName) {
  ASSERT_TRUE(FSForceDirectories(root + "/D3/sub"));
  // The folder is made and renamed before any pump, so the watcher meets it only under r1; its
  // subfolder must be watched as well.
  ASSERT_EQ(::rename((root + "/D3").c_str(), (root + "/r1").c_str()), 0);
  ASSERT_TRUE(WaitEvent([&](const Event& e) { return e.action == dcaRenamed && e.second == root + "/r1"; }));
  ExpectHeard({root + "/r1/a.txt", root + "/r1/sub/b.txt"});
}

// No delete event comes for the empty folder that a move replaces.
TEST_F(WatchTest, AFolderMovedOntoAnEmptyFolderIsWatched) {
  ASSERT_TRUE(FSForceDirectories(root + "/d1"));
  ASSERT_TRUE(FSForceDirectories(root + "/d2"));
  ASSERT_TRUE(FSForceDirectories(dir.path() + "outside"));
  ASSERT_TRUE(FSForceDirectories(root + "/inside"));
  Drain();
  // rename onto an existing empty folder replaces it. d1 is replaced from outside the tree and d2
  // from inside it, and both new folders must be watched.
  ASSERT_EQ(::rename((dir.path() + "outside").c_str(), (root + "/d1").c_str()), 0);
  ASSERT_EQ(::rename((root + "/inside").c_str(), (root + "/d2").c_str()), 0);
  ASSERT_TRUE(WaitEvent([&](const Event& e) { return e.action == dcaRenamed && e.second == root + "/d2"; }));
  ExpectHeard({root + "/d1/a.txt", root + "/d2/b.txt"});
}

// While anything holds the removed folder open, its watch ends only after the new folder of the
// same name was made; the new one must still be watched.
TEST_F(WatchTest, AFolderRemovedAndMadeAgainAtOnceIsWatched) {
  const std::string sub = root + "/d1";
  ASSERT_TRUE(FSForceDirectories(sub + "/e"));
  Drain();
  events.clear();
  // The open descriptor keeps the removed folder alive, which delays the end of its old watch.
  const int held = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  std::string err;
  ASSERT_TRUE(FSDeleteFolder(sub, err));
  ASSERT_TRUE(FSForceDirectories(sub + "/e"));
  // The remade folder is seen as added while the old one is still held open.
  ASSERT_TRUE(WaitEvent([&](const Event& e) { return e.action == dcaAdded && e.path == sub; }));
  ::close(held);  // the old watch ends now
  ExpectHeard({sub + "/a.txt", sub + "/e/b.txt"});
}

TEST_F(WatchTest, WritesToAFileHeldOpenAreReportedOnceWhileItStaysOpen) {
  WriteFile(root + "/open.log", "");
  Drain();
  events.clear();
  int fd = ::open((root + "/open.log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  // 1000 writes of 4096 bytes each, all while the file stays open.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), 4096);
  auto modified = [&] {
    int n = 0;
    for (const auto& e : events) n += e.action == dcaModified && e.path == root + "/open.log";
    return n;
  };
  EXPECT_TRUE(WaitEvent([&](const Event& e) { return e.action == dcaModified; }))
      << "a file that stays open must still be seen";
  // Forty more pumps give any further modified events time to arrive before counting.
  for (int i = 0; i < 40; ++i) scanner.Pump(10);
  EXPECT_EQ(modified(), 1) << "a thousand small writes are one change";
  ::close(fd);
  ASSERT_TRUE(WaitFor([&] {
    scanner.Pump(10);
    return modified() == 2;
  })) << "closing after writing is one more";
}

TEST_F(WatchTest, OverflowAsksForARescan) {
  // Reads the kernel's per-watcher queue limit; above 100000 the flood would take too long.
  int limit = std::stoi(ReadFile("/proc/sys/fs/inotify/max_queued_events"));
  if (limit > 100000) GTEST_SKIP() << "event queue too large to overflow here";
  bool lost = false;
  scanner.OnLost = [&](const std::string&) { lost = true; };
  ASSERT_EQ(::mkdir((root + "/flood").c_str(), 0755), 0);
  // One pump lets the watcher see flood before it fills up, so the files land in a watched folder.
  scanner.Pump(10);
  for (int i = 0; i < limit / 2 + 100; ++i) WriteFile(root + "/flood/" + std::to_string(i), "");
  // Made while the queue is full: its creation is lost with the rest.
  ASSERT_EQ(::mkdir((root + "/late").c_str(), 0755), 0);
  ASSERT_TRUE(WaitFor([&] {
    scanner.Pump(10);
    return lost;
  }));
  Drain();
  events.clear();
  // A write into late is heard only if the rescan after the loss set a watch on it.
  WriteFile(root + "/late/after.txt", "x");
  EXPECT_TRUE(WaitEvent([&](const Event& e) { return e.path == root + "/late/after.txt"; }))
      << "the folder made in the lost window is watched again";
}

TEST_F(WatchTest, FoldersThatCannotBeCarriedOrAreExcludedAreNotWatched) {
  // Excluded rejects only Docs. The other bad names hold a backslash or a byte that is not valid
  // UTF-8, and fine is an ordinary name.
  scanner.Excluded = [&](const std::string& f) { return f == root + "/Docs"; };
  for (const char* name : {"/a\\b", "/Docs", "/bad\xff", "/fine"})
    ASSERT_EQ(::mkdir((root + name).c_str(), 0755), 0);
  ASSERT_TRUE(WaitEvent([&](const Event& e) { return e.path == root + "/fine"; }));
  Drain();
  events.clear();
  for (const char* name : {"/a\\b/x", "/Docs/x", "/bad\xff/x", "/fine/x"}) WriteFile(root + name, "x");
  ASSERT_TRUE(WaitEvent([&](const Event& e) { return e.path == root + "/fine/x"; }));
  Drain();
  // Every event that arrived lies under fine.
  for (const auto& e : events) EXPECT_EQ(e.path.rfind(root + "/fine", 0), 0u) << e.path;
  EXPECT_EQ(scanner.WatchCount(), 2u) << "the root and fine";
}

TEST(WatcherWithScan, NewFolderWithFilesLandsInTheDatabaseAndRenamesQueueNewFirst) {
  TIsolatedHome home;
  std::string storage = home.root() + "Storage";
  ASSERT_EQ(::mkdir(storage.c_str(), 0755), 0);
  auto db = TVLDatabaseSQLite::Open(home.root() + "storage.db");
  TVLErrorList errors;
  TVLDBManager mgr(std::this_thread::get_id(), 0, 1, storage, *db, errors);
  // The scan thread works on its own clone of the database connection.
  TVLScanThread scan(mgr, true, storage, db->Clone());
  {
    // Queue order of a rename, with the thread not yet running.
    QueueDirChange(scan, storage + "/old.txt", dcaRenamed, storage + "/new.txt");
    auto q = scan.QueueSnapshot();
    // A rename queues the new path ahead of the old one.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].first, storage + "/new.txt");
    EXPECT_EQ(q[1].first, storage + "/old.txt");
    // Empties the queue so the next check starts from nothing.
    scan.ClearAndWait();
    // Lost changes: one full rescan, however often the loss is reported.
    QueueRescanAfterLoss(scan, "event queue overflow");
    QueueRescanAfterLoss(scan, "event queue overflow");
    q = scan.QueueSnapshot();
    ASSERT_EQ(q.size(), 1u);
    // Two loss reports collapse into one entry: the whole storage folder, scanned recursively.
    EXPECT_EQ(q[0].first, storage + "/");
    EXPECT_EQ(q[0].second, skFolderContentRecurse);
    scan.ClearAndWait();
  }
  scan.Start();
  TVLDirChangeThread watcher(storage);
  // Each watcher event goes to the scan thread's queue, as the program does.
  watcher.OnDirChange = [&](const std::string& p, TDirChangeAction a, const std::string& s) {
    QueueDirChange(scan, p, a, s);
  };
  watcher.Start();
  // The files are written only once the watcher is running, so their events can be heard.
  ASSERT_TRUE(WaitFor([&] { return watcher.Watching(); }));
  // Files land in the new folders before any watch can exist for them.
  ASSERT_TRUE(FSForceDirectories(storage + "/a/b/c"));
  WriteFile(storage + "/a/b/c/deep.txt", "deep");
  WriteFile(storage + "/a/top.txt", "top");
  ASSERT_TRUE(WaitFor([&] {
    TVLFile f;
    // Database paths are relative to the storage folder and use backslashes.
    return db->FindFile(0, "a\\b\\c\\deep.txt", f) >= 0 && db->FindFile(0, "a\\top.txt", f) >= 0;
  }));
  ::rename((storage + "/a/top.txt").c_str(), (storage + "/a/renamed.txt").c_str());
  ASSERT_TRUE(WaitFor([&] {
    TVLFile oldF, newF;
    // After the rename both rows exist: the new one present on disk and the old one kept with no
    // local copy.
    return db->FindFile(0, "a\\renamed.txt", newF) >= 0 && LocalExists(newF) &&
           db->FindFile(0, "a\\top.txt", oldF) >= 0 && !LocalExists(oldF);
  }));
}

TEST(WatcherWithScan, ACaseTwinOfAFolderOnRecordIsNotWatched) {
  TIsolatedHome home;
  std::string storage = home.root() + "Storage";
  ASSERT_TRUE(FSForceDirectories(storage + "/docs/inner"));
  auto db = TVLDatabaseSQLite::Open(home.root() + "storage.db");
  TVLErrorList errors;
  TVLDBManager mgr(std::this_thread::get_id(), 0, 1, storage, *db, errors);
  TVLScanThread scan(mgr, false, storage, db->Clone());
  scan.Start();
  // A full recursive scan records docs and docs/inner before the twin exists.
  scan.Enqueue(storage, skFolderContentRecurse, false);
  ASSERT_TRUE(WaitFor([&] {
    TVLFolder f;
    return !scan.IsBusy() && db->FindFolder(0, "docs\\inner", f) >= 0;
  }));
  // Docs differs from the recorded docs only by case.
  ASSERT_TRUE(FSForceDirectories(storage + "/Docs/inner"));
  EXPECT_TRUE(scan.IsCaseTwin(storage + "/Docs"));
  EXPECT_FALSE(scan.IsCaseTwin(storage + "/docs")) << "the one on record stays";
  EXPECT_FALSE(scan.IsCaseTwin(storage + "/docs/inner"));
  EXPECT_FALSE(scan.IsCaseTwin(storage)) << "the storage folder itself";

  TDirScanner watcher;
  watcher.Excluded = [&](const std::string& f) { return scan.IsCaseTwin(f); };
  // With case twins excluded, the watcher skips Docs and everything under it.
  ASSERT_EQ(watcher.AddWatch(storage, true), 0);
  EXPECT_EQ(watcher.WatchCount(), 3u) << "the storage folder, docs and docs/inner; not the twin";

  // Once the folder on record is gone the twin is an ordinary folder again.
  ASSERT_EQ(::rename((storage + "/docs").c_str(), (home.root() + "docs-away").c_str()), 0);
  // Once docs has moved out, Docs is no longer a twin.
  EXPECT_FALSE(scan.IsCaseTwin(storage + "/Docs"));
  scan.Stop();
}
