/*
 * Provides the test programs' shared fixtures: scratch folders made with mkdtemp, an environment
 * whose HOME and XDG variables point into one, child processes started with posix_spawn and reaped
 * with waitpid, a scoped drop of the thread's permission-override capabilities, a watchdog that
 * ends the program on a hang, and small file helpers. TIsolatedHome owns a TTempDir, so the
 * folders its variables name are removed with it. Children inherit the environment as it stands
 * when they are spawned.
 */
#include "tests/TestSupport.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// posix_spawn is handed this environment, so children see what TIsolatedHome has set.
extern char** environ;

namespace varnel::test {

namespace fs = std::filesystem;

TTempDir::TTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/varnel-test-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = std::string(buf.data()) + "/";
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // Make read-only folders removable again before removing the tree.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because permissions would change the folder they point to.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

namespace {
const char* const kVars[] = {"HOME",           "XDG_DATA_HOME",   "XDG_CONFIG_HOME",
                             "XDG_RUNTIME_DIR", "XDG_CONFIG_DIRS", "DBUS_SESSION_BUS_ADDRESS"};
}

TIsolatedHome::TIsolatedHome() {
  for (const char* v : kVars) {
    const char* old = std::getenv(v);
    // An unset variable is saved as nullopt, so the destructor unsets it instead of setting it
    // empty.
    saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  for (const auto& d : {home(), dataHome(), configHome(), runtimeDir(), systemConfig()})
    fs::create_directories(d);
  // replace leaves mode 0700, the mode the XDG base-directory rules ask of a runtime folder.
  fs::permissions(runtimeDir(), fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", systemConfig().c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TIsolatedHome::~TIsolatedHome() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // cond is tried before the deadline test, so it gets one try even with a zero timeout and a last
  // try after the final sleep.
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TChild::TChild(const std::string& program, const std::vector<std::string>& args,
               const std::string& stderrFile, const std::string& stdoutFile,
               const std::string& stdinFile) {
  // argv[0] is the program itself. posix_spawn does not search PATH, so program must be a path.
  // all holds the strings that argv points into until the spawn is done.
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Redirected outputs are created or truncated, with mode 0600 when new.
  if (!stderrFile.empty())
    posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!stdoutFile.empty())
    posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!stdinFile.empty()) posix_spawn_file_actions_addopen(&actions, 0, stdinFile.c_str(), O_RDONLY, 0);
  // A failed spawn leaves pid_ at -1, so started() is false and WaitExit, Running and Kill return
  // at once.
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

TChild::~TChild() {
  if (pid_ > 0 && !reaped_) Kill();
}

bool TChild::WaitExit(std::chrono::milliseconds timeout, int& code) {
  if (pid_ <= 0) return false;
  bool done = WaitFor(
      [&] {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
          reaped_ = true;
          // As a shell does: an exit status as it is, a signal as 128 plus its number, e.g. 137
          // after SIGKILL (9).
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        }
        return false;
      },
      timeout);
  return done;
}

bool TChild::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) reaped_ = true;
  // waitpid answers 0 while the child runs, its pid once it has ended (it is then reaped), and -1
  // on error; only 0 counts as running.
  return r == 0;
}

void TChild::Kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

TNoPermissionOverride::TNoPermissionOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 uses two data words (capabilities 0–31 and 32–63); the three dropped ones all lie in
  // the first.
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  saved_[0] = data[0].effective;
  saved_[1] = data[1].effective;
  const uint32_t drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
  // With none of them in effect, as for a non-root user, nothing changes and the destructor does
  // nothing.
  if (!(data[0].effective & drop)) return;
  // Only the effective set is cut; the permitted set keeps them, which lets the destructor raise
  // them again.
  data[0].effective &= ~drop;
  changed_ = ::syscall(SYS_capset, &header, data) == 0;
}

TNoPermissionOverride::~TNoPermissionOverride() {
  if (!changed_) return;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  data[0].effective = saved_[0];
  data[1].effective = saved_[1];
  ::syscall(SYS_capset, &header, data);
}

void RunBounded(const std::function<void()>& fn, std::chrono::milliseconds limit, const char* what) {
  // The promise is shared and fn is copied into the thread, so the detached thread can still
  // finish after RunBounded has returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([fn, done] {
    fn();
    done->set_value();
  }).detach();
  if (ended.wait_for(limit) == std::future_status::ready) return;
  std::fprintf(stderr, "FAILED: %s did not return within %lld ms\n", what,
               static_cast<long long>(limit.count()));
  // stderr is flushed first because _Exit runs no exit handlers, destructors or stream flushes.
  std::fflush(stderr);
  std::_Exit(1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened reads as an empty string.
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat is used, so a link counts as existing even when its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // The permission bits plus setuid, setgid and sticky, e.g. 0700 for a private folder; a missing
  // path also gives 0.
  return st.st_mode & 07777;
}

}  // namespace varnel::test
