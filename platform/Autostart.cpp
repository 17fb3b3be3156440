/*
 * Writes, removes and checks a desktop autostart entry for the executable. AutostartCommand builds
 * the Exec value both when writing and when checking, so after the executable moves,
 * IsAutostartEntry is false until the entry is written again.
 */
#include "platform/Autostart.h"

#include <unistd.h>

#include <sstream>

#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"

namespace varnel {

std::string AutostartFile() {
  std::string base = GetConfigHome();
  return base.empty() ? std::string() : base + "autostart/varnel-storage.desktop";
}

std::string AutostartCommand(const std::string& exePath) {
  // Desktop entry quoting: inside double quotes, '"', '`', '$' and '\' take a backslash; the
  // value itself then escapes each backslash once more.
  std::string arg;
  for (char c : exePath) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    arg += c;
  }
  // Example: /a$b becomes /a\$b after the first loop and /a\\$b after this one, so Exec holds
  // "/a\\$b" /STARTUP.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\"";
  return quoted + " /STARTUP";
}

bool SetAutostartEntry(bool on, const std::string& exePath) {
  std::string file = AutostartFile();
  if (file.empty()) return false;
  // Turning off also succeeds when unlink fails but the file is then not found, so a missing entry
  // counts as removed.
  if (!on) return ::unlink(file.c_str()) == 0 || !FileExistsNoDir(file);
  if (!ForceFolder(ExtractFilePath(file), false, true)) return false;
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Varnel Storage\n"
      "Comment=Keeps your storage folder in sync with your online storage\n"
      "Exec=" + AutostartCommand(exePath) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomic(file, text, 0644);
}

bool IsAutostartEntry(const std::string& exePath) {
  std::string text;
  if (!ReadWholeFile(AutostartFile(), text)) return false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Only the first Exec= line is compared; any later one is never looked at.
    if (line.rfind("Exec=", 0) == 0)
      return SameTextAscii(line.substr(5), AutostartCommand(exePath));
  }
  return false;
}

}  // namespace varnel
