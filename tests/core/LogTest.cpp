/*
 * Exercises the logging unit through its free functions: ConfigureLogging applies options that
 * TSettings builds from stored keys, Log, LogFmt and LogException add lines, GetLogLines reads the
 * in-memory lists, and ShutdownLogging ends logging so that the files can be read. Logging state
 * belongs to the whole process, so tests shut it down before and after they run, and files land in
 * the isolated home's data folder. The tests cover display thresholds, the file options, the
 * 1000-line memory limit, concurrent writers and a write that must survive SIGKILL.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "core/LogUnit.h"
#include "settings/SettingsUnit.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Each test gets its own home folder and settings object; SetUp and TearDown shut logging down so
// that no test inherits another's configuration or open files.
class LogTest : public ::testing::Test {
 protected:
  TIsolatedHome home;
  std::unique_ptr<TSettings> settings = std::make_unique<TSettings>(home.dataHome());
  void SetUp() override { ShutdownLogging(); }
  void TearDown() override { ShutdownLogging(); }
  // Stores each key and then applies the resulting options; a key that fails to store stops the
  // test before logging is configured.
  void Configure(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [k, v] : values) ASSERT_TRUE(settings->SetValue(k, v));
    ConfigureLogging(settings->LogOptions());
  }
  std::string LogFile(const char* name) { return home.dataFolder() + name; }
  // True when some line ends with text; a suffix test is used because each stored line starts with
  // time, process, thread and category fields.
  static bool Has(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
      if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) return true;
    return false;
  }
};

}  // namespace

TEST_F(LogTest, BuildDefaultsKeepFilesOffAndFilterTheShortList) {
  ConfigureLogging(settings->LogOptions());
  // Under the defaults DB shows from level 2 and SYNC from level 1, so only "db detail" is missing
  // from the short list while the full list keeps all four lines.
  Log(lcDB, 1, "db detail");
  Log(lcDB, 2, "db progress");
  Log(lcSync, 1, "sync detail");
  Log(lcScan, 3, "scan error");
  auto shortList = GetLogLines(false), full = GetLogLines(true);
  EXPECT_FALSE(Has(shortList, "db detail"));
  EXPECT_TRUE(Has(shortList, "db progress"));
  EXPECT_TRUE(Has(shortList, "sync detail"));
  EXPECT_TRUE(Has(shortList, "scan error"));
  EXPECT_EQ(full.size(), 4u);
  // With build defaults neither log file is created.
  EXPECT_FALSE(Exists(LogFile("log.txt")));
  EXPECT_FALSE(Exists(LogFile("logall.txt")));

  // Format: time, pid, thread id, category, text, all tab-separated.
  std::istringstream in(full.back());
  std::string time, pid, tid, cat, text;
  std::getline(in, time, '\t'), std::getline(in, pid, '\t'), std::getline(in, tid, '\t');
  std::getline(in, cat, '\t'), std::getline(in, text);
  // The time field is eight characters wide, and the process field holds this process's own id.
  EXPECT_EQ(time.size(), 8u);
  EXPECT_EQ(pid, std::to_string(::getpid()));
  EXPECT_EQ(cat, "SCAN");
  EXPECT_EQ(text, "scan error");
}

TEST_F(LogTest, ListsKeepTheLast1000Lines) {
  for (int i = 1; i <= 1001; ++i) Log(lcAction, 2, "line " + std::to_string(i));
  auto full = GetLogLines(true);
  ASSERT_EQ(full.size(), 1000u);
  EXPECT_TRUE(Has({full.front()}, "line 2"));
  EXPECT_TRUE(Has({full.back()}, "line 1001"));
}

// One threshold case: the settings keys to store and the expected display threshold for each
// category index, one entry per category.
struct ThresholdCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> values;
  std::vector<int> display;  // expected thresholds by category
};

class LogThresholds : public ::testing::TestWithParam<ThresholdCase> {};

// Stores the case's keys, applies them and checks every category's display threshold, naming the
// category on a mismatch.
TEST_P(LogThresholds, Apply) {
  TIsolatedHome home;
  ShutdownLogging();
  TSettings s(home.dataHome());
  for (const auto& [k, v] : GetParam().values) s.SetValue(k, v);
  ConfigureLogging(s.LogOptions());
  for (int c = 0; c < kLogCategoryCount; ++c)
    EXPECT_EQ(DisplayThreshold(c), GetParam().display[c]) << LogCategoryName(c);
  ShutdownLogging();
}

// Index 3 is DB and index 4 is SYNC; LOGS must be exactly "1" for the LOG_ keys to count, and with
// it set every category starts at 0; a non-integer category value keeps the defaults, LOG_ALL "x"
// sets every category to 2, and 259 is taken as one byte, which gives 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogThresholds,
    ::testing::Values(
        ThresholdCase{"Defaults", {}, {2, 2, 2, 2, 1, 2, 2, 2, 2, 2}},
        ThresholdCase{"BuildAllZeroThenDbOn", {{"LOGS", "1"}, {"LOG_DB", "1"}}, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        ThresholdCase{"NonIntegerKeepsSync", {{"LOGS", "1"}, {"LOG_ALL", ""}, {"LOG_SYNC", "abc"}},
                      {2, 2, 2, 2, 1, 2, 2, 2, 2, 2}},
        ThresholdCase{"SwitchOffIgnoresAll", {{"LOGS", "0"}, {"LOG_ALL", "3"}}, {2, 2, 2, 2, 1, 2, 2, 2, 2, 2}},
        ThresholdCase{"OnlyExactOne", {{"LOGS", "01"}, {"LOG_ALL", "3"}}, {2, 2, 2, 2, 1, 2, 2, 2, 2, 2}},
        ThresholdCase{"AllNotIntegerIsTwo", {{"LOGS", "1"}, {"LOG_ALL", "x"}}, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
        ThresholdCase{"OneByte", {{"LOGS", "1"}, {"LOG_ALL", "259"}}, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, FilteredFileGetsStartLineAndOnlyItsLevelAndIsAppended) {
  // The earlier content must stay at the front, because the file is appended to, not replaced.
  WriteFile(LogFile("log.txt"), "earlier content\r\n");
  // LOGFILE turns on log.txt and LOGFILE_ALL sets its level to 3, so the level-2 line stays out
  // and the level-3 line goes in.
  Configure({{"LOGFILE", "1"}, {"LOGFILE_ALL", "3"}});
  Log(lcDB, 2, "not in file");
  Log(lcDB, 3, "in file");
  ShutdownLogging();
  std::string text = ReadFile(LogFile("log.txt"));
  EXPECT_EQ(text.rfind("earlier content\r\n", 0), 0u);
  // Each start writes a line with NEW in the thread field and APP as its category, placed after
  // the CRLF of the earlier content.
  std::string start = std::to_string(::getpid()) + "\tNEW\tAPP\tNEW PROCESS START (";
  EXPECT_NE(text.find("\r\n" + start), std::string::npos);
  EXPECT_EQ(text.find("not in file"), std::string::npos);
  EXPECT_NE(text.find("\tDB\tin file\r\n"), std::string::npos);
  EXPECT_FALSE(Exists(LogFile("logall.txt")));
}

TEST_F(LogTest, FullFileGetsEveryLineFromManyThreadsWithoutInterleaving) {
  // LOGFILE_FULL alone writes only logall.txt, with mode 0600, and takes lines of every level.
  Configure({{"LOGFILE_FULL", "1"}});
  // 6 threads × 2000 lines gives 12000 lines, spread over categories t modulo the category count
  // and over levels 1 to 3.
  const int threads = 6, perThread = 2000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < perThread; ++i)
        Log(static_cast<uint8_t>(t % kLogCategoryCount), static_cast<uint8_t>(1 + i % 3),
            "thread " + std::to_string(t) + " line " + std::to_string(i) + " end");
    });
  for (auto& th : pool) th.join();
  // This line holds an embedded CRLF but no "thread ", so the count below skips whatever file
  // lines it becomes.
  Log(lcSync, 1, "two\r\nlines");
  ShutdownLogging();
  EXPECT_EQ(ModeOf(LogFile("logall.txt")), 0600u);
  EXPECT_FALSE(Exists(LogFile("log.txt")));
  std::istringstream in(ReadFile(LogFile("logall.txt")));
  std::string line;
  int count = 0;
  // The first line in the file is the process start line.
  std::getline(in, line);
  EXPECT_NE(line.find("NEW PROCESS START"), std::string::npos);
  while (std::getline(in, line)) {
    if (line.find("thread ") == std::string::npos) continue;
    ++count;
    // A line torn by another thread's write would show a tab count other than four or lose its "
    // end" tail; getline leaves the CR of each CRLF in place.
    ASSERT_EQ(std::count(line.begin(), line.end(), '\t'), 4) << line;
    ASSERT_EQ(line.substr(line.size() - 5), " end\r") << line;
  }
  EXPECT_EQ(count, threads * perThread);
}

TEST_F(LogTest, ALineIsInTheFileEvenWhenTheProcessIsKilledRightAfter) {
  // Both files are on and log.txt is at level 2, so the level-3 line must reach both files.
  ASSERT_TRUE(settings->SetValue("LOGFILE", "1"));
  ASSERT_TRUE(settings->SetValue("LOGFILE_FULL", "1"));
  ASSERT_TRUE(settings->SetValue("LOGFILE_ALL", "2"));
  TLogOptions options = settings->LogOptions();
  // The child writes one byte after Log returns and the parent's read waits for it; because the
  // parent closes its own write end, a child that dies first gives end of file instead of a hang.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ConfigureLogging(options);
    Log(lcSync, 3, "the last words");
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    for (;;) ::pause();  // killed here, with no chance to flush anything
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child ended by the signal and not by itself, so the files hold only what Log had written
  // before it returned.
  ASSERT_TRUE(WIFSIGNALED(status));
  for (const char* name : {"log.txt", "logall.txt"})
    EXPECT_NE(ReadFile(LogFile(name)).find("\tSYNC\tthe last words\r\n"), std::string::npos) << name;
}

TEST_F(LogTest, InMemoryLinesAreTrimmedOnlyAtTheEnds) {
  // The trailing spaces and tab go, while the leading spaces and the inner CRLF stay, as the
  // expected suffix starting at the category shows.
  Log(lcSync, 2, "  first\r\nsecond  \t");
  auto lines = GetLogLines(true);
  EXPECT_TRUE(Has(lines, "SYNC\t  first\r\nsecond"));
  // The placeholders follow the {} format syntax: 12.345 with {:.1f} gives 12.3.
  LogFmt(lcDB, 3, "{} of {} failed: {:.1f}%", 2, "files", 12.345);
  EXPECT_TRUE(Has(GetLogLines(true), "2 of files failed: 12.3%"));
  // The exception's message becomes a DB line that shows in the short list.
  LogException(lcDB, std::runtime_error("boom"));
  EXPECT_TRUE(Has(GetLogLines(false), "\tDB\tboom"));
}
