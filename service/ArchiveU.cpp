/*
 * Implements the archive layer: a manager maps type numbers and file extensions to format
 * factories, and TArchive uses it to create a reader for its file. The reader opens the file
 * lazily, on the first listing or extraction, after checking that the path is a regular file.
 * Every failure goes through Fail, which stores a message naming the calling function and returns
 * false.
 */
#include "service/ArchiveU.h"

#include <sys/stat.h>

#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "service/ArchiveCABU.h"

namespace varnel {

namespace {

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

bool IsPlainFileName(const std::string& name) {
  // Works on bytes, so bytes of 0x80 and above, as in UTF-8 names, pass; 255 is the byte limit,
  // not a character limit.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

void TArchiveManager::Register(TArchiveFormat format) {
  // Stored upper case, so ByFileName can compare case-insensitively after upper-casing the file
  // name.
  format.extension = UpperAscii(format.extension);
  formats_.push_back(std::move(format));
}

const TArchiveFormat* TArchiveManager::ByType(int type) const {
  for (const auto& f : formats_)
    if (f.type == type) return &f;
  return nullptr;
}

const TArchiveFormat* TArchiveManager::ByFileName(const std::string& fileName) const {
  std::string upper = UpperAscii(fileName);
  for (const auto& f : formats_) {
    std::string ext = "." + f.extension;
    // The name must be longer than ".EXT": "setup.cab" becomes "SETUP.CAB" and matches ".CAB", but
    // ".cab" alone does not.
    if (upper.size() > ext.size() && upper.compare(upper.size() - ext.size(), ext.size(), ext) == 0)
      return &f;
  }
  return nullptr;
}

const TArchiveManager& TArchiveManager::Default() {
  // Built by a lambda when first called; the static's initialisation happens once even if threads
  // race to it.
  static const TArchiveManager manager = [] {
    TArchiveManager m;
    m.Register({kArchiveCAB, "CAB", "libmspack", NewCABArchive});
    return m;
  }();
  return manager;
}

TArchive::TArchive(std::string fileName, const TArchiveManager& manager)
    : fileName_(std::move(fileName)), manager_(manager) {
  // An unknown extension leaves no reader, and every later call fails until SetArchiveType is
  // used.
  if (const TArchiveFormat* f = manager_.ByFileName(fileName_)) SetArchiveType(f->type);
}

TArchive::~TArchive() = default;

bool TArchive::Fail(const char* function, const std::string& message) {
  error_ = std::string("Internal error in module \"ArchivesClass\": \nFunction \"") + function +
           "\" - " + message;
  return false;
}

bool TArchive::SetArchiveType(int type) {
  const TArchiveFormat* f = manager_.ByType(type);
  if (!f) return Fail("SetArchiveType", "unknown value in parameter AArchiveType!");
  if (!f->factory) return Fail("SetArchiveType", "required ArchiveType is not available!");
  // Replaces any earlier reader, so the new one must be opened again.
  frame_ = f->factory();
  opened_ = false;
  if (!frame_) return Fail("SetArchiveType", "Create Instance of archive error!");
  return true;
}

bool TArchive::Ready(const char* function) {
  if (!frame_) return Fail(function, "Archives Class is not initialized to specific type!");
  if (opened_) return true;
  // Refuses directories and missing paths before libmspack sees them.
  struct stat st {};
  if (::stat(fileName_.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(function, "File \"" + fileName_ + "\" does not exist!");
  std::string error;
  if (!frame_->Open(fileName_, error)) return Fail(function, error);
  opened_ = true;
  return true;
}

bool TArchive::Entries(const char* function, std::vector<TArchiveEntry>& entries) {
  if (!Ready(function)) return false;
  std::string error;
  if (!frame_->List(entries, error)) return Fail(function, error);
  return true;
}

bool TArchive::LoadArchiveEntries(std::vector<TArchiveEntry>& entries) {
  return Entries("LoadArchiveContents", entries);
}

bool TArchive::LoadArchiveContents(std::vector<std::string>* names) {
  // A null list is reported as an error instead of being dereferenced.
  if (!names) return Fail("LoadArchiveContents", "parameter ResFileNames (TStrings) is nil!");
  std::vector<TArchiveEntry> entries;
  if (!LoadArchiveEntries(entries)) return false;
  names->clear();
  for (auto& e : entries) names->push_back(std::move(e.name));
  return true;
}

bool TArchive::DecompressToDir(const std::string& folder, bool grantAccess) {
  if (folder.empty()) return Fail("DecompressToDir", "parameter TargetDit (string) is empty!");
  std::vector<TArchiveEntry> entries;
  if (!Entries("DecompressToDir", entries)) return false;
  // Checked again here: whatever the caller did, nothing is written outside the folder.
  for (const auto& e : entries)
    if (!IsPlainFileName(e.name))
      return Fail("DecompressToDir", "unsafe file name \"" + e.name + "\" in the archive!");
  std::string dir = IncludeTrailingSlash(folder);
  for (const auto& e : entries) {
    std::string error, target = dir + e.name;
    // Clears any existing file first, since Extract replaces the target.
    ForceDeleteFile(target);
    if (!frame_->Extract(e.name, target, error)) return Fail("DecompressToDir", error);
    // Runs only after a successful extraction.
    if (grantAccess) GrantEveryoneFileAccess(target);
  }
  return true;
}

}  // namespace varnel
