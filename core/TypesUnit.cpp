/*
 * Helpers for the sync records: counts over the server listing tree, tests of where a file or
 * folder lives, attribute letters, and dates held as TDateTime days. Also here are size and number
 * parsing, the comparisons of the local, synced and actual sides that decide the synced states,
 * printable and escaped name forms, and a binary snapshot of a file record. The date helpers all
 * pass through Unix milliseconds, so every way to a time yields the same double. The state
 * functions build on the side comparisons, which build on SameToSecond and the attribute tests.
 */
#include "core/TypesUnit.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/Resources.h"
#include "platform/FileUtil.h"
#include "platform/Unicode.h"

namespace varnel {

// ---- server listing ----

int64_t TVLServerFolder::FileCount() const {
  // Files of this folder plus, recursively, those of every subfolder.
  int64_t n = static_cast<int64_t>(Files.size());
  for (const auto& f : SubFolders) n += f->FileCount();
  return n;
}

int64_t TVLServerFolder::FolderCount() const {
  // Starts at 1 so the folder counts itself; a folder with two empty subfolders gives 3.
  int64_t n = 1;
  for (const auto& f : SubFolders) n += f->FolderCount();
  return n;
}

// ---- record tests ----

namespace {
constexpr std::string_view kCache = ".VarnelCache";
constexpr std::string_view kDeletedCache = ".VarnelCache\\Deleted\\";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}
bool InCachePath(std::string_view path) {
  // A backslash must follow the cache name, so ".VarnelCacheX\a" is outside; the bare name counts
  // as cached only for folders.
  return StartsWithNoCase(path, kCache) && path.size() > kCache.size() && path[kCache.size()] == '\\';
}
}  // namespace

bool IsInCache(const TVLFolder& f) { return SameTextAscii(f.path, kCache) || InCachePath(f.path); }
bool IsInCache(const TVLFile& f) { return InCachePath(f.path); }
// The prefix includes the trailing backslash, so only items below the Deleted folder match.
bool IsInDeletedCache(const TVLFile& f) { return StartsWithNoCase(f.path, kDeletedCache); }

bool IsShellFile(const TVLFile& f) {
  if (!IsSystemItem(f)) return false;
  std::string name = LocalName(f);
  return SameTextAscii(name, "desktop.ini") || SameTextAscii(name, "Thumbs.db");
}

bool DeletedBothSides(const TVLFile& f) {
  // The local side was read and is missing, while the server side counts as deleted by
  // ActualDeleted.
  return f.local.Valid && !f.local.Exists && ActualDeleted(f);
}

bool ExistenceAgrees(const TVLFile& f) {
  // Both sides must have been read; a file missing locally also agrees with a server record marked
  // deleted.
  return f.local.Valid && f.actual.Valid &&
         (f.local.Exists == f.actual.Exists || (!f.local.Exists && ActualDeleted(f)));
}

