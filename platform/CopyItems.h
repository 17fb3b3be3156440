#pragma once
// Copying files and whole folder trees into a folder, with progress and cancel: what the
// user's "add files" into the storage folder does. Any thread; the progress sink is called on
// the copying thread.
//
// Never replaces anything: an item whose name is taken in the target folder is copied under
// the first free name of the form "name (2).ext", "name (3).ext", ... (new files are created
// with O_EXCL, so a name taken meanwhile is never overwritten either). Symbolic links, fifos,
// sockets and devices are skipped, never followed or opened, at every level; the sources
// given are taken as they are named (a link given as a source is skipped too).
// An item that fails or is cancelled half way is taken away again, as far as this copy made it
// (what someone else put into its folders meanwhile stays); items finished before it stay.
#include <cstdint>
#include <string>
#include <vector>

namespace varnel {

class ICopyProgress {
 public:
  virtual ~ICopyProgress() = default;
  // bytes done of total so far, the item being copied (its source path). Answer false to
  // cancel: the copy stops as soon as it can.
  virtual bool Progress(int64_t done, int64_t total, const std::string& current) = 0;
};

struct TCopyResult {
  bool Ok = false;         // every source copied (skipped special items do not count against it)
  bool Cancelled = false;  // stopped by the progress sink
  std::string Error;       // the first failure
  std::vector<std::string> Copied;   // full target paths of the top-level items copied
  std::vector<std::string> Skipped;  // links and special items left out (source paths)
};

// Copies every source (absolute path of a file or folder) into targetFolder.
TCopyResult CopyIntoFolder(const std::vector<std::string>& sources, const std::string& targetFolder,
                           ICopyProgress* progress);

// Bytes of a file, or of every regular file below a folder (links and special items count 0,
// and are not followed); -1 when the path cannot be read.
int64_t ItemBytes(const std::string& path);

// "name (index).ext" (index 1: the name itself); a leading dot is no extension.
std::string IndexedName(const std::string& name, int index);

}  // namespace varnel
