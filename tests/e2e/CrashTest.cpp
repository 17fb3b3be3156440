// The real program, killed with SIGKILL at random moments (and, where strace may run, at the N-th
// rename, database page write, flush or removal of one of its threads) and started again while
// the user and another computer change files. After every kill nothing half-written sits under a final name
// and the state database is sound; at the end the storage folder equals the server's live tree,
// no version any side wrote is lost, and the status has nothing left to do.
//
// A failure prints its seed; VARNEL_CRASH_SEED=<seed> replays the same work and the same kill
// delays (the moment a kill lands within the program's work still varies from run to run), and
// VARNEL_CRASH_SEED=random tries a new one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/ProgramRunner.h"
#include "tests/e2e/E2EFixture.h"

using namespace varnel;
using namespace varnel::test;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

using TClock = std::chrono::steady_clock;

// Generous: under the sanitizers the program is several times slower.
constexpr auto kSettleLimit = 120s;
constexpr auto kCalm = 3s;

// A fixed seed unless told otherwise, so that CI runs the same work each time;
// VARNEL_CRASH_SEED=random draws one (printed on failure).
uint64_t CrashSeed() {
  const char* s = std::getenv("VARNEL_CRASH_SEED");
  if (s && std::string(s) == "random") return std::random_device{}();
  if (s && *s) return std::strtoull(s, nullptr, 10);
  return 1;
}

std::string ReplayHint(uint64_t seed) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "seed " + std::to_string(seed) + "; replay: VARNEL_CRASH_SEED=" + std::to_string(seed) +
         " build/tests/e2e/crash_tests --gtest_filter=" + info->test_suite_name() + "." +
         info->name();
}

