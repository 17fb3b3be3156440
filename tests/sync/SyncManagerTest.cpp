// The sync manager with every worker running against the reference service on loopback HTTPS:
// a real storage folder, a real state database and a second computer on the same account
// that changes the server through the protocol.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/StreamBase.h"
#include "server/UploadUnit.h"
#include "refservice/RefStore.h"
#include "store/SQLiteStateDBUnit.h"
#include "sync/ActionListUnit.h"
#include "sync/ScanUnit.h"
#include "sync/SyncManagerUnit.h"
#include "tests/server/ServerFixture.h"
#include "tests/sync/ActionFixture.h"
#include "tests/sync/FastOptions.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Another computer of the same account: its own settings and server object.
struct TOtherComputer {
  // The first settings object lives only in the inner block, so the address of the reference
  // service and its certificate file are written before the kept settings object is created on the
  // same data home and the server is built from it.
  TOtherComputer(const std::string& dataHome, ref::TRefService& service) {
    {
      TSettings first(dataHome);
      first.SetValue("URLGLOBAL", service.BaseUrl());
      first.SetValue("CAFile", service.CertFile());
    }
    settings = std::make_unique<TSettings>(dataHome);
    server = std::make_unique<TVLServer>(*settings);
  }
  // Signs in, then asks for the backup set of this computer, waiting for each answer in turn; the
  // result is whether the server counts as logged in after both steps.
  bool LogIn(const std::string& email, const std::string& password) {
    auto a = server->Auth(email, password, true, true, false, false);
    TVLServer::WaitFor(*a);
    auto g = server->GetBackupSet(TVLServer::HardwareInfo(), "test-pc", true, "tester");
    TVLServer::WaitFor(*g);
    return server->IsLoggedIn();
  }
  // Uploads content as name in the storage's top folder; prev: the version it replaces.
  bool Put(const std::string& name, const std::string& content, const std::string& prev = "") {
    TMemoryStream s;
    s.Write(content.data(), static_cast<int64_t>(content.size()));
    // When prev is empty the replaced version is sent as size 0 and an empty MD5; otherwise as the
    // size and MD5 of prev, so Put("theirs.txt", "edited there", "made there") sends size 12 with
    // the MD5 of the 12 bytes and names a 10-byte previous version.
    auto up = server->UploadFile("DEFAULT:\\" + name, static_cast<int64_t>(content.size()), Md5(content),
                                 prev.empty() ? 0 : static_cast<int64_t>(prev.size()),
                                 prev.empty() ? "" : Md5(prev), 45000.5, NowUtc(), attrArchive, s, 0, "",
                                 nullptr, nullptr);
    TVLServer::WaitFor(*up);
    // Any status other than OK, whatever its cause, makes Put answer false.
    return IsStatus(up->Status, "OK");
  }
  // Declared before server, so it is destroyed after the server that holds a reference to it.
  std::unique_ptr<TSettings> settings;
  std::unique_ptr<TVLServer> server;
};

// Holds a write transaction on the state database: batches of every other connection wait.
struct THeldDatabase {
  // The transaction starts in the constructor and is committed only in the destructor, so the
  // scope of a THeldDatabase is exactly how long other connections are kept waiting.
  explicit THeldDatabase(const std::string& file) : db(TVLDatabaseSQLite::Open(file)) { db->BeginTransaction(); }
  ~THeldDatabase() { db->Commit(); }
  std::unique_ptr<TVLDatabaseSQLite> db;
};

// One line describing the overall state and every counter, used in failure messages to show where
// the manager stood when a wait ran out.
std::string Describe(const TSyncStatus& s) {
  return std::string(SyncOverallName(s.Overall)) + " queued " + std::to_string(s.Queued) + " unknown " +
         std::to_string(s.Unknown) + " hashing " + std::to_string(s.Hashing) + " scanning " +
         std::to_string(s.Scanning) + " held " + std::to_string(s.HeldBack) + " current '" + s.Current + "'";
}

// Each log line adds at most one, however often the needle occurs in it.
int CountLines(const std::string& needle) {
  int n = 0;
  for (const auto& line : GetLogLines(true)) n += line.find(needle) != std::string::npos;
  return n;
}

