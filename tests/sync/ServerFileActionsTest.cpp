// The server file actions against the reference service over loopback HTTPS, with a real
// state database and real files: server-side and local copies instead of transfers, renames by
// the service, resumed transfers, deletions, and what each fault leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include "refservice/RefStore.h"
#include "sync/ActionListUnit.h"
#include "sync/ServerFileActionsUnit.h"
#include "tests/server/ServerFixture.h"
#include "tests/sync/ActionFixture.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Builds deterministic bytes where byte i is (i*31 + seed) % 251, so each byte lies in 0..250; for
// seed 3, bytes 0 and 1 are 3 and 34. Different seeds give different digests, which keeps one test
// file from matching another's content and being copied instead of transferred.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// 1 << 20 is 1,048,576 bytes; the transfer positions and byte counts below are checked in
// multiples of it.
constexpr int64_t kMiB = 1 << 20;

// Joins the gtest fixture with the service fixture, which supplies home, settings, service,
// server, email and dispatcher. Each test here runs against a freshly logged-in client.
class ServerFileActionsTest : public ::testing::Test, public TServiceFixture {
 protected:
  // Base classes are built before members, so home already exists when the store is rooted at its
  // folder.
  TActionStore store{home.root()};

  // The PC name must be set before LogIn. Root() looks up the storage under the same "test-pc"
  // name, so the two must agree. ASSERT_TRUE in SetUp ends the test at once if the log-in fails.
  void SetUp() override {
    // A new log-in after an expired token reads the same storage.
    settings->SetValue("PCName", "test-pc");
    settings->SetValue("PCUserName", "tester");
    ASSERT_TRUE(LogIn());
  }
  // Prints the last 40 log lines, and only for a test that recorded a failure, so passing runs
  // stay quiet.
  void TearDown() override {
    if (HasFailure()) std::cerr << LogTail(40);
  }

  ref::TRefStore& Ref() { return service->Store(); }
  // Resolves the root folder from the reference store in three steps: the user by email, that
  // user's storage named "test-pc", then the storage's root item.
  int64_t Root() {
    int64_t user = Ref().UserByEmail(email);
    return Ref().RootOf(Ref().StorageFor(user, "test-pc", false));
  }
  // Looks only directly under the root, so files in subfolders are never found; an empty optional
  // means no item of that name exists.
  std::optional<ref::TItem> ServerItem(const std::string& name) { return Ref().Child(Root(), name); }
  std::string ServerContent(const std::string& name) {
    auto item = ServerItem(name);
    return item ? ReadFile(Ref().ContentPath(item->content)) : std::string("<none>");
  }
  // Puts content on the service as another computer would.
  void PutOnServer(const std::string& name, const std::string& content, TVLFileInfo* side = nullptr) {
    // The store's lock is held from the lookup through Save, so the read, modify and save of the
    // item happen as one step for anyone else taking that lock.
    std::lock_guard guard(Ref().Lock());
    // When the name is taken, the new version starts from the existing item, so its other fields
    // carry over and the put acts as an overwrite rather than a second item of the same name.
    auto old = Ref().Child(Root(), name);
    ref::TItem item = old ? *old : ref::TItem{};
    item.storageId = Ref().StorageFor(Ref().UserByEmail(email), "test-pc", false);
    item.parentId = Root();
    item.name = name;
    item.size = static_cast<int64_t>(content.size());
    item.md5 = Md5(content);
    item.attrs = attrArchive;
    // Fixed creation and modification times keep the item and the side info handed back to the
    // caller identical.
    item.created = 45000.25;
    item.modified = 45001.5;
    item.serverTime = NowUtc();
    // A new content name on every put leaves the previous content file in place, so an older
    // version stays readable by its own item.
    item.content = Ref().NewContentName();
    WriteFile(Ref().ContentPath(item.content), content);
    Ref().Save(item);
    // On request, fills side with exactly the values just saved, giving the caller the record's
    // view of the server side without a listing.
    if (side) {
      *side = TVLFileInfo{true, true, item.md5, item.size, item.attrs, item.created, item.modified, name};
    }
  }

  // The records the sync check would hand over.
  // Only on disk: what an upload starts from.
  TVLFile LocalOnly(const std::string& name, const std::string& content) {
    // The scan creates or refreshes the record, but the digest is set here by hand in place of the
    // digest thread. actual is emptied yet marked valid, meaning the server side is known to hold
    // nothing.
    WriteFile(store.Full(name), content);
    TVLFile f = store.FileRecord(store.Scan(name, false));
    f.local.Md5 = Md5(content);
    f.actual = TVLFileInfo{};
    f.actual.Valid = true;
    // The edited record is stored and then read back, so callers receive what the database holds
    // rather than the local copy.
    store.Store(f);
    return store.FileRecord(f.id);
  }
  // Only on the server: what a download starts from.
  TVLFile ServerOnly(const std::string& name, const std::string& content) {
    // Puts the content on the service first, then feeds its side info into an empty record, as a
    // server listing would. The parent is the root folder, found by the empty path.
    TVLFileInfo side;
    PutOnServer(name, content, &side);
    TVLFile f;
    // The batch spans the apply and the read-back in the return statement, since locals are
    // destroyed only after that expression is evaluated.
    TDBBatch batch(*store.mgr, *store.db);
    store.mgr->ApplyServerFile(*store.db, 0, f, NowUtc(), side, name, true, true,
                               store.db->FindFolderId(0, ""));
    return store.FileRecord(f.id);
  }
  // In agreement on both sides.
  TVLFile Synced(const std::string& name, const std::string& content) {
    // Makes the local file and its record, puts the same content on the service, and sets both
    // actual and synced to the server's info, so disk, server and record all agree.
    TVLFile f = store.SyncedFile(name, content);
    TVLFileInfo side;
    PutOnServer(name, content, &side);
    f.actual = side;
    f.synced = f.actual;
    store.Store(f);
    return store.FileRecord(f.id);
  }
  // The other computer changed the server's version; the record does not know yet.
  void ChangedOnServerMeanwhile(const std::string& name, const std::string& content) { PutOnServer(name, content); }

