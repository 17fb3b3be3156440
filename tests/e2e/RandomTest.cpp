// Seeded random runs: two clients and another computer change one account at random, while the
// service and the file system fail now and then and the engines are paused and restarted. After
// each round, once everything is quiet: every side agrees, nothing that any side held at an
// earlier quiet point is out of the user's reach (unless a user overwrote it or deleted its last
// copy), and nothing is queued or unknown. At the end both state databases pass SQLite's
// integrity check.
//
// CI runs a few fixed seeds and every seed that ever failed (failed-seeds.txt, one per line).
// More seeds, two at a time:          make soak SEEDS=200 START=1
// One seed again, with its whole log:
//   VARNEL_SOAK_START=17 VARNEL_SOAK_SEEDS=1 VARNEL_E2E_LOG=/tmp/s17/ build/tests/e2e/random_tests
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "core/FSScanUnit.h"
#include "store/SQLiteU.h"
#include "tests/e2e/E2EFixture.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Few names, so that the sides meet on the same items often.
const std::vector<std::string> kFolders = {"", "d1/", "d2/", "d1/e/", "D3/"};
const std::vector<std::string> kNames = {"a.txt", "b.txt", "c d.txt", "\xC3\xBC.txt", "e.bin"};

constexpr int kRounds = 3;

class TRandomRun {
 public:
  // The error list's back-off runs 600 times as fast: a held item is tried again within
  // seconds, so that a run settles in a test's time. The faults of a round can fail one item
  // five times and more, and the longest waits (an hour) then follow each other.
  TRandomRun(TE2EFixture& f, uint64_t seed)
      : f_(f),
        seed_(seed),
        rng_(seed),
        a_(f, "a", FastClock(600)),
        b_(f, "b", FastClock(600)),
        remote_(f) {}

  std::vector<TE2EClient*> Clients() { return {&a_, &b_}; }

  void Run() {
    ASSERT_TRUE(a_.LogIn() && b_.LogIn() && remote_.LogIn());
    for (int i = 0; i < 4; ++i) Op(a_, "setup");
    a_.Start();
    b_.Start();
    ASSERT_NO_FATAL_FAILURE(Settle("setup"));
    for (int round = 1; round <= kRounds; ++round) {
      ASSERT_NO_FATAL_FAILURE(Round(round));
      ASSERT_NO_FATAL_FAILURE(Settle("round " + std::to_string(round)));
    }
    a_.Stop();
    b_.Stop();
    for (TE2EClient* c : Clients())
      EXPECT_EQ(IntegrityCheck(c->settings->StateDatabaseFile()), "ok") << c->storage << "\n"
                                                                        << Story();
  }

  // What happened, one step a line: the first thing to read when a seed fails.
  std::string Story() const { return story_; }

 private:
  void Note(const std::string& line) { story_ += line + "\n"; }
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool Chance(int percent) { return Pick(100) < percent; }
  template <typename T>
  const T& OneOf(const std::vector<T>& v) {
    return v[Pick(static_cast<int>(v.size()))];
  }