// Members used here but not declared here (home, settings, server, service, dispatcher, email,
// password, LogIn, Ref) come from TServiceFixture.
class SyncManagerTest : public ::testing::Test, public TServiceFixture {
 public:
  // Some tests assign another path here before calling Make, which then uses that path.
  std::string storage = home.root() + "Storage";
  TVLErrorList errors;
  std::unique_ptr<TSyncManager> mgr;

  void SetUp() override {
    ShutdownLogging();  // a clean log for the line counts
    settings->SetValue("PCName", "test-pc");
    settings->SetValue("PCUserName", "tester");
    ASSERT_TRUE(LogIn());
  }
  void TearDown() override {
    // The log tail is printed while the manager is still alive, before it is destroyed.
    if (HasFailure()) std::cerr << LogTail(60);
    // The manager goes first, while the settings, server and service it refers to still exist.
    mgr.reset();
  }

  static TSyncManager::TOptions Fast() { return FastSyncOptions(); }
  // Assigning a new manager destroys any earlier one first; srv lets a test drive the manager
  // through another server object, and by default the fixture's own is used.
  TSyncManager& Make(TSyncManager::TOptions o = Fast(), TVLServer* srv = nullptr) {
    mgr = std::make_unique<TSyncManager>(*settings, srv ? *srv : *server, errors, storage, o);
    return *mgr;
  }
  // Serves the main thread while waiting, as the program's event loop would.
  bool Until(const std::function<bool()>& cond, int ms = 30000) { return dispatcher.ProcessUntil(cond, ms); }
  ::testing::AssertionResult UntilState(TSyncOverall state, int ms = 30000) {
    // On timeout the message shows the status as it stands after the wait, not the target state.
    if (Until([&] { return mgr->Status().Overall == state; }, ms)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "still " << Describe(mgr->Status());
  }

  // Looks up the account by email, then the storage of the computer named test-pc, and answers
  // that storage's root item.
  int64_t Root() {
    int64_t user = Ref().UserByEmail(email);
    return Ref().RootOf(Ref().StorageFor(user, "test-pc", false));
  }
  // Only a live file counts here.
  std::string ServerContent(const std::string& name) {
    auto item = Ref().Child(Root(), name);
    return item && !item->Deleted() ? ReadFile(Ref().ContentPath(item->content)) : std::string("<none>");
  }
  std::string LocalContent(const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(storage + "/" + name, ec) ? ReadFile(storage + "/" + name) : "<none>";
  }
};

// Each direction is tried twice, a new file and then an edit, and the manager must come back to
// Idle between steps so that each change is handled alone.
TEST_F(SyncManagerTest, ChangesOnEitherSideArriveOnTheOther) {
  TOtherComputer other(home.root() + "other/", *service);
  ASSERT_TRUE(other.LogIn(email, password));
  Make().Start();
  ASSERT_TRUE(UntilState(TSyncOverall::Idle)) << SyncOverallName(mgr->Status().Overall);

  WriteFile(storage + "/mine.txt", "made here");
  ASSERT_TRUE(Until([&] { return ServerContent("mine.txt") == "made here"; })) << "upload";
  ASSERT_TRUE(other.Put("theirs.txt", "made there"));
  ASSERT_TRUE(Until([&] { return LocalContent("theirs.txt") == "made there"; })) << "download";
  ASSERT_TRUE(UntilState(TSyncOverall::Idle));

  WriteFile(storage + "/mine.txt", "edited here");
  ASSERT_TRUE(Until([&] { return ServerContent("mine.txt") == "edited here"; })) << "upload of the edit";
  ASSERT_TRUE(UntilState(TSyncOverall::Idle));
  // Naming "made there" as the previous version makes this upload an edit of the file the manager
  // already downloaded, not a new file.
  ASSERT_TRUE(other.Put("theirs.txt", "edited there", "made there"));
  ASSERT_TRUE(Until([&] { return LocalContent("theirs.txt") == "edited there"; })) << "download of the edit";
  ASSERT_TRUE(UntilState(TSyncOverall::Idle));
  TSyncStatus s = mgr->Status();
  EXPECT_EQ(s.Queued, 0);
  EXPECT_EQ(s.Unknown, 0);

  // Both files must be counted as synced and nothing may be left waiting for MD5 work.
  std::string info = mgr->ItemInfoText("", true, true);
  EXPECT_NE(info.find(" Synced: 2"), std::string::npos) << info;
  EXPECT_NE(info.find("MD5 to process: 0 0 0"), std::string::npos) << info;
}

TEST_F(SyncManagerTest, ARenameIsOneLogLineAndTwoScansAtTheHead) {
  ASSERT_TRUE(FSForceDirectories(storage));
  WriteFile(storage + "/old.txt", "x");
  Make().Start();
  ASSERT_TRUE(UntilState(TSyncOverall::Idle));
  {
    // While this holds the database, the scan cannot finish the blocker, so the two requests
    // caused by the rename stay queued where the test can read them.
    THeldDatabase held(settings->StateDatabaseFile());
    // A change the scan takes and then waits with, so that what follows stays queued.
    WriteFile(storage + "/blocker.txt", "b");
    // Busy with the blocker itself (it waits for the database), not with something that ends.
    ASSERT_TRUE(Until([&] {
      return CountLines("Scan 0 " + storage + "/blocker.txt") >= 1 && mgr->MainScanForTest()->IsBusy();
    }));
    // A real rename on disk, so the watcher reports it as one rename event and not as a delete and
    // a create.
    ASSERT_EQ(::rename((storage + "/old.txt").c_str(), (storage + "/new.txt").c_str()), 0) << std::strerror(errno);
    // The two requests go in one after the other; look once both are there.
    std::vector<std::pair<std::string, TScanKind>> queue;
    ASSERT_TRUE(Until([&] {
      queue = mgr->MainScanForTest()->QueueSnapshot();
      auto has = [&](const std::string& p) {
        return std::find(queue.begin(), queue.end(), std::make_pair(p, skItem)) != queue.end();
      };
      return has(storage + "/new.txt") && has(storage + "/old.txt");
    }));
    // The new path is queued ahead of the old one, at the head of the queue.
    EXPECT_EQ(queue[0], std::make_pair(storage + "/new.txt", skItem));
    EXPECT_EQ(queue[1], std::make_pair(storage + "/old.txt", skItem));
    EXPECT_EQ(CountLines("FSDirChange - Action: Renamed; AFileName: " + storage + "/old.txt; ADestFileName: " +
                         storage + "/new.txt"),
              1);
  }
  // The held transaction was committed when its block ended; now the scans run, and the database
  // must end up with new.txt present locally and old.txt no longer present.
  auto db = TVLDatabaseSQLite::Open(settings->StateDatabaseFile());
  ASSERT_TRUE(Until([&] {
    TVLFile f;
    return db->FindFile(0, "new.txt", f) >= 0 && f.local.Exists && db->FindFile(0, "old.txt", f) >= 0 &&
           !f.local.Exists;
  }));
}

TEST_F(SyncManagerTest, PauseEmptiesTheQueueAndResumeQueuesTheWorkAgain) {
  TOtherComputer other(home.root() + "other/", *service);
  ASSERT_TRUE(other.LogIn(email, password));
  // 3 << 20 is 3,145,728 bytes.
  std::string big(3 << 20, 'z');
  ASSERT_TRUE(other.Put("big.bin", big));
  service->AddFault("Download", ref::TFault::Stall(1 << 20));
  Make().Start();
  // First the manager must be working on big.bin, then the service must be holding back at least
  // one of its download answers, so that the pause hits a download in progress.
  ASSERT_TRUE(Until([&] { return mgr->Status().Current.find("big.bin") != std::string::npos; }));
  ASSERT_TRUE(Until([&] { return service->StalledAnswers() > 0; }));

  mgr->SetPaused(true);
  EXPECT_TRUE(mgr->Paused());
  ASSERT_TRUE(Until([&] {
    TSyncStatus s = mgr->Status();
    return s.Queued == 0 && s.Current.empty();
  })) << "the running download is cancelled and nothing waits: " << Describe(mgr->Status());
  EXPECT_EQ(mgr->Status().Overall, TSyncOverall::Paused);
  // The stalled answer is let go only after the pause has taken effect, so the file must still be
  // absent.
  service->ReleaseStalls();
  EXPECT_EQ(LocalContent("big.bin"), "<none>");

  // Unpausing queues nothing directly; the download comes back through the next pass, as the
  // message below says.
  mgr->SetPaused(false);
  ASSERT_TRUE(Until([&] { return LocalContent("big.bin") == big; })) << "the next pass queues it again";
  EXPECT_TRUE(UntilState(TSyncOverall::Idle));
}

TEST_F(SyncManagerTest, StopEngineDropsCommandsAndHoldsNewOnesUntilRestart) {
  Make();  // not started: commands wait
  // Three commands are queued while the manager has not been started, and all three stay waiting.
  for (int i = 0; i < 3; ++i) mgr->Commands()->RefreshView();
  ASSERT_EQ(mgr->Commands()->Waiting(), 3u);
  // Stopping drops what waits and makes the overall state read Paused.
  mgr->StopEngine();
  EXPECT_EQ(mgr->Commands()->Waiting(), 0u) << "waiting commands are dropped";
  EXPECT_EQ(mgr->Status().Overall, TSyncOverall::Paused);
  // Start after StopEngine does not lift the stop: the command queued next still waits, as checked
  // below.
  mgr->Start();
  mgr->Commands()->RefreshView();

  // A change of the database while stopped is still delivered.
  auto db = TVLDatabaseSQLite::Open(settings->StateDatabaseFile());
  WriteFile(storage + "/noted.txt", "n");
  {
    // The batch must be open before the path is applied; the check on it asserts that it could be
    // opened.
    TDBBatch batch(mgr->Manager(), *db);
    ASSERT_TRUE(batch);
    ASSERT_TRUE(mgr->Manager().ApplyLocalPath(*db, 0, true, storage + "/noted.txt"));
  }
  // The change is logged even though the engine is stopped.
  ASSERT_TRUE(Until([&] { return CountLines("Change - Source: noted.txt") > 0; }));
  // Expected to time out: after 300 ms the command is still waiting.
  EXPECT_FALSE(Until([&] { return mgr->Commands()->Waiting() == 0; }, 300)) << "commands wait while stopped";

  mgr->Restart();
  EXPECT_TRUE(Until([&] { return mgr->Commands()->Waiting() == 0; }, 5000)) << "and run after Restart";
  EXPECT_FALSE(mgr->Stopped());
}

TEST_F(SyncManagerTest, APauseDuringARestartReachesTheNewWorkers) {
  ASSERT_TRUE(FSForceDirectories(storage));
  Make().Start();
  ASSERT_TRUE(UntilState(TSyncOverall::Idle));
  // Eight rounds give the race between the pausing thread and the restart several chances to lose
  // the pause.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // The pause comes from another thread (the control socket) while the main thread restarts,
    // once the new workers are being built. The log keeps only its last lines, so the pauser
    // looks for the build after a marker of this round, not at a count.
    const std::string marker = "pause test round " + std::to_string(i);
    Log(lcSync, 2, marker);
    std::thread pauser([&] {
      // Searches from the newest log line back to this round's marker, then asks whether any line
      // newer than the marker reports a scan thread built.
      auto building = [&] {
        auto lines = GetLogLines(true);
        auto at = std::find_if(lines.rbegin(), lines.rend(),
                               [&](const std::string& l) { return l.find(marker) != std::string::npos; });
        return at != lines.rend() && std::any_of(lines.rbegin(), at, [](const std::string& l) {
                 return l.find("TVLScanThread.Create DONE") != std::string::npos;
               });
      };
      // If the build line never shows up, the thread still pauses after 20 seconds, so join cannot
      // hang.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!building() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
      mgr->SetPaused(true);
    });
    // The restart runs on the main thread while the other thread is pausing.
    mgr->Restart();
    pauser.join();
    // Both the sync check and the queue built by the restart must carry the pause.
    ASSERT_TRUE(mgr->SyncCheckForTest()->Paused() && mgr->QueueForTest()->Paused()) << "the pause was lost";
    mgr->SetPaused(false);
    ASSERT_FALSE(mgr->SyncCheckForTest()->Paused() || mgr->QueueForTest()->Paused());
  }
}

