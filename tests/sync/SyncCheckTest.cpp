// The sync check pass and its thread: which items are classified, the queue's cap, the cache
// folder, deletions last and deepest first, the light pass's reach, and the thread's digests,
// pause and balloon.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "server/ServerUnit.h"
#include "settings/SettingsUnit.h"
#include "sync/ScanUnit.h"
#include "tests/sync/SyncCheckFixture.h"

namespace varnel {
namespace {

using test::TCheckRig;
using test::TActionStore;
using test::TTempDir;
using Events = std::vector<std::string>;

// A file the disk has and the server has not: classified as an upload.
int32_t LocalOnlyFile(TCheckRig& rig, int32_t folderId, const std::string& path) {
  TVLFile f = rig.store.FileRecord(rig.File(folderId, path));
  f.synced = TVLFileInfo{};
  f.actual = TVLFileInfo{};
  f.actual.Valid = true;
  rig.Settle(f);
  return f.id;
}

TEST(SyncCheck, UnscannedFolderIsNotClassifiedAndAsksForAScan) {
  TTempDir dir;
  TCheckRig rig(dir.path());
  int32_t d = rig.Folder(0, "d", false);
  LocalOnlyFile(rig, d, "d\\new.txt");
  // A folder only the server knows: its local side is not known until its parent is scanned.
  TVLFolder remote;
  rig.store.db->InsertActualFolder(0, d, test::kDay, 0, true, true, ssUnknown, "d\\remote", remote);
  rig.store.mgr->MarkFolderScanned(remote.id);

  rig.check->RunPass(false);
  EXPECT_EQ(rig.events, (Events{"scan d"}));

  rig.events.clear();
  rig.store.mgr->MarkFolderScanned(d);
  rig.check->RunPass(false);
  // Scanned now, d's file is classified; the remote folder still waits for its local side and
  // keeps asking for d to be scanned.
  EXPECT_EQ(rig.events, (Events{"action UploadFile d\\new.txt", "scan d"}));
}

// With the queue at its cap no action is added, yet states are refreshed and digests routed;
// a deletion is always added, so that the mass-delete guard weighs all of them at once.
TEST(SyncCheck, FullQueueStopsNewActionsOnly) {
  struct TCase {
    const char* name;
    int alreadyQueued;
    int added;
  } cases[] = {{"TwoBelowCap", 1998, 3}, {"OneBelowCap", 1999, 2}, {"AtCap", 2000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    TCheckRig rig(dir.path());
    int32_t d = rig.Folder(0, "d");
    LocalOnlyFile(rig, d, "d\\one.txt");
    LocalOnlyFile(rig, d, "d\\two.txt");
    // In agreement, but its stored state says it awaits classification.
    TVLFile agreed = rig.store.FileRecord(rig.File(d, "d\\agreed.txt"));
    agreed.state = ssUnknown;
    rig.store.db->UpdateFile(agreed.id, agreed);
    // Edited on disk: no digest yet.
    TVLFile edited = rig.store.FileRecord(rig.File(d, "d\\edited.txt"));
    edited.local.Md5.clear();
    edited.local.Size = 2 << 20;
    rig.store.db->UpdateFile(edited.id, edited);
    TVLFile gone = rig.store.FileRecord(rig.File(d, "d\\gone.txt"));
    gone.local.Exists = false;
    gone.state = ssUnknown;
    rig.store.db->UpdateFile(gone.id, gone);

    for (int i = 0; i < c.alreadyQueued; ++i) {
      TVLFile other;
      other.id = 1000000 + i;
      rig.queue->Add(std::make_unique<test::TRecordedAction>(*rig.store.mgr, *rig.store.db, akDBSyncFile,
                                                             other, nullptr, nullptr));
    }
    TSyncPassResult result = rig.check->RunPass(true);
    EXPECT_EQ(result.Queued, c.added);
    EXPECT_EQ(rig.queue->Count(), c.alreadyQueued + c.added);
    EXPECT_EQ(rig.store.FileRecord(agreed.id).state, ssSynced);
    EXPECT_NE(std::find(rig.events.begin(), rig.events.end(), "md5 1 d\\edited.txt"), rig.events.end());
    EXPECT_NE(std::find(rig.events.begin(), rig.events.end(), "action DeleteFile d\\gone.txt"), rig.events.end());
  }
}

TEST(SyncCheck, CacheItemsAreNeverClassifiedButDeletedFilesAreHashed) {
  TTempDir dir;
  TCheckRig rig(dir.path());
  int32_t cache = rig.Folder(0, ".VarnelCache");
  int32_t deleted = rig.Folder(cache, ".VarnelCache\\Deleted");
  for (int32_t id : {cache, deleted}) {
    TVLFolder f = rig.store.FolderRecord(id);
    f.sync = false;
    f.synced = TVLFolderInfo{};
    f.actual = TVLFolderInfo{};
    f.actual.Valid = true;
    f.state = ssUnknown;
    rig.store.db->UpdateFolder(id, f);
  }
  for (const char* path : {".VarnelCache\\Deleted\\20261201 0000 a.txt", ".VarnelCache\\upload.part"}) {
    int32_t id = LocalOnlyFile(rig, std::string(path).find("Deleted") != std::string::npos ? deleted : cache, path);
    TVLFile f = rig.store.FileRecord(id);
    f.local.Md5.clear();
    f.state = ssUnknown;
    rig.store.db->UpdateFile(id, f);
  }

  rig.check->RunPass(true);
  EXPECT_EQ(rig.events, (Events{"md5 0 .VarnelCache\\Deleted\\20261201 0000 a.txt"}));
  for (int32_t id : {cache, deleted}) EXPECT_EQ(rig.store.FolderRecord(id).state, ssNotSynced);
  std::vector<TVLFile> files;
  rig.store.db->GetFiles(cache, files);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].state, ssNotSynced);
}

TEST(SyncCheck, FolderDeletionsGoLastDeepestFirst) {
  TTempDir dir;
  TCheckRig rig(dir.path(), false);
  int32_t a = rig.Folder(0, "a");
  int32_t b = rig.Folder(a, "a\\b");
  int32_t c = rig.Folder(b, "a\\b\\c");
  int32_t f = rig.File(c, "a\\b\\c\\f.txt");
  int32_t z = rig.Folder(0, "z");
  // The server removed a with everything in it; z is new on the disk.
  for (int32_t id : {a, b, c}) {
    TVLFolder folder = rig.store.FolderRecord(id);
    folder.actual = TVLFolderInfo{};
    folder.actual.Valid = true;
    rig.Settle(folder);
  }
  TVLFile file = rig.store.FileRecord(f);
  file.actual = TVLFileInfo{};
  file.actual.Valid = true;
  rig.Settle(file);
  TVLFolder zf = rig.store.FolderRecord(z);
  zf.synced = TVLFolderInfo{};
  zf.actual = TVLFolderInfo{};
  zf.actual.Valid = true;
  rig.Settle(zf);

  rig.check->RunPass(true);
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard guard(rig.ranLock);
    return rig.ran.size() >= 5;
  }));
  std::lock_guard guard(rig.ranLock);
  EXPECT_EQ(rig.ran, (Events{"UploadFolder z", "LocalDeleteFile a\\b\\c\\f.txt", "LocalDeleteFolder a\\b\\c",
                             "LocalDeleteFolder a\\b", "LocalDeleteFolder a"}));
}

