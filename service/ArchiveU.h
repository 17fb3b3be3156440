#pragma once
// The program's small archive layer: an archive object that picks its format by the file's
// extension and lists and extracts the files inside. Formats register with a manager by type
// number, extension, the library they need and a factory; CAB (ArchiveCABU) is the only one.
// An archive object belongs to one thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varnel {

struct TArchiveEntry {
  std::string name;  // as stored in the archive
  int64_t size = 0;  // uncompressed bytes
};

// One format's reader. Open is called once before the others.
class TArchiveFrame {
 public:
  virtual ~TArchiveFrame() = default;
  virtual bool Open(const std::string& file, std::string& error) = 0;
  virtual bool List(std::vector<TArchiveEntry>& entries, std::string& error) = 0;
  // Extracts the entry of that name to target (replacing it).
  virtual bool Extract(const std::string& name, const std::string& target, std::string& error) = 0;
};

struct TArchiveFormat {
  int type = 0;
  std::string extension;  // without the dot, upper case
  std::string library;    // what the format needs; linked in, so always present here
  std::function<std::unique_ptr<TArchiveFrame>()> factory;
};

constexpr int kArchiveCAB = 1;

class TArchiveManager {
 public:
  void Register(TArchiveFormat format);
  const TArchiveFormat* ByType(int type) const;
  // The format of a file name's extension (any case), or null.
  const TArchiveFormat* ByFileName(const std::string& fileName) const;
  // The manager with the program's formats (CAB). Built once, never changed afterwards.
  static const TArchiveManager& Default();

 private:
  std::vector<TArchiveFormat> formats_;
};

class TArchive {
 public:
  explicit TArchive(std::string fileName,
                    const TArchiveManager& manager = TArchiveManager::Default());
  ~TArchive();

  // Creates the format's reader; the constructor already did so for a known extension.
  bool SetArchiveType(int type);
  // The names of the files inside (names may be null: then it fails as the design says).
  bool LoadArchiveContents(std::vector<std::string>* names);
  bool LoadArchiveEntries(std::vector<TArchiveEntry>& entries);
  // Extracts every file into folder (existing files are replaced). The entry names must have
  // been checked by the caller; a name with a path part is refused here all the same.
  bool DecompressToDir(const std::string& folder, bool grantAccess);

  // The text of the last failure.
  const std::string& Error() const { return error_; }
  const std::string& FileName() const { return fileName_; }

 private:
  bool Fail(const char* function, const std::string& message);
  bool Ready(const char* function);
  bool Entries(const char* function, std::vector<TArchiveEntry>& entries);

  std::string fileName_;
  const TArchiveManager& manager_;
  std::unique_ptr<TArchiveFrame> frame_;
  bool opened_ = false;
  std::string error_;
};

// True for a name that may become a file in a folder of ours: not empty, not "." or "..", no
// "/", "\\", ":" or control byte, at most 255 bytes. Archive entries and package names from the
// service must pass it before anything is written.
bool IsPlainFileName(const std::string& name);

}  // namespace varnel
