// The action base (names, child actions, saved transfers, failure reports, request waits) and
// the action queue thread, with small test actions on a real state database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "core/LogUnit.h"
#include "platform/Dispatcher.h"
#include "server/HttpUnit.h"
#include "sync/ActionListUnit.h"
#include "sync/ActionUnit.h"
#include "tests/sync/ActionFixture.h"

using namespace varnel;
using namespace varnel::test;
using namespace std::chrono_literals;

namespace {

// A request that runs until it is cancelled.
class TStallingRequest : public THTTPThread {
 public:
  // Stops the request before its members go away, because Execute still reads StopRequested and
  // writes finished.
  ~TStallingRequest() override { Stop(); }
  std::atomic<bool> finished{false};

 protected:
  // Polls every millisecond, so the request ends only when it is cancelled. It then sets finished
  // and wakes the main dispatcher, so a wait parked on that dispatcher checks its condition again.
  void Execute() override {
    while (!StopRequested()) std::this_thread::sleep_for(1ms);
    finished = true;
    WakeMainDispatcher();
  }
};

// What the test actions did, in order.
struct TProbe {
  // Actions run on the queue's thread while the test reads, so ran is only touched under lock.
  // waiting is set by an action once it has begun to block, so the test knows when to pause, abort
  // or suspend.
  std::mutex lock;
  std::vector<int32_t> ran;  // guarded by lock
  std::atomic<bool> waiting{false};
  // Answers a copy taken under the lock, so callers can compare it after the queue moves on.
  std::vector<int32_t> Ran() {
    std::lock_guard guard(lock);
    return ran;
  }
};

// How Work ends: a state (Done, Fail), an exception (Throw), or a block until a cancel
// (WaitForRequest) or an abort (WaitForAbort).
enum class TMode { Done, Fail, Throw, WaitForRequest, WaitForAbort };

class TTestAction : public TVLAction {
 public:
  TTestAction(TVLDBManager& m, TVLDatabase& db, TVLActionKind kind, const TVLFile& file,
              TProbe& probe, TMode mode = TMode::Done, bool manual = true)
      : TVLAction(m, db, kind, file, manual), probe_(probe), mode_(mode) {}
  TTestAction(TVLDBManager& m, TVLDatabase& db, TVLActionKind kind, const TVLFolder& folder,
              TProbe& probe, TMode mode = TMode::Done, bool manual = true)
      : TVLAction(m, db, kind, folder, manual), probe_(probe), mode_(mode) {}

 protected:
  // The id is recorded before the mode is looked at, so a failing or throwing action still shows
  // up as having run.
  TVLActionState Work() override {
    {
      std::lock_guard guard(probe_.lock);
      probe_.ran.push_back(ItemId);
    }
    switch (mode_) {
      case TMode::Done: return asDone;
      case TMode::Fail: return asError;
      case TMode::Throw: throw std::runtime_error("test action broke");
      // The stalling request never finishes by itself, so WaitForRequest returns only once the
      // action is cancelled. The action then answers the state that the wait left behind, which
      // the pause test expects to be asCancelled.
      case TMode::WaitForRequest: {
        TStallingRequest request;
        request.Start();
        probe_.waiting = true;
        bool finished = WaitForRequest(&request, [&] { return request.finished.load(); },
                                       ActionKindName(Kind));
        return finished ? asDone : State();
      }
      // Waits up to 20 s for Aborted; an abort that arrives answers asCancelled, a timeout asDone.
      case TMode::WaitForAbort:
        probe_.waiting = true;
        WaitFor([&] { return Aborted.load(); }, 20s);
        return Aborted ? asCancelled : asDone;
    }
    // Reached by no listed mode; a new mode without a case fails the action.
    return asError;
  }