// Settled, a pass reads nothing; one changed file brings back only the folders above it.
TEST(SyncCheck, LightPassVisitsOnlyTheChainAboveAChange) {
  TTempDir dir;
  TCheckRig rig(dir.path());
  int32_t a = rig.Folder(0, "a");
  int32_t b = rig.Folder(a, "a\\b");
  int32_t c = rig.Folder(b, "a\\b\\c");
  int32_t x = rig.Folder(0, "x");
  rig.Folder(x, "x\\y");
  for (int32_t id : {a, b, c, x}) rig.File(id, rig.store.FolderRecord(id).path + "\\f.txt");
  rig.File(c, "a\\b\\c\\g.txt");

  EXPECT_TRUE(rig.check->RunPass(false).Full);
  int visited = -1;
  for (int i = 0; i < 5 && visited != 0; ++i) visited = rig.check->RunPass(false).Visited;
  ASSERT_EQ(visited, 0);
  EXPECT_TRUE(rig.events.empty());

  auto serverEdit = [&](const std::string& path) {
    TVLFile f = rig.store.FileRecord(rig.store.db->FindFileId(0, path));
    TVLFileInfo server = f.actual;
    server.Md5 = test::kMd5B;
    TDBBatch batch(*rig.store.mgr, *rig.store.db);
    rig.store.mgr->ApplyServerFile(*rig.store.db, 0, f, 1, server, f.path, true, false, c);
  };
  // The first change also opens the content states above a\b\c, the second finds them open;
  // either way the folders above are only passed through.
  for (const char* path : {"a\\b\\c\\f.txt", "a\\b\\c\\g.txt"}) {
    SCOPED_TRACE(path);
    rig.events.clear();
    serverEdit(path);
    TSyncPassResult result = rig.check->RunPass(false);
    EXPECT_FALSE(result.Full);
    EXPECT_EQ(result.Visited, 5);  // the virtual parent, the root, a, a\b and a\b\c
    EXPECT_EQ(result.Checked, 1);  // a\b\c
    EXPECT_EQ(rig.events, (Events{std::string("action DownloadFile ") + path}));
  }
}