  // Gives each action up to 120 seconds. EXPECT rather than ASSERT is used, so a timeout is
  // recorded but the state is still returned to the caller.
  TVLActionState Run(TVLAction& action) {
    EXPECT_TRUE(EndsWithin(120000, [&] { action.Execute(); }));
    return action.State();
  }
  TVLActionState Upload(const TVLFile& f) {
    TVLActUploadFile a(*server, *store.mgr, *store.db, f, false);
    return Run(a);
  }
  TVLActionState Download(const TVLFile& f) {
    TVLActDownloadFile a(*server, *store.mgr, *store.db, f, false);
    return Run(a);
  }
  // Reads the saved transfer row for the file id. Answers -1 when no row exists, which the tests
  // read as the transfer having been dropped.
  int64_t SavedPosition(int32_t id) {
    TVLTransfer t;
    return store.db->GetTransfer(id, t) ? t.position : -1;
  }
  // Files in the storage folder's top level (the cache folder left out).
  std::vector<std::string> TopLevel() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(store.storage))
      if (e.path().filename() != ".VarnelCache") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The error_code overload turns a missing cache folder into an empty list instead of an
  // exception. Only regular files are counted.
  std::vector<std::string> CacheFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(store.mgr->CacheFolder(), ec))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    return names;
  }
};

// ---- what an action ends in, and what it leaves on both sides ----

class OutcomeTest;
// One table row. arrange prepares both sides and builds the action. check receives the service's
// call count and byte counts measured around the run alone, so requests made during arrange are
// not counted.
struct TOutcomeCase {
  const char* name;
  // Sets up both sides and answers the action to run.
  std::function<std::unique_ptr<TVLAction>(OutcomeTest&)> arrange;
  TVLActionState expected;
  std::function<void(OutcomeTest&, TVLAction&, int64_t calls, int64_t upBytes, int64_t downBytes)> check;
};
// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const TOutcomeCase& c, std::ostream* os) { *os << c.name; }

// Re-declares the fixture's protected helpers as public, so the free lambdas in kOutcomeCases can
// reach them through an OutcomeTest reference.
class OutcomeTest : public ServerFileActionsTest, public ::testing::WithParamInterface<TOutcomeCase> {
 public:
  using ServerFileActionsTest::Download;
  using ServerFileActionsTest::PutOnServer;
  using ServerFileActionsTest::ServerContent;
  using ServerFileActionsTest::ServerItem;
  using ServerFileActionsTest::ServerOnly;
  using ServerFileActionsTest::Synced;
  using ServerFileActionsTest::LocalOnly;
  using ServerFileActionsTest::SavedPosition;
  using ServerFileActionsTest::CacheFiles;
  using ServerFileActionsTest::TopLevel;
  TActionStore& Store() { return store; }
  std::string Home() { return home.root(); }
  TVLFolder RootFolder() { return store.FolderRecord(store.db->FindFolderId(0, "")); }
  TVLServer& Server() { return *server; }
  using ServerFileActionsTest::Ref;
  using ServerFileActionsTest::Root;
  ref::TRefService& Service() { return *service; }
  // A download of a 4 MiB file broken off at 40 %: its part and saved position stay.
  TVLFile InterruptedDownload(const std::string& name, const std::string& content) {
    TVLFile f = ServerOnly(name, content);
    service->AddFault("Download", ref::TFault::Drop(static_cast<int64_t>(content.size()) * 4 / 10));
    EXPECT_EQ(Download(f), asErrorServerStatus);
    // The target must not exist after the break, so a half-written file is never mistaken for the
    // real one.
    EXPECT_FALSE(FSFileExists(store.Full(name))) << "no target before the whole content is there";
    resumeAt = SavedPosition(f.id);
    EXPECT_GE(resumeAt, kMiB);
    return store.FileRecord(f.id);
  }
  // Stays -1 until InterruptedDownload runs; the resume cases read it in check, after arrange has
  // set it.
  int64_t resumeAt = -1;
  // Builds the part's path from the full target path plus the server digest and size. A part left
  // for a different version therefore has a different name.
  std::string PartialOf(const TVLFile& f) {
    return store.mgr->CacheFolder() + "/" +
           PartialDownloadName(store.Full(f.path), f.actual.Md5, f.actual.Size);
  }
};

// 4 MiB (4,194,304 bytes) of seed-3 data, built once at static initialisation and shared by the
// resume cases.
const std::string kBig = Pattern(4 * kMiB, 3);

std::unique_ptr<TVLAction> MakeDownload(OutcomeTest& t, const TVLFile& f) {
  return std::make_unique<TVLActDownloadFile>(t.Server(), *t.Store().mgr, *t.Store().db, f, false);
}

