/*
 * Tests TVLErrorList, which keeps one entry per id and file-or-folder kind and reads time only
 * through an injected clock. It checks the back-off waits before a retry, the turn to severity 2
 * on the eleventh report, placeholder entries for failing children's parent folders and their
 * removal on a clear, and use from several threads. It also checks how status words and errno
 * values map to a severity and a category.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "core/ErrHandlingUnit.h"

using namespace varnel;

namespace {

// A clock the test moves by hand.
struct FakeClock {
  TDateTime now = 45000.0;
  // The clock is in days, so milliseconds are converted and a wait can be stepped to its exact
  // boundary.
  void Advance(int64_t ms) { now += MillisToDays(static_cast<double>(ms)); }
};

class ErrorListTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // The list reads the time only through this lambda, so Advance alone moves it.
  TVLErrorList list{[this] { return clock.now; }};
};

}  // namespace

// ErrorKey shifts folder ids into the upper 32 bits, so 7 as a file and 7 as a folder are separate
// entries. A failing file 7 leaves folder 7 retryable.
TEST_F(ErrorListTest, KeysKeepFilesAndFoldersApart) {
  EXPECT_EQ(ErrorKey(7, false), 7);
  EXPECT_EQ(ErrorKey(7, true), 7LL << 32);
  EXPECT_EQ(ErrorKey(-1, false), -1);
  list.AddError(7, false, "file", ecAction, 1, "/f", {});
  EXPECT_FALSE(list.CanRetry(7, false));
  EXPECT_TRUE(list.CanRetry(7, true));
  EXPECT_FALSE(list.GetError(7, true, 1).has_value());
}

TEST_F(ErrorListTest, BackOffGrowsWithCountAndSeverity) {
  // The wait after the nth report: 30 s doubling to 240 s, then capped at 360 s from the fifth
  // report on.
  const int64_t normal[] = {30000, 60000, 120000, 240000, 360000, 360000};
  for (int report = 1; report <= 6; ++report) {
    SCOPED_TRACE(report);
    list.AddError(1, false, "m", ecMD5, 1, "/x", {});
    int64_t wait = normal[report - 1];
    // One millisecond short is still blocked, and the exact wait allows a retry.
    clock.Advance(wait - 1);
    EXPECT_FALSE(list.CanRetry(1, false));
    clock.Advance(1);
    EXPECT_TRUE(list.CanRetry(1, false));
  }
  // A clock set back counts as elapsed time too.
  list.AddError(2, false, "m", ecMD5, 2, "/y", {});
  // A clock moved back 60 s allows a retry rather than blocking for longer.
  clock.Advance(-60000);
  EXPECT_TRUE(list.CanRetry(2, false));
}

// AddError returns the running count. Ten reports stay at severity 1, and the eleventh raises
// Severity to 2 with a one-hour (3600000 ms) wait.
TEST_F(ErrorListTest, EleventhReportTurnsFatal) {
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(list.AddError(5, false, "m", ecScan, 1, "", {}), i);
  EXPECT_EQ(list.GetError(5, false, 1)->Severity, 1);
  EXPECT_EQ(list.AddError(5, false, "m", ecScan, 1, "", {}), 11);
  EXPECT_EQ(list.GetError(5, false, 2)->Severity, 2);
  clock.Advance(3600000 - 1);
  EXPECT_FALSE(list.CanRetry(5, false));
  clock.Advance(1);
  EXPECT_TRUE(list.CanRetry(5, false));
}

TEST_F(ErrorListTest, PlaceholderChainCreatedAnsweredAndClearedAgain) {
  // The last argument lists parent folder ids nearest first. File 10 with {3, 2, 1} gives four
  // entries: the file and three empty folder placeholders with category ecNone.
  list.AddError(10, false, "upload failed", ecAction, 2, "/s/a/b/c/f", {3, 2, 1});
  EXPECT_EQ(list.EntryCount(), 4u);
  auto folder3 = list.GetError(3, true, 1);
  ASSERT_TRUE(folder3.has_value()) << "a failing child marks its folder";
  EXPECT_EQ(folder3->Id, 3);
  EXPECT_EQ(folder3->Message, "");
  EXPECT_EQ(folder3->Category, ecNone);
  EXPECT_FALSE(list.GetError(2, true, 1).has_value()) << "grandchildren do not count";
  EXPECT_TRUE(list.CanRetry(3, true)) << "a placeholder has severity 0";

  // Clearing the last failing child removes its placeholders; a second clear finds nothing and
  // returns false.
  EXPECT_TRUE(list.ClearError(10, false));
  EXPECT_EQ(list.EntryCount(), 0u) << "placeholders vanish with their last child";
  EXPECT_FALSE(list.ClearError(10, false));
}

TEST_F(ErrorListTest, ExistingFolderEntryStopsTheChainAndSurvivesAClear) {
  // Folder 2 already has an entry, so file 11 adds only the file and no placeholders above folder
  // 2, leaving three entries.
  list.AddError(2, true, "folder failed", ecSync, 1, "/s/a", {1});
  list.AddError(11, false, "file failed", ecAction, 1, "/s/a/f", {2, 1, 0});
  EXPECT_EQ(list.EntryCount(), 3u) << "no placeholder above an existing entry";

  // A folder entry that still has a failing child is not removed by its own clear. It is reset to
  // Severity 0 and Count 0 and keeps its message.
  EXPECT_TRUE(list.ClearError(2, true));
  auto kept = list.GetError(2, true, 1);
  ASSERT_TRUE(kept.has_value()) << "its child still fails";
  EXPECT_EQ(kept->Severity, 0);
  EXPECT_EQ(kept->Count, 0);
  EXPECT_EQ(kept->Message, "folder failed");
  EXPECT_TRUE(list.CanRetry(2, true));

  EXPECT_TRUE(list.ClearError(11, false));
  EXPECT_EQ(list.EntryCount(), 0u) << "the reset folder and its placeholder go with the child";
}

TEST_F(ErrorListTest, SafeFromManyThreads) {
  // Four threads use separate id ranges (t*1000 + 0..49), each with its own parent id and -5. Once
  // every file id is cleared, no entry, placeholders included, may remain.
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        int id = t * 1000 + i % 50;
        list.AddError(id, false, "x", ecAction, 1, "", {t * 1000 + 999, -5});
        list.GetError(t * 1000 + 999, true, 1);
        list.CanRetry(id, false);
        if (i % 3 == 0) list.ClearError(id, false);
      }
    });
  for (auto& th : pool) th.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 50; ++i) list.ClearError(t * 1000 + i, false);
  EXPECT_EQ(list.EntryCount(), 0u);
}

struct FailureCase {
  const char* name;
  // An empty status selects ClassifyFileError with err and ecScan; any other status selects
  // ClassifyStatus, whose category is ecAction.
  std::string status;  // empty: a file system error
  int err;
  bool success;
  uint8_t severity;
};

class FailureMapping : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureMapping, StatusWordsAndFileErrorsGiveOneClass) {
  const FailureCase& c = GetParam();
  TFailureClass f = c.status.empty() ? ClassifyFileError(c.err, ecScan) : ClassifyStatus(c.status);
  EXPECT_EQ(f.severity, c.severity);
  EXPECT_EQ(f.category, c.status.empty() ? ecScan : ecAction);
  if (!c.status.empty()) {
    EXPECT_EQ(IsSuccessStatus(c.status), c.success);
  }
}

// Status words match in any case. Ok, OkWithRename and NoSlot count as success, and unknown words
// get severity 2. EBUSY, ENOENT and ENOSPC give severity 1, while EACCES, EROFS and ELOOP give 2.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureMapping,
    ::testing::Values(FailureCase{"ok_any_case", "oK", 0, true, 1},
                      FailureCase{"renamed", "OkWithRename", 0, true, 1},
                      FailureCase{"no_slot", "NoSlot", 0, true, 1},
                      FailureCase{"no_connection", "NOINET", 0, false, 1},
                      FailureCase{"version_conflict", "VersionConflict", 0, false, 1},
                      FailureCase{"target_gone", "trgparentdeleted", 0, false, 1},
                      FailureCase{"client_error", "ERROR", 0, false, 2},
                      FailureCase{"limit_reached", "LimitReached", 0, false, 2},
                      FailureCase{"unknown_word", "Whatever", 0, false, 2},
                      FailureCase{"busy_file", "", EBUSY, false, 1},
                      FailureCase{"gone_meanwhile", "", ENOENT, false, 1},
                      FailureCase{"disk_full", "", ENOSPC, false, 1},
                      FailureCase{"no_access", "", EACCES, false, 2},
                      FailureCase{"read_only_fs", "", EROFS, false, 2},
                      FailureCase{"link_in_path", "", ELOOP, false, 2}),
    [](const auto& info) { return std::string(info.param.name); });
