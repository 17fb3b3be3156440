#pragma once
// Shared helpers of the test programs: temporary folders, an isolated HOME/XDG environment per
// test, child processes with bounded waits, and condition polling without fixed sleeps.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnel::test {

// A fresh folder under $TMPDIR, removed with everything in it at the end.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  // With a trailing "/".
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

// Points HOME and every XDG variable at folders inside a temporary folder for the life of the
// object, so nothing touches the real user's files. Restores the old values at the end.
class TIsolatedHome {
 public:
  TIsolatedHome();
  ~TIsolatedHome();
  const std::string& root() const { return dir_.path(); }
  std::string home() const { return dir_.path() + "home/"; }
  std::string dataHome() const { return dir_.path() + "data/"; }       // XDG_DATA_HOME/
  std::string configHome() const { return dir_.path() + "config/"; }   // XDG_CONFIG_HOME/
  std::string runtimeDir() const { return dir_.path() + "run/"; }      // XDG_RUNTIME_DIR/
  std::string systemConfig() const { return dir_.path() + "etc/"; }    // XDG_CONFIG_DIRS/
  std::string dataFolder() const { return dataHome() + "Varnel Storage/"; }

 private:
  TTempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Polls cond every few milliseconds until it holds or the time is up.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A child process started with posix_spawn; killed at the end if it still runs.
class TChild {
 public:
  // stderrFile/stdoutFile empty: inherit; stdinFile empty: inherit, else read from that file.
  TChild(const std::string& program, const std::vector<std::string>& args,
         const std::string& stderrFile = {}, const std::string& stdoutFile = {},
         const std::string& stdinFile = {});
  ~TChild();
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True when the child ended within the time; its exit code is then in code.
  bool WaitExit(std::chrono::milliseconds timeout, int& code);
  bool Running();
  void Kill();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// For its life, the calling thread cannot pass over file permission bits (it loses
// CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER from its effective set), so a test run
// as root meets an unreadable folder as a user would. Other threads keep theirs.
class TNoPermissionOverride {
 public:
  TNoPermissionOverride();
  ~TNoPermissionOverride();
  TNoPermissionOverride(const TNoPermissionOverride&) = delete;
  TNoPermissionOverride& operator=(const TNoPermissionOverride&) = delete;

 private:
  uint32_t saved_[2] = {0, 0};
  bool changed_ = false;
};

// Runs fn on a thread of its own and waits up to limit. A call that does not return in time
// cannot be stopped, so the test program ends there with a message (a hang becomes a failure).
void RunBounded(const std::function<void()>& fn, std::chrono::milliseconds limit, const char* what);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool Exists(const std::string& path);
unsigned ModeOf(const std::string& path);

}  // namespace varnel::test