// Each row runs through EndsAsExpected: arrange, run, then compare the end state and call check
// with the counter deltas.
const TOutcomeCase kOutcomeCases[] = {
    {"UploadOfContentTheServerHasBecomesAServerCopy",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       // The server already holds these bytes under another name. Uploading second.bin can
       // therefore be done as a server-side copy, which the check confirms by seeing zero bytes
       // received.
       t.Synced("first.bin", "the same content");
       return std::make_unique<TVLActUploadFile>(t.Server(), *t.Store().mgr, *t.Store().db,
                                                 t.LocalOnly("second.bin", "the same content"), false);
     },
     asDone,
     [](OutcomeTest& t, TVLAction& a, int64_t, int64_t upBytes, int64_t) {
       EXPECT_EQ(upBytes, 0) << "no content sent";
       EXPECT_EQ(t.ServerContent("second.bin"), "the same content");
       TVLFile f = t.Store().FileRecord(a.ItemId);
       EXPECT_EQ(f.synced.Md5, Md5("the same content"));
       // After the copy, the server side recorded for the file must carry the same digest as the
       // local side.
       EXPECT_EQ(f.actual.Md5, f.local.Md5);
     }},
    {"DownloadOfContentOnDiskBecomesALocalCopy",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       // A synced file on disk already holds the bytes there.txt needs, so the download can copy
       // it locally; check expects zero bytes sent and UsedLocalSource set.
       t.Synced("here.txt", "local content");
       return MakeDownload(t, t.ServerOnly("there.txt", "local content"));
     },
     asDone,
     [](OutcomeTest& t, TVLAction& a, int64_t, int64_t, int64_t downBytes) {
       EXPECT_EQ(downBytes, 0) << "nothing downloaded";
       EXPECT_TRUE(static_cast<TVLActDownloadFile&>(a).UsedLocalSource);
       EXPECT_EQ(ReadFile(t.Store().Full("there.txt")), "local content");
       EXPECT_EQ(t.Store().FileRecord(a.ItemId).synced.Md5, Md5("local content"));
     }},
    {"LocalCopyWhoseSourceChangedIsRefused",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       t.Synced("here.txt", "local content");
       // "LOCAL CONTENT" has the same 13 bytes' length as the recorded content but different
       // bytes, and the record still carries the old digest.
       WriteFile(t.Store().Full("here.txt"), "LOCAL CONTENT");  // same size, record not told
       return MakeDownload(t, t.ServerOnly("there.txt", "local content"));
     },
     asErrorServerStatus,
     [](OutcomeTest& t, TVLAction& a, int64_t, int64_t, int64_t) {
       EXPECT_FALSE(FSFileExists(t.Store().Full("there.txt")));
       EXPECT_EQ(t.TopLevel(), std::vector<std::string>{"here.txt"}) << "no temporary file left";
       EXPECT_FALSE(a.ErrorText.empty());
       // The stale digest must be cleared, so the next pass cannot pick this file as a local
       // source again.
       EXPECT_EQ(t.Store().FileRecord(t.Store().db->FindFileId(0, "here.txt")).local.Md5, "")
           << "the wrong digest is forgotten, so the next pass downloads";
     }},
    {"OkWithRenameOnUploadRenamesTheLocalFile",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       TVLFile f = t.LocalOnly("report.txt", "mine");
       // The service answers the upload by storing it as "report(1).txt". The action is expected
       // to end as a conflict, with the local file renamed to match.
       t.Service().AddFault("Upload", ref::TFault::Rename("report(1).txt"));
       return std::make_unique<TVLActUploadFile>(t.Server(), *t.Store().mgr, *t.Store().db, f, false);
     },
     asConflict,
     [](OutcomeTest& t, TVLAction& a, int64_t, int64_t, int64_t) {
       EXPECT_EQ(t.TopLevel(), std::vector<std::string>{"report(1).txt"});
       EXPECT_EQ(ReadFile(t.Store().Full("report(1).txt")), "mine");
       EXPECT_EQ(t.ServerContent("report(1).txt"), "mine");
       EXPECT_EQ(a.ResultFileRecord.path, "report(1).txt");
       TVLFile renamed = t.Store().FileRecord(a.ResultFileRecord.id);
       EXPECT_EQ(renamed.synced.Md5, Md5("mine"));
       // The original record must no longer claim a local file, or a later scan would see two
       // files for one.
       EXPECT_FALSE(LocalExists(t.Store().FileRecord(a.ItemId)));
     }},
    {"NoSlotOnUploadRecordsNothing",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       TVLFile f = t.LocalOnly("slot.txt", "not stored");
       // The NoSlot status fault is queued with a count of 3. The action ends in a server-status
       // error that is not fatal, leaving a later retry open.
       t.Service().AddFault("Upload", ref::TFault::Status("NoSlot"), 3);
       return std::make_unique<TVLActUploadFile>(t.Server(), *t.Store().mgr, *t.Store().db, f, false);
     },
     asErrorServerStatus,
     [](OutcomeTest& t, TVLAction& a, int64_t, int64_t, int64_t) {
       EXPECT_FALSE(t.ServerItem("slot.txt"));
       EXPECT_FALSE(a.ErrorFatal);
       // No synced digest is set, so the record never claims a version the service refused.
       EXPECT_TRUE(t.Store().FileRecord(a.ItemId).synced.Md5.empty()) << "not claimed as on the server";
     }},
    {"InterruptedDownloadResumesFromTheSavedPosition",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       // Arranges a broken-off download, then runs a fresh action on the record it left behind.
       return MakeDownload(t, t.InterruptedDownload("big.bin", kBig));
     },
     asDone,
     [](OutcomeTest& t, TVLAction&, int64_t, int64_t, int64_t downBytes) {
       // For example, with resumeAt at 1 MiB only 4,194,304 - 1,048,576 = 3,145,728 bytes may be
       // sent the second time.
       EXPECT_EQ(downBytes, static_cast<int64_t>(kBig.size()) - t.resumeAt) << "the saved part was not fetched again";
       EXPECT_EQ(Md5(ReadFile(t.Store().Full("big.bin"))), Md5(kBig));
       EXPECT_TRUE(t.CacheFiles().empty()) << "the part is gone";
     }},
    {"PartShorterThanTheSavedPositionStartsOver",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       TVLFile f = t.InterruptedDownload("big.bin", kBig);
       // Truncating the part to 1,000 bytes, well below the saved position of at least 1 MiB, must
       // make the download fetch all 4,194,304 bytes again.
       std::filesystem::resize_file(t.PartialOf(f), 1000);
       return MakeDownload(t, f);
     },
     asDone,
     [](OutcomeTest& t, TVLAction&, int64_t, int64_t, int64_t downBytes) {
       EXPECT_EQ(downBytes, static_cast<int64_t>(kBig.size()));
       EXPECT_EQ(Md5(ReadFile(t.Store().Full("big.bin"))), Md5(kBig));
     }},
    {"MissingPartStartsOver",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       TVLFile f = t.InterruptedDownload("big.bin", kBig);
       // With no part on disk, the saved position alone must not be trusted, and the whole content
       // is sent.
       std::filesystem::remove(t.PartialOf(f));
       return MakeDownload(t, f);
     },
     asDone,
     [](OutcomeTest& t, TVLAction&, int64_t, int64_t, int64_t downBytes) {
       EXPECT_EQ(downBytes, static_cast<int64_t>(kBig.size()));
       EXPECT_EQ(Md5(ReadFile(t.Store().Full("big.bin"))), Md5(kBig));
     }},
    {"DeleteFileKeepsItOnTheServerAsDeleted",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       // Removes the file and records an empty but valid local side, as a scan would after the
       // file vanished.
       TVLFile f = t.Synced("old.txt", "old");
       std::filesystem::remove(t.Store().Full("old.txt"));
       f.local = TVLFileInfo{};
       f.local.Valid = true;
       t.Store().Store(f);
       return std::make_unique<TVLActDeleteFile>(t.Server(), *t.Store().mgr, *t.Store().db,
                                                 t.Store().FileRecord(f.id), false);
     },
     asDone,
     [](OutcomeTest& t, TVLAction& a, int64_t, int64_t, int64_t) {
       auto item = t.ServerItem("old.txt");
       ASSERT_TRUE(item);
       EXPECT_TRUE(item->Deleted());
       // The item is only marked deleted, so its content stays readable on the service.
       EXPECT_EQ(t.ServerContent("old.txt"), "old");
       EXPECT_TRUE(ActualDeleted(t.Store().FileRecord(a.ItemId)));
     }},
    {"DeletePermanentFileRemovesItThereAndCachesTheLocalFile",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       // A synced file is deleted permanently; the local copy must end up in the deleted-files
       // folder rather than being lost.
       return std::make_unique<TVLActDeletePermanentFile>(t.Server(), *t.Store().mgr, *t.Store().db,
                                                          t.Synced("gone.txt", "precious"), false);
     },
     asDone,
     [](OutcomeTest& t, TVLAction&, int64_t, int64_t, int64_t) {
       EXPECT_FALSE(t.ServerItem("gone.txt"));
       EXPECT_FALSE(FSFileExists(t.Store().Full("gone.txt")));
       auto cached = t.Store().DeletedFiles();
       ASSERT_EQ(cached.size(), 1u);
       EXPECT_EQ(ReadFile(t.Store().mgr->DeletedFolder() + "/" + cached[0]), "precious");
     }},
    {"MoveFileRenamesOnTheServer",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       // Moves a.txt to b.txt in the root folder. check wants no uploaded bytes, the old name
       // marked deleted on the server, and a new record for b.txt.
       return std::make_unique<TVLActMoveFile>(t.Server(), *t.Store().mgr, *t.Store().db, "b.txt", t.RootFolder(),
                                               t.Synced("a.txt", "moved"), true);
     },
     asDone,
     [](OutcomeTest& t, TVLAction& a, int64_t, int64_t upBytes, int64_t) {
       EXPECT_EQ(upBytes, 0);
       EXPECT_EQ(t.ServerContent("b.txt"), "moved");
       EXPECT_TRUE(t.ServerItem("a.txt")->Deleted());
       EXPECT_TRUE(ActualDeleted(t.Store().FileRecord(a.ItemId)));
       EXPECT_EQ(t.Store().FileRecord(a.ResultFileRecord.id).actual.Md5, Md5("moved"));
     }},
    {"RenameOfTheCaseOnlyUpdatesTheSameItem",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       // The new name differs only in case. check wants exactly one service call, one child in the
       // root, and the same record id kept.
       return std::make_unique<TVLActMoveFile>(t.Server(), *t.Store().mgr, *t.Store().db, "NAME.txt",
                                               t.RootFolder(), t.Synced("name.txt", "same"), true);
     },
     asDone,
     [](OutcomeTest& t, TVLAction& a, int64_t calls, int64_t, int64_t) {
       EXPECT_EQ(calls, 1) << "one UpdateFile, no copy";
       EXPECT_EQ(t.Ref().Children(t.Root()).size(), 1u);
       EXPECT_FALSE(t.ServerItem("name.txt")->Deleted()) << "the item is not moved onto itself";
       EXPECT_EQ(a.ResultFileRecord.id, a.ItemId);
       EXPECT_EQ(t.Store().FileRecord(a.ItemId).actual.Name, "NAME.txt");
     }},
    {"AddFileFromOutsideTheStorageFolder",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       // The source lies outside the storage folder. Its content goes to the service under
       // "added.txt", but no local copy appears in storage and the source stays as it was.
       WriteFile(t.Home() + "outside.txt", "brought in");
       return std::make_unique<TVLActAddFile>(t.Server(), *t.Store().mgr, *t.Store().db, "added.txt",
                                              t.Home() + "outside.txt", t.RootFolder().id);
     },
     asDone,
     [](OutcomeTest& t, TVLAction&, int64_t, int64_t, int64_t) {
       EXPECT_EQ(t.ServerContent("added.txt"), "brought in");
       TVLFile f;
       ASSERT_GE(t.Store().db->FindFile(0, "added.txt", f), 0);
       EXPECT_EQ(f.actual.Md5, Md5("brought in"));
       EXPECT_FALSE(FSFileExists(t.Store().Full("added.txt")));
       EXPECT_EQ(ReadFile(t.Home() + "outside.txt"), "brought in");
     }},
    {"DownloadFileAsKeepsTheChosenNameAndCachesWhatWasThere",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       // The chosen path already holds a file. It is replaced by the server's content, and the old
       // bytes must land in the deleted-files folder; nothing is written under the server's name.
       WriteFile(t.Home() + "chosen.txt", "was here");
       return std::make_unique<TVLActDownloadFileAs>(t.Server(), *t.Store().mgr, *t.Store().db,
                                                     t.Home() + "chosen.txt", t.ServerOnly("srv.txt", "served"));
     },
     asDone,
     [](OutcomeTest& t, TVLAction&, int64_t, int64_t, int64_t) {
       EXPECT_EQ(ReadFile(t.Home() + "chosen.txt"), "served");
       EXPECT_FALSE(FSFileExists(t.Home() + "srv.txt"));
       auto cached = t.Store().DeletedFiles();
       ASSERT_EQ(cached.size(), 1u);
       EXPECT_EQ(ReadFile(t.Store().mgr->DeletedFolder() + "/" + cached[0]), "was here");
     }},
    {"RestoreFileTakesItOutOfTheRecycleBin",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       // Marks the item deleted both on the service and in the record's actual side, so the
       // restore starts from a consistent recycled state.
       TVLFile f = t.Synced("back.txt", "restored");
       {
         // The same lock PutOnServer takes guards this edit of the stored item.
         std::lock_guard guard(t.Ref().Lock());
         auto item = *t.ServerItem("back.txt");
         item.attrs |= attrDeleted;
         t.Ref().Save(item);
       }
       f.actual.Attrs |= attrDeleted;
       t.Store().Store(f);
       return std::make_unique<TVLActRestoreFile>(t.Server(), *t.Store().mgr, *t.Store().db,
                                                  t.Store().FileRecord(f.id), true);
     },
     asDone,
     [](OutcomeTest& t, TVLAction& a, int64_t, int64_t, int64_t) {
       EXPECT_FALSE(t.ServerItem("back.txt")->Deleted());
       EXPECT_FALSE(ActualDeleted(t.Store().FileRecord(a.ItemId)));
     }},
    {"UploadOfANameTooLongFailsBeforeAnyRequest",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       TVLFile f = t.LocalOnly("short.txt", "x");
       // Only the record's path is set to 257 characters; the file on disk keeps its short name.
       // The action must refuse with the name-too-long error before any request is made.
       f.path = std::string(257, 'n');  // the record only: no such name fits on disk
       return std::make_unique<TVLActUploadFile>(t.Server(), *t.Store().mgr, *t.Store().db, f, true);
     },
     asError,
     [](OutcomeTest&, TVLAction& a, int64_t calls, int64_t, int64_t) {
       EXPECT_EQ(calls, 0);
       EXPECT_TRUE(a.ErrorFatal);
       EXPECT_EQ(a.ErrorText, FSErrorText(fseNameTooLong));
     }},
    {"CopyToANameTooLongFailsBeforeAnyRequest",
     [](OutcomeTest& t) -> std::unique_ptr<TVLAction> {
       TVLFile f = t.Synced("src.txt", "x");
       // The target name is 257 characters; check expects zero service calls and the name-too-long
       // error text.
       return std::make_unique<TVLActCopyFile>(t.Server(), *t.Store().mgr, *t.Store().db, std::string(257, 'c'),
                                               t.Store().FolderRecord(t.Store().db->FindFolderId(0, "")), f, true);
     },
     asError,
     [](OutcomeTest&, TVLAction& a, int64_t calls, int64_t, int64_t) {
       EXPECT_EQ(calls, 0);
       EXPECT_EQ(a.ErrorText, FSErrorText(fseNameTooLong));
     }},
};

}  // namespace