std::string LastPathPart(std::string_view path) {
  auto pos = path.rfind('\\');
  // Text after the last backslash, or the whole path when there is none.
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string LocalName(const TVLFile& f) {
  // Falls back to the path's last part when the side carries no name.
  return f.local.Name.empty() ? LastPathPart(f.path) : f.local.Name;
}
std::string ActualName(const TVLFile& f) {
  return f.actual.Name.empty() ? LastPathPart(f.path) : f.actual.Name;
}
std::string ActualName(const TVLFolder& f) {
  return f.actual.Name.empty() ? LastPathPart(f.path) : f.actual.Name;
}

// ---- attributes ----

namespace {
struct LetterBit {
  char letter;
  TVLAttrs bit;
};
constexpr LetterBit kLetters[] = {{'R', attrReadOnly}, {'H', attrHidden},    {'S', attrSystem},
                                  {'A', attrArchive},  {'C', attrCompressed}, {'E', attrEncrypted},
                                  {'I', attrNotIndexed}, {'P', attrServerP},  {'L', attrServerL},
                                  {'X', attrServerX},  {'-', attrDeleted},   {'!', attrServerBang}};
}  // namespace

std::string AttrsToLetters(TVLAttrs attrs) {
  std::string out;
  for (const auto& lb : kLetters) {
    bool set = (attrs & lb.bit) != 0;
    // attrNotIndexed is written inverted: 'I' appears when the bit is clear, so the usual set
    // state prints no letter.
    if (lb.bit == attrNotIndexed ? !set : set) out += lb.letter;
  }
  return out;
}

TVLAttrs LettersToAttrs(std::string_view text) {
  // Starts with attrNotIndexed set and clears it on 'I', mirroring AttrsToLetters; unknown letters
  // are ignored, so "RI" gives attrReadOnly without attrNotIndexed.
  TVLAttrs attrs = attrNotIndexed;
  for (const auto& lb : kLetters) {
    if (text.find(lb.letter) == std::string_view::npos) continue;
    if (lb.bit == attrNotIndexed) attrs &= static_cast<TVLAttrs>(~attrNotIndexed);
    else attrs |= lb.bit;
  }
  return attrs;
}

// ---- calendar ----

namespace {

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day ends the year; January and February belong
  // to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March 1 gives 0, January 1 gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Eras of 400 years have 146097 days; the final shift makes the Unix epoch day 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: z = 0 gives the Unix epoch date.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Adds the year back for January and February, undoing the March-based count.
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; EncodeDateTime checks the month before it calls this.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool ParseUInt(std::string_view text, int& value) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts a leading minus, so negatives are rejected here; a '+', spaces or trailing
  // text fail the other tests.
  return ec == std::errc() && p == text.data() + text.size() && value >= 0;
}

}  // namespace

bool EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms_,
                    TDateTime& result) {
  // The day is checked against the month length, so the 29th of February fails outside leap years.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || ms_ < 0 || ms_ > 999)
    return false;
  // Through Unix milliseconds, so every way to a time gives the same double.
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Day 1 after the epoch at one second past midnight gives 86400000 + 1000 = 86401000 ms.
  int64_t ms = ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000LL + ms_;
  result = UnixMillisToDateTime(ms);
  return true;
}

void DecodeDateTime(TDateTime t, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& ms) {
  // Rounds to the nearest millisecond before splitting, so a value a hair below a second boundary
  // does not print a second early.
  auto total = static_cast<int64_t>(std::llround(t * kMsPerDay));
  int64_t days = total / 86400000;
  int64_t rest = total % 86400000;
  // Floor division for negative totals keeps the time of day within 0..86399999.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  // kUnixEpochDays moves from TDateTime day numbers to days since the Unix epoch.
  CivilFromDays(days - static_cast<int64_t>(kUnixEpochDays), year, month, day);
  hour = static_cast<int>(rest / 3600000);
  minute = static_cast<int>(rest / 60000 % 60);
  second = static_cast<int>(rest / 1000 % 60);
  ms = static_cast<int>(rest % 1000);
}

std::string FormatServerTime(TDateTime t) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(t, y, mo, d, h, mi, s, ms);
  char buf[40];
  // yyyymmdd, then the time with an unpadded hour, so hour 7 prints as "7:05:09".
  std::snprintf(buf, sizeof buf, "%04d%02d%02d %d:%02d:%02d", y, mo, d, h, mi, s);
  return buf;
}

TDateTime ParseServerTime(std::string_view text) {
  int y, mo, d, h, mi, s;
  if (text.size() < 10 || !ParseUInt(text.substr(0, 4), y) || !ParseUInt(text.substr(4, 2), mo) ||
      !ParseUInt(text.substr(6, 2), d))
    return 0;
  // Index 8, the separator, is not checked; the time from index 9 is h:mm:ss with any number of
  // digits per field.
  std::string_view time = text.substr(9);
  auto c1 = time.find(':');
  auto c2 = c1 == std::string_view::npos ? c1 : time.find(':', c1 + 1);
  if (c2 == std::string_view::npos || !ParseUInt(time.substr(0, c1), h) ||
      !ParseUInt(time.substr(c1 + 1, c2 - c1 - 1), mi) || !ParseUInt(time.substr(c2 + 1), s))
    return 0;
  TDateTime result = 0;
  // Any malformed or out-of-range text gives 0, which cannot be told apart from a zero time.
  return EncodeDateTime(y, mo, d, h, mi, s, 0, result) ? result : 0;
}

