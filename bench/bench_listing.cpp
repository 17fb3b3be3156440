// A full listing of 100,000 files in 1,000 folders parsed and merged into an empty database,
// the same listing merged again (nothing changed, must write no row), then a listing with 1 % of
// the files changed. Baseline in the same run: the same listing lines split by TAB in a plain
// loop and inserted with hand-written sqlite3 statements. BackgroundThrottle 0.
// Last line: ratio=ours/baseline (time of the first merge against the baseline).
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ErrHandlingUnit.h"
#include "settings/SettingsUnit.h"
#include "platform/Hash.h"
#include "server/ServerContentUnit.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {
// Together these give 1,000 folders of 100 files each, 100,000 file lines; kFiles is also the size
// of the baseline's commit batches.
constexpr int kFolders = 1000, kFiles = 100;

// Milliseconds since s on the steady clock, so changes to the wall clock during a phase cannot
// skew it.
double Millis(Clock::time_point s) { return std::chrono::duration<double, std::milli>(Clock::now() - s).count(); }

// Resets the kernel's peak-RSS mark so each phase reports its own peak (Linux 4.0+).
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Answers the VmHWM line of /proc/self/status, the peak resident size in KiB since the last
// ResetPeak; std::stol skips the spaces after the tag and stops at the unit. If the line is not
// found, it falls back to getrusage's ru_maxrss, which Linux also reports in KiB.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Builds 32 uppercase hex digits, eight from each argument and eight fixed, so each (folder, file,
// version) gets its own value and a new version gives a new Md5; for example (0, 0, 2) gives
// 00000000, 00000000, 00000002 and then the fixed part.
std::string Md5For(int folder, int file, int version) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X", folder, file, version, 0x5A5A5A5A);
  return buf;
}

// changedEvery: every n-th file gets a new version (0 = none).
std::vector<std::string> Listing(int changedEvery) {
  std::vector<std::string> lines;
  // Room for 101,008 lines, enough for the 101,004 pushed: three section markers, the root, 1,000
  // folders and 100,000 files.
  lines.reserve(kFolders * (kFiles + 1) + 8);
  // Every folder and file uses one creation time, so two listings built by separate calls differ
  // only in the changed files.
  const std::string created = FormatServerTime(UnixMillisToDateTime(1700000000000LL));
  lines.push_back("[FOLDERS]");
  // Folder 1 with parent 0 is the root. Each real folder uses id f+2 and parent 1, and the
  // baseline gives no row to lines whose parent field is 0.
  lines.push_back("1\tI\t" + created + "\t0\tDEFAULT:");
  for (int f = 0; f < kFolders; ++f)
    lines.push_back(std::to_string(f + 2) + "\tI\t" + created + "\t1\tfolder " + std::to_string(f));
  lines.push_back("[FILES]");
  int n = 0;
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < kFiles; ++i, ++n) {
      // With changedEvery 100, files n = 0, 100, 200, … get version 2: 1,000 of the 100,000, the 1
      // % phase. File 0 of folder 0 is one of them, which main checks.
      int version = changedEvery && n % changedEvery == 0 ? 2 : 1;
      // The modified time moves with file index and version, so a changed file differs in its
      // times as well as in its size and Md5.
      std::string modified = FormatServerTime(UnixMillisToDateTime(1700000500000LL + i * 1000LL + version));
      // Fields in order: size (1000 + i + version), Md5, an attribute letter, created, modified
      // twice, parent folder id (f+2) and name. The baseline reads them as f[0] to f[7].
      lines.push_back(std::to_string(1000 + i + version) + "\t" + Md5For(f, i, version) + "\tA\t" + created + "\t" +
                      modified + "\t" + modified + "\t" + std::to_string(f + 2) + "\tfile " + std::to_string(i) +
                      ".dat");
    }
  lines.push_back("[END]");
  return lines;
}

// Splits at every TAB into views into line, which must outlive them. A line with k TABs gives k+1
// fields, and an empty line gives one empty field.
std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string_view::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