// ---- the thread ----

TVLSyncCheckThread::TOptions Fast() {
  TVLSyncCheckThread::TOptions o;
  o.IntervalMs = 100;
  return o;
}

TEST(SyncCheckThread, DigestOfAnEditedFileReachesTheDatabase) {
  TTempDir dir;
  TCheckRig rig(dir.path());
  std::filesystem::create_directories(rig.store.Full("d"));
  test::WriteFile(rig.store.Full("d\\f.txt"), "edited content");
  rig.store.Scan("d", true);
  rig.store.mgr->MarkFolderScanned(rig.store.db->FindFolderId(0, "d"));
  int32_t id = rig.store.Scan("d\\f.txt", false);
  ASSERT_TRUE(rig.store.FileRecord(id).local.Md5.empty());

  TVLSyncCheckThread thread(*rig.store.mgr, false, rig.store.storage, *rig.store.db, *rig.queue,
                            LocalActionFactory(*rig.store.mgr), nullptr, Fast());
  auto db = rig.store.db->Clone();
  EXPECT_TRUE(test::WaitFor([&] {
    TVLFile f;
    return db->GetFile(id, f) >= 0 && f.local.Md5 == test::Md5("edited content");
  }));
}

TEST(SyncCheckThread, AppliesAtMost1001DigestsSmallFilesFirst) {
  TTempDir dir;
  TCheckRig rig(dir.path());
  int32_t d = rig.Folder(0, "d");
  TVLSyncCheckThread thread(*rig.store.mgr, true, rig.store.storage, *rig.store.db, *rig.queue,
                            {}, nullptr, Fast());
  // Files of no bytes are answered by a worker at once, so each worker holds 600 results.
  std::vector<int32_t> ids[3];
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < 600; ++i) {
      TVLFile f;
      std::string path = "d\\" + std::to_string(w) + "-" + std::to_string(i);
      rig.store.db->InsertLocalFile(0, d, test::kDay, test::kDay, attrArchive, 0, true, "", path, f);
      ids[w].push_back(f.id);
      thread.MD5Worker(static_cast<TMD5Worker>(w)).AddFile(f);
    }
  auto hashed = [&](int w) {
    int n = 0;
    for (int32_t id : ids[w]) n += !rig.store.FileRecord(id).local.Md5.empty();
    return n;
  };
  EXPECT_EQ(thread.ApplyMD5Results(), 1001);
  EXPECT_EQ(hashed(0), 600);
  EXPECT_EQ(hashed(1), 401);
  EXPECT_EQ(hashed(2), 0);
  EXPECT_EQ(thread.ApplyMD5Results(), 799);
  EXPECT_EQ(hashed(1) + hashed(2), 1200);
}