// PRAGMA integrity_check of a copy of the database and its write-ahead log, so that the check
// neither needs the program's locks nor checkpoints anything the next start should find.
std::string IntegrityOf(const std::string& database, const std::string& scratch) {
  fs::create_directories(scratch);
  const std::string copy = scratch + "check.db";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(copy + suffix);
  if (!Exists(database)) return "no state database at " + database;
  // The shared-memory index is rebuilt from the log; the log and a rollback journal are state.
  for (const char* suffix : {"", "-wal", "-journal"})
    if (Exists(database + suffix)) fs::copy_file(database + suffix, copy + suffix);
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    result = std::string("cannot open: ") + sqlite3_errmsg(db);
  } else {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
      result = std::string("cannot check: ") + sqlite3_errmsg(db);
    } else {
      while (sqlite3_step(st) == SQLITE_ROW) {
        if (!result.empty()) result += "; ";
        result += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return result;
}

class CrashTest : public ::testing::Test, public TE2EFixture {
 public:
  void SetUp() override {
    pc = std::make_unique<TE2EClient>(*this, "pc");
    remote = std::make_unique<TRemote>(*this);
    ASSERT_TRUE(remote->LogIn());
    program = std::make_unique<TProgramRunner>(VARNEL_PROGRAM, home.root() + "program-data/",
                                               home.root() + "runs/");
    {
      // The same storage as the other computer's, and the whole log for a failure to show.
      TSettings s(program->DataHome());
      s.SetValue("PCName", "test-pc");
      s.SetValue("PCUserName", "tester");
      s.SetValue("LOGFILE_FULL", "1");
      // Digests at disk speed: the kills should land in transfers and merges, not in a digest
      // slowed down for the desktop's sake.
      s.SetValue("BackgroundThrottle", "0");
    }
    auto login =
        program->LogIn(email, password, service->BaseUrl(), service->CertFile(), pc->storage);
    ASSERT_EQ(login.code, 0) << login.err;
    database = TSettings(program->DataHome()).StateDatabaseFile();
    scratch = home.root() + "scratch/";
    fs::create_directories(scratch);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "--- what each side did\n" << journal;
      std::cerr << "--- program's standard error (last start)\n" << program->Output();
      const std::string log = ReadFile(program->DataHome() + "Varnel Storage/logall.txt");
      std::cerr << "--- end of the program's log\n"
                << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
    }
    program->Kill();
  }

  // ---- what each side wrote ----

  // Digests of every content any side wrote in full: a file under a final name holds one of them.
  std::set<std::string> written;
  // Contents that no side replaced or removed on purpose: each must stay reachable somewhere.
  std::set<std::string> keep;
  int serial = 0;

  std::string NewContent(std::mt19937_64& rng, bool large) {
    std::string c = "version " + std::to_string(++serial) + "\n";
    const size_t size = large ? std::uniform_int_distribution<size_t>(256 << 10, 3 << 20)(rng)
                              : std::uniform_int_distribution<size_t>(0, 400)(rng);
    c.reserve(c.size() + size);
    for (size_t i = 0; i < size; i += 8) {
      const uint64_t r = rng();
      c.append(reinterpret_cast<const char*>(&r), std::min<size_t>(8, size - i));
    }
    return c;
  }
  void Wrote(const std::string& content) {
    written.insert(Md5(content));
    keep.insert(content);
  }
  // What each side did, one line each, for a failure to show.
  std::string journal;
  static std::string Name(const std::string& content) {
    return content.substr(0, content.find('\n'));
  }
  const TClock::time_point begun = TClock::now();
  void Note(const std::string& line) {
    char at[16];
    std::snprintf(at, sizeof at, "%6.1f ",
                  std::chrono::duration<double>(TClock::now() - begun).count());
    journal += at + line + "\n";
  }

  // ---- the user's hands, each change made so that what it replaced is known exactly ----

  std::vector<std::string> LocalFiles() {
    std::vector<std::string> files;
    for (const auto& [rel, content] : pc->Tree())
      if (content != kFolderMark) files.push_back(rel);
    return files;
  }
  void LocalNew(std::mt19937_64& rng) {
    static const char* const kFolders[] = {"", "docs/", "docs/deep/", "media/"};
    const std::string rel =
        kFolders[rng() % 4] + std::string("local") + std::to_string(serial + 1) + ".bin";
    const std::string content = NewContent(rng, rng() % 2);
    Wrote(content);
    pc->Write(rel, content);  // in place, as most programs write a new file
    Note("local new " + rel + " = " + Name(content));
  }
  // Saved the way editors save: the new content written beside, then renamed over the file.
  // A hard link taken just before keeps what was replaced.
  void LocalEdit(std::mt19937_64& rng, const std::string& rel) {
    const std::string content = NewContent(rng, rng() % 3 == 0);
    const std::string tmp = scratch + "edit", old = scratch + "replaced";
    WriteFile(tmp, content);
    fs::remove(old);
    if (::link(pc->At(rel).c_str(), old.c_str()) != 0) return;  // gone meanwhile
    if (::rename(tmp.c_str(), pc->At(rel).c_str()) == 0) {
      Wrote(content);
      const std::string replaced = ReadFile(old);
      keep.erase(replaced);
      Note("local edit " + rel + ": " + Name(replaced) + " -> " + Name(content));
    }
    fs::remove(old);
  }
  void LocalRename(const std::string& rel) {
    const auto slash = rel.rfind('/');
    const std::string to = rel.substr(0, slash == std::string::npos ? 0 : slash + 1) + "moved" +
                           std::to_string(++serial) + "-" +
                           rel.substr(slash == std::string::npos ? 0 : slash + 1);
    if (::renameat2(AT_FDCWD, pc->At(rel).c_str(), AT_FDCWD, pc->At(to).c_str(),
                    RENAME_NOREPLACE) == 0)
      Note("local rename " + rel + " -> " + to);
  }
  // Out of the folder in one step: what left is what the user deleted.
  void LocalDelete(const std::string& rel) {
    const std::string gone = scratch + "deleted";
    if (::rename(pc->At(rel).c_str(), gone.c_str()) != 0) return;
    const std::string content = ReadFile(gone);
    keep.erase(content);
    Note("local delete " + rel + " (" + Name(content) + ")");
    fs::remove(gone);
  }
  void LocalChange(std::mt19937_64& rng) {
    const auto files = LocalFiles();
    const int kind = files.empty() ? 0 : static_cast<int>(rng() % 5);
    const std::string rel = files.empty() ? std::string() : files[rng() % files.size()];
    switch (kind) {
      case 0:
      case 1:
        LocalNew(rng);
        break;
      case 2:
        LocalEdit(rng, rel);
        break;
      case 3:
        LocalRename(rel);
        break;
      default:
        LocalDelete(rel);
        break;
    }
  }

  // ---- the other computer: each call names the version it replaces ----

  void RemoteChange(std::mt19937_64& rng) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [rel, content] : ServerTree())
      if (content != kFolderMark) files.emplace_back(rel, content);
    const int kind = files.empty() ? 0 : static_cast<int>(rng() % 4);
    if (kind <= 1) {
      const std::string content = NewContent(rng, rng() % 2);
      const std::string rel = "remote" + std::to_string(serial) + ".bin";
      if (IsStatus(remote->Put(rel, content), "OK")) {
        Wrote(content);
        Note("remote new " + rel + " = " + Name(content));
      }
      return;
    }
    const auto& [rel, current] = files[rng() % files.size()];
    if (kind == 2) {
      const std::string content = NewContent(rng, rng() % 3 == 0);
      if (IsStatus(remote->Put(rel, content, current), "OK")) {
        Wrote(content);
        keep.erase(current);
        Note("remote edit " + rel + ": " + Name(current) + " -> " + Name(content));
      }
    } else if (IsStatus(remote->DeleteFile(rel, current), "OK")) {
      keep.erase(current);  // DeleteFile removes for good, recycle bin and all
      Note("remote delete " + rel + " (" + Name(current) + ")");
    }
  }
  // The same file changed on both sides while the program cannot see it: a conflict to merge.
  void BothEdit(std::mt19937_64& rng) {
    const TTree server = ServerTree();
    for (const auto& rel : LocalFiles()) {
      auto it = server.find(rel);
      if (it == server.end() || it->second == kFolderMark || pc->Content(rel) != it->second)
        continue;
      const std::string theirs = NewContent(rng, false);
      if (IsStatus(remote->Put(rel, theirs, it->second), "OK")) {
        Wrote(theirs);
        keep.erase(it->second);
        Note("remote edit " + rel + ": " + Name(it->second) + " -> " + Name(theirs));
      }
      LocalEdit(rng, rel);
      return;
    }
  }

  // ---- checks ----

  // Every file under a final name holds a content some side wrote in full.
  std::string Partial(const TTree& tree) {
    std::string found;
    for (const auto& [rel, content] : tree)
      if (content != kFolderMark && !written.count(Md5(content)))
        found += rel + " (" + std::to_string(content.size()) + " bytes: '" + content.substr(0, 20) +
                 "')\n";
    return found;
  }

  // Runs the instance until it has been idle, with nothing queued or unknown and its folder equal
  // to the server's live tree, for a calm spell in one stretch.
  ::testing::AssertionResult Settled() {
    const auto deadline = TClock::now() + kSettleLimit;
    auto calmSince = TClock::now();
    std::string status;
    while (TClock::now() < deadline) {
      status = program->Status();
      bool calm = TProgramRunner::JsonText(status, "state") == "idle";
      for (const char* count : {"queued", "unknown", "hashing", "scanning"})
        calm = calm && TProgramRunner::JsonNumber(status, count) == 0;
      calm = calm && pc->Tree() == ServerTree();
      if (!calm)
        calmSince = TClock::now();
      else if (TClock::now() - calmSince >= kCalm)
        return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(250ms);
    }
    return ::testing::AssertionFailure()
           << "not settled within the limit; status " << status << "\n"
           << Converged({pc.get()});
  }

  std::unique_ptr<TE2EClient>
      pc;  // stands for the computer the program runs on: its storage folder
  std::unique_ptr<TRemote> remote;
  std::unique_ptr<TProgramRunner> program;
  std::string database, scratch;
};

