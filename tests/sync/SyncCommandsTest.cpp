// The browser's commands against real parts: a state database and its manager, the action
// queue and the navigation scan threads running, the reference service on loopback, files in a
// temporary storage folder and the trash under an isolated XDG_DATA_HOME. The commands run on a
// thread of their own (the sync manager's part) while the test thread serves the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>

#include "platform/Trash.h"
#include "refservice/RefStore.h"
#include "server/ServerContentUnit.h"
#include "settings/SettingsUnit.h"
#include "sync/ActionListUnit.h"
#include "sync/ScanUnit.h"
#include "sync/ServerFileActionsUnit.h"
#include "sync/ServerFolderActionsUnit.h"
#include "sync/SyncCommandsUnit.h"
#include "tests/server/ServerFixture.h"
#include "tests/sync/ActionFixture.h"

using namespace varnel;
using namespace varnel::test;
namespace fs = std::filesystem;

namespace {

// Records what the browser would be told (main thread only).
class TRecordingView : public ISyncView {
 public:
  // One entry per FillList call, in call order.
  std::vector<std::vector<TShellItem>> fills;
  // Each UpdateRows call adds its changed rows paired with its removed keys; the tests clear this
  // before a step and then expect exactly one entry holding one row.
  std::vector<std::pair<std::vector<TShellItem>, std::vector<TShellKey>>> updates;
  // Each breadcrumb sent; the navigation test reads only the last one and compares its paths.
  std::vector<std::vector<TShellItem>> crumbs;
  // Every percent and every result count sent, in order; after a cancelled search the tests accept
  // either no count or a last count of -1.
  std::vector<int> progress, results;
  // Only the latest pair sent is kept, so a test sees the buttons as they stand after its last
  // step.
  bool back = false, forward = false;
  std::function<void(int)> onProgress;
  void FillList(const std::vector<TShellItem>& rows) override { fills.push_back(rows); }
  void UpdateRows(const std::vector<TShellItem>& changed,
                  const std::vector<TShellKey>& removed) override {
    updates.emplace_back(changed, removed);
  }
  // Runs inside a search, so a test can send new commands while that search is still running.
  void SetBreadcrumb(const std::vector<TShellItem>& path) override { crumbs.push_back(path); }
  void SetNavigationButtons(bool b, bool f) override {
    back = b;
    forward = f;
  }
  void SetSearchProgress(int percent) override {
    progress.push_back(percent);
    // A negative percent is recorded but never passed to the hook, so the hook fires only on real
    // progress.
    if (onProgress && percent >= 0) onProgress(percent);
  }
  void SetSearchResultsCount(int count) override { results.push_back(count); }
  // Each (done, total) pair of a copy into the storage folder. The add-files test expects a last
  // pair with done at -1, which marks the copy's end, and a pair before it with done equal to
  // total.
  std::vector<std::pair<int64_t, int64_t>> copied;
  void CopyProgress(int64_t done, int64_t total, const std::string&) override {
    copied.emplace_back(done, total);
  }
};

// An action that only ends: shows whether the queue runs what it is given.
class TNoopAction : public TVLAction {
 public:
  // Its Work ends at once with asDone, so the action finishes as soon as the queue runs it. The
  // queue test adds one after each command: if it finishes, the command left no suspension behind.
  TNoopAction(TVLDBManager& m, TVLDatabase& db, const TVLFile& f)
      : TVLAction(m, db, akNone, f, false) {}

 protected:
  bool ChecksActualSide() const override { return false; }
  TVLActionState Work() override { return asDone; }
};

// Each test runs against a logged-in service, a started action queue, a started navigation scan
// thread and a content thread, and this fixture is itself the host the commands are built on.
// Commands are taken and run on whichever thread calls RunWaiting, RunOne or the cancel test's
// runner, while the dispatcher serves the main thread.
class SyncCommandsTest : public ::testing::Test, public TServiceFixture, public ISyncCommandHost {
 protected:
  // The state database, its manager and the storage folder all sit under the isolated home.
  TActionStore store{home.root()};
  // Built with the folder child actions made from the logged-in server, and started in SetUp.
  std::unique_ptr<TVLActionList> queue;
  std::unique_ptr<TVLScanThread> navScan;
  // Kept as a member because the content thread is given a reference to it; it is declared before
  // that thread, so it is destroyed after it.
  std::unique_ptr<TVLDatabase> contentDb;
  std::unique_ptr<TVLServerContentThread> content;
  TRecordingView view;
  // Built last in SetUp, since it takes this fixture as its host and every host part must already
  // exist.
  std::unique_ptr<TSyncCommands> commands;
  // ShowError, PostBusy and PostIdle can be called from the thread that runs commands while the
  // test thread reads the same vectors, so both sides lock this.
  std::mutex hostLock;
  std::vector<std::string> errorsShown;          // guarded by hostLock
  // Each PostBusy adds a 'B' and each PostIdle an 'I', each with the kind it was given; a command
  // that shows progress is expected to leave one of each.
  std::vector<std::pair<char, int>> busyEvents;  // 'B'/'I' and kind; guarded by hostLock
  std::vector<std::string> opened;               // guarded by hostLock

  // If logging in fails, the ASSERT ends SetUp and none of the threads below are started.
  void SetUp() override {
    ASSERT_TRUE(LogIn());
    TVLFolder root = Root();
    // The root is stored as valid and existing on the server's side, so the items placed under it
    // have a known parent there.
    root.actual.Valid = root.actual.Exists = true;
    store.Store(root);
    // Server content is marked as loaded before any queue or command exists.
    store.mgr->SetServerContentLoaded(true);
    queue = std::make_unique<TVLActionList>(*store.mgr, *store.db,
                                            MakeFolderChildActions(*server, *store.mgr));
    queue->Start();
    // The scan thread gets a clone of the database of its own rather than the store's connection.
    navScan = std::make_unique<TVLScanThread>(*store.mgr, true, store.storage, store.db->Clone());
    navScan->Start();
    contentDb = store.db->Clone();
    content =
        std::make_unique<TVLServerContentThread>(*store.mgr, *server, store.storage, *contentDb);
    commands = std::make_unique<TSyncCommands>(*this, &view);
    // Opening a document only records the path under the lock and reports success, so a test can
    // check what would have been opened.
    commands->OpenDocument = [this](const std::string& p) {
      std::lock_guard guard(hostLock);
      opened.push_back(p);
      return true;
    };
  }
  // On a failure the last 40 log lines are printed. Commands go first, so that none of them still
  // uses the scan thread or the queue; the content thread and its database follow later, when the
  // members are destroyed.
  void TearDown() override {
    if (HasFailure()) std::cerr << LogTail(40);
    commands.reset();
    navScan->Stop();
    queue->Shutdown();
  }

