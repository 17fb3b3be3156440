#pragma once
// Forced file and folder operations for install, uninstall and update. POSIX paths; any
// thread. Nothing follows a symbolic link: a link found in a tree is removed as a link.
#include <string>

namespace varnel {

// Creates the folder (with every missing parent when recursive). Private folders
// (grantEveryone, the Windows "share with every user" case) are made 0700: on this system
// nothing is opened to other users.
bool ForceFolder(const std::string& path, bool grantEveryone, bool recursive);
// Deletes an existing file (not a folder); false when path is no file.
bool ForceDeleteFile(const std::string& path);
// As ForceDeleteFile. A delete at the next reboot does not exist here, so the result is the
// plain result (an open file can be unlinked anyway).
bool DeleteFileOrDelay(const std::string& path, bool delayOnFailure);
// Deletes the content (files and/or sub-folders) and then the folder itself. Refuses (false,
// nothing touched) an empty or relative path and "/": what such a path names depends on the
// current folder, never on what the caller meant.
bool DeleteFolderTree(const std::string& path, bool files, bool subFolders, bool delayOnFailure);
// Copies a file with its permission bits and modification time; replaces an existing target
// only when overwrite. The copy is written beside the target and renamed into place.
bool ForceCopyFile(const std::string& source, const std::string& target, bool grantAccess,
                   bool overwrite);
// Access is never widened for other users; the call succeeds when the path exists.
bool GrantEveryoneFileAccess(const std::string& path);
bool FileExistsNoDir(const std::string& path);
bool FolderExists(const std::string& path);
// Writes data to path atomically (temporary file, fsync, rename) with the given mode.
bool WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode);
// Reads a whole regular file; false when it is missing or unreadable.
bool ReadWholeFile(const std::string& path, std::string& data);

}  // namespace varnel
