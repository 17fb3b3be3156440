#pragma once
// The records every part of the engine passes around: a file and a folder with their three
// sides (local disk, last agreed state, server), the saved transfer, the server listing
// objects, the attribute set, and the conversions that go with them. Plain values: copy them
// between threads freely. Strings are UTF-8.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/DateTimeU.h"

namespace varnel {

enum TVLSyncedState : uint8_t {
  ssUnknown = 0,
  ssSynced = 1,
  ssManualSynced = 2,
  ssNotSynced = 3,
  ssServerSyncing = 4,
};

// Item attribute bits. The seven low bits mirror the local file system; the rest come from
// the server only.
using TVLAttrs = uint16_t;
constexpr TVLAttrs attrArchive = 0x0001;
constexpr TVLAttrs attrReadOnly = 0x0002;
constexpr TVLAttrs attrHidden = 0x0004;
constexpr TVLAttrs attrSystem = 0x0008;
constexpr TVLAttrs attrCompressed = 0x0010;
constexpr TVLAttrs attrEncrypted = 0x0020;
constexpr TVLAttrs attrNotIndexed = 0x0040;
constexpr TVLAttrs attrDeleted = 0x0080;  // in the server's recycle bin
constexpr TVLAttrs attrServerP = 0x0100;
constexpr TVLAttrs attrServerL = 0x0200;
constexpr TVLAttrs attrServerX = 0x0400;
constexpr TVLAttrs attrServerBang = 0x0800;
constexpr TVLAttrs kComparableAttrs = 0x7F;

// The MD5 of zero bytes, in the form of TVLFileInfo::Md5: an empty file needs no digest pass.
inline constexpr char kEmptyMD5[] = "D41D8CD98F00B204E9800998ECF8427E";

struct TVLFileInfo {
  bool Valid = false;
  bool Exists = false;
  std::string Md5;  // 32 upper-case hex digits; empty while not computed
  int64_t Size = 0;
  TVLAttrs Attrs = 0;
  TDateTime Created = 0;
  TDateTime Modified = 0;
  std::string Name;  // may be empty: see LocalName
  bool operator==(const TVLFileInfo&) const = default;
};

struct TVLFolderInfo {
  bool Valid = false;
  bool Exists = false;
  TVLAttrs Attrs = 0;
  TDateTime Created = 0;
  std::string Name;
  bool operator==(const TVLFolderInfo&) const = default;
};

struct TVLFile {
  int32_t id = 0;
  int32_t rootId = 0;
  int32_t parentId = 0;
  std::string path;  // relative, backslash-separated, no leading or trailing backslash
  TVLSyncedState state = ssUnknown;
  TVLFileInfo local, synced, actual;
  TDateTime serverModified = 0;
  bool operator==(const TVLFile&) const = default;
};

struct TVLFolder {
  int32_t id = 0;
  int32_t rootId = 0;
  int32_t parentId = 0;  // -1 for the storage folder itself
  std::string path;      // empty for the storage folder
  bool sync = false;
  TVLSyncedState state = ssUnknown;
  TVLSyncedState contentState = ssUnknown;
  TVLFolderInfo local, synced, actual;
  bool operator==(const TVLFolder&) const = default;
};

struct TVLTransfer {
  int32_t fileId = 0;
  std::string transferId;
  uint8_t transferType = 0;
  int64_t position = 0;
  TDateTime modified = 0;
  std::string info;  // SnapshotFile of the record when saved (bytes)
  bool operator==(const TVLTransfer&) const = default;
};

// The server's listing, built by the content merge and freed with its root. A file's path is
// its folder's Path and its Info.Name (not kept for each of a listing's many files).
struct TVLServerFile {
  TDateTime ServerModified = 0;
  TVLFileInfo Info;
};

struct TVLServerFolder {
  virtual ~TVLServerFolder() = default;
  std::string Path;
  bool InScope = false, Complete = false, Changed = false, SubtreeChanged = false;  // merge flags
  // Sub-folders below the listing's depth bound were left out: the ones the listing does not
  // name are not taken as gone.
  bool Cut = false;
  TVLFolderInfo Info;
  std::vector<std::unique_ptr<TVLServerFolder>> SubFolders;
  std::vector<std::unique_ptr<TVLServerFile>> Files;
  // Files here and in every sub-folder.
  int64_t FileCount() const;
  // 1 plus the FolderCount of each sub-folder.
  int64_t FolderCount() const;
};

struct TVLServerStorage : TVLServerFolder {
  std::string StorageName;  // "DEFAULT:" for the user's storage
};

// ---- side and record tests ----
template <typename Side>
bool Present(const Side& s) { return s.Valid && s.Exists; }
template <typename Side>
bool DeletedOnServer(const Side& s) { return Present(s) && (s.Attrs & attrDeleted); }
template <typename Item>
bool LocalExists(const Item& i) { return Present(i.local); }
template <typename Item>
bool ActualExists(const Item& i) { return Present(i.actual); }
template <typename Item>
bool ActualDeleted(const Item& i) { return DeletedOnServer(i.actual); }
template <typename Item>
bool ActualLive(const Item& i) { return ActualExists(i) && !DeletedOnServer(i.actual); }
template <typename Item>
bool ExistsAnywhere(const Item& i) { return LocalExists(i) || ActualExists(i); }
template <typename Item>
bool IsSystemItem(const Item& i) {
  return (Present(i.local) && (i.local.Attrs & attrSystem)) ||
         (Present(i.actual) && (i.actual.Attrs & attrSystem));
}
inline bool IsRoot(const TVLFolder& f) { return f.parentId == -1; }
bool IsInCache(const TVLFolder& f);
bool IsInCache(const TVLFile& f);
bool IsInDeletedCache(const TVLFile& f);
template <typename Item>
bool IsVisibleItem(const Item& i) { return ExistsAnywhere(i) && !IsInCache(i); }
bool IsShellFile(const TVLFile& f);
template <typename Item>
bool IsStateOpen(const Item& i) {
  return i.state != ssSynced && i.state != ssManualSynced && i.state != ssNotSynced;
}
bool DeletedBothSides(const TVLFile& f);
bool ExistenceAgrees(const TVLFile& f);

// Last part of a backslash-separated path.
std::string LastPathPart(std::string_view path);
std::string LocalName(const TVLFile& f);
std::string ActualName(const TVLFile& f);
std::string ActualName(const TVLFolder& f);

// ---- attributes ----
std::string AttrsToLetters(TVLAttrs attrs);
TVLAttrs LettersToAttrs(std::string_view text);
inline TVLAttrs ComparableAttrs(TVLAttrs a) { return a & kComparableAttrs; }
inline void MergeComparableAttrs(TVLAttrs& target, TVLAttrs source) {
  target = static_cast<TVLAttrs>((target & ~kComparableAttrs) | (source & kComparableAttrs));
}
inline bool SameComparableAttrs(TVLAttrs a, TVLAttrs b) {
  return ComparableAttrs(a) == ComparableAttrs(b);
}

// ---- time texts (UTC) ----
// "yyyymmdd h:nn:ss" (hour without a leading zero).
std::string FormatServerTime(TDateTime t);
// 0 on any error.
TDateTime ParseServerTime(std::string_view text);
std::string FormatDateKey(TDateTime t);
TDateTime ParseDateKey(std::string_view text);
bool SameToSecond(TDateTime a, TDateTime b);
// Calendar helpers; false when the date or time does not exist.
bool EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms,
                    TDateTime& result);