TEST_F(SyncManagerTest, FolderSelectionIsAppliedBeforeTheWorkersStart) {
  {
    auto db = TVLDatabaseSQLite::Open(settings->StateDatabaseFile());
    ASSERT_TRUE(db);
    ASSERT_TRUE(FSForceDirectories(storage + "/Skip"));
    ASSERT_TRUE(FSForceDirectories(storage + "/Keep"));
    // The folders are recorded through a manager of their own in this block, closed before the
    // sync manager opens the database.
    TVLDBManager m(std::this_thread::get_id(), 0, 1, storage, *db, errors);
    TDBBatch batch(m, *db);
    ASSERT_TRUE(m.ApplyLocalPath(*db, 0, true, storage + "/Skip"));
    ASSERT_TRUE(m.ApplyLocalPath(*db, 0, true, storage + "/Keep"));
  }
  // Selection applied, not every folder synced, and Skip listed as not synced.
  settings->SetInt("SyncFoldersApply", 1);
  settings->SetInt("SyncAllFolders", 0);
  settings->SetValue("NotSyncFolders", "Skip");
  // Only constructed, not started: the selection must already be in the database at this point.
  Make();
  auto db = TVLDatabaseSQLite::Open(settings->StateDatabaseFile());
  TVLFolder skip, keep;
  ASSERT_GE(db->FindFolder(0, "Skip", skip), 0);
  ASSERT_GE(db->FindFolder(0, "Keep", keep), 0);
  EXPECT_FALSE(skip.sync);
  EXPECT_TRUE(keep.sync);
  auto lines = GetLogLines(true);
  auto at = [&](const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  // The trailing space keeps this from matching a longer number after the 1.
  ASSERT_GE(at("ApplySync DONE 1 "), 0);
  // at answers the first matching line or -1, so a missing Restart line also fails this check.
  EXPECT_LT(at("ApplySync DONE"), at("TSyncManager.Restart"));
}

TEST_F(SyncManagerTest, StatusStates) {
  struct TCase {
    const char* name;
    std::function<void(SyncManagerTest&)> act;
    TSyncOverall expected;
  };
  // The cases run in order on one manager, each starting from the state the one before left, which
  // is why the offline case first unpauses.
  TCase cases[] = {
      {"idle", [](SyncManagerTest&) {}, TSyncOverall::Idle},
      {"syncing while a download waits", [](SyncManagerTest& t) {
         TOtherComputer other(t.home.root() + "other/", *t.service);
         ASSERT_TRUE(other.LogIn(t.email, t.password));
         // Download answers from the service are held back, so the file put next keeps the manager
         // Syncing.
         t.service->AddFault("Download", ref::TFault::Stall(10));
         ASSERT_TRUE(other.Put("slow.txt", "slow content"));
       }, TSyncOverall::Syncing},
      {"paused", [](SyncManagerTest& t) { t.mgr->SetPaused(true); }, TSyncOverall::Paused},
      {"offline", [](SyncManagerTest& t) {
         t.mgr->SetPaused(false);
         // Dropping the token of the fixture's server makes the manager report Offline.
         t.server->ClearToken();
       }, TSyncOverall::Offline},
  };
  Make().Start();
  ASSERT_TRUE(UntilState(TSyncOverall::Idle));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.act(*this);
    EXPECT_TRUE(UntilState(c.expected, 20000)) << SyncOverallName(mgr->Status().Overall);
  }
  // Answers still held back are let go so the service is not left waiting when the test ends.
  service->ReleaseStalls();
}

