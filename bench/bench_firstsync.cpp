// First sync of a whole tree through the headless program, against a plain libcurl loop that
// moves the same bytes to and from the same reference service in the same run.
//
// The tree: 10,000 files of 1 to 64 KiB (sizes and bytes from a fixed seed) in 100 folders.
// Up: a client with the tree in its storage folder and an empty account, from its start until
// it says idle and the service holds every file with the right digest. Down: a second client
// of the same account with an empty storage folder, from its start until it says idle and
// every file is there (contents are compared afterwards, outside the clock). Both clients are
// logged in with `--login` before their clock starts and run with BackgroundThrottle 0 (as
// bench_idle's first sync), every other setting at its default (no bandwidth limit).
//
// The baseline, one file after another on one kept-alive libcurl handle: up, the client's own
// calls (each folder made, then each file in one upload call with its digest) into an account
// of its own, so the service does the same work for it as for the client; down, the real
// download call (dnl.aspx, the URL the client asks for) of each file into a folder of its own.
// The plain uploads run before and after the client's (the faster counts): a new file costs
// the file system more right after many were made or removed.
// For scale, the bytes are also posted once to the plain /bench/store endpoint (which writes and
// fsyncs them into one file and keeps no record): the floor of moving the bytes alone. Each
// line shows the service's processor time, so that its share of a gap can be told apart.
//
// Prints both times and ratios and the client's peak resident memory; the last line is
// ratio=<worse of up and down> (goal 1.5). "--files N", "--folders M" resize the tree; "--keep"
// leaves the folder behind; "--log" has both clients write their full log (logall.txt in each
// data folder) to see where the time goes, and keeps the folder.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/ControlUnit.h"
#include "bench/BenchProgram.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"
#include "protocol/CryptU.h"
#include "protocol/ProtocolU.h"
#include "refservice/RefService.h"
#include "refservice/RefStore.h"
#include "settings/SettingsUnit.h"
#include "tests/Md5.h"

using namespace varnel;
using namespace varnel::bench;

