/*
 * Installs self-update packages. TUpdater::Run decides whether a run is due and, in manual mode,
 * asks the user; Download then fetches each listed package and its ".sig" through TUpdateDownload
 * into the update folder, and InstallPackage verifies the signature, unpacks or stages the files
 * and moves them into the program folder. A program file that cannot be renamed to ".old" is
 * written as ".new" and named in the pending list that PendingUpdateFiles reads back. Progress and
 * messages go to the IUpdateUI from the options or to a headless one; the settings keep
 * LASTUPDATE_DT and ShowUpdatedBubble.
 */
#include "service/UpdateUnit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/FSScanUnit.h"
#include "core/LogUnit.h"
#include "core/TranslatorExU.h"
#include "core/TypesUnit.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"
#include "protocol/ReportU.h"
#include "server/HTTPU.h"
#include "server/InetU.h"
#include "server/StreamU.h"
#include "service/ArchiveU.h"
#include "service/SignatureU.h"
#include "settings/SettingsUnit.h"

namespace varnel {

namespace {

std::string Trim(const std::string& s) {
  // Only space, tab, CR and LF are stripped, e.g. " a.cab\r" becomes "a.cab"; a string made only
  // of these gives an empty string.
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool IsRegular(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a file does not count as regular.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  // Also true for a symbolic link, even one whose target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

void Refuse(const std::string& package, const std::string& why) {
  Log(lcServer, 3, "Update refused: " + ExtractFileName(package) + ": " + why);
}

// A fresh private folder under the update folder for one package's files.
std::string MakeUnpackFolder(const std::string& updateFolder) {
  // mkdtemp replaces the six X characters with a unique suffix and creates the folder for its
  // owner only; on failure the caller gets an empty string.
  std::string pattern = updateFolder + "unpack-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return {};
  // The trailing slash lets callers append file names directly.
  return std::string(buf.data()) + "/";
}

// Puts source in place as destination; on failure the ".old" copy goes back.
bool PutInPlace(const std::string& source, const std::string& destination, const std::string& old) {
  ForceCopyFile(source, destination, true, true);
  // Tries a second time when the first copy left no regular file.
  if (!IsRegular(destination)) ForceCopyFile(source, destination, true, true);
  if (IsRegular(destination)) {
    ForceDeleteFile(source);
    return true;
  }
  // Copies back the previous version that the caller renamed to .old, so the program still has a
  // file.
  if (IsRegular(old)) ForceCopyFile(old, destination, true, false);
  return false;
}

constexpr const char* kPendingList = "pending-files";

// Adds a name only once, then rewrites the whole list with owner-only permissions (0600).
void AddPendingUpdateFile(const std::string& updateFolder, const std::string& name) {
  auto names = PendingUpdateFiles(updateFolder);
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  names.push_back(name);
  std::string text;
  for (const auto& n : names) text += n + "\n";
  WriteFileAtomic(updateFolder + kPendingList, text, 0600);
}

}  // namespace

std::vector<std::string> PendingUpdateFiles(const std::string& updateFolder) {
  std::vector<std::string> names;
  std::string text;
  if (!ReadWholeFile(updateFolder + kPendingList, text)) return names;
  size_t start = 0;
  // Names are separated by newlines, and a last line without one is still read; names that
  // IsPlainFileName rejects are dropped.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    if (IsPlainFileName(name)) names.push_back(name);
    start = end + 1;
  }
  return names;
}

void ClearPendingUpdateFiles(const std::string& updateFolder) {
  ForceDeleteFile(updateFolder + kPendingList);
}

std::string UpdateTimeLeftText(int64_t secondsLeft) {
  // For 3725 seconds h = 1, m = 2, sec = 5, which gives "1 h 2 min "; seconds show only when there
  // is no hour, so 65 gives "1 min 5 sec" and 0 gives "0 sec".
  const int64_t h = secondsLeft / 3600, m = secondsLeft / 60 % 60, sec = secondsLeft % 60;
  std::string text;
  if (h > 0) text += std::to_string(h) + " " + Translate("HourShortcut", "h") + " ";
  if (m > 0) text += std::to_string(m) + " " + Translate("MinuteShortcut", "min") + " ";
  if (h == 0) text += std::to_string(sec) + " " + Translate("SecondShortcut", "sec");
  return text;
}

std::string UpdateEstimateText(int64_t secondsLeft, int64_t done, int64_t total,
                               double bytesPerSecond) {
  if (bytesPerSecond <= 0) return "-";
  std::string format = Translate("UpdateProgress", "%s (%s of %s downloaded)");
  // Each "%s" in turn takes the next part; a translation with fewer placeholders just leaves the
  // remaining parts out.
  for (const std::string& part :
       {UpdateTimeLeftText(secondsLeft), FormatSize(done), FormatSize(total)}) {
    auto at = format.find("%s");
    if (at == std::string::npos) break;
    format.replace(at, 2, part);
  }
  return format;
}

std::string UpdateRateText(double bytesPerSecond) {
  char text[64];
  // The rate is counted in units of 1024 bytes, e.g. 2048 bytes per second gives "2.0 kB/s".
  std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1024);
  return text;
}

bool THeadlessUpdateUI::Message(const std::string& caption, const std::string& text, TBox kind) {
  // Errors are logged at level 3 and everything else at 2; returning true answers every question
  // with Yes.
  Log(lcServer, kind == TBox::Error ? 3 : 2, caption + ": " + text);
  return true;
}

TUpdateOptions ProgramUpdateOptions(const TSettings& settings) {
  TUpdateOptions o;
  o.programFolder = settings.ProgramFolder();
  o.updateFolder = settings.UpdateFolder();
  // Only the folders and the key are set; limits, callbacks and ui keep their defaults, so the
  // headless UI is used.
  o.publicKey = BuiltInUpdateKey();
  return o;
}

bool InstallPackage(const std::string& package, const TUpdateOptions& options) {
  if (!IsRegular(package)) return false;
  const std::string signature = package + ".sig";
  // The destructor runs on every return, success included, so the downloaded package, its
  // signature and any unpack folder are deleted.
  struct Cleanup {
    std::string package, signature, unpack;
    ~Cleanup() {
      ForceDeleteFile(package);
      ForceDeleteFile(signature);
      if (!unpack.empty()) DeleteFolderTree(unpack, true, true, false);
    }
  } cleanup{package, signature, {}};

  std::string why;
  if (!VerifyPackageFile(package, signature, options.publicKey, options.maxPackageSize, &why)) {
    Refuse(package, why);
    return false;
  }

  // The files and where they come from; every name is checked before anything is written.
  std::vector<std::string> names;
  std::string sourceFolder;
  // The extension, compared in lower case, decides the kind: "A.CAB" is unpacked as a cabinet, and
  // any other name is installed as one file.
  if (AsciiLower(ExtractFileName(package)).ends_with(".cab")) {
    TArchive archive(package);
    std::vector<TArchiveEntry> entries;
    if (!archive.LoadArchiveEntries(entries)) {
      Refuse(package, archive.Error());
      return false;
    }
    int64_t total = 0;
    for (const auto& e : entries) {
      // Names come from the archive's directory and are checked before anything is unpacked.
      if (!IsPlainFileName(e.name)) {
        Refuse(package, "the cabinet holds the unsafe name \"" + e.name + "\"");
        return false;
      }
      total += e.size;
      names.push_back(e.name);
    }
    // The sum of the entries' declared sizes is compared with kMaxUnpackedSize, which is 256 MiB.
    if (total > kMaxUnpackedSize) {
      Refuse(package, "the cabinet would unpack to " + std::to_string(total) + " bytes");
      return false;
    }
    // Stored in cleanup before the empty check; the destructor skips an empty path.
    cleanup.unpack = sourceFolder = MakeUnpackFolder(options.updateFolder);
    if (sourceFolder.empty()) {
      Refuse(package, "no folder to unpack into");
      return false;
    }
    if (!archive.DecompressToDir(sourceFolder, true)) {
      Refuse(package, archive.Error());
      return false;
    }
  } else {
    std::string name = ExtractFileName(package);
    if (!IsPlainFileName(name)) {
      Refuse(package, "unsafe file name");
      return false;
    }
    // The package itself is the file: a copy keeps the signed bytes apart from what is moved.
    cleanup.unpack = sourceFolder = MakeUnpackFolder(options.updateFolder);
    if (sourceFolder.empty() || !ForceCopyFile(package, sourceFolder + name, true, true)) {
      Refuse(package, "cannot stage the file");
      return false;
    }
    names.push_back(name);
  }
  for (const auto& name : names) {
    std::string target = options.programFolder + name;
    // A separate pass over every name before any file changes: a directory, link or other non-file
    // at any target refuses the whole package.
    if (Exists(target) && !IsRegular(target)) {
      Refuse(package, "\"" + name + "\" would replace something that is not a file");
      return false;
    }
  }

  bool ok = true;
  for (const auto& raw : names) {
    std::string name = Trim(raw);
    std::string source = sourceFolder + name;
    if (name.empty() || !IsRegular(source)) continue;
    std::string target = options.programFolder + name;
    std::string old = ChangeFileExt(target, ".old");
    struct stat st {};
    // A replaced file keeps its permissions (the executable stays executable).
    if (::lstat(target.c_str(), &st) == 0)
      ::chmod(source.c_str(), st.st_mode & 0777);
    else
      ::chmod(source.c_str(), 0644);
    // The current file is moved to .old first, and whatever was at .old before is discarded; tests
    // can swap the rename through renameFile.
    if (IsRegular(target)) {
      ForceDeleteFile(old);
      if (options.renameFile)
        options.renameFile(target, old);
      else
        std::rename(target.c_str(), old.c_str());
    }
    // The target still exists when the rename did not take, e.g. for a file in use; the new copy
    // then waits as .new, listed as pending, and this still counts as success.
    if (Exists(target)) {
      std::string fresh = ChangeFileExt(target, ".new");
      ForceDeleteFile(fresh);
      if (PutInPlace(source, fresh, old)) {
        AddPendingUpdateFile(options.updateFolder, name);
        if (options.onPending) options.onPending();
        Log(lcServer, 2, "Update: " + name + " is in use; the new copy waits for the next start");
      } else {
        ok = false;
      }
    } else if (!PutInPlace(source, target, old)) {
      ok = false;
      Log(lcServer, 3, "Update: " + name + " could not be put in place; the old copy is back");
    }
    // The .old copy is removed either way: after success it is no longer needed, and after a
    // failed PutInPlace it has already been copied back.
    ForceDeleteFile(old);
  }
  if (ok) Log(lcServer, 2, "Update installed: " + ExtractFileName(package));
  return ok;
}

bool TUpdateDownload::Run(int64_t expectedSize, int64_t maxSize, bool reportProgress) {
  // Starts from no file, so nothing from an earlier attempt remains.
  if (Exists(file_)) ForceDeleteFile(file_);
  bool ok = false;
  {
    TFSFileStream stream(file_, TFSFileStream::fmCreate);
    if (!stream.Valid()) return false;
    TStreamWriter writer(&stream);
    THTTPGet get;
    get.SetURL(url_);
    get.SetSettings(settings_.GetHttpSettings());
    get.Output = &writer;
    // An announced size becomes the body limit; otherwise the caller's maximum applies, 64 MiB for
    // packages and 64 bytes for signatures.
    get.MaxBody = expectedSize >= 0 ? expectedSize : maxSize;
    int64_t total = -1;
    get.OnProgress = [&](THTTPGet& g, int64_t position, int64_t all) {
      total = all;
      if (reportProgress) ui_.SetBytes(position, all);
      // Checked on every progress call: program end or the window's Cancel stops the transfer by
      // setting Cancelled.
      if ((terminated_ && terminated_->load()) || ui_.CancelRequested()) g.Cancelled = true;
    };
    bool ran = get.Run();
    stream.Seek(0, SEEK_END);
    int64_t size = stream.Size();
    // total >= 0 needs the transfer to have announced its length, so a body of unknown length
    // fails even when it arrived.
    ok = ran && get.ErrorCode == 0 && get.StatusCode == 200 && !get.Cancelled && !get.TooLarge &&
         total >= 0 && size == total && (expectedSize < 0 || size == expectedSize);
    if (!ok) {
      Log(lcServer, 3,
          "Update download failed: " + URLFileName(url_) + " (status " +
              std::to_string(get.StatusCode) + ", " + std::to_string(size) + " of " +
              std::to_string(expectedSize >= 0 ? expectedSize : total) + " bytes" +
              (get.TooLarge ? ", larger than announced" : "") +
              (get.Cancelled ? ", cancelled" : "") + ")");
    }
  }
  if (!ok) ForceDeleteFile(file_);
  return ok;
}

// ui_ binds to options_.ui when it is set and to headless_ otherwise; this depends on options_
// being declared before ui_.
TUpdater::TUpdater(TSettings& settings, TUpdateOptions options)
    : settings_(settings),
      options_(std::move(options)),
      ui_(options_.ui ? *options_.ui : headless_) {}

bool TUpdater::Download(bool manual, std::vector<TVersionInfo>& versions,
                        std::vector<std::string>& packages) {
  // The window counts every version, including those skipped below for an empty address.
  ui_.ResetProgress(static_cast<int>(versions.size()));
  for (size_t i = 0; i < versions.size(); ++i) {
    std::string url = Trim(versions[i].url);
    if (url.empty()) continue;
    std::string name = URLFileName(url);
    // One address without a plain file name ends the whole download with false.
    if (!IsPlainFileName(name)) {
      Log(lcServer, 3, "Update refused: the package address names no plain file");
      return false;
    }
    std::string local = options_.updateFolder + name;
    TUpdateDownload package(url, local, settings_, ui_, options_.terminated);
    TUpdateDownload signature(SignatureUrl(url), local + ".sig", settings_, ui_,
                              options_.terminated);
    // A missing signature is not a failed download: the package is refused when installed.
    if (!package.Run(versions[i].size, options_.maxPackageSize, true)) {
      if (manual && ui_.ProgressVisible())
        ui_.Message(Translate("FailFileCaption", "%BRAND%"),
                    Translate("UpdateFailed", "Download failed!"), IUpdateUI::TBox::Error);
      return false;
    }
    // A signature may be at most 64 bytes; when its fetch fails no .sig is left, and
    // InstallPackage then refuses the package.
    if (!signature.Run(-1, static_cast<int64_t>(kSignatureSize), false))
      ForceDeleteFile(local + ".sig");
    packages.push_back(local);
    if (i + 1 < versions.size()) ui_.NextPackage();
  }
  return true;
}

bool TUpdater::Run(int status, bool manual, const std::vector<TVersionInfo>& list) {
  try {
    const TDateTime now = options_.now ? options_.now() : NowUtc();
    // Automatic runs happen at most once a day, going by LASTUPDATE_DT; manual runs skip this
    // rule.
    if (!manual && !AtLeastOneDayApart(now, settings_.GetDate("LASTUPDATE_DT"))) return false;
    const std::string caption = Translate("UpdateFormCaption", "%BRAND%");
    // A status other than 200 always ends here; a manual run also ends on an empty list, and the
    // user is told which case it was.
    if ((manual && list.empty()) || status != 200) {
      if (manual) {
        if (status == 200)
          ui_.Message(caption, Translate("UpdateNoVersion", "There is no new version available."),
                      IUpdateUI::TBox::Information);
        else
          ui_.Message(caption,
                      Translate("ConnectionError",
                                "A connection error has occured. Please check your Internet "
                                "connection and try again."),
                      IUpdateUI::TBox::Error);
      }
      return false;
    }
    // An automatic run with nothing listed ends quietly and leaves LASTUPDATE_DT unchanged.
    if (list.empty()) return false;
    // Set before the question, so a manual run the user declines still counts as that day's
    // update.
    settings_.SetDate("LASTUPDATE_DT", now);
    if (manual) {
      std::string question =
          Translate("UpdateNewVersion1", "A new version of %BRAND% has been released.") + "\n" +
          Translate("UpdateNewVersion2", "Click \u201cYes\u201d to download a free upgrade.");
      if (!ui_.Message(caption, question, IUpdateUI::TBox::Question)) return false;
    }
    ForceFolder(options_.updateFolder, true, true);
    std::vector<TVersionInfo> versions = list;
    std::vector<std::string> packages;
    if (manual) ui_.ShowProgress(true);
    // Lines without an address bring nothing to install: no update to report.
    bool success = Download(manual, versions, packages) && !packages.empty();
    // downloaded keeps the download result, while success can still turn false when a package
    // fails to install.
    const bool downloaded = success;
    if (downloaded) {
      ui_.SetInstalling();
      for (size_t i = 0; i < packages.size(); ++i) {
        if (!InstallPackage(packages[i], options_)) success = false;
        if (i + 1 < packages.size()) ui_.NextPackage();
      }
    }
    ui_.ShowProgress(false);
    // After a manual download the restart message appears even if some installs failed.
    if (manual && downloaded)
      ui_.Message(caption,
                  Translate("UpdateRestart",
                            "A new version of %BRAND% was installed. Please restart %BRAND% to "
                            "complete the update."),
                  IUpdateUI::TBox::Information);
    // Set only when every package was installed.
    if (success) settings_.SetInt("ShowUpdatedBubble", 1);
    return success;
  } catch (const std::exception& e) {
    LogException(lcServer, e);
  } catch (...) {
  }
  return false;
}

}  // namespace varnel