 private:
  TProbe& probe_;
  TMode mode_;
};

// A record with only an id and a path, with no row in the database; enough for actions that never
// read it.
TVLFile PlainFile(int32_t id, const std::string& path) {
  TVLFile f;
  f.id = id;
  f.path = path;
  return f;
}
TVLFolder PlainFolder(int32_t id, const std::string& path) {
  TVLFolder f;
  f.id = id;
  f.path = path;
  return f;
}

// True when any line of the whole log contains text.
bool LogHas(const std::string& text) {
  auto lines = GetLogLines(true);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Each test gets its own home folder, a storage folder with a fresh state database inside it, and
// an empty probe.
class ActionTest : public ::testing::Test {
 protected:
  TIsolatedHome home;
  TActionStore store{home.root()};
  TProbe probe;

  void SetUp() override {
    // The test's thread is the main thread of the dispatcher the waits use.
    MainDispatcher();
  }
  // Test actions are manual by default and act on a plain file record, so the queue tests need no
  // files on disk.
  std::unique_ptr<TTestAction> Action(int32_t id, const std::string& path, TMode mode = TMode::Done,
                                      TVLActionKind kind = akUploadFile) {
    return std::make_unique<TTestAction>(*store.mgr, *store.db, kind, PlainFile(id, path), probe, mode);
  }
};

}  // namespace

// A value one past the last kind has no name and answers an empty string; there are 33 kinds.
TEST(ActionNamesTest, KindsAndStatesByValue) {
  EXPECT_STREQ(ActionKindName(akUnknown), "Unknown");
  EXPECT_STREQ(ActionKindName(akLocalFileConflict), "LocalFileConflict");
  EXPECT_STREQ(ActionKindName(akDBSyncFile), "DBSyncFile");
  EXPECT_STREQ(ActionKindName(akResoreFile), "ResoreFile");
  EXPECT_STREQ(ActionKindName(akDownloadFileAs), "DownloadFileAs");
  EXPECT_STREQ(ActionKindName(static_cast<TVLActionKind>(kActionKindCount)), "");
  EXPECT_EQ(kActionKindCount, 33);
  EXPECT_STREQ(ActionStateName(asCreated), "Created");
  EXPECT_STREQ(ActionStateName(asCancelling), "Cancelling");
  EXPECT_STREQ(ActionStateName(asErrorServerStatus), "ErrorServerStatus");
}

// Empty names, "." and "..", and names holding any of the listed characters are refused. A leading
// dot or an inner ".." is allowed.
TEST(ActionChecksTest, NamesLengthsAndDownloadCodes) {
  for (const char* bad : {"", ".", "..", "a\"b", "a*b", "a/b", "a:b", "a<b", "a>b", "a?b", "a\\b", "a|b"})
    EXPECT_FALSE(TVLAction::IsValidFileName(bad)) << bad;
  for (const char* good : {"a.txt", ".profile", "a..b", "ä ö.txt"}) EXPECT_TRUE(TVLAction::IsValidFileName(good)) << good;

  // 256 letters after the folder part pass and 257 fail.
  EXPECT_TRUE(TVLAction::IsFileNameLengthOk("dir\\" + std::string(256, 'a')));
  EXPECT_FALSE(TVLAction::IsFileNameLengthOk("dir\\" + std::string(257, 'a')));
  // Counted in UTF-8 bytes of the server form: 128 two-byte letters fit, 129 do not.
  std::string umlauts;
  for (int i = 0; i < 129; ++i) umlauts += "ä";
  EXPECT_FALSE(TVLAction::IsFileNameLengthOk(umlauts));
  // substr(2) drops exactly one two-byte letter: 258 bytes become 256.
  EXPECT_TRUE(TVLAction::IsFileNameLengthOk(umlauts.substr(2)));

  // Only the listed codes are checked: -1, 0, 400, 800, 403 and 404 are not fatal; 200, 401, 500
  // and 503 are.
  for (int64_t code : {-1, 0, 400, 800, 403, 404}) EXPECT_FALSE(TVLAction::IsFatalDownloadStatus(code)) << code;
  for (int64_t code : {200, 401, 500, 503}) EXPECT_TRUE(TVLAction::IsFatalDownloadStatus(code)) << code;
}

// ---- child actions ----

namespace {
// One row of the table below: the server-side state forced onto a synced folder, whether child
// factories are attached, how the child's Work ends, which factory should be called, and what
// EnsureServerFolder should answer.
struct TChildCase {
  const char* name;
  bool actualValid, actualExists, actualDeleted;
  bool withFactory;
  TMode childMode;
  const char* expectedChild;  // "" when no child runs
  bool expected;
};
void PrintTo(const TChildCase& c, std::ostream* os) { *os << c.name; }

// Cases by the folder's server side. Present needs no child. Deleted gets a restore and absent
// gets an upload, each succeeding only if its child does. With no factory, or an unknown server
// side, the call fails and no child is made.
const TChildCase kChildCases[] = {
    {"PresentOnServerNeedsNoChild", true, true, false, true, TMode::Done, "", true},
    {"DeletedOnServerIsRestored", true, true, true, true, TMode::Done, "restore", true},
    {"FailedRestore", true, true, true, true, TMode::Fail, "restore", false},
    {"AbsentOnServerIsUploaded", true, false, false, true, TMode::Done, "upload", true},
    {"FailedUpload", true, false, false, true, TMode::Fail, "upload", false},
    {"NoFactoryNoChild", true, false, false, false, TMode::Done, "", false},
    {"ServerSideUnknown", false, false, false, true, TMode::Done, "", false},
};

// Parameterised over kChildCases, on the ActionTest fixture.
class EnsureServerFolderTest : public ActionTest, public ::testing::WithParamInterface<TChildCase> {};
}  // namespace

// Starts from a folder synced on all sides and overwrites only its actual side, then stores it so
// the manager sees the case's state.
TEST_P(EnsureServerFolderTest, RunsTheChildTheFolderNeeds) {
  const TChildCase& c = GetParam();
  TVLFolder folder = store.SyncedFolder("Docs");
  folder.actual.Valid = c.actualValid;
  folder.actual.Exists = c.actualExists;
  // attrDeleted marks the folder as deleted on the server while it still exists there.
  if (c.actualDeleted) folder.actual.Attrs |= attrDeleted;
  store.Store(folder);

  std::string madeChild;
  bool childManual = false;
  TVLChildActions children;
  // Builds one factory per child kind that records which factory ran and the manual flag it was
  // given. what is copied into the inner lambda because it is make's own parameter and ends when
  // make returns.
  auto make = [&](const char* what) {
    return [&, what](TVLDatabase& db, const TVLFolder& f, bool manual) -> std::unique_ptr<TVLAction> {
      madeChild = what;
      childManual = manual;
      auto kind = std::string(what) == "restore" ? akRestoreFolder : akUploadFolder;
      return std::make_unique<TTestAction>(*store.mgr, db, kind, f, probe, c.childMode, manual);
    };
  };
  children.RestoreFolder = make("restore");
  children.UploadFolder = make("upload");

  TTestAction parent(*store.mgr, *store.db, akUploadFile, PlainFile(7, "Docs\\a.txt"), probe);
  // Children stays null in the NoFactoryNoChild case, which must then answer false.
  if (c.withFactory) parent.Children = &children;
  EXPECT_EQ(parent.EnsureServerFolder(folder.id), c.expected);
  EXPECT_EQ(madeChild, c.expectedChild);
  // expectedChild is "" when no child should run, so the first character tells the cases apart.
  if (*c.expectedChild) {
    EXPECT_TRUE(childManual) << "the child inherits Manual";
    // Only the child's Work ran, under the folder's id; the parent's own Work is never called.
    EXPECT_EQ(probe.Ran(), std::vector<int32_t>{folder.id});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EnsureServerFolderTest, ::testing::ValuesIn(kChildCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The child blocks until Aborted is set on it, and only the parent is aborted. RunChild answering
// asCancelled shows that the parent's abort was passed on to the running child.
TEST_F(ActionTest, AbortOfTheParentReachesTheRunningChild) {
  TTestAction parent(*store.mgr, *store.db, akUploadFile, PlainFile(7, "a.txt"), probe);
  auto child = std::make_unique<TTestAction>(*store.mgr, *store.db, akUploadFolder,
                                             PlainFolder(0, ""), probe, TMode::WaitForAbort);
  std::thread aborter([&] {
    WaitFor([&] { return probe.waiting.load(); });
    parent.Abort();
  });
  EXPECT_EQ(parent.RunChild(std::move(child)), asCancelled);
  aborter.join();
}

// ---- saved transfers ----

TEST_F(ActionTest, SavedTransferIsResumedOnlyForTheSameContent) {
  // A real row is needed: SaveTransfer and FindResumableTransfer work on the file's id in the
  // database.
  TVLFile f = store.SyncedFile("big.bin", "0123456789");
  TTestAction a(*store.mgr, *store.db, akDownloadFile, f, probe);
  // Saves a download that is 4 of 10 bytes along, kept under the name part.dwn; the database info
  // then names this file as the one being transferred.
  a.SaveTransfer(f, "part.dwn", 10, 4, ttDownload);
  EXPECT_EQ(store.db->GetInfo(TVLDatabase::diTransferFileId), std::to_string(f.id));

  int64_t position = 0;
  std::string id;
  // A lookup of the wrong type does not just fail: per the next check it also drops the row, so
  // even the right type finds nothing after it.
  EXPECT_FALSE(a.FindResumableTransfer(f, ttUpload, position, id)) << "another type";
  EXPECT_FALSE(a.FindResumableTransfer(f, ttDownload, position, id)) << "the mismatch dropped the row";

  a.SaveTransfer(f, "part.dwn", 10, 4, ttDownload);
  TVLFile later = f;
  later.actual.Modified += 1;  // metadata only: still the same content
  // Modified alone changed, so the row is kept and the saved position 4 and name come back.
  ASSERT_TRUE(a.FindResumableTransfer(later, ttDownload, position, id));
  EXPECT_EQ(position, 4);
  EXPECT_EQ(id, "part.dwn");

  // A changed Md5 on the server side refuses the resume and deletes the row.
  later.actual.Md5 = Md5("other");
  EXPECT_FALSE(a.FindResumableTransfer(later, ttDownload, position, id)) << "new content on the server";
  TVLTransfer row;
  EXPECT_FALSE(store.db->GetTransfer(f.id, row));

  a.SaveTransfer(f, "part.dwn", 10, 4, ttDownload);
  // Saving with position 0 deletes the row and also clears the info entry naming the transfer's
  // file.
  a.SaveTransfer(f, "part.dwn", 10, 0, ttDownload);  // nothing confirmed: nothing to keep
  EXPECT_FALSE(store.db->GetTransfer(f.id, row));
  EXPECT_EQ(store.db->GetInfo(TVLDatabase::diTransferFileId), "");
}

// By these cases: Done and Conflict never resume, nor does a fatal ErrorServerStatus. InProgress,
// Error and Cancelled do, whether or not CancelRequested came with the abort.
TEST_F(ActionTest, CanResumeByStateCancelAndFatality) {
  struct TCase {
    TVLActionState state;
    bool cancelled, aborted, fatal, expected;
  } cases[] = {
      {asInProgress, false, false, false, true}, {asCancelled, true, true, false, true},
      {asDone, true, true, false, false},        {asConflict, false, false, false, false},
      {asError, false, false, false, true},      {asErrorServerStatus, false, false, true, false},
      // Aborted alone: the program ending, or a parent stopping its child.
      {asCancelled, false, true, false, true},   {asDone, false, true, false, false},
  };
  for (const auto& c : cases) {
    // A fresh action per case, so flags left by an earlier case cannot carry over.
    TTestAction a(*store.mgr, *store.db, akUploadFile, PlainFile(1, "a"), probe);
    a.SetState(c.state);
    a.CancelRequested = c.cancelled;
    a.Aborted = c.aborted;
    a.ErrorFatal = c.fatal;
    EXPECT_EQ(a.CanResume(), c.expected)
        << ActionStateName(c.state) << " cancelled " << c.cancelled << " aborted " << c.aborted;
  }
}

TEST_F(ActionTest, FailureReportEntersTheErrorListWithItsSeverity) {
  TVLFile f = store.SyncedFile("Docs\\a.txt", "a");
  TTestAction a(*store.mgr, *store.db, akUploadFile, f, probe);
  // With both flags true the failure is asErrorServerStatus: the action's state is set, an error
  // entry of severity 2 is made, and the log line is marked fatal.
  EXPECT_EQ(a.ReportFileFailure(f, true, true, "quota", "UploadFile quota"), asErrorServerStatus);
  EXPECT_EQ(a.State(), asErrorServerStatus);
  auto entry = store.errors.GetError(f.id, false, 1);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Severity, 2);
  EXPECT_EQ(entry->Category, ecAction);
  EXPECT_EQ(entry->Message, "quota");
  // The same failure is also entered under the file's parent folder id, looked up as a folder.
  EXPECT_TRUE(store.errors.GetError(f.parentId, true, 1)) << "linked under its folder";
  EXPECT_TRUE(LogHas("UploadFile quota Error(fatal): quota"));
  // Reporting again for the same file with both flags false answers asError and lowers the entry's
  // severity to 1.
  EXPECT_EQ(a.ReportFileFailure(f, false, false, "busy", "UploadFile busy"), asError);
  EXPECT_EQ(store.errors.GetError(f.id, false, 1)->Severity, 1);
}

TEST_F(ActionTest, ServerAnswerIsRecordedOrReportedByItsWord) {
  // Work hands the configured status to ServerAnswered. RecordResult counts its calls and answers
  // asConflict, so a recorded answer can be told apart from any state ServerAnswered would set by
  // itself.
  struct TAnswering : TTestAction {
    using TTestAction::TTestAction;
    std::string status;
    int recorded = 0;
    TVLActionState Work() override { return ServerAnswered(status, "", "UploadFile x"); }
    TVLActionState RecordResult(const std::string&) override {
      ++recorded;
      return asConflict;
    }
  };
  struct TCase {
    const char* status;
    TVLActionState state;
    int severity;  // of the error entry, 0 for none
  } cases[] = {
      {"OkWithRename", asConflict, 0}, {"ok", asConflict, 0},
      {"NOINET", asErrorServerStatus, 1}, {"FolderNotFound", asErrorServerStatus, 1},
      {"SomethingNew", asErrorServerStatus, 2},
  };
  for (const auto& c : cases) {
    // Each case gets its own file, so error entries from earlier cases cannot match.
    TVLFile f = store.SyncedFile(std::string("answer ") + c.status, "x");
    TAnswering a(*store.mgr, *store.db, akUploadFile, f, probe);
    a.status = c.status;
    // Execute runs on the test thread, with no queue involved.
    a.Execute();
    EXPECT_EQ(a.State(), c.state) << c.status;
    EXPECT_EQ(a.recorded, c.severity == 0 ? 1 : 0) << c.status;
    auto entry = store.errors.GetError(f.id, false, 1);
    EXPECT_EQ(entry ? entry->Severity : 0, c.severity) << c.status;
  }
  EXPECT_TRUE(LogHas("UploadFile Server status: NOINET"));
}

// ---- the queue ----

namespace {
// The manager's content-loaded callback is what lets the queue start. It is set before the list
// exists, hence the null check, and TearDown ends the list before the probe and store its actions
// use.
class ActionListTest : public ActionTest {
 protected:
  void SetUp() override {
    ActionTest::SetUp();
    store.mgr->OnServerContentLoaded = [this](bool) {
      if (list) list->NotifyServerContentLoaded();
    };
    list = std::make_unique<TVLActionList>(*store.mgr, *store.db);
  }
  void TearDown() override { list.reset(); }
  void Loaded() { store.mgr->SetServerContentLoaded(true); }
  // Waits until at least n actions have run and the queue's thread is idle again.
  bool Ran(size_t n) {
    return WaitFor([&] { return probe.Ran().size() >= n && !list->IsBusy(); });
  }
  std::unique_ptr<TVLActionList> list;
};
}  // namespace

// Actions are added in the order 3, 1, 2 and must run in that order, not sorted by id.
TEST_F(ActionListTest, RunsInOrderOnceLoadedAndRefusesDuplicates) {
  list->Add(Action(3, "c"));
  list->Add(Action(1, "a"));
  list->Add(Action(2, "b"));
  EXPECT_FALSE(list->CanQueue(1, false)) << "one queued action per file";
  EXPECT_TRUE(list->CanQueue(1, true)) << "folder 1 is another item";
  // An error list entry for file 9 blocks it from being queued even though no action for it is
  // queued.
  store.errors.AddError(9, false, "failed", ecAction, 1, "", {});
  EXPECT_FALSE(list->CanQueue(9, false)) << "the error list holds it back";

  // Nothing runs before the first listing was merged.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(probe.Ran().empty());
  // All three stay queued while the server content is not loaded.
  EXPECT_EQ(list->Count(), 3);

  Loaded();
  ASSERT_TRUE(Ran(3));
  EXPECT_EQ(probe.Ran(), (std::vector<int32_t>{3, 1, 2}));
  EXPECT_TRUE(list->IsEmpty());
  EXPECT_TRUE(list->CanQueue(1, false)) << "its id left with it";
  // Finished actions are kept until FreeFinished releases them.
  EXPECT_EQ(list->FinishedCount(), 3);
  list->FreeFinished();
  EXPECT_EQ(list->FinishedCount(), 0);
}

// A first sync runs thousands of actions between two FreeFinished calls; each holds its records.
TEST_F(ActionListTest, KeepsOnlyTheNewestFinishedActions) {
  // Loaded first, so the queue runs the actions while they are still being added.
  Loaded();
  constexpr int kActions = 300;
  for (int i = 1; i <= kActions; ++i) list->Add(Action(i, "f" + std::to_string(i)));
  ASSERT_TRUE(Ran(kActions));
  EXPECT_EQ(probe.Ran().size(), static_cast<size_t>(kActions));
  EXPECT_EQ(probe.Ran().back(), kActions);
  // 300 actions finished, yet only 64 are still kept.
  EXPECT_EQ(list->FinishedCount(), 64);
}

// The exception is caught by the queue: action 1 is not retried, action 2 runs after it, and the
// thrown action still counts as finished and frees its id.
TEST_F(ActionListTest, AThrowingActionRunsOnceAndLeavesTheQueue) {
  Loaded();
  list->Add(Action(1, "a", TMode::Throw));
  list->Add(Action(2, "b"));
  ASSERT_TRUE(Ran(2));
  EXPECT_EQ(probe.Ran(), (std::vector<int32_t>{1, 2})) << "the broken action ran once, then the next";
  EXPECT_TRUE(list->IsEmpty());
  EXPECT_TRUE(list->CanQueue(1, false));
  EXPECT_EQ(list->FinishedCount(), 2);

  // With its id freed, file 1 can be queued and run again.
  list->Add(Action(1, "a"));
  ASSERT_TRUE(Ran(3));
  EXPECT_EQ(probe.Ran().back(), 1);
}

TEST_F(ActionListTest, PauseCancelsTheRunningActionAndEmptiesTheQueue) {
  Loaded();
  // Action 1 blocks on its stalling request. The raw pointer stays valid after the move because
  // the test reads it before the queue is reset.
  auto running = Action(1, "a", TMode::WaitForRequest);
  TTestAction* first = running.get();
  list->Add(std::move(running));
  list->Add(Action(2, "b"));
  ASSERT_TRUE(WaitFor([&] { return probe.waiting.load(); }));
  TProcessingActionInfo info;
  // While it waits, the queue reports item 1 as running and in progress.
  ASSERT_TRUE(list->GetProcessingInfo(info));
  EXPECT_EQ(info.ItemId, 1);
  EXPECT_EQ(info.State, asInProgress);

  // Pause cancels the running action and drops the queued action 2.
  list->Pause();
  ASSERT_TRUE(WaitFor([&] { return !list->IsBusy(); }));
  EXPECT_EQ(first->State(), asCancelled);
  EXPECT_TRUE(first->CanResume()) << "a cancelled transfer keeps what it saved";
  EXPECT_TRUE(LogHas("UploadFile Canceled while processing"));
  EXPECT_EQ(list->Count(), 0);
  // Nothing can be queued while paused, even for an id that was never queued.
  EXPECT_FALSE(list->CanQueue(3, false)) << "nothing is queued while paused";

  list->Unpause();
  EXPECT_TRUE(list->CanQueue(2, false)) << "the cleared action's id went with it";
  list->Add(Action(3, "c"));
  ASSERT_TRUE(Ran(2));
  // Action 2 was dropped by Pause and never ran: only 1 and then 3 appear.
  EXPECT_EQ(probe.Ran(), (std::vector<int32_t>{1, 3}));
}

// The user's operation that follows a Suspend must not meet an action half way.
TEST_F(ActionListTest, SuspendReturnsOnlyOnceTheRunningActionHasEnded) {
  Loaded();
  auto running = Action(1, "a", TMode::WaitForRequest);
  TTestAction* first = running.get();
  list->Add(std::move(running));
  ASSERT_TRUE(WaitFor([&] { return probe.waiting.load(); }));
  // Suspend returns only after action 1 was cancelled and has stopped, so the checks below need no
  // wait. Resume at the end lets the queue end normally.
  list->Suspend();
  TProcessingActionInfo info;
  EXPECT_FALSE(list->GetProcessingInfo(info)) << "nothing runs once Suspend has returned";
  EXPECT_EQ(first->State(), asCancelled);
  list->Resume();
}

TEST_F(ActionListTest, SuspendHoldsTheQueueUntilTheLastResume) {
  Loaded();
  // Two Suspends open two holds on the queue.
  list->Suspend();
  list->Suspend();
  list->Add(Action(1, "a"));
  list->Resume();
  // The first Resume also drops action 1, queued during the hold.
  EXPECT_EQ(list->Count(), 0) << "a Resume clears what was queued before it";
  list->Add(Action(2, "b"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(probe.Ran().empty()) << "one Suspend is still open";
  list->Resume();
  // Action 2 was dropped by the second Resume as well: only 3 runs.
  list->Add(Action(3, "c"));
  ASSERT_TRUE(Ran(1));
  EXPECT_EQ(probe.Ran(), std::vector<int32_t>{3});

  // A Resume with no Suspend open does not bank a credit: the next Suspend still holds action 4.
  list->Resume();  // unmatched
  list->Suspend();
  list->Add(Action(4, "d"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(probe.Ran(), std::vector<int32_t>{3}) << "a Suspend after an unmatched Resume still holds";
}

// Loaded is never called, so all four actions stay queued and are counted. The prefix matches
// "docs\\d.txt" under "Docs", so case is ignored. Each kind's count follows a CR LF, and a prefix
// with no match gives "".
TEST_F(ActionListTest, StatusTextCountsQueuedKindsUnderThePrefix) {
  list->Add(Action(1, "Docs\\a.txt", TMode::Done, akUploadFile));
  list->Add(Action(2, "Docs\\sub\\b.txt", TMode::Done, akUploadFile));
  list->Add(Action(3, "Music\\c.mp3", TMode::Done, akDownloadFile));
  list->Add(Action(4, "docs\\d.txt", TMode::Done, akLocalDeleteFile));
  EXPECT_EQ(list->StatusText(""), "\r\nUploadFile: 2\r\nDownloadFile: 1\r\nLocalDeleteFile: 1");
  EXPECT_EQ(list->StatusText("Docs"), "\r\nUploadFile: 2\r\nLocalDeleteFile: 1");
  EXPECT_EQ(list->StatusText("Music"), "\r\nDownloadFile: 1");
  EXPECT_EQ(list->StatusText("Video"), "");
}

// ---- fetching ahead ----

namespace {

// A fetch that writes its file once released (or at once), then answers whole or not.
struct TFakeFetch {
  // The fetch writes its file first, then blocks until it is released or cancelled. It answers
  // true only when whole and not cancelled.
  std::atomic<bool> release{false};
  bool whole = true;
  TVLPrefetcher::TFetch Make(const std::string& file) {
    return [this, file](const std::atomic<bool>& cancel) {
      WriteFile(file, "content");
      while (!release && !cancel) std::this_thread::sleep_for(1ms);
      return whole && !cancel;
    };
  }
};

}  // namespace

// Start refuses a second fetch under a key already held, and a fifth fetch once four are held.
TEST(PrefetcherTest, HandsOverWholeFetchesAndRemovesEveryOtherFile) {
  TTempDir dir;
  auto file = [&](const std::string& n) { return dir / n; };
  TVLPrefetcher p;
  TFakeFetch a, b, c, broken;
  broken.whole = false;
  broken.release = true;
  ASSERT_TRUE(p.Start("a", file("a"), a.Make(file("a"))));
  EXPECT_FALSE(p.Start("a", file("a2"), a.Make(file("a2")))) << "one fetch per key";
  ASSERT_TRUE(p.Start("b", file("b"), b.Make(file("b"))));
  ASSERT_TRUE(p.Start("c", file("c"), c.Make(file("c"))));
  ASSERT_TRUE(p.Start("x", file("x"), broken.Make(file("x"))));
  EXPECT_FALSE(p.Start("y", file("y"), broken.Make(file("y")))) << "at most kMaxHeld";

  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    a.release = true;
  });
  // The test thread sets no release itself, so Take waited until the other thread released a,
  // about 20 ms later.
  EXPECT_EQ(p.Take("a"), file("a"));
  EXPECT_TRUE(a.release) << "handed over before its fetch ended";
  later.join();
  EXPECT_TRUE(FSFileExists(file("a"))) << "the taker's now";
  // The broken fetch wrote its file but answered false: Take hands back "" and deletes the file.
  EXPECT_EQ(p.Take("x"), "") << "a broken fetch hands nothing";
  EXPECT_FALSE(FSFileExists(file("x")));
  EXPECT_EQ(p.Take("nothing"), "");

  // b is still wanted; c's action left the queue: cancelled, and gone once reaped.
  p.Retain({"b"});
  // Only b was retained, so c's fetch is cancelled and its file deleted by Reap, leaving one fetch
  // held.
  p.Reap();
  EXPECT_FALSE(FSFileExists(file("c")));
  EXPECT_EQ(p.Held(), 1);
  b.release = true;
  EXPECT_TRUE(WaitFor([&] { return FSFileExists(file("b")); }));
  // Cancel drops every held fetch, even b's finished one, and deletes its file, so b can no longer
  // be taken.
  p.Cancel();  // the queue was emptied
  EXPECT_EQ(p.Take("b"), "");
  EXPECT_FALSE(FSFileExists(file("b")));
  EXPECT_EQ(p.Held(), 0);
}