namespace {

const char* kEmail = "firstsync@example.com";
const char* kPassword = "firstsync-bench-password";
constexpr int kMinSize = 1024, kMaxSize = 64 * 1024;
constexpr double kGoal = 1.5;

struct TFile {
  std::string folder, name;
  int64_t size = 0;
  std::string md5;
  std::string Rel() const { return folder + "/" + name; }
};

std::string ReadAll(const fs::path& path) {
  std::string data;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  struct stat st {};
  if (::fstat(fd, &st) == 0) data.resize(size_t(st.st_size));
  size_t got = 0;
  for (ssize_t n; got < data.size() && (n = ::read(fd, data.data() + got, data.size() - got)) > 0;)
    got += size_t(n);
  data.resize(got);
  ::close(fd);
  return data;
}

// The tree in the storage folder; answers what each file must be.
std::vector<TFile> MakeTree(const fs::path& storage, int files, int folders) {
  std::vector<TFile> tree;
  tree.reserve(size_t(files));
  std::mt19937_64 rng(20261213);
  std::uniform_int_distribution<int> sizes(kMinSize, kMaxSize);
  std::string content;
  for (int d = 0; d < folders; ++d) {
    char name[32];
    std::snprintf(name, sizeof name, "folder%04d", d);
    fs::create_directories(storage / name);
  }
  for (int i = 0; i < files; ++i) {
    TFile f;
    char name[32];
    std::snprintf(name, sizeof name, "folder%04d", i % folders);
    f.folder = name;
    std::snprintf(name, sizeof name, "file%06d.bin", i);
    f.name = name;
    f.size = sizes(rng);
    content.resize(size_t(f.size));
    for (size_t p = 0; p < content.size(); p += 8) {
      const uint64_t r = rng();
      std::memcpy(content.data() + p, &r, std::min<size_t>(8, content.size() - p));
    }
    f.md5 = test::Md5(content);
    int fd = ::open((storage / f.Rel()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != ssize_t(content.size()))
      Fail("cannot write the tree");
    ::close(fd);
    tree.push_back(std::move(f));
  }
  return tree;
}

// ---- the client ----

// The running program's status, straight from its control socket (cheaper than starting
// `--status` several times a second, which would take processor time from the client).
std::string StatusJson() {
  std::string answer;
  const std::string path = ControlSocketPath(GetAppDataFolder());
  if (path.empty() || ControlRequest(path, "status json", answer, 2000) != TControlResult::Ok)
    return {};
  return answer;
}

// Whether the service holds every file of the tree, each with its size and digest.
bool ServerHolds(ref::TRefStore& store, int64_t user, const std::vector<TFile>& tree) {
  const auto storages = store.StoragesOf(user);
  if (storages.empty()) return false;
  std::map<std::string, std::pair<int64_t, std::string>> held;
  for (const auto& folder : store.Children(store.RootOf(storages.front()))) {
    if (!folder.isFolder || folder.Deleted()) continue;
    for (const auto& file : store.Children(folder.id))
      if (!file.isFolder && !file.Deleted())
        held[folder.name + "/" + file.name] = {file.size, file.md5};
  }
  if (held.size() != tree.size()) return false;
  for (const auto& f : tree) {
    auto it = held.find(f.Rel());
    if (it == held.end() || it->second.first != f.size || !SameTextAscii(it->second.second, f.md5))
      return false;
  }
  return true;
}

// Whether every file of the tree lies in the folder with its size.
bool FolderHolds(const fs::path& folder, const std::vector<TFile>& tree) {
  for (const auto& f : tree) {
    struct stat st {};
    if (::stat((folder / f.Rel()).c_str(), &st) != 0 || st.st_size != f.size) return false;
  }
  return true;
}

// The files whose bytes in the folder are not the tree's.
int WrongContents(const fs::path& folder, const std::vector<TFile>& tree) {
  int wrong = 0;
  for (const auto& f : tree)
    if (test::Md5(ReadAll(folder / f.Rel())) != f.md5) ++wrong;
  return wrong;
}

struct TRun {
  double seconds = 0;
  long peakKiB = 0;       // the program's VmHWM before the stop
  double peakAt = 0;      // when the largest sampled VmRSS was seen
  double cpu = 0;         // processor seconds of the child until done
  double serviceCpu = 0;  // processor seconds of this process (the service) meanwhile
  int64_t calls = 0;      // requests the service answered meanwhile
};

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Starts the program of the data folder the environment names, until it says idle and done()
// holds; the time is the first poll at which both were true.
template <class Done>
TRun RunClient(const ref::TRefService& service, const std::string& log, double limitSeconds,
               const char* what, Done done) {
  TRun run;
  const int64_t calls = service.Calls();
  const double ownCpu = OwnCpuSeconds();
  long sampled = 0;
  std::string last;
  const auto start = Clock::now();
  const pid_t pid = StartHeadless(log);
  for (;;) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      RunningChild() = 0;
      Fail(std::string("the program ended during ") + what);
    }
    const long rss = StatusKiB(pid, "VmRSS:");
    if (rss > sampled) {
      sampled = rss;
      run.peakAt = Seconds(start);
    }
    std::string json = StatusJson();
    if (!json.empty()) last = json;
    if (JsonField(json, "state") == "idle" && done()) {
      run.seconds = Seconds(start);
      run.calls = service.Calls() - calls;
      run.serviceCpu = OwnCpuSeconds() - ownCpu;
      break;
    }
    if (Seconds(start) > limitSeconds)
      Fail(std::string(what) + " not done after " + std::to_string(int(limitSeconds)) +
           " s: " + last);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run.cpu = ProcessCpuSeconds(pid);
  run.peakKiB = StopHeadless(pid);
  return run;
}

void UseDataHome(const fs::path& home) {
  fs::create_directories(home);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
}

void FullSpeed(bool log) {
  TSettings settings(GetAppDataFolder());
  settings.SetInt("BackgroundThrottle", 0);
  if (log) settings.SetInt("LOGFILE_FULL", 1);
}

// ---- the baseline ----

size_t Discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

size_t ToFd(char* data, size_t size, size_t n, void* fd) {
  return ::write(*static_cast<int*>(fd), data, size * n) == ssize_t(size * n) ? size * n : 0;
}

struct TCurl {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  explicit TCurl(const std::string& caFile) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  }
  ~TCurl() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  bool Perform() {
    long code = 0;
    return curl_easy_perform(h) == CURLE_OK &&
           curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
  }
};