// Inserts the same folders and files through raw statements. Only the parse-and-insert loop is
// timed, not opening the connection or preparing the statements.
double Baseline(const std::vector<std::string>& lines, const std::string& file) {
  { auto db = TVLDatabaseSQLite::Open(file); }
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous = ON;", nullptr, nullptr, nullptr);
  sqlite3_stmt *folder = nullptr, *ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO folders (rootId, parentId, hash, path, state, actualValid, actualExists, actualAttrs, actualCreated, actualName) VALUES (0,1,?1,?2,0,1,1,16,?3,?2)", -1, &folder, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO files (rootId, parentId, hash, path, state, actualValid, actualExists, actualMd5, actualSize, actualAttrs, actualCreated, actualModified, serverModified, actualName) VALUES (0,?1,?2,?3,0,1,1,?4,?5,32,?6,?7,?8,?9)", -1, &ins, nullptr);
  auto start = Clock::now();
  // Indexed by folder id, which runs from 2 to kFolders+1, hence kFolders+2 slots; slots 0 and 1
  // stay empty.
  std::vector<std::string> folderPaths(kFolders + 2);
  bool files = false;
  int n = 0;
  sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr);
  for (const auto& line : lines) {
    // This is tested before the '[' skip below, so every line after the marker is read as a file.
    if (line == "[FILES]") files = true;
    if (line.empty() || line[0] == '[') continue;
    auto f = Split(line);
    if (!files) {
      int id = std::stoi(std::string(f[0]));
      // The root line, whose parent is 0, gets no row; the other folders are inserted under parent
      // 1.
      if (f[3] == "0") continue;
      folderPaths[id] = std::string(f[4]);
      sqlite3_bind_int64(folder, 1, static_cast<int64_t>(HashStr64(folderPaths[id], true)));
      // SQLITE_STATIC holds because folderPaths[id] keeps the string alive and unchanged through
      // the step below.
      sqlite3_bind_text(folder, 2, folderPaths[id].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_double(folder, 3, ParseServerTime(f[2]));
      sqlite3_step(folder);
      sqlite3_reset(folder);
      continue;
    }
    int parent = std::stoi(std::string(f[6]));
    // The stored path is the folder path, a backslash and the name, e.g. "folder 0\file 0.dat",
    // the form main later looks up with FindFile.
    std::string path = folderPaths[parent] + "\\" + std::string(f[7]);
    sqlite3_bind_int(ins, 1, parent);
    sqlite3_bind_int64(ins, 2, static_cast<int64_t>(HashStr64(path, true)));
    // SQLITE_TRANSIENT makes SQLite copy the text, because path and the views die at the end of
    // the iteration.
    sqlite3_bind_text(ins, 3, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, f[1].data(), static_cast<int>(f[1].size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 5, std::stoll(std::string(f[0])));
    sqlite3_bind_double(ins, 6, ParseServerTime(f[3]));
    sqlite3_bind_double(ins, 7, ParseServerTime(f[4]));
    sqlite3_bind_double(ins, 8, ParseServerTime(f[5]));
    sqlite3_bind_text(ins, 9, f[7].data(), static_cast<int>(f[7].size()), SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
    // Commit in folder-sized batches, as the merge does.
    if (++n % kFiles == 0) {
      // After every 100 files (n = 100, 200, …) the open transaction commits and a new one begins.
      // The COMMIT after the loop closes the last batch, which is empty when the count divides
      // evenly.
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // The time is taken before the statements are finalized and the connection is closed.
  double t = Millis(start);
  sqlite3_finalize(folder);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return t;
}

// One merge phase: wall time, peak resident KiB during it, rows the database changed, and whether
// MergeLines succeeded.
struct TPhase {
  double ms = 0;
  long peakKiB = 0;
  int64_t writes = 0;
  bool ok = false;
};

TPhase Merge(TVLServerContentThread& content, TVLDatabase& db, const std::vector<std::string>& lines) {
  std::vector<std::string> answer = lines;  // handed over as the listing thread hands its own
  // Resetting here makes peakKiB cover this merge alone, not the listings built earlier.
  ResetPeak();
  TPhase p;
  // The difference in TotalChanges before and after gives the rows this merge wrote; the unchanged
  // merge must give 0.
  int64_t before = db.TotalChanges();
  auto start = Clock::now();
  // Only the copy is moved in, so lines stays intact for the later phases.
  p.ok = content.MergeLines(std::move(answer), TVLServerContentThread::TScope::Whole, "", "20240101", "7", true);
  p.ms = Millis(start);
  p.writes = db.TotalChanges() - before;
  p.peakKiB = PeakKiB();
  return p;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  // A temporary directory per process holds the databases, storage and XDG directories, so the
  // user's own settings and runtime files are not touched. It is removed before the results print.
  fs::path dir = fs::temp_directory_path() / ("varnel-bench-listing-" + std::to_string(::getpid()));
  fs::create_directories(dir / "storage");
  fs::create_directories(dir / "xdg");
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "xdg").c_str(), 1);

  // Both listings are built before any timing starts; changed differs from unchanged in every
  // 100th file.
  const auto unchanged = Listing(0);
  const auto changed = Listing(100);
  ResetPeak();
  // This peak includes both listings held in memory, the base against which the phases' peaks can
  // be read.
  long listingKiB = PeakKiB();
  double baseline = Baseline(unchanged, (dir / "raw.db").string());
  long baselineKiB = PeakKiB();

  TSettings settings((dir / "xdg").string());
  // Unthrottled: the default's pause per ten items would be most of what is measured.
  settings.SetValue("BackgroundThrottle", "0");
  TVLServer server(settings);
  auto db = TVLDatabaseSQLite::Open((dir / "ours.db").string());
  TVLErrorList errors;
  TVLDBManager mgr(std::this_thread::get_id(), 0, 1, (dir / "storage").string(), *db, errors);
  TVLServerContentThread content(mgr, server, (dir / "storage").string(), *db);

  // Times parsing alone on a copy, so the parse share of the first merge can be seen.
  std::vector<std::string> toParse = unchanged;
  auto parseStart = Clock::now();
  bool parsedOk = false;
  ParseServerContent(std::move(toParse), nullptr, parsedOk);
  double parseOnly = Millis(parseStart);

  // The order matters. The second merge runs on the rows the first stored, so it must find nothing
  // to write. The third finds only the 1,000 version-2 files changed.
  TPhase first = Merge(content, *db, unchanged);
  TPhase again = Merge(content, *db, unchanged);
  TPhase some = Merge(content, *db, changed);
  TVLFile probe;
  // Checks that the third merge stored the new Md5 of file 0 in folder 0, which is version 2 in
  // the changed listing (n = 0).
  bool stored = db->FindFile(0, "folder 0\\file 0.dat", probe) >= 0 && probe.actual.Md5 == Md5For(0, 0, 2);
  fs::remove_all(dir);

  std::printf("listing: %d folders, %d files, %zu lines (process peak with both listings %ld KiB)\n", kFolders,
              kFolders * kFiles, unchanged.size(), listingKiB);
  std::printf("parse only:      %8.1f ms\n", parseOnly);
  std::printf("first merge:     %8.1f ms  peak %ld KiB  row writes %lld\n", first.ms, first.peakKiB,
              static_cast<long long>(first.writes));
  std::printf("unchanged merge: %8.1f ms  peak %ld KiB  row writes %lld (must be 0)  %.3f of the first (must be < 0.1)\n",
              again.ms, again.peakKiB, static_cast<long long>(again.writes), again.ms / first.ms);
  std::printf("1%% changed:      %8.1f ms  peak %ld KiB  row writes %lld\n", some.ms, some.peakKiB,
              static_cast<long long>(some.writes));
  std::printf("baseline (split by TAB + raw inserts): %.1f ms  peak %ld KiB\n", baseline, baselineKiB);
  std::printf("ratio=%.2f\n", first.ms / baseline);
  // Exit status 1 unless every merge succeeded, the changed Md5 was stored, and the unchanged
  // merge wrote no rows and took under a tenth of the first.
  bool good = first.ok && again.ok && some.ok && stored && again.writes == 0 && again.ms < first.ms / 10;
  if (!good) std::fprintf(stderr, "bench_listing: a merge failed or wrote rows when nothing changed\n");
  return good ? 0 : 1;
}
