#pragma once
// The running instance's control socket: `--status`, `--pause` and `--resume` of another start
// of the program talk to it. A Unix domain socket in the private runtime folder (never a
// network port), one per data folder, named with the same per-user hash as the instance
// mutex. Only processes of the same user are answered (SO_PEERCRED). A request is one short
// line; the answer is text, at most kMaxControlAnswer bytes, and the connection closes.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace varnel {

constexpr size_t kMaxControlRequest = 64;        // bytes of the line, without its line break
constexpr size_t kMaxControlAnswer = 64 * 1024;  // longer answers are cut
constexpr int kControlIoTimeoutMs = 2000;        // a peer that sends or reads nothing is dropped

// The socket of a data folder in the runtime folder; empty when the runtime folder cannot be
// used (problem says why when given).
std::string ControlSocketPath(const std::string& appDataFolder, std::string* problem = nullptr);

// The server side. The handler runs on the server's own thread, one request at a time.
class TControlServer {
 public:
  using THandler = std::function<std::string(const std::string& request)>;
  TControlServer(std::string path, THandler handler);
  ~TControlServer();  // Stop
  TControlServer(const TControlServer&) = delete;
  TControlServer& operator=(const TControlServer&) = delete;

  // Binds and starts serving. A socket file left by a dead instance is replaced; anything else
  // in the way (a live socket, a file, a link) is left alone and the start fails with a reason.
  bool Start(std::string* problem = nullptr);
  // Ends the thread and removes the socket file. Idempotent.
  void Stop();
  // Connections refused because the peer was another user (for the log and tests).
  int Refused() const { return refused_; }

 private:
  void Serve();
  void Answer(int fd);

  std::string path_;
  THandler handler_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int> refused_{0};
};

enum class TControlResult { Ok, NotRunning, Failed };

// Sends one request line and reads the whole answer. NotRunning when no instance listens at
// path (no socket, or nobody accepts); Failed for a broken or timed-out exchange.
TControlResult ControlRequest(const std::string& path, const std::string& request,
                              std::string& answer, int timeoutMs = 5000);

}  // namespace varnel
