#pragma once
// Self-update: the downloads of the packages a daily report's answer lists, the check of their
// signatures and the installation of their files next to the executable. A file that cannot be
// renamed out of the way (".old") waits as ".new" for the complete-update start.
//
// TUpdater runs on the daily report's thread, which waits for it anyway; the progress window
// and the message boxes go through IUpdateUI, whose implementations move to the main thread
// themselves. Nothing here is shared between threads except the options' terminate flag.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/DateTimeU.h"

namespace varnel {

class TSettings;

// One version of the daily report's answer: its name, the package's address and, when the
// service announced it, the package's size in bytes.
struct TVersionInfo {
  std::string name, url;
  int64_t size = -1;
};

// The progress window and message boxes of an update run. Calls come from the update run's
// thread; an implementation with windows moves them onto the main thread.
class IUpdateUI {
 public:
  enum class TBox { Information, Error, Question };
  virtual ~IUpdateUI() = default;
  // A message box without owner window; for a question, true means "Yes".
  virtual bool Message(const std::string& caption, const std::string& text, TBox kind) = 0;
  virtual void ShowProgress(bool visible) = 0;
  virtual bool ProgressVisible() = 0;
  // Starts the window over for that many packages; NextPackage moves to the next one.
  virtual void ResetProgress(int packages) = 0;
  virtual void NextPackage() = 0;
  // Bytes of the current package (total -1: not announced).
  virtual void SetBytes(int64_t done, int64_t total) = 0;
  virtual void SetInstalling() = 0;
  // The window's Cancel was pressed (or it was closed).
  virtual bool CancelRequested() = 0;
};

// Answers as the automatic mode does: every question "Yes", messages only logged, no window.
class THeadlessUpdateUI : public IUpdateUI {
 public:
  bool Message(const std::string& caption, const std::string& text, TBox kind) override;
  void ShowProgress(bool) override {}
  bool ProgressVisible() override { return false; }
  void ResetProgress(int) override {}
  void NextPackage() override {}
  void SetBytes(int64_t, int64_t) override {}
  void SetInstalling() override {}
  bool CancelRequested() override { return cancel; }
  std::atomic<bool> cancel{false};
};

constexpr int64_t kMaxPackageSize = 64LL << 20;
// What a package may unpack to, all its files together.
constexpr int64_t kMaxUnpackedSize = 256LL << 20;

struct TUpdateOptions {
  // Where files go and where packages are downloaded; both end in "/".
  std::string programFolder, updateFolder;
  // The Ed25519 key packages must be signed with. Only code sets it (tests); no setting and no
  // answer of the service reaches it.
  std::string publicKey;
  int64_t maxPackageSize = kMaxPackageSize;
  // Moves a file out of the way; empty: rename(2). Tests use it to play a file in use.
  std::function<bool(const std::string& from, const std::string& to)> renameFile;
  // Set when a ".new" copy waits for the complete-update start.
  std::function<void()> onPending;
  // The clock of the once-a-day rule; empty: NowUtc.
  std::function<TDateTime()> now;
  // The windows; null: THeadlessUpdateUI.
  IUpdateUI* ui = nullptr;
  // Raised when the program ends: a running download is aborted.
  const std::atomic<bool>* terminated = nullptr;
};

// The options of the program: its folders from the settings and the built-in key.
TUpdateOptions ProgramUpdateOptions(const TSettings& settings);

// Installs one downloaded package whose signature is the file package + ".sig". Refuses (with
// a log line, changing no program file) a package without a valid signature, a cabinet with an
// entry name that is not a plain file name, or one that would unpack too much. Answers false
// when the package was refused or a file could not be put in place.
bool InstallPackage(const std::string& package, const TUpdateOptions& options);

// The names of program files whose new copy waits as ".new" for the complete-update start,
// as InstallPackage listed them in the update folder; only plain file names are answered.
std::vector<std::string> PendingUpdateFiles(const std::string& updateFolder);
void ClearPendingUpdateFiles(const std::string& updateFolder);

// Downloads url into file; success needs HTTP 200, a complete transfer and a file whose size is
// the announced total (and, with expectedSize >= 0, that size). A failed download leaves no file.
class TUpdateDownload {
 public:
  TUpdateDownload(std::string url, std::string file, TSettings& settings, IUpdateUI& ui,
                  const std::atomic<bool>* terminated)
      : url_(std::move(url)),
        file_(std::move(file)),
        settings_(settings),
        ui_(ui),
        terminated_(terminated) {}
  bool Run(int64_t expectedSize, int64_t maxSize, bool reportProgress);

 private:
  std::string url_, file_;
  TSettings& settings_;
  IUpdateUI& ui_;
  const std::atomic<bool>* terminated_;
};

class TUpdater {
 public:
  TUpdater(TSettings& settings, TUpdateOptions options);
  // One run: status is the daily report's HTTP status. Never throws. True when something was
  // installed and every file is in place.
  bool Run(int status, bool manual, const std::vector<TVersionInfo>& versions);

 private:
  bool Download(bool manual, std::vector<TVersionInfo>& versions,
                std::vector<std::string>& packages);

  TSettings& settings_;
  TUpdateOptions options_;
  THeadlessUpdateUI headless_;
  IUpdateUI& ui_;
};

// Texts of the progress window, for the interface that draws it: the time left ("1 h 2 min ",
// "5 sec"), the estimate with the sizes (or "-" without a rate) and the transfer rate.
std::string UpdateTimeLeftText(int64_t secondsLeft);
std::string UpdateEstimateText(int64_t secondsLeft, int64_t done, int64_t total,
                               double bytesPerSecond);
std::string UpdateRateText(double bytesPerSecond);

// Days between two date-times, either way: the once-a-day rules.
inline bool AtLeastOneDayApart(TDateTime a, TDateTime b) {
  return a - b >= 1.0 || b - a >= 1.0;
}

}  // namespace varnel
