#pragma once
// Starting other programs. Any thread.
#include <string>
#include <vector>

namespace varnel {

// Splits a Windows-style parameter text into arguments: blanks separate, double quotes group.
std::vector<std::string> SplitParameters(const std::string& parameters);
// Starts exePath with the parameters in a new process group and does not wait for it; the
// child is reaped in the background. True when the process was created. The show command of
// a window system has no meaning here and is not taken.
bool RunProcess(const std::string& exePath, const std::string& parameters);
// Opens a document or address with the desktop's default handler (xdg-open). xdg-open takes
// exactly one argument, so parameters are not passed on. True when the handler was started.
bool ShellOpen(const std::string& path, const std::string& parameters = {});

}  // namespace varnel
