/*
 * Relays HTTP/1.1 requests from network peers, optionally over TLS, to a server on a Unix socket.
 * Bind opens the listening socket, and Run serves each accepted connection on its own detached
 * thread. Each descriptor is recorded in open_ under lock_, so Stop can shut every one down and
 * wait on idle_ until each thread has removed its own. Serve reads each request head within size
 * and time limits and sends a cleaned head plus X-Ref-Peer on a fresh upstream connection. It
 * relays the Content-Length or chunked body and returns the answer with a rewritten head, keeping
 * the peer connection only when both framings are exact.
 */
#include "refservice/RefGate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <memory>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/Unicode.h"

namespace varnel::ref {

namespace {

using Clock = std::chrono::steady_clock;

// The server behind may take its time (test hooks delay answers); a peer may not.
constexpr int kUpstreamTimeoutMs = 120000;
// The largest answer head read from the server behind, 64 KiB.
constexpr size_t kMaxAnswerHead = 64 << 10;

// Example: 1500 ms gives 1 s and 500000 µs.
void SetTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One end of a relay: a socket, through TLS when there is a session. Every single read and
// write is bounded by the socket's timeouts; Read also by a deadline.
class TConn {
 public:
  TConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // What is there, up to n bytes; 0 at the end, on a failure or past the deadline.
  size_t Read(char* buf, size_t n, Clock::time_point deadline) {
    // Bytes TLS has already decrypted do not show on the socket, so poll is skipped while
    // SSL_pending reports some.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (ms <= 0 || ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX))) <= 0) return 0;
    }
    if (ssl_) {
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
    ssize_t r = ::recv(fd_, buf, n, 0);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  // Loops over partial writes; each TLS write is capped at 1 GiB to fit an int.
  bool Write(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ssl_ ? SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)))
                       : ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool Write(const std::string& s) { return Write(s.data(), s.size()); }
  // For the server behind (no TLS): writes while it reads, and stops as soon as its answer
  // comes, since a server that answers early (a refused token, a fault) reads no further.
  bool WriteUntilAnswered(const char* p, size_t n, int timeoutMs) {
    while (n > 0) {
      pollfd q{fd_, POLLOUT | POLLIN, 0};
      // Readable, error or hang-up means the server has answered or gone, so sending stops and the
      // caller treats it as no longer reading.
      if (::poll(&q, 1, timeoutMs) <= 0 || (q.revents & (POLLIN | POLLERR | POLLHUP))) return false;
      // A full send buffer (EAGAIN) goes back to poll instead of blocking while an answer may be
      // waiting.
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Follows the framing of a chunked body as its bytes pass and counts its data.
class TChunkFraming {
 public:
  // Answers how many of the bytes belong to the body (the rest follows it), or -1 when the
  // framing is wrong.
  long Feed(const char* p, size_t n) {
    // The states run from the size line to data, then the CRLF after data, then the next size; a
    // zero size leads to trailer lines ending at an empty one. Example:
    // "5\r\nhello\r\n0\r\n\r\nGET" answers 15 and leaves "GET".
    size_t i = 0;
    while (i < n && state_ != kDone) {
      if (state_ == kData) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n - i));
        i += take;
        left_ -= take;
        if (left_ == 0) state_ = kDataEnd;
        continue;
      }
      char c = p[i++];
      line_ += c;
      // A line over 1024 bytes is refused, which bounds line_.
      if (line_.size() > 1024) return -1;
      if (c != '\n') continue;
      std::string l = line_.substr(0, line_.size() - (line_.size() >= 2 && line_[line_.size() - 2] == '\r' ? 2 : 1));
      line_.clear();
      if (state_ == kDataEnd) {
        if (!l.empty()) return -1;
        state_ = kSize;
      } else if (state_ == kTrailer) {
        if (l.empty()) state_ = kDone;
      } else {
        // Chunk extensions after ";" are ignored; at most 15 hex digits keeps the size within 64
        // bits.
        std::string hex = l.substr(0, l.find(';'));
        if (hex.empty() || hex.size() > 15 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
          return -1;
        left_ = std::stoull(hex, nullptr, 16);
        // Declared sizes are summed when each size line is read, so the body limit is checked
        // before the data itself passes.
        data += left_;
        state_ = left_ ? kData : kTrailer;
      }
    }
    return static_cast<long>(i);
  }
  bool Done() const { return state_ == kDone; }
  uint64_t data = 0;

 private:
  enum { kSize, kData, kDataEnd, kTrailer, kDone } state_ = kSize;
  std::string line_;
  uint64_t left_ = 0;
};

// 503 and any other code take the default phrase.
const char* Phrase(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    default: return "Service Unavailable";
  }
}

// Splits on CRLF; a last line without CRLF is still returned, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& head) {
  std::vector<std::string> out;
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    out.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

}  // namespace

