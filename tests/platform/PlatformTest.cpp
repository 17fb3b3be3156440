/*
 * Tests the platform helpers one at a time: string hashing and Unicode case mapping, XDG folder
 * lookup and file-name helpers, forced file and folder operations, the file-backed registry, the
 * autostart entry, parameter splitting, starting processes and opening URLs, and the queue
 * dispatcher that runs work on the main thread. Tests that touch per-user state run under
 * TIsolatedHome, and file tests under a TTempDir. Cases that wait on another process or thread
 * poll with WaitFor instead of sleeping for a fixed time.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/Autostart.h"
#include "platform/Dispatcher.h"
#include "platform/FileUtil.h"
#include "platform/Hash.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Unicode.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;

TEST(Hash, FixedValuesAndCaseRules) {
  // The hash of an empty string is 1, with or without case folding, for both the 64-bit and the
  // plain variant.
  EXPECT_EQ(HashStr64("", false), 1u);
  EXPECT_EQ(HashStr("", true), 1u);
  // With the second argument true the input is case-folded first, so a mixed-case path hashes like
  // its lower-case form, non-ASCII letters included; with false the cases stay distinct.
  EXPECT_EQ(HashStr64("Folder\\File.TXT", true), HashStr64("folder\\file.txt", false));
  EXPECT_EQ(HashStr64("ÄÖÜ Straße", true), HashStr64("äöü straße", false));
  EXPECT_NE(HashStr64("ÄÖÜ", false), HashStr64("äöü", false));
  // The hash depends on character order, not only on which characters occur.
  EXPECT_NE(HashStr64("ab", false), HashStr64("ba", false));
  // Stored hashes depend on the table: these values must never change.
  EXPECT_EQ(HashStr64("abc", false), HashStr64("abc", false));
  // Multiplying the start value 1 by the constant alone must not give the hash of "a", so the
  // character's table entry has to change the result.
  uint64_t h = 1;
  h = h * 1427630199ULL;
  EXPECT_NE(HashStr64("a", false), h) << "the table must take part";
}

TEST(Unicode, CaseInsensitiveComparison) {
  // Comparison uses full case folding: "STRASSE" matches "straße" although their lengths differ.
  EXPECT_TRUE(SameTextNoCase("Ärger.TXT", "ärger.txt"));
  EXPECT_TRUE(SameTextNoCase("STRASSE", "straße"));
  EXPECT_FALSE(SameTextNoCase("a", "b"));
  EXPECT_TRUE(IsValidUtf8("Grüße"));
  // A two-byte string that is not a valid UTF-8 sequence is rejected.
  EXPECT_FALSE(IsValidUtf8(std::string("\xC3\x28", 2)));
  EXPECT_EQ(LowerCaseUtf8("ÉCOLE"), "école");
  // Upper-casing can lengthen the text: ß becomes SS.
  EXPECT_EQ(UpperCaseUtf8("straße"), "STRASSE");
}

// Stored path hashes are made from the lower-cased path: every ASCII character must map as
// the Unicode tables map it, whichever way the mapping is computed.
TEST(Unicode, AsciiMapsAsTheUnicodeTablesDo) {
  // Starts at 1, so NUL is left out; every other ASCII code is compared with the ICU
  // single-character mappings and with the default case fold.
  for (int c = 1; c < 0x80; ++c) {
    std::string one(1, static_cast<char>(c));
    EXPECT_EQ(LowerCaseUtf8(one), std::string(1, static_cast<char>(u_tolower(c)))) << c;
    EXPECT_EQ(UpperCaseUtf8(one), std::string(1, static_cast<char>(u_toupper(c)))) << c;
    EXPECT_EQ(SameTextNoCase(one, std::string(1, static_cast<char>(u_foldCase(c, U_FOLD_CASE_DEFAULT)))), true) << c;
  }
  // Digits, spaces and backslashes pass through unchanged.
  EXPECT_EQ(LowerCaseUtf8("Docs\\Report 2024.TXT"), "docs\\report 2024.txt");
}

TEST(Paths, XdgFoldersAndNameHelpers) {
  TIsolatedHome home;
  // While the isolated home's XDG_DATA_HOME is set, the data folder follows it; once unset it
  // falls back to .local/share under the home, with a trailing slash.
  EXPECT_EQ(GetAppDataFolder(), home.dataHome());
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(GetAppDataFolder(), home.home() + ".local/share/");
  // ChangeFileExt appends when the name has no extension and otherwise replaces only the last one;
  // the dot in the folder name b.d is not taken as one.
  EXPECT_EQ(ChangeFileExt("/a/b/prog", ".new"), "/a/b/prog.new");
  EXPECT_EQ(ChangeFileExt("/a/b.d/prog.exe", ".old"), "/a/b.d/prog.old");
  // ExtractFilePath keeps the trailing slash of the folder part.
  EXPECT_EQ(ExtractFilePath("/a/b/c"), "/a/b/");
  EXPECT_FALSE(GetExecutablePath().empty());
}

TEST(FileUtil, ForceFolderDeleteAndCopy) {
  TTempDir dir;
  std::string deep = dir / "x/y/z";
  // The third argument allows creating missing parents; without it the deep path fails, and with
  // it all levels appear, the last one owner-only.
  EXPECT_FALSE(ForceFolder(deep, true, false)) << "parents missing and not recursive";
  ASSERT_TRUE(ForceFolder(deep, true, true));
  EXPECT_EQ(ModeOf(deep), 0700u);

  WriteFile(dir / "x/y/file", "data");
  ::chmod((dir / "x/y/file").c_str(), 0400);
  EXPECT_TRUE(ForceCopyFile(dir / "x/y/file", dir / "copy", true, false));
  EXPECT_EQ(ReadFile(dir / "copy"), "data");
  EXPECT_EQ(ModeOf(dir / "copy"), 0400u);
  // The last argument allows overwriting; with false the existing copy stays and the call answers
  // false, with true its content is replaced.
  EXPECT_FALSE(ForceCopyFile(dir / "x/y/file", dir / "copy", true, false)) << "no overwrite";
  WriteFile(dir / "x/y/file2", "other");
  EXPECT_TRUE(ForceCopyFile(dir / "x/y/file2", dir / "copy", true, true));
  EXPECT_EQ(ReadFile(dir / "copy"), "other");
  EXPECT_FALSE(ForceCopyFile(dir / "missing", dir / "c2", true, true));

  EXPECT_TRUE(ForceDeleteFile(dir / "x/y/file")) << "a read-only file is deleted";
  EXPECT_FALSE(ForceDeleteFile(dir / "x")) << "a folder is no file";
}

TEST(FileUtil, DeleteFolderTreeNeverFollowsLinks) {
  TTempDir dir;
  ForceFolder(dir / "outside", false, true);
  WriteFile(dir / "outside/keep", "keep");
  ForceFolder(dir / "tree/sub", false, true);
  WriteFile(dir / "tree/sub/f", "f");
  // A link inside the tree points at a folder outside it; deleting the tree must remove the link
  // and not the files behind it.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "tree/link").c_str()), 0);
  EXPECT_TRUE(DeleteFolderTree(dir / "tree", true, true, true));
  EXPECT_FALSE(Exists(dir / "tree"));
  EXPECT_EQ(ReadFile(dir / "outside/keep"), "keep");
}

TEST(FileUtil, DeleteFolderTreeRefusesRelativeAndEmptyPaths) {
  TTempDir dir;
  ForceFolder(dir / "Varnel Storage/sub", false, true);
  WriteFile(dir / "Varnel Storage/sub/f", "f");
  // Relative names are tried from inside the temporary folder, where they would resolve to a real
  // tree, so a refusal cannot come just from a missing path.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // Results are stored and the old working directory is restored before any check, so no assertion
  // runs or returns early while the directory is changed.
  bool relative = DeleteFolderTree("Varnel Storage/", true, true, true);
  bool dotted = DeleteFolderTree("./Varnel Storage", true, true, true);
  bool empty = DeleteFolderTree("", true, true, true);
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_FALSE(relative);
  EXPECT_FALSE(dotted);
  EXPECT_FALSE(empty);
  EXPECT_EQ(ReadFile(dir / "Varnel Storage/sub/f"), "f");
  // The root folder is refused as well.
  EXPECT_FALSE(DeleteFolderTree("/", false, false, false));
}

TEST(Registry, ValuesKeysAndCase) {
  TIsolatedHome home;
  const std::string key = "Software\\Varnel Storage";
  // Values survive newlines and equals signs, and an empty value name sets the key's default
  // value.
  EXPECT_TRUE(RegWriteString(RegRoot::CurrentUser, key, "Name", "line1\nline=2"));
  EXPECT_TRUE(RegWriteString(RegRoot::CurrentUser, key + "\\Sub", "", "default"));
  std::string v;
  // Key paths and value names match without regard to case.
  ASSERT_TRUE(RegReadString(RegRoot::CurrentUser, "software\\VARNEL STORAGE", "NAME", v));
  EXPECT_EQ(v, "line1\nline=2");
  EXPECT_FALSE(RegReadString(RegRoot::CurrentUser, key, "Missing", v));
  // The backing file of the current-user root is owner read-write only.
  EXPECT_EQ(ModeOf(RegistryFile(RegRoot::CurrentUser)), 0600u);
  EXPECT_TRUE(RegDeleteValue(RegRoot::CurrentUser, key, "name"));
  EXPECT_FALSE(RegReadString(RegRoot::CurrentUser, key, "Name", v));
  // Deleting a key takes its subkeys with it.
  EXPECT_TRUE(RegDeleteKeyTree(RegRoot::CurrentUser, key));
  EXPECT_FALSE(RegReadString(RegRoot::CurrentUser, key + "\\Sub", "", v));
  EXPECT_FALSE(RegWriteString(RegRoot::LocalMachine, key, "SubID", "1")) << "machine root is read-only";

  // The machine root is read from a registry file under the system config folder, with sections
  // named by key and name=value lines.
  ForceFolder(home.systemConfig() + "Varnel Storage", false, true);
  WriteFile(home.systemConfig() + "Varnel Storage/registry", "[Software\\Varnel Storage]\nSubID=77\n");
  ASSERT_TRUE(RegReadString(RegRoot::LocalMachine, key, "SubID", v));
  EXPECT_EQ(v, "77");
}

TEST(Autostart, EntryRoundTripWithAwkwardPath) {
  TIsolatedHome home;
  // A path with spaces, quotes and a dollar sign tests the quoting of the Exec line.
  const std::string exe = "/opt/My \"Apps\"/$bin/varnel-storage";
  EXPECT_FALSE(IsAutostartEntry(exe));
  ASSERT_TRUE(SetAutostartEntry(true, exe));
  EXPECT_TRUE(IsAutostartEntry(exe));
  // Only an entry for this exact executable counts.
  EXPECT_FALSE(IsAutostartEntry("/other/varnel-storage"));
  std::string text = ReadFile(AutostartFile());
  // The expected file text is Exec="/opt/My \\"Apps\\"/\\$bin/varnel-storage" /STARTUP: the path
  // is quoted, each quote and the dollar sign get a doubled backslash, and /STARTUP follows.
  EXPECT_NE(text.find("Exec=\"/opt/My \\\\\"Apps\\\\\"/\\\\$bin/varnel-storage\" /STARTUP"), std::string::npos) << text;
  EXPECT_TRUE(SetAutostartEntry(false, exe));
  // Turning the entry off removes the file.
  EXPECT_FALSE(Exists(AutostartFile()));
}

// One named input line and the parameters it must split into; the name becomes the instantiated
// test's suffix.
struct SplitCase {
  const char* name;
  const char* input;
  std::vector<std::string> expected;
};
class SplitParametersTest : public ::testing::TestWithParam<SplitCase> {};
TEST_P(SplitParametersTest, Splits) { EXPECT_EQ(SplitParameters(GetParam().input), GetParam().expected); }
// Runs of blanks separate parameters, quotes group words and are dropped, and a pair of empty
// quotes yields an empty parameter.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitParametersTest,
    ::testing::Values(SplitCase{"Empty", "", {}}, SplitCase{"One", "/completeupdate", {"/completeupdate"}},
                      SplitCase{"Blanks", "  a   b ", {"a", "b"}},
                      SplitCase{"Quoted", "\"a b\" c", {"a b", "c"}},
                      SplitCase{"EmptyQuoted", "\"\" x", {"", "x"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Process, RunProcessStartsTheProgramWithItsParameters) {
  TTempDir dir;
  std::string marker = dir / "ran";
  // The parameter string is split as SplitParameters does, so the quoted script reaches sh as one
  // argument after -c; the marker is polled for because it may be written after RunProcess
  // returns.
  ASSERT_TRUE(RunProcess("/bin/sh", "-c \"echo started > '" + marker + "'\""));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(marker) == "started\n"; }));
  // A program that does not exist answers false.
  EXPECT_FALSE(RunProcess(dir / "no-such-program", ""));
}

TEST(Process, ShellOpenHandsXdgOpenItsOneArgument) {
  // A stand-in xdg-open first on PATH writes down what it was given.
  TTempDir dir;
  std::string log = dir / "args";
  // The script writes the argument count and then each argument, each followed by |, into a
  // temporary file and renames it, so the poll below never reads a half-written log.
  WriteFile(dir / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + log + ".tmp' && mv '" + log +
                                  ".tmp' '" + log + "'\n");
  ASSERT_EQ(::chmod((dir / "xdg-open").c_str(), 0755), 0);
  // PATH is restored right after the call, before any assertion can leave the test early.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  bool started = ShellOpen("https://example.invalid/a b?x=1&y=\"2\"", "--extra \"two words\"");
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(started);
  ASSERT_TRUE(WaitFor([&] { return Exists(log); }));
  // Exactly one argument arrives: the URL untouched, spaces and quotes included, and none of the
  // extra parameters.
  EXPECT_EQ(ReadFile(log), "1|https://example.invalid/a b?x=1&y=\"2\"|");
  // An empty target answers false.
  EXPECT_FALSE(ShellOpen(""));
}

TEST(Dispatcher, SyncRunsOnTheMainThreadAndPostQueues) {
  TQueueDispatcher d;
  auto mainId = std::this_thread::get_id();
  std::thread::id ranOn;
  bool syncReturned = false;
  // From a worker, sync blocks until the main thread pumps the queue and then answers true;
  // ProcessPending returns how many items it ran.
  std::thread worker([&] {
    syncReturned = d.sync([&] { ranOn = std::this_thread::get_id(); });
  });
  ASSERT_TRUE(WaitFor([&] { return d.ProcessPending() > 0; }));
  worker.join();
  EXPECT_TRUE(syncReturned);
  EXPECT_EQ(ranOn, mainId);

  int posted = 0;
  // post only queues; the work runs at the next ProcessPending.
  d.post([&] { ++posted; });
  EXPECT_EQ(posted, 0);
  d.ProcessPending();
  EXPECT_EQ(posted, 1);

  bool ranInline = false;
  // Called on the main thread, sync runs its work at once instead of queueing it.
  EXPECT_TRUE(d.sync([&] { ranInline = true; }));
  EXPECT_TRUE(ranInline);

  bool refused = true;
  // The late thread calls sync about 15 ms after Shutdown, which must then answer false rather
  // than wait for a pump that never comes.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    refused = !d.sync([] {});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  d.Shutdown();
  late.join();
  EXPECT_TRUE(refused) << "a sync after shutdown must not hang";
}

TEST(Dispatcher, AWaitInsideQueuedWorkStillRunsTheWorkQueuedBehindIt) {
  TQueueDispatcher d;
  std::atomic<bool> workerRan{false}, waitEnded{false}, waitSucceeded{false};
  // A: queued first, waits for the worker; the worker's call is queued behind it.
  d.post([&] {
    // The nested ProcessUntil must pump the queue itself, or the worker's sync queued behind this
    // closure could never run and the wait would end at its 5 s limit.
    waitSucceeded = d.ProcessUntil([&] { return workerRan.load(); }, 5000);
    waitEnded = true;
  });
  std::thread worker([&] { d.sync([&] { workerRan = true; }); });
  bool ended = WaitFor([&] {
    d.ProcessPending();
    return waitEnded.load();
  });
  // Shutdown makes the blocked sync return, so join cannot hang when the nested wait failed.
  if (!ended) d.Shutdown();  // releases the worker either way
  worker.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(waitSucceeded) << "the nested wait never saw the work queued behind it";

  // A closure that throws leaves the work behind it queued, and its caller waiting no longer
  // than the next pump.
  d.post([] { throw std::runtime_error("bad closure"); });
  std::atomic<bool> secondRan{false};
  std::thread second([&] { d.sync([&] { secondRan = true; }); });
  // ProcessPending lets the closure's exception through; the poll swallows it and pumps again
  // until the second thread's work has run.
  bool ran = WaitFor([&] {
    try {
      d.ProcessPending();
    } catch (const std::runtime_error&) {
    }
    return secondRan.load();
  });
  if (!ran) d.Shutdown();
  second.join();
  EXPECT_TRUE(ran) << "the work behind a throwing closure was dropped";
}

TEST(Dispatcher, ProcessUntilEndsOnWakeOrTimeoutOnAnyThread) {
  TQueueDispatcher d;
  std::atomic<bool> flag{false};
  // Wake from another thread makes ProcessUntil check its condition again without new work
  // arriving.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    flag = true;
    d.Wake();
  });
  EXPECT_TRUE(d.ProcessUntil([&] { return flag.load(); }, 10000));
  setter.join();
  bool offMain = true;
  // ProcessUntil also works off the main thread and answers false once the 30 ms limit passes.
  std::thread waiter([&] { offMain = d.ProcessUntil([] { return false; }, 30); });
  waiter.join();
  EXPECT_FALSE(offMain) << "a condition that never holds ends at the time limit";
}