TEST(SyncCheckThread, PausedThreadRunsNoPass) {
  TTempDir dir;
  TCheckRig rig(dir.path());
  TVLSyncCheckThread thread(*rig.store.mgr, true, rig.store.storage, *rig.store.db, *rig.queue, {},
                            nullptr, Fast());
  thread.RequestPass();
  EXPECT_FALSE(test::WaitFor([&] { return thread.Passes() > 0; }, std::chrono::milliseconds(400)));
  thread.SetPaused(false);
  EXPECT_TRUE(test::WaitFor([&] { return thread.Passes() > 0; }));
}

TEST(SyncCheckThread, SyncedBalloonAtMostEveryTwoHours) {
  TTempDir dir;
  TCheckRig rig(dir.path());
  rig.File(0, "f.txt");
  std::atomic<double> clock{test::kDay};
  TVLSyncCheckThread::TOptions options = Fast();
  options.Now = [&] { return clock.load(); };
  THeadlessSyncBalloon balloon;
  rig.store.mgr->ChangedFiles += 3;
  TVLSyncCheckThread thread(*rig.store.mgr, false, rig.store.storage, *rig.store.db, *rig.queue, {},
                            &balloon, options);
  ASSERT_TRUE(test::WaitFor([&] { return balloon.Shown() == 1; }));
  EXPECT_NE(balloon.Status().find("(3 files changed)"), std::string::npos) << balloon.Status();

  rig.store.mgr->ChangedFiles += 2;
  int passes = thread.Passes();
  ASSERT_TRUE(test::WaitFor([&] { return thread.Passes() >= passes + 3; }));
  EXPECT_EQ(balloon.Shown(), 1);

  clock = test::kDay + 3.0 / 24;
  ASSERT_TRUE(test::WaitFor([&] { return balloon.Shown() == 2; }));
  EXPECT_NE(balloon.Status().find("(2 files changed)"), std::string::npos) << balloon.Status();
}


// Every kind the tables yield is made, as an automatic action of that kind; any other kind is
// not (the check then queues nothing for it).
TEST(SyncCheck, TheFullFactoryMakesEveryKindTheTablesYield) {
  TTempDir dir;
  TActionStore store(dir.path());
  TSettings settings(dir.path() + "xdg");
  TVLServer server(settings);
  TVLSyncActionFactory factory = SyncActionFactory(server, *store.mgr);
  TVLFile file = store.SyncedFile("a.txt", "a");
  TVLFolder folder = store.SyncedFolder("d");
  for (TVLActionKind kind : {akUploadFile, akUpdateFile, akDeleteFile, akDownloadFile, akLocalUpdateFile,
                             akLocalDeleteFile, akLocalFileConflict, akDBSyncFile}) {
    auto action = factory.File(*store.db, kind, file);
    ASSERT_TRUE(action) << ActionKindName(kind);
    EXPECT_EQ(action->Kind, kind);
    EXPECT_FALSE(action->Manual);
    EXPECT_EQ(action->ItemId, file.id);
  }
  for (TVLActionKind kind : {akUploadFolder, akUpdateFolder, akDeleteFolder, akLocalCreateFolder,
                             akLocalUpdateFolder, akLocalDeleteFolder, akDBSyncFolder}) {
    auto action = factory.Folder(*store.db, kind, folder);
    ASSERT_TRUE(action) << ActionKindName(kind);
    EXPECT_EQ(action->Kind, kind);
    EXPECT_FALSE(action->Manual);
    EXPECT_EQ(action->ItemId, folder.id);
  }
  EXPECT_FALSE(factory.File(*store.db, akCopyFile, file));
  EXPECT_FALSE(factory.Folder(*store.db, akCopyFolder, folder));
}

}  // namespace
}  // namespace varnel