// Runs one table row. The counters are read after arrange, so check sees only what the action
// itself caused.
TEST_P(OutcomeTest, EndsAsExpected) {
  const TOutcomeCase& c = GetParam();
  std::unique_ptr<TVLAction> action = c.arrange(*this);
  // Stops when arrange's own expectations failed, such as InterruptedDownload's checks, so check
  // never runs against a broken setup.
  ASSERT_FALSE(HasFailure());
  const int64_t calls = service->Calls(), up = service->UploadBytesReceived(), down = service->DownloadBytesSent();
  EXPECT_EQ(Run(*action), c.expected);
  c.check(*this, *action, service->Calls() - calls, service->UploadBytesReceived() - up,
          service->DownloadBytesSent() - down);
}

// Names each instance after the row's name; those names are letters only, which gtest accepts as
// test names.
INSTANTIATE_TEST_SUITE_P(Cases, OutcomeTest, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- faults ----

namespace {

// Adds helpers for faults and for changes made while an action is under way.
class FaultTest : public ServerFileActionsTest {
 protected:
  // The listing brought the other computer's version into the record.
  TVLFile ServerChanged(const TVLFile& f, const std::string& content) {
    TVLFile changed = f;
    PutOnServer(f.path, content, &changed.actual);
    store.Store(changed);
    return store.FileRecord(f.id);
  }
  // The scan and the digest thread saw the file as it is now.
  TVLFile Rescanned(const TVLFile& f) {
    store.Scan(f.path, false);
    TVLFile now = store.FileRecord(f.id);
    now.local.Md5 = Md5(ReadFile(store.Full(f.path)));
    store.Store(now);
    return store.FileRecord(f.id);
  }
  // Slows the next upload answer and runs change on a thread of its own once a MiB of the
  // upload arrived: the user's hands while the file uploads.
  std::thread WhileItUploads(std::function<void()> change) {
    ref::TFault slow;
    slow.delayMs = 1500;
    service->AddFault("Upload", slow);
    const int64_t start = service->UploadBytesReceived();
    return std::thread([this, start, change = std::move(change)] {
      for (int i = 0; i < 2000 && service->UploadBytesReceived() - start < kMiB; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      change();
    });
  }
  // The local file as the user sees it: content and modification time.
  std::pair<std::string, int64_t> Seen(const std::string& name) {
    struct stat st {};
    ::stat(store.Full(name).c_str(), &st);
    // Combines seconds and nanoseconds into one number: 2 s and 5 ns give 2,000,000,005. Any
    // rewrite of the file then shows up even when the content is the same.
    return {Md5(ReadFile(store.Full(name))), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
};

}  // namespace

// Upload faults are consumed in order: the empty fault lets the first chunk through, then the body
// is cut after 400,000 bytes.
TEST_F(FaultTest, UploadBrokenOffMidwayResumesWithoutSendingConfirmedChunksAgain) {
  const std::string data = Pattern(3 * kMiB, 5);
  TVLFile f = LocalOnly("up.bin", data);
  service->AddFault("Upload", ref::TFault{});  // the first chunk goes through
  service->AddFault("Upload", ref::TFault::Drop(400000));
  TVLActUploadFile first(*server, *store.mgr, *store.db, f, false);
  EXPECT_EQ(Run(first), asErrorServerStatus);
  EXPECT_FALSE(first.ErrorFatal);
  // The confirmed 1 MiB chunk is the saved position. The retry must send only the remaining 3 MiB
  // - 1 MiB = 2 MiB, and the row is gone (-1) once the upload completes.
  EXPECT_EQ(SavedPosition(f.id), kMiB);
  EXPECT_FALSE(ServerItem("up.bin"));
  EXPECT_TRUE(store.FileRecord(f.id).synced.Md5.empty());

  const int64_t before = service->UploadBytesReceived();
  EXPECT_EQ(Upload(store.FileRecord(f.id)), asDone);
  EXPECT_EQ(service->UploadBytesReceived() - before, 2 * kMiB);
  EXPECT_EQ(Md5(ServerContent("up.bin")), Md5(data));
  EXPECT_EQ(store.FileRecord(f.id).synced.Md5, Md5(data));
  EXPECT_EQ(SavedPosition(f.id), -1);
}

// Both cases start from a synced file the server has since replaced. The file's timestamped state,
// its record and the deleted-files folder must all stay untouched after the failure.
TEST_F(FaultTest, DownloadBrokenOffOrCorruptLeavesTheLocalFileAsItWas) {
  struct TCase {
    const char* name;
    ref::TFault fault;
  };
  // Seeds 21 and 22 give each case its own content.
  int seed = 20;
  for (const TCase& c : {TCase{"dropped", ref::TFault::Drop(kMiB + 300000)},
                         TCase{"corrupt", ref::TFault::Corrupt(2 * kMiB + 5)}}) {
    SCOPED_TRACE(c.name);
    // Content of its own each time: a file already here with it would be copied instead.
    const std::string theirs = Pattern(3 * kMiB, ++seed);
    const std::string name = std::string(c.name) + ".bin";
    TVLFile f = ServerChanged(Synced(name, "my old version"), theirs);
    const auto seen = Seen(name);
    service->AddFault("Download", c.fault);
    TVLActDownloadFile first(*server, *store.mgr, *store.db, f, false);
    EXPECT_EQ(Run(first), asErrorServerStatus);
    EXPECT_FALSE(first.ErrorText.empty());
    // The failure must be recorded in the error list for this file id.
    EXPECT_TRUE(store.errors.GetError(f.id, false, 1)) << "reported";
    EXPECT_EQ(Seen(name), seen) << "not touched";
    EXPECT_TRUE(store.DeletedFiles().empty());
    EXPECT_EQ(store.FileRecord(f.id).local, f.local);
    const bool dropped = std::string(c.name) == "dropped";
    if (dropped) {
      // Only a cut-short body keeps a saved position; a corrupt one keeps none, so the retry
      // starts from zero.
      EXPECT_GT(SavedPosition(f.id), 0) << "a body cut short keeps its part to resume from";
    } else {
      EXPECT_EQ(SavedPosition(f.id), -1) << "wrong bytes are not resumed";
    }

    // The error is cleared before the retry, so the retry runs from a clean error state.
    store.errors.ClearError(f.id, false);
    const int64_t sentBefore = service->DownloadBytesSent();
    EXPECT_EQ(Download(store.FileRecord(f.id)), asDone);
    if (dropped) {
      EXPECT_LT(service->DownloadBytesSent() - sentBefore, 3 * kMiB) << "resumed";
    }
    EXPECT_EQ(Md5(ReadFile(store.Full(name))), Md5(theirs));
    auto cached = store.DeletedFiles();
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(ReadFile(store.mgr->DeletedFolder() + "/" + cached[0]), "my old version");
    // Removes the cached old version, so the next case's count of one cached file is its own.
    std::filesystem::remove(store.mgr->DeletedFolder() + "/" + cached[0]);
    EXPECT_TRUE(CacheFiles().empty());
  }
  // Both targets remain and no temporary file sits beside them.
  EXPECT_EQ(TopLevel(), (std::vector<std::string>{"corrupt.bin", "dropped.bin"})) << "no temporary file left";
}

// The user renames or deletes the file while the server's new version downloads, or renamed it
// just before. A rename (of the case alone here) must not leave the server's version under the
// old name beside it; a delete lets the server's version in (an edit wins over a delete). A
// twin the scan keeps out beside the file does not stop the file's own update.
TEST_F(FaultTest, AFileRenamedOrDeletedWhileItsNewVersionDownloads) {
  // Five cases: a case rename during the download, a delete during it, a rename before it, the
  // same with the record already marking the old name absent, and a twin file written beside the
  // original.
  enum TMove { mvRename, mvDelete, mvTwin };
  struct TCase {
    const char* name;
    TMove move;
    bool before;  // already done when the download began
    TVLActionState end;
    bool recordedGone = false;  // the scan read the old name's absence before the new name
  };
  int seed = 40;
  for (const TCase& c : {TCase{"renamed", mvRename, false, asError}, TCase{"deleted", mvDelete, false, asDone},
                         TCase{"early", mvRename, true, asError}, TCase{"halfread", mvRename, true, asError, true},
                         TCase{"twin", mvTwin, true, asDone}}) {
    SCOPED_TRACE(c.name);
    const std::string theirs = Pattern(kMiB, ++seed);
    const std::string name = std::string(c.name) + ".bin";
    // Upper-casing the first letter gives "renamed.bin" → "Renamed.bin", a name differing only in
    // case.
    std::string upper = name;
    upper[0] = static_cast<char>(std::toupper(upper[0]));
    TVLFile f = ServerChanged(Synced(name, "my old version"), theirs);
    // The 1-second delay on the download answer leaves time for the change to land while the
    // action is under way.
    ref::TFault slow;
    slow.delayMs = 1000;
    service->AddFault("Download", slow);
    const int64_t calls = service->Calls();
    auto change = [&] {
      if (c.move == mvRename) std::filesystem::rename(store.Full(name), store.Full(upper));
      else if (c.move == mvDelete) std::filesystem::remove(store.Full(name));
      else WriteFile(store.Full(upper), "the twin");
    };
    if (c.before) change();
    // For halfread, the database is told the old name is gone before the download starts, as a
    // scan that read the old name first would leave it.
    if (c.recordedGone) {
      f.local.Exists = false;
      ASSERT_TRUE(store.db->UpdateFile(f.id, f));
    }
    // Waits (2 ms steps, at most 2000) until the service counts a call from this action, then
    // makes the change for cases not done beforehand.
    std::thread hands([&] {
      for (int i = 0; i < 2000 && service->Calls() == calls; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!c.before) change();
    });
    TVLActDownloadFile a(*server, *store.mgr, *store.db, f, false);
    EXPECT_EQ(Run(a), c.end);
    hands.join();
    // A rename must leave the user's old version under the new name and nothing under the old one.
    // The other cases expect the server's version under the original name.
    if (c.move == mvRename) {
      EXPECT_FALSE(FSFileExists(store.Full(name))) << "no twin under the old name";
      EXPECT_EQ(ReadFile(store.Full(upper)), "my old version");
    } else {
      EXPECT_EQ(Md5(ReadFile(store.Full(name))), Md5(theirs));
    }
    if (c.move == mvTwin) {
      EXPECT_EQ(ReadFile(store.Full(upper)), "the twin");
    }
    EXPECT_TRUE(CacheFiles().empty()) << "no temporary file left";
  }
}

// Queued small downloads have their content fetched while the ones before them run: each file
// arrives whole and is sent once, and a pause in the middle leaves no fetched file behind.
TEST_F(FaultTest, QueuedSmallDownloadsFetchedAheadArriveOnceAndAPauseLeavesNothing) {
  // Turns on the loaded-content setting before the list is made. Eight downloads follow, sized
  // 20,000 to 20,007 bytes with matching seeds, so no two share a digest.
  store.mgr->SetServerContentLoaded(true);
  TVLActionList list(*store.mgr, *store.db);
  auto queue = [&](int from, int to, std::vector<std::string>& contents) {
    for (int i = from; i < to; ++i) {
      contents.push_back(Pattern(20000 + i, i));
      list.Add(std::make_unique<TVLActDownloadFile>(
          *server, *store.mgr, *store.db, ServerOnly("q" + std::to_string(i) + ".bin", contents.back()), false));
    }
  };
  auto arrived = [&](int i, const std::string& content) {
    return Md5(ReadFile(store.Full("q" + std::to_string(i) + ".bin"))) == Md5(content);
  };
  std::vector<std::string> contents;
  // A part an earlier attempt of q5 left (a pause, a crash) is no obstacle.
  ASSERT_TRUE(FSForceDirectories(store.mgr->CacheFolder()));
  // The stale part carries exactly the name q5's download would use, built from its path, digest
  // and 20,005 bytes, with ten bytes of wrong content.
  WriteFile(store.mgr->CacheFolder() + "/" + PartialDownloadName(store.Full("q5.bin"), Md5(Pattern(20005, 5)), 20005),
            "half of it");
  int64_t sent = service->DownloadBytesSent(), bytes = 0;
  queue(0, 8, contents);
  for (const auto& c : contents) bytes += static_cast<int64_t>(c.size());
  ASSERT_TRUE(WaitFor([&] { return !list.IsBusy(); }, std::chrono::seconds(60)));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(arrived(i, contents[i])) << i;
  EXPECT_FALSE(store.errors.GetError(store.db->FindFileId(0, "q5.bin"), false, 1));
  // The sizes add up to 8 * 20,000 + 28 = 160,028 bytes. Sending exactly that total shows no file
  // was fetched twice and the stale q5 part was not resumed.
  EXPECT_EQ(service->DownloadBytesSent() - sent, bytes) << "nothing fetched twice";
  EXPECT_TRUE(CacheFiles().empty());

  // Slow answers keep fetches under way when the user pauses.
  ref::TFault slow;
  slow.delayMs = 300;
  // The delay is queued with a count of 6, so fetches are still in flight when the pause comes.
  service->AddFault("Download", slow, 6);
  queue(8, 14, contents);
  ASSERT_TRUE(WaitFor([&] { return arrived(8, contents[8]); }, std::chrono::seconds(60)));
  list.Pause();
  // The running download keeps its part to resume from; nothing fetched ahead stays.
  auto fetchedAhead = [&] {
    auto files = CacheFiles();
    return std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.starts_with("pre-"); });
  };
  ASSERT_TRUE(WaitFor([&] { return !list.IsBusy() && fetchedAhead() == 0; }, std::chrono::seconds(10)))
      << "a fetched file stayed behind";
  list.Unpause();
  // A download that did not complete before the pause is queued again from its current record.
  for (int i = 8; i < 14; ++i)
    if (!arrived(i, contents[i])) {
      TVLFile f = store.FileRecord(store.db->FindFileId(0, "q" + std::to_string(i) + ".bin"));
      list.Add(std::make_unique<TVLActDownloadFile>(*server, *store.mgr, *store.db, f, false));
    }
  ASSERT_TRUE(WaitFor([&] { return !list.IsBusy(); }, std::chrono::seconds(60)));
  for (int i = 8; i < 14; ++i) EXPECT_TRUE(arrived(i, contents[i])) << i;
  EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(FaultTest, ACorruptPartIsNotResumed) {
  // The 3 MiB download is corrupted. No part and no saved position may remain, so the retry sends
  // all 3,145,728 bytes.
  const std::string theirs = Pattern(3 * kMiB, 9);
  TVLFile f = ServerOnly("c.bin", theirs);
  service->AddFault("Download", ref::TFault::Corrupt(100));
  EXPECT_EQ(Download(f), asErrorServerStatus);
  EXPECT_TRUE(CacheFiles().empty());
  EXPECT_EQ(SavedPosition(f.id), -1);
  const int64_t before = service->DownloadBytesSent();
  EXPECT_EQ(Download(store.FileRecord(f.id)), asDone);
  EXPECT_EQ(service->DownloadBytesSent() - before, static_cast<int64_t>(theirs.size()));
  EXPECT_EQ(Md5(ReadFile(store.Full("c.bin"))), Md5(theirs));
}

TEST_F(FaultTest, TemporarilyDownAndAnExpiredTokenAreRetriedLater) {
  TVLFile up = LocalOnly("up.txt", "to send");
  // Queued with a count of 3, the TemporarilyDown status fault ends the upload in a server-status
  // error that is not fatal, and no item is created.
  service->AddFault("Upload", ref::TFault::Status("TemporarilyDown"), 3);
  TVLActUploadFile upload(*server, *store.mgr, *store.db, up, false);
  EXPECT_EQ(Run(upload), asErrorServerStatus);
  EXPECT_FALSE(upload.ErrorFatal);
  EXPECT_FALSE(ServerItem("up.txt"));

  TVLFile meta = Synced("meta.txt", "x");
  // Only the local read-only attribute differs, so the update sends metadata alone; when it fails,
  // synced must stay as before.
  meta.local.Attrs |= attrReadOnly;
  store.Store(meta);
  service->AddFault("UpdateFile", ref::TFault::Status("TemporarilyDown"));
  TVLActUpdateFile update(*server, *store.mgr, *store.db, store.FileRecord(meta.id), true);
  EXPECT_EQ(Run(update), asErrorServerStatus);
  EXPECT_FALSE(update.ErrorFatal);
  EXPECT_EQ(store.FileRecord(meta.id).synced, meta.synced);

  // With expired tokens, the upload may either succeed or fail without being fatal. In the failing
  // case, the dispatcher runs for up to 10000 until the client is logged in again, and then a new
  // attempt must succeed.
  service->ExpireTokens();
  TVLActUploadFile again(*server, *store.mgr, *store.db, store.FileRecord(up.id), false);
  const TVLActionState s = Run(again);
  if (s != asDone) {
    // The service refused the old token: a later attempt runs with the new log-in.
    EXPECT_EQ(s, asErrorServerStatus);
    EXPECT_FALSE(again.ErrorFatal);
    dispatcher.ProcessUntil([&] { return server->IsLoggedIn(); }, 10000);
    EXPECT_EQ(Upload(store.FileRecord(up.id)), asDone);
  }
  EXPECT_EQ(ServerContent("up.txt"), "to send");

  service->ExpireTokens();
  TVLFile down = ServerOnly("down.txt", "to fetch");
  // A download after expired tokens must succeed without a separate wait for log-in.
  EXPECT_EQ(Download(down), asDone) << "a download logs in again by itself";
  EXPECT_EQ(ReadFile(store.Full("down.txt")), "to fetch");

  TVLActUpdateFile retried(*server, *store.mgr, *store.db, store.FileRecord(meta.id), true);
  EXPECT_EQ(Run(retried), asDone);
  EXPECT_TRUE(ServerItem("meta.txt")->attrs & attrReadOnly);
}

TEST_F(FaultTest, AFileChangedWhileItUploadsStartsOverWithTheNewContent) {
  // Seeds 11 and 12 give two different 3 MiB contents. The writer swaps them once 1 MiB of the
  // first has arrived.
  const std::string first = Pattern(3 * kMiB, 11), second = Pattern(3 * kMiB, 12);
  TVLFile f = LocalOnly("moving.bin", first);
  service->AddFault("Upload", ref::TFault{});
  std::thread writer = WhileItUploads([&] { WriteFile(store.Full("moving.bin"), second); });
  TVLActUploadFile upload(*server, *store.mgr, *store.db, f, false);
  const TVLActionState s = Run(upload);
  writer.join();
  EXPECT_EQ(s, asError);
  // The transfer for the old content is dropped and no synced digest is claimed. After a rescan
  // the whole 3 MiB is sent again.
  EXPECT_EQ(SavedPosition(f.id), -1) << "the old content's transfer is dropped";
  EXPECT_FALSE(ServerItem("moving.bin"));
  EXPECT_NE(store.FileRecord(f.id).synced.Md5, Md5(first));

  const int64_t before = service->UploadBytesReceived();
  EXPECT_EQ(Upload(Rescanned(f)), asDone);
  EXPECT_EQ(service->UploadBytesReceived() - before, 3 * kMiB) << "from the start";
  EXPECT_EQ(Md5(ServerContent("moving.bin")), Md5(second));
  EXPECT_EQ(store.FileRecord(f.id).synced.Md5, Md5(second));
}

// A rename of the case alone while the file uploads: the scan moves the record to the new name
// on its own connection, and the upload's result must not take the old name back (a later scan
// of the old name would find nothing and delete the file on the server).
TEST_F(FaultTest, ARenameOfTheCaseWhileItUploadsKeepsTheNewName) {
  // The local edit is rescanned first, so the upload starts with the record's digest matching the
  // 3 MiB on disk.
  TVLFile f = Synced("case.bin", "before");
  const std::string data = Pattern(3 * kMiB, 13);
  WriteFile(store.Full("case.bin"), data);
  f = Rescanned(f);
  std::thread user = WhileItUploads([&] {
    ASSERT_EQ(::rename(store.Full("case.bin").c_str(), store.Full("Case.bin").c_str()), 0);
    // The rename is applied through a database connection of its own, inside a batch, as the scan
    // would do it while the upload runs.
    auto db = TVLDatabaseSQLite::Open(store.dbFile);
    TFSItemInfo info;
    std::string err;
    ASSERT_TRUE(FSGetItemInfo(store.Full("Case.bin"), false, false, err, info));
    TDBBatch batch(*store.mgr, *db);
    bool changed = false;
    store.mgr->ApplyLocalItem(*db, 0, changed, info, "", true, db->FindFolderId(0, ""));
    EXPECT_TRUE(batch.Commit());
  });
  TVLActUploadFile upload(*server, *store.mgr, *store.db, f, false);
  EXPECT_EQ(Run(upload), asDone);
  user.join();
  // The record must keep "Case.bin" and a local file. The server item still carries the old
  // "case.bin" name with the sent content.
  const TVLFile now = store.FileRecord(f.id);
  EXPECT_EQ(now.path, "Case.bin");
  EXPECT_TRUE(LocalExists(now));
  EXPECT_EQ(now.actual.Md5, Md5(data)) << "the server side is what was sent";
  EXPECT_EQ(Md5(ServerContent("case.bin")), Md5(data));
}

TEST_F(FaultTest, VersionConflictOverwritesNothing) {
  // Upload: the server holds a version this computer never saw.
  TVLFile up = Synced("edited.txt", "base");
  PutOnServer("edited.txt", "theirs");
  WriteFile(store.Full("edited.txt"), "mine!");
  up = Rescanned(up);
  TVLActUploadFile upload(*server, *store.mgr, *store.db, up, false);
  EXPECT_EQ(Run(upload), asErrorServerStatus);
  EXPECT_FALSE(upload.ErrorFatal);
  EXPECT_EQ(ServerContent("edited.txt"), "theirs");
  EXPECT_EQ(ReadFile(store.Full("edited.txt")), "mine!");
  EXPECT_EQ(store.FileRecord(up.id).synced, up.synced);

  // Permanent delete: neither the server's newer version nor the local file goes.
  TVLFile del = Synced("kept.txt", "base");
  PutOnServer("kept.txt", "theirs");
  TVLActDeletePermanentFile permanent(*server, *store.mgr, *store.db, del, false);
  EXPECT_EQ(Run(permanent), asErrorServerStatus);
  EXPECT_EQ(ServerContent("kept.txt"), "theirs");
  EXPECT_EQ(ReadFile(store.Full("kept.txt")), "base");
  EXPECT_TRUE(store.DeletedFiles().empty());

  // Delete into the recycle bin: the newer version stays live.
  TVLFile bin = Synced("bin.txt", "base");
  PutOnServer("bin.txt", "theirs");
  // An empty but valid local side marks the file as deleted locally, while the server's item stays
  // live when the delete fails.
  std::filesystem::remove(store.Full("bin.txt"));
  bin.local = TVLFileInfo{};
  bin.local.Valid = true;
  store.Store(bin);
  TVLActDeleteFile toBin(*server, *store.mgr, *store.db, store.FileRecord(bin.id), false);
  EXPECT_EQ(Run(toBin), asErrorServerStatus);
  EXPECT_FALSE(ServerItem("bin.txt")->Deleted());
}

// The record has no digest yet and the user edits the file (same size) before the scan sees
// it: a user's download must not take the edit's digest for the recorded content and move
// the edit aside.
TEST_F(FaultTest, AManualDownloadLeavesAnEditTheScanHasNotSeen) {
  // The local digest is cleared. "old text" and "new text" both have 8 bytes, so only the write
  // time and content can reveal the edit.
  TVLFile f = ServerChanged(Synced("e.txt", "old text"), "server's new version");
  f.local.Md5.clear();
  store.Store(f);
  f = store.FileRecord(f.id);
  // The 20 ms sleep makes the edit's write time differ from the one recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a write time that differs
  WriteFile(store.Full("e.txt"), "new text");
  // Built from the record id with true, as a user-started download. It must end in an error, leave
  // "new text" in place, cache nothing and store no digest.
  TVLActDownloadFile manual(*server, *store.mgr, *store.db, f.id, true);
  EXPECT_EQ(Run(manual), asError);
  EXPECT_EQ(ReadFile(store.Full("e.txt")), "new text");
  EXPECT_TRUE(store.DeletedFiles().empty());
  EXPECT_EQ(store.FileRecord(f.id).local.Md5, "") << "no digest stored for a record it does not describe";
}
