/*
 * Formats and records log lines for every thread. Log builds each line under the single lock of a
 * process-wide LogState, adds it to the filtered and the full in-memory rings, then, if
 * ConfigureLogging switched them on, writes it to standard error and the two log files.
 * ReadLogOptions turns named values into options that ConfigureLogging applies. ShutdownLogging
 * closes the files and resets the state to its defaults, which LogState's constructor also sets.
 */
#include "core/LogUnit.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/DateTimeU.h"
#include "core/TypesUnit.h"
#include "platform/Clock.h"

namespace varnel {

namespace {

// Indexed by category value, so the order must match TLogCategory.
constexpr const char* kCategoryNames[kLogCategoryCount] = {
    "UNKNOWN", "SCAN", "MD5", "DB", "SYNC", "DBMGR", "SRVCNT", "SYNCCHCK", "ACTION", "SERVER"};
constexpr uint64_t kFlushIntervalMs = 5000;

// Fixed-size ring of lines; slots keep their capacity, so a full ring allocates nothing.
class LineRing {
 public:
  // When the ring is full this overwrites the oldest slot; assign reuses the slot's capacity.
  void Add(std::string_view line) {
    slots_[next_].assign(line);
    next_ = (next_ + 1) % kLogListLimit;
    if (count_ < kLogListLimit) ++count_;
  }
  std::vector<std::string> Copy() const {
    std::vector<std::string> out;
    out.reserve(count_);
    // Index of the oldest line: with next_ = 3 and count_ = 1000, first is 3; with next_ = 2 and
    // count_ = 2, first is 0.
    size_t first = (next_ + kLogListLimit - count_) % kLogListLimit;
    for (size_t i = 0; i < count_; ++i) out.push_back(slots_[(first + i) % kLogListLimit]);
    return out;
  }
  // Only the counters reset; the slot strings keep their capacity for later lines.
  void Clear() {
    count_ = 0;
    next_ = 0;
  }

 private:
  std::array<std::string, kLogListLimit> slots_;
  size_t next_ = 0;
  size_t count_ = 0;
};

// Each line reaches the file (the kernel's cache) when it is logged, so a crash keeps exactly
// the lines that explain it; only the flush to the disk itself waits for the interval.
struct LogFile {
  int fd = -1;
  uint64_t lastFlush = 0;

  void Open(const std::string& path, const std::string& startLine) {
    if (fd >= 0) return;
    // O_NOFOLLOW refuses a link as the file itself. On failure fd stays -1 and every Append does
    // nothing.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    Write(startLine);
    lastFlush = GetTickCount64();
  }
  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      // A zero-length write or any error except EINTR drops the rest of the line.
      if (n <= 0) return;  // a failed write is ignored
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Append(std::string_view bytes, uint64_t now) {
    if (fd < 0) return;
    Write(bytes);
    // The interval is checked only when a line arrives, so after the last line the data waits for
    // Close to reach the disk.
    if (lastFlush + kFlushIntervalMs < now) {
      ::fdatasync(fd);
      lastFlush = now;
    }
  }
  void Close() {
    if (fd < 0) return;
    ::fdatasync(fd);
    ::close(fd);
    fd = -1;
  }
};

// Both tables pass progress and errors, except that the display table also passes detail for sync.
void SetDefaultThresholds(std::array<uint8_t, kLogCategoryCount>& display,
                          std::array<uint8_t, kLogCategoryCount>& fileLevel) {
  display.fill(2);
  display[lcSync] = 1;
  fileLevel.fill(2);
}

struct LogState {
  std::mutex lock;
  // Everything below is guarded by lock.
  LineRing lines;
  LineRing fullLines;
  LogFile logFile;
  LogFile fullLogFile;
  std::array<uint8_t, kLogCategoryCount> display{};
  std::array<uint8_t, kLogCategoryCount> fileLevel{};
  bool debugOutput = false;
  bool toFile = false;
  bool toFullFile = false;
  std::string line;        // reused line buffer
  std::time_t cachedSecond = -1;
  std::string cachedTime;  // time of day of cachedSecond
  std::string pid = std::to_string(::getpid());