  // A content no side has had before: its tag, then filler of a length that is mostly small,
  // sometimes a few chunks, now and then large enough to be changed while it uploads.
  std::string NewContent(const std::string& side) {
    std::string s =
        "seed " + std::to_string(seed_) + " #" + std::to_string(++count_) + " by " + side + "\n";
    const int roll = Pick(100);
    const size_t len = roll < 70   ? Pick(2000)
                       : roll < 95 ? 2000 + Pick(62000)
                                   : 256 * 1024 + Pick(768 * 1024);
    s.reserve(s.size() + len);
    for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + rng_() % 26));
    return s;
  }

  // Lets the main thread serve the engines' posted work meanwhile.
  void Pump(int ms) {
    f_.dispatcher.ProcessUntil([] { return false; }, ms);
  }

  std::vector<std::string> Files(const TTree& t) {
    std::vector<std::string> v;
    for (const auto& [rel, content] : t)
      if (content != kFolderMark) v.push_back(rel);
    return v;
  }
  std::vector<std::string> FoldersOf(const TTree& t) {
    std::vector<std::string> v;
    for (const auto& [rel, content] : t)
      if (content == kFolderMark) v.push_back(rel);
    return v;
  }
  static std::string Parent(const std::string& rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash + 1);
  }
  static std::string Lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }
  // A free name on this side: nothing there under it in any case, and its folder is no file.
  bool Free(const TTree& t, const std::string& rel) {
    const std::string low = Lower(rel);
    for (const auto& [have, content] : t) {
      if (Lower(have) == low) return false;
      if (content != kFolderMark && low.rfind(Lower(have) + "/", 0) == 0) return false;
    }
    return true;
  }
  std::string FreeName(const TTree& t) {
    for (int tries = 0; tries < 20; ++tries) {
      std::string rel = OneOf(kFolders) + OneOf(kNames);
      if (Free(t, rel)) return rel;
    }
    return "";
  }
  void Discard(const std::string& content) { discarded_.insert(content); }
  // A user's delete that took the last copy anyone could reach: the users on both clients
  // deleted theirs before the other computer deleted the server's for good (or the other way
  // round), so no engine ever held a copy to keep.
  void DiscardIfGone(const std::vector<std::string>& contents) {
    std::set<std::string> all;
    try {
      all = f_.Reachable(Clients());
    } catch (const std::exception&) {
      all = f_.Reachable(Clients());  // the database fault fires once
    }
    for (const auto& content : contents)
      if (!all.count(content)) Discard(content);
  }

  // One change by the user of a client.
  void Op(TE2EClient& c, const std::string& side) {
    const TTree t = c.Tree();
    const auto files = Files(t);
    const auto folders = FoldersOf(t);
    const int roll = Pick(100);
    if (roll < 25 || files.empty()) {
      const std::string rel = files.empty() || Chance(50) ? FreeName(t) : OneOf(files);
      if (rel.empty()) return;
      if (t.count(rel)) Discard(t.at(rel));
      const std::string content = NewContent(side);
      c.Write(rel, content);
      Note(side + ": write " + rel + " (" + std::to_string(content.size()) + " bytes)");
      return;
    }
    const std::string file = OneOf(files);
    const std::string old = t.at(file);
    if (roll < 33) {
      const std::string more = NewContent(side);
      std::ofstream(c.At(file), std::ios::app | std::ios::binary) << more;
      Discard(old);
      Note(side + ": append to " + file);
    } else if (roll < 38) {
      std::error_code gone;
      std::filesystem::resize_file(c.At(file), old.size() / 2, gone);
      if (gone) return;
      Discard(old);
      Note(side + ": truncate " + file);
    } else if (roll < 48) {
      c.Remove(file);
      DiscardIfGone({old});
      Note(side + ": delete " + file);
    } else if (roll < 64) {
      // Rename in place or move to another folder.
      const std::string to =
          roll < 56 ? Parent(file) + OneOf(kNames) : OneOf(kFolders) + OneOf(kNames);
      if (!Free(t, to) || !c.Rename(file, to)) return;
      Note(side + ": rename " + file + " -> " + to);
    } else if (roll < 68) {
      std::string to = file;
      const size_t at = to.size() - std::string(std::filesystem::path(to).filename()).size();
      to[at] = static_cast<char>(std::isupper(static_cast<unsigned char>(to[at]))
                                     ? std::tolower(to[at])
                                     : std::toupper(to[at]));
      if (to == file || !c.Rename(file, to)) return;
      Note(side + ": case rename " + file + " -> " + to);
    } else if (roll < 73) {
      const std::string rel = OneOf(kFolders) + "new";
      if (!Free(t, rel)) return;
      c.MakeFolder(rel);
      Note(side + ": make folder " + rel);
    } else if (roll < 77 && !folders.empty()) {
      const std::string folder = OneOf(folders);
      std::vector<std::string> inside;
      for (const auto& [rel, content] : t)
        if (content != kFolderMark && rel.rfind(folder + "/", 0) == 0) inside.push_back(content);
      c.Remove(folder);
      DiscardIfGone(inside);
      Note(side + ": remove tree " + folder);
    } else if (roll < 82 && !folders.empty()) {
      const std::string folder = OneOf(folders);
      const std::string to = Parent(folder) + "r" + std::to_string(Pick(3));
      if (!Free(t, to) || (to + "/").rfind(folder + "/", 0) == 0 || !c.Rename(folder, to)) return;
      Note(side + ": rename folder " + folder + " -> " + to);
    } else if (roll < 87) {
      // Times and attributes alone: nothing to carry, nothing to lose.
      struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000 + Pick(1000000), 0}};
      utimensat(AT_FDCWD, c.At(file).c_str(), times, 0);
      chmod(c.At(file).c_str(), Chance(50) ? 0600 : 0644);
      Note(side + ": touch " + file);
    } else {
      // A large file written and changed again while it may be uploading.
      std::string content = NewContent(side) + std::string(512 * 1024, 'x');
      c.Write(file, content);
      Discard(old);
      Pump(50 + Pick(300));
      const std::string more = NewContent(side);
      std::ofstream(c.At(file), std::ios::app | std::ios::binary) << more;
      Discard(content);
      Note(side + ": write large " + file + ", then append while it may upload");
    }
  }

  // The database fault may fire in this process's read of the service's store too: it fires
  // once, so a second read goes through.
  TTree ServerTree() {
    try {
      return f_.ServerTree();
    } catch (const std::exception&) {
      return f_.ServerTree();
    }
  }

  // One change by another computer, through the protocol.
  void RemoteOp() {
    const TTree t = ServerTree();
    const auto files = Files(t);
    const auto folders = FoldersOf(t);
    const int roll = Pick(100);
    std::string status;
    if (roll < 45 || files.empty()) {
      const std::string rel = files.empty() || Chance(40) ? FreeName(t) : OneOf(files);
      if (rel.empty()) return;
      const std::string previous = t.count(rel) ? t.at(rel) : "<none>";
      status = remote_.Put(rel, NewContent("server"), previous);
      if (IsStatus(status, "OK") && previous != "<none>") Discard(previous);
      Note("server: put " + rel + " " + status);
    } else if (roll < 70) {
      const std::string file = OneOf(files);
      status = remote_.DeleteFile(file, t.at(file));
      DiscardIfGone({t.at(file)});
      Note("server: delete " + file + " " + status);
    } else if (roll < 78 && !folders.empty()) {
      const std::string folder = OneOf(folders);
      status = remote_.DeleteFolder(folder);
      Note("server: delete folder " + folder + " " + status);
    } else {
      const std::string file = OneOf(files);
      const std::string to = OneOf(kFolders) + OneOf(kNames);
      const std::string folder = Parent(to);
      if (!Free(t, to) || (!folder.empty() && !t.count(folder.substr(0, folder.size() - 1))))
        return;
      status = remote_.MoveFile(file, to, t.at(file));
      Note("server: move " + file + " -> " + to + " " + status);
    }
  }

  // A fault for this round; answers what undoes it before the round settles.
  std::function<void()> Fault() {
    const int roll = Pick(100);
    if (roll < 30) {
      static const std::vector<std::string> kinds = {"Upload",     "Download",      "Content",
                                                     "UpdateFile", "UploadDir",     "DeleteFile",
                                                     "CopyFile",   "CheckBackupSet"};
      const std::string kind = OneOf(kinds);
      const int how = Pick(4);
      ref::TFault fault = how == 0   ? ref::TFault::Drop(Pick(3000))
                          : how == 1 ? ref::TFault::Http(500)
                          : how == 2 ? ref::TFault::Status("TemporarilyDown")
                                     : ref::TFault{};
      if (how == 3) fault.delayMs = 500 + Pick(1500);
      const int count = 1 + Pick(3);
      f_.service->AddFault(kind, fault, count);
      Note("fault: " + kind + " x" + std::to_string(count) + " kind " + std::to_string(how));
      return [] {};
    }
    if (roll < 40) {
      f_.service->ExpireTokens();
      Note("fault: tokens expired");
      return [] {};
    }
    if (roll < 50) {
      const int n = Pick(40);
      FSFaultSeam.Arm(n, EIO);
      Note("fault: file system call " + std::to_string(n) + " fails");
      return [] { FSFaultSeam.Disarm(); };
    }
    if (roll < 60) {
      const int n = Pick(300);
      SQLiteFaultSeam.Arm(n, SQLITE_IOERR);
      Note("fault: database call " + std::to_string(n) + " fails");
      return [] { SQLiteFaultSeam.Disarm(); };
    }
    if (roll < 75) {
      TE2EClient& c = Chance(50) ? a_ : b_;
      if (!c.mgr) return [] {};
      c.mgr->SetPaused(true);
      Note("fault: " + Side(c) + " paused");
      return [&c] {
        if (c.mgr) c.mgr->SetPaused(false);
      };
    }
    if (roll < 90) {
      TE2EClient& c = Chance(50) ? a_ : b_;
      if (!c.mgr) return [] {};
      c.Stop();
      Note("fault: " + Side(c) + " stopped");
      return [this, &c] {
        c.Start();
        Note(Side(c) + " started");
      };
    }
    return [] {};
  }
  std::string Side(const TE2EClient& c) const { return &c == &a_ ? "a" : "b"; }

  // A file made unreadable for a moment at the end of a round.
  void Unreadable(TE2EClient& c) {
    const auto files = Files(c.Tree());
    if (files.empty()) return;
    const std::string file = OneOf(files);
    chmod(c.At(file).c_str(), 0);
    Note(Side(c) + ": " + file + " unreadable for a while");
    Pump(300 + Pick(1500));
    chmod(c.At(file).c_str(), 0644);
  }

  void Round(int round) {
    Note("-- round " + std::to_string(round));
    std::vector<std::function<void()>> undo;
    for (int i = Pick(3); i > 0; --i) undo.push_back(Fault());
    for (int i = 4 + Pick(8); i > 0; --i) {
      const int who = Pick(3);
      if (who == 2)
        RemoteOp();
      else
        Op(who == 0 ? a_ : b_, who == 0 ? "a" : "b");
      if (Chance(60)) Pump(Pick(400));
    }
    if (Chance(20)) Unreadable(Chance(50) ? a_ : b_);
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    // An engine that could not open its database while a fault was armed does not start; the
    // program then ends saying why, and the user starts it again.
    for (TE2EClient* c : Clients())
      if (c->mgr && c->mgr->Failed()) {
        Note(Side(*c) + " could not start (" + c->mgr->Error() + "), started again");
        c->Stop();
        c->Start();
      }
  }

  // Waits for quiet, then checks agreement and that nothing held before is lost; what every
  // side holds now must be kept from here on.
  void Settle(const std::string& when) {
    const bool quiet = f_.Quiet(Clients(), 120000);
    std::string states;
    for (TE2EClient* c : Clients()) {
      const TSyncStatus s = c->mgr->Status();
      states += Side(*c) + " " + SyncOverallName(s.Overall) + " queued " +
                std::to_string(s.Queued) + " unknown " + std::to_string(s.Unknown) + "\n";
    }
    ASSERT_TRUE(quiet) << "not quiet after " << when << "\n" << states << Story() << Diagnosis(Clients());
    const std::string diff = f_.Converged(Clients());
    ASSERT_EQ(diff, "") << "after " << when << "\n"
                        << Story() << "server:\n"
                        << Show(f_.ServerTree());
    std::vector<std::string> required;
    for (const auto& v : held_)
      if (!discarded_.count(v)) required.push_back(v);
    const auto lost = f_.Lost(Clients(), required);
    ASSERT_TRUE(lost.empty()) << lost.size() << " contents lost after " << when << ", the first: '"
                              << lost.front().substr(0, 60) << "'\n"
                              << Story();
    for (const auto& [rel, content] : f_.ServerTree())
      if (content != kFolderMark && !content.empty()) held_.insert(content);
  }

  static std::string IntegrityCheck(const std::string& file) {
    sqlite3* db = nullptr;
    std::string answer = "cannot open";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      answer = "cannot check";
      if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        answer = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return answer;
  }

  TE2EFixture& f_;
  const uint64_t seed_;
  std::mt19937_64 rng_;
  TE2EClient a_, b_;
  TRemote remote_;
  int count_ = 0;
  std::set<std::string> held_, discarded_;
  std::string story_;
};

