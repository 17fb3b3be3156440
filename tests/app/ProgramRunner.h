#pragma once
// The program binary as a child process with a data home of its own (XDG_DATA_HOME), so that
// it never shares a settings file with the clients a test runs in-process: the command-line
// log-in, the headless instance (stopped cleanly or killed outright) and its status.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/ControlUnit.h"
#include "tests/TestSupport.h"

namespace varnel::test {

class TProgramRunner {
 public:
  struct TRun {
    int code = -1;
    std::string out, err;
  };

  // dataHome: the program's XDG_DATA_HOME (with a trailing "/"); scratch: where its input and
  // output files go.
  TProgramRunner(std::string program, std::string dataHome, std::string scratch)
      : program_(std::move(program)), dataHome_(std::move(dataHome)), scratch_(std::move(scratch)) {
    std::filesystem::create_directories(dataHome_);
    std::filesystem::create_directories(scratch_);
  }
  ~TProgramRunner() { Kill(); }

  const std::string& DataHome() const { return dataHome_; }

  // Runs the program to its end; input (when given) is its standard input and is removed
  // afterwards, since it may hold a password.
  TRun Run(const std::vector<std::string>& args, const std::string& input = {},
           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const std::string base = scratch_ + "run" + std::to_string(++runs_);
    std::string in;
    if (!input.empty()) {
      in = base + ".in";
      WriteFile(in, input);
    }
    TRun r;
    {
      TChild c("/usr/bin/env", WithEnv(args), base + ".err", base + ".out", in);
      if (!c.WaitExit(limit, r.code)) r.code = -1;
    }
    if (!in.empty()) std::filesystem::remove(in);
    r.out = ReadFile(base + ".out");
    r.err = ReadFile(base + ".err");
    return r;
  }

  TRun LogIn(const std::string& email, const std::string& password, const std::string& server,
             const std::string& caFile, const std::string& storageFolder) {
    return Run({"--login", email, "--server", server, "--ca-file", caFile, "--storage-folder",
                storageFolder},
               password + "\n");
  }

  // The headless instance; its output goes to a file per start (Output()). tracer (a program and
  // its arguments) runs the instance under it, as `strace -D`: the instance keeps this child's
  // process id, so Kill() still ends the instance itself.
  bool Start(const std::vector<std::string>& tracer = {}) {
    Kill();
    ++starts_;
    headless_ = std::make_unique<TChild>("/usr/bin/env", WithEnv({"--headless"}, tracer),
                                         OutputFile(), OutputFile() + ".out");
    return headless_->started();
  }
  bool Running() { return headless_ && headless_->Running(); }
  // SIGKILL, as a power cut or the OOM killer would end it; reaped before this returns.
  void Kill() {
    if (headless_) headless_->Kill();
    headless_.reset();
  }
  // Asks the instance to end (/STOP) and waits for it; the exit code goes to code.
  bool Stop(std::chrono::milliseconds limit, int& code) {
    if (!headless_) return false;
    Run({"/STOP"});
    const bool ended = headless_->WaitExit(limit, code);
    if (ended) headless_.reset();
    return ended;
  }

  // The instance's "status json" answer through its control socket; empty when none answers.
  std::string Status() const {
    std::string answer;
    return ControlRequest(ControlSocketPath(dataHome_), "status json", answer, 5000) ==
                   TControlResult::Ok
               ? answer
               : std::string();
  }
  // What the last headless start wrote on its standard error.
  std::string Output() const { return ReadFile(OutputFile()); }

  // A number or a text field of a flat JSON object such as the status answer (-1 / empty when
  // missing).
  static int64_t JsonNumber(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const auto at = json.find(key);
    return at == std::string::npos ? -1 : std::strtoll(json.c_str() + at + key.size(), nullptr, 10);
  }
  static std::string JsonText(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const auto at = json.find(key);
    if (at == std::string::npos) return {};
    const auto end = json.find('"', at + key.size());
    return json.substr(at + key.size(),
                       end == std::string::npos ? std::string::npos : end - at - key.size());
  }

 private:
  std::vector<std::string> WithEnv(const std::vector<std::string>& args,
                                   const std::vector<std::string>& tracer = {}) const {
    std::vector<std::string> all{"XDG_DATA_HOME=" + dataHome_};
    all.insert(all.end(), tracer.begin(), tracer.end());
    all.push_back(program_);
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  std::string OutputFile() const {
    return scratch_ + "headless" + std::to_string(starts_) + ".log";
  }

  std::string program_, dataHome_, scratch_;
  std::unique_ptr<TChild> headless_;
  int runs_ = 0, starts_ = 0;
};

}  // namespace varnel::test