TRefGate::TRefGate(TGateLimits limits, SSL_CTX* ctx, std::string upstreamSocket)
    : limits_(limits), ctx_(ctx), upstream_(std::move(upstreamSocket)) {
  // A peer that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

// Stop waits for every serving thread before the listening socket is closed.
TRefGate::~TRefGate() {
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
}

// Accepts only numeric IPv4 or IPv6 addresses and answers the bound port, which getsockname
// reveals when port is 0, or -1.
int TRefGate::Bind(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return -1;
  }
  listenFd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd_, 128) != 0)
    return -1;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
}

void TRefGate::Run() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms poll bounds how long Run takes to notice stopping_.
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // An answer goes out in several writes (head, body, TLS records): without this the last
    // small one waits for the peer's delayed acknowledgement, some 40 ms a request.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    else ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
    std::unique_lock guard(lock_);
    // When the limit is reached or the gate is stopping, the connection is closed without an
    // answer.
    if (stopping_ || open_.size() >= limits_.maxConnections) {
      ::close(fd);
      continue;
    }
    open_.insert(fd);
    guard.unlock();
    // The thread erases its descriptor under lock_ before closing it, so Stop only shuts down
    // descriptors still being served; then it wakes Stop.
    std::thread([this, fd, peer = std::string(text)] {
      Serve(fd, peer);
      std::lock_guard done(lock_);
      open_.erase(fd);
      ::close(fd);
      idle_.notify_all();
    }).detach();
  }
}

