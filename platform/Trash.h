#pragma once
// Moving files and folder trees to the user's trash, the freedesktop.org way, so a delete the
// user asked for can be undone from the desktop's trash view. Any thread.
//
// The item is renamed into "<trash>/files/<name>" after "<trash>/info/<name>.trashinfo" has been
// created with O_EXCL (the name is taken by the info file first, so two callers never pick the
// same one). The trash is $XDG_DATA_HOME/Trash (default ~/.local/share/Trash) when it lies on the
// item's file system; otherwise "$topdir/.Trash-$uid" at the top of the item's mount. When
// neither can take the item by a rename, nothing is done and the call fails: an item is never
// copied and deleted, and never deleted without landing in a trash.
//
// Links: the path's last component is moved as it is (a link goes to the trash as a link);
// nothing below it is followed.
//
// excludedRoot (the storage folder): a trash at or below it is never used, nor created, since
// the sync would carry what lands there back to the server. Paths are compared resolved.
#include <string>

namespace varnel {

struct TTrashResult {
  bool Ok = false;
  std::string Error;      // the reason, for the log and the user, when not Ok
  std::string TrashedAs;  // full path inside the trash's files/ folder, when Ok
};

// path: an absolute path of an existing file, folder or link; excludedRoot: "" for none.
TTrashResult MoveToTrash(const std::string& path, const std::string& excludedRoot = {});

// The percent-encoding of the Path key of a .trashinfo file (RFC 2396 style, "/" kept).
std::string TrashPathEncode(const std::string& path);

// The user's home trash folder ($XDG_DATA_HOME/Trash or ~/.local/share/Trash), no trailing "/".
std::string HomeTrashFolder();

}  // namespace varnel
