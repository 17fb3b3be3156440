// Two complete clients of one account and a third computer that changes the server through the
// protocol. Each row sets up a tree, lets everything settle, changes one or more sides (a
// client that is stopped meanwhile changes "while the computer was off"), and then asks that
// all sides agree and that no content any side held is out of the user's reach.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tests/e2e/E2EFixture.h"

using namespace varnel;
using namespace varnel::test;

namespace {

struct TWorld {
  TE2EClient& a;
  TE2EClient& b;
  TRemote& remote;
  ref::TRefService& service;
};

// Five files on a, synced everywhere before the listing faults.
void FiveFiles(TWorld& w) {
  // Writes l/f0.txt to l/f4.txt on client a with the contents "listed 0" to "listed 4". The expect
  // lambdas of the listing rows index kFiveContents by the same i, so names and contents must stay
  // in step.
  for (int i = 0; i < 5; ++i) w.a.Write("l/f" + std::to_string(i) + ".txt", "listed " + std::to_string(i));
}
// Listed in the order FiveFiles writes them. It serves both as the keep list and as the expected
// content per index.
const std::vector<std::string> kFiveContents = {"listed 0", "listed 1", "listed 2", "listed 3", "listed 4"};

struct TScenario {
  const char* name;
  // The tree before the change, made on client a and synced everywhere.
  std::function<void(TWorld&)> before;
  // The change; a client stopped here is started again afterwards.
  std::function<void(TWorld&)> change;
  // Checks beyond agreement (may be empty).
  std::function<void(TWorld&)> expect;
  // Contents that must stay within the user's reach.
  std::vector<std::string> keep;
  // Names the server refuses: they stay where they are and block nothing else.
  std::set<std::string> notCarried = {};
};

// Lets gtest print a row by its name when it reports a parameter.
std::ostream& operator<<(std::ostream& os, const TScenario& s) { return os << s.name; }

// Conflict copies keep the base name and extension around a marker: "a (... conflict ...).txt".
int CountNamed(const TTree& tree, const std::string& start, const std::string& end) {
  int n = 0;
  // A path counts when it begins with start and ends with end, and is long enough that the two do
  // not overlap. For start "c" and end ".txt", "c.txt" counts (5 >= 1 + 4), and so does a copy
  // like "c (x).txt". "x/c.txt" does not, because the prefix is matched against the whole relative
  // path; "cc.txt" would also count.
  for (const auto& [rel, content] : tree)
    n += rel.rfind(start, 0) == 0 && rel.size() >= start.size() + end.size() &&
         rel.compare(rel.size() - end.size(), end.size(), end) == 0;
  return n;
}

// One path component of 204 characters: 200 'n' and ".txt".
const std::string kLong = std::string(200, 'n') + ".txt";

const TScenario kScenarios[] = {
    {"NewFileOnAClient", nullptr, [](TWorld& w) { w.a.Write("new.txt", "from a"); }, nullptr, {"from a"}},
    {"NewFileOnTheServer", nullptr, [](TWorld& w) { ASSERT_EQ(w.remote.Put("srv.txt", "from server"), "OK"); },
     nullptr, {"from server"}},
    {"NewFolderTreeOnAClient", nullptr,
     [](TWorld& w) {
       w.a.Write("t/u/v/deep.txt", "deep");
       w.a.MakeFolder("t/empty");
     },
     [](TWorld& w) { EXPECT_EQ(w.b.Content("t/u/v/deep.txt"), "deep"); }, {"deep"}},
    {"EditOnAClient", [](TWorld& w) { w.a.Write("e.txt", "v1"); }, [](TWorld& w) { w.a.Write("e.txt", "v2 longer"); },
     [](TWorld& w) { EXPECT_EQ(w.b.Content("e.txt"), "v2 longer"); }, {"v2 longer"}},
    {"EditOnTheServer", [](TWorld& w) { w.a.Write("e.txt", "v1"); },
     [](TWorld& w) { ASSERT_EQ(w.remote.Put("e.txt", "v2 from server", "v1"), "OK"); },
     [](TWorld& w) { EXPECT_EQ(w.a.Content("e.txt"), "v2 from server"); }, {"v2 from server"}},
    {"EditOnBothSidesKeepsBoth", [](TWorld& w) { w.a.Write("c.txt", "base"); },
     [](TWorld& w) {
       w.a.Stop();
       w.a.Write("c.txt", "mine, offline");
       ASSERT_EQ(w.remote.Put("c.txt", "theirs", "base"), "OK");
     },
     [](TWorld& w) {
       EXPECT_EQ(w.a.Content("c.txt"), "theirs");
       EXPECT_EQ(CountNamed(w.a.Tree(), "c", ".txt"), 2) << "the file and one conflict copy\n" << Show(w.a.Tree(true));
     },
     {"mine, offline", "theirs"}},
    {"DeleteOnAClientWhileTheServerEdits", [](TWorld& w) { w.a.Write("d.txt", "base"); },
     [](TWorld& w) {
       // The local delete and the server edit both happen while a is off. The edited content must
       // end on every side.
       w.a.Stop();
       w.a.Remove("d.txt");
       ASSERT_EQ(w.remote.Put("d.txt", "edited on server", "base"), "OK");
     },
     [](TWorld& w) { EXPECT_EQ(w.a.Content("d.txt"), "edited on server") << "the edit wins"; },
     {"edited on server"}},
    {"DeleteOnTheServerWhileAClientEdits", [](TWorld& w) { w.a.Write("d.txt", "base"); },
     [](TWorld& w) {
       w.a.Stop();
       w.a.Write("d.txt", "edited offline");
       ASSERT_EQ(w.remote.DeleteFile("d.txt", "base"), "OK");
     },
     [](TWorld& w) { EXPECT_EQ(w.b.Content("d.txt"), "edited offline") << "the edit wins"; },
     {"edited offline"}},
    {"DeleteOnAClient", [](TWorld& w) { w.a.Write("gone.txt", "bye"); }, [](TWorld& w) { w.a.Remove("gone.txt"); },
     [](TWorld& w) { EXPECT_EQ(w.b.Content("gone.txt"), "<none>"); }, {"bye"}},
    // a's delete finds the file gone; b still holds the only copy and must keep it.
    {"DeleteOnAClientAndForGoodOnTheServer", [](TWorld& w) { w.a.Write("g.txt", "last copy on b"); },
     [](TWorld& w) {
       // Both engines are off while a deletes its copy and the server deletes its own, so b's copy
       // is the one left that keep asks to stay reachable.
       w.a.Stop();
       w.b.Stop();
       w.a.Remove("g.txt");
       ASSERT_EQ(w.remote.DeleteFile("g.txt", "last copy on b"), "OK");
     },
     nullptr, {"last copy on b"}},
    {"DeleteFolderWithAFileEditedOnTheServer",
     [](TWorld& w) {
       w.a.Write("f/keep.txt", "base");
       w.a.Write("f/other.txt", "other");
     },
     [](TWorld& w) {
       w.a.Stop();
       w.a.Remove("f");
       ASSERT_EQ(w.remote.Put("f/keep.txt", "edited in the folder", "base"), "OK");
     },
     nullptr, {"edited in the folder", "other"}},
    {"FolderDeletedOnTheServerWithFilesInside",
     [](TWorld& w) {
       w.a.Write("r/x.txt", "x in a recycled tree");
       w.a.Write("r/s/y.txt", "y in a recycled tree");
     },
     [](TWorld& w) { ASSERT_EQ(w.remote.DeleteFolder("r"), "OK"); },
     [](TWorld& w) {
       EXPECT_EQ(w.b.Content("r/s/y.txt"), "<none>");
       EXPECT_EQ(w.a.Content("r/x.txt"), "<none>");
     },
     {"x in a recycled tree", "y in a recycled tree"}},
    {"EditInsideAFolderDeletedOnTheServer",
     [](TWorld& w) {
       w.a.Write("r/z.txt", "z in a recycled tree");
       w.a.Write("r/s/y.txt", "y before the edit");
     },
     [](TWorld& w) {
       // b edits offline while the server removes the whole folder. When b starts, its edit must
       // survive and bring r/s back, while z.txt stays deleted.
       w.b.Stop();
       w.b.Write("r/s/y.txt", "edited in a recycled tree");
       ASSERT_EQ(w.remote.DeleteFolder("r"), "OK");
     },
     [](TWorld& w) {
       EXPECT_EQ(w.a.Content("r/s/y.txt"), "edited in a recycled tree") << "the edit wins, its folders come back";
       EXPECT_EQ(w.a.Content("r/z.txt"), "<none>");
     },
     {"edited in a recycled tree", "z in a recycled tree"}},
    {"RenameOnAClient", [](TWorld& w) { w.a.Write("old.txt", "renamed content"); },
     [](TWorld& w) { w.a.Rename("old.txt", "new.txt"); },
     [](TWorld& w) {
       EXPECT_EQ(w.b.Content("new.txt"), "renamed content");
       EXPECT_EQ(w.b.Content("old.txt"), "<none>");
     },
     {"renamed content"}},
    {"MoveIntoAFolderOnAClient", [](TWorld& w) { w.a.Write("m.txt", "moved content"); },
     [](TWorld& w) { w.a.Rename("m.txt", "into/m.txt"); },
     [](TWorld& w) { EXPECT_EQ(w.b.Content("into/m.txt"), "moved content"); }, {"moved content"}},
    {"RenameOnTheServer", [](TWorld& w) { w.a.Write("old.txt", "server renames"); },
     [](TWorld& w) { ASSERT_EQ(w.remote.MoveFile("old.txt", "new.txt", "server renames"), "OK"); },
     [](TWorld& w) { EXPECT_EQ(w.a.Content("new.txt"), "server renames"); }, {"server renames"}},
    {"RenameOnBothSidesDifferently", [](TWorld& w) { w.a.Write("x.txt", "twice renamed"); },
     [](TWorld& w) {
       w.a.Stop();
       w.a.Rename("x.txt", "by-a.txt");
       ASSERT_EQ(w.remote.MoveFile("x.txt", "by-server.txt", "twice renamed"), "OK");
     },
     nullptr, {"twice renamed"}},
    {"CaseOnlyRename", [](TWorld& w) { w.a.Write("case.txt", "case content"); },
     [](TWorld& w) { w.a.Rename("case.txt", "CASE.txt"); },
     [](TWorld& w) { EXPECT_EQ(w.b.Content("CASE.txt"), "case content"); }, {"case content"}},
    {"SwapTwoNames",
     [](TWorld& w) {
       w.a.Write("one.txt", "first");
       w.a.Write("two.txt", "second");
     },
     [](TWorld& w) {
       // Three renames through tmp.txt swap the two contents; tmp.txt is gone at the end, so b
       // sees only the two swapped names.
       w.a.Rename("one.txt", "tmp.txt");
       w.a.Rename("two.txt", "one.txt");
       w.a.Rename("tmp.txt", "two.txt");
     },
     [](TWorld& w) {
       EXPECT_EQ(w.b.Content("one.txt"), "second");
       EXPECT_EQ(w.b.Content("two.txt"), "first");
     },
     {"first", "second"}},
    {"FileReplacedByAFolderOfTheSameName", [](TWorld& w) { w.a.Write("shape", "a file first"); },
     [](TWorld& w) {
       // The same path turns from a file into a folder; the old file's content is in keep, so it
       // must stay reachable after the delete.
       w.a.Remove("shape");
       w.a.Write("shape/inside.txt", "then a folder");
     },
     [](TWorld& w) { EXPECT_EQ(w.b.Content("shape/inside.txt"), "then a folder"); },
     {"a file first", "then a folder"}},
    {"FolderReplacedByAFileOfTheSameName", [](TWorld& w) { w.a.Write("shape/inside.txt", "a folder first"); },
     [](TWorld& w) {
       w.a.Remove("shape");
       w.a.Write("shape", "then a file");
     },
     [](TWorld& w) { EXPECT_EQ(w.b.Content("shape"), "then a file"); }, {"a folder first", "then a file"}},
    {"EmptyFiles", nullptr,
     [](TWorld& w) {
       // Zero-length files, from a client and from the server; keep is empty, and the checks are
       // on names and empty contents.
       w.a.Write("zero.txt", "");
       ASSERT_EQ(w.remote.Put("zero-server.txt", ""), "OK");
     },
     [](TWorld& w) {
       EXPECT_EQ(w.b.Content("zero.txt"), "");
       EXPECT_EQ(w.a.Content("zero-server.txt"), "");
     },
     {}},
    {"NamesThatNeedEscaping", nullptr,
     [](TWorld& w) {
       // Names with space, &, #, %, +, ; and =, non-ASCII folder and file names, and kLong; the
       // server adds one odd name of its own.
       w.a.Write("with space & amp #hash 50%+plus;semi=eq.txt", "odd name");
       w.a.Write("Grüße/naïve café 日本.txt", "unicode name");
       w.a.Write(kLong, "long name");
       ASSERT_EQ(w.remote.Put("server & #%.txt", "odd from server"), "OK");
     },
     [](TWorld& w) {
       EXPECT_EQ(w.b.Content("with space & amp #hash 50%+plus;semi=eq.txt"), "odd name");
       EXPECT_EQ(w.b.Content("Grüße/naïve café 日本.txt"), "unicode name");
       EXPECT_EQ(w.b.Content(kLong), "long name");
       EXPECT_EQ(w.a.Content("server & #%.txt"), "odd from server");
     },
     {"odd name", "unicode name", "long name", "odd from server"}},
    {"FirstConnectMergesAndDeletesNothing",
     [](TWorld& w) {
       // Written on both clients before either starts, so the first start of each meets the
       // other's tree. same.txt matches, differs.txt differs, and each has one file the other
       // lacks.
       w.a.Write("same.txt", "same on both");
       w.a.Write("differs.txt", "a's version");
       w.a.Write("a-only.txt", "only a");
       w.b.Write("same.txt", "same on both");
       w.b.Write("differs.txt", "b's version");
       w.b.Write("sub/b-only.txt", "only b");
     },
     [](TWorld&) {},
     [](TWorld& w) {
       EXPECT_EQ(w.b.Content("a-only.txt"), "only a");
       EXPECT_EQ(w.a.Content("sub/b-only.txt"), "only b");
     },
     {"same on both", "a's version", "b's version", "only a", "only b"}},
    {"TruncatedListingsDeleteNothing", FiveFiles,
     [](TWorld& w) {
       // Every listing for a while breaks off after its first bytes; a full one is asked for.
       w.service.AddFault("Content", ref::TFault::Drop(60), 6);
       w.service.ResetTimeStamp(w.a.fixture_.email);
       // A new file after the faults; expect checks that a gets it while b still holds all five
       // listed files.
       ASSERT_EQ(w.remote.Put("l/new.txt", "after the faults"), "OK");
     },
     [](TWorld& w) {
       for (int i = 0; i < 5; ++i) EXPECT_EQ(w.b.Content("l/f" + std::to_string(i) + ".txt"), kFiveContents[i]);
       EXPECT_EQ(w.a.Content("l/new.txt"), "after the faults");
     },
     kFiveContents},
    {"FailingListingsDeleteNothing", FiveFiles,
     [](TWorld& w) {
       // The same six listing calls answered with HTTP 500 instead of cut short; a must keep the
       // five files and b must get the new one.
       w.service.AddFault("Content", ref::TFault::Http(500), 6);
       w.service.ResetTimeStamp(w.a.fixture_.email);
       ASSERT_EQ(w.remote.Put("l/new.txt", "after the faults"), "OK");
     },
     [](TWorld& w) {
       for (int i = 0; i < 5; ++i) EXPECT_EQ(w.a.Content("l/f" + std::to_string(i) + ".txt"), kFiveContents[i]);
       EXPECT_EQ(w.b.Content("l/new.txt"), "after the faults");
     },
     kFiveContents},
    {"NamesTheServerRefusesBlockNothingElse", nullptr,
     [](TWorld& w) {
       // '?' and '<', '>' are in notCarried, so the server refuses these two. fine.txt shows that
       // the refused ones hold up nothing else.
       w.a.Write("why?.txt", "question");
       w.a.Write("a<b>.txt", "angles");
       w.a.Write("fine.txt", "carried");
     },
     [](TWorld& w) {
       EXPECT_EQ(w.b.Content("fine.txt"), "carried");
       EXPECT_EQ(w.a.Content("why?.txt"), "question") << "stays where it is";
       // Each refused name must have an entry in a's error list under the id NotCarriedErrorId
       // gives for its path.
       for (const char* name : {"why?.txt", "a<b>.txt"})
         EXPECT_TRUE(w.a.errors.GetError(NotCarriedErrorId(w.a.At(name)), false, 0).has_value()) << name;
     },
     {"question", "angles", "carried"},
     {"why?.txt", "a<b>.txt"}},
};

class ScenarioTest : public ::testing::TestWithParam<TScenario>, public TE2EFixture {
 public:
  void SetUp() override {
    // The error list's back-off runs 60 times as fast, as in the random runs: a step that meets
    // a passing conflict (a delete that overtook a listing, a folder not yet empty) is retried
    // within seconds, and the rows judge where the sides end, not how long a retry waits.
    a = std::make_unique<TE2EClient>(*this, "a", FastClock(60));
    b = std::make_unique<TE2EClient>(*this, "b", FastClock(60));
    remote = std::make_unique<TRemote>(*this);
    ASSERT_TRUE(a->LogIn());
    ASSERT_TRUE(b->LogIn());
    ASSERT_TRUE(remote->LogIn());
  }
  // On failure, prints the clients' diagnosis before they are destroyed, since resetting them ends
  // their engines.
  void TearDown() override {
    if (HasFailure()) std::cerr << Diagnosis(Clients());
    a.reset();
    b.reset();
  }
  std::vector<TE2EClient*> Clients() { return {a.get(), b.get()}; }