  // ---- ISyncCommandHost ----
  TVLDatabase& Database() override { return *store.db; }
  TVLDBManager& Manager() override { return *store.mgr; }
  TVLActionList& Queue() override { return *queue; }
  TVLScanThread& NavigationScan() override { return *navScan; }
  TVLServerContentThread& ServerContent() override { return *content; }
  using TServiceFixture::ServerContent;  // a file's content on the service, by record path
  TVLServer& Server() override { return *server; }
  TSettings& Settings() override { return *settings; }
  const std::string& StoragePath() const override { return store.storage; }
  // Never reports shutdown, so no command stops early because of it.
  bool Terminating() override { return false; }
  void ShowError(const std::string& text, const std::string& caption) override {
    // Every error a command shows must carry this caption, whatever its text.
    EXPECT_EQ(caption, "Varnel Storage");
    std::lock_guard guard(hostLock);
    errorsShown.push_back(text);
  }
  void PostBusy(int kind) override {
    std::lock_guard guard(hostLock);
    busyEvents.emplace_back('B', kind);
  }
  void PostIdle(int kind) override {
    std::lock_guard guard(hostLock);
    busyEvents.emplace_back('I', kind);
  }

  // Runs every waiting command as the sync manager's loop would.
  void RunWaiting() {
    // Takes and runs commands until none wait, including those queued by commands that have just
    // run; the test fails if this takes more than 120000 ms.
    ASSERT_TRUE(EndsWithin(120000, [&] {
      TSyncAction a;
      while (commands->TakeNext(a)) commands->Run(a);
    }));
  }
  // Runs one command, leaving what it queues waiting.
  void RunOne() {
    // Runs at most one command; anything queued meanwhile, for example by a view hook, is left
    // waiting for the test to inspect.
    ASSERT_TRUE(EndsWithin(120000, [&] {
      TSyncAction a;
      if (commands->TakeNext(a)) commands->Run(a);
    }));
  }

