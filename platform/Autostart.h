#pragma once
// The autostart entry: $XDG_CONFIG_HOME/autostart/varnel-storage.desktop, whose Exec line
// starts the executable with "/STARTUP". Any thread.
#include <string>

namespace varnel {

std::string AutostartFile();
// The Exec value written for an executable: the quoted path and " /STARTUP".
std::string AutostartCommand(const std::string& exePath);
bool SetAutostartEntry(bool on, const std::string& exePath);
// True when the entry exists and starts exePath with "/STARTUP" (compared without case).
bool IsAutostartEntry(const std::string& exePath);

}  // namespace varnel