  std::unique_ptr<TE2EClient> a, b;
  std::unique_ptr<TRemote> remote;
};

TEST_P(ScenarioTest, AllSidesAgreeAndNothingIsLost) {
  const TScenario& s = GetParam();
  // Built after SetUp, so all four references point at live objects for the rest of the test.
  TWorld w{*a, *b, *remote, *service};
  // Runs before either engine starts, so whatever it writes, on a or on b, is met by the first
  // sync.
  if (s.before) s.before(w);
  a->Start();
  b->Start();
  // The baseline must be quiet and agreed on, so that what follows is caused by the change alone.
  ASSERT_TRUE(Quiet(Clients())) << "before the change";
  ASSERT_EQ(Converged(Clients()), "") << "before the change";

  s.change(w);
  // An ASSERT inside the change lambda only leaves the lambda. This check stops the test there
  // instead of syncing a half-made change.
  if (HasFatalFailure()) return;
  // A client with no mgr was stopped by the change, its "computer off" step, and it is started
  // again before waiting for quiet.
  for (TE2EClient* c : Clients())
    if (!c->mgr) c->Start();
  ASSERT_TRUE(Quiet(Clients())) << "after the change";
  // Names in notCarried are left out of the comparison, since they stay on their client only. On a
  // mismatch, all three trees are printed.
  EXPECT_EQ(Converged(Clients(), s.notCarried), "") << "server:\n"
                                      << Show(ServerTree()) << "a:\n"
                                      << Show(a->Tree()) << "b:\n"
                                      << Show(b->Tree());
  // Every content in keep must still be within reach on some side.
  EXPECT_EQ(Lost(Clients(), s.keep), std::vector<std::string>{});
  // Runs last, so a row's own checks see the tree only after agreement and no loss have been
  // checked.
  if (s.expect) s.expect(w);
}

// Each test is named after its row, so a failing row shows its name in the report.
INSTANTIATE_TEST_SUITE_P(Rows, ScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
