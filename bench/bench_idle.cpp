// The headless program with 100,000 synced files in 1,000 folders and nothing changing: its
// processor share and resident memory over 60 s, once it has settled.
//
// Set-up (not measured): a reference service in this process; an account; the client logged in
// with `--login`; one headless start so that the service makes the client's storage; the
// service's tree and the storage folder then get the same files; a start with
// BackgroundThrottle 0 runs until the status is idle (the first scan, digests, listing and
// records); then the program is started again with the default settings and, once idle again,
// watched for the measured time.
// Goals: processor time under 0.5 % of a core, resident memory under 64 MiB.
// "--files N", "--folders M", "--seconds S" shrink it. Last line: ratio=<cpu share / 0.5 %>.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "bench/BenchProgram.h"
#include "core/DateTimeU.h"
#include "platform/Paths.h"
#include "refservice/RefService.h"
#include "refservice/RefStore.h"
#include "settings/SettingsUnit.h"
#include "tests/Md5.h"

using namespace varnel;
using namespace varnel::bench;

namespace {

const char* kEmail = "idle@example.com";
const char* kPassword = "idle-bench-password";

// Per thread: name, processor seconds and wake-ups (voluntary context switches), so that a
// missed goal names the thread that spends it.
struct TThreadSample {
  std::string name;
  double cpu = 0;
  long wakeups = 0;
};

std::map<std::string, TThreadSample> SampleThreads(pid_t pid) {
  std::map<std::string, TThreadSample> result;
  std::error_code ec;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : fs::directory_iterator(tasks, ec)) {
    TThreadSample s;
    std::ifstream(entry.path() / "comm") >> s.name;
    s.cpu = CpuSecondsFromStat((entry.path() / "stat").string());
    s.wakeups = StatusField((entry.path() / "status").string(), "voluntary_ctxt_switches:");
    result[entry.path().filename().string()] = s;
  }
  return result;
}

void PrintThreads(const std::map<std::string, TThreadSample>& before,
                  const std::map<std::string, TThreadSample>& after, double wall) {
  for (const auto& [tid, a] : after) {
    auto b = before.find(tid);
    const double cpu = a.cpu - (b == before.end() ? 0 : b->second.cpu);
    const long wakeups = a.wakeups - (b == before.end() ? 0 : b->second.wakeups);
    if (cpu <= 0 && wakeups < 2) continue;
    std::printf("  thread %-16s %6.2f s cpu, %6.1f wake-ups/s\n", a.name.c_str(), cpu, wakeups / wall);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while the long set-up runs
  int files = 100000, folders = 1000, seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) files = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--folders")) folders = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
  }
  if (folders < 1 || files < folders || seconds < 1) Fail("bad arguments");

  const fs::path root = MakeBenchRoot("bench_idle");
  for (const char* sub : {"ref", "storage"}) fs::create_directories(root / sub);
  const std::string log = (root / "program.log").string();

  ref::TRefConfig config;
  config.dataFolder = (root / "ref").string();
  config.log = [](const std::string&) {};
  ref::TRefService service(config);
  if (!service.Start()) Fail("the reference service did not start");
  ref::TRefStore& store = service.Store();
  store.AddUser(kEmail, kPassword, int64_t(1) << 40);
  const int64_t user = store.UserByEmail(kEmail);
  const std::string url = "https://127.0.0.1:" + std::to_string(service.Port());

  Login(kEmail, kPassword, url, (root / "ref" / "cert.pem").string(), (root / "storage").string());

  // One start makes the client's storage on the service.
  pid_t pid = StartHeadless(log);
  auto start = Clock::now();
  while (store.StoragesOf(user).empty() && Seconds(start) < 60)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (store.StoragesOf(user).empty()) Fail("the client made no storage on the service");
  WaitIdle(pid, 120, "empty start");
  StopHeadless(pid);
  const int64_t storage = store.StoragesOf(user).front();
  const int64_t rootId = store.RootOf(storage);

  // The same files on both sides.
  start = Clock::now();
  const TDateTime now = NowUtc();
  const int perFolder = files / folders;
  for (int d = 0; d < folders; ++d) {
    char name[32];
    std::snprintf(name, sizeof name, "folder%04d", d);
    fs::create_directories(root / "storage" / name);
    ref::TItem folder;
    folder.storageId = storage;
    folder.parentId = rootId;
    folder.isFolder = true;
    folder.name = name;
    folder.created = folder.modified = folder.serverTime = now;
    const int64_t folderId = store.Save(folder);
    for (int f = 0; f < perFolder; ++f) {
      char fileName[32];
      std::snprintf(fileName, sizeof fileName, "file%05d.txt", f);
      const std::string content = std::string(name) + "/" + fileName + "\n";
      const fs::path local = root / "storage" / name / fileName;
      { std::ofstream(local, std::ios::binary) << content; }
      struct stat st {};
      ::stat(local.c_str(), &st);
      ref::TItem item;
      item.storageId = storage;
      item.parentId = folderId;
      item.name = fileName;
      item.size = int64_t(content.size());
      item.md5 = test::Md5(content);
      item.created = item.serverTime = now;
      item.modified = UnixMillisToDateTime(int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
      item.content = store.NewContentName();
      { std::ofstream(store.ContentPath(item.content), std::ios::binary) << content; }
      store.Save(item);
    }
  }
  std::printf("set-up: %d files in %d folders on both sides in %.1f s\n", perFolder * folders, folders,
              Seconds(start));

  // First start at full speed until everything is on record as synced.
  {
    TSettings settings(GetAppDataFolder());
    settings.SetInt("BackgroundThrottle", 0);
  }
  pid = StartHeadless(log);
  start = Clock::now();
  WaitIdle(pid, 1800, "first sync");
  StopHeadless(pid);
  std::printf("first sync: %.1f s\n", Seconds(start));
  {
    TSettings settings(GetAppDataFolder());
    settings.SetInt("BackgroundThrottle", 1);
  }

  // The measured start: default settings; once idle, watch it.
  pid = StartHeadless(log);
  start = Clock::now();
  WaitIdle(pid, 1800, "restart");
  std::printf("restart until idle: %.1f s\n", Seconds(start));
  const double cpu0 = ProcessCpuSeconds(pid);
  const auto threads0 = SampleThreads(pid);
  start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = Seconds(start);
  const double cpu = ProcessCpuSeconds(pid) - cpu0;
  const auto threads1 = SampleThreads(pid);
  const long rss = StatusKiB(pid, "VmRSS:"), peak = StatusKiB(pid, "VmHWM:");
  const long anon = StatusKiB(pid, "RssAnon:"), mapped = StatusKiB(pid, "RssFile:");
  std::string json;
  RunProgram({"--status", "--json"}, "", &json);
  StopHeadless(pid);
  service.Stop();

  const double share = 100.0 * cpu / wall;
  std::printf("idle %.0f s: cpu %.3f s = %.3f %% of a core (goal < 0.5 %%)\n", wall, cpu, share);
  PrintThreads(threads0, threads1, wall);
  std::printf("resident memory: %.1f MiB now (%.1f MiB heap and other anonymous, %.1f MiB mapped files), "
              "%.1f MiB peak (goal < 64 MiB)\n",
              rss / 1024.0, anon / 1024.0, mapped / 1024.0, peak / 1024.0);
  std::printf("state at the end: %s\n", JsonField(json, "state").c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
  const bool memoryOk = rss < 64 * 1024;
  if (!memoryOk) std::printf("memory goal missed\n");
  std::printf("ratio=%.3f\n", share / 0.5);
  return memoryOk ? 0 : 1;
}
