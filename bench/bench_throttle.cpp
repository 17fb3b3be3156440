// The bandwidth limit over loopback: one request thread alone, then two live threads sharing
// it, each against the rate the rule promises (512 kB/s, and half of it each). The unit test
// only bounds these loosely; here they are measured.
// Last line: ratio=achieved/promised (the slower of the two runs; goal: 0.9 to 1.05, the first
// block of a transfer comes before its first pause).
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "server/HttpUnit.h"
#include "settings/SettingsUnit.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

double Fetch(THTTPThread& t, const std::string& url, size_t size) {
  THTTPRequest req;
  req.URL = url + "?size=" + std::to_string(size);
  req.Sink = [](const char*, size_t) { return true; };
  auto start = Clock::now();
  t.Perform(req);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  char folder[] = "/tmp/varnel-bench-throttle-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  TSettings settings(std::string(folder) + "/");
  settings.SetInt("DownLimitEnable", 1);
  settings.SetInt("DownLimitValue", 512);  // kB/s
  const double promised = 512.0 * 1024;    // bytes per second for all threads together

  httplib::Server server;
  server.Get("/data", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.get_param_value("size")), 'b'), "application/octet-stream");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/data";

  const size_t size = 2u << 20;
  double alone = 0, pair = 0;
  {
    THTTPThread one(&settings);
    alone = size / Fetch(one, url, size);
  }
  {
    THTTPThread a(&settings), b(&settings);
    double tb = 0;
    std::thread other([&] { tb = Fetch(b, url, size / 2); });
    double ta = Fetch(a, url, size / 2);
    other.join();
    pair = size / std::max(ta, tb);  // both halves together
  }
  server.stop();
  serve.join();
  std::system(("rm -rf '" + std::string(folder) + "'").c_str());
  std::printf("one thread:  %.0f B/s of %.0f promised (%.2f)\n", alone, promised, alone / promised);
  std::printf("two threads: %.0f B/s of %.0f promised (%.2f)\n", pair, promised, pair / promised);
  std::printf("goal: 0.9 to 1.05\n");
  std::printf("ratio=%.2f\n", std::min(alone, pair) / promised);
  return 0;
}
