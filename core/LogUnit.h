#pragma once
// The process log. Every thread writes lines with a category and a level:
//   level 1 detail, 2 progress, 3 error.
// Each line enters two in-memory lists of the last 1000 lines (one filtered by the display
// thresholds, one with everything) and, when switched on by ConfigureLogging, "log.txt"
// (filtered by the file thresholds) and "logall.txt" (everything) in the data folder, plus
// standard error as the debug-output channel. A line is written to its file when it is
// logged (a crash loses none); only the flush to the disk is periodic, every 5 s. All
// functions are thread safe; one lock guards the lists, the files and their flush times.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

enum TLogCategory : uint8_t {
  lcUnknown = 0,
  lcScan = 1,
  lcMD5 = 2,
  lcDB = 3,
  lcSync = 4,
  lcDBMgr = 5,
  lcSrvCnt = 6,
  lcSyncCheck = 7,
  lcAction = 8,
  lcServer = 9,
};
constexpr int kLogCategoryCount = 10;
constexpr size_t kLogListLimit = 1000;

const char* LogCategoryName(uint8_t category);

// Records one line. Never throws.
void Log(uint8_t category, uint8_t level, std::string_view text);

// Formats with fmt's checked format strings ("{}" placeholders) and logs the result.
template <typename... Args>
void LogFmt(uint8_t category, uint8_t level, fmt::format_string<Args...> format, Args&&... args) {
  try {
    Log(category, level, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    Log(category, level, "(unformattable log line)");
  }
}

// Logs the exception's message followed by one space (no stack trace provider) at level 3.
void LogException(uint8_t category, const std::exception& e);

// What ConfigureLogging switches on. Thresholds per category: 0 off, else the lowest level
// that passes.
struct TLogOptions {
  bool debugOutput = false;  // standard error, filtered by display
  bool toFile = false;       // "log.txt", filtered by fileLevel
  bool toFullFile = false;   // "logall.txt", everything
  std::string folder;        // where the files go, with a trailing "/"
  std::array<uint8_t, kLogCategoryCount> display{};
  std::array<uint8_t, kLogCategoryCount> fileLevel{};
};

// The options from named values ("LOGS", "LOGFILE", "LOGFILE_FULL", "LOG_<CATEGORY>",
// "LOGFILE_<CATEGORY>", "..._ALL"); lookup answers "" for a name that has no value.
TLogOptions ReadLogOptions(const std::function<std::string(const std::string&)>& lookup,
                           std::string folder);

// Applies the options and opens the log files. Called once at start, before other threads run.
void ConfigureLogging(const TLogOptions& options);

// A copy of the filtered (full = false) or the complete list, oldest first.
std::vector<std::string> GetLogLines(bool full);

// Flushes and closes the log files and returns to the defaults (lists emptied, switches off).
// Runs at process end; tests call it to start from a clean log.
void ShutdownLogging();

// Current thresholds, for diagnostics and tests.
uint8_t DisplayThreshold(uint8_t category);
uint8_t FileThreshold(uint8_t category);

}  // namespace varnel