// The first eight characters, the yyyymmdd part of FormatServerTime.
std::string FormatDateKey(TDateTime t) { return FormatServerTime(t).substr(0, 8); }

TDateTime ParseDateKey(std::string_view text) {
  int y, mo, d;
  if (text.size() < 8 || !ParseUInt(text.substr(0, 4), y) || !ParseUInt(text.substr(4, 2), mo) ||
      !ParseUInt(text.substr(6, 2), d))
    return 0;
  TDateTime result = 0;
  return EncodeDateTime(y, mo, d, 0, 0, 0, 0, result) ? result : 0;
}

bool SameToSecond(TDateTime a, TDateTime b) {
  // 1.0 is one day, so values this far apart cannot print alike. Otherwise equal values, or values
  // that print to the same second after millisecond rounding, count as the same.
  if (std::fabs(a - b) >= 1.0) return false;
  return a == b || FormatServerTime(a) == FormatServerTime(b);
}

// ---- sizes ----

std::string FormatSize(int64_t bytes) {
  if (bytes < 0) return {};
  static const char* const kUnits[] = {"B", "KB", "MB", "GB"};
  double v = static_cast<double>(bytes);
  int unit = 0;
  // Stops at GB, so bigger sizes show as many GB; 1536 gives "1.5 KB".
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

bool ParseWholeInt(std::string_view text, int64_t& value) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  // Empty text and trailing characters fail; from_chars also rejects a leading '+'.
  return !text.empty() && ec == std::errc() && p == end;
}

int64_t StrToInt64Def(const std::string& text, int64_t fallback) {
  try {
    size_t used = 0;
    int64_t v = std::stoll(text, &used);
    // stoll skips leading whitespace and takes a sign; trailing characters give the fallback, and
    // so do out-of-range or non-numeric texts through the caught exception.
    return used == text.size() ? v : fallback;
  } catch (...) {
    return fallback;
  }
}

double ParseAmount(std::string_view text) {
  double v = 0;
  if (text.empty()) return 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // An infinity or NaN spelled out in the text also gives 0.
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return 0;
  return v;
}

bool SaveResourceToFile(const std::string& resourceName, const std::string& fileName) {
  auto res = FindResource(resourceName);
  // False when the resource is unknown or the atomic write fails; the file gets mode 0644.
  return res && WriteFileAtomic(fileName, std::string(*res), 0644);
}

// ---- comparisons ----

bool SameFileContent(const TVLFileInfo& a, const TVLFileInfo& b) {
  // Content only: read and existence flags, size and MD5; times, attributes and name are ignored.
  return a.Valid == b.Valid && a.Exists == b.Exists && a.Size == b.Size && a.Md5 == b.Md5;
}

static bool SameAttrs(TVLAttrs a, TVLAttrs b, bool strict) {
  // The non-strict form leaves the choice of compared bits to SameComparableAttrs.
  return strict ? a == b : SameComparableAttrs(a, b);
}

bool SameFileMetadata(const TVLFileInfo& a, const TVLFileInfo& b, bool strict) {
  return SameToSecond(a.Modified, b.Modified) && SameToSecond(a.Created, b.Created) &&
         SameAttrs(a.Attrs, b.Attrs, strict) && a.Name == b.Name;
}

bool SameFolderMetadata(const TVLFolderInfo& a, const TVLFolderInfo& b, bool strict) {
  return SameToSecond(a.Created, b.Created) && SameAttrs(a.Attrs, b.Attrs, strict) &&
         a.Name == b.Name;
}

bool SameFileSide(const TVLFileInfo& a, const TVLFileInfo& b, bool strict) {
  if (!a.Valid && !b.Valid) return true;
  // Strict comparison, or an existing a, needs both sides read and equal in content and metadata.
  if (strict || a.Exists) {
    return a.Valid && b.Valid && a.Exists == b.Exists && a.Md5 == b.Md5 && a.Size == b.Size &&
           SameFileMetadata(a, b, strict);
  }
  // Non-strict with a missing: b only has to be read and missing too.
  return a.Valid && b.Valid && !b.Exists;
}

