#pragma once
// What the benchmarks that drive the real program share: a private home for it, the log-in,
// headless starts and stops as child processes, the status answer and the child's resources.
// VARNEL_PROGRAM names the program under test.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef VARNEL_PROGRAM
#error "VARNEL_PROGRAM names the program under test"
#endif

namespace varnel::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point s) {
  return std::chrono::duration<double>(Clock::now() - s).count();
}

// The headless child that runs now, so that a failure does not leave it behind.
inline pid_t& RunningChild() {
  static pid_t pid = 0;
  return pid;
}

[[noreturn]] inline void Fail(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  if (RunningChild() > 0) {
    kill(RunningChild(), SIGKILL);
    waitpid(RunningChild(), nullptr, 0);
  }
  std::printf("ratio=inf\n");
  std::exit(1);
}

// A fresh folder under /tmp with the program's home, data, config and runtime folders in it;
// the environment points there, so children and the settings of this process use it.
inline fs::path MakeBenchRoot(const char* name) {
  std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) Fail("no temporary folder");
  const fs::path root = tmpl;
  for (const char* sub : {"home", "data", "config", "run"}) fs::create_directories(root / sub);
  ::chmod((root / "run").c_str(), 0700);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  return root;
}

// Runs the program with arguments, optional standard input; answers exit code and output.
inline int RunProgram(const std::vector<std::string>& args, const std::string& input,
                      std::string* out) {
  int in[2], outp[2];
  if (pipe(in) != 0 || pipe(outp) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(outp[1], 1);
    close(in[1]);
    close(outp[0]);
    std::vector<char*> argv{const_cast<char*>(VARNEL_PROGRAM)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VARNEL_PROGRAM, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(outp[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(outp[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(outp[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `--login` of the data folder the environment names; fails the bench when refused.
inline void Login(const std::string& email, const std::string& password, const std::string& url,
                  const std::string& caFile, const std::string& storageFolder) {
  std::string out;
  if (RunProgram({"--login", email, "--server", url, "--ca-file", caFile, "--storage-folder",
                  storageFolder},
                 password + "\n", &out) != 0)
    Fail("--login failed: " + out);
}

inline long StatusField(const std::string& statusFile, const char* key) {
  std::ifstream f(statusFile);
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

inline long StatusKiB(pid_t pid, const char* key) {
  return StatusField("/proc/" + std::to_string(pid) + "/status", key);
}

// Answers once the child runs the program: until its exec, a forked child counts the bench's
// own pages as its resident memory.
inline pid_t StartHeadless(const std::string& logFile) {
  int execed[2];
  if (::pipe2(execed, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a killed bench leaves no client behind
    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl(VARNEL_PROGRAM, VARNEL_PROGRAM, "--headless", nullptr);
    _exit(127);
  }
  ::close(execed[1]);
  char byte;
  while (pid > 0 && ::read(execed[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(execed[0]);
  RunningChild() = pid;
  return pid;
}

// Asks the program to end and waits for it (killed after a minute). Answers the program's peak
// resident memory in KiB up to the stop (VmHWM: the kernel's count for the whole process also
// holds the bench's pages the child had before its exec).
inline long StopHeadless(pid_t pid) {
  const long peak = StatusKiB(pid, "VmHWM:");
  kill(pid, SIGTERM);
  rusage usage{};
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    ended = wait4(pid, nullptr, WNOHANG, &usage) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    wait4(pid, nullptr, 0, &usage);
  }
  if (RunningChild() == pid) RunningChild() = 0;
  return peak;
}

inline std::string JsonField(const std::string& json, const std::string& key) {
  size_t k = json.find("\"" + key + "\"");
  if (k == std::string::npos) return "";
  size_t colon = json.find(':', k);
  if (colon == std::string::npos) return "";
  size_t v = json.find_first_not_of(" \t", colon + 1);
  if (v == std::string::npos) return "";
  if (json[v] == '"') return json.substr(v + 1, json.find('"', v + 1) - v - 1);
  size_t end = json.find_first_of(",}\n", v);
  return json.substr(v, end - v);
}

// Waits until the running program says idle twice in a row (a pass may start in between).
inline void WaitIdle(pid_t pid, double limitSeconds, const char* what) {
  auto start = Clock::now();
  int idle = 0;
  std::string last;
  while (Seconds(start) < limitSeconds) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) Fail(std::string("the program ended while ") + what);
    std::string json;
    if (RunProgram({"--status", "--json"}, "", &json) == 0) {
      last = json;
      idle = JsonField(json, "state") == "idle" ? idle + 1 : 0;
      if (idle >= 2) {
        std::printf("%s: idle after %.1f s\n", what, Seconds(start));
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  Fail(std::string("not idle after ") + std::to_string(int(limitSeconds)) + " s (" + what +
       "): " + last);
}

inline double CpuSecondsFromStat(const std::string& statFile) {
  std::ifstream f(statFile);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  size_t p = text.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream rest(text.substr(p + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline double ProcessCpuSeconds(pid_t pid) {
  return CpuSecondsFromStat("/proc/" + std::to_string(pid) + "/stat");
}

}  // namespace varnel::bench