// How a round picks its moment to kill: a time after the start (log-in, the first listing and
// its merge, the scan), once the program runs an action, sends or fetches file bytes, or at the
// N-th call of a chosen kind in one of its threads (the program runs under strace, which sends
// the kill as the call begins).
enum class TMoment { AfterDelay, DuringAction, DuringUpload, DuringDownload, AtSystemCall };

// The calls a kill lands on: a file put in place or set aside, a page of the state database
// written, a flush to the disk, a file or folder removed ("?": not every architecture has it).
const char* const kKillCalls[] = {"?rename,?renameat,renameat2", "pwrite64", "fsync,fdatasync",
                                  "?unlink,unlinkat,?rmdir"};

// strace is there and may trace here (a container can forbid it).
bool TracerWorks() {
  static const bool works = [] {
    TChild probe("/usr/bin/env", {"strace", "-qq", "-o", "/dev/null", "/bin/true"}, "/dev/null",
                 "/dev/null");
    int code = -1;
    return probe.started() && probe.WaitExit(10s, code) && code == 0;
  }();
  return works;
}

std::vector<std::string> KillAt(const std::string& calls, int nth) {
  // -D keeps the program the child the test started; each thread counts its calls apart.
  return {"strace", "-D", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e",
          "inject=" + calls + ":signal=KILL:when=" + std::to_string(nth)};
}

