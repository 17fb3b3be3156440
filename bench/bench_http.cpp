// Download and upload of 256 MiB over loopback through a request thread with no limit, against
// the curl command line against the same in-process server in the same run.
// Last line: ratio=ours/curl (download plus upload time).
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/HttpUnit.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {
double Seconds(Clock::time_point s) { return std::chrono::duration<double>(Clock::now() - s).count(); }
}

int main() {
  // 256 shifted left by 20 is 268,435,456 bytes.
  const size_t kSize = 256u << 20;
  std::string payload(kSize, 'v');
  httplib::Server server;
  std::atomic<size_t> uploaded{0};
  server.Get("/data", [&](const httplib::Request&, httplib::Response& res) {
    // httplib calls the provider repeatedly with a growing offset until kSize bytes have been
    // written.
    res.set_content_provider(kSize, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Writes at most 1 MiB per call. A call asking for 4 MiB at offset
                               // 0 writes 1 MiB, and the next call starts at offset 1 MiB.
                               sink.write(payload.data() + offset, std::min<size_t>(length, 1 << 20));
                               return true;
                             });
  });
  server.Post("/upload", [&](const httplib::Request&, httplib::Response& res,
                             const httplib::ContentReader& reader) {
    size_t n = 0;
    // The body is counted as it streams in and never stored.
    reader([&](const char*, size_t len) {
      n += len;
      return true;
    });
    // Set on the server's thread and read on the main thread, hence the atomic.
    uploaded = n;
    res.set_content("OK", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  namespace fs = std::filesystem;
  fs::path file = fs::temp_directory_path() / ("varnel-bench-http-" + std::to_string(::getpid()));
  {
    // The stream closes at the end of the block, so the file is complete before curl reads it.
    std::ofstream out(file, std::ios::binary);
    out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
  }

  auto start = Clock::now();
  std::system(("curl -s -o /dev/null " + base + "/data").c_str());
  double curlDown = Seconds(start);
  start = Clock::now();
  // The empty Expect header stops curl from sending Expect: 100-continue and waiting for the reply
  // before the body.
  std::system(("curl -s -o /dev/null -H 'Expect:' --data-binary @" + file.string() + " " + base + "/upload").c_str());
  double curlUp = Seconds(start);
  // Taken now because uploaded is reset to 0 before our own upload.
  bool curlOk = uploaded == kSize;

  THTTPThread thread;
  THTTPRequest down;
  down.URL = base + "/data";
  size_t got = 0;
  down.Sink = [&](const char*, size_t n) {
    got += n;
    return true;
  };
  start = Clock::now();
  thread.Perform(down);
  double oursDown = Seconds(start);

  uploaded = 0;
  THTTPRequest up;
  up.Method = "POST";
  up.URL = base + "/upload";
  size_t pos = 0;
  up.BodySize = static_cast<int64_t>(kSize);
  // Copies the next part of payload from pos, returning 0 once pos reaches kSize.
  up.BodyReader = [&](char* buf, size_t max) {
    size_t n = std::min(max, kSize - pos);
    std::memcpy(buf, payload.data() + pos, n);
    pos += n;
    return n;
  };
  start = Clock::now();
  thread.Perform(up);
  double oursUp = Seconds(start);

  server.stop();
  // stop makes listen_after_bind return, so the join finishes.
  serve.join();
  fs::remove(file);
  if (got != kSize || uploaded != kSize || !curlOk) std::fprintf(stderr, "size mismatch\n");
  std::printf("download 256 MiB: ours %.3f s, curl %.3f s, ratio %.2f\n", oursDown, curlDown, oursDown / curlDown);
  std::printf("upload 256 MiB:   ours %.3f s, curl %.3f s, ratio %.2f\n", oursUp, curlUp, oursUp / curlUp);
  std::printf("goal: within 1.2\n");
  std::printf("ratio=%.2f\n", (oursDown + oursUp) / (curlDown + curlUp));
  return 0;
}