class RandomTest : public ::testing::TestWithParam<uint64_t>, public TE2EFixture {
 public:
  void TearDown() override {
    FSFaultSeam.Disarm();
    SQLiteFaultSeam.Disarm();
    if (HasFailure()) {
      std::cerr << LogTail(80) << "\nreplay: VARNEL_SOAK_START=" << GetParam()
                << " VARNEL_SOAK_SEEDS=1 build/tests/e2e/random_tests\n";
    }
  }
};

TEST_P(RandomTest, AllSidesAgreeAndNothingIsLost) {
  TRandomRun run(*this, GetParam());
  run.Run();
}

std::string SeedName(const ::testing::TestParamInfo<uint64_t>& info) {
  return "seed" + std::to_string(info.param);
}

constexpr uint64_t kFixedSeeds[] = {1, 2, 3, 4};

// Seeds that once failed: CI replays them for good (those of the fixed set run once).
std::vector<uint64_t> FailedSeeds() {
  std::vector<uint64_t> seeds;
  std::ifstream in(VARNEL_FAILED_SEEDS);
  std::string line;
  while (std::getline(in, line)) {
    const auto text = line.substr(0, line.find('#'));
    if (text.find_first_of("0123456789") == std::string::npos) continue;
    const uint64_t seed = std::stoull(text);
    if (std::find(std::begin(kFixedSeeds), std::end(kFixedSeeds), seed) == std::end(kFixedSeeds))
      seeds.push_back(seed);
  }
  return seeds;
}

