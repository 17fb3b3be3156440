#pragma once
// What the headless program shows of the engine: the live status line on a terminal, the
// log-style lines otherwise, and the answers of `--status` (text and JSON). The texts are pure
// functions of a status so that they can be checked without an engine.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "sync/SyncStatus.h"

namespace varnel {

// The program's view of the sync engine. The start code fills it once (MakeHeadlessEngine);
// every member may be called from any thread: the control socket's thread calls them.
struct THeadlessEngine {
  std::function<TSyncStatus()> Status;
  std::function<std::string()> InfoText;  // lines about the engine's items, databases and queues
  std::function<void(bool)> SetPaused;
  // Answers a held mass deletion: true confirms, false restores; false when none waits.
  std::function<bool(bool confirm)> AnswerDeletes;
};

// The answer to one request line of the control socket: "status", "status json", "pause",
// "resume", "confirm-deletes", "restore-deletes"; anything else answers "error: unknown
// request". Any thread.
std::string AnswerControlRequest(const THeadlessEngine& engine, const std::string& request);

// One line of at most width columns (code points): the state word, what runs now with a bar
// for its transfer, and what is left to do. No line break, no escape sequences.
std::string RenderStatusLine(const TSyncStatus& s, size_t width);
// A log-style line for a state change: time text, state word and what is left to do.
std::string RenderLogLine(const TSyncStatus& s, const std::string& timeText);
// `--status`: the state, the counts, the engine's own lines and the last errors.
std::string RenderStatusText(const TSyncStatus& s, const std::string& infoText);
// `--status --json`: one JSON object and a line break.
std::string RenderStatusJson(const TSyncStatus& s);
// A JSON string literal with its quotes. Bytes that are no valid UTF-8 become U+FFFD.
std::string JsonString(const std::string& text);
// "1.5 MB" and the like, for transfer sizes.
std::string SizeText(int64_t bytes);

// Shows the engine's state on a stream. On a terminal: one line redrawn in place, at most
// every kRedrawMs and only when its text changed. Otherwise (a file, a pipe, the journal): a
// time-stamped line whenever the state word changes. One thread only.
class TStatusPrinter {
 public:
  static constexpr int kRedrawMs = 250;
  using TClock = std::chrono::steady_clock;
  TStatusPrinter(std::FILE* out, bool terminal);
  void Update(const TSyncStatus& s);
  // The clock of the redraw pause (injectable for tests).
  std::function<TClock::time_point()> Now = TClock::now;
  // Ends a live line so that what follows starts on a line of its own.
  void Finish();
  // One line redrawn in place (a terminal), rather than log-style lines.
  bool Live() const { return terminal_; }

 private:
  std::FILE* out_;
  bool terminal_;
  std::string shown_;
  std::optional<TSyncOverall> state_;
  TClock::time_point lastDraw_{};
};

}  // namespace varnel