TEST_F(CrashTest, KilledAtRandomMomentsLosesNothingAndEndsInAgreement) {
  const uint64_t seed = CrashSeed();
  SCOPED_TRACE(ReplayHint(seed));
  std::mt19937_64 rng(seed);
  const int rounds = kSanitized ? 5 : 7;

  // Something on both sides before the first start, whose first sync is the first to be cut.
  for (int i = 0; i < 4; ++i) LocalNew(rng);
  for (int i = 0; i < 2; ++i) RemoteChange(rng);

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Work the program finds when it starts: its own folder changed meanwhile, and the server.
    for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) LocalChange(rng);
    for (int i = 0, n = 1 + static_cast<int>(rng() % 2); i < n; ++i) RemoteChange(rng);
    if (rng() % 3 == 0) BothEdit(rng);
    // More work while it runs, then the kill at a moment of this round's kind; the kinds take
    // turns, so that every run has each.
    auto moment = static_cast<TMoment>((round + seed) % 5);
    const std::string calls = kKillCalls[rng() % std::size(kKillCalls)];
    // A database page is written many times a second; a file is put in place now and then.
    const int nth = 1 + static_cast<int>(rng() % (calls == "pwrite64" ? 40 : 5));
    if (moment == TMoment::AtSystemCall && !TracerWorks()) moment = TMoment::AfterDelay;
    const bool traced = moment == TMoment::AtSystemCall;
    ASSERT_TRUE(program->Start(traced ? KillAt(calls, nth) : std::vector<std::string>{}));
    Note(traced ? "start, to be killed at call " + std::to_string(nth) + " of " + calls + " in a thread"
                : "start");

    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 2500)(rng));
    const auto extra = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng));
    const int64_t bytes = std::uniform_int_distribution<int64_t>(1, 3 << 19)(rng);
    const bool changeWhileRunning = rng() % 2;
    const int64_t upBase = service->UploadBytesReceived(), downBase = service->DownloadBytesSent();
    const auto started = TClock::now();
    if (changeWhileRunning) {
      std::this_thread::sleep_for(delay / 2);
      LocalChange(rng);
    }
    // Work may run out before the moment comes; the kill then lands wherever the program is.
    WaitFor(
        [&] {
          switch (moment) {
            case TMoment::DuringAction:
              return !TProgramRunner::JsonText(program->Status(), "current").empty();
            case TMoment::DuringUpload:
              return service->UploadBytesReceived() - upBase >= bytes;
            case TMoment::DuringDownload:
              return service->DownloadBytesSent() - downBase >= bytes;
            case TMoment::AtSystemCall:
              return !program->Running();
            default:
              return TClock::now() - started >= delay;
          }
        },
        moment == TMoment::AfterDelay ? delay : std::chrono::milliseconds(kSanitized ? 20s : 12s));
    if (moment == TMoment::DuringAction) std::this_thread::sleep_for(extra);
    if (traced && !program->Running()) {
      Note("killed at the call");
    } else {
      ASSERT_TRUE(program->Running()) << "ended by itself before the kill:\n" << program->Output();
      Note("kill (moment " + std::to_string(static_cast<int>(moment)) +
           ") while: " + program->Status());
    }
    program->Kill();

    EXPECT_EQ(Partial(pc->Tree()), "") << "a file under a final name holds a content nobody wrote";
    EXPECT_EQ(IntegrityOf(database, scratch + "db/"), "ok");
  }

  // The last start runs until there is nothing left to do.
  ASSERT_TRUE(program->Start());
  ASSERT_TRUE(Settled());
  auto status = program->Run({"--status", "--json"});
  ASSERT_EQ(status.code, 0) << status.err;
  for (const char* count : {"queued", "unknown", "hashing", "scanning"})
    EXPECT_EQ(TProgramRunner::JsonNumber(status.out, count), 0) << count << " in " << status.out;
  int code = -1;
  ASSERT_TRUE(program->Stop(60s, code));
  EXPECT_EQ(code, 0);

  const TTree local = pc->Tree(), server = ServerTree();
  EXPECT_EQ(local, server) << "the folder:\n" << Show(local) << "the server:\n" << Show(server);
  EXPECT_EQ(Partial(local), "");
  std::string lost;
  for (const auto& v : Lost({pc.get()}, std::vector<std::string>(keep.begin(), keep.end())))
    lost += v.substr(0, v.find('\n')) + "\n";
  EXPECT_EQ(lost, "") << "versions no side replaced are nowhere to be found";
  EXPECT_EQ(IntegrityOf(database, scratch + "db/"), "ok");
}

