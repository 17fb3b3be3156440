/*
 * Exercises the listing side of the client against the reference service: folders and files are
 * uploaded through the logged-in server object, then a TVLServerContentThread fetches listings, or
 * is handed listing lines, and merges them into a SQLite state database through a TVLDBManager.
 * The fixture builds those three on the home's storage.db and Storage folder and replaces the
 * thread's clock with the field now, so tests step time by adding milliseconds to it. Rows are
 * read back by path with Rec, and TotalChanges read before and after a call shows whether a merge
 * wrote anything. ParseServerContent is also called on its own with hand-made listings, where a
 * folder row has five tab-separated fields and a file row eight.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/ErrHandlingUnit.h"
#include "core/LogUnit.h"
#include "platform/StreamBase.h"
#include "server/ServerContentUnit.h"
#include "server/UploadUnit.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteU.h"
#include "store/SQLiteStateDBUnit.h"
#include "tests/server/ServerFixture.h"

using namespace varnel;
using namespace varnel::test;

namespace {

class ContentTest : public ::testing::Test, public TServiceFixture {
 protected:
  std::unique_ptr<TVLDatabaseSQLite> db;
  TVLErrorList errors;
  std::unique_ptr<TVLDBManager> mgr;
  std::unique_ptr<TVLServerContentThread> content;
  int64_t now = 1000000;

  // The order matters: the log-in must succeed first, the Storage folder must exist before the
  // manager is given its path, and the database must be open before the manager and the thread
  // take references to it.
  void SetUp() override {
    ASSERT_TRUE(LogIn());
    ForceFolderForTest(home.root() + "Storage");
    db = TVLDatabaseSQLite::Open(home.root() + "storage.db");
    mgr = std::make_unique<TVLDBManager>(std::this_thread::get_id(), 0, 1, home.root() + "Storage", *db, errors);
    content = std::make_unique<TVLServerContentThread>(*mgr, *server, home.root() + "Storage", *db);
    // The lambda reads now through this at every call, so a test that adds to now moves the clock
    // behind every timing decision of the thread.
    content->NowMs = [this] { return now; };
    settings->Hidden = false;
  }
  static void ForceFolderForTest(const std::string& p) { std::filesystem::create_directories(p); }

  void Dir(const std::string& path) {
    auto t = server->UploadDir("DEFAULT:\\" + path, 0, true, false, 45000.5);
    TVLServer::WaitFor(*t);
    ASSERT_TRUE(IsStatus(t->Status, "OK")) << t->Status;
  }
  // previous: the content the upload replaces (the service refuses to overwrite a version the
  // upload does not name).
  void File(const std::string& path, const std::string& data, const std::optional<std::string>& previous = {}) {
    TMemoryStream s;
    s.Write(data.data(), static_cast<int64_t>(data.size()));
    // Without previous the upload sends -1 and an empty hash as the replaced size and MD5;
    // File("Docs\\b.txt", "bbb2", "bbb") sends size 4 with Md5("bbb2") and names size 3 with
    // Md5("bbb") as the version it replaces.
    auto t = server->UploadFile("DEFAULT:\\" + path, static_cast<int64_t>(data.size()), Md5(data),
                                previous ? static_cast<int64_t>(previous->size()) : -1, previous ? Md5(*previous) : "", 45000.5,
                                45001.5, attrArchive, s, 0, "", nullptr, nullptr);
    TVLServer::WaitFor(*t);
    ASSERT_TRUE(IsStatus(t->Status, "OK")) << t->Status;
  }
  TVLFile Rec(const std::string& path) {
    TVLFile f;
    // The return value of FindFile is not checked; callers judge the row by its id or by
    // ActualExists.
    db->FindFile(0, path, f);
    return f;
  }
};

}  // namespace

TEST_F(ContentTest, FullListingThenChecksAndDifferences) {
  Dir("Docs");
  File("Docs\\a.txt", "aaa");
  File("Docs\\b.txt", "bbb");
  File("top.txt", "t");
  ASSERT_TRUE(content->CheckAndFetch()) << "nothing loaded yet: a full listing";
  EXPECT_TRUE(mgr->ServerContentLoaded());
  TVLFile a = Rec("Docs\\a.txt");
  ASSERT_GT(a.id, 0);
  EXPECT_TRUE(ActualExists(a));
  EXPECT_EQ(a.actual.Md5, Md5("aaa"));
  EXPECT_FALSE(a.local.Valid);
  EXPECT_NE(db->GetInfo(TVLDatabase::diTimeStamp), "UNKNOWN");

  // 20 s later the check must not write at all, which the TotalChanges comparison confirms.
  now += 20000;
  int64_t writes = db->TotalChanges();
  EXPECT_FALSE(content->CheckAndFetch()) << "nothing changed";
  EXPECT_EQ(db->TotalChanges(), writes);
  // 31 * 60000 ms is 31 minutes.
  now += 31 * 60000;
  EXPECT_TRUE(content->CheckAndFetch()) << "the last full listing is too old";

  // A difference listing names only the changed file; the others stay as they are.
  File("Docs\\b.txt", "bbb2", "bbb");
  now += content->FetchInterval();  // fetches back off while the service keeps changing
  writes = db->TotalChanges();
  // The row of a is copied before the difference fetch and compared whole after it, so any write
  // to the unchanged file fails the test.
  TVLFile before = Rec("Docs\\a.txt");
  ASSERT_TRUE(content->CheckAndFetch());
  EXPECT_EQ(Rec("Docs\\a.txt"), before);
  EXPECT_EQ(Rec("Docs\\b.txt").actual.Md5, Md5("bbb2"));

  // Deleted on the service for good: a removed row cannot be named in a difference, so the
  // service answers the next check with a whole listing, and that marks it gone.
  auto del = server->DeleteFile("DEFAULT:\\top.txt", Md5("t"), 1);
  TVLServer::WaitFor(*del);
  // Stepping by the interval read after the last fetch makes the next check due.
  now += content->FetchInterval();
  ASSERT_TRUE(content->CheckAndFetch());
  EXPECT_FALSE(ActualExists(Rec("top.txt"))) << "the whole listing that omits it marks it gone";
  EXPECT_TRUE(ActualExists(Rec("Docs\\a.txt")));
}

TEST_F(ContentTest, FolderListingsAndRequests) {
  Dir("Docs");
  Dir("Other");
  File("Docs\\a.txt", "a");
  File("Other\\o.txt", "o");
  // A full listing first, so both files have rows before the service deletes them.
  ASSERT_TRUE(content->FetchAndMerge("", true));
  auto del1 = server->DeleteFile("DEFAULT:\\Docs\\a.txt", Md5("a"), 1);
  TVLServer::WaitFor(*del1);
  auto del2 = server->DeleteFile("DEFAULT:\\Other\\o.txt", Md5("o"), 1);
  TVLServer::WaitFor(*del2);
  // With a folder path and false the fetch covers Docs only; the Other row must survive although
  // its file was deleted too.
  ASSERT_TRUE(content->FetchAndMerge("DEFAULT:\\Docs", false));
  EXPECT_FALSE(ActualExists(Rec("Docs\\a.txt"))) << "a missing child of the listed folder is gone";
  EXPECT_TRUE(ActualExists(Rec("Other\\o.txt"))) << "other folders are left alone";

  TVLFolder docs;
  db->FindFolder(0, "Docs", docs);
  // The same folder is queued twice, the second time with its path in upper case, and the count
  // must stay at one.
  content->AddFolderRequest(docs);
  docs.path = "DOCS";
  content->AddFolderRequest(docs);
  EXPECT_EQ(content->FolderRequestCount(), 1u) << "queued once whatever the case";

  service->AddFault("Content", ref::TFault::Status("Expired"), 2);  // the call and its retry
  int64_t writes = db->TotalChanges();
  EXPECT_FALSE(content->FetchAndMerge("", true)) << "Expired as the body";
  EXPECT_EQ(db->TotalChanges(), writes);

  service->ExpireTokens();
  EXPECT_TRUE(content->FetchAndMerge("", true)) << "a real expiry: listed again after a new log-in";
}

struct BadListing {
  const char* name;
  std::vector<std::string> lines;
  friend void PrintTo(const BadListing& c, std::ostream* os) { *os << c.name; }
};

class ContentParse : public ::testing::TestWithParam<BadListing> {};

TEST_P(ContentParse, MalformedListingsAreRefusedWhole) {
  // ok starts true, so only the parser can make it false.
  bool ok = true;
  auto storages = ParseServerContent(GetParam().lines, nullptr, ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(storages.empty());
}

// Each listing breaks one rule: a parent folder whose row comes later, a file row with seven
// fields, a negative id, an empty folder or file name, a missing [END], [FOLDERS] or [FILES]
// section, or sections out of order. Every one must give no storages and ok false.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentParse,
    ::testing::Values(
        BadListing{"ParentLater", {"[FOLDERS]", "2\tI\t20240101 1:00:00\t3\tchild", "3\tI\t20240101 1:00:00\t1\tlater", "1\tI\t20240101 1:00:00\t0\tDEFAULT:", "[FILES]", "[END]"}},
        BadListing{"SevenFields", {"[FOLDERS]", "1\tI\t20240101 1:00:00\t0\tDEFAULT:", "[FILES]", "3\tAA\tI\t20240101 1:00:00\t20240101 1:00:00\t20240101 1:00:00\t1", "[END]"}},
        BadListing{"NegativeId", {"[FOLDERS]", "-1\tI\t20240101 1:00:00\t0\tDEFAULT:", "[FILES]", "[END]"}},
        BadListing{"EmptyName", {"[FOLDERS]", "1\tI\t20240101 1:00:00\t0\tDEFAULT:", "2\tI\t20240101 1:00:00\t1\t", "[FILES]", "[END]"}},
        BadListing{"EmptyFileName", {"[FOLDERS]", "1\tI\t20240101 1:00:00\t0\tDEFAULT:", "[FILES]", "1\tAA\tI\tx\tx\tx\t1\t", "[END]"}},
        BadListing{"NoEnd", {"[FOLDERS]", "1\tI\t20240101 1:00:00\t0\tDEFAULT:", "[FILES]"}},
        BadListing{"NoFolders", {"[FILES]", "[END]"}},
        // Read as a listing without files, it would mark every file as gone from the service.
        BadListing{"EndBeforeFiles", {"[FOLDERS]", "1\tI\t20240101 1:00:00\t0\tDEFAULT:", "[END]", "[FILES]", "1\tAA\tI\tx\tx\tx\t1\ta.txt"}},
        BadListing{"NoFiles", {"[FOLDERS]", "1\tI\t20240101 1:00:00\t0\tDEFAULT:", "[END]"}},
        BadListing{"FilesBeforeFolders", {"[FILES]", "[FOLDERS]", "1\tI\t20240101 1:00:00\t0\tDEFAULT:", "[END]"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct UncarriableName {
  const char* name;
  std::string server;  // the name as the listing writes it
  friend void PrintTo(const UncarriableName& c, std::ostream* os) { *os << c.name; }
};

class ContentNames : public ::testing::TestWithParam<UncarriableName> {};

// A folder of that name (with a folder and files inside) and a file of that name next to a
// good one: both are left out with what they hold, reported, and the rest of the listing stands.
std::vector<std::string> ListingWith(const std::string& bad) {
  // Folder 3 carries the bad name under Docs (2) and folder 4 lies under it; files AA and BB sit
  // in Docs, CC in folder 3 and DD in folder 4. Only Docs and good.txt must remain, and only the
  // bad folder and the bad file count as skipped.
  return {"[FOLDERS]",
          "1\tI\t20240101 1:00:00\t0\tDEFAULT:",
          "2\tI\t20240101 1:00:00\t1\tDocs",
          "3\tI\t20240101 1:00:00\t2\t" + bad,
          "4\tI\t20240101 1:00:00\t3\tbelow",
          "[FILES]",
          "1\tAA\tA\t20240101 1:00:00\t20240101 1:00:00\t20240101 1:00:00\t2\tgood.txt",
          "1\tBB\tA\t20240101 1:00:00\t20240101 1:00:00\t20240101 1:00:00\t2\t" + bad,
          "1\tCC\tA\t20240101 1:00:00\t20240101 1:00:00\t20240101 1:00:00\t3\tin.txt",
          "1\tDD\tA\t20240101 1:00:00\t20240101 1:00:00\t20240101 1:00:00\t4\tdeep.txt",
          "[END]"};
}

TEST_P(ContentNames, NamesThatDecodeToWhatWeCannotCarryAreLeftOut) {
  // ok starts false, so the parser must set it to accept the listing.
  bool ok = false;
  std::vector<std::string> skipped;
  auto storages = ParseServerContent(ListingWith(GetParam().server), nullptr, ok, &skipped);
  ASSERT_TRUE(ok) << "one bad name is not fatal to the listing";
  ASSERT_EQ(storages.size(), 1u);
  ASSERT_EQ(storages[0]->SubFolders.size(), 1u);
  const TVLServerFolder& docs = *storages[0]->SubFolders[0];
  EXPECT_EQ(docs.Path, "Docs");
  // The message operand is evaluated only when the expectation fails, that is when SubFolders is
  // not empty, so the index is in range there.
  EXPECT_TRUE(docs.SubFolders.empty()) << docs.SubFolders[0]->Path;
  ASSERT_EQ(docs.Files.size(), 1u);
  EXPECT_EQ(docs.Files[0]->Info.Name, "good.txt");
  EXPECT_EQ(skipped.size(), 2u) << "the folder and the file, not what lies below";
}

// Each value is put into ListingWith both as a folder name and as a file name; the ?-escaped forms
// must be refused after decoding just as the raw ones are.
INSTANTIATE_TEST_SUITE_P(
    Names, ContentNames,
    ::testing::Values(UncarriableName{"DotDot", ".."}, UncarriableName{"Dot", "."},
                      UncarriableName{"EncodedDotDot", "?2E?2E"}, UncarriableName{"EncodedDot", "?2E"},
                      UncarriableName{"EncodedBackslash", "a?5Cb"}, UncarriableName{"Backslashes", "a\\..\\.."},
                      UncarriableName{"Slash", "a/b"}, UncarriableName{"NotUtf8", "a\xFF\xFE"},
                      UncarriableName{"EncodedNotUtf8", "a?FF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ContentTest, ParsedTreeAndNameForms) {
  bool ok = false;
  // The listing opens with an empty line, which is accepted. A ?XX sequence in a name comes back
  // as %$XX (Do?3Fcs becomes Do%$3Fcs), the MD5 ab becomes AB, and the file whose folder id is 0
  // is dropped.
  auto storages = ParseServerContent({"", "[FOLDERS]", "1\tI\t20240101 9:15:00\t0\tDEFAULT:", "2\tH\t20240102 1:00:00\t1\tDo?3Fcs",
                                      "[FILES]", "5\tab\tAR\t20240101 1:00:00\t20240101 2:00:00\t20240101 3:00:00\t2\tx?2Ay", "7\tcd\tA\tx\tx\tx\t0\tdropped", "[END]"},
                                     nullptr, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(storages.size(), 1u);
  EXPECT_EQ(storages[0]->StorageName, "DEFAULT:");
  ASSERT_EQ(storages[0]->SubFolders.size(), 1u);
  auto& docs = *storages[0]->SubFolders[0];
  EXPECT_EQ(docs.Path, "Do%$3Fcs");
  ASSERT_EQ(docs.Files.size(), 1u);
  EXPECT_EQ(docs.Files[0]->Info.Name, "x%$2Ay");
  EXPECT_EQ(docs.Files[0]->Info.Md5, "AB");
  EXPECT_EQ(storages[0]->FileCount(), 1) << "a file directly under 0 is dropped";
}

TEST_F(ContentTest, TimeStampChangeForgetsSyncedSidesFirst) {
  File("s.txt", "s");
  ASSERT_TRUE(content->FetchAndMerge("", true));
  TVLFile f = Rec("s.txt");
  // Setting the synced side equal to the actual one makes the row look synced, so losing it after
  // the stamp change is visible.
  f.synced = f.actual;
  ASSERT_TRUE(db->UpdateFile(f.id, f));
  std::string stamp = db->GetInfo(TVLDatabase::diTimeStamp);
  service->ResetTimeStamp(email);
  ASSERT_TRUE(content->FetchAndMerge("", true));
  EXPECT_FALSE(Rec("s.txt").synced.Valid) << "nothing is taken as deleted on the service";
  EXPECT_NE(db->GetInfo(TVLDatabase::diTimeStamp), stamp);
}

TEST_F(ContentTest, AListingThatGoesSilentEndsWhenTheThreadStops) {
  File("a.txt", "a");
  service->AddFault("Content", ref::TFault::Stall(20));
  content->Start();
  // The thread holds the server lock while it waits for the listing.
  ASSERT_TRUE(dispatcher.ProcessUntil([&] { return service->StalledAnswers() > 0; }, 20000));
  // Resetting the pointer destroys the thread while its listing still waits; EndsWithin gives that
  // 10 s.
  EXPECT_TRUE(EndsWithin(10000, [&] { content.reset(); })) << "the stop did not reach the transfer";
}

TEST_F(ContentTest, AListingThatGoesSilentFailsAsANetworkErrorAndTheNextFetchMerges) {
  // With StallTimeout set to 2, the silent listing is given up well inside the 20 s bound of
  // EndsWithin.
  settings->SetValue("StallTimeout", "2");
  File("a.txt", "a");
  ShutdownLogging();
  service->AddFault("Content", ref::TFault::Stall(20));
  int64_t writes = db->TotalChanges();
  // Starts true, so only the assignment inside the lambda can make it false.
  bool merged = true;
  EXPECT_TRUE(EndsWithin(20000, [&] { merged = content->FetchAndMerge("", true); }));
  EXPECT_FALSE(merged);
  EXPECT_EQ(db->TotalChanges(), writes);
  bool noInet = false;
  for (const auto& line : GetLogLines(true))
    if (line.find("GetBackupContent NOINET") != std::string::npos) noInet = true;
  EXPECT_TRUE(noInet) << "a silent peer is a network error";
  ASSERT_TRUE(content->FetchAndMerge("", true)) << "the next fetch goes through";
  EXPECT_TRUE(ActualExists(Rec("a.txt")));
}

TEST_F(ContentTest, AnUncarriableNameIsReportedOnceAndTheListingMerges) {
  ShutdownLogging();
  // The same listing with the escaped name is merged twice, and both merges must succeed.
  for (int pass = 0; pass < 2; ++pass)
    ASSERT_TRUE(content->MergeLines(ListingWith("?2E?2E"), TVLServerContentThread::TScope::Whole, "", "TS1", "1", true));
  EXPECT_TRUE(ActualExists(Rec("Docs\\good.txt")));
  TVLFolder dots;
  // The bad folder must leave no row under Docs.
  EXPECT_LT(db->FindFolder(0, "Docs\\..", dots), 0);
  int reports = 0;
  for (const auto& line : GetLogLines(true))
    if (line.find("?2E?2E") != std::string::npos) ++reports;
  // Counting log lines that hold the escaped name: two over both passes means the second merge
  // reported nothing again.
  EXPECT_EQ(reports, 2) << "the folder and the file, once each over two listings";
}

// For N = 0, 1, 2, ... the N-th database call of a merge fails. A merge that answers success
// has applied the whole listing: a folder whose batch was rolled back must fail it, or the
// stored change counter would skip the lost change for good.
TEST_F(ContentTest, AMergeWithAFailedDatabaseCallAppliesAllOrFails) {
  ShutdownLogging();
  const std::string root = "1\tI\t20240101 1:00:00\t0\tDEFAULT:";
  const std::string a = "1\tAB\tA\t20240101 1:00:00\t20240101 1:00:00\t20240101 1:00:00\t1\ta.txt";
  const std::string b = "2\tCD\tA\t20240101 1:00:00\t20240101 1:00:00\t20240101 1:00:00\t1\tb.txt";
  const std::vector<std::string> both = {"[FOLDERS]", root, "[FILES]", a, b, "[END]"};
  const std::vector<std::string> onlyA = {"[FOLDERS]", root, "[FILES]", a, "[END]"};
  // fired starts true so the loop runs at least once. It ends at the first n whose armed call was
  // never reached, for example after failing calls 0 to 11 of a 12-call merge it stops at n = 12,
  // or after 60 rounds.
  bool fired = true;
  for (int n = 0; fired && n < 60; ++n) {
    SCOPED_TRACE("database call " + std::to_string(n) + " failed");
    // Each round first restores b.txt with a full merge, so the armed merge has a removal to
    // apply.
    ASSERT_TRUE(content->MergeLines(both, TVLServerContentThread::TScope::Whole, "", "TS1", "1", true));
    ASSERT_TRUE(ActualExists(Rec("b.txt")));
    SQLiteFaultSeam.Arm(n, SQLITE_IOERR);
    // The fourth and fifth arguments carry the stamp TS1 and the change counter 2, which a
    // successful merge stores as diChangeCounter.
    const bool merged = content->MergeLines(onlyA, TVLServerContentThread::TScope::Whole, "", "TS1", "2", true);
    fired = SQLiteFaultSeam.Fired();
    SQLiteFaultSeam.Disarm();
    if (merged) {
      EXPECT_FALSE(ActualExists(Rec("b.txt"))) << "success with the removal rolled back";
      EXPECT_EQ(db->GetInfo(TVLDatabase::diChangeCounter), "2");
    } else {
      EXPECT_NE(db->GetInfo(TVLDatabase::diChangeCounter), "2") << "a failed merge keeps the old counter";
    }
    // A clean rerun must finish the removal whether or not the armed merge applied it.
    ASSERT_TRUE(content->MergeLines(onlyA, TVLServerContentThread::TScope::Whole, "", "TS1", "2", true));
    EXPECT_FALSE(ActualExists(Rec("b.txt")));
  }
  EXPECT_FALSE(fired) << "every call of the merge was failed once";
}

TEST_F(ContentTest, AListingWithoutTimeStampIsNoContentLoss) {
  File("s.txt", "s");
  ASSERT_TRUE(content->FetchAndMerge("", true));
  TVLFile f = Rec("s.txt");
  f.synced = f.actual;
  ASSERT_TRUE(db->UpdateFile(f.id, f));
  std::string stamp = db->GetInfo(TVLDatabase::diTimeStamp);
  std::vector<std::string> lines = {"[FOLDERS]", "1\tI\t20240101 1:00:00\t0\tDEFAULT:", "[FILES]", "[END]"};
  ASSERT_TRUE(content->MergeLines(lines, TVLServerContentThread::TScope::Whole, "", "", "5", true));
  EXPECT_TRUE(Rec("s.txt").synced.Valid) << "synced sides are kept";
  EXPECT_EQ(db->GetInfo(TVLDatabase::diTimeStamp), stamp) << "no stamp is no new stamp";
}

TEST_F(ContentTest, ADeepListingIsCutAtTheDepthBound) {
  // 20 levels past the bound, so the cut falls well inside the listing.
  const int depth = kMaxListingDepth + 20;
  auto deep = [&] {
    std::vector<std::string> lines = {"[FOLDERS]", "1\tI\t20240101 1:00:00\t0\tDEFAULT:"};
    for (int i = 0; i < depth; ++i)
      lines.push_back(std::to_string(i + 2) + "\tI\t20240101 1:00:00\t" + std::to_string(i + 1) + "\td");
    lines.push_back("[FILES]");
    lines.push_back("1\tAA\tA\t20240101 1:00:00\t20240101 1:00:00\t20240101 1:00:00\t" + std::to_string(depth + 1) + "\tf");
    lines.push_back("[END]");
    return lines;
  };
  // pathAt(3) is d\\d\\d, the path of the folder at that level below the storage.
  auto pathAt = [](int level) {
    std::string p = "d";
    for (int i = 1; i < level; ++i) p += "\\d";
    return p;
  };
  ASSERT_TRUE(content->MergeLines(deep(), TVLServerContentThread::TScope::Whole, "", "TS1", "1", true));
  TVLFolder last, below;
  EXPECT_GE(db->FindFolder(0, pathAt(kMaxListingDepth), last), 0) << "merged down to the bound";
  EXPECT_LT(db->FindFolder(0, pathAt(kMaxListingDepth + 1), below), 0) << "and no deeper";

  // A record below the bound (from the local side) is not taken as gone by the cut listing.
  TVLFolderInfo info;
  info.Valid = info.Exists = true;
  {
    TDBBatch batch(*mgr, *db);
    // The folder one level past the bound is written as a server folder under the last listed one,
    // inside a batch that ends at the brace.
    ASSERT_TRUE(mgr->ApplyServerFolder(*db, 0, below, info, pathAt(kMaxListingDepth + 1), true, false, last.id));
  }
  // A second merge of the same cut listing, with a new counter, must leave that folder existing.
  ASSERT_TRUE(content->MergeLines(deep(), TVLServerContentThread::TScope::Whole, "", "TS1", "2", true));
  ASSERT_GE(db->FindFolder(0, pathAt(kMaxListingDepth + 1), below), 0);
  EXPECT_TRUE(ActualExists(below));
}

TEST_F(ContentTest, AListingIsNeverCopiedIntoTheLog) {
  // The file name is the text searched for in every log line after the fetch.
  File("needle-in-the-listing.txt", "n");
  ShutdownLogging();
  ASSERT_TRUE(content->FetchAndMerge("", true));
  bool sized = false;
  for (const auto& line : GetLogLines(true)) {
    EXPECT_EQ(line.find("needle-in-the-listing"), std::string::npos) << line;
    if (line.find("FResponse size:") != std::string::npos) sized = true;
  }
  EXPECT_TRUE(sized) << "only its size";
}

TEST_F(ContentTest, TheDatabaseManagersStopEndsAFetch) {
  File("a.txt", "a");
  // With Stopping set the fetch must fail before writing anything; with it cleared, the same fetch
  // succeeds.
  mgr->Stopping = true;
  int64_t writes = db->TotalChanges();
  EXPECT_FALSE(content->FetchAndMerge("", true));
  EXPECT_EQ(db->TotalChanges(), writes);
  mgr->Stopping = false;
  EXPECT_TRUE(content->FetchAndMerge("", true));
}

TEST_F(ContentTest, FetchBackOffDoublesAndFallsBack) {
  // After the first full listing the interval is 40 s.
  ASSERT_TRUE(content->CheckAndFetch());
  EXPECT_EQ(content->FetchInterval(), 40000);
  int64_t expected = 40000;
  for (int i = 0; i < 5; ++i) {
    Dir("D" + std::to_string(i));  // the storage keeps changing
    now += expected;
    ASSERT_TRUE(content->CheckAndFetch());
    // Each fetch while the storage keeps changing doubles the interval up to 320 s: 80, 160, 320,
    // 320 and 320 thousand ms over the five rounds.
    expected = std::min<int64_t>(expected * 2, 320000);
    EXPECT_EQ(content->FetchInterval(), expected);
  }
  EXPECT_EQ(content->FetchInterval(), 320000);
  Dir("again");
  // 20 s is less than the current 320 s interval, so the check does not fetch although the storage
  // changed.
  now += 20000;
  EXPECT_FALSE(content->CheckAndFetch()) << "too soon after the last fetch";
  now += 20000;
  // A direct fetch takes in the change (its result is not checked), so the following check finds
  // no difference and the interval falls back to 20 s.
  content->FetchAndMerge("", true);
  EXPECT_FALSE(content->CheckAndFetch()) << "a quiet check";
  EXPECT_EQ(content->FetchInterval(), 20000);
}