TEST_F(SyncManagerTest, AFailedUploadIsHeldBackAndNamed) {
  Make().Start();
  ASSERT_TRUE(UntilState(TSyncOverall::Idle));
  // Uploads answer InternalError from now on, so the new file cannot be stored.
  service->AddFault("Upload", ref::TFault::Status("InternalError"), 100);
  WriteFile(storage + "/refused.txt", "r");
  EXPECT_TRUE(UntilState(TSyncOverall::Error));
  TSyncStatus s = mgr->Status();
  // The refused file counts as held back and the newest of the recent errors names it.
  EXPECT_EQ(s.HeldBack, 1);
  ASSERT_FALSE(s.RecentErrors.empty());
  EXPECT_NE(s.RecentErrors.back().find("refused.txt"), std::string::npos) << s.RecentErrors.back();
}

TEST_F(SyncManagerTest, AStorageFolderGoneWhileStoppedIsNotMadeAgainEmpty) {
  Make().Start();
  ASSERT_TRUE(UntilState(TSyncOverall::Idle));
  // A folder alone on record is as much at stake as a file; each case adds to the one before.
  struct TCase {
    const char* name;
    std::function<void()> make;
    std::function<bool()> onServer;
  };
  // The file case runs with Sub from the first case still in the storage folder.
  const TCase cases[] = {
      {"an empty folder", [&] { ASSERT_TRUE(FSForceDirectories(storage + "/Sub")); },
       [&] { return LiveOnServer("Sub"); }},
      {"a file", [&] { WriteFile(storage + "/keep.txt", "precious"); },
       [&] { return ServerContent("keep.txt") == "precious"; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The first round uses the manager made above; later rounds build one because each round ends
    // with mgr reset.
    if (!mgr) Make().Start();
    c.make();
    ASSERT_TRUE(Until(c.onServer));
    ASSERT_TRUE(UntilState(TSyncOverall::Idle));
    // The manager is destroyed before the folder is moved, as when the program is not running.
    mgr.reset();
    // Moved away while the program was off (or its disk not mounted).
    std::filesystem::rename(storage, home.root() + "Moved");
    Make().Start();
    // The manager must fail, report the folder as missing, and leave the path absent instead of
    // making a new empty folder there.
    EXPECT_TRUE(mgr->Failed());
    EXPECT_NE(mgr->Error().find("missing"), std::string::npos) << mgr->Error();
    EXPECT_FALSE(std::filesystem::exists(storage)) << "not made again";
    // Gives the workers 1.5 seconds to act, so a wrong deletion on the server would have time to
    // happen before the check.
    dispatcher.ProcessUntil([] { return false; }, 1500);
    EXPECT_TRUE(c.onServer()) << "nothing deleted on the server";
    mgr.reset();
    // Put back, it syncs on.
    std::filesystem::rename(home.root() + "Moved", storage);
    // Once the folder is back in place, a fresh manager starts without failing and the item is
    // still on the server.
    Make().Start();
    EXPECT_FALSE(mgr->Failed()) << mgr->Error();
    EXPECT_TRUE(UntilState(TSyncOverall::Idle));
    EXPECT_TRUE(c.onServer());
  }
}

TEST_F(SyncManagerTest, AFailedStorageFolderIsRefused) {
  struct TCase {
    const char* name;
    std::function<std::string(const std::string& root)> make;  // answers the storage path
    const char* error;
  };
  TCase cases[] = {
      {"a link", [](const std::string& root) {
         std::filesystem::create_directories(root + "real");
         std::filesystem::create_symlink(root + "real", root + "link");
         return root + "link";
       }, "symbolic link"},
      {"a file", [](const std::string& root) {
         WriteFile(root + "file", "x");
         return root + "file";
       }, "cannot be created"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the storage path before Make, which checks it in the constructor.
    storage = c.make(home.root());
    Make();
    EXPECT_TRUE(mgr->Failed());
    EXPECT_NE(mgr->Error().find(c.error), std::string::npos) << mgr->Error();
    // A failed storage folder shows as the Error state.
    EXPECT_EQ(mgr->Status().Overall, TSyncOverall::Error);
    // Start is still called on the failed manager before it is destroyed.
    mgr->Start();
    mgr.reset();
  }
  // A link above the folder is resolved once; the engine then works on the real path.
  std::filesystem::create_directories(home.root() + "deep/inner");
  std::filesystem::create_symlink(home.root() + "deep", home.root() + "via");
  storage = home.root() + "via/inner";
  Make();
  EXPECT_FALSE(mgr->Failed()) << mgr->Error();
  // The manager keeps the resolved path, with via replaced by deep.
  EXPECT_EQ(mgr->StoragePath(), home.root() + "deep/inner");
}

// ---- what the manager wires between the workers ----

// An action that only notes when it ran.
class TStampAction : public TVLAction {
 public:
  // Wraps the given file as an action of kind akDBSyncFile; ranAt belongs to the caller and must
  // stay alive until the action has run.
  TStampAction(TVLDBManager& m, TVLDatabase& db, const TVLFile& file,
               std::atomic<std::chrono::steady_clock::rep>& ranAt)
      : TVLAction(m, db, akDBSyncFile, file, true), ranAt_(ranAt) {}

 protected:
  // The action claims no server lock.
  bool HoldsServerLock() const override { return false; }
  TVLActionState Work() override {
    // Stores the run time as clock ticks; 0 in the counter means not run yet.
    ranAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
    return asDone;
  }

 private:
  std::atomic<std::chrono::steady_clock::rep>& ranAt_;
};

TEST_F(SyncManagerTest, ContentLoadedWakesTheQueueAtOnce) {
  ASSERT_TRUE(FSForceDirectories(storage));
  WriteFile(storage + "/a.txt", "a");
  TSyncManager::TOptions o = Fast();
  o.ListingCheckPeriodMs = 120000;  // the first listing only: nothing else sets the flag
  Make(o).Start();
  ASSERT_TRUE(UntilState(TSyncOverall::Idle));
  auto db = TVLDatabaseSQLite::Open(settings->StateDatabaseFile());
  TVLFile file;
  ASSERT_GE(db->FindFile(0, "a.txt", file), 0);
  // The manager's DB manager owns the flag the queue waits on.
  TVLDBManager& m = mgr->Manager();
  for (int round = 0; round < 3; ++round) {
    // With the flag cleared, the queue must hold the stamp action back.
    m.SetServerContentLoaded(false);
    std::atomic<std::chrono::steady_clock::rep> ranAt{0};
    mgr->Queue().Add(std::make_unique<TStampAction>(m, *db, file, ranAt));
    // The queue has looked, found the content not loaded and gone back to sleep for its
    // one-second safety net.
    Until([] { return false; }, 200);
    // Still 0: the action did not run while the content was marked not loaded.
    ASSERT_EQ(ranAt.load(), 0);
    // The start is taken just before the flag is set, so the latency measures only the wake-up.
    auto start = std::chrono::steady_clock::now();
    m.SetServerContentLoaded(true);
    ASSERT_TRUE(Until([&] { return ranAt.load() != 0; }, 5000));
    // The stored ticks are turned back into a time point of the same clock; under 300 ms can only
    // come from the flag waking the queue, not from its periodic recheck.
    auto latency = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ranAt.load())) - start;
    EXPECT_LT(latency, std::chrono::milliseconds(300)) << round;
  }
}

TEST_F(SyncManagerTest, ACaseTwinFolderIsNotWatched) {
  ASSERT_TRUE(FSForceDirectories(storage + "/Docs"));
  Make().Start();
  ASSERT_TRUE(UntilState(TSyncOverall::Idle));
  // Only the case of the letters differs from Docs, a separate folder on a case-sensitive file
  // system.
  ASSERT_TRUE(FSForceDirectories(storage + "/docs"));
  // The ';' right after the name matches the event for docs itself, not for anything below it.
  ASSERT_TRUE(Until([&] { return CountLines("AFileName: " + storage + "/docs;") > 0; }));
  WriteFile(storage + "/docs/twin.txt", "t");
  WriteFile(storage + "/Docs/real.txt", "r");
  ASSERT_TRUE(Until([&] { return CountLines("AFileName: " + storage + "/Docs/real.txt") > 0; }));
  // No log line mentions the twin's file, so the watcher reported nothing from inside docs.
  EXPECT_EQ(CountLines(storage + "/docs/twin.txt"), 0) << "nothing below the twin is heard";
}

TEST_F(SyncManagerTest, ALostWatcherLeadsToOneFullRescan) {
  Make().Start();
  ASSERT_TRUE(UntilState(TSyncOverall::Idle));
  // Held for the whole test, so the main scan stays busy on the blocker and the rescan requested
  // below cannot start.
  THeldDatabase held(settings->StateDatabaseFile());
  WriteFile(storage + "/blocker.txt", "b");
  ASSERT_TRUE(Until([&] { return mgr->MainScanForTest()->IsBusy(); }));
  TVLDirChangeThread* watcher = mgr->WatcherForTest();
  // The manager must have connected the watcher's lost handler.
  ASSERT_TRUE(watcher->OnLost);
  // What the watcher reports after a queue overflow, twice before the rescan could start.
  watcher->OnLost("event queue overflow");
  watcher->OnLost("event queue overflow");
  // Each report is logged as a warning of its own.
  ASSERT_TRUE(Until([&] { return CountLines("Changes may have been missed") >= 2; }));
  auto queue = mgr->MainScanForTest()->QueueSnapshot();
  // The two reports leave exactly one recursive request for the storage root in the queue.
  EXPECT_EQ(std::count(queue.begin(), queue.end(), std::make_pair(storage + "/", skFolderContentRecurse)), 1);
}

TEST_F(SyncManagerTest, ThePeriodicRescanQueuesTheWholeFolderAgain) {
  TSyncManager::TOptions o = Fast();
  o.RescanIntervalMs = 700;
  Make(o).Start();
  // Two rescan lines within 10 seconds at a 700 ms interval show that the rescan repeats rather
  // than running once.
  ASSERT_TRUE(Until([&] { return CountLines("Full rescan of the storage folder") >= 2; }, 10000));
}

}  // namespace
