// The server folder actions against the reference service over loopback HTTPS, with a real
// state database: single-folder uploads, updates, deletes and restores, new folders, and the
// tree actions that copy, move and delete whole folders, stopped half way and run again.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <optional>

#include "refservice/RefStore.h"
#include "sync/ServerFileActionsUnit.h"
#include "sync/ServerFolderActionsUnit.h"
#include "tests/server/ServerFixture.h"
#include "tests/sync/ActionFixture.h"

using namespace varnel;
using namespace varnel::test;

namespace {

class FolderActionsTest : public ::testing::Test, public TServiceFixture {
 protected:
  // Base classes are built before members, so `home` from TServiceFixture already exists when this
  // store is rooted in it.
  TActionStore store{home.root()};
  // Factory for child actions, made in SetUp once logged in; Run and the cancel test hand it to
  // every action before Execute, so tree actions get their children from it.
  TVLChildActions children;

  void SetUp() override {
    // A failed login is a fatal failure inside SetUp, so gtest skips the test body rather than
    // running actions against a service it cannot reach.
    ASSERT_TRUE(LogIn());
    children = MakeFolderChildActions(*server, *store.mgr);
    // The storage folder as the first listing leaves it: present on the server.
    TVLFolder root = Root();
    root.actual.Valid = root.actual.Exists = true;
    store.Store(root);
  }
  void TearDown() override {
    // The last 40 log lines go to stderr only for a failed test, so passing runs stay quiet but a
    // failure shows what the actions logged.
    if (HasFailure()) std::cerr << LogTail(40);
  }

  // Puts the folder on the reference service, then applies a matching server listing entry to the
  // state database, so server and record agree. The name is the text after the last backslash:
  // "S\\inner" gives "inner", and "Target" has none, so npos leads to substr(0), the whole string.
  TVLFolder ServerFolder(const std::string& rel, bool deleted = false) {
    PutOnServer(rel, true, "", deleted);
    TVLFolderInfo info{true, true, static_cast<TVLAttrs>(deleted ? attrDeleted : 0), 45000.25,
                       rel.substr(rel.rfind('\\') == std::string::npos ? 0 : rel.rfind('\\') + 1)};
    TVLFolder f;
    // The record is read back only after the batch is committed, so FolderRecord sees what
    // ApplyServerFolder wrote.
    TDBBatch batch(*store.mgr, *store.db);
    // ParentId needs the parent's record, so a parent must be made before its children, as Source
    // does with the root and "inner" before the files.
    store.mgr->ApplyServerFolder(*store.db, 0, f, info, rel, false, false, ParentId(rel));
    batch.Commit();
    return store.FolderRecord(store.db->FindFolderId(0, rel));
  }
  TVLFile ServerFile(const std::string& rel, const std::string& content, bool deleted = false) {
    PutOnServer(rel, false, content, deleted);
    // The archive attribute is always set; attrDeleted is added for an item that starts in the
    // recycle bin. The size and Md5 come from the same content that was put on the server.
    TVLFileInfo info{true, true, Md5(content), static_cast<int64_t>(content.size()),
                     static_cast<TVLAttrs>(attrArchive | (deleted ? attrDeleted : 0)), 45000.25, 45001.5,
                     rel.substr(rel.rfind('\\') == std::string::npos ? 0 : rel.rfind('\\') + 1)};
    TVLFile f;
    TDBBatch batch(*store.mgr, *store.db);
    store.mgr->ApplyServerFile(*store.db, 0, f, NowUtc(), info, rel, false, false, ParentId(rel));
    batch.Commit();
    return store.FileRecord(store.db->FindFileId(0, rel));
  }
  // Gone here: what the user sees as deleted when the server's side is in its recycle bin.
  TVLFolder GoneLocally(TVLFolder r) {
    r.local = {};
    r.local.Valid = true;
    store.Store(r);
    return store.FolderRecord(r.id);
  }
  TVLFile GoneLocally(TVLFile r) {
    r.local = {};
    r.local.Valid = true;
    store.Store(r);
    return store.FileRecord(r.id);
  }
  // The parent is the path up to the last backslash, or "" for a top-level name, which is the
  // storage root: "S\\inner\\deep.txt" gives "S\\inner", "D" gives "".
  int32_t ParentId(const std::string& rel) {
    const auto slash = rel.rfind('\\');
    return store.db->FindFolderId(0, slash == std::string::npos ? "" : rel.substr(0, slash));
  }
  TVLFolder Folder(const std::string& rel) { return store.FolderRecord(store.db->FindFolderId(0, rel)); }
  TVLFolder Root() { return Folder(""); }