void DecodeDateTime(TDateTime t, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& ms);

// ---- sizes and amounts ----
// "1.5 KB"; empty for a negative value.
std::string FormatSize(int64_t bytes);
// A decimal number with "." and no thousands separator; 0 when the text is no number.
double ParseAmount(std::string_view text);
// A decimal integer (optional '-', no blanks) that must fill the whole, non-empty text.
bool ParseWholeInt(std::string_view text, int64_t& value);
// A whole decimal number (std::stoll rules: leading blanks and a sign allowed) that must use
// the whole text; fallback otherwise.
int64_t StrToInt64Def(const std::string& text, int64_t fallback);
bool SaveResourceToFile(const std::string& resourceName, const std::string& fileName);

// ---- side comparisons ----
bool SameFileContent(const TVLFileInfo& a, const TVLFileInfo& b);
bool SameFileMetadata(const TVLFileInfo& a, const TVLFileInfo& b, bool strict);
bool SameFolderMetadata(const TVLFolderInfo& a, const TVLFolderInfo& b, bool strict);
bool SameFileSide(const TVLFileInfo& a, const TVLFileInfo& b, bool strict);
bool SameFolderSide(const TVLFolderInfo& a, const TVLFolderInfo& b, bool strict);

// ---- synced states ----
TVLSyncedState GetFileSyncedState(const TVLFile& file, bool folderSync);
TVLSyncedState GetFolderSyncedState(const TVLFolder& folder);
TVLSyncedState GetFolderContentState(const TVLFolder& folder,
                                     const std::vector<TVLFolder>& childFolders,
                                     const std::vector<TVLFile>& files);

// ---- printable forms ----
std::string FileInfoToText(const TVLFileInfo& s);
std::string FolderInfoToText(const TVLFolderInfo& s);
std::string FileToText(const TVLFile& f);
std::string FolderToText(const TVLFolder& f);

// ---- name forms ----
std::string ServerToLocalName(std::string_view text);
std::string LocalToServerName(std::string_view text);

// ---- file snapshot ----
// Bytes, little-endian; nested texts are a 32-bit count of UTF-16 code units and the units.
// The byte string is carried as it is; every byte round-trips.
std::string SnapshotFile(const TVLFile& file);
bool RestoreFile(std::string_view snapshot, TVLFile& file);

}  // namespace varnel
