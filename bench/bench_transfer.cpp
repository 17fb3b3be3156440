// Upload and download of a 1 GiB file through the upload and download threads to the reference
// service on loopback (no bandwidth limit), against the curl command line sending the same
// bytes to the same service in the same run: a plain POST of the file for the upload, the same
// ranged GET URL for the download. Last line: ratio=ours/curl (upload plus download time).
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "settings/SettingsUnit.h"
#include "platform/Dispatcher.h"
#include "refservice/RefService.h"
#include "protocol/CryptU.h"
#include "server/ServerUnit.h"
#include "server/UploadUnit.h"
#include "core/FSScanUnit.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {
double Seconds(Clock::time_point s) { return std::chrono::duration<double>(Clock::now() - s).count(); }
}

int main() {
  fs::path dir = fs::temp_directory_path() / ("varnel-bench-transfer-" + std::to_string(::getpid()));
  fs::create_directories(dir / "xdg");
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "xdg").c_str(), 1);
  const int64_t kSize = 1LL << 30;
  std::string file = (dir / "payload.bin").string();
  {
    std::vector<char> block(1 << 20);
    std::mt19937 rng(11);
    for (auto& c : block) c = static_cast<char>(rng());
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < 1024; ++i) {
      block[0] = static_cast<char>(i);
      ::write(fd, block.data(), block.size());
    }
    ::close(fd);
  }
  // MD5 of the payload (the upload sends it; the service checks it).
  std::string md5;
  {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    int fd = ::open(file.c_str(), O_RDONLY);
    std::vector<char> buf(1 << 20);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    ::close(fd);
    unsigned char d[16];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, d, &len);
    EVP_MD_CTX_free(ctx);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", d[i]);
    md5 = hex;
  }

  ref::TRefConfig config;
  config.dataFolder = (dir / "service").string();
  config.benchEndpoint = true;
  ref::TRefService service(config);
  service.Start();
  service.Store().AddUser("bench@example.com", "bench123", 4LL << 30);
  {
    TSettings first((dir / "xdg").string());
    first.SetValue("URLGLOBAL", service.BaseUrl());
    first.SetValue("CAFile", service.CertFile());
  }
  TSettings settings((dir / "xdg").string());
  TQueueDispatcher dispatcher;
  SetMainDispatcher(&dispatcher);
  TVLServer server(settings);
  auto a = server.Auth("bench@example.com", "bench123", true, true, false, false);
  TVLServer::WaitFor(*a);
  auto g = server.GetBackupSet("", "bench", true, "bench");
  TVLServer::WaitFor(*g);

  // Ours: upload.
  double oursUp = 0;
  {
    TFSFileStream stream(file, TFSFileStream::fmRead);
    auto start = Clock::now();
    auto t = server.UploadFile("DEFAULT:\\payload.bin", kSize, md5, 0, "", 45000, 45000, attrArchive, stream, 0, "",
                               nullptr, nullptr);
    TVLServer::WaitFor(*t);
    oursUp = Seconds(start);
    if (!IsStatus(t->Status, "OK")) std::fprintf(stderr, "upload: %s\n", t->Status.c_str());
  }
  // Ours: download.
  std::string message;
  auto start = Clock::now();
  std::string local = (dir / "down.bin").string();
  int32_t code = server.DownloadFile("DEFAULT:\\payload.bin", local, nullptr, 0, message);
  double oursDown = Seconds(start);
  if (code != 200 || FileSizeOf(local) != kSize) std::fprintf(stderr, "download: %d\n", code);

  // curl: the same bytes to the same service.
  std::string curl = "curl -s --fail --cacert '" + service.CertFile() + "' ";
  start = Clock::now();
  int curlUpRc = std::system((curl + "-H 'Expect:' -H 'Content-Type: application/octet-stream' -X POST -T '" + file +
                              "' " + service.BaseUrl() + "bench/store -o /dev/null").c_str());
  double curlUp = Seconds(start);
  // A refused baseline would make every ratio meaningless.
  bool baselineOk = curlUpRc == 0 && FileSizeOf(service.Store().DataFolder() + "bench.bin") == kSize;
  TVLCryptURL set;
  set.SetValue("BSI", server.BackupSetId());
  set.SetValue("Path", "DEFAULT:\\payload.bin");
  std::string url = server.BaseURL() + "dnl.aspx?token=" + server.Token() + "&tbcu=" + set.Encode();
  start = Clock::now();
  int curlDownRc = std::system((curl + "-o '" + (dir / "curl.bin").string() + "' '" + url + "'").c_str());
  double curlDown = Seconds(start);
  baselineOk = baselineOk && curlDownRc == 0 && FileSizeOf((dir / "curl.bin").string()) == kSize;

  SetMainDispatcher(nullptr);
  service.Stop();
  fs::remove_all(dir);
  std::printf("upload 1 GiB:   ours %.2f s, curl %.2f s, ratio %.2f (goal 1.5)\n", oursUp, curlUp, oursUp / curlUp);
  std::printf("download 1 GiB: ours %.2f s, curl %.2f s, ratio %.2f (goal 1.3)\n", oursDown, curlDown, oursDown / curlDown);
  std::printf("ratio=%.2f\n", (oursUp + oursDown) / (curlUp + curlDown));
  if (!baselineOk) std::fprintf(stderr, "bench_transfer: the curl baseline failed\n");
  return baselineOk ? 0 : 1;
}