  // The limit is checked with EXPECT, not ASSERT, so an action that hangs is reported and the test
  // still reads the state it reached.
  TVLActionState Run(TVLAction& action) {
    action.Children = &children;
    EXPECT_TRUE(EndsWithin(120000, [&] { action.Execute(); }));
    return action.State();
  }
  bool Logged(const std::string& text) {
    for (const auto& line : GetLogLines(true))
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Requests the reference service has received; tests take the difference around an action to
  // count what it sent.
  int64_t Calls() { return service->Calls(); }
};

// ---- single folder ----

TEST_F(FolderActionsTest, AutomaticDeleteNeedsAFolderEmptyOnTheServer) {
  // `content` puts children into the folder on the server; `empty` says whether the automatic
  // delete may go ahead without the user's command.
  struct TCase {
    const char* name;
    std::function<void(const std::string&)> content;
    bool empty;
  };
  const TCase cases[] = {
      {"live file", [&](const std::string& f) { ServerFile(f + "\\a.txt", "a"); }, false},
      {"live sub-folder", [&](const std::string& f) { ServerFolder(f + "\\sub"); }, false},
      {"only deleted items",
       [&](const std::string& f) {
         ServerFile(f + "\\old.txt", "o", true);
         ServerFolder(f + "\\oldsub", true);
       },
       true},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, F1, F2, F3, so items from one case never appear in another's
    // folder.
    const std::string rel = "F" + std::to_string(++n);
    TVLFolder f = ServerFolder(rel);
    c.content(rel);
    // Reloaded before being marked gone, because `f` was read before its children were added.
    f = GoneLocally(store.FolderRecord(f.id));
    const int64_t before = Calls();
    TVLActDeleteFolder automatic(*server, *store.mgr, *store.db, f, false);
    if (!c.empty) {
      EXPECT_EQ(Run(automatic), asError);
      // The refusal comes from the state database alone: not one request reaches the service
      // before the folder is found not empty.
      EXPECT_EQ(Calls(), before) << "nothing sent";
      EXPECT_TRUE(automatic.ErrorFatal);
      EXPECT_EQ(automatic.ErrorText, FSErrorText(fseFolderNotEmpty));
      EXPECT_TRUE(LiveOnServer(rel));
      EXPECT_TRUE(Logged("DeleteFolder Folder not empty "));
      // The user's command empties it child by child, then deletes it.
      TVLActDeleteCompleteFolder command(*server, *store.mgr, *store.db, store.FolderRecord(f.id));
      EXPECT_EQ(Run(command), asDone);
    } else {
      EXPECT_EQ(Run(automatic), asDone);
    }
    // Both paths must end with the folder in the recycle bin. Each recorded child must be there
    // too: added by the command in the non-empty cases, already there in the deleted-items case.
    EXPECT_TRUE(DeletedOnServer(rel));
    std::vector<TVLFolder> subs;
    std::vector<TVLFile> files;
    store.db->GetSubFolders(f.id, subs);
    store.db->GetFiles(f.id, files);
    for (const auto& s : subs) EXPECT_TRUE(DeletedOnServer(s.path)) << s.path << " kept in the recycle bin";
    for (const auto& s : files) EXPECT_TRUE(DeletedOnServer(s.path)) << s.path << " kept in the recycle bin";
    EXPECT_TRUE(ActualDeleted(store.FolderRecord(f.id)));
  }
}

// Each case builds its action in `arrange`, runs it to asDone, and hands it to `check`. All cases
// share one fixture, so each uses its own folder names.
TEST_F(FolderActionsTest, SingleFolderFormsReachTheServerAndTheRecord) {
  struct TCase {
    const char* name;
    std::function<std::unique_ptr<TVLAction>()> arrange;
    std::function<void(TVLAction&)> check;
  };
  const TCase cases[] = {
      {"upload, with a parent missing on the server",
       [&]() -> std::unique_ptr<TVLAction> {
         std::filesystem::create_directories(store.Full("Up\\Inner"));
         TVLFolder inner = store.FolderRecord(store.Scan("Up\\Inner", true));
         // Both the parent and the inner folder get an empty but valid actual side, so neither is
         // known on the server and the upload must create "Up" before "Up\\Inner".
         for (int32_t id : {inner.parentId, inner.id}) {
           TVLFolder r = store.FolderRecord(id);
           r.actual = {};
           r.actual.Valid = true;
           store.Store(r);
         }
         return std::make_unique<TVLActUploadFolder>(*server, *store.mgr, *store.db, store.FolderRecord(inner.id),
                                                     false);
       },
       [&](TVLAction& a) {
         EXPECT_TRUE(LiveOnServer("Up")) << "the parent was uploaded first";
         EXPECT_TRUE(LiveOnServer("Up\\Inner"));
         TVLFolder r = store.FolderRecord(a.ItemId);
         EXPECT_TRUE(ActualLive(r));
         // After the upload the synced side must equal the actual side, so nothing is left to do
         // for this folder.
         EXPECT_EQ(r.synced, r.actual);
       }},
      {"update sends the local attributes",
       [&]() -> std::unique_ptr<TVLAction> {
         TVLFolder f = ServerFolder("Attr");
         // Local differs from actual only by the hidden attribute, and synced equals actual, so
         // the update has only the local attributes to send.
         f.local = f.actual;
         f.local.Attrs = attrHidden;
         f.synced = f.actual;
         store.Store(f);
         return std::make_unique<TVLActUpdateFolder>(*server, *store.mgr, *store.db, store.FolderRecord(f.id), false);
       },
       [&](TVLAction&) {
         EXPECT_TRUE(ServerAt("Attr")->attrs & attrHidden);
         EXPECT_FALSE(ServerAt("Attr")->Deleted());
       }},
      {"restore brings a deleted folder back",
       [&]() -> std::unique_ptr<TVLAction> {
         // The folder starts in the server's recycle bin and is gone locally, the state a restore
         // works from.
         return std::make_unique<TVLActRestoreFolder>(*server, *store.mgr, *store.db,
                                                      GoneLocally(ServerFolder("Bin", true)), true);
       },
       [&](TVLAction& a) {
         EXPECT_TRUE(LiveOnServer("Bin"));
         EXPECT_TRUE(ActualLive(store.FolderRecord(a.ItemId)));
       }},
      {"permanent delete removes it there and the empty folder here",
       [&]() -> std::unique_ptr<TVLAction> {
         // A deleted server folder with an empty local directory: the permanent delete must remove
         // the server entry, the local directory and the record's presence everywhere.
         TVLFolder f = ServerFolder("Gone", true);
         std::filesystem::create_directories(store.Full("Gone"));
         return std::make_unique<TVLActDeletePermanentFolder>(*server, *store.mgr, *store.db, f, true);
       },
       [&](TVLAction& a) {
         EXPECT_FALSE(ServerAt("Gone"));
         EXPECT_FALSE(FSDirectoryExists(store.Full("Gone")));
         EXPECT_FALSE(ExistsAnywhere(store.FolderRecord(a.ItemId)));
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto action = c.arrange();
    EXPECT_EQ(Run(*action), asDone);
    c.check(*action);
  }
}

// Every case adds a child of "Target" with attrHidden as the creator's attributes, checked against
// the server and the record.
TEST_F(FolderActionsTest, AddFolder) {
  ServerFolder("Target");
  const int32_t target = Folder("Target").id;
  struct TCase {
    const char* name;
    const char* folderName;
    std::function<void()> arrange;
    TVLActionState expected;
    std::function<void(TVLActAddFolder&, int64_t calls)> check;
  };
  const TCase cases[] = {
      {"forbidden character", "a:b", [] {}, asError,
       [&](TVLActAddFolder& a, int64_t calls) {
         // A name with a forbidden character is rejected before any request and writes no record:
         // FindFolderId returns -1.
         EXPECT_EQ(calls, 0);
         EXPECT_EQ(a.ErrorText, FSErrorText(fseInvalidName));
         EXPECT_TRUE(a.ErrorFatal);
         EXPECT_EQ(store.db->FindFolderId(0, "Target\\a:b"), -1) << "nothing written";
       }},
      {"new, with the creator's attributes", "New", [] {}, asDone,
       [&](TVLActAddFolder& a, int64_t) {
         ASSERT_TRUE(LiveOnServer("Target\\New"));
         EXPECT_TRUE(ServerAt("Target\\New")->attrs & attrHidden);
         TVLFolder r = Folder("Target\\New");
         EXPECT_EQ(r.id, a.FolderRecord.id);
         EXPECT_TRUE(ActualLive(r));
         EXPECT_EQ(r.actual.Attrs, attrHidden) << "recorded as sent";
         EXPECT_EQ(r.parentId, target);
       }},
      {"onto an existing record", "There",
       [&] {
         // Known to the database (a local folder not yet uploaded), not to the server.
         std::filesystem::create_directories(store.Full("Target\\There"));
         // Scan creates a record for the local folder. The add must reuse that record and send
         // only the one UploadDir request.
         store.Scan("Target\\There", true);
       },
       asDone,
       [&](TVLActAddFolder& a, int64_t calls) {
         EXPECT_EQ(a.FolderRecord.id, store.db->FindFolderId(0, "Target\\There")) << "the record found is used";
         EXPECT_EQ(calls, 1) << "one UploadDir";
         EXPECT_TRUE(LiveOnServer("Target\\There"));
         EXPECT_TRUE(ActualLive(Folder("Target\\There")));
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // `before` is taken after construction, so the count passed to `check` covers Run alone.
    TVLActAddFolder add(*server, *store.mgr, *store.db, attrHidden, false, false, c.folderName, target);
    const int64_t before = Calls();
    EXPECT_EQ(Run(add), c.expected);
    c.check(add, Calls() - before);
  }
}

// ---- trees ----

// Source "S" (a sub-folder with a file, three files) and an empty target "D", on the server only.
class TreeTest : public FolderActionsTest {
 protected:
  // "inner\\deep.txt" can be made by ServerFile because Source creates the "inner" folder before
  // it walks this list, so ParentId finds its record.
  const std::vector<std::pair<std::string, std::string>> kFiles = {
      {"inner\\deep.txt", "deep content"}, {"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}};
  void SetUp() override {
    FolderActionsTest::SetUp();
    Source("S");
    ServerFolder("D");
  }
  void Source(const std::string& root) {
    ServerFolder(root);
    ServerFolder(root + "\\inner");
    for (const auto& [rel, content] : kFiles) ServerFile(root + "\\" + rel, content);
  }
  // Each file under "D\\S" must be live on the server with its content, and recorded live with the
  // same Md5.
  void ExpectTargetHoldsEverything() {
    for (const auto& [rel, content] : kFiles) {
      EXPECT_TRUE(LiveOnServer("D\\S\\" + rel)) << rel;
      EXPECT_EQ(ServerContent("D\\S\\" + rel), content) << rel;
      TVLFile r = store.FileRecord(store.db->FindFileId(0, "D\\S\\" + rel));
      EXPECT_TRUE(ActualLive(r)) << rel;
      EXPECT_EQ(r.actual.Md5, Md5(content)) << rel;
    }
  }
  void ExpectSourceAsItWas() {
    EXPECT_TRUE(LiveOnServer("S"));
    for (const auto& [rel, content] : kFiles) {
      EXPECT_EQ(ServerContent("S\\" + rel), content) << rel;
      EXPECT_TRUE(LiveOnServer("S\\" + rel)) << rel;
      EXPECT_TRUE(ActualLive(store.FileRecord(store.db->FindFileId(0, "S\\" + rel)))) << rel;
    }
  }
  // Moved files stay in the source's recycle bin with their content, unlike a permanent delete.
  void ExpectSourceMoved() {
    EXPECT_TRUE(DeletedOnServer("S")) << "the emptied source goes into the recycle bin";
    EXPECT_TRUE(ActualDeleted(Folder("S")));
    for (const auto& [rel, content] : kFiles) {
      EXPECT_TRUE(DeletedOnServer("S\\" + rel)) << rel << " moved";
      EXPECT_EQ(ServerContent("S\\" + rel), content) << rel;
    }
  }
};

TEST_F(TreeTest, MoveEmptiesAndDeletesTheSourceCopyLeavesItAlone) {
  // Copy runs first and fills "D\\S". The move then merges into that target, whose files already
  // have the same content, and must still finish and bin the source.
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    std::unique_ptr<TVLAction> a;
    if (move) a = std::make_unique<TVLActMoveFolder>(*server, *store.mgr, *store.db, "S", Folder("D"), Folder("S"));
    else a = std::make_unique<TVLActCopyFolder>(*server, *store.mgr, *store.db, "S", Folder("D"), Folder("S"));
    EXPECT_EQ(Run(*a), asDone);
    ExpectTargetHoldsEverything();
    if (move) ExpectSourceMoved();
    else ExpectSourceAsItWas();
  }
}

TEST_F(TreeTest, AListingCanMergeBetweenTwoChildren) {
  // The copy calls UploadDir twice (S, inner), then CopyFile for deep, a, b and c.
  constexpr int64_t kTreeCalls = 6;
  // Each CopyFile answer is delayed by 300, so the first file copy is still waiting when the
  // listing thread asks for the lock.
  ref::TFault slow;
  slow.delayMs = 300;
  service->AddFault("CopyFile", slow);
  const int64_t base = Calls();
  // Stays -1 until the listing thread holds the lock; the main thread reads it only after join.
  std::atomic<int64_t> callsWhenMerged{-1};
  std::thread listing([&] {
    // While the first file's copy waits for its answer, a listing asks for the server lock.
    for (int i = 0; i < 2000 && Calls() - base < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    store.mgr->LockServer();
    callsWhenMerged = Calls() - base;
    store.mgr->UnlockServer();
  });
  TVLActCopyFolder copy(*server, *store.mgr, *store.db, "S", Folder("D"), Folder("S"));
  EXPECT_EQ(Run(copy), asDone);
  listing.join();
  // A count from 3 to 5 means the lock was taken while the tree still had requests to send, so the
  // tree frees the lock between children.
  EXPECT_GE(callsWhenMerged, 3);
  EXPECT_LT(callsWhenMerged, kTreeCalls) << "the lock came free before the tree ended";
  ExpectTargetHoldsEverything();
}

TEST_F(TreeTest, TargetChecks) {
  // A file named "file" in "D" is the target of the case that copies onto a file's name.
  ServerFile("D\\file", "a file, not a folder");
  struct TCase {
    const char* name;
    std::function<std::unique_ptr<TVLAction>()> make;
    TVLActionState expected;
  };
  const TCase cases[] = {
      {"into its own tree",
       [&] {
         return std::make_unique<TVLActMoveFolder>(*server, *store.mgr, *store.db, "S", Folder("S\\inner"),
                                                   Folder("S"));
       },
       asError},
      {"onto a file's name",
       [&] { return std::make_unique<TVLActCopyFolder>(*server, *store.mgr, *store.db, "file", Folder("D"), Folder("S")); },
       asError},
      {"copy onto itself",
       [&] { return std::make_unique<TVLActCopyFolder>(*server, *store.mgr, *store.db, "s", Root(), Folder("S")); },
       asError},
      // A rename that changes only the case moves into the own parent: nothing may go.
      {"move into the own parent under the same name but for case",
       [&] { return std::make_unique<TVLActMoveFolder>(*server, *store.mgr, *store.db, "s", Root(), Folder("S")); },
       asDone},
  };
  // In every case, error or not, the source must be untouched and nothing may appear under "D\\S";
  // the file in "D" must keep its content after all cases.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = c.make();
    EXPECT_EQ(Run(*a), c.expected);
    ExpectSourceAsItWas();
    EXPECT_FALSE(ServerAt("D\\S"));
  }
  EXPECT_EQ(ServerContent("D\\file"), "a file, not a folder");
}

TEST_F(TreeTest, AMergeReplacesNoFileOfOtherContent) {
  // The target already holds a b.txt with other content; the move must fail rather than replace
  // it, and the source's b.txt and folder stay live.
  ServerFolder("D\\S");
  ServerFile("D\\S\\b.txt", "someone else's bravo");
  TVLActMoveFolder move(*server, *store.mgr, *store.db, "S", Folder("D"), Folder("S"));
  EXPECT_EQ(Run(move), asError);
  EXPECT_EQ(ServerContent("D\\S\\b.txt"), "someone else's bravo");
  EXPECT_TRUE(LiveOnServer("S\\b.txt"));
  EXPECT_TRUE(LiveOnServer("S")) << "the source stays while it holds anything";
}

TEST_F(TreeTest, DeleteSkipsWhatIsGoneUnlessPermanent) {
  struct TCase {
    const char* root;
    bool permanent;
    int64_t calls;
  };
  // Into the recycle bin: deep.txt, inner, a, b, c and the folder itself; the binned pair is
  // left alone. Permanent: the same and the binned pair.
  for (const TCase& c : {TCase{"S", false, 6}, TCase{"P", true, 8}}) {
    SCOPED_TRACE(c.root);
    const std::string root = c.root;
    // The first case uses "S" from SetUp. The second builds a fresh tree "P", since by then "S" is
    // in the recycle bin.
    if (root != "S") Source(root);
    // The binned pair is in the recycle bin and gone locally. The non-permanent delete sends
    // nothing for it, 6 calls, while the permanent one also removes it, 8 calls.
    GoneLocally(ServerFolder(root + "\\binned", true));
    GoneLocally(ServerFile(root + "\\binned.txt", "old", true));
    std::unique_ptr<TVLAction> a;
    if (c.permanent)
      a = std::make_unique<TVLActDeletePermanentCompleteFolder>(*server, *store.mgr, *store.db, Folder(root));
    else
      a = std::make_unique<TVLActDeleteCompleteFolder>(*server, *store.mgr, *store.db, Folder(root));
    const int64_t before = Calls();
    EXPECT_EQ(Run(*a), asDone);
    // Counted from after construction, so only the requests sent by Run are compared with the
    // expected count.
    EXPECT_EQ(Calls() - before, c.calls);
    if (c.permanent) {
      EXPECT_FALSE(ServerAt(root));
      EXPECT_FALSE(ActualExists(Folder(root)));
      EXPECT_FALSE(ActualExists(store.FileRecord(store.db->FindFileId(0, root + "\\a.txt"))));
    } else {
      EXPECT_TRUE(DeletedOnServer(root));
      EXPECT_TRUE(DeletedOnServer(root + "\\binned"));
      EXPECT_TRUE(DeletedOnServer(root + "\\binned.txt"));
      for (const auto& [rel, content] : kFiles) {
        EXPECT_TRUE(DeletedOnServer(root + "\\" + rel)) << rel;
        EXPECT_EQ(ServerContent(root + "\\" + rel), content) << rel << " restorable";
      }
    }
  }
}

TEST_F(TreeTest, CancelStopsBetweenChildrenAndALaterRunFinishes) {
  struct TCase {
    const char* name;
    const char* line;
    bool onFolder;  // cancel once the first folder child, else the first file child, is recorded
  };
  // The copy is stopped once its second file child, a.txt, is recorded live. The delete is stopped
  // once "S\\inner", its first folder child, is recorded deleted.
  for (const TCase& c : {TCase{"files", "CopyFolder Canceled while processing files", false},
                         TCase{"folders", "DeleteFolder Canceled while processing folders", true}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TVLAction> tree;
    if (c.onFolder) {
      // A second sub-folder gives the delete a folder child after "inner", so the cancel leaves
      // one not started.
      ServerFolder("S\\second");
      tree = std::make_unique<TVLActDeleteCompleteFolder>(*server, *store.mgr, *store.db, Folder("S"));
    } else {
      tree = std::make_unique<TVLActCopyFolder>(*server, *store.mgr, *store.db, "S", Folder("D"), Folder("S"));
    }
    // The tree runs on this thread, so the change report of a child's last batch comes here
    // before the tree goes on to the next child.
    bool aborted = false;
    store.mgr->OnFileChanged = [&](const TVLFile& f) {
      // `aborted` makes Abort run once, even if more change reports for the same path follow.
      if (!c.onFolder && !aborted && f.path == "D\\S\\a.txt" && ActualLive(f)) {
        aborted = true;
        tree->Abort();
      }
    };
    store.mgr->OnFolderChanged = [&](const TVLFolder& f, bool) {
      if (c.onFolder && !aborted && f.path == "S\\inner" && ActualDeleted(f)) {
        aborted = true;
        tree->Abort();
      }
    };
    tree->Children = &children;
    // Execute is called directly, not through Run, so the change reports reach the hooks on this
    // thread before the tree picks its next child.
    tree->Execute();
    // The hooks capture `tree` and `aborted` by reference, and both go out of scope at the end of
    // the iteration. Clearing them keeps the next case's actions and the reruns from calling into
    // them.
    store.mgr->OnFileChanged = nullptr;
    store.mgr->OnFolderChanged = nullptr;
    EXPECT_TRUE(aborted);
    EXPECT_EQ(tree->State(), asCancelled);
    EXPECT_TRUE(Logged(c.line));
    // Stopped after "inner": that folder stays deleted, "second" and a.txt are still live, and a
    // second full delete finishes the tree.
    if (c.onFolder) {
      EXPECT_TRUE(DeletedOnServer("S\\inner")) << "the finished child keeps its result";
      EXPECT_TRUE(LiveOnServer("S\\second")) << "the next child was not started";
      EXPECT_TRUE(LiveOnServer("S\\a.txt"));
      TVLActDeleteCompleteFolder again(*server, *store.mgr, *store.db, Folder("S"));
      EXPECT_EQ(Run(again), asDone);
      EXPECT_TRUE(DeletedOnServer("S"));
      EXPECT_TRUE(DeletedOnServer("S\\second"));
    } else {
      // Copies go deep, a, b, c, so a stop after a.txt leaves a.txt in place and b.txt absent. A
      // rerun completes the copy without touching the source.
      EXPECT_EQ(ServerContent("D\\S\\a.txt"), "alpha") << "the finished child keeps its result";
      EXPECT_FALSE(ServerAt("D\\S\\b.txt")) << "the next child was not started";
      TVLActCopyFolder again(*server, *store.mgr, *store.db, "S", Folder("D"), Folder("S"));
      EXPECT_EQ(Run(again), asDone);
      ExpectTargetHoldsEverything();
      ExpectSourceAsItWas();
    }
  }
}

TEST_F(TreeTest, NetworkLostMidMoveThenASecondRunFinishesIt) {
  // The sub-folder's file and a.txt go over; the line drops on b.txt.
  service->AddFault("CopyFile", ref::TFault{}, 2);
  service->AddFault("CopyFile", ref::TFault::Drop(0));
  TVLActMoveFolder first(*server, *store.mgr, *store.db, "S", Folder("D"), Folder("S"));
  // A dropped line ends the move with asErrorServerStatus and a non-empty error text, rather than
  // a cancel.
  EXPECT_EQ(Run(first), asErrorServerStatus);
  EXPECT_FALSE(first.ErrorText.empty());
  // Finished children are whole on both sides; the rest is untouched; the source stays.
  EXPECT_TRUE(LiveOnServer("S"));
  // Each finished child is whole on both sides: its copy is in "D\\S" and its source is in the
  // recycle bin, both on the server and in the record.
  EXPECT_TRUE(DeletedOnServer("S\\inner"));
  EXPECT_EQ(ServerContent("D\\S\\inner\\deep.txt"), "deep content");
  EXPECT_TRUE(DeletedOnServer("S\\a.txt"));
  EXPECT_EQ(ServerContent("D\\S\\a.txt"), "alpha");
  EXPECT_TRUE(ActualLive(store.FileRecord(store.db->FindFileId(0, "D\\S\\a.txt"))));
  EXPECT_TRUE(ActualDeleted(store.FileRecord(store.db->FindFileId(0, "S\\a.txt"))));
  // Children not reached keep their live source and have no copy in the target.
  for (const char* rel : {"S\\b.txt", "S\\c.txt"}) {
    EXPECT_TRUE(LiveOnServer(rel)) << rel;
    EXPECT_TRUE(ActualLive(store.FileRecord(store.db->FindFileId(0, rel)))) << rel;
  }
  EXPECT_FALSE(LiveOnServer("D\\S\\b.txt"));
  EXPECT_FALSE(LiveOnServer("D\\S\\c.txt"));

  // A fresh move with the same arguments carries over b.txt and c.txt and then bins the emptied
  // source.
  TVLActMoveFolder second(*server, *store.mgr, *store.db, "S", Folder("D"), Folder("S"));
  EXPECT_EQ(Run(second), asDone);
  ExpectTargetHoldsEverything();
  ExpectSourceMoved();
}

}  // namespace