TEST_F(CrashTest, KilledInTheMiddleOfALargeUploadResumesAndStoresItWhole) {
  const uint64_t seed = CrashSeed();
  SCOPED_TRACE(ReplayHint(seed));
  std::mt19937_64 rng(seed);
  // Under the sanitizers 16 MiB: still many chunks to resume from, at a CI cost that stays sane.
  const int64_t size = kSanitized ? 16 << 20 : 100 << 20;
  std::string content(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; i += 8) {
    const uint64_t r = rng();
    std::memcpy(content.data() + i, &r, 8);
  }
  pc->Write("large.bin", content);  // complete before the program starts

  // Between a tenth and nine tenths, and chunks (1 MiB) short of the end: on loopback the
  // upload runs fast, and the kill must still find it unfinished.
  const int64_t killAt = std::uniform_int_distribution<int64_t>(
      size / 10, std::min(size * 9 / 10, size - (8 << 20)))(rng);
  ASSERT_TRUE(program->Start());
  const auto deadline = TClock::now() + kSettleLimit;
  while (service->UploadBytesReceived() < killAt && TClock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  program->Kill();
  ASSERT_GE(service->UploadBytesReceived(), killAt) << "the upload did not get that far in time";
  const int64_t received = service->UploadBytesReceived();
  ASSERT_LT(received, size) << "the upload ended before the kill";
  ASSERT_FALSE(LiveOnServer("large.bin")) << "a partial upload must not be visible";

  ASSERT_TRUE(program->Start());
  ASSERT_TRUE(Settled());
  int code = -1;
  ASSERT_TRUE(program->Stop(60s, code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Md5(ServerContent("large.bin")), Md5(content));
  EXPECT_EQ(Md5(pc->Content("large.bin")), Md5(content)) << "the user's file is untouched";
  // What the second start sent: only the rest, not the whole file again.
  EXPECT_LT(service->UploadBytesReceived() - received, size)
      << "the upload started over after the kill at " << received << " bytes";
  EXPECT_EQ(IntegrityOf(database, scratch + "db/"), "ok");
}

}  // namespace
