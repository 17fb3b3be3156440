/*
 * Splits a parameter text into an argument list and starts programs with posix_spawn in a new
 * process group without waiting for them. A detached thread reaps each child. RunProcess starts
 * the given path directly, and ShellOpen passes one path to xdg-open, which is looked up through
 * PATH.
 */
#include "platform/Process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace varnel {

// Quotes switch grouping and are not copied. An empty pair still gives an argument because it sets
// have, so `a "b c" ""` gives a, "b c" and an empty argument. An unclosed quote groups everything
// up to the end.
std::vector<std::string> SplitParameters(const std::string& parameters) {
  std::vector<std::string> out;
  std::string cur;
  bool inQuotes = false, have = false;
  for (char c : parameters) {
    if (c == '"') {
      inQuotes = !inQuotes;
      have = true;
    } else if ((c == ' ' || c == '\t') && !inQuotes) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

namespace {

bool Spawn(const std::vector<std::string>& args, bool searchPath) {
  if (args.empty() || args[0].empty()) return false;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // posix_spawn takes non-const char pointers. These pointers stay valid because args outlives the
  // spawn call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 puts the child in a new group whose id is its own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = searchPath ? posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ)
                      : posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Nobody waits for the child; reap it so it does not linger as a zombie.
  std::thread([pid] {
    int status = 0;
    // Retries only when a signal interrupts the wait. Any other failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

bool RunProcess(const std::string& exePath, const std::string& parameters) {
  std::vector<std::string> args{exePath};
  for (auto& p : SplitParameters(parameters)) args.push_back(std::move(p));
  return Spawn(args, false);
}

bool ShellOpen(const std::string& path, const std::string&) {
  if (path.empty()) return false;
  return Spawn({"xdg-open", path}, true);
}

}  // namespace varnel
