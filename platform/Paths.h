#pragma once
// Folders the program lives in and writes to. Every result that names a folder ends in "/".
// Safe to call from any thread; reads the environment on each call so tests can point HOME
// and the XDG variables at temporary folders.
#include <string>

namespace varnel {

// Full path of the running executable (from /proc/self/exe); empty when it cannot be read.
std::string GetExecutablePath();
// Folder of the running executable.
std::string GetProgramFolder();
// The user's home folder ($HOME, else the password database).
std::string GetHomeFolder();
// The roaming application data folder: $XDG_DATA_HOME, else ~/.local/share. Empty on failure.
std::string GetAppDataFolder();
// $XDG_CONFIG_HOME, else ~/.config.
std::string GetConfigHome();
// First folder of $XDG_CONFIG_DIRS, else /etc/xdg (machine-wide, read-only for the program).
std::string GetSystemConfigFolder();
// The private per-user runtime folder for named objects: $XDG_RUNTIME_DIR/varnel-storage, else
// /tmp/varnel-storage-<uid>. Created 0700 on first use, narrowed to 0700 when others could
// reach it; refused (empty result, and problem says why when given) when it cannot be created
// or is not a real folder owned by this user (a link, a file, another user's folder).
std::string GetRuntimeFolder(std::string* problem = nullptr);
// Narrows an existing folder of this user to 0700 (a folder of another user, or a link, is left
// alone). False when it is not such a folder or cannot be narrowed.
bool MakeFolderPrivate(const std::string& path);

// Appends "/" when missing (an empty text stays empty).
std::string IncludeTrailingSlash(const std::string& path);
std::string ExcludeTrailingSlash(const std::string& path);
// Folder part of a path with its trailing "/", or empty.
std::string ExtractFilePath(const std::string& path);
std::string ExtractFileName(const std::string& path);
// Replaces the extension of the last name (".x" style, may be empty) by ext; adds it when none.
std::string ChangeFileExt(const std::string& path, const std::string& ext);

}  // namespace varnel