bool SameFolderSide(const TVLFolderInfo& a, const TVLFolderInfo& b, bool strict) {
  if (!a.Valid && !b.Valid) return true;
  if (strict || a.Exists)
    return a.Valid && b.Valid && a.Exists == b.Exists && SameFolderMetadata(a, b, strict);
  return a.Valid && b.Valid && !b.Exists;
}

// ---- synced states ----

TVLSyncedState GetFileSyncedState(const TVLFile& f, bool folderSync) {
  if (IsSystemItem(f) || IsInCache(f)) return ssNotSynced;
  // The result when the sides do not agree. It is still syncing while the server syncs and the
  // local copy is absent. Otherwise it is unknown inside a synced folder and not synced outside
  // one.
  TVLSyncedState base = (f.state == ssServerSyncing && !Present(f.local)) ? ssServerSyncing
                        : folderSync                                      ? ssUnknown
                                                                          : ssNotSynced;
  // All three sides must have been read before they can agree.
  if (!f.local.Valid || !f.synced.Valid || !f.actual.Valid) return base;
  // Three ways to agree. The file may be missing everywhere. It may be missing locally while
  // synced and actual are both deleted on the server with the same content. Or it may be present
  // locally, with local matching synced loosely, synced matching actual strictly, and the server
  // copy not deleted.
  bool agree =
      (!f.local.Exists && !f.synced.Exists && !f.actual.Exists) ||
      (!f.local.Exists && DeletedOnServer(f.synced) && DeletedOnServer(f.actual) &&
       SameFileContent(f.synced, f.actual)) ||
      (f.local.Exists && SameFileSide(f.local, f.synced, false) &&
       SameFileSide(f.synced, f.actual, true) && !DeletedOnServer(f.actual));
  if (!agree) return base;
  // Agreement counts as synced only inside a synced folder.
  return folderSync ? ssSynced : ssNotSynced;
}

TVLSyncedState GetFolderSyncedState(const TVLFolder& f) {
  if (IsSystemItem(f) || IsInCache(f)) return ssNotSynced;
  TVLSyncedState base = (f.state == ssServerSyncing && !Present(f.local)) ? ssServerSyncing
                        : f.sync                                          ? ssUnknown
                                                                          : ssNotSynced;
  if (!f.local.Valid || !f.synced.Valid || !f.actual.Valid) return base;
  bool agree = (!f.local.Exists && !f.synced.Exists && !f.actual.Exists) ||
               (!f.local.Exists && DeletedOnServer(f.synced) && DeletedOnServer(f.actual)) ||
               (f.local.Exists && SameFolderSide(f.local, f.synced, false) &&
                SameFolderSide(f.synced, f.actual, true) && !DeletedOnServer(f.actual));
  if (!agree) return base;
  return f.sync ? ssSynced : ssNotSynced;
}

TVLSyncedState GetFolderContentState(const TVLFolder& folder,
                                     const std::vector<TVLFolder>& childFolders,
                                     const std::vector<TVLFile>& files) {
  auto open = [](TVLSyncedState s) { return s == ssUnknown || s == ssServerSyncing; };
  for (const auto& c : childFolders) {
    // Entries unread on both the local and the actual side are skipped. Any child folder whose own
    // state or content state is still open makes the result unknown.
    if (!c.local.Valid && !c.actual.Valid) continue;
    if (open(c.state) || open(c.contentState)) return ssUnknown;
  }
  for (const auto& f : files) {
    if (!f.local.Valid && !f.actual.Valid) continue;
    if (open(f.state)) return ssUnknown;
  }
  // With nothing open, the result follows the folder's sync flag; an empty folder ends here too.
  return folder.sync ? ssSynced : ssNotSynced;
}

// ---- printable forms ----

std::string FileInfoToText(const TVLFileInfo& s) {
  // to_string of a bool prints 1 or 0, so a side that was read but is missing starts with "10".
  return std::to_string(s.Valid) + std::to_string(s.Exists) + " " + s.Md5 + " " +
         std::to_string(s.Size) + " " + AttrsToLetters(s.Attrs) + " " + FormatServerTime(s.Created) +
         " " + FormatServerTime(s.Modified) + " \"" + s.Name + "\"";
}

