/*
 * Tests the HTTP layer against servers started inside the test: an httplib server with fixed
 * routes on a loopback port, TLS servers using certificates made by the openssl command, a
 * hand-written OpenSSL peer that picks the ALPN protocol, and a tinyproxy child process for proxy
 * log-ins. The fixture makes an isolated home and settings, then the plain server; plain is
 * declared before base, so its port is known when base is built. Requests go through the text
 * helpers, THTTPGet, THTTPThread::Perform, a download thread or a bare curl handle, and bodies are
 * compared with Pattern so a lost or shifted byte shows. TearDown sets the global bandwidth limits
 * back to -1, which ThrottleDelayMs treats as no limit.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "settings/SettingsUnit.h"
#include "server/CurlU.h"
#include "server/DownloaderUnit.h"
#include "server/HTTPU.h"
#include "server/HttpUnit.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;
using namespace std::chrono_literals;

namespace {

// Byte i is 'a' + i % 26, so Pattern(30) is the alphabet followed by abcd; any lost or shifted
// byte changes the comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A peer that sends the head and a little of the body, then nothing (a suspended laptop's
// connection looks like this), until released or half a minute passed.
struct TSilence {
  std::mutex lock;
  std::condition_variable wake;
  uint64_t released = 0;  // guarded by lock
  // Waits until released differs from the value seen on entry, so only a Release made after the
  // Hold began frees it, and an earlier Release does not. The wait gives up after 30 s.
  void Hold() {
    std::unique_lock guard(lock);
    uint64_t seen = released;
    wake.wait_for(guard, 30s, [&] { return released != seen; });
  }
  void Release() {
    {
      std::lock_guard guard(lock);
      ++released;
    }
    wake.notify_all();
  }
} gSilence;

void Routes(httplib::Server& s) {
  // /silent declares 1 MiB (1 << 20) but sends 1000 bytes at offset 0; every later call blocks in
  // gSilence.Hold and then returns false, ending the response. StopTest releases it.
  s.Get("/silent", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) {
                                 gSilence.Hold();
                                 return false;
                               }
                               std::string start(1000, 's');
                               return sink.write(start.data(), start.size());
                             });
  });
  s.Get("/data", [](const httplib::Request& req, httplib::Response& res) {
    // size defaults to 1000 bytes; std::stoul throws on a value that is not a number.
    size_t n = req.has_param("size") ? std::stoul(req.get_param_value("size")) : 1000;
    res.set_content(Pattern(n), "application/octet-stream");
  });
  s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    // Echoes the body and its Content-Type, so a test sees how the client encoded a POST.
    res.set_content("got:" + req.body + ";" + req.get_header_value("Content-Type"), "text/plain");
  });
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  // Chunked, so the answer carries no Content-Length.
  s.Get("/nolength", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) sink.write("chunked body", 12);
      else sink.done();
      return true;
    });
  });
  // 4096-byte blocks 20 ms apart until the offset passes 1 MiB: offsets 0 to 1048576 give 257
  // blocks, a little over 5 s, long enough to cancel mid-transfer.
  s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset > (1 << 20)) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(20ms);
      std::string block(4096, 's');
      return sink.write(block.data(), block.size());
    });
  });
}

// A server on 127.0.0.1 and a free port, running until destroyed.
template <typename ServerT>
class Running {
 public:
  template <typename... Args>
  explicit Running(Args&&... args) : server(std::forward<Args>(args)...) {
    Routes(server);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    WaitFor([this] { return server.is_running(); });
  }
  ~Running() {
    // stop ends listen_after_bind on the thread, so the join can return.
    server.stop();
    thread.join();
  }
  ServerT server;
  int port = 0;
  std::thread thread;
};

// Binds a socket to port 0 on loopback, reads the port the system chose and closes the socket,
// giving a number for a process that binds the port itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A GET through the request thread's Perform; the body lands in body.
bool Get(THTTPThread& thread, const std::string& url, std::string& body) {
  THTTPRequest req;
  req.URL = url;
  req.Sink = [&](const char* d, size_t n) {
    body.append(d, n);
    return true;
  };
  return thread.Perform(req);
}

class HttpTest : public ::testing::Test {
 protected:
  TIsolatedHome home;
  // Declared after home, whose data folder it uses; plain comes before base, whose URL needs
  // plain.port.
  std::unique_ptr<TSettings> settings = std::make_unique<TSettings>(home.dataHome());
  Running<httplib::Server> plain;
  std::string base = "http://127.0.0.1:" + std::to_string(plain.port);
  void TearDown() override {
    // The limits are process globals; setting them back keeps one test's limit out of the next.
    DownloadLimit = -1;
    UploadLimit = -1;
  }
};

}  // namespace

TEST_F(HttpTest, GetPostAndTextHelpers) {
  int32_t err = -1, status = 0;
  EXPECT_EQ(HTTPGetText(base + "/data?size=30", nullptr, &err, &status), Pattern(30));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(status, 200);
  // The query of a POST URL becomes the form body: the echo shows a=1&b=2 sent as
  // application/x-www-form-urlencoded.
  EXPECT_EQ(HTTPPostText(base + "/echo?a=1&b=2", nullptr, &err, &status),
            "got:a=1&b=2;application/x-www-form-urlencoded");
  // Nothing listens on port 1 of loopback, so the connection is refused.
  EXPECT_EQ(HTTPGetText("http://127.0.0.1:1/none", nullptr, &err, &status), "");
  EXPECT_EQ(err, 2) << "a refused connection";
  EXPECT_EQ(HTTPGetText("notaurl", nullptr, &err, &status), "");
  EXPECT_NE(err, 0);
  EXPECT_EQ(HTTPGetText(base + "/data?size=" + std::to_string(kMaxTextAnswer + 1), nullptr, &err, &status), "")
      << "a text answer longer than its bound is no answer";
  EXPECT_EQ(err, 4);
}

TEST_F(HttpTest, StatusOutsideSuccessAndHeadModes) {
  TMemoryStreamWriter out;
  out.WriteText("keep");
  THTTPGet get;
  // The spaces around the URL are trimmed; the 404 below shows the request reached the route.
  get.SetURL("  " + base + "/missing  ");
  get.Output = &out;
  EXPECT_FALSE(get.Run());
  EXPECT_EQ(get.StatusCode, 404);
  EXPECT_EQ(out.Memory().Data(), "keep") << "nothing written without AcceptAnyStatus";
  get.Settings.AcceptAnyStatus = true;
  EXPECT_TRUE(get.Run());
  // With AcceptAnyStatus the 404 body is written and replaces the earlier content rather than
  // following it.
  EXPECT_EQ(out.Memory().Data(), "not here");

  THTTPGet head;
  head.SetURL(base + "/missing");
  // As the checks show, Mode 1 is a HEAD request, 2 writes only the response head to Output, and 3
  // writes the head followed by the body.
  head.Mode = 1;
  EXPECT_TRUE(head.Run()) << "a HEAD request succeeds with 404";
  EXPECT_EQ(head.StatusCode, 404);

  TMemoryStreamWriter headers;
  THTTPGet raw;
  raw.SetURL(base + "/data?size=10");
  raw.Mode = 2;
  raw.Output = &headers;
  EXPECT_TRUE(raw.Run());
  EXPECT_EQ(headers.Memory().Data().rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(headers.Memory().Data().find("Content-Length: 10"), std::string::npos);

  TMemoryStreamWriter both;
  THTTPGet full;
  full.SetURL(base + "/data?size=10");
  full.Mode = 3;
  full.Output = &both;
  EXPECT_TRUE(full.Run());
  const std::string& text = both.Memory().Data();
  EXPECT_EQ(text.rfind("HTTP/1.1 200", 0), 0u) << "the headers first";
  ASSERT_GE(text.size(), 14u);
  // The last 14 bytes are the blank line ending the head (4 bytes) and the 10 body bytes.
  EXPECT_EQ(text.substr(text.size() - 14), "\r\n\r\n" + Pattern(10)) << "then the body";
  EXPECT_TRUE(get.Done);
}

TEST_F(HttpTest, ResumeBlockSizesAndCancel) {
  TMemoryStreamWriter out;
  // The stream already holds the first 40 bytes; the resumed GET must get 206 and leave all 100
  // bytes in order.
  out.WriteText(Pattern(100).substr(0, 40));
  THTTPGet get;
  get.SetURL(base + "/data?size=100");
  get.Output = &out;
  get.Settings.Resume = true;
  ASSERT_TRUE(get.Run());
  EXPECT_EQ(get.StatusCode, 206);
  EXPECT_EQ(out.Memory().Data(), Pattern(100));

  TMemoryStreamWriter chunked;
  chunked.WriteText("old content");
  THTTPGet noLength;
  noLength.SetURL(base + "/nolength");
  noLength.Output = &chunked;
  noLength.Settings.Resume = true;
  ASSERT_TRUE(noLength.Run());
  // Without a length the old content is not kept as a prefix; the body replaces it.
  EXPECT_EQ(chunked.Memory().Data(), "chunked body") << "no length: resuming is off";

  struct Case { int32_t blockSize; int64_t maxBlock; };
  // BlockSize 0 and 100000 both give steps of at most 65536 bytes, 4096 gives at most 4096; the
  // largest progress step is taken as the block size.
  for (const Case& c : {Case{0, 65536}, Case{100000, 65536}, Case{4096, 4096}}) {
    TMemoryStreamWriter sink;
    THTTPGet g;
    g.SetURL(base + "/data?size=300000");
    g.Output = &sink;
    g.Settings.BlockSize = c.blockSize;
    int64_t last = 0, biggest = 0;
    g.OnProgress = [&](THTTPGet&, int64_t pos, int64_t) {
      biggest = std::max(biggest, pos - last);
      last = pos;
    };
    ASSERT_TRUE(g.Run());
    EXPECT_LE(biggest, c.maxBlock) << c.blockSize;
    EXPECT_EQ(sink.Memory().Size(), 300000);
  }

  THTTPGet slow;
  TMemoryStreamWriter s;
  slow.SetURL(base + "/slow");
  slow.Output = &s;
  // The stream belongs to the running request; the canceller only learns of bytes through this.
  std::atomic<bool> receiving{false};
  slow.OnProgress = [&](THTTPGet&, int64_t pos, int64_t) {
    if (pos > 0) receiving = true;
  };
  // Cancel comes from another thread once the first bytes arrived; Run must then return false with
  // Done set.
  std::thread canceller([&] {
    WaitFor([&] { return receiving.load(); });
    slow.Cancel(0);
  });
  EXPECT_FALSE(slow.Run());
  canceller.join();
  EXPECT_TRUE(slow.Done);
}

namespace {

struct Certs {
  TTempDir dir;
  bool ok = false;
  Certs() {
    std::string d = dir.path();
    std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Varnel Test CA' 2>/dev/null && "
        "for n in good other; do openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj '/CN=test' 2>/dev/null || exit 1; done && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > good.ext && "
        "printf 'subjectAltName=DNS:other.example\\n' > other.ext && "
        "openssl x509 -req -in good.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out good.pem -days 2 -extfile good.ext 2>/dev/null && "
        "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem -days 2 -extfile other.ext 2>/dev/null && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 -subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1' 2>/dev/null && "
        // A second CA with a server of its own: the stand-in for a CA of the system's store.
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout sysca.key -out sysca.pem -days 2 -subj '/CN=Varnel Test System CA' 2>/dev/null && "
        "openssl req -newkey rsa:2048 -nodes -keyout sys.key -out sys.csr -subj '/CN=test' 2>/dev/null && "
        "openssl x509 -req -in sys.csr -CA sysca.pem -CAkey sysca.key -CAcreateserial -out sys.pem -days 2 -extfile good.ext 2>/dev/null";
    ok = std::system(script.c_str()) == 0;
  }
  // Appends name to the path of the temporary folder.
  std::string operator()(const std::string& name) const { return dir.path() + name; }
};

}  // namespace

TEST_F(HttpTest, TlsVerifiesCertificatesAndHostNames) {
  Certs certs;
  ASSERT_TRUE(certs.ok);
  settings->SetValue("CAFile", certs("ca.pem"));
  struct Case { const char* name; const char* cert; const char* key; bool accepted; };
  for (const Case& c : {Case{"trusted", "good.pem", "good.key", true},
                        Case{"other name", "other.pem", "other.key", false},
                        Case{"unknown CA", "self.pem", "self.key", false}}) {
    SCOPED_TRACE(c.name);
    Running<httplib::SSLServer> tls(certs(c.cert).c_str(), certs(c.key).c_str());
    std::string url = "https://127.0.0.1:" + std::to_string(tls.port) + "/data?size=5";
    int32_t err = 0, status = 0;
    THTTPSettings http = settings->GetHttpSettings();
    EXPECT_EQ(HTTPGetText(url, &http, &err, &status), c.accepted ? Pattern(5) : "");
    EXPECT_EQ(err, c.accepted ? 0 : 2);
    THTTPThread thread(settings.get());
    std::string body;
    EXPECT_EQ(Get(thread, url, body), c.accepted);
    EXPECT_EQ(body, c.accepted ? Pattern(5) : "");
  }
}

TEST_F(HttpTest, TheCAFileIsAddedToTheSystemStoreNotInItsPlace) {
  Certs certs;
  ASSERT_TRUE(certs.ok);
  Running<httplib::SSLServer> system(certs("sys.pem").c_str(), certs("sys.key").c_str());
  Running<httplib::SSLServer> own(certs("good.pem").c_str(), certs("good.key").c_str());
  // The handle's own bundle (CURLOPT_CAINFO, the system's by default) is set to the stand-in
  // system CA; the setting's CA file comes on top.
  TCurlHandle h = NewCurlHandle(certs("ca.pem"));
  ASSERT_TRUE(h);
  curl_easy_setopt(h.get(), CURLOPT_CAINFO, certs("sysca.pem").c_str());
  auto get = [&](int port) {
    std::string body;
    curl_easy_setopt(h.get(), CURLOPT_URL, ("https://127.0.0.1:" + std::to_string(port) + "/data?size=5").c_str());
    // The unary + turns the captureless lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    // Any curl error gives the text refused, which differs from every expected body.
    return curl_easy_perform(h.get()) == CURLE_OK ? body : "refused";
  };
  EXPECT_EQ(get(system.port), Pattern(5)) << "a server the system trusts";
  EXPECT_EQ(get(own.port), Pattern(5)) << "the self-hosted service of the CA file";
  // After the reset CAINFO is set again to sysca.pem, so only the CA file handed to
  // ResetCurlHandle can let the own server through.
  ResetCurlHandle(h.get(), certs("ca.pem"));
  curl_easy_setopt(h.get(), CURLOPT_CAINFO, certs("sysca.pem").c_str());
  EXPECT_EQ(get(own.port), Pattern(5)) << "also after the handle was reset for its next request";
}

// Request threads open TLS connections at once: the server closes each connection after one
// request, so every request makes a new handshake, and a shared TLS session would be resumed
// on several threads at once. Under ThreadSanitizer that was a data race inside OpenSSL.
TEST_F(HttpTest, ManyThreadsOpenTlsConnectionsAtOnce) {
  Certs certs;
  ASSERT_TRUE(certs.ok);
  settings->SetValue("CAFile", certs("ca.pem"));
  Running<httplib::SSLServer> tls(certs("good.pem").c_str(), certs("good.key").c_str());
  // One request per connection: 6 threads of 20 requests make 120 separate handshakes.
  tls.server.set_keep_alive_max_count(1);
  std::string url = "https://127.0.0.1:" + std::to_string(tls.port) + "/data?size=100";
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Each request gets a request thread of its own.
        THTTPThread thread(settings.get());
        std::string body;
        if (Get(thread, url, body) && body == Pattern(100)) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 6 * 20);
}

namespace {

// A TLS peer that takes HTTP/2 whenever the client offers it in ALPN, as many servers do, and
// answers an HTTP/1.1 request with "404 Not found" (a reason phrase HTTP/2 does not carry).
// One connection at a time; every wait is bounded.
class TAlpnPeer {
 public:
  // ok is true only if the certificate, the key, bind, listen and getsockname all succeed; the
  // port is read back after binding to port 0.
  TAlpnPeer(const std::string& cert, const std::string& key) : ctx_(SSL_CTX_new(TLS_server_method())) {
    ok = SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) == 1 &&
         SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
    SSL_CTX_set_alpn_select_cb(ctx_, &TAlpnPeer::Select, this);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok = ok && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
         ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TAlpnPeer() {
    // Serve sees stop_ within one 100 ms poll; the socket is closed only after the join, so the
    // loop never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok = false;
  int port = 0;
  std::atomic<bool> offeredH2{false};

 private:
  // Walks the ALPN list in its wire form, each name preceded by its length byte: for
  // \x02h2\x08http/1.1, i is 0 and then 3. It picks h2 whenever offered and records that, else
  // http/1.1, else declines; the min limits the copied name to the bytes left in the list.
  static int Select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned inlen, void* arg) {
    auto* self = static_cast<TAlpnPeer*>(arg);
    const unsigned char* h11 = nullptr;
    for (unsigned i = 0; i < inlen; i += 1u + in[i]) {
      std::string proto(reinterpret_cast<const char*>(in + i + 1), std::min<unsigned>(in[i], inlen - i - 1));
      if (proto == "h2") {
        self->offeredH2 = true;
        *out = in + i + 1;
        *outlen = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
      if (proto == "http/1.1") h11 = in + i;
    }
    if (!h11) return SSL_TLSEXT_ERR_NOACK;
    *out = h11 + 1;
    *outlen = h11[0];
    return SSL_TLSEXT_ERR_OK;
  }
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms poll lets the loop check stop_ between connections.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // 5 s read and write timeouts bound every wait on an accepted connection.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        // Reads until the blank line ending a request head, 64 KiB, or a failed read.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        // An HTTP/2 client opens with its preface, which this peer does not go on with.
        if (head.rfind("PRI * HTTP/2.0", 0) != 0 && head.find("\r\n\r\n") != std::string::npos) {
          std::string answer = "HTTP/1.1 404 Not found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST_F(HttpTest, RequestsSpeakHttp11SoReasonPhrasesArrive) {
  Certs certs;
  ASSERT_TRUE(certs.ok);
  TAlpnPeer peer(certs("good.pem"), certs("good.key"));
  ASSERT_TRUE(peer.ok);
  settings->SetValue("CAFile", certs("ca.pem"));
  // The peer answers every HTTP/1.1 request with 404 and the phrase Not found; the checks tie that
  // phrase to the result FileNotFound and expect no HTTP/2 offer.
  TDownloadThread t(settings.get());
  t.Start("https://127.0.0.1:" + std::to_string(peer.port) + "/dnl.aspx", home.root() + "x.dwn", 0);
  t.WaitFinished();
  EXPECT_FALSE(peer.offeredH2) << "HTTP/2 was offered";
  EXPECT_EQ(t.TransferCode, 404);
  EXPECT_EQ(t.TransferResult, "FileNotFound") << "the reason phrase was read";
}

namespace {

class Tinyproxy {
 public:
  Tinyproxy(const std::string& folder, const std::string& user, const std::string& password) {
    // The config names the port, the listen address and the basic-auth user and password; the
    // binary is looked for in /usr/bin, then /usr/sbin.
    port = FreePort();
    std::string conf = folder + "tinyproxy.conf";
    WriteFile(conf, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                    "BasicAuth " + user + " " + password + "\nUser nobody\nGroup nogroup\n"
                    "LogLevel Critical\n");
    std::string exe = Exists("/usr/bin/tinyproxy") ? "/usr/bin/tinyproxy" : "/usr/sbin/tinyproxy";
    child = std::make_unique<TChild>(exe, std::vector<std::string>{"-d", "-c", conf});
    // The proxy counts as ready once a request through it, to port 1, brings back any HTTP status;
    // 0 means no answer yet.
    ready = WaitFor([&] {
      int32_t err = 0, status = 0;
      THTTPSettings s;
      s.ProxyHost = "127.0.0.1";
      s.ProxyPort = std::to_string(port);
      HTTPGetText("http://127.0.0.1:1/", &s, &err, &status);
      return status != 0;
    });
  }
  int port = 0;
  bool ready = false;
  std::unique_ptr<TChild> child;
};

}  // namespace

TEST_F(HttpTest, ProxyAuthenticationRenewedThroughTheEventAtMostThreeTimes) {
  if (!Exists("/usr/bin/tinyproxy") && !Exists("/usr/sbin/tinyproxy")) GTEST_SKIP() << "tinyproxy is installed by scripts/install-deps";
  Tinyproxy proxy(home.root(), "bob", "s3cret");
  ASSERT_TRUE(proxy.ready);
  settings->SetInt("UseProxy", 1);
  settings->SetStr("ProxyHost", "127.0.0.1");
  settings->SetInt("ProxyPort", proxy.port);
  THTTPThread thread(settings.get());
  EXPECT_EQ(thread.ProxyHost, "127.0.0.1");
  int prompts = 0;
  // The callback gets the attempt number, 1 on the first prompt; it stores the credentials in the
  // settings and returns true, after which the request succeeds.
  thread.OnProxyAuth = [&](THTTPThread&, int attempt) {
    ++prompts;
    EXPECT_EQ(attempt, prompts);
    settings->SetInt("UseProxyAuth", 1);
    settings->SetStr("ProxyUser", "bob");
    settings->SetProxyPassword("s3cret");
    return true;
  };
  THTTPRequest req;
  req.URL = base + "/data?size=20";
  std::string body;
  req.Sink = [&](const char* d, size_t n) {
    body.append(d, n);
    return true;
  };
  ASSERT_TRUE(thread.Perform(req));
  EXPECT_EQ(req.ResponseCode, 200);
  EXPECT_EQ(body, Pattern(20));
  EXPECT_EQ(prompts, 1) << "407 once, then success with the renewed credentials";

  // Credentials that never come: three prompts, then the 407 stands.
  settings->SetInt("UseProxyAuth", 0);
  THTTPThread again(settings.get());
  int tries = 0;
  again.OnProxyAuth = [&](THTTPThread&, int) {
    ++tries;
    return true;
  };
  THTTPRequest second;
  second.URL = base + "/data?size=20";
  again.Perform(second);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(second.ResponseCode, 407);
}

namespace {

// A request thread whose one transfer is a GET of its URL.
class TFetchThread : public THTTPThread {
 public:
  // Execute makes one Perform of URL, counts the bytes received, and sets done once Perform
  // returns, whether it succeeded or not. The destructor calls Stop, which the Destructor way of
  // stopping relies on.
  explicit TFetchThread(std::string url) { URL = std::move(url); }
  ~TFetchThread() override { Stop(); }
  std::atomic<int64_t> received{0};
  std::atomic<bool> done{false};

 protected:
  void Execute() override {
    THTTPRequest req;
    req.URL = URL;
    req.Sink = [this](const char*, size_t n) {
      received += static_cast<int64_t>(n);
      return true;
    };
    Perform(req);
    done = true;
  }
};

struct StopCase {
  const char* name;
  // Ends the transfer and returns once it is over (the thread object may go with it).
  std::function<void(std::unique_ptr<TFetchThread>&)> stop;
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

// Waits up to 60 s for done; the test's own 10 s bound on the stopper decides the result.
void WaitDone(std::unique_ptr<TFetchThread>& t) { WaitFor([&] { return t->done.load(); }, 60s); }

class StopTest : public HttpTest, public ::testing::WithParamInterface<StopCase> {};

}  // namespace

TEST_P(StopTest, EveryWayOfStoppingReachesATransferWhosePeerWentSilent) {
  auto t = std::make_unique<TFetchThread>(base + "/silent");
  t->Start();
  // The first 1000 bytes show the transfer runs; after them /silent holds the connection.
  ASSERT_TRUE(WaitFor([&] { return t->received.load() > 0; }));
  std::atomic<bool> over{false};
  // The stop runs on another thread so the test can bound how long it takes.
  std::thread stopper([&] {
    GetParam().stop(t);
    over = true;
  });
  EXPECT_TRUE(WaitFor([&] { return over.load(); }, 10s)) << "the transfer kept waiting for the peer";
  // Released after the check either way, so the held route returns and the stopper and the server
  // can finish even when the stop never reached the transfer.
  gSilence.Release();
  stopper.join();
}

// Four ways: Cancel, setting Abort and Terminate, each followed by a wait for done, and destroying
// the thread object.
INSTANTIATE_TEST_SUITE_P(
    Ways, StopTest,
    ::testing::Values(StopCase{"Cancel", [](auto& t) { t->Cancel(); WaitDone(t); }},
                      StopCase{"AbortFlag", [](auto& t) { t->Abort = true; WaitDone(t); }},
                      StopCase{"Terminate", [](auto& t) { t->Terminate(); WaitDone(t); }},
                      StopCase{"Destructor", [](auto& t) { t.reset(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Throttle, DelayRule) {
  // The figures fit a limit in bits per second: 819200 / 8 = 102400 bytes/s, a quarter of that is
  // 25600, and 32768 / 25600 s = 1280 ms.
  EXPECT_EQ(ThrottleDelayMs(32768, 819200, 4), 1280) << "100 kB/s shared by four threads";
  EXPECT_EQ(ThrottleDelayMs(32768, 0, 4), 0) << "no limit: no pause";
  // -1, like 0, means no pause.
  EXPECT_EQ(ThrottleDelayMs(32768, -1, 1), 0);
}

TEST_F(HttpTest, BandwidthLimitIsKeptAndSharedByLiveThreads) {
  settings->SetInt("DownLimitEnable", 1);
  settings->SetInt("DownLimitValue", 512);  // kB/s
  // Times one Perform of a /data answer of the given size and checks every byte arrived; the lower
  // bounds below follow from the limit.
  auto timed = [&](THTTPThread& t, size_t size) {
    THTTPRequest req;
    req.URL = base + "/data?size=" + std::to_string(size);
    size_t got = 0;
    req.Sink = [&](const char*, size_t n) {
      got += n;
      return true;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(t.Perform(req));
    EXPECT_EQ(got, size);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The lower bounds are the rule (a limit is never exceeded); the upper ones only catch a
  // gross error, loosely, since a shared machine may be slow. bench_throttle measures the rate.
  {
    THTTPThread one(settings.get());
    double seconds = timed(one, 1 << 20);  // 1 MiB at 512 kB/s: 2 s
    EXPECT_GT(seconds, 1.6);
    EXPECT_LT(seconds, 8.0);
  }
  {
    THTTPThread a(settings.get()), b(settings.get());  // two live threads: 256 kB/s each
    double ta = 0, tb = 0;
    std::thread other([&] { tb = timed(b, 512 << 10); });
    ta = timed(a, 512 << 10);
    other.join();
    EXPECT_GT(ta, 1.6);
    EXPECT_GT(tb, 1.6);
    EXPECT_LT(std::max(ta, tb), 8.0);
  }
}
