/*
 * Drives the scan thread and the digest thread over a real storage folder and a real SQLite state
 * database, then reads the results back directly. The fixture opens the database, builds a manager
 * over it and a scan thread that works through a cloned connection; each test writes files, starts
 * the thread, enqueues requests and waits until the thread reads idle before checking records,
 * error entries or performance counters. Covered are the queue's merging rules, full and one-item
 * scans, download scratch files, cross-thread enqueues, the low-priority and fast modes' yielding
 * and batching, names that cannot be carried, excluded folders, links, and the digest queue.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "core/ErrHandlingUnit.h"
#include "core/PerfCounterUnit.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "core/FSScanUnit.h"
#include "sync/ScanUnit.h"
#include "sync/ServerFileActionsUnit.h"
#include "tests/Md5.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;
using namespace std::chrono_literals;

namespace {

class ScanTest : public ::testing::Test {
 protected:
  TIsolatedHome home;
  std::string storage = home.root() + "Storage";
  // Declared before mgr and scan, which hold references to it; members are destroyed in reverse
  // order, so the thread and the manager go before the database.
  std::unique_ptr<TVLDatabaseSQLite> db;
  std::unique_ptr<TVLDBManager> mgr;
  TVLErrorList errors;
  std::unique_ptr<TVLScanThread> scan;

  void SetUp() override {
    ASSERT_EQ(::mkdir(storage.c_str(), 0755), 0);
    db = TVLDatabaseSQLite::Open(home.root() + "storage.db");
    ASSERT_NE(db, nullptr);
    mgr = std::make_unique<TVLDBManager>(std::this_thread::get_id(), 0, 1, storage, *db, errors);
    // The thread gets its own connection from Clone; sharing the test's connection mixed up the
    // two threads' statements.
    scan = std::make_unique<TVLScanThread>(*mgr, true, storage, db->Clone());
  }
  void TearDown() override {
    // Ends the scan thread explicitly before the fixture's other members are torn down.
    scan.reset();
  }
  std::string Full(const std::string& rel) { return FSFullPath(storage, rel); }
  // Only IsBusy is polled; a test that also needs the queue empty waits for Pending as well.
  bool WaitIdle(std::chrono::milliseconds t = 20s) {
    return WaitFor([&] { return !scan->IsBusy(); }, t);
  }
  // True only when the record exists and its local side says the item is on disk.
  bool Local(const std::string& rel, bool folder) {
    if (folder) {
      TVLFolder f;
      return db->FindFolder(0, rel, f) >= 0 && LocalExists(f);
    }
    TVLFile f;
    return db->FindFile(0, rel, f) >= 0 && LocalExists(f);
  }
};

}  // namespace

TEST_F(ScanTest, QueueRulesAndPathForms) {
  EXPECT_EQ(scan->StatusText(""), "");
  // Worked merge: "a" then "A/" of the same kind at the end of the queue is one request, so paths
  // are compared regardless of case and trailing slash.
  EXPECT_TRUE(scan->Enqueue(Full("a"), skFolder, false));
  EXPECT_FALSE(scan->Enqueue(Full("A/"), skFolder, false)) << "same path and kind at the end: merged";
  EXPECT_TRUE(scan->Enqueue(Full("a"), skFolderContent, false)) << "another kind is kept";
  // Head requests are never merged and go in front, which is why both appear at q[0] and q[1].
  EXPECT_TRUE(scan->Enqueue(Full("a"), skFolder, true)) << "at the head always added";
  EXPECT_TRUE(scan->Enqueue(Full("a"), skFolder, true));
  EXPECT_TRUE(scan->Enqueue(Full("f.txt"), skFile, false));
  auto q = scan->QueueSnapshot();
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0].first, Full("a"));
  EXPECT_EQ(q[3].first, Full("a") + "/") << "content kinds carry a trailing slash";
  EXPECT_EQ(q[4].first, Full("f.txt"));
  // Three Folder requests (two at the head, one at the tail), one FolderContent and one File.
  EXPECT_EQ(scan->StatusText(""), " File: 1 Folder: 3 FolderContent: 1");
  // With Full("f") only the f.txt request is counted; the four requests on "a" are not.
  EXPECT_EQ(scan->StatusText(Full("f")), " File: 1");
  EXPECT_EQ(scan->Pending(), 5);
}

TEST_F(ScanTest, RequestOutsideTheRootFailsAndWritesNothing) {
  // Each a real item, so a request let through would write a record.
  for (const std::string& twin : {home.root() + "elsewhere", storage + "2", home.root() + "STORAGE"}) {
    ASSERT_TRUE(FSForceDirectories(twin));
    WriteFile(twin + "/x", "x");
  }
  scan->Start();
  // TotalChanges taken before any request, so any write by a rejected request would show.
  int64_t before = db->TotalChanges();
  for (const std::string& path : {home.root() + "elsewhere/x", storage + "2/x", home.root() + "STORAGE/x"}) {
    SCOPED_TRACE(path);
    scan->Enqueue(path, skItem, false);
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(scan->Failed());
    EXPECT_EQ(scan->LastError(), FSErrorText(fsePathNotFound));
    EXPECT_EQ(db->TotalChanges(), before);
  }
}

TEST_F(ScanTest, FullScanThenChangesReportedAsItems) {
  ASSERT_TRUE(FSForceDirectories(Full("docs\\old")));
  WriteFile(Full("docs\\a.txt"), "a");
  WriteFile(Full("docs\\old\\b.txt"), "bb");
  WriteFile(Full("empty.txt"), "");
  scan->Start();
  scan->Enqueue(storage, skFolderContentRecurse, false);
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(Local("docs\\a.txt", false));
  EXPECT_TRUE(Local("docs\\old\\b.txt", false));
  TVLFile empty;
  ASSERT_GE(db->FindFile(0, "empty.txt", empty), 0);
  // The empty file's digest is there right after the scan, without waiting for the digest thread.
  EXPECT_EQ(empty.local.Md5, Md5("")) << "an empty file is known without a digest pass";
  TVLFolder docs;
  ASSERT_GE(db->FindFolder(0, "docs", docs), 0);
  EXPECT_TRUE(mgr->IsFolderScanned(docs.id));
  // Folder id 0 is the storage root, marked scanned once the recursive pass finishes.
  EXPECT_TRUE(mgr->IsFolderScanned(0));

  // A folder deleted on disk and reported as an item is absent, and so is its content.
  std::string err;
  ASSERT_TRUE(FSDeleteFolder(Full("docs"), err));
  // Reported as an item at the head of the queue, after the folder is already gone from disk.
  scan->Enqueue(Full("docs"), skItem, true);
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(Local("docs", true));
  EXPECT_FALSE(Local("docs\\old\\b.txt", false));

  // A new folder reported as an item is applied and then reconciled in full.
  ASSERT_TRUE(FSForceDirectories(Full("new\\deeper")));
  WriteFile(Full("new\\deeper\\c.txt"), "c");
  scan->Enqueue(Full("new"), skItem, true);
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(Local("new", true));
  EXPECT_TRUE(Local("new\\deeper\\c.txt", false));

  // A request deep in a tree not yet known creates the folders on the way.
  ASSERT_TRUE(FSForceDirectories(Full("x\\y\\z")));
  WriteFile(Full("x\\y\\z\\d.txt"), "d");
  // Only the file is requested; the missing folders x, x\y and x\y\z must be recorded on the way.
  scan->Enqueue(Full("x\\y\\z\\d.txt"), skFile, false);
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(Local("x\\y", true));
  EXPECT_TRUE(Local("x\\y\\z\\d.txt", false));

  // A rename of the case alone reported by the old name first: the record follows the new
  // name and is never read as removed in between.
  ASSERT_EQ(std::rename(Full("empty.txt").c_str(), Full("Empty.txt").c_str()), 0);
  // The old name is reported; the test expects lookup by "empty.txt" to still find the record, now
  // with path "Empty.txt" and a local side that never went missing.
  scan->Enqueue(Full("empty.txt"), skFile, true);
  ASSERT_TRUE(WaitIdle());
  ASSERT_GE(db->FindFile(0, "empty.txt", empty), 0);
  EXPECT_TRUE(empty.local.Exists);
  EXPECT_EQ(empty.path, "Empty.txt");
}

TEST_F(ScanTest, ADownloadsScratchFilesAreRecordedNeitherFromEventsNorFromListings) {
  ASSERT_TRUE(FSForceDirectories(Full(".VarnelCache")));
  // A name built from the partial-download prefix and one built by PartialDownloadName: neither
  // may ever become a record.
  const std::string partial = std::string(".VarnelCache\\") + std::string(kPartialDownloadPrefix) + "0a1b2c";
  const std::string stream = ".VarnelCache\\" + PartialDownloadName(Full("d.txt"), Md5("d"), 1);
  WriteFile(Full(partial), "half");
  WriteFile(Full(stream), "d");
  WriteFile(Full(".VarnelCache\\kept.txt"), "k");
  WriteFile(Full("d.txt"), "d");
  scan->Start();
  // Watcher events for the scratch files, ending with the partial file renamed into d.txt, which
  // must be recorded.
  QueueDirChange(*scan, Full(stream), 1, "");
  QueueDirChange(*scan, Full(stream), 4, Full(partial));
  QueueDirChange(*scan, Full(partial), 3, "");
  QueueDirChange(*scan, Full(partial), 4, Full("d.txt"));  // renamed into place
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(Local("d.txt", false));
  TVLFile f;
  EXPECT_LT(db->FindFile(0, partial, f), 0);
  EXPECT_LT(db->FindFile(0, stream, f), 0);
  // A full scan that lists .VarnelCache must skip the same two names.
  scan->Enqueue(storage, skFolderContentRecurse, false);
  ASSERT_TRUE(WaitIdle());
  EXPECT_LT(db->FindFile(0, partial, f), 0);
  EXPECT_LT(db->FindFile(0, stream, f), 0);
  EXPECT_TRUE(Local(".VarnelCache\\kept.txt", false)) << "the rest of the cache is still read";

  // Which of these changes the watcher drops before they reach the sync manager.
  struct Case { std::string path; uint8_t action; std::string second; bool dropped; };
  // Worked rows: events whose path is a scratch name are dropped, except a scratch file renamed
  // into a real name; a real file renamed to a scratch name, another cache file, and a prefixed
  // name outside .VarnelCache are all kept.
  for (const Case& c : {Case{Full(stream), 1, "", true}, Case{Full(stream), 4, Full(partial), true},
                        Case{Full(partial), 3, "", true}, Case{Full(partial), 4, Full("d.txt"), false},
                        Case{Full("d.txt"), 4, Full(partial), false}, Case{Full(".VarnelCache\\kept.txt"), 3, "", false},
                        Case{Full("x\\") + std::string(kPartialDownloadPrefix) + "1", 1, "", false}}) {
    SCOPED_TRACE(c.path + " > " + c.second);
    EXPECT_EQ(IsScratchChange(storage, c.path, c.action, c.second), c.dropped);
  }
}

TEST_F(ScanTest, IdleOnlyOnceTheRequestIsApplied) {
  // A waiter that polls without pausing sees every moment of the hand-over from the queue to
  // the running request; it must never see the thread idle before the record is there.
  scan->Start();
  // 300 rounds give the polling loop many chances to catch the hand-over from queue to running
  // request.
  for (int i = 0; i < 300; ++i) {
    std::string rel = "f" + std::to_string(i);
    WriteFile(Full(rel), "x");
    ASSERT_TRUE(scan->Enqueue(Full(rel), skFile, false));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (scan->IsBusy()) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    ASSERT_TRUE(Local(rel, false)) << "idle before request " << i << " was applied";
  }
}

TEST_F(ScanTest, EnqueueByIdFromAnotherThreadWhileTheThreadWorks) {
  std::vector<int32_t> ids;
  for (int i = 0; i < 40; ++i) {
    std::string rel = "d" + std::to_string(i);
    ASSERT_TRUE(FSForceDirectories(Full(rel)));
    WriteFile(Full(rel + "\\f"), "x");
  }
  scan->Start();
  scan->Enqueue(storage, skFolderContentRecurse, false);
  ASSERT_TRUE(WaitIdle());
  // Ids read on the test's connection after the first full scan.
  for (int i = 0; i < 40; ++i) ids.push_back(db->FindFolderId(0, "d" + std::to_string(i)));
  // The caller's lookups run while the thread reads its own records request after request;
  // sharing one connection mixed the two threads' statements up.
  std::atomic<bool> stop{false};
  // Keeps the thread busy with full scans while the test calls EnqueueById on its own thread.
  std::thread feeder([&] {
    while (!stop) scan->Enqueue(storage, skFolderContentRecurse, false);
  });
  int failures = 0;
  for (int round = 0; round < 10; ++round)
    for (int32_t id : ids) failures += !scan->EnqueueById(id, skFolder, true);
  stop = true;
  feeder.join();
  EXPECT_EQ(failures, 0);
  // An id with no record answers false instead of queueing anything.
  EXPECT_FALSE(scan->EnqueueById(999999, skFolder, true)) << "no such record";
  // A longer wait, since the feeder left many full scans queued.
  ASSERT_TRUE(WaitIdle(60s));
}

TEST_F(ScanTest, LowPriorityReconciliationYieldsAfter51ChangedRecords) {
  ASSERT_TRUE(FSForceDirectories(Full("many")));
  for (int i = 0; i < 200; ++i) WriteFile(Full("many\\f" + std::to_string(i)), "x");
  scan->SetPriority(TThreadPriority::Lower);  // the gentle mode: pauses and yields
  TVLFolder many;
  scan->Start();
  scan->Enqueue(Full("many"), skFolderContent, false);
  // The first committed turn is the first thing another connection sees.
  int64_t seen = 0;
  // CountFiles reads through the test's connection, which sees the scan's writes only once a turn
  // commits; the first count seen must be one full turn of 51.
  ASSERT_TRUE(WaitFor([&] { return (seen = db->CountFiles()) > 0; }));
  EXPECT_EQ(seen, 51) << "one turn applies 51 and gives way";
  ASSERT_GE(db->FindFolder(0, "many", many), 0);
  // The folder is not yet marked scanned after the first turn.
  EXPECT_FALSE(mgr->IsFolderScanned(many.id));
  ASSERT_TRUE(WaitFor([&] { return mgr->IsFolderScanned(many.id); }, 60s));
  EXPECT_EQ(db->CountFiles(), 200);
}

TEST_F(ScanTest, YieldedRecursivePassesQueueEachSubFolderOnce) {
  // 60 new sub-folders: the root pass gives way once (51 changed) before it completes.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(FSForceDirectories(Full("d" + std::to_string(i))));
    WriteFile(Full("d" + std::to_string(i) + "\\f"), "x");
  }
  scan->SetPriority(TThreadPriority::Lower);
  // Cleared so the pass count holds only this test's listings.
  PerformanceCounter().Clear();
  scan->Start();
  scan->Enqueue(storage, skFolderContentRecurse, false);
  ASSERT_TRUE(WaitFor([&] { return db->CountFiles() == 60 && !scan->IsBusy(); }, 60s));
  // 60 new sub-folders exceed 51 changes, so the root pass yields once: 2 root passes plus 60
  // sub-folder passes, with no sub-folder listed twice.
  EXPECT_EQ(PerformanceCounter().GetData(piScanFolderContent).Count, 2 + 60)
      << "two root passes and one pass per sub-folder, none listed again";
}

// The fast mode (low priority, not throttled): the requests queued behind a pass share its
// batch for a while, a long pass ends its batch and goes on in a new one, and no folder is
// listed twice. Each batch notifies its files first, then its folders.
class FastModeTest : public ScanTest {
 protected:
  // Saved so TearDown can put back the global throttle setting.
  bool wasThrottled = TVLThread::Throttled();
  std::vector<char> notes;  // 'f' file, 'd' folder, in delivery order

  void SetUp() override {
    ScanTest::SetUp();
    // Unthrottled and low priority together make the fast mode.
    TVLThread::SetThrottled(false);
    scan->SetPriority(TThreadPriority::Lower);
    // Each notification records one letter, so the order of files and folders can be checked.
    mgr->OnFileChanged = [this](const TVLFile&) { notes.push_back('f'); };
    mgr->OnFolderChanged = [this](const TVLFolder&, bool) { notes.push_back('d'); };
    PerformanceCounter().Clear();
  }
  void TearDown() override {
    TVLThread::SetThrottled(wasThrottled);
    ScanTest::TearDown();
  }
  bool RunToIdle() {
    scan->Start();
    bool idle = WaitIdle(60s);
    // Delivers every queued notification so notes is complete before it is read.
    while (mgr->DispatchNotification()) {
    }
    return idle;
  }
  // Batches that wrote files: each ends with its folders.
  int64_t FileBatches() {
    int64_t n = 0;
    // Counts each 'f' that ends a run of files, at the end of notes or followed by a 'd'. Worked:
    // f f d f d gives 2 batches.
    for (size_t i = 0; i < notes.size(); ++i) n += notes[i] == 'f' && (i + 1 == notes.size() || notes[i + 1] == 'd');
    return n;
  }
  // The number of records and of distinct paths must both equal count, which rules out a file
  // recorded twice.
  void ExpectEachFileOnce(const std::string& folder, size_t count) {
    TVLFolder f;
    ASSERT_GE(db->FindFolder(0, folder, f), 0) << folder;
    EXPECT_TRUE(mgr->IsFolderScanned(f.id)) << folder;
    std::vector<TVLFile> files;
    ASSERT_TRUE(db->GetFiles(f.id, files));
    std::set<std::string> paths;
    for (const auto& file : files) paths.insert(file.path);
    EXPECT_EQ(files.size(), count) << folder;
    EXPECT_EQ(paths.size(), count) << folder;
  }
};

TEST_F(FastModeTest, TheSweepsRequestsShareABatchAndEachFolderIsListedOnce) {
  for (int d = 0; d < 10; ++d) {
    ASSERT_TRUE(FSForceDirectories(Full("d" + std::to_string(d))));
    for (int i = 0; i < 60; ++i) WriteFile(Full("d" + std::to_string(d) + "\\f" + std::to_string(i)), "x");
  }
  // An hour-long batch time means no batch ends for time during the test.
  scan->FastBatchTime = std::chrono::hours(1);
  scan->Enqueue(storage, skFolderContentRecurse, false);
  ASSERT_TRUE(RunToIdle());
  EXPECT_EQ(FileBatches(), 1) << "one batch for the whole sweep";
  // One root pass plus one per sub-folder, even though each sub-folder adds 60 files.
  EXPECT_EQ(PerformanceCounter().GetData(piScanFolderContent).Count, 1 + 10)
      << "more than 51 new items in a folder no longer make it give way to its own sub-folders";
  EXPECT_EQ(db->CountFiles(), 600);
  for (int d = 0; d < 10; ++d) ExpectEachFileOnce("d" + std::to_string(d), 60);
  EXPECT_TRUE(mgr->IsFolderScanned(0));
}

TEST_F(FastModeTest, ALongPassEndsItsBatchWhereWorkWaitsAndGoesOnWithTheSameListing) {
  ASSERT_TRUE(FSForceDirectories(Full("many")));
  for (int i = 0; i < 200; ++i) WriteFile(Full("many\\f" + std::to_string(i)), "x");
  WriteFile(Full("later.txt"), "y");
  scan->FastBatchTime = std::chrono::milliseconds(0);  // every step is due
  scan->Enqueue(Full("many"), skFolderContent, false);
  scan->Enqueue(Full("later.txt"), skFile, false);  // waits behind the folder
  ASSERT_TRUE(RunToIdle());
  // With a zero batch time and later.txt waiting, the pass ends its batch after step after step,
  // at least 100 times for 200 files.
  EXPECT_GE(FileBatches(), 100) << "the pass ended its batch again and again";
  EXPECT_EQ(PerformanceCounter().GetData(piScanFolderContent).Count, 1) << "one pass, one listing";
  ExpectEachFileOnce("many", 200);
  // 200 files in "many" plus later.txt.
  EXPECT_EQ(db->CountFiles(), 201);
}

TEST_F(ScanTest, NamesThatCannotBeCarriedCaseClashesAndSpecialFiles) {
  WriteFile(Full("a.txt"), "first");
  // a.txt and A.TXT clash by case; only one of them may be recorded.
  WriteFile(storage + "/A.TXT", "second");
  WriteFile(storage + "/back\\slash.txt", "x");
  // A name with a 0xFF byte, alongside a backslash name, a FIFO and a symlink, none of which the
  // test expects to be recorded.
  WriteFile(storage + "/bad\xff.txt", "x");
  ASSERT_EQ(::mkfifo((storage + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/etc", (storage + "/link").c_str()), 0);
  WriteFile(Full("fine.txt"), "ok");
  scan->Start();
  scan->Enqueue(storage, skFolderContentRecurse, false);
  ASSERT_TRUE(WaitIdle());
  // Only the clash winner and fine.txt are counted.
  EXPECT_EQ(db->CountFiles(), 2) << "a.txt (or A.TXT) and fine.txt only";
  TVLFile f;
  ASSERT_GE(db->FindFile(0, "a.txt", f), 0);
  // The root folder (id 0) carries an entry at severity 2.
  auto rootError = errors.GetError(0, true, 2);
  ASSERT_TRUE(rootError.has_value()) << "the folder shows that some content is not synced";
  // Five items not carried (the clash loser, the backslash name, the 0xFF name, the pipe, the
  // link) plus the root folder gives at least 6.
  EXPECT_GE(errors.EntryCount(), 6u) << "one entry per item that is not synced, plus the folder";

  // The clash stays stable: a later report of the other name changes nothing.
  std::string winner = f.path;
  // Reports the losing spelling as an item at the head of the queue.
  scan->Enqueue(storage + "/" + (winner == "a.txt" ? "A.TXT" : "a.txt"), skItem, true);
  ASSERT_TRUE(WaitIdle());
  ASSERT_GE(db->FindFile(0, "a.txt", f), 0);
  EXPECT_EQ(f.path, winner);
  // Both files stay on disk; the scan only chooses which one to record.
  EXPECT_TRUE(FSFileExists(storage + "/A.TXT"));
  EXPECT_TRUE(FSFileExists(Full("a.txt")));
}

TEST_F(ScanTest, ExcludedFoldersKeepTheirContentOutAtEveryLevel) {
  ASSERT_TRUE(FSForceDirectories(storage + "/docs/in"));
  WriteFile(storage + "/docs/in/a.txt", "a");
  scan->Start();
  scan->Enqueue(storage, skFolderContentRecurse, false);
  ASSERT_TRUE(WaitIdle());
  // A twin of a synced folder and a folder whose name holds a backslash, each with content.
  ASSERT_TRUE(FSForceDirectories(storage + "/Docs/in"));
  WriteFile(storage + "/Docs/in/twin.txt", "t");
  // On this file system the backslash is part of a single folder name.
  ASSERT_TRUE(FSForceDirectories(storage + "/a\\b"));
  WriteFile(storage + "/a\\b/x", "x");
  const std::string twin = storage + "/Docs", slashed = storage + "/a\\b";
  // What the watcher would report from inside them, and the full scan.
  for (const std::string& path : {storage + "/Docs/in/twin.txt", storage + "/Docs/in", storage + "/a\\b/x"})
    scan->Enqueue(path, skItem, true);
  // Watcher reports from inside both folders, a content request and a full scan must all leave
  // them out.
  scan->Enqueue(storage + "/Docs/in", skFolderContent, false);
  scan->Enqueue(storage, skFolderContentRecurse, false);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(db->CountFiles(), 1) << "docs\\in\\a.txt only";
  TVLFolder f;
  // The backslash folder must not be recorded as the folders a, a\b or b.
  for (const char* rel : {"a", "a\\b", "b"}) EXPECT_LT(db->FindFolder(0, rel, f), 0) << rel;
  TVLFile file;
  EXPECT_LT(db->FindFile(0, "docs\\in\\twin.txt", file), 0) << "no merge through the twin";
  EXPECT_LT(db->FindFile(0, "a\\b\\x", file), 0);
  for (const std::string& path : {twin, slashed}) {
    // Each excluded folder has one entry under the id NotCarriedErrorId gives its path, counted
    // once despite being met by several requests.
    auto e = errors.GetError(NotCarriedErrorId(path), false, 2);
    ASSERT_TRUE(e.has_value()) << path;
    EXPECT_EQ(e->Count, 1) << path << ": reported once";
  }
  // Renamed by the user: the entries clear, the content comes in.
  ASSERT_EQ(::rename(twin.c_str(), (storage + "/Docs2").c_str()), 0);
  ASSERT_EQ(::rename(slashed.c_str(), (storage + "/ab").c_str()), 0);
  // Both the old and the new paths are reported, as the watcher would report a rename.
  for (const std::string& path : {twin, storage + "/Docs2", slashed, storage + "/ab"})
    scan->Enqueue(path, skItem, true);
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(errors.GetError(NotCarriedErrorId(twin), false, 0).has_value());
  EXPECT_FALSE(errors.GetError(NotCarriedErrorId(slashed), false, 0).has_value());
  // The contents now come in under the new names.
  EXPECT_GE(db->FindFile(0, "Docs2\\in\\twin.txt", file), 0);
  EXPECT_GE(db->FindFile(0, "ab\\x", file), 0);
}

TEST_F(ScanTest, AFileReplacedByALinkIsNotSyncedAndNotGone) {
  WriteFile(Full("doc.txt"), "mine");
  scan->Start();
  scan->Enqueue(storage, skFolderContentRecurse, false);
  ASSERT_TRUE(WaitIdle());
  TVLFile f;
  ASSERT_GE(db->FindFile(0, "doc.txt", f), 0);
  ASSERT_EQ(::unlink(Full("doc.txt").c_str()), 0);
  // Same path, now a link: reading it as a file gives ELOOP.
  ASSERT_EQ(::symlink("/etc/hostname", Full("doc.txt").c_str()), 0);
  // Both a full scan and a one-item scan must keep the record and add an error entry.
  for (TScanKind kind : {skFolderContentRecurse, skItem}) {
    scan->Enqueue(kind == skItem ? Full("doc.txt") : storage, kind, false);
    ASSERT_TRUE(WaitIdle());
    ASSERT_GE(db->FindFile(0, "doc.txt", f), 0);
    // A record marked gone would send a deletion to the server.
    EXPECT_TRUE(LocalExists(f)) << ScanKindName(kind) << ": a deletion would go to the server";
    auto e = errors.GetError(f.id, false, 1);
    ASSERT_TRUE(e.has_value()) << ScanKindName(kind);
    EXPECT_EQ(e->Message, FSErrorText(ELOOP));
  }
}

namespace {

// The digest thread gets its own cloned connection, like the scan thread.
class MD5Test : public ScanTest {
 protected:
  std::unique_ptr<TMD5Thread> md5;
  void SetUp() override {
    ScanTest::SetUp();
    md5 = std::make_unique<TMD5Thread>(*mgr, storage, db->Clone());
  }
  void TearDown() override {
    md5.reset();
    ScanTest::TearDown();
  }
  // Reads the file's info from disk and applies it as a local item between BeginUpdate and
  // EndUpdate, then answers the stored record.
  TVLFile Record(const std::string& rel) {
    TFSItemInfo info;
    std::string err;
    FSGetItemInfo(Full(rel), false, false, err, info);
    mgr->BeginUpdate(*db);
    bool changed = false;
    int32_t id = mgr->ApplyLocalItem(*db, 0, changed, info, "", true, 0);
    mgr->EndUpdate(*db);
    TVLFile f;
    db->GetFile(id, f);
    return f;
  }
};

}  // namespace

TEST_F(MD5Test, DigestsTheLatestRecordOnce) {
  WriteFile(Full("abc.txt"), "ab");
  TVLFile first = Record("abc.txt");
  EXPECT_TRUE(md5->AddFile(first));
  WriteFile(Full("abc.txt"), "abc");
  TVLFile second = Record("abc.txt");
  // The second record of the same file replaces the first in the queue.
  EXPECT_TRUE(md5->AddFile(second));
  EXPECT_EQ(md5->QueuedCount(""), 1) << "one entry per file";
  md5->Start();
  std::vector<TVLFile> results;
  ASSERT_TRUE(WaitFor([&] { return md5->ResultCount("") == 1 && md5->Pending() == 0; }));
  ASSERT_TRUE(md5->TakeResults(results, 1001));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].local.Md5, "900150983CD24FB0D6963F7D28E17F72");
  // The result follows the latest content, 3 bytes, not the first record's 2.
  EXPECT_EQ(results[0].local.Size, 3);
  ASSERT_TRUE(mgr->BeginUpdate(*db));
  // The result applies through the manager inside an update, as the sync manager applies it.
  EXPECT_TRUE(mgr->ApplyFileMD5(*db, results[0]));
  ASSERT_TRUE(mgr->EndUpdate(*db));
}

TEST_F(MD5Test, AFullQueueRefusesNewFilesButTakesNewsOfQueuedOnes) {
  TVLFile f;
  f.local.Valid = f.local.Exists = true;
  f.local.Size = 10;
  // Fills the queue with kMaxQueuedDigests distinct files.
  for (size_t i = 0; i < kMaxQueuedDigests; ++i) {
    f.id = static_cast<int32_t>(i + 1);
    f.path = "f" + std::to_string(i);
    ASSERT_TRUE(md5->AddFile(f));
  }
  f.id = 100000;
  // A new file is refused once the queue is full.
  EXPECT_FALSE(md5->AddFile(f)) << "handed over again by a later pass";
  f.id = 1;
  f.path = "f0";
  // A file already queued is still taken, and the pending count stays at the limit.
  EXPECT_TRUE(md5->AddFile(f));
  EXPECT_EQ(md5->Pending(), static_cast<int>(kMaxQueuedDigests));
}

TEST_F(MD5Test, AFileWhoseDigestWaitsIsNotDigestedAgain) {
  WriteFile(Full("abc.txt"), "abc");
  TVLFile file = Record("abc.txt");
  md5->Start();
  ASSERT_TRUE(md5->AddFile(file));
  ASSERT_TRUE(WaitFor([&] { return md5->ResultCount("") == 1 && md5->Pending() == 0; }));
  // Until its digest is stored, every pass hands the file over again.
  for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(md5->AddFile(file));
  EXPECT_EQ(md5->Pending(), 0);
  std::vector<TVLFile> results;
  ASSERT_TRUE(md5->TakeResults(results, 100));
  EXPECT_EQ(results.size(), 1u);
  // Once its result is taken, the file is queued and digested again.
  EXPECT_TRUE(md5->AddFile(file)) << "taken, it may come again";
  EXPECT_TRUE(WaitFor([&] { return md5->ResultCount("") == 1; }));
}

TEST_F(MD5Test, AnEmptyFileNeverReachesTheDigest) {
  // The record's file is not even there: opening it would fail and enter an error.
  TVLFile empty;
  empty.id = 99;
  empty.path = "gone.txt";
  empty.local.Valid = empty.local.Exists = true;
  // Accepted, yet never queued: the result is produced right away with the empty digest.
  EXPECT_TRUE(md5->AddFile(empty));
  EXPECT_EQ(md5->QueuedCount(""), 0);
  md5->Start();
  std::vector<TVLFile> results;
  ASSERT_TRUE(WaitFor([&] { return md5->ResultCount("") == 1; }));
  ASSERT_TRUE(md5->TakeResults(results, 1001));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, 99);
  EXPECT_EQ(results[0].local.Md5, Md5(""));
  // The missing file was never opened, so no error entry exists.
  EXPECT_FALSE(errors.GetError(99, false, 0).has_value()) << "never opened";
}

TEST_F(MD5Test, AFileChangedWhileDigestedGivesNoDigestAndANormalError) {
  // The gentle mode reads 4 KiB blocks with a pause each, so 2 MiB take about half a second.
  WriteFile(Full("big.bin"), std::string(2 << 20, 'z'));
  TVLFile f = Record("big.bin");
  md5->Start();
  md5->AddFile(f);
  // Waits until this file is the one being read, then appends to it.
  ASSERT_TRUE(WaitFor([&] { return md5->CurrentId() == f.id; }));
  {
    std::ofstream out(Full("big.bin"), std::ios::app);
    out << "more";
  }
  ASSERT_TRUE(WaitFor([&] { return md5->Pending() == 0 && md5->CurrentId() == -1; }));
  // The changed file gives no digest at all.
  EXPECT_EQ(md5->ResultCount(""), 0);
  auto e = errors.GetError(f.id, false, 1);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Severity, 1);
  // The error waits out a back-off before the file may be tried again.
  EXPECT_FALSE(errors.CanRetry(f.id, false)) << "tried again only after the back-off";
}

// The storage folder asked for as an item (the watcher hears a change of it, the sync check
// wants it scanned) is read as a folder of content; it never becomes a record of itself.
TEST(ScanRootRequests, TheStorageFolderIsNeverAnItemOfItself) {
  struct TCase {
    const char* name;
    TScanKind asked, queued;
  };
  // A request for the storage folder itself as an item or a file becomes a content request, and as
  // a folder it becomes a recursive content request.
  const TCase cases[] = {
      {"item", skItem, skFolderContent},
      {"file", skFile, skFolderContent},
      {"folder", skFolder, skFolderContentRecurse},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TIsolatedHome home;
    std::string storage = home.root() + "Storage";
    ASSERT_TRUE(FSForceDirectories(storage + "/sub"));
    auto db = TVLDatabaseSQLite::Open(home.root() + "storage.db");
    TVLErrorList errors;
    TVLDBManager mgr(std::this_thread::get_id(), 0, 1, storage, *db, errors);
    TVLScanThread scan(mgr, false, storage, db->Clone());
    ASSERT_TRUE(scan.Enqueue(storage, c.asked, true));
    auto q = scan.QueueSnapshot();
    ASSERT_EQ(q.size(), 1u);
    // Queued as the storage path with a trailing slash, the form of content kinds.
    EXPECT_EQ(q[0], std::make_pair(storage + "/", c.queued));
    scan.Start();
    ASSERT_TRUE(WaitFor([&] { return !scan.IsBusy() && scan.Pending() == 0; }));
    // No folder record named after the storage folder exists, while its sub-folder is recorded.
    EXPECT_LT(db->FindFolderId(0, "Storage"), 0) << "no record of the storage folder inside itself";
    EXPECT_GE(db->FindFolderId(0, "sub"), 0);
  }
}