std::string FolderInfoToText(const TVLFolderInfo& s) {
  return std::to_string(s.Valid) + std::to_string(s.Exists) + " " + AttrsToLetters(s.Attrs) + " " +
         FormatServerTime(s.Created) + " \"" + s.Name + "\"";
}

std::string FileToText(const TVLFile& f) {
  return "ID:" + std::to_string(f.id) + " RID:" + std::to_string(f.rootId) +
         " PID:" + std::to_string(f.parentId) + " PATH:\"" + f.path + "\" " +
         std::to_string(f.state) + " " + FormatServerTime(f.serverModified) +
         " L: " + FileInfoToText(f.local) + " S: " + FileInfoToText(f.synced) +
         " A: " + FileInfoToText(f.actual);
}

std::string FolderToText(const TVLFolder& f) {
  return "ID:" + std::to_string(f.id) + " RID:" + std::to_string(f.rootId) +
         " PID:" + std::to_string(f.parentId) + " PATH:\"" + f.path + "\" " +
         std::to_string(f.sync) + std::to_string(f.state) + std::to_string(f.contentState) +
         " L: " + FolderInfoToText(f.local) + " S: " + FolderInfoToText(f.synced) +
         " A: " + FolderInfoToText(f.actual);
}

// ---- name forms ----

namespace {
const char kHex[] = "0123456789ABCDEF";
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool IsSevenForbidden(unsigned char c) {
  return c == '"' || c == '*' || c == '/' || c == '<' || c == '>' || c == '?' || c == '|';
}
}  // namespace

