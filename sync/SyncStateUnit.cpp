/*
 * Turns a folder or file record into short letter codes and looks them up in two fixed tables to
 * pick the one action that reconciles it. BuildCode gives the record's three sides one letter
 * each; files run it twice, once over content with upper-case letters and once over metadata with
 * lower-case letters and "x". The tables are std::maps built once from kFolderRules and
 * kFileRules. Resolve then settles the marker row by whether the synced side is valid.
 * GetFolderSyncAction and GetFileSyncAction chain building, lookup and logging.
 */
#include "sync/SyncStateUnit.h"

#include <map>
#include <utility>

#include "core/LogUnit.h"

namespace varnel {

namespace {

// "000" is decided by whether the synced side is known, not by a fixed kind.
constexpr TVLActionKind kBySyncedValid = static_cast<TVLActionKind>(0xFF);

// One folder row: a three-letter code and its action, or the marker that Resolve replaces.
struct TFolderRule {
  const char* code;
  TVLActionKind kind;
};

// Three columns, as the table is read: every code the builder can produce.
constexpr TFolderRule kFolderRules[] = {
    {"000", kBySyncedValid},      {"0xx", akNone},              {"ab0", akLocalDeleteFolder},
    {"00a", akLocalCreateFolder}, {"a00", akUploadFolder},      {"aba", akDBSyncFolder},
    {"00x", akDBSyncFolder},      {"a0a", akDBSyncFolder},      {"abb", akUpdateFolder},
    {"0a0", akDBSyncFolder},      {"a0b", akLocalUpdateFolder}, {"abc", akLocalUpdateFolder},
    {"0aa", akDeleteFolder},      {"a0x", akUpdateFolder},      {"abx", akLocalDeleteFolder},
    {"0ab", akLocalCreateFolder}, {"aa0", akLocalDeleteFolder}, {"ax0", akUploadFolder},
    {"0ax", akDBSyncFolder},      {"aaa", akNone},              {"axa", akDBSyncFolder},
    {"0x0", akDBSyncFolder},      {"aab", akLocalUpdateFolder}, {"axb", akLocalUpdateFolder},
    {"0xa", akLocalCreateFolder}, {"aax", akLocalDeleteFolder}, {"axx", akUpdateFolder},
};

// One row per content code and action; FileTable turns each metadata code in the list into a map
// key of its own.
struct TFileRule {
  const char* content;
  const char* metadata;  // the metadata codes that share the action, blank-separated
  TVLActionKind kind;
};

// One line per content code and action: every pair the builder can produce.
constexpr TFileRule kFileRules[] = {
    {"000", "000", kBySyncedValid},
    {"00A", "00a", akDownloadFile},
    {"00A", "00x", akDBSyncFile},
    {"0A0", "0a0 0x0", akDBSyncFile},
    {"0AA", "0aa 0ab", akDeleteFile},
    {"0AA", "0ax", akDBSyncFile},
    {"0AA", "0xa", akDownloadFile},
    {"0AA", "0xx", akNone},
    {"0AB", "0aa 0ab 0xa", akDownloadFile},
    {"0AB", "0ax 0xx", akDBSyncFile},
    {"A00", "a00", akUploadFile},
    {"A0A", "a0a", akDBSyncFile},
    {"A0A", "a0b", akLocalUpdateFile},
    {"A0A", "a0x", akUpdateFile},
    {"A0B", "a0a a0b", akLocalFileConflict},
    {"A0B", "a0x", akUploadFile},
    {"AA0", "aa0", akLocalDeleteFile},
    {"AA0", "ab0 ax0", akUploadFile},
    {"AAA", "aaa", akNone},
    {"AAA", "aab abc axb", akLocalUpdateFile},
    {"AAA", "aax abx", akLocalDeleteFile},
    {"AAA", "aba axa", akDBSyncFile},
    {"AAA", "abb axx", akUpdateFile},
    {"AAB", "aax abx", akLocalDeleteFile},
    {"AAB", "axx", akUploadFile},
    {"AAB", "aaa aab aba abb abc axa axb", akDownloadFile},
    {"AB0", "aa0 ab0 ax0", akUploadFile},
    {"ABA", "aaa aba axa", akDBSyncFile},
    {"ABA", "aab abc axb", akLocalUpdateFile},
    {"ABA", "aax abb abx axx", akUpdateFile},
    {"ABB", "aaa aab aax aba abb abc abx axa axb axx", akUploadFile},
    {"ABC", "aax abx axx", akUploadFile},
    {"ABC", "aaa aab aba abb abc axa axb", akLocalFileConflict},
};

// The static map is built on the first call only; the language makes concurrent first calls wait
// for that one build. std::less<> lets find take a std::string_view without building a
// std::string.
const std::map<std::string, TVLActionKind, std::less<>>& FolderTable() {
  static const auto table = [] {
    std::map<std::string, TVLActionKind, std::less<>> m;
    // emplace keeps the first row if a code were given twice.
    for (const auto& r : kFolderRules) m.emplace(r.code, r.kind);
    return m;
  }();
  return table;
}

// Keyed by the six letters, content code first.
const std::map<std::string, TVLActionKind, std::less<>>& FileTable() {
  static const auto table = [] {
    std::map<std::string, TVLActionKind, std::less<>> m;
    for (const auto& r : kFileRules) {
      std::string_view list = r.metadata;
      // The list is read in steps of four, three letters and a blank. For example, "AAA" with "aab
      // abc axb" gives the keys "AAAaab", "AAAabc" and "AAAaxb", all akLocalUpdateFile; the last
      // code needs no trailing blank since at then passes the list's size.
      for (size_t at = 0; at < list.size(); at += 4) m.emplace(std::string(r.content).append(list.substr(at, 3)), r.kind);
    }
    return m;
  }();
  return table;
}

// Only the marker row is changed. "000" with a valid synced side gives akNone; without one it
// gives the caller's DB-sync kind (akDBSyncFolder or akDBSyncFile).
TVLActionKind Resolve(TVLActionKind kind, bool syncedValid, TVLActionKind dbSync) {
  if (kind != kBySyncedValid) return kind;
  return syncedValid ? akNone : dbSync;
}

// The letters of one code. differs(x, y, strict) compares two sides the way the code asks;
// withX: the code marks sides deleted on the server with "x".
template <typename Side, typename Differs>
std::string BuildCode(const Side& local, const Side& synced, const Side& actual, bool withX,
                      char first, Differs differs) {
  // With nothing known of the local or the actual side, the result is an empty code, which the Get
  // functions answer with akNone.
  if (!local.Valid && !actual.Valid) return {};
  const char a = first, b = static_cast<char>(first + 1), c = static_cast<char>(first + 2);
  // Only the synced and actual sides can be "x"; l is built without present, so the local letter
  // is only a or 0.
  auto present = [&](const Side& s) { return withX && DeletedOnServer(s) ? 'x' : a; };
  char l = local.Exists ? a : '0';
  char s = Present(synced) ? present(synced) : '0';
  char t = actual.Exists ? present(actual) : '0';
  // Sides are compared with local only when local exists, and loosely (strict false).
  if (l == a) {
    if (s == a && differs(local, synced, false)) s = b;
    if (t == a && differs(local, actual, false)) t = b;
  }
  // Two sides left with the same letter that still differ under the strict comparison are split.
  // Examples: "0aa" becomes "0ab", "aaa" becomes "aba" (with local present the synced side moves),
  // and "abb" becomes "abc". For content codes, differs ignores strict.
  if (s == t && (s == a || s == b) && differs(synced, actual, true)) {
    if (s == a) (l == a ? s : t) = b;
    else t = c;
  }
  return {l, s, t};
}

}  // namespace

std::string BuildFolderCode(const TVLFolder& f) {
  return BuildCode(f.local, f.synced, f.actual, true, 'a',
                   [](const TVLFolderInfo& x, const TVLFolderInfo& y, bool strict) {
                     return !SameFolderMetadata(x, y, strict);
                   });
}

// Both calls share BuildCode's validity test, so the two codes are either both empty or both three
// letters long.
void BuildFileCodes(const TVLFile& f, std::string& contentCode, std::string& metadataCode) {
  contentCode = BuildCode(f.local, f.synced, f.actual, false, 'A',
                          [](const TVLFileInfo& x, const TVLFileInfo& y, bool) {
                            return !SameFileContent(x, y);
                          });
  metadataCode = BuildCode(f.local, f.synced, f.actual, true, 'a',
                           [](const TVLFileInfo& x, const TVLFileInfo& y, bool strict) {
                             return !SameFileMetadata(x, y, strict);
                           });
}

// A code the table lacks, including an empty one, answers akUnknown.
TVLActionKind FolderActionForCode(std::string_view code, bool syncedValid) {
  const auto& table = FolderTable();
  auto it = table.find(code);
  if (it == table.end()) return akUnknown;
  return Resolve(it->second, syncedValid, akDBSyncFolder);
}

TVLActionKind FileActionForCodes(std::string_view contentCode, std::string_view metadataCode,
                                 bool syncedValid) {
  // Codes that are not three letters long, such as the empty pair, answer akUnknown before the
  // six-letter key is built.
  if (contentCode.size() != 3 || metadataCode.size() != 3) return akUnknown;
  std::string key(contentCode);
  key.append(metadataCode);
  const auto& table = FileTable();
  auto it = table.find(key);
  if (it == table.end()) return akUnknown;
  return Resolve(it->second, syncedValid, akDBSyncFile);
}

TVLActionKind GetFolderSyncAction(const TVLFolder& folder, std::string& code) {
  code = BuildFolderCode(folder);
  // An empty code is settled here as akNone, so it is neither looked up nor logged as an error.
  TVLActionKind kind = code.empty() ? akNone : FolderActionForCode(code, folder.synced.Valid);
  if (kind == akUnknown)
    Log(lcSyncCheck, 3, "GetFolderSyncAction Error " + code + " " + FolderToText(folder));
  else
    LogFmt(lcSyncCheck, 1, "GetFolderSyncAction {} {} {}", code, ActionKindName(kind),
           FolderToText(folder));
  return kind;
}

TVLActionKind GetFileSyncAction(const TVLFile& file, std::string& contentCode,
                                std::string& metadataCode) {
  BuildFileCodes(file, contentCode, metadataCode);
  // Only the content code is tested, since BuildFileCodes empties both codes together.
  TVLActionKind kind = contentCode.empty()
                           ? akNone
                           : FileActionForCodes(contentCode, metadataCode, file.synced.Valid);
  if (kind == akUnknown)
    Log(lcSyncCheck, 3,
        "GetFileSyncAction Error " + contentCode + metadataCode + " " + FileToText(file));
  else
    LogFmt(lcSyncCheck, 1, "GetFileSyncAction {}{} {} {}", contentCode, metadataCode,
           ActionKindName(kind), FileToText(file));
  return kind;
}

}  // namespace varnel
