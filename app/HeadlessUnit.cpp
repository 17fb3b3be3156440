/*
 * Turns a sync status into the texts the headless program shows: a status line limited to a given
 * width, a log-style line, the multi-line status text and a JSON object; it also maps control
 * requests to engine calls. Widths are counted in code points by skipping UTF-8 continuation
 * bytes. Names from outside pass through Printable before they reach a terminal. TStatusPrinter
 * either redraws the status line in place, throttled, or prints a time-stamped log line when the
 * state word changes. JsonString checks each UTF-8 sequence itself and replaces invalid bytes.
 */
#include "app/HeadlessUnit.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "core/LogUnit.h"

namespace varnel {

namespace {

// Counts every byte that is not a 10xxxxxx continuation byte; "é" (two bytes) counts as one.
size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Byte offset of code point index n (the size when there are fewer).
size_t OffsetOf(const std::string& s, size_t n) {
  // Returns the index of the n-th lead byte; for "aéb" and n=2 the offset is 3, the byte of "b".
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return i;
    ++seen;
  }
  return s.size();
}

std::string FirstCodePoints(const std::string& s, size_t n) {
  return s.substr(0, OffsetOf(s, n));
}

// Keeps the string whole when n covers it; otherwise it starts at code point total-n, so "abcdef"
// with n=3 gives "def".
std::string LastCodePoints(const std::string& s, size_t n) {
  size_t total = CodePoints(s);
  return n >= total ? s : s.substr(OffsetOf(s, total - n));
}

// Names come from the disk and the server: a control character in one must not move the
// cursor or recolour the user's terminal.
std::string Printable(const std::string& s, bool keepLineBreaks = false) {
  // Bytes from 0x80 up stay untouched, so UTF-8 names survive; only C0 controls and DEL become
  // '?'.
  std::string out = s;
  for (char& c : out)
    if ((static_cast<unsigned char>(c) < 0x20 && !(keepLineBreaks && (c == '\n' || c == '\t'))) ||
        c == 0x7f)
      c = '?';
  return out;
}

// Clamped to 0..100, and integer division rounds down, so 999 of 1000 gives 99 and never shows 100
// before the end.
int Percent(int64_t done, int64_t total) {
  if (total <= 0) return 0;
  if (done >= total) return 100;
  if (done <= 0) return 0;
  return static_cast<int>(done * 100 / total);
}

std::string Bar(int64_t done, int64_t total) {
  constexpr int kCells = 20;
  // Each of the 20 cells stands for 5 percent: 37% fills 37*20/100 = 7 cells, giving
  // "[#######-------------] 37%".
  int filled = Percent(done, total) * kCells / 100;
  std::string bar = "[";
  bar.append(filled, '#');
  bar.append(kCells - filled, '-');
  bar += "] " + std::to_string(Percent(done, total)) + "%";
  return bar;
}

std::string ToDo(const TSyncStatus& s) {
  std::string out;
  // Counts of zero or below are left out, so the result is empty when nothing is left to do.
  auto add = [&](int64_t n, const char* what) {
    if (n <= 0) return;
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + what;
  };
  add(s.Queued, "to go");
  // The sum is taken in 64 bits. Queued 3 and Hashing 2 give "3 to go, 2 to check".
  add(int64_t{s.Unknown} + s.Hashing + s.Scanning, "to check");
  add(s.HeldBack, "held back");
  add(int64_t{s.DeletesWaitingLocal} + s.DeletesWaitingServer, "deletions waiting for an answer");
  return out;
}

// A UTF-8 sequence's length at i, or 0 when it is no valid sequence.
size_t Utf8Length(const std::string& s, size_t i) {
  // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4. Stray
  // continuation bytes and 0xF8 and above give 0.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values above U+10FFFF and surrogates; C0 80 decodes to 0, below
  // kMin[2], so it is invalid.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

// Uses decimal steps of 1000 up to TB, so 1500000 gives "1.5 MB" and 999 gives "999 B". Negative
// values show as 0, and values past TB keep growing ("5000.0 TB").
std::string SizeText(int64_t bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes < 0 ? 0 : bytes);
  int u = 0;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  char buf[32];
  if (u == 0)
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes < 0 ? 0 : bytes));
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::string RenderStatusLine(const TSyncStatus& s, size_t width) {
  const std::string head = SyncOverallName(s.Overall);
  std::string bar;
  // The bar appears only when a name is set and the transfer size is known.
  if (!s.Current.empty() && s.CurrentTotal > 0)
    bar = " " + Bar(s.CurrentDone, s.CurrentTotal) + " " + SizeText(s.CurrentDone) + "/" +
          SizeText(s.CurrentTotal);
  std::string todo = ToDo(s);
  std::string tail = todo.empty() ? "" : " | " + todo;
  std::string current = Printable(s.Current);
  std::string line;
  if (!current.empty()) {
    // The 3 is the " | " before the name. Example: width 60, head 7, bar 40, no tail gives fixed
    // 50 and room 10; a 30-code-point path becomes "..." plus its last 7.
    size_t fixed = CodePoints(head) + 3 + CodePoints(bar) + CodePoints(tail);
    size_t room = width > fixed ? width - fixed : 0;
    // The end of a path names the file; keep it and cut the start.
    if (CodePoints(current) > room)
      current = room >= 8 ? "..." + LastCodePoints(current, room - 3) : std::string();
    // When room is under 8 the name is dropped and the bar with it.
    line = current.empty() ? head + tail : head + " | " + current + bar + tail;
  } else {
    line = head + tail;
  }
  // The final cut from the start covers a head, bar and tail that are wider than the width by
  // themselves.
  if (CodePoints(line) > width) line = FirstCodePoints(line, width);
  return line;
}