std::string ServerToLocalName(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '?' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      // "?hh" decodes to one byte; invalid hex becomes a space and still consumes both characters,
      // and a '?' with fewer than two characters after it is copied as is.
      bytes += (hi < 0 || lo < 0) ? ' ' : static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    // Decoded control bytes and the seven forbidden characters become "%$" plus two hex digits, so
    // '*' becomes "%$2A".
    if (c < 32 || IsSevenForbidden(c)) {
      out += "%$";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string LocalToServerName(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only "%$hh" codes for bytes this scheme escapes, plus ':' and '\\', are decoded; any other
    // "%$" sequence stays as typed text.
    if (text[i] == '%' && i + 3 < text.size() && text[i + 1] == '$') {
      int hi = HexValue(text[i + 2]), lo = HexValue(text[i + 3]);
      if (hi >= 0 && lo >= 0) {
        auto c = static_cast<unsigned char>(hi * 16 + lo);
        if (c < 32 || IsSevenForbidden(c) || c == ':' || c == '\\') {
          bytes += static_cast<char>(c);
          i += 3;
          continue;
        }
      }
    }
    bytes += text[i];
  }
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    // Re-encodes in the server form that ServerToLocalName reads, so local "a%$2Ab" becomes
    // "a?2Ab"; decoded ':' and '\\' pass through unescaped.
    if (c < 32 || IsSevenForbidden(c)) {
      out += '?';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---- snapshot ----

namespace {

class Writer {
 public:
  template <typename T>
  void Put(T v) {
    unsigned char b[sizeof(T)];
    // Raw host byte order, so the stream is little-endian only on a little-endian host.
    std::memcpy(b, &v, sizeof(T));  // little-endian host
    out.append(reinterpret_cast<char*>(b), sizeof(T));
  }
  void Units(const std::u16string& units) {
    // The length prefix counts UTF-16 units, not bytes.
    Put<int32_t>(static_cast<int32_t>(units.size()));
    for (char16_t u : units) Put<uint16_t>(u);
  }
  void Text(const std::string& utf8) { Units(Utf8ToUtf16(utf8)); }
  // A byte string as text: each byte one code unit.
  void Bytes(const std::string& bytes) {
    std::u16string units;
    units.reserve(bytes.size());
    for (unsigned char c : bytes) units += static_cast<char16_t>(c);
    Units(units);
  }
  std::string out;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <typename T>
  bool Get(T& v) {
    // pos_ never passes the end, so the subtraction cannot wrap.
    if (in_.size() - pos_ < sizeof(T)) return false;
    std::memcpy(&v, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool Units(std::u16string& units) {
    int32_t n = 0;
    // The count is checked against the bytes left before resize, so a corrupt length fails at once
    // and the Get calls in the loop cannot run short.
    if (!Get(n) || n < 0 || static_cast<size_t>(n) > (in_.size() - pos_) / 2) return false;
    units.resize(static_cast<size_t>(n));
    for (auto& u : units) {
      uint16_t v = 0;
      Get(v);
      u = v;
    }
    return true;
  }
  bool Text(std::string& utf8) {
    std::u16string units;
    if (!Units(units)) return false;
    utf8 = Utf16ToUtf8(units);
    return true;
  }
  bool Bytes(std::string& bytes) {
    std::u16string units;
    if (!Units(units)) return false;
    bytes.clear();
    for (char16_t u : units) {
      // Writer::Bytes only writes units up to 0xFF, so a larger unit rejects the data.
      if (u > 0xFF) return false;
      bytes += static_cast<char>(u);
    }
    return true;
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

std::string SnapshotSide(const TVLFileInfo& s) {
  Writer w;
  // Side format version 2; it differs from version 1 by the trailing name.
  w.Put<uint16_t>(2);
  w.Put<uint8_t>(s.Valid);
  w.Put<uint8_t>(s.Exists);
  w.Text(s.Md5);
  w.Put<int64_t>(s.Size);
  w.Put<uint64_t>(s.Attrs);
  w.Put<double>(s.Created);
  w.Put<double>(s.Modified);
  w.Text(s.Name);
  return w.out;
}

bool RestoreSide(std::string_view bytes, TVLFileInfo& s) {
  Reader r(bytes);
  uint16_t version = 0;
  uint8_t valid = 0, exists = 0;
  uint64_t attrs = 0;
  // Both side versions are accepted; they share every field up to Modified.
  if (!r.Get(version) || (version != 1 && version != 2)) return false;
  if (!r.Get(valid) || !r.Get(exists) || !r.Text(s.Md5) || !r.Get(s.Size) || !r.Get(attrs) ||
      !r.Get(s.Created) || !r.Get(s.Modified))
    return false;
  s.Valid = valid != 0;
  s.Exists = exists != 0;
  s.Attrs = static_cast<TVLAttrs>(attrs);
  s.Name.clear();
  // Version 1 data ends after Modified and leaves Name empty; version 2 needs the name text to be
  // present.
  return version == 1 || r.Text(s.Name);
}

}  // namespace

std::string SnapshotFile(const TVLFile& f) {
  Writer w;
  // Record version, separate from the side version inside each blob.
  w.Put<uint16_t>(1);
  w.Put<int32_t>(f.id);
  w.Put<int32_t>(f.rootId);
  w.Put<int32_t>(f.parentId);
  w.Text(f.path);
  w.Put<uint8_t>(f.state);
  // Each side is nested as its own versioned blob, stored as a byte string.
  w.Bytes(SnapshotSide(f.local));
  w.Bytes(SnapshotSide(f.synced));
  w.Bytes(SnapshotSide(f.actual));
  w.Put<double>(f.serverModified);
  return w.out;
}

bool RestoreFile(std::string_view snapshot, TVLFile& file) {
  try {
    Reader r(snapshot);
    // Fills a local record, so the caller's file is untouched on any failure, including exceptions
    // such as a failed allocation.
    TVLFile f;
    uint16_t version = 0;
    uint8_t state = 0;
    std::string l, s, a;
    if (!r.Get(version) || version != 1) return false;
    if (!r.Get(f.id) || !r.Get(f.rootId) || !r.Get(f.parentId) || !r.Text(f.path) ||
        !r.Get(state) || !r.Bytes(l) || !r.Bytes(s) || !r.Bytes(a) || !r.Get(f.serverModified))
      return false;
    if (!RestoreSide(l, f.local) || !RestoreSide(s, f.synced) || !RestoreSide(a, f.actual))
      return false;
    f.state = static_cast<TVLSyncedState>(state);
    // Assigned only after every field and all three sides have parsed.
    file = std::move(f);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace varnel
