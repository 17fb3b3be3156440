#pragma once
// The reference service's front door. It accepts the connections (TLS or plain), reads each
// request head under limits of size, count and time, and passes well-formed requests one at a
// time to the HTTP server behind it, which listens on a Unix socket in a private folder.
// httplib reads a head without any bound (a line that never ends, millions of header lines)
// before a handler sees it, and its workers wait on slow peers; here neither can happen.
//
// Also: a request body is passed on only up to the limit (chunked bodies too), and the answer's
// reason phrase may be set by the server behind through the header "X-Ref-Reason" (httplib
// writes only the standard phrases). The peer's address reaches the server as "X-Ref-Peer".
//
// Thread use: Run accepts on the calling thread; each connection has a thread of its own, at
// most maxConnections at once (more are closed at once). Stop may be called from any thread.
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace varnel::ref {

struct TGateLimits {
  size_t maxLine = 8192;       // request line or one header line
  size_t maxHeaders = 100;
  size_t maxHead = 64 << 10;
  int headTimeoutMs = 10000;   // from the first byte of a request to the end of its head
  int idleTimeoutMs = 30000;   // between requests, and for any single read or write
  uint64_t maxBody = 64 << 20;
  size_t maxConnections = 128;
};

class TRefGate {
 public:
  // ctx: the TLS context (owned by the caller, outliving the gate); null serves plain HTTP.
  TRefGate(TGateLimits limits, SSL_CTX* ctx, std::string upstreamSocket);
  ~TRefGate();
  // Binds host:port (0: any free port); answers the port, or -1.
  int Bind(const std::string& host, int port);
  void Run();
  // Makes Run return soon; safe in a signal handler.
  void Interrupt() { stopping_ = true; }
  // Ends Run and every connection, and waits for them.
  void Stop();

 private:
  void Serve(int fd, std::string peer);

  TGateLimits limits_;
  SSL_CTX* ctx_;
  std::string upstream_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable idle_;
  std::set<int> open_;  // guarded by lock_: connections being served
};

}  // namespace varnel::ref