std::string RenderLogLine(const TSyncStatus& s, const std::string& timeText) {
  std::string todo = ToDo(s);
  // "timeText state" followed by the to-do list in parentheses when there is one.
  return timeText + " " + SyncOverallName(s.Overall) + (todo.empty() ? "" : " (" + todo + ")");
}

std::string RenderStatusText(const TSyncStatus& s, const std::string& infoText) {
  std::string out = std::string("State: ") + SyncOverallName(s.Overall) + "\n";
  if (!s.Current.empty()) {
    // The Now line appears only while something runs, with sizes only when its total is known.
    out += "Now: " + Printable(s.Current);
    if (s.CurrentTotal > 0)
      out += " (" + SizeText(s.CurrentDone) + " of " + SizeText(s.CurrentTotal) + ", " +
             std::to_string(Percent(s.CurrentDone, s.CurrentTotal)) + "%)";
    out += "\n";
  }
  out += "Files: " + std::to_string(s.Files) + "  Folders: " + std::to_string(s.Folders) + "\n";
  out += "Queued: " + std::to_string(s.Queued) + "  Unknown: " + std::to_string(s.Unknown) +
         "  Hashing: " + std::to_string(s.Hashing) + "  Scanning: " + std::to_string(s.Scanning) +
         "  Held back: " + std::to_string(s.HeldBack) + "\n";
  // The Waiting line and its hint appear only when some deletion waits.
  if (s.DeletesWaitingLocal + s.DeletesWaitingServer > 0)
    out += "Waiting: " + std::to_string(s.DeletesWaitingLocal) + " files would be deleted here and " +
           std::to_string(s.DeletesWaitingServer) +
           " on the server. Answer with --confirm-deletes, or --restore-deletes to bring them back.\n";
  if (!infoText.empty()) {
    // The engine's lines keep their line breaks and tabs, but lose other control characters.
    out += Printable(infoText, true);
    if (out.back() != '\n') out += "\n";
  }
  if (!s.RecentErrors.empty()) {
    out += "Last errors:\n";
    for (const auto& e : s.RecentErrors) out += "  " + Printable(e) + "\n";
  }
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t len = Utf8Length(text, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (len > 1) {
      out.append(text, i, len);
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
    i += len;
  }
  return out + "\"";
}

std::string RenderStatusJson(const TSyncStatus& s) {
  // Each field ends in a comma; the "errors" array comes last and closes the object without one.
  auto num = [](const char* name, int64_t v) {
    return std::string("\"") + name + "\":" + std::to_string(v) + ",";
  };
  std::string out = "{\"state\":" + JsonString(SyncOverallName(s.Overall)) + ",";
  out += num("files", s.Files) + num("folders", s.Folders) + num("queued", s.Queued) +
         num("unknown", s.Unknown) + num("hashing", s.Hashing) + num("scanning", s.Scanning) +
         num("heldBack", s.HeldBack);
  out += "\"current\":" + JsonString(s.Current) + ",";
  out += num("currentDone", s.CurrentDone) + num("currentTotal", s.CurrentTotal);
  out += "\"deletesWaiting\":{\"local\":" + std::to_string(s.DeletesWaitingLocal) +
         ",\"server\":" + std::to_string(s.DeletesWaitingServer) + "},";
  out += "\"errors\":[";
  for (size_t i = 0; i < s.RecentErrors.size(); ++i)
    out += (i ? "," : "") + JsonString(s.RecentErrors[i]);
  return out + "]}\n";
}

std::string AnswerControlRequest(const THeadlessEngine& engine, const std::string& request) {
  // The request must match exactly; Answer has already removed the line break and a trailing CR.
  if (request == "status") return RenderStatusText(engine.Status(), engine.InfoText());
  if (request == "status json") return RenderStatusJson(engine.Status());
  if (request == "pause" || request == "resume") {
    engine.SetPaused(request == "pause");
    Log(lcSync, 2,
        request == "pause" ? "Paused from the command line" : "Resumed from the command line");
    // Reports the state that Status returns right after the change.
    return std::string("State: ") + SyncOverallName(engine.Status().Overall) + "\n";
  }
  if (request == "confirm-deletes" || request == "restore-deletes") {
    const bool confirm = request == "confirm-deletes";
    // An unset AnswerDeletes is treated the same as "none waits".
    if (!engine.AnswerDeletes || !engine.AnswerDeletes(confirm)) return "error: no deletion waits for an answer\n";
    Log(lcSync, 2, confirm ? "Held deletions confirmed from the command line"
                           : "Held deletions to be restored, from the command line");
    return confirm ? "The held deletions go ahead.\n" : "The held items come back.\n";
  }
  return "error: unknown request\n";
}

TStatusPrinter::TStatusPrinter(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

void TStatusPrinter::Update(const TSyncStatus& s) {
  auto now = Now();
  if (terminal_) {
    // Throttling starts only after something has been shown, so the first update draws at once.
    if (!shown_.empty() && now - lastDraw_ < std::chrono::milliseconds(kRedrawMs)) return;
    winsize ws{};
    // Falls back to 80 columns when the stream is not a terminal window or reports width 0.
    size_t width = ::ioctl(::fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    // One column short of the edge: a full line would make some terminals wrap.
    std::string line = RenderStatusLine(s, width > 1 ? width - 1 : 1);
    // Unchanged text is neither drawn nor counted as a draw.
    if (line == shown_) return;
    // \r returns to the start of the line, and ESC[K erases what is left of a longer earlier line.
    std::fprintf(out_, "\r%s\x1b[K", line.c_str());
    std::fflush(out_);
    shown_ = line;
    lastDraw_ = now;
    return;
  }
  // The first call always prints, because state_ starts empty.
  if (state_ && *state_ == s.Overall) return;
  state_ = s.Overall;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::fprintf(out_, "%s\n", RenderLogLine(s, stamp).c_str());
  std::fflush(out_);
}

void TStatusPrinter::Finish() {
  if (terminal_ && !shown_.empty()) std::fputs("\n", out_);
  std::fflush(out_);
  // Clearing shown_ makes the next Update draw at once and a second Finish add no line break.
  shown_.clear();
}

}  // namespace varnel