// make soak: VARNEL_SOAK_SEEDS seeds from VARNEL_SOAK_START, every VARNEL_SOAK_STEP-th of them
// from VARNEL_SOAK_OFFSET (so that several processes share one range).
std::vector<uint64_t> SoakSeeds() {
  auto env = [](const char* name, uint64_t def) {
    const char* v = std::getenv(name);
    return v && *v ? std::stoull(v) : def;
  };
  std::vector<uint64_t> seeds;
  const uint64_t start = env("VARNEL_SOAK_START", 1), count = env("VARNEL_SOAK_SEEDS", 0);
  const uint64_t step = std::max<uint64_t>(1, env("VARNEL_SOAK_STEP", 1)),
                 offset = env("VARNEL_SOAK_OFFSET", 0);
  for (uint64_t i = offset; i < count; i += step) seeds.push_back(start + i);
  return seeds;
}

INSTANTIATE_TEST_SUITE_P(Fixed, RandomTest, ::testing::ValuesIn(kFixedSeeds), SeedName);
INSTANTIATE_TEST_SUITE_P(Failed, RandomTest, ::testing::ValuesIn(FailedSeeds()), SeedName);
INSTANTIATE_TEST_SUITE_P(Soak, RandomTest, ::testing::ValuesIn(SoakSeeds()), SeedName);

}  // namespace
