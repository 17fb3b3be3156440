/*
 * Lets a running instance answer one short text request per connection on a Unix domain stream
 * socket, and lets another process send such a request. Start checks any file already at the path,
 * then binds, restricts, listens and creates a wake pipe before starting a thread that runs Serve.
 * Serve polls the listening socket and the pipe's read end; each accepted connection goes through
 * Answer, then Drain, then close. Stop writes one byte into the pipe so Serve returns, joins the
 * thread, and only then closes the descriptors and removes the socket file. Every socket wait is
 * bounded by a deadline passed to WaitReady.
 */
#include "app/ControlUnit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/LogUnit.h"
#include "platform/Hash.h"
#include "platform/Paths.h"

namespace varnel {

namespace {

// Zeroes addr before filling it. The size check leaves room for the terminating null that the
// memcpy of size()+1 bytes copies, so an empty or over-long path gives false.
bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

using TClock = std::chrono::steady_clock;

// Clamps at 0 once the deadline has passed, so poll returns at once; a negative timeout would make
// poll wait without limit.
int MsLeft(TClock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for fd to become ready for events until the deadline; false on time-out or error.
bool WaitReady(int fd, short events, TClock::time_point deadline) {
  // After EINTR the timeout is computed again from the same deadline, so signals cannot stretch
  // the total wait.
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, MsLeft(deadline));
    // Also true when revents reports an error or hang-up; the following send or recv then fails
    // and ends the exchange.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Before each send it waits for the socket to become writable. MSG_NOSIGNAL makes a closed peer
// show up as an error rather than SIGPIPE. Partial sends advance the offset until everything is
// written.
bool SendAll(int fd, const std::string& data, TClock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (!WaitReady(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // EAGAIN goes back to WaitReady instead of spinning.
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Whether a process accepts connections on the socket at path.
bool SomeoneListens(const std::string& path) {
  // connect succeeds only while some process listens; a socket file left by a process that ended
  // gives ECONNREFUSED, so the result is false.
  sockaddr_un addr;
  if (!MakeAddress(path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return live;
}

// Closing with unread input makes the kernel reset the connection, and the peer may lose the
// answer with it; so the rest of what it sends is read (bounded) and dropped first.
void Drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  // Drain gets its own deadline, independent of the one Answer used up.
  auto deadline = TClock::now() + std::chrono::milliseconds(kControlIoTimeoutMs);
  char buf[4096];
  size_t dropped = 0;
  // Stops after about 1 MiB, at the deadline, at end of stream or on an error, whichever comes
  // first.
  while (dropped < (1 << 20) && WaitReady(fd, POLLIN, deadline)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    dropped += static_cast<size_t>(n);
  }
}

}  // namespace

// The file name carries the hash of the data folder, so each data folder gets its own socket
// inside the runtime folder.
std::string ControlSocketPath(const std::string& appDataFolder, std::string* problem) {
  std::string runtime = GetRuntimeFolder(problem);
  if (runtime.empty()) return {};
  return runtime + "control." + std::to_string(HashStr(appDataFolder, true)) + ".sock";
}

TControlServer::TControlServer(std::string path, THandler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {}

TControlServer::~TControlServer() {
  Stop();
}

bool TControlServer::Start(std::string* problem) {
  // Every failure path closes a listening descriptor that is already open and resets it to -1, so
  // a later Start can try again.
  auto fail = [&](const std::string& why) {
    if (problem) *problem = why;
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return false;
  };
  if (listenFd_ >= 0) return fail("already started");
  sockaddr_un addr;
  if (!MakeAddress(path_, addr)) return fail("the socket path is too long: " + path_);
  struct stat st {};
  // lstat rather than stat: a symlink at the path is judged by itself and is never followed.
  if (::lstat(path_.c_str(), &st) == 0) {
    // Only a socket of this user that nobody answers on is taken for a dead instance's.
    if (!S_ISSOCK(st.st_mode)) return fail(path_ + " is in the way and is no socket");
    if (st.st_uid != ::getuid()) return fail(path_ + " belongs to another user");
    if (SomeoneListens(path_)) return fail("another instance answers on " + path_);
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      return fail("cannot remove the stale socket " + path_ + ": " + std::strerror(errno));
  }
  // The socket file no longer exists here, either because nothing was there or because the stale
  // one was removed, so bind can create it.
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  // The runtime folder is private already; the socket itself is the owner's alone as well. No
  // umask around bind: it is process-wide and the sync threads create files meanwhile. Nothing
  // connects before listen, so the mode is set in time.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("cannot bind " + path_ + ": " + std::strerror(errno));
  // The steps after bind remove the socket file themselves before failing, because the file
  // already exists by then.
  if (::chmod(path_.c_str(), 0600) != 0) {
    // errno is saved before unlink, which may overwrite it.
    int err = errno;
    ::unlink(path_.c_str());
    return fail("cannot restrict " + path_ + ": " + std::strerror(err));
  }
  if (::listen(listenFd_, 8) != 0) {
    int err = errno;
    ::unlink(path_.c_str());
    return fail(std::string("listen: ") + std::strerror(err));
  }
  // Non-blocking, so Stop's one-byte write cannot block.
  if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    ::unlink(path_.c_str());
    return fail(std::string("pipe: ") + std::strerror(err));
  }
  // The thread starts last, once every descriptor Serve polls exists.
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void TControlServer::Stop() {
  // The thread is joinable only after a successful Start. The byte wakes Serve's poll.
  if (thread_.joinable()) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &c, 1);
    thread_.join();
  }
  // Closed only after the join, so Serve never polls a closed descriptor.
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(path_.c_str());
  }
  // Each descriptor is reset to -1, so a second Stop finds nothing left to do.
  for (int& fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Connections are served one after another on this thread, so one slow peer delays the next by up
// to its deadlines.
void TControlServer::Serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      Log(lcSync, 3, std::string("Control socket: poll failed: ") + std::strerror(errno));
      return;
    }
    // The wake pipe is checked first, so Stop wins even while a connection is pending.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    // Accepted sockets are non-blocking; every wait goes through WaitReady and its deadline.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    // An exception from the handler is logged; the connection is still closed and serving goes on.
    try {
      Answer(fd);
      Drain(fd);
    } catch (const std::exception& e) {
      LogException(lcSync, e);
    }
    ::close(fd);
  }
}

void TControlServer::Answer(int fd) {
  // A single deadline covers the credential check, the read and the reply.
  auto deadline = TClock::now() + std::chrono::milliseconds(kControlIoTimeoutMs);
  ucred peer{};
  socklen_t len = sizeof peer;
  // SO_PEERCRED reports the connecting process's uid. A failed query also counts as a refusal.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
    ++refused_;
    Log(lcSync, 3, "Control socket: refused a process of uid " + std::to_string(peer.uid));
    SendAll(fd, "error: refused\n", deadline);
    return;
  }
  std::string line;
  // One byte more than the limit, so a single read can already show that the line is too long.
  char buf[kMaxControlRequest + 1];
  for (;;) {
    if (!WaitReady(fd, POLLIN, deadline)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of stream or a read error ends reading; whatever arrived so far is taken as the request.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
    if (line.find('\n') != std::string::npos || line.size() > kMaxControlRequest) break;
  }
  auto eol = line.find('\n');
  // With kMaxControlRequest 64: "status" plus a line break has eol 6 and passes. 64 bytes plus a
  // line break has eol 64 and passes. 70 bytes with no line break are refused. A client that
  // half-closes after 10 bytes with no line break still gets those 10 bytes handled.
  if (eol == std::string::npos ? line.size() > kMaxControlRequest : eol > kMaxControlRequest) {
    SendAll(fd, "error: request too long\n", deadline);
    return;
  }
  if (eol != std::string::npos) line.resize(eol);
  // "status\r\n" thus becomes "status".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::string answer = handler_ ? handler_(line) : std::string("error: not ready\n");
  // Answers longer than kMaxControlAnswer are cut rather than refused.
  if (answer.size() > kMaxControlAnswer) answer.resize(kMaxControlAnswer);
  SendAll(fd, answer, deadline);
}

TControlResult ControlRequest(const std::string& path, const std::string& request,
                              std::string& answer, int timeoutMs) {
  answer.clear();
  sockaddr_un addr;
  if (!MakeAddress(path, addr)) return TControlResult::NotRunning;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return TControlResult::Failed;
  // Closes the socket on every return path below.
  struct TCloser {
    int fd;
    ~TCloser() { ::close(fd); }
  } closer{fd};
  // ENOENT, ECONNREFUSED and ENOTDIR mean no socket file or no listener, so NotRunning; any other
  // error is Failed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR ? TControlResult::NotRunning
                                                                        : TControlResult::Failed;
  // The timeout counts from a completed connect.
  auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
  // A refusal may come before the whole request went out; the answer is still read.
  bool sent = SendAll(fd, request + "\n", deadline);
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    if (!WaitReady(fd, POLLIN, deadline)) return TControlResult::Failed;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read error after some data keeps the partial answer as Ok.
    if (n < 0) return answer.empty() ? TControlResult::Failed : TControlResult::Ok;
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
    // An answer longer than the server's own cap cannot come from it intact, so it fails.
    if (answer.size() > kMaxControlAnswer) return TControlResult::Failed;
  }
  // An incomplete send still counts as Ok when an answer came, as with "error: refused\n" sent
  // before the request was fully written.
  return sent || !answer.empty() ? TControlResult::Ok : TControlResult::Failed;
}

}  // namespace varnel