  LogState() { SetDefaults(); }
  void SetDefaults() {
    SetDefaultThresholds(display, fileLevel);
    debugOutput = toFile = toFullFile = false;
  }
};

// Never destroyed: threads and static destructors may still log at process end. The files
// are flushed and closed by an exit handler instead.
LogState& State() {
  // The exit handler holds no pointer and reaches the state through State() again.
  static LogState* state = [] {
    auto* s = new LogState;
    std::atexit([] {
      std::lock_guard guard(State().lock);
      State().logFile.Close();
      State().fullLogFile.Close();
    });
    return s;
  }();
  return *state;
}

// Threshold 0 turns a category off; threshold 2 passes levels 2 and 3 but not 1.
bool Passes(uint8_t threshold, uint8_t level) { return threshold != 0 && level >= threshold; }

// Control characters count as space, so this also strips the "\r\n" before lines go into the
// rings.
std::string_view Trim(std::string_view s) {
  auto isSpace = [](unsigned char c) { return c <= ' ' || c == 0x7F; };
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An "ALL" value sets every category first (2 when it is not a whole number), then each category's
// own value overrides it.
void ReadThresholds(const std::function<std::string(const std::string&)>& lookup,
                    const char* prefix, std::array<uint8_t, kLogCategoryCount>& table) {
  std::string all = lookup(std::string(prefix) + "ALL");
  if (!all.empty()) {
    int64_t v = 0;
    table.fill(ParseWholeInt(all, v) ? static_cast<uint8_t>(v) : 2);
  }
  for (int c = 0; c < kLogCategoryCount; ++c) {
    int64_t n = 0;
    if (ParseWholeInt(lookup(std::string(prefix) + kCategoryNames[c]), n))
      table[c] = static_cast<uint8_t>(n);
  }
}

}  // namespace

const char* LogCategoryName(uint8_t category) {
  // Out-of-range categories are named "UNKNOWN".
  return category < kLogCategoryCount ? kCategoryNames[category] : kCategoryNames[0];
}

void Log(uint8_t category, uint8_t level, std::string_view text) {
  try {
    if (category >= kLogCategoryCount) category = lcUnknown;
    LogState& st = State();
    // Each thread computes its id once.
    static thread_local std::string tid = std::to_string(::syscall(SYS_gettid));
    std::lock_guard guard(st.lock);

    std::time_t now = std::time(nullptr);
    // The time-of-day text is rebuilt only when the second changes.
    if (now != st.cachedSecond) {
      st.cachedSecond = now;
      st.cachedTime = LocalTimeOfDayText();
    }
    std::string& line = st.line;
    line.clear();
    line.append(st.cachedTime).append(1, '\t').append(st.pid).append(1, '\t').append(tid);
    line.append(1, '\t').append(kCategoryNames[category]).append(1, '\t').append(text);
    // Files get CRLF line ends; the rings store the trimmed form.
    line.append("\r\n");

    bool display = Passes(st.display[category], level);
    std::string_view trimmed = Trim(line);
    if (display) st.lines.Add(trimmed);
    // The full ring takes every line, whatever its level.
    st.fullLines.Add(trimmed);

    if (!st.debugOutput && !st.toFile && !st.toFullFile) return;
    if (st.debugOutput && display) {
      std::fprintf(stderr, "%s: %.*s\n", kCategoryNames[category], static_cast<int>(text.size()),
                   text.data());
    }
    // The clock is read only when some file is on.
    uint64_t tick = (st.toFile || st.toFullFile) ? GetTickCount64() : 0;
    if (st.toFile && Passes(st.fileLevel[category], level)) st.logFile.Append(line, tick);
    if (st.toFullFile) st.fullLogFile.Append(line, tick);
  } catch (...) {
    // The log never fails its caller.
  }
}

void LogException(uint8_t category, const std::exception& e) {
  Log(category, 3, std::string(e.what()) + " ");
}

TLogOptions ReadLogOptions(const std::function<std::string(const std::string&)>& lookup,
                           std::string folder) {
  TLogOptions o;
  o.folder = std::move(folder);
  SetDefaultThresholds(o.display, o.fileLevel);
  o.debugOutput = lookup("LOGS") == "1";
  // The display table is read only when LOGS is "1", and the file table only when LOGFILE is "1";
  // otherwise the defaults stay.
  if (o.debugOutput) ReadThresholds(lookup, "LOG_", o.display);
  o.toFile = lookup("LOGFILE") == "1";
  o.toFullFile = lookup("LOGFILE_FULL") == "1";
  if (o.toFile) ReadThresholds(lookup, "LOGFILE_", o.fileLevel);
  return o;
}

void ConfigureLogging(const TLogOptions& options) {
  LogState& st = State();
  std::lock_guard guard(st.lock);
  st.debugOutput = options.debugOutput;
  // With debug output off, the display table keeps its current values, and it still filters the
  // list.
  if (st.debugOutput) st.display = options.display;
  st.toFile = options.toFile;
  st.toFullFile = options.toFullFile;
  if (st.toFile) st.fileLevel = options.fileLevel;
  if (st.toFile || st.toFullFile) {
    std::string start = st.pid + "\tNEW\tAPP\tNEW PROCESS START (" + LocalDateTimeText() + ")\r\n";
    // Open does nothing on a file already open, so a later call with another folder keeps writing
    // to the first file.
    if (st.toFile) st.logFile.Open(options.folder + "log.txt", start);
    if (st.toFullFile) st.fullLogFile.Open(options.folder + "logall.txt", start);
  }
}

std::vector<std::string> GetLogLines(bool full) {
  LogState& st = State();
  std::lock_guard guard(st.lock);
  return full ? st.fullLines.Copy() : st.lines.Copy();
}

void ShutdownLogging() {
  LogState& st = State();
  std::lock_guard guard(st.lock);
  st.logFile.Close();
  st.fullLogFile.Close();
  st.lines.Clear();
  st.fullLines.Clear();
  // Puts back the default thresholds and turns off all three outputs.
  st.SetDefaults();
}

uint8_t DisplayThreshold(uint8_t category) {
  std::lock_guard guard(State().lock);
  // The category is reduced modulo the count, so 12 reads the threshold of category 2.
  return State().display[category % kLogCategoryCount];
}

uint8_t FileThreshold(uint8_t category) {
  std::lock_guard guard(State().lock);
  return State().fileLevel[category % kLogCategoryCount];
}

}  // namespace varnel