  // ---- the service's side ----
  static std::string NameOf(const std::string& rel) {
    // The text after the last backslash, or the whole path when it has none: "Remote\\old.txt"
    // gives "old.txt", "x" gives "x".
    return rel.substr(rel.rfind('\\') == std::string::npos ? 0 : rel.rfind('\\') + 1);
  }
  // Looks up the folder before the last backslash; a top-level path looks up "", the root. For
  // "Remote\\old.txt" that is the id of "Remote".
  int32_t ParentId(const std::string& rel) {
    const auto slash = rel.rfind('\\');
    return store.db->FindFolderId(0, slash == std::string::npos ? "" : rel.substr(0, slash));
  }
  // Present on the server only, as a listing records it.
  TVLFolder ServerFolder(const std::string& rel, bool deleted = false) {
    // The folder is put on the service first and then recorded through the manager the way a
    // listing would record it, inside a batch that is committed; the record read back afterwards
    // is returned.
    PutOnServer(rel, true, "", deleted);
    TVLFolderInfo info{true, true, static_cast<TVLAttrs>(deleted ? attrDeleted : 0), 45000.25,
                       NameOf(rel)};
    TVLFolder f;
    TDBBatch batch(*store.mgr, *store.db);
    store.mgr->ApplyServerFolder(*store.db, 0, f, info, rel, false, false, ParentId(rel));
    batch.Commit();
    return store.FolderRecord(store.db->FindFolderId(0, rel));
  }
  // The info carries the content's MD5 and size, the archive attribute and, when asked, the
  // deleted one, so the record agrees with what was put on the service.
  TVLFile ServerFile(const std::string& rel, const std::string& content, bool deleted = false) {
    PutOnServer(rel, false, content, deleted);
    TVLFileInfo info{true,
                     true,
                     Md5(content),
                     static_cast<int64_t>(content.size()),
                     static_cast<TVLAttrs>(attrArchive | (deleted ? attrDeleted : 0)),
                     45000.25,
                     45001.5,
                     NameOf(rel)};
    TVLFile f;
    TDBBatch batch(*store.mgr, *store.db);
    store.mgr->ApplyServerFile(*store.db, 0, f, NowUtc(), info, rel, false, false, ParentId(rel));
    batch.Commit();
    return store.FileRecord(store.db->FindFileId(0, rel));
  }
  // In agreement on all sides, on the disk and on the service.
  TVLFile BothSides(const std::string& rel, const std::string& content) {
    PutOnServer(rel, false, content, false);
    return store.SyncedFile(rel, content);
  }
  TVLFolder BothSidesFolder(const std::string& rel) {
    PutOnServer(rel, true, "", false);
    TVLFolder f = store.SyncedFolder(rel);
    // A synced folder is stored a second time with sync switched on.
    f.sync = true;
    store.Store(f);
    return store.FolderRecord(f.id);
  }
  // Gone here while the server keeps it in its recycle bin.
  TVLFile GoneLocally(TVLFile r) {
    r.local = {};
    r.local.Valid = true;
    store.Store(r);
    return store.FileRecord(r.id);
  }
  TVLFolder Root() { return store.FolderRecord(store.db->FindFolderId(0, "")); }
  // True if any log line contains the text as a substring.
  bool Logged(const std::string& text) {
    for (const auto& line : GetLogLines(true))
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // The log holds lines from every earlier step, so callers take a count before and compare it
  // with one taken afterwards.
  int CountLogged(const std::string& text) {
    int n = 0;
    for (const auto& line : GetLogLines(true))
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  // A copy made under the lock, so the caller can read it without holding the lock.
  std::vector<std::string> Errors() {
    std::lock_guard guard(hostLock);
    return errorsShown;
  }
  std::vector<std::pair<char, int>> Busy() {
    std::lock_guard guard(hostLock);
    return busyEvents;
  }
  std::string TrashFolder() { return HomeTrashFolder(); }
};

// ---- adding files ----

TEST_F(SyncCommandsTest, AddFilesCopiesIntoASyncedFolderAndUploadsIntoAServerOnlyOne) {
  // A source tree outside the storage folder. Its .hidden file is copied into a local folder but
  // left out of an upload.
  const std::string outside = home.root() + "outside/";
  fs::create_directories(outside + "tree/sub");
  WriteFile(outside + "a.txt", "alpha");
  WriteFile(outside + "tree/sub/b.txt", "beta");
  WriteFile(outside + "tree/.hidden", "h");
  struct TCase {
    const char* name;
    std::function<TVLFolder()> target;
    bool local;
  };
  const TCase cases[] = {
      {"synced local folder", [&] { return BothSidesFolder("Local"); }, true},
      {"server-only folder", [&] { return ServerFolder("Remote"); }, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TVLFolder target = c.target();
    // Each case starts with no busy events; the calls and log counts below are baselines, since
    // both cases share one service and one log.
    busyEvents.clear();
    const int64_t callsBefore = service->Calls();
    const int addsBefore = CountLogged("AddFile");
    commands->DoAddFiles(target.id, {outside + "a.txt", outside + "tree"});
    RunWaiting();
    const std::string rel = target.path;
    if (c.local) {
      // Into a local folder the command only copies on the disk, making no service call and
      // posting no busy events.
      EXPECT_EQ(service->Calls(), callsBefore) << "the watcher carries the copies, not the command";
      EXPECT_EQ(ReadFile(store.Full(rel + "\\a.txt")), "alpha");
      EXPECT_EQ(ReadFile(store.Full(rel + "\\tree\\sub\\b.txt")), "beta");
      EXPECT_EQ(ReadFile(outside + "a.txt"), "alpha") << "a copy, not a move";
      ASSERT_GE(view.copied.size(), 2u);
      EXPECT_EQ(view.copied.back().first, -1) << "the end of the copy is shown";
      const auto last = view.copied[view.copied.size() - 2];
      EXPECT_EQ(last.first, last.second);
      // 10 bytes in all: "alpha" is 5, "beta" is 4 and ".hidden" is 1, which shows the dot name
      // was copied.
      EXPECT_EQ(last.second, int64_t(5 + 4 + 1)) << "the files' bytes, dot names included";
      EXPECT_TRUE(Busy().empty());
      EXPECT_FALSE(ServerAt(rel + "\\a.txt"));
    } else {
      EXPECT_EQ(ServerContent(rel + "\\a.txt"), "alpha");
      EXPECT_EQ(ServerContent(rel + "\\tree\\sub\\b.txt"), "beta");
      EXPECT_FALSE(ServerAt(rel + "\\tree\\.hidden")) << "dot names are left out of a tree";
      EXPECT_GT(CountLogged("AddFile"), addsBefore);
      // An upload into a server-only folder posts exactly one busy and one idle event, both of the
      // same kind.
      EXPECT_EQ(Busy(), (std::vector<std::pair<char, int>>{{'B', 5}, {'I', 5}}));
      EXPECT_FALSE(fs::exists(store.Full(rel))) << "nothing is written into the storage folder";
    }
    // gtest evaluates the streamed message only when the check fails, so front() is read only from
    // a non-empty list.
    EXPECT_TRUE(Errors().empty()) << Errors().front();
  }
}

// Free space is the limit minus what is used. A file whose size reaches the free space, equal size
// included, is skipped: 100 bytes with 100 free is not sent, while 10 bytes with 1000 free is.
TEST_F(SyncCommandsTest, AddFilesSkipsWhatWouldReachTheQuota) {
  const TVLFolder remote = ServerFolder("Remote");
  const std::string outside = home.root() + "outside/";
  fs::create_directories(outside);
  struct TCase {
    const char* name;
    int64_t freeBytes;  // quota minus used
    size_t size;
    bool uploaded;
  };
  const TCase cases[] = {
      {"fits", 1000, 10, true},
      {"exactly the free space", 100, 100, false},
      {"larger than the free space", 50, 100, false},
  };
  ASSERT_GT(server->Limit(), 0);
  int limitShown = 0;
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(++n) + ".bin";
    WriteFile(outside + name, std::string(c.size, 'x'));
    server->SetUsed(server->Limit() - c.freeBytes);
    // Setting the last notice time before each case lets the limit message be shown again in the
    // next one.
    server->LastLimitReached = NowUtc() - 1;  // an older notice: ResetMessageTimes makes room again
    commands->DoAddFiles(remote.id, {outside + name});
    RunWaiting();
    EXPECT_EQ(LiveOnServer("Remote\\" + name), c.uploaded);
    if (!c.uploaded) ++limitShown;
    // The count runs across cases: it stays 0 after "fits" and is 1 and then 2 after the two
    // skipped cases.
    EXPECT_EQ(ui.outOfSpaceFull, limitShown) << "the limit message shown for each skipped path";
  }
}

TEST_F(SyncCommandsTest, AFailedCopyIntoTheStorageFolderIsShown) {
  const TVLFolder gone = BothSidesFolder("Gone");
  // The record still says the folder exists, so the command tries a copy into a folder that is
  // gone.
  fs::remove_all(store.Full("Gone"));  // the record still says it is here
  const std::string outside = home.root() + "outside/";
  fs::create_directories(outside);
  WriteFile(outside + "a.txt", "alpha");
  commands->DoAddFiles(gone.id, {outside + "a.txt"});
  RunWaiting();
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_NE(Errors()[0].find("could not be copied"), std::string::npos) << Errors()[0];
  // The error is shown once, and the missing folder is not recreated by the copy.
  EXPECT_FALSE(fs::exists(store.Full("Gone"))) << "the folder is not made again";
}

// ---- renaming ----

TEST_F(SyncCommandsTest, RenameWorksInPlaceAndRefusesBadNames) {
  // The failing cases target keep.txt, so the case that renames it must stay last or the earlier
  // checks would find the file gone.
  const TVLFile local = BothSides("keep.txt", "local");
  BothSides("taken.txt", "other");
  ServerFolder("Remote");
  const TVLFile remote = ServerFile("Remote\\old.txt", "remote");
  struct TCase {
    const char* name;
    int32_t id;
    std::string newName;
    std::function<void()> check;
    bool errorShown;
  };
  const TCase cases[] = {
      {"server-only file moves within its folder on the server", remote.id, "new.txt",
       [&] {
         EXPECT_EQ(ServerContent("Remote\\new.txt"), "remote");
         EXPECT_FALSE(LiveOnServer("Remote\\old.txt"));
       },
       false},
      {"an existing name is not replaced", local.id, "taken.txt",
       [&] {
         EXPECT_EQ(ReadFile(store.Full("taken.txt")), "other");
         EXPECT_EQ(ReadFile(store.Full("keep.txt")), "local");
         // A refused local rename writes a log line starting with this text.
         EXPECT_TRUE(Logged("DoRenameFile - Source: "));
         ASSERT_FALSE(Errors().empty());
         EXPECT_NE(Errors().back().find("\"keep.txt\" cannot be renamed to \"taken.txt\""),
                   std::string::npos)
             << Errors().back();
       },
       true},
      {"a path instead of a name", local.id, "../escape.txt",
       [&] {
         EXPECT_EQ(ReadFile(store.Full("keep.txt")), "local");
         // A name with a path part is refused before anything is written outside the storage
         // folder.
         EXPECT_FALSE(fs::exists(store.storage + "/../escape.txt"));
       },
       true},
      {"dot-dot", local.id, "..", [&] { EXPECT_EQ(ReadFile(store.Full("keep.txt")), "local"); },
       true},
      {"empty", local.id, "", [&] { EXPECT_EQ(ReadFile(store.Full("keep.txt")), "local"); }, true},
      {"a local file is renamed on the disk", local.id, "renamed.txt",
       [&] {
         EXPECT_EQ(ReadFile(store.Full("renamed.txt")), "local");
         EXPECT_FALSE(fs::exists(store.Full("keep.txt")));
       },
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is judged by whether the error list grew while it ran, not by its total length.
    const size_t errorsBefore = Errors().size();
    commands->DoRenameFile(c.id, c.newName);
    RunWaiting();
    c.check();
    EXPECT_EQ(Errors().size() > errorsBefore, c.errorShown);
  }
}

// ---- deleting ----

TEST_F(SyncCommandsTest, DeleteSendsLocalItemsToTheTrashAndServerOnlyOnesToTheRecycleBin) {
  // The space and the percent sign in the name check the encoding of the trash info's Path key.
  const TVLFile local = BothSides("doc 1%.txt", "precious");
  const TVLFolder localFolder = BothSidesFolder("Dir");
  BothSides("Dir\\inner.txt", "inner");
  const TVLFolder nested = BothSidesFolder("Dir\\Sub");
  const TVLFile remote = ServerFile("remote.txt", "remote");
  const int64_t callsBefore = service->Calls();
  // 987654 has no record; the final check for no errors shows that it is passed over without one.
  commands->DoDeleteFiles({local.id, remote.id, 987654});
  // A folder chosen with one inside it: the inner one goes with its parent.
  commands->DoDeleteFolders({localFolder.id, nested.id});
  RunWaiting();

  EXPECT_FALSE(fs::exists(store.Full("doc 1%.txt")));
  const std::string trash = TrashFolder();
  // Trashed items go under files/, and each one gets a .trashinfo file of the same name under
  // info/.
  EXPECT_EQ(ReadFile(trash + "/files/doc 1%.txt"), "precious");
  const std::string info = ReadFile(trash + "/info/doc 1%.txt.trashinfo");
  EXPECT_NE(info.find("\nPath=" + TrashPathEncode(store.Full("doc 1%.txt")) + "\n"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("%25"), std::string::npos) << "the Path key is percent-encoded";
  // The deletion date is written as YYYY-MM-DDThh:mm:ss on a line of its own.
  EXPECT_TRUE(std::regex_search(
      info, std::regex("\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")));
  EXPECT_EQ(ReadFile(trash + "/files/Dir/inner.txt"), "inner");
  // The whole folder moved into the trash with its file and with the chosen sub-folder inside it.
  EXPECT_FALSE(fs::exists(store.Full("Dir")));
  EXPECT_TRUE(fs::is_directory(trash + "/files/Dir/Sub"));
  EXPECT_FALSE(Logged("DoDeleteFolders - Source: ")) << "no failure";
  EXPECT_TRUE(LiveOnServer("doc 1%.txt")) << "the watcher carries local deletes, not the command";

  // A server-only file is marked deleted on the service while its content stays there.
  EXPECT_TRUE(DeletedOnServer("remote.txt"));
  EXPECT_EQ(ServerContent("remote.txt"), "remote") << "restorable";
  EXPECT_GT(service->Calls(), callsBefore);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(SyncCommandsTest, NothingIsTrashedIntoTheStorageFolder) {
  // A data home inside the storage folder is the only place a trash could be made.
  const std::string dataHome = store.storage + "/data";
  fs::create_directories(dataHome);
  ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);  // restored with the isolated home
  const TVLFile file = BothSides("doc.txt", "precious");
  const TVLFolder folder = BothSidesFolder("Dir");
  commands->DoDeleteFiles({file.id});
  commands->DoDeleteFolders({folder.id});
  RunWaiting();
  EXPECT_EQ(ReadFile(store.Full("doc.txt")), "precious");
  EXPECT_TRUE(fs::is_directory(store.Full("Dir")));
  EXPECT_FALSE(fs::exists(dataHome + "/Trash")) << "no trash is made in the storage folder";
  const auto errors = Errors();
  // Each command refuses, one error for the file and one for the folder, and both items stay on
  // the disk.
  ASSERT_EQ(errors.size(), 2u) << "each refused delete is shown";
  for (const auto& e : errors)
    EXPECT_NE(e.find("no usable trash outside the storage folder"), std::string::npos) << e;
}

// Only the first case, gone here and deleted on the server, is removed from the service; the case
// that is still on the disk stays in place there.
TEST_F(SyncCommandsTest, PermanentDeleteTouchesOnlyItemsGoneHereAndDeletedThere) {
  struct TCase {
    const char* name;
    std::function<TVLFile()> arrange;
    bool removed;
  };
  const TCase cases[] = {
      {"gone here, deleted there", [&] { return GoneLocally(ServerFile("a.txt", "a", true)); },
       true},
      {"live on the server only", [&] { return ServerFile("b.txt", "b"); }, false},
      {"here and deleted there",
       [&] {
         TVLFile f = BothSides("c.txt", "c");
         f.actual.Attrs |= attrDeleted;
         store.Store(f);
         return store.FileRecord(f.id);
       },
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TVLFile f = c.arrange();
    // The same busy pair is expected whether or not anything was removed.
    busyEvents.clear();
    commands->DoDeleteFilesPermanently({f.id});
    RunWaiting();
    EXPECT_EQ(!ServerAt(f.path).has_value(), c.removed);
    EXPECT_EQ(Busy(), (std::vector<std::pair<char, int>>{{'B', 14}, {'I', 14}}));
  }
  // A permanent delete never touches the local copy.
  EXPECT_EQ(ReadFile(store.Full("c.txt")), "c");
}

// Each case sends one command and then checks what it changed and the exact busy pairs it posted;
// a local folder creation and a folder rename post none.
TEST_F(SyncCommandsTest, ServerOnlyItemsChangeThroughManualActions) {
  const std::string saveAs = home.root() + "saved.txt";
  struct TCase {
    const char* name;
    std::function<void()> arrangeAndSend;
    std::function<void()> check;
    std::vector<std::pair<char, int>> busy;
  };
  const TCase cases[] = {
      {"new folder inside a server-only folder",
       [&] { commands->DoCreateFolder(ServerFolder("Remote").id, "New"); },
       [&] {
         EXPECT_TRUE(LiveOnServer("Remote\\New"));
         EXPECT_FALSE(fs::exists(store.Full("Remote")));
       },
       {{'B', 7}, {'I', 7}}},
      {"new folder inside a synced local folder",
       [&] { commands->DoCreateFolder(BothSidesFolder("Here").id, "Made"); },
       [&] {
         EXPECT_TRUE(fs::is_directory(store.Full("Here\\Made")));
         EXPECT_FALSE(ServerAt("Here\\Made")) << "the watcher carries it";
       },
       {}},
      {"rename of a server-only folder moves it within its parent",
       [&] {
         TVLFolder f = ServerFolder("Old");
         ServerFile("Old\\in.txt", "in");
         commands->DoRenameFolder(f.id, "Renamed");
       },
       [&] {
         EXPECT_EQ(ServerContent("Renamed\\in.txt"), "in");
         EXPECT_FALSE(LiveOnServer("Old"));
       },
       {}},
      {"restore of a file gone here and deleted there",
       [&] {
         // Agreed as deleted: what the list shows as Deleted.
         TVLFile f = GoneLocally(ServerFile("back.txt", "back", true));
         // Copying the server's side into the synced side makes both agree on a deleted file, the
         // state the list shows as Deleted.
         f.synced = f.actual;
         store.Store(f);
         // The restore command needs a classified state, so the case stops here if the record is
         // still unknown.
         ASSERT_NE(store.FileRecord(f.id).state, ssUnknown);
         commands->DoRestoreFiles({f.id});
       },
       [&] { EXPECT_TRUE(LiveOnServer("back.txt")); },
       {{'B', 19}, {'I', 19}}},
      {"download as",
       [&] { commands->DoDownloadFileAs(ServerFile("copy.txt", "a copy").id, saveAs); },
       [&] { EXPECT_EQ(ReadFile(saveAs), "a copy"); },
       {{'B', 16}, {'I', 16}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    busyEvents.clear();
    c.arrangeAndSend();
    RunWaiting();
    c.check();
    EXPECT_EQ(Busy(), c.busy);
    EXPECT_TRUE(Errors().empty()) << Errors().front();
  }
}

TEST_F(SyncCommandsTest, CreateFolderRefusesNamesThatAreNoSingleName) {
  const TVLFolder here = BothSidesFolder("Here");
  // None of these is a single usable name: empty, the two dot names, and names holding a slash or
  // a backslash.
  const std::string names[] = {"", ".", "..", "a/b", "../../out", "a\\b"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const size_t before = Errors().size();
    commands->DoCreateFolder(here.id, name);
    RunWaiting();
    // Every refused name shows exactly one error.
    EXPECT_EQ(Errors().size(), before + 1);
  }
  // Nothing was created inside the folder, and no path part reached outside the storage folder.
  EXPECT_TRUE(fs::is_empty(store.Full("Here")));
  EXPECT_FALSE(fs::exists(home.root() + "out"));
}

// ---- queueing ----

TEST_F(SyncCommandsTest, RefreshProgressRequestsCollapse) {
  // Consecutive progress refreshes become one waiting command. "P P V P" leaves three: the first
  // two merge, the view refresh stands apart, and the last one cannot merge across it.
  struct TCase {
    const char* name;
    std::function<void(TSyncCommands&)> send;
    size_t waiting;
  };
  const TCase cases[] = {
      {"many in a row",
       [](TSyncCommands& c) {
         for (int i = 0; i < 10; ++i) c.RefreshProgress();
       },
       1},
      {"split by another command",
       [](TSyncCommands& c) {
         c.RefreshProgress();
         c.RefreshProgress();
         c.RefreshView();
         c.RefreshProgress();
       },
       3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the waiting commands, so each case counts only what it sends.
    commands->Clear();
    c.send(*commands);
    EXPECT_EQ(commands->Waiting(), c.waiting);
  }
}

TEST_F(SyncCommandsTest, ASecondSearchCancelsTheFirstAndDropsWaitingCommands) {
  for (int i = 0; i < 6; ++i) {
    // Six folders, each holding one match file, so a search for "match" reports progress more than
    // once.
    store.SyncedFolder("F" + std::to_string(i));
    store.SyncedFile("F" + std::to_string(i) + "\\match" + std::to_string(i) + ".txt", "m");
  }
  commands->DoSearch("match");
  // While the first search runs, the user types again; other commands were waiting.
  bool sent = false;
  // Fires on the first real progress of the first search; the flag keeps it to one pair of new
  // commands.
  view.onProgress = [&](int) {
    if (sent) return;
    sent = true;
    commands->RefreshView();
    // The differing case shows that the match ignores case: "MATCH3" finds match3.txt.
    commands->DoSearch("MATCH3");
  };
  RunOne();
  EXPECT_TRUE(sent);
  EXPECT_NE(commands->SearchState(), TSyncCommands::ssSearchResults) << "the first search stopped";
  EXPECT_TRUE(view.results.empty() || view.results.back() == -1);
  // The second search stopped the first and dropped the view refresh sent just before it.
  ASSERT_EQ(commands->Waiting(), 1u) << "only the new search waits";
  view.onProgress = nullptr;
  RunWaiting();
  EXPECT_EQ(commands->SearchState(), TSyncCommands::ssSearchResults);
  ASSERT_FALSE(view.results.empty());
  EXPECT_EQ(view.results.back(), 1);
  ASSERT_EQ(commands->Items().size(), 1u);
  EXPECT_EQ(commands->Items().begin()->second.Name, "match3.txt");
}

// A new search drops view commands that are waiting, older searches included, and keeps the
// item-changing ones in the order they were sent, with the new search queued last.
TEST_F(SyncCommandsTest, ANewSearchDropsOnlyWaitingViewCommands) {
  const int32_t missing = 999999;
  struct TCase {
    std::function<void(TSyncCommands&)> send;
    uint8_t kind;
    bool kept;
  };
  const TCase cases[] = {
      {[](TSyncCommands& c) { c.RefreshView(); }, sckRefreshView, false},
      {[](TSyncCommands& c) { c.RefreshProgress(); }, sckRefreshProgress, false},
      {[&](TSyncCommands& c) { c.DoOpenFile(missing); }, sckOpenFile, true},
      {[&](TSyncCommands& c) { c.DoAddFiles(missing, {"/nonexistent"}); }, sckAddFiles, true},
      {[&](TSyncCommands& c) { c.DoCreateFolder(missing, "x"); }, sckCreateFolder, true},
      {[&](TSyncCommands& c) { c.DoRenameFile(missing, "x"); }, sckRenameFile, true},
      {[&](TSyncCommands& c) { c.DoRenameFolder(missing, "x"); }, sckRenameFolder, true},
      {[&](TSyncCommands& c) { c.DoDeleteFiles({missing}); }, sckDeleteFiles, true},
      {[&](TSyncCommands& c) { c.DoDeleteFolders({missing}); }, sckDeleteFolders, true},
      {[&](TSyncCommands& c) { c.DoDeleteFilesPermanently({missing}); },
       sckDeleteFilesPermanently, true},
      {[&](TSyncCommands& c) { c.DoDeleteFoldersPermanently({missing}); },
       sckDeleteFoldersPermanently, true},
      {[&](TSyncCommands& c) { c.DoDownloadFileAs(missing, "/tmp/x"); }, sckDownloadFileAs, true},
      {[&](TSyncCommands& c) { c.RefreshFileRows({missing}); }, sckRefreshFileRows, false},
      {[&](TSyncCommands& c) { c.RefreshFolderRows({missing}); }, sckRefreshFolderRows, false},
      {[&](TSyncCommands& c) { c.DoRestoreFiles({missing}); }, sckRestoreFiles, true},
      {[&](TSyncCommands& c) { c.DoRestoreFolders({missing}); }, sckRestoreFolders, true},
      {[](TSyncCommands& c) { c.DoSearch("old"); }, sckSearch, false},
      {[](TSyncCommands& c) { c.GoBack(); }, sckGoBack, false},
      {[](TSyncCommands& c) { c.GoForward(); }, sckGoForward, false},
      {[&](TSyncCommands& c) { c.OpenFolder(missing); }, sckOpenFolder, false},
      {[&](TSyncCommands& c) { c.NavigateTo(missing); }, sckNavigateTo, false},
  };
  std::vector<int> expected;
  for (const TCase& c : cases) {
    c.send(*commands);
    // The expected kinds are collected in the order they were sent, so the check below also proves
    // that their order is kept.
    if (c.kept) expected.push_back(c.kind);
  }
  expected.push_back(sckSearch);
  commands->DoSearch("new");
  std::vector<int> kinds;
  TSyncAction a;
  while (commands->TakeNext(a)) kinds.push_back(a.Kind);
  EXPECT_EQ(kinds, expected) << "item changes wait in their order, the new search last";
  ASSERT_FALSE(a.Texts.empty());
  EXPECT_EQ(a.Texts[0], "new");

  // A rename sent just before a search still happens.
  const TVLFile local = BothSides("before.txt", "b");
  // Sent just before a search, the rename is kept in the queue and run.
  commands->DoRenameFile(local.id, "after.txt");
  commands->DoSearch("after");
  RunWaiting();
  EXPECT_EQ(ReadFile(store.Full("after.txt")), "b");
  EXPECT_FALSE(fs::exists(store.Full("before.txt")));
}

// ---- rows ----

TEST_F(SyncCommandsTest, RefreshProgressUpdatesTheRowOfTheRunningTransfer) {
  const TVLFolder up = BothSidesFolder("Up");
  // 3 MiB of data, so the upload is still running while both rows are checked.
  WriteFile(store.Full("Up\\new.bin"), std::string(3 << 20, 'n'));
  const TVLFile file = store.FileRecord(store.Scan("Up\\new.bin", false));
  ASSERT_FALSE(ActualExists(file));
  ref::TFault slow;
  slow.delayMs = 3000;
  service->AddFault("Upload", slow, 100);
  // The upload is queued directly, and the test waits until the queue reports it in progress for
  // this very file.
  queue->Add(std::make_unique<TVLActUploadFile>(*server, *store.mgr, *store.db, file, false));
  TProcessingActionInfo info;
  ASSERT_TRUE(dispatcher.ProcessUntil(
      [&] {
        return queue->GetProcessingInfo(info) && info.State == asInProgress &&
               info.ItemId == file.id;
      },
      20000));
  struct TCase {
    const char* name;
    int32_t shownFolder;
    TShellKey row;  // the row that shows the progress
  };
  const TCase cases[] = {
      {"the file's own row", up.id, {file.id, false}},
      {"the row of the folder it is in", 0, {up.id, true}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Shows the folder holding the file, or the root, where the running transfer shows on the row
    // of the folder containing it.
    commands->OpenFolder(c.shownFolder);
    RunWaiting();
    view.updates.clear();
    commands->RefreshProgress();
    RunWaiting();
    ASSERT_EQ(view.updates.size(), 1u);
    ASSERT_EQ(view.updates[0].first.size(), 1u);
    EXPECT_EQ(KeyOf(view.updates[0].first[0]), c.row);
    EXPECT_TRUE(IsProgressState(view.updates[0].first[0].ItemState))
        << int(view.updates[0].first[0].ItemState);
  }
  queue->Suspend();  // cancels the upload
  // Resuming leaves the queue running again before TearDown shuts it down.
  queue->Resume();
}

TEST_F(SyncCommandsTest, ChangeNotificationsTouchOnlyShownRows) {
  const TVLFolder a = BothSidesFolder("A");
  const TVLFile inA = BothSides("A\\shown.txt", "1");
  BothSidesFolder("B");
  const TVLFile inB = BothSides("B\\hidden.txt", "2");
  const TVLFolder sub = BothSidesFolder("A\\Sub");
  commands->OpenFolder(a.id);
  RunWaiting();
  ASSERT_EQ(commands->CurrentFolderId(), a.id);
  // The shown folder holds only shown.txt and Sub.
  ASSERT_EQ(commands->Items().size(), 2u);
  EXPECT_EQ(commands->Items().at({inA.id, false}).ItemState, isSynced);

  struct TCase {
    const char* name;
    std::function<void()> notify;
    std::optional<TShellKey> updated;
  };
  const TCase cases[] = {
      {"a file of another folder", [&] { commands->OnFileChanged(store.FileRecord(inB.id)); },
       std::nullopt},
      {"a file of the shown folder", [&] { commands->OnFileChanged(store.FileRecord(inA.id)); },
       TShellKey{inA.id, false}},
      {"a child folder", [&] { commands->OnFolderChanged(store.FolderRecord(sub.id), false); },
       TShellKey{sub.id, true}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    view.updates.clear();
    // Each notification must return within ten seconds; a notification about a row that is not
    // shown sends no update.
    ASSERT_TRUE(EndsWithin(10000, c.notify));
    if (!c.updated) {
      EXPECT_TRUE(view.updates.empty());
    } else {
      ASSERT_EQ(view.updates.size(), 1u);
      ASSERT_EQ(view.updates[0].first.size(), 1u);
      EXPECT_EQ(KeyOf(view.updates[0].first[0]), *c.updated);
    }
  }
  // The shown folder's content changed: a refresh is asked for.
  commands->Clear();
  ASSERT_TRUE(
      EndsWithin(10000, [&] { commands->OnFolderChanged(store.FolderRecord(a.id), true); }));
  EXPECT_EQ(commands->Waiting(), 1u);
}

TEST_F(SyncCommandsTest, NavigationKeepsHistoryAndBreadcrumb) {
  const TVLFolder a = BothSidesFolder("A");
  const TVLFolder b = BothSidesFolder("A\\B");
  // Three opens in a row build a history of root, A and A\B.
  commands->OpenFolder(0);
  commands->OpenFolder(a.id);
  commands->OpenFolder(b.id);
  RunWaiting();
  ASSERT_FALSE(view.crumbs.empty());
  std::vector<std::string> names;
  for (const auto& e : view.crumbs.back()) names.push_back(e.Path);
  EXPECT_EQ(names, (std::vector<std::string>{"", "A", "A\\B"}));
  EXPECT_TRUE(view.back);
  EXPECT_FALSE(view.forward);
  commands->GoBack();
  RunWaiting();
  EXPECT_EQ(commands->CurrentFolderId(), a.id);
  EXPECT_TRUE(view.forward);
  commands->GoForward();
  RunWaiting();
  EXPECT_EQ(commands->CurrentFolderId(), b.id);
  // A folder that exists nowhere is not shown.
  commands->OpenFolder(123456);
  RunWaiting();
  EXPECT_EQ(commands->CurrentFolderId(), b.id);

  // The breadcrumb's arrow lists the visible sub-folders through the caller's connection.
  BothSidesFolder("A\\C");
  TVLFolder gone = BothSidesFolder("A\\Gone");
  // Absent on both the local and the server side, so it is not among the visible sub-folders.
  gone.local = {};
  gone.local.Valid = true;
  gone.actual = {};
  gone.actual.Valid = true;
  store.Store(gone);
  // The sub-folders are read through this clone, the caller's own connection, rather than the
  // host's.
  auto own = store.db->Clone();
  std::vector<std::pair<std::string, int32_t>> subs;
  commands->GetSubFolders(a.id, *own, subs);
  // Sorted first, so the comparison does not depend on the order the listing returns.
  std::sort(subs.begin(), subs.end());
  EXPECT_EQ(subs, (std::vector<std::pair<std::string, int32_t>>{
                      {"B", b.id}, {"C", store.db->FindFolderId(0, "A\\C")}}));
}

// ---- the queue around commands ----

TEST_F(SyncCommandsTest, TheQueueIsResumedOnEveryWayOut) {
  const TVLFile anchor = store.SyncedFile("anchor.txt", "a");
  const int32_t missing = 999999;
  struct TCase {
    const char* name;
    std::function<void(TSyncCommands&)> send;
  };
  // Each case ends early: a missing item, a bad name or a path that does not exist.
  const TCase cases[] = {
      {"open", [&](TSyncCommands& c) { c.DoOpenFile(missing); }},
      {"add", [&](TSyncCommands& c) { c.DoAddFiles(missing, {"/nonexistent"}); }},
      {"create folder", [&](TSyncCommands& c) { c.DoCreateFolder(missing, "x"); }},
      {"create folder with a bad name", [&](TSyncCommands& c) { c.DoCreateFolder(0, "a/b"); }},
      {"rename file", [&](TSyncCommands& c) { c.DoRenameFile(missing, "x"); }},
      {"rename file with a bad name", [&](TSyncCommands& c) { c.DoRenameFile(anchor.id, ".."); }},
      {"rename folder", [&](TSyncCommands& c) { c.DoRenameFolder(missing, "x"); }},
      {"delete", [&](TSyncCommands& c) { c.DoDeleteFiles({missing}); }},
      {"delete folders", [&](TSyncCommands& c) { c.DoDeleteFolders({missing}); }},
      {"delete permanently", [&](TSyncCommands& c) { c.DoDeleteFilesPermanently({missing}); }},
      {"delete folders permanently",
       [&](TSyncCommands& c) { c.DoDeleteFoldersPermanently({missing}); }},
      {"download as", [&](TSyncCommands& c) { c.DoDownloadFileAs(missing, "/tmp/x"); }},
      {"restore", [&](TSyncCommands& c) { c.DoRestoreFiles({missing}); }},
      {"restore folders", [&](TSyncCommands& c) { c.DoRestoreFolders({missing}); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    busyEvents.clear();
    c.send(*commands);
    RunWaiting();
    // Whatever the queue is given now runs: no suspension was left behind.
    const int finished = queue->FinishedCount();
    queue->Add(std::make_unique<TNoopAction>(*store.mgr, *store.db, anchor));
    // A no-op action must finish within ten seconds; if a command left the queue suspended it
    // would not run.
    EXPECT_TRUE(dispatcher.ProcessUntil([&] { return queue->FinishedCount() > finished; }, 10000));
    // Finished actions are freed so each case's count starts from what remains.
    queue->FreeFinished();
    int balance = 0;
    // Every busy must be matched by an idle, whatever the kind.
    for (const auto& [what, kind] : Busy()) balance += what == 'B' ? 1 : -1;
    EXPECT_EQ(balance, 0) << "the progress dialog is closed again";
  }
}

TEST_F(SyncCommandsTest, OpenFileDownloadsAServerOnlyFileFirst) {
  store.SyncedFolder("");
  TVLFolder root = Root();
  // The root is set to sync, so a file opened from it is downloaded into the storage folder first.
  root.sync = true;
  store.Store(root);
  const TVLFile remote = ServerFile("far.txt", "from the server");
  commands->DoOpenFile(remote.id);
  RunWaiting();
  EXPECT_EQ(ReadFile(store.Full("far.txt")), "from the server");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], store.Full("far.txt"));
  // The log shows the opened path and that the file existed once it was downloaded.
  EXPECT_TRUE(Logged("DoOpenFile - Source: " + store.Full("far.txt") + "; FileExists: True"));
}

TEST_F(SyncCommandsTest, CancelCommandStopsTheRunningManualAction) {
  const TVLFolder remote = ServerFolder("Remote");
  const std::string outside = home.root() + "outside/";
  fs::create_directories(outside);
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    // Five files of 1 MiB each, with every upload slowed to 8000 ms, so the cancel arrives while
    // the first one is still being sent.
    WriteFile(outside + "f" + std::to_string(i), std::string(1 << 20, 'c'));
    paths.push_back(outside + "f" + std::to_string(i));
  }
  ref::TFault slow;
  slow.delayMs = 8000;
  service->AddFault("Upload", slow, 100);
  const int startsBefore = CountLogged("AddFile");
  commands->DoAddFiles(remote.id, paths);
  std::atomic<bool> ended{false};
  // Commands run on a thread of their own while the test thread serves the main thread through the
  // dispatcher.
  std::thread runner([&] {
    TSyncAction a;
    while (commands->TakeNext(a)) commands->Run(a);
    ended = true;
  });
  // Waits until an upload has started before sending the cancel.
  dispatcher.ProcessUntil([&] { return CountLogged("AddFile") > startsBefore; }, 20000);
  commands->CancelCommand();
  EXPECT_TRUE(dispatcher.ProcessUntil([&] { return ended.load(); }, 5000))
      << "the command ended on the cancel";
  // Waits up to a minute more, so that the runner has ended before join even when the check above
  // failed.
  dispatcher.ProcessUntil([&] { return ended.load(); }, 60000);
  runner.join();
  // The message is built only on a failure, when the list is not empty.
  EXPECT_TRUE(Errors().empty()) << "a cancelled command shows no error: " << Errors().front();
  int uploaded = 0;
  for (int i = 0; i < 5; ++i) uploaded += LiveOnServer("Remote\\f" + std::to_string(i));
  // Files queued after the cancel never reach the service, so fewer than five are live there.
  EXPECT_LT(uploaded, 5) << "the files after the cancel were not sent";
}

}  // namespace