// Every file's bytes posted to the plain endpoint; seconds, or a negative value on a failure.
double PlainUploads(const ref::TRefService& service, const fs::path& storage,
                    const std::vector<TFile>& tree) {
  TCurl curl(service.CertFile());
  curl.headers = curl_slist_append(curl.headers, "Expect:");
  curl.headers = curl_slist_append(curl.headers, "Content-Type: application/octet-stream");
  const std::string url = service.BaseUrl() + "bench/store";
  curl_easy_setopt(curl.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.h, CURLOPT_HTTPHEADER, curl.headers);
  curl_easy_setopt(curl.h, CURLOPT_WRITEFUNCTION, Discard);
  const auto start = Clock::now();
  for (const auto& f : tree) {
    const std::string body = ReadAll(storage / f.Rel());
    curl_easy_setopt(curl.h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    if (body.size() != size_t(f.size) || !curl.Perform()) return -1;
  }
  return Seconds(start);
}

size_t ToString(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The same uploads as the client's: each folder made with the folder call, then every file in
// one upload call (one chunk, the file's digest, dates and attributes), into an account of its
// own. Seconds, or a negative value on a failure or an answer other than OK.
double PlainUploadCalls(ref::TRefService& service, const fs::path& storage,
                        const std::vector<TFile>& tree, const std::string& email) {
  ref::TRefStore& store = service.Store();
  store.AddUser(email, kPassword, int64_t(1) << 40);
  const int64_t user = store.UserByEmail(email);
  const std::string bsi = std::to_string(store.StorageFor(user, "baseline", true));
  const std::string token = store.NewToken(user);
  const std::string boundary = "uuid:5b0c1d2e-3f40-4152-8364-758697a8b9ca";
  TCurl curl(service.CertFile());
  curl.headers = curl_slist_append(curl.headers, "Expect:");
  const std::string type = "Content-Type: multipart/related; type=\"application/xop+xml\";"
                           "start=\"<http://varnel.example/0>\";boundary=\"" + boundary + "\"";
  curl.headers = curl_slist_append(curl.headers, type.c_str());
  std::string answer;
  curl_easy_setopt(curl.h, CURLOPT_WRITEFUNCTION, ToString);
  curl_easy_setopt(curl.h, CURLOPT_WRITEDATA, &answer);
  auto ok = [&] { return curl.Perform() && answer.find(">OK<") != std::string::npos; };
  std::string madeFolder;
  const auto start = Clock::now();
  for (const auto& f : tree) {
    const std::string folder = std::string(kStorageName) + "\\" + f.folder;
    if (f.folder != madeFolder) {
      TVLCryptURL set;
      set.SetValue("BSI", bsi);
      set.SetValue("Path", folder);
      set.SetValue("Attrs", "-");
      const std::string url = service.BaseUrl() + "api/client.asmx/UploadDir?token=" + token + "&cu=" + set.Encode();
      curl_easy_setopt(curl.h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl.h, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(curl.h, CURLOPT_URL, url.c_str());
      answer.clear();
      if (!curl.Perform() || answer.find("Status=\"OK\"") == std::string::npos) return -1;
      madeFolder = f.folder;
    }
    const std::string data = ReadAll(storage / f.Rel());
    if (data.size() != size_t(f.size)) return -1;
    TVLCryptURL set;
    set.SetValue("BSI", bsi);
    set.SetValue("Path", folder + "\\" + f.name);
    set.SetValue("Size", std::to_string(f.size));
    set.SetValue("MD5", f.md5);
    set.SetValue("CDate", "20260101 1:00:00");
    set.SetValue("MDate", "20260102 2:00:00");
    set.SetValue("Attrs", "A");
    set.SetValue("UploadId", "");
    set.SetValue("Offset", "0");
    set.SetValue("ChunkSize", std::to_string(f.size));
    set.SetValue("Final", "1");
    const std::string body =
        "\r\n--" + boundary + "\r\nContent-ID: <http://varnel.example/0>\r\nContent-Transfer-Encoding: 8bit\r\n"
        "Content-Type: application/xop+xml;charset=utf-8;type=\"application/soap+xml\"\r\n\r\n"
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>"
        "<h:CU xmlns:h=\"http://varnel.example/storage/\">" + set.Encode() + "</h:CU>"
        "<h:Token xmlns:h=\"http://varnel.example/storage/\">" + token + "</h:Token>"
        "</s:Header><s:Body/></s:Envelope>\r\n--" + boundary +
        "\r\nContent-ID: <http://varnel.example/1/1>\r\nContent-Transfer-Encoding: binary\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
    const std::string url = service.BaseUrl() + "api/upl.svc";
    curl_easy_setopt(curl.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.h, CURLOPT_HTTPHEADER, curl.headers);
    curl_easy_setopt(curl.h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    answer.clear();
    if (!ok()) return -1;
  }
  return Seconds(start);
}

// Every file fetched with the download call into the folder; seconds, or negative on a failure.
double PlainDownloads(ref::TRefService& service, int64_t user, const fs::path& folder,
                      const std::vector<TFile>& tree) {
  const auto storages = service.Store().StoragesOf(user);
  if (storages.empty()) return -1;
  const std::string token = service.Store().NewToken(user);
  const std::string bsi = std::to_string(storages.front());
  TCurl curl(service.CertFile());
  curl_easy_setopt(curl.h, CURLOPT_WRITEFUNCTION, ToFd);
  std::string madeFolder;
  const auto start = Clock::now();
  for (const auto& f : tree) {
    if (f.folder != madeFolder) {
      fs::create_directories(folder / f.folder);
      madeFolder = f.folder;
    }
    TVLCryptURL set;
    set.SetValue("BSI", bsi);
    set.SetValue("Path", std::string(kStorageName) + "\\" + f.folder + "\\" + f.name);
    const std::string url = service.BaseUrl() + "dnl.aspx?token=" + token + "&tbcu=" + set.Encode();
    int fd = ::open((folder / f.Rel()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    curl_easy_setopt(curl.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.h, CURLOPT_WRITEDATA, &fd);
    const bool ok = curl.Perform();
    ::close(fd);
    if (!ok) return -1;
  }
  const double seconds = Seconds(start);
  return FolderHolds(folder, tree) ? seconds : -1;
}

double MiB(long kib) {
  return kib / 1024.0;
}

void PrintRun(const char* what, const TRun& run, int files) {
  std::printf(
      "%s: %.2f s; processor: client %.1f s, service %.1f s; %.1f service calls per file; "
      "peak %.1f MiB (largest sample at %.1f s)\n",
      what, run.seconds, run.cpu, run.serviceCpu, double(run.calls) / files, MiB(run.peakKiB),
      run.peakAt);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while the long set-up runs
  int files = 10000, folders = 100;
  bool keep = false, log = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--files") && i + 1 < argc)
      files = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--folders") && i + 1 < argc)
      folders = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--keep"))
      keep = true;
    else if (!std::strcmp(argv[i], "--log"))
      keep = log = true;
    else
      Fail(std::string("unknown argument ") + argv[i]);
  }
  if (folders < 1 || files < folders) Fail("bad arguments");
  // Generous: the run fails instead of hanging when a client never finishes.
  const double limit = 600 + files * 0.05;

  const fs::path root = MakeBenchRoot("bench_firstsync");
  const fs::path up = root / "storage-up", down = root / "storage-down",
                 plain = root / "plain-down";
  for (const fs::path& p : {up, down, plain, root / "ref"}) fs::create_directories(p);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  ref::TRefConfig config;
  config.dataFolder = (root / "ref").string();
  config.benchEndpoint = true;
  config.log = [](const std::string&) {};
  ref::TRefService service(config);
  if (!service.Start()) Fail("the reference service did not start");
  ref::TRefStore& store = service.Store();
  store.AddUser(kEmail, kPassword, int64_t(1) << 40);
  const int64_t user = store.UserByEmail(kEmail);
  const std::string url = "https://127.0.0.1:" + std::to_string(service.Port());

  auto start = Clock::now();
  const std::vector<TFile> tree = MakeTree(up, files, folders);
  int64_t bytes = 0;
  for (const auto& f : tree) bytes += f.size;
  std::printf("set-up: %d files, %.1f MiB in %d folders in %.1f s\n", files, bytes / 1048576.0,
              folders, Seconds(start));
  std::printf("settings: BackgroundThrottle 0, the rest default (no bandwidth limit)%s\n",
              log ? ", full log on" : "");

  double cpu = OwnCpuSeconds();
  const double rawUp = PlainUploads(service, up, tree);
  if (rawUp <= 0) Fail("the plain posts failed");
  std::printf("plain posts of the bytes (no record, one file rewritten; for scale): %.2f s; "
              "processor: libcurl and service %.1f s\n", rawUp, OwnCpuSeconds() - cpu);
  // The file system's cost of a new file depends on what was made and removed before, so the
  // plain uploads run once before the client and once after it; the faster run counts.
  auto plainUploads = [&](const char* when, const std::string& email) {
    const double cpu = OwnCpuSeconds();
    const double seconds = PlainUploadCalls(service, up, tree, email);
    if (seconds <= 0) Fail("the plain upload calls failed");
    std::printf("plain uploads %s (the upload call, one after another): %.2f s; processor: "
                "libcurl and service %.1f s\n", when, seconds, OwnCpuSeconds() - cpu);
    return seconds;
  };
  double plainUp = plainUploads("before the client", "baseline@example.com");

  UseDataHome(root / "data-up");
  Login(kEmail, kPassword, url, service.CertFile(), up.string());
  FullSpeed(log);
  const TRun upRun = RunClient(service, (root / "program-up.log").string(), limit, "upload",
                               [&] { return ServerHolds(store, user, tree); });
  PrintRun("client up", upRun, files);
  plainUp = std::min(plainUp, plainUploads("after the client", "baseline2@example.com"));

  UseDataHome(root / "data-down");
  Login(kEmail, kPassword, url, service.CertFile(), down.string());
  FullSpeed(log);
  const TRun downRun = RunClient(service, (root / "program-down.log").string(), limit, "download",
                                 [&] { return FolderHolds(down, tree); });
  PrintRun("client down", downRun, files);
  if (store.StoragesOf(user).size() != 1) Fail("the two clients did not share one storage");
  if (int wrong = WrongContents(down, tree))
    Fail(std::to_string(wrong) + " downloaded files differ");

  cpu = OwnCpuSeconds();
  const double plainDown = PlainDownloads(service, user, plain, tree);
  if (plainDown <= 0) Fail("the plain downloads failed");
  std::printf("plain downloads: %.2f s; processor: libcurl and service %.1f s\n", plainDown,
              OwnCpuSeconds() - cpu);
  service.Stop();
  curl_global_cleanup();

  const double upRatio = upRun.seconds / plainUp, downRatio = downRun.seconds / plainDown;
  const double worse = std::max(upRatio, downRatio);
  const long peak = std::max(upRun.peakKiB, downRun.peakKiB);
  std::printf("up:   client %.2f s, plain %.2f s, ratio %.2f (goal %.1f)\n", upRun.seconds, plainUp,
              upRatio, kGoal);
  std::printf("down: client %.2f s, plain %.2f s, ratio %.2f (goal %.1f)\n", downRun.seconds,
              plainDown, downRatio, kGoal);
  std::printf("peak resident memory of the client: %.1f MiB (goal < 64 MiB)\n", MiB(peak));
  if (worse > kGoal) std::printf("speed goal missed\n");
  if (peak >= 64 * 1024) std::printf("memory goal missed\n");
  if (keep) {
    std::printf("kept: %s\n", root.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::printf("ratio=%.3f\n", worse);
  return 0;
}