// Shutting every open socket ends the serving threads' blocked reads and writes, so open_ empties;
// Run notices stopping_ within its poll.
void TRefGate::Stop() {
  stopping_ = true;
  std::unique_lock guard(lock_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  idle_.wait(guard, [this] { return open_.empty(); });
}

void TRefGate::Serve(int fd, std::string peer) {
  // The TLS handshake gets the head timeout; after it, each read and write gets the idle timeout.
  SetTimeouts(fd, limits_.headTimeoutMs);
  SSL* ssl = ctx_ ? SSL_new(ctx_) : nullptr;
  std::unique_ptr<SSL, void (*)(SSL*)> session(ssl, SSL_free);
  if (ssl && (SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1)) return;
  SetTimeouts(fd, limits_.idleTimeoutMs);
  TConn client(fd, ssl);
  auto refuse = [&](int code) {
    client.Write("HTTP/1.1 " + std::to_string(code) + " " + Phrase(code) +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  std::string in;  // bytes read from the peer and not passed on yet
  std::vector<char> buf(16 << 10);
  while (!stopping_) {
    // ---- the head, within its limits ----
    bool started = !in.empty();
    // Waiting for a new request uses the idle timeout; once the first byte arrives, the rest of
    // the head must come within the head timeout.
    auto deadline = Clock::now() + std::chrono::milliseconds(started ? limits_.headTimeoutMs : limits_.idleTimeoutMs);
    size_t end = std::string::npos;
    int refusal = 0;
    for (;;) {
      end = in.find("\r\n\r\n");
      std::string seen = in.substr(0, std::min(end, in.size()));
      auto lines = Lines(seen);
      // Limits are checked on the partial head too, so an oversized head is refused before it
      // completes; maxHeaders + 1 counts the request line.
      if (lines.size() > limits_.maxHeaders + 1) refusal = 431;
      for (size_t i = 0; i < lines.size() && !refusal; ++i)
        if (lines[i].size() > limits_.maxLine) refusal = i == 0 ? 414 : 431;
      if (!refusal && end == std::string::npos && in.size() > limits_.maxHead) refusal = 431;
      if (refusal || end != std::string::npos) break;
      size_t n = client.Read(buf.data(), buf.size(), deadline);
      if (n == 0) break;
      if (!started) deadline = Clock::now() + std::chrono::milliseconds(limits_.headTimeoutMs);
      started = true;
      in.append(buf.data(), n);
    }
    // After the refusal is written, returning makes Run's thread close the connection.
    if (refusal) return refuse(refusal);
    if (end == std::string::npos) break;  // the peer left, or its head never came in time
    auto lines = Lines(in.substr(0, end));
    // Bytes after the blank line stay in in as the start of the body or of a next request.
    in.erase(0, end + 4);

    // ---- the request line and the headers that decide the framing ----
    const std::string& first = lines[0];
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    // The method runs to the first space and the version follows the last one, so "GET /a b
    // HTTP/1.1" gives GET; only HTTP/1.x is accepted, and HTTP/1.0 closes by default.
    if (s1 == std::string::npos || s2 <= s1 || first.compare(s2 + 1, 7, "HTTP/1.") != 0) return refuse(400);
    std::string method = first.substr(0, s1);
    bool close = first.compare(s2 + 1, 8, "HTTP/1.0") == 0, chunked = false, expect = false, hasLength = false;
    uint64_t length = 0;
    std::string forward = first + "\r\n";
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      if (colon == 0 || colon == std::string::npos) return refuse(400);
      std::string name = AsciiLower(lines[i].substr(0, colon)), value = Trim(lines[i].substr(colon + 1));
      if (name.find_first_of(" \t") != std::string::npos) return refuse(400);
      std::string lower = AsciiLower(value);
      if (name == "content-length") {
        if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) return refuse(400);
        uint64_t v = std::stoull(value);
        // A repeated Content-Length must carry the same value.
        if (hasLength && v != length) return refuse(400);
        hasLength = true;
        length = v;
      } else if (name == "transfer-encoding") {
        if (lower != "chunked") return refuse(400);
        chunked = true;
      } else if (name == "connection") {
        close = close || lower.find("close") != std::string::npos;
        continue;
      } else if (name == "expect") {
        expect = lower == "100-continue";
        continue;
      } else if (name == "keep-alive" || name == "proxy-connection" || name == "x-ref-peer") {
        continue;
      }
      forward += lines[i] + "\r\n";
    }
    if (chunked && hasLength) return refuse(400);  // two framings: one of them would be smuggled
    if (length > limits_.maxBody) return refuse(413);
    // Each request gets its own upstream connection, so the server is told to close after
    // answering.
    forward += "X-Ref-Peer: " + peer + "\r\nConnection: close\r\n\r\n";

    // ---- one request to the server behind, on a connection of its own ----
    int up = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    // A socket path longer than sun_path is cut to fit.
    std::strncpy(ua.sun_path, upstream_.c_str(), sizeof ua.sun_path - 1);
    if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0) {
      if (up >= 0) ::close(up);
      return refuse(503);
    }
    SetTimeouts(up, kUpstreamTimeoutMs);
    // Closes the upstream socket on every return and break below.
    struct TCloser {
      int fd;
      ~TCloser() { ::close(fd); }
    } upCloser{up};
    TConn server(up, nullptr);
    bool bodyDone = true, serverReads = server.Write(forward);
    // 100 Continue is sent only after the head has been forwarded, and only when a body is
    // expected.
    if (expect && (chunked || length > 0)) client.Write("HTTP/1.1 100 Continue\r\n\r\n");
    if (hasLength) {
      uint64_t left = length;
      while (left > 0 && serverReads) {
        if (in.empty()) {
          size_t n = client.Read(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())),
                                 Clock::now() + std::chrono::milliseconds(limits_.idleTimeoutMs));
          if (n == 0) break;
          in.append(buf.data(), n);
        }
        // Only the declared length is passed on; bytes beyond it stay in in for the next request.
        size_t take = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
        serverReads = server.WriteUntilAnswered(in.data(), take, limits_.idleTimeoutMs);
        in.erase(0, take);
        left -= take;
      }
      bodyDone = left == 0;
    } else if (chunked) {
      TChunkFraming framing;
      while (!framing.Done() && serverReads) {
        if (in.empty()) {
          size_t n = client.Read(buf.data(), buf.size(), Clock::now() + std::chrono::milliseconds(limits_.idleTimeoutMs));
          if (n == 0) break;
          in.append(buf.data(), n);
        }
        // Feed answers how many buffered bytes belong to the body; bytes after the last chunk stay
        // for the next request.
        long take = framing.Feed(in.data(), in.size());
        if (take < 0) return refuse(400);
        if (framing.data > limits_.maxBody) return refuse(413);
        serverReads = server.WriteUntilAnswered(in.data(), static_cast<size_t>(take), limits_.idleTimeoutMs);
        in.erase(0, static_cast<size_t>(take));
      }
      bodyDone = framing.Done();
    }
    // A peer gone mid-body gets no answer; the server behind sees its connection end at once.
    if (!bodyDone && serverReads) break;
    if (!bodyDone) close = true;  // what is left of the body cannot be told from a next request

    // ---- the answer: its head rewritten, its body passed on ----
    std::string answer;
    size_t headEnd = std::string::npos;
    auto upDeadline = Clock::now() + std::chrono::milliseconds(kUpstreamTimeoutMs);
    // Reads until the blank line or 64 KiB, all within one 120 s deadline.
    while ((headEnd = answer.find("\r\n\r\n")) == std::string::npos && answer.size() < kMaxAnswerHead) {
      size_t n = server.Read(buf.data(), buf.size(), upDeadline);
      if (n == 0) break;
      answer.append(buf.data(), n);
    }
    if (headEnd == std::string::npos) return refuse(502);
    auto answerLines = Lines(answer.substr(0, headEnd));
    std::string rest = answer.substr(headEnd + 4);
    // For "HTTP/1.1 404 Not Found", the code starts at index 9 and the reason at index 13.
    int code = answerLines[0].size() >= 12 ? std::atoi(answerLines[0].c_str() + 9) : 502;
    std::string reason = answerLines[0].size() > 13 ? answerLines[0].substr(13) : "";
    std::string headers;
    bool answerLength = false;
    uint64_t answerSize = 0;
    for (size_t i = 1; i < answerLines.size(); ++i) {
      size_t colon = answerLines[i].find(':');
      std::string name = AsciiLower(answerLines[i].substr(0, colon));
      std::string value = colon == std::string::npos ? "" : Trim(answerLines[i].substr(colon + 1));
      // X-Ref-Reason from the server replaces the reason phrase and is not forwarded.
      if (name == "x-ref-reason") reason = value;
      else if (name == "connection" || name == "keep-alive") continue;
      else {
        if (name == "content-length") answerLength = true, answerSize = std::strtoull(value.c_str(), nullptr, 10);
        headers += answerLines[i] + "\r\n";
      }
    }
    bool noBody = method == "HEAD" || code / 100 == 1 || code == 204 || code == 304;
    // The peer connection stays open only if the answer has no body or has a Content-Length;
    // otherwise the head carries Connection: close.
    bool keep = !close && (noBody || answerLength);
    if (!client.Write("HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + headers +
                      (keep ? "" : "Connection: close\r\n") + "\r\n"))
      break;
    if (!noBody) {
      // Without a length, left starts at UINT64_MAX and the relay ends when the server closes;
      // with one, bytes beyond it are not sent.
      uint64_t left = answerLength ? answerSize : UINT64_MAX;
      size_t first = static_cast<size_t>(std::min<uint64_t>(left, rest.size()));
      bool ok = client.Write(rest.data(), first);
      left -= first;
      while (ok && left > 0) {
        size_t n = server.Read(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())),
                               Clock::now() + std::chrono::milliseconds(kUpstreamTimeoutMs));
        if (n == 0) break;
        ok = client.Write(buf.data(), n);
        left -= n;
      }
      keep = keep && ok && left == 0;  // an answer cut short ends the connection, as it ended behind
    }
    if (!keep) break;
  }
}

}  // namespace varnel::ref
