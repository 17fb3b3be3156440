/*
 * Tests the headless side of the program: the one-line status display, the log line, the printer
 * that decides when to write, JSON escaping and the status object, and the local control socket.
 * The display and JSON cases are tables run through one check each. The socket tests start a real
 * TControlServer at the path ControlSocketPath gives for a data folder and talk to it with the
 * ControlRequest client. TFakeEngine answers through AnswerControlRequest from callbacks over its
 * own fields, so each test can set the state and then read what the request changed.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/ControlUnit.h"
#include "app/HeadlessUnit.h"
#include "platform/Paths.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Counts UTF-8 code points by skipping continuation bytes (the form 10xxxxxx), so "a\xC3\xA4" is 3
// bytes but 2 code points; the width checks use this so each multibyte letter counts as one
// column.
size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A case names only the fields that differ from a default-constructed status; fill runs only when
// given.
TSyncStatus Make(TSyncOverall o, std::function<void(TSyncStatus&)> fill = {}) {
  TSyncStatus s;
  s.Overall = o;
  if (fill) fill(s);
  return s;
}

// ---- the status line ----

struct LineCase {
  const char* name;
  TSyncStatus status;
  // Column limit handed to RenderStatusLine; every rendered line must fit it in code points, not
  // bytes.
  size_t width;
  std::string exact;                  // empty: not compared whole
  std::vector<std::string> contains;  // parts the line must show
  std::string endsWith;
  friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class StatusLineTest : public ::testing::TestWithParam<LineCase> {};

// Each case checks the width bound first, then whatever of exact, contains and endsWith it sets,
// then two rules that hold for every line.
TEST_P(StatusLineTest, Renders) {
  const auto& c = GetParam();
  std::string line = RenderStatusLine(c.status, c.width);
  EXPECT_LE(CodePoints(line), c.width) << line;
  if (!c.exact.empty()) {
    EXPECT_EQ(line, c.exact);
  }
  for (const auto& part : c.contains) EXPECT_NE(line.find(part), std::string::npos) << line;
  if (!c.endsWith.empty()) {
    // The assertion stops the test before substr could be given a start past the end of a line
    // shorter than the expected suffix.
    ASSERT_GE(line.size(), c.endsWith.size()) << line;
    EXPECT_EQ(line.substr(line.size() - c.endsWith.size()), c.endsWith);
  }
  // Bytes of multibyte UTF-8 letters are all 0x80 or above, so only raw control bytes can fail
  // here.
  for (unsigned char ch : line) EXPECT_GE(ch, 0x20) << "no control character reaches the terminal";
  EXPECT_EQ(JsonString(line).find("\\ufffd"), std::string::npos) << "never cut inside a character";
}

// "Upload " plus forty "deep/" plus "report.txt" is 7 + 200 + 10 = 217 characters, far past the 60
// columns of the case that uses it.
const std::string kLongPath = "Upload " + [] {
  std::string p;
  for (int i = 0; i < 40; ++i) p += "deep/";
  return p;
}() + "report.txt";

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLineTest,
    ::testing::Values(
        LineCase{"IdleSaysSoAlone", Make(TSyncOverall::Idle), 80, "idle", {}, {}},
        LineCase{"TransferWithBarAndQueue",
                 Make(TSyncOverall::Syncing,
                      [](TSyncStatus& s) {
                        // 500 of 1000 bytes fills half of the 20-cell bar, 10 '#' and 10 '-', and
                        // shows 50% with both sizes.
                        s.Current = "Upload Docs/a.txt";
                        s.CurrentDone = 500;
                        s.CurrentTotal = 1000;
                        s.Queued = 3;
                      }),
                 120,
                 "syncing | Upload Docs/a.txt [##########----------] 50% 500 B/1.0 kB | 3 to go",
                 {},
                 {}},
        LineCase{"NoBarWithoutATransfer",
                 Make(TSyncOverall::Syncing, [](TSyncStatus& s) { s.Current = "Rename x"; }),
                 80,
                 "syncing | Rename x",
                 {},
                 {}},
        LineCase{"OverfullTransferShowsAFullBar",
                 Make(TSyncOverall::Syncing,
                      [](TSyncStatus& s) {
                        // Done is twice the total; the expected part shows the bar held at 20 '#'
                        // and 100% rather than overflowing.
                        s.Current = "Download b";
                        s.CurrentDone = 2000;
                        s.CurrentTotal = 1000;
                      }),
                 120,
                 "",
                 {"[####################] 100%"},
                 {}},
        LineCase{"WhatIsLeftToCheckAndHeldBack",
                 Make(TSyncOverall::Error,
                      [](TSyncStatus& s) {
                        // Unknown and Hashing add up to the "3 to check"; HeldBack is shown on its
                        // own.
                        s.Unknown = 2;
                        s.Hashing = 1;
                        s.HeldBack = 4;
                      }),
                 80,
                 "error | 3 to check, 4 held back",
                 {},
                 {}},
        LineCase{"PausedKeepsItsQueue",
                 Make(TSyncOverall::Paused, [](TSyncStatus& s) { s.Queued = 2; }),
                 80,
                 "paused | 2 to go",
                 {},
                 {}},
        LineCase{"LongPathKeepsTheFileName",
                 Make(TSyncOverall::Syncing,
                      [](TSyncStatus& s) {
                        // At 60 columns the line keeps its start "syncing | ..." and its end
                        // "report.txt | 1 to go", so the path loses its front part.
                        s.Current = kLongPath;
                        s.Queued = 1;
                      }),
                 60,
                 "",
                 {"syncing | ...", " | 1 to go"},
                 "report.txt | 1 to go"},
        LineCase{"WideLettersAreCutWhole",
                 Make(TSyncOverall::Syncing,
                      [](TSyncStatus& s) {
                        s.Current = "Upload ";
                        for (int i = 0; i < 40; ++i) s.Current += "\xC3\xA4";  // ä
                      }),
                 30,
                 "",
                 {"..."},
                 "\xC3\xA4"},
        LineCase{"ControlCharactersInANameAreMasked",
                 Make(TSyncOverall::Syncing,
                      [](TSyncStatus& s) { s.Current = "Download a\x1b[2Jb\n.txt"; }),
                 80,
                 "syncing | Download a?[2Jb?.txt",
                 {},
                 {}},
        LineCase{"NarrowTerminalCutsTheLine",
                 Make(TSyncOverall::Syncing,
                      [](TSyncStatus& s) {
                        // Five columns cut even the state word, so "synci" is all that is left.
                        s.Current = "Upload a";
                        s.Queued = 9;
                      }),
                 5,
                 "synci",
                 {},
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The stamp is copied as given; with Queued at zero no parenthesis follows the state.
TEST(StatusLogLine, NamesTheTimeTheStateAndWhatIsLeft) {
  EXPECT_EQ(RenderLogLine(Make(TSyncOverall::Offline), "2026-01-02T03:04:05Z"),
            "2026-01-02T03:04:05Z offline");
  EXPECT_EQ(RenderLogLine(Make(TSyncOverall::Syncing, [](TSyncStatus& s) { s.Queued = 2; }), "T"),
            "T syncing (2 to go)");
}

// ---- the printer: when it writes ----

struct PrinterStep {
  // Offset on the fake clock at which this step's Update runs.
  int atMs;
  TSyncOverall state;
  int queued;
  std::string writes;  // what this step adds to the output
};

struct PrinterCase {
  const char* name;
  // Selects in-place redraws for a terminal or time-stamped lines otherwise.
  bool terminal;
  std::vector<PrinterStep> steps;
  friend void PrintTo(const PrinterCase& c, std::ostream* os) { *os << c.name; }
};

class StatusPrinterTest : public ::testing::TestWithParam<PrinterCase> {};

// After each step the whole file is read back and compared with the concatenated writes expected
// so far, so a write too many or too few shows at the step that caused it.
TEST_P(StatusPrinterTest, WritesOnlyWhatChangedAndNotTooOften) {
  TTempDir dir;
  std::FILE* f = std::fopen((dir.path() + "out").c_str(), "w+");
  ASSERT_NE(f, nullptr);
  TStatusPrinter printer(f, GetParam().terminal);
  auto start = TStatusPrinter::TClock::now();
  int at = 0;
  // The lambda reads `at` by reference, so setting `at` before each Update moves the printer's
  // time exactly.
  printer.Now = [&] { return start + std::chrono::milliseconds(at); };
  std::string expected;
  for (const auto& step : GetParam().steps) {
    at = step.atMs;
    printer.Update(Make(step.state, [&](TSyncStatus& s) { s.Queued = step.queued; }));
    expected += step.writes;
    // The flush makes the printer's buffered bytes visible to ReadFile, which opens the file by
    // path.
    std::fflush(f);
    std::string written = ReadFile(dir.path() + "out");
    if (!GetParam().terminal) {
      // Log lines start with a time stamp; compare what follows it.
      std::string tail;
      // Keeps for each line the text after "Z " up to and including its newline, so a stamped "…Z
      // idle\n" becomes "idle\n".
      for (size_t p = 0; (p = written.find("Z ", p)) != std::string::npos; p += 2)
        tail += written.substr(p + 2, written.find('\n', p) + 1 - (p + 2));
      written = tail;
    }
    EXPECT_EQ(written, expected) << "at " << step.atMs << " ms";
  }
  std::fclose(f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusPrinterTest,
    ::testing::Values(PrinterCase{"TerminalRedrawsInPlace",
                                  true,
                                  {{0, TSyncOverall::Offline, 0, "\roffline\x1b[K"},
                                   {100, TSyncOverall::Idle, 0, ""},  // too soon
                                   {300, TSyncOverall::Idle, 0, "\ridle\x1b[K"},
                                   {600, TSyncOverall::Idle, 0, ""},  // unchanged
                                   {900, TSyncOverall::Syncing, 2, "\rsyncing | 2 to go\x1b[K"},
                                   {1200, TSyncOverall::Syncing, 1, "\rsyncing | 1 to go\x1b[K"}}},
                      PrinterCase{
                          "LogLinesOnlyForANewState",
                          false,
                          {{0, TSyncOverall::Offline, 0, "offline\n"},
                           {10, TSyncOverall::Idle, 0, "idle\n"},  // no pause between log lines
                           {20, TSyncOverall::Idle, 0, ""},
                           {30, TSyncOverall::Syncing, 2, "syncing (2 to go)\n"},
                           {40, TSyncOverall::Syncing, 1, ""},  // same state, other count
                           {50, TSyncOverall::Paused, 1, "paused (1 to go)\n"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- JSON ----

struct JsonCase {
  const char* name;
  std::string in, out;
  friend void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }
};

class JsonStringTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonStringTest, Escapes) {
  EXPECT_EQ(JsonString(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringTest,
    ::testing::Values(JsonCase{"Plain", "Docs/a.txt", "\"Docs/a.txt\""},
                      JsonCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      JsonCase{"LineBreaksAndTab", "l\nb\tt\r", "\"l\\nb\\tt\\r\""},
                      JsonCase{"OtherControls", std::string("\x01\x1f\x7f", 3),
                               "\"\\u0001\\u001f\\u007f\""},
                      JsonCase{"Nul", std::string("a\0b", 3), "\"a\\u0000b\""},
                      JsonCase{"MultibyteKept", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80",
                               "\"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\""},
                      JsonCase{"StrayByte",
                               "a\xFF"
                               "b",
                               "\"a\\ufffdb\""},
                      JsonCase{"CutAtTheEnd", "a\xC3", "\"a\\ufffd\""},
                      JsonCase{"Overlong", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
                      JsonCase{"Surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys come in a fixed order, counts left at zero still appear, strings are escaped as JSON
// strings, DeletesWaitingServer lands under deletesWaiting.server, and the object ends with one
// newline.
TEST(StatusJson, CarriesStateCountsCurrentAndErrors) {
  TSyncStatus s = Make(TSyncOverall::Syncing, [](TSyncStatus& s) {
    s.Files = 12;
    s.Folders = 3;
    s.Queued = 2;
    s.Current = "Upload \"q\".txt";
    s.CurrentDone = 5;
    s.CurrentTotal = 10;
    s.RecentErrors = {"disk full", "bad\nname"};
    s.DeletesWaitingServer = 150;
  });
  EXPECT_EQ(RenderStatusJson(s),
            "{\"state\":\"syncing\",\"files\":12,\"folders\":3,\"queued\":2,\"unknown\":0,"
            "\"hashing\":0,\"scanning\":0,\"heldBack\":0,\"current\":\"Upload \\\"q\\\".txt\","
            "\"currentDone\":5,\"currentTotal\":10,\"deletesWaiting\":{\"local\":0,\"server\":150},"
            "\"errors\":[\"disk full\",\"bad\\nname\"]}\n");
}

// ---- the control socket ----

struct TFakeEngine {
  // Atomic because the server's thread runs the callbacks while the test thread sets and reads the
  // flags.
  std::atomic<bool> paused{false};
  std::atomic<int> calls{0};
  // Reported as Files in every status, which lets a test tell instances apart by their answers.
  int64_t files;
  THeadlessEngine engine;
  // `this` is captured by every callback, so the fake must outlive any server that uses its
  // handler.
  explicit TFakeEngine(int64_t fileCount) : files(fileCount) {
    engine.Status = [this] {
      ++calls;
      return Make(paused ? TSyncOverall::Paused : TSyncOverall::Idle,
                  [this](TSyncStatus& s) { s.Files = files; });
    };
    engine.InfoText = [] { return std::string("Account: someone\n"); };
    engine.SetPaused = [this](bool on) { paused = on; };
    engine.AnswerDeletes = [this](bool confirm) {
      // exchange(false) uses up the waiting flag: the first answer succeeds, and a second one
      // without a new flag returns false.
      if (!deletesWaiting.exchange(false)) return false;
      lastAnswer = confirm ? "confirm" : "restore";
      return true;
    };
  }
  // Declared below the constructor, but like every member it is initialized before the constructor
  // body runs.
  std::atomic<bool> deletesWaiting{false};
  std::string lastAnswer;
  // Sends each request line through AnswerControlRequest with this engine, the same route the
  // program takes.
  TControlServer::THandler Handler() {
    return [this](const std::string& r) { return AnswerControlRequest(engine, r); };
  }
};

class ControlSocketTest : public ::testing::Test {
 protected:
  TIsolatedHome home;
  // A transport result other than Ok fails the test, but the answer is still returned, so error
  // replies from the server are checked as text.
  std::string Ask(const std::string& path, const std::string& request) {
    std::string answer;
    EXPECT_EQ(ControlRequest(path, request, answer), TControlResult::Ok) << request;
    return answer;
  }
};

TEST_F(ControlSocketTest, RunningServerAnswersStatusPauseAndResume) {
  TFakeEngine fake(7);
  std::string path = ControlSocketPath(home.dataHome());
  // rfind with start 0 is a prefix test: the socket lies in its own folder under the runtime
  // directory.
  ASSERT_EQ(path.rfind(home.runtimeDir() + "varnel-storage/", 0), 0u) << path;
  TControlServer server(path, fake.Handler());
  std::string problem;
  ASSERT_TRUE(server.Start(&problem)) << problem;
  // Only the owner may read or write the socket.
  EXPECT_EQ(ModeOf(path) & 0777, 0600u);

  EXPECT_NE(Ask(path, "status json").find("{\"state\":\"idle\",\"files\":7,"), std::string::npos);
  EXPECT_EQ(Ask(path, "pause"), "State: paused\n");
  EXPECT_NE(Ask(path, "status").find("State: paused\n"), std::string::npos);
  EXPECT_NE(Ask(path, "status").find("Account: someone\n"), std::string::npos);
  EXPECT_EQ(Ask(path, "resume"), "State: idle\n");
  // Unknown requests and a confirm with nothing waiting get "error:" answers while the transport
  // still reports Ok.
  EXPECT_EQ(Ask(path, "reboot"), "error: unknown request\n");
  EXPECT_EQ(Ask(path, "confirm-deletes"), "error: no deletion waits for an answer\n");
  // Stands in for held deletions; each answer uses the flag up, so it is set again before the
  // confirm.
  fake.deletesWaiting = true;
  EXPECT_EQ(Ask(path, "restore-deletes"), "The held items come back.\n");
  EXPECT_EQ(fake.lastAnswer, "restore");
  fake.deletesWaiting = true;
  EXPECT_EQ(Ask(path, "confirm-deletes"), "The held deletions go ahead.\n");
  EXPECT_EQ(fake.lastAnswer, "confirm");

  // After Stop the socket file is gone, and a client gets NotRunning rather than a transport
  // error.
  server.Stop();
  EXPECT_FALSE(Exists(path)) << "a stopped server leaves no socket behind";
  std::string answer;
  EXPECT_EQ(ControlRequest(path, "status", answer), TControlResult::NotRunning);
}

struct LengthCase {
  const char* name;
  std::string request;
  bool handled;
  friend void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }
};

class ControlRequestLengthTest : public ControlSocketTest,
                                 public ::testing::WithParamInterface<LengthCase> {};

// The handler only records what reaches it, so the test sees whether the server passed the request
// on.
TEST_P(ControlRequestLengthTest, OnlyShortLinesReachTheEngine) {
  std::vector<std::string> seen;
  TControlServer server(ControlSocketPath(home.dataHome()), [&](const std::string& r) {
    seen.push_back(r);
    return std::string("ok\n");
  });
  ASSERT_TRUE(server.Start());
  std::string answer = Ask(ControlSocketPath(home.dataHome()), GetParam().request);
  server.Stop();  // joins the server's thread: what it saw is settled
  if (GetParam().handled) {
    EXPECT_EQ(answer, "ok\n");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], GetParam().request);
  } else {
    EXPECT_EQ(answer, "error: request too long\n");
    EXPECT_TRUE(seen.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlRequestLengthTest,
    ::testing::Values(LengthCase{"AtTheLimit", std::string(kMaxControlRequest, 's'), true},
                      LengthCase{"OneOver", std::string(kMaxControlRequest + 1, 's'), false},
                      LengthCase{"Flood", std::string(100000, 's'), false}),
    [](const auto& info) { return std::string(info.param.name); });

// What a start finds at the socket's path, and whether it may take the place.
struct InTheWayCase {
  const char* name;
  // Puts something at path; answers a check that it is still untouched afterwards.
  std::function<std::function<bool()>(const std::string& path, const std::string& scratch)> place;
  // Whether Start is expected to take the path.
  bool starts;
  friend void PrintTo(const InTheWayCase& c, std::ostream* os) { *os << c.name; }
};

class ControlSocketInTheWayTest : public ControlSocketTest,
                                  public ::testing::WithParamInterface<InTheWayCase> {};

// A start that fails must report a problem and leave what it found as it was.
TEST_P(ControlSocketInTheWayTest, OnlyADeadSocketIsReplaced) {
  std::string path = ControlSocketPath(home.dataHome());
  auto untouched = GetParam().place(path, home.root());
  TFakeEngine fake(1);
  TControlServer server(path, fake.Handler());
  std::string problem;
  EXPECT_EQ(server.Start(&problem), GetParam().starts) << problem;
  if (GetParam().starts) {
    EXPECT_NE(Ask(path, "status json").find("\"files\":1,"), std::string::npos);
  } else {
    EXPECT_FALSE(problem.empty());
    EXPECT_TRUE(untouched());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlSocketInTheWayTest,
    ::testing::Values(
        InTheWayCase{"StaleSocketOfADeadInstance",
                     [](const std::string& path, const std::string&) {
                       // Binding without listening leaves a socket file that refuses connections,
                       // as after an instance that ended without cleaning up.
                       int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                       sockaddr_un a{};
                       a.sun_family = AF_UNIX;
                       std::strcpy(a.sun_path, path.c_str());
                       EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                       ::close(fd);  // the file stays, nobody listens
                       // The socket is expected to be replaced, so there is nothing to check
                       // afterwards.
                       return std::function<bool()>([] { return true; });
                     },
                     true},
        InTheWayCase{"RegularFile",
                     [](const std::string& path, const std::string&) {
                       WriteFile(path, "mine");
                       return std::function<bool()>([path] { return ReadFile(path) == "mine"; });
                     },
                     false},
        InTheWayCase{"LinkToAFile",
                     [](const std::string& path, const std::string& scratch) {
                       WriteFile(scratch + "target", "keep");
                       // The check confirms the link is still a link and its target still holds
                       // "keep", so the start neither removed the link nor wrote through it.
                       EXPECT_EQ(::symlink((scratch + "target").c_str(), path.c_str()), 0);
                       return std::function<bool()>([path, scratch] {
                         struct stat st {};
                         return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
                                ReadFile(scratch + "target") == "keep";
                       });
                     },
                     false},
        InTheWayCase{"LiveInstance",
                     [](const std::string& path, const std::string&) {
                       // The returned check holds both shared pointers, keeping the other server
                       // running; its answer of 99 files proves it still owns the socket.
                       auto live = std::make_shared<TFakeEngine>(99);
                       auto server = std::make_shared<TControlServer>(path, live->Handler());
                       EXPECT_TRUE(server->Start());
                       return std::function<bool()>([path, live, server] {
                         std::string answer;
                         return ControlRequest(path, "status json", answer) == TControlResult::Ok &&
                                answer.find("\"files\":99,") != std::string::npos;
                       });
                     },
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlSocketTest, TwoDataFoldersHaveTwoSockets) {
  // The second folder must get another path, and one folder must always get the same path.
  const std::string first = home.dataHome(), second = home.root() + "other-data/";
  ASSERT_NE(ControlSocketPath(first), ControlSocketPath(second));
  EXPECT_EQ(ControlSocketPath(first), ControlSocketPath(first)) << "stable for one data folder";
  TFakeEngine a(1), b(2);
  TControlServer sa(ControlSocketPath(first), a.Handler()),
      sb(ControlSocketPath(second), b.Handler());
  ASSERT_TRUE(sa.Start());
  ASSERT_TRUE(sb.Start());
  EXPECT_NE(Ask(ControlSocketPath(first), "status json").find("\"files\":1,"), std::string::npos);
  EXPECT_NE(Ask(ControlSocketPath(second), "status json").find("\"files\":2,"), std::string::npos);
  EXPECT_EQ(Ask(ControlSocketPath(second), "pause"), "State: paused\n");
  // The pause went to b, so a must stay unpaused.
  EXPECT_FALSE(a.paused) << "each instance hears only its own requests";
}

TEST_F(ControlSocketTest, AnotherUserIsRefused) {
  // Changing to another user id needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A place the other user can reach, and a socket opened to all: only the peer check is left.
  const std::string open = home.root() + "open/";
  // Directories at 0755 let the other user reach the socket; the 0777 mode on the socket below
  // removes the file-permission barrier.
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home.root().c_str(), 0755), 0);
  const std::string path = open + "control.sock";
  TFakeEngine fake(1);
  TControlServer server(path, fake.Handler());
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The group is dropped before the user, because after setuid the process may no longer change
    // its group; exit 10 if either call fails.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    std::string answer;
    // The exit code tells the parent what happened: 0 for the refusal answer, 11 for any other
    // answer, 20 plus the result for a transport failure.
    TControlResult r = ControlRequest(path, "pause", answer);
    ::_exit(r != TControlResult::Ok        ? 20 + static_cast<int>(r)
            : answer == "error: refused\n" ? 0
                                           : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The server counts peers it turned away; exactly one tried here.
  EXPECT_EQ(server.Refused(), 1);
  EXPECT_FALSE(fake.paused) << "the refused request did nothing";
}

}  // namespace
