// Classification: the decision tables as the design writes them, the code builder on the cases
// where tolerance and strictness decide, and the property that every code the builder can
// produce has an entry (no record ever falls through to "Unknown").
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "sync/SyncStateUnit.h"

namespace varnel {
namespace {

// The expected action of every folder code and every content/metadata pair, written out here
// one pair per entry (the unit keeps its own copy; this one is not derived from it).
struct TExpected {
  const char* code;  // folder: three letters; file: content code then metadata code
  TVLActionKind kind;
};

// Folder codes have one letter per side, in the order local, synced, actual. In the builder cases,
// '0' marks a side that is absent or not known, letters name distinct values in order of first
// appearance, and 'x' marks a side flagged deleted. There are 26 entries here; with "000" that
// makes 27.
const TExpected kFolderExpected[] = {
    {"0xx", akNone},              {"00a", akLocalCreateFolder}, {"00x", akDBSyncFolder},
    {"0a0", akDBSyncFolder},      {"0aa", akDeleteFolder},      {"0ab", akLocalCreateFolder},
    {"0ax", akDBSyncFolder},      {"0x0", akDBSyncFolder},      {"0xa", akLocalCreateFolder},
    {"a00", akUploadFolder},      {"a0a", akDBSyncFolder},      {"a0b", akLocalUpdateFolder},
    {"a0x", akUpdateFolder},      {"aa0", akLocalDeleteFolder}, {"aaa", akNone},
    {"aab", akLocalUpdateFolder}, {"aax", akLocalDeleteFolder}, {"ab0", akLocalDeleteFolder},
    {"aba", akDBSyncFolder},      {"abb", akUpdateFolder},      {"abc", akLocalUpdateFolder},
    {"abx", akLocalDeleteFolder}, {"ax0", akUploadFolder},      {"axa", akDBSyncFolder},
    {"axb", akLocalUpdateFolder}, {"axx", akUpdateFolder},
    // "000" is below: it depends on the synced side.
};

// File keys join an uppercase content code and a lowercase metadata code, three letters each,
// sides in the same order. There are 77 entries; with "000000" that makes 78.
const TExpected kFileExpected[] = {
    {"00A00a", akDownloadFile},      {"00A00x", akDBSyncFile},
    {"0A00a0", akDBSyncFile},        {"0A00x0", akDBSyncFile},
    {"0AA0aa", akDeleteFile},        {"0AA0ab", akDeleteFile},        {"0AA0ax", akDBSyncFile},
    {"0AA0xa", akDownloadFile},      {"0AA0xx", akNone},
    {"0AB0aa", akDownloadFile},      {"0AB0ab", akDownloadFile},      {"0AB0xa", akDownloadFile},
    {"0AB0ax", akDBSyncFile},        {"0AB0xx", akDBSyncFile},
    {"A00a00", akUploadFile},
    {"A0Aa0a", akDBSyncFile},        {"A0Aa0b", akLocalUpdateFile},   {"A0Aa0x", akUpdateFile},
    {"A0Ba0a", akLocalFileConflict}, {"A0Ba0b", akLocalFileConflict}, {"A0Ba0x", akUploadFile},
    {"AA0aa0", akLocalDeleteFile},   {"AA0ab0", akUploadFile},        {"AA0ax0", akUploadFile},
    {"AAAaaa", akNone},              {"AAAaab", akLocalUpdateFile},   {"AAAaax", akLocalDeleteFile},
    {"AAAaba", akDBSyncFile},        {"AAAabb", akUpdateFile},        {"AAAabc", akLocalUpdateFile},
    {"AAAabx", akLocalDeleteFile},   {"AAAaxa", akDBSyncFile},        {"AAAaxb", akLocalUpdateFile},
    {"AAAaxx", akUpdateFile},
    {"AABaaa", akDownloadFile},      {"AABaab", akDownloadFile},      {"AABaax", akLocalDeleteFile},
    {"AABaba", akDownloadFile},      {"AABabb", akDownloadFile},      {"AABabc", akDownloadFile},
    {"AABabx", akLocalDeleteFile},   {"AABaxa", akDownloadFile},      {"AABaxb", akDownloadFile},
    {"AABaxx", akUploadFile},
    {"AB0aa0", akUploadFile},        {"AB0ab0", akUploadFile},        {"AB0ax0", akUploadFile},
    {"ABAaaa", akDBSyncFile},        {"ABAaab", akLocalUpdateFile},   {"ABAaax", akUpdateFile},
    {"ABAaba", akDBSyncFile},        {"ABAabb", akUpdateFile},        {"ABAabc", akLocalUpdateFile},
    {"ABAabx", akUpdateFile},        {"ABAaxa", akDBSyncFile},        {"ABAaxb", akLocalUpdateFile},
    {"ABAaxx", akUpdateFile},
    {"ABBaaa", akUploadFile},        {"ABBaab", akUploadFile},        {"ABBaax", akUploadFile},
    {"ABBaba", akUploadFile},        {"ABBabb", akUploadFile},        {"ABBabc", akUploadFile},
    {"ABBabx", akUploadFile},        {"ABBaxa", akUploadFile},        {"ABBaxb", akUploadFile},
    {"ABBaxx", akUploadFile},
    {"ABCaaa", akLocalFileConflict}, {"ABCaab", akLocalFileConflict}, {"ABCaax", akUploadFile},
    {"ABCaba", akLocalFileConflict}, {"ABCabb", akLocalFileConflict}, {"ABCabc", akLocalFileConflict},
    {"ABCabx", akUploadFile},        {"ABCaxa", akLocalFileConflict}, {"ABCaxb", akLocalFileConflict},
    {"ABCaxx", akUploadFile},
    // "000000" is below: it depends on the synced side.
};

// None of the listed entries depend on whether the synced side is valid, so each one is checked
// both ways. The check compares action names, so a failure shows readable names instead of enum
// numbers.
TEST(SyncStateTable, EveryFolderCodeAndFilePairHasItsAction) {
  for (const auto& e : kFolderExpected)
    for (bool syncedValid : {false, true})
      EXPECT_EQ(ActionKindName(FolderActionForCode(e.code, syncedValid)), std::string(ActionKindName(e.kind)))
          << e.code;
  // The all-zero code is the only one that depends on the synced side. If synced is known there is
  // nothing to do; if it is unknown, a database sync record is expected.
  EXPECT_EQ(FolderActionForCode("000", true), akNone);
  EXPECT_EQ(FolderActionForCode("000", false), akDBSyncFolder);
  // This ties the table to the 27 folder codes that the random test below must reach. Adding or
  // dropping an entry fails here first.
  EXPECT_EQ(std::size(kFolderExpected) + 1, 27u);

  for (const auto& e : kFileExpected) {
    // The six-letter key is split at position 3 into content and metadata codes.
    std::string key = e.code;
    for (bool syncedValid : {false, true})
      EXPECT_EQ(ActionKindName(FileActionForCodes(key.substr(0, 3), key.substr(3), syncedValid)),
                std::string(ActionKindName(e.kind)))
          << key;
  }
  EXPECT_EQ(FileActionForCodes("000", "000", true), akNone);
  EXPECT_EQ(FileActionForCodes("000", "000", false), akDBSyncFile);
  // With 77 entries plus "000000", this is the 78 pairs the random test must reach.
  EXPECT_EQ(std::size(kFileExpected) + 1, 78u);
}

// Each input here breaks a different rule. Empty is too short and "abcd" too long. "aac" skips
// 'b'. "0bb" and "xaa" do not start from the first letter. "AAA" uses uppercase in a folder code.
TEST(SyncStateTable, CodesOutsideTheTablesAreUnknown) {
  for (const char* code : {"", "aac", "0bb", "xaa", "abcd", "AAA"})
    EXPECT_EQ(FolderActionForCode(code, true), akUnknown) << code;
  // A content code with a metadata code it can never come with, and letters of the wrong kind.
  for (auto [c, m] : std::vector<std::pair<const char*, const char*>>{
           {"A00", "a0a"}, {"0AA", "aaa"}, {"AAA", "AAA"}, {"aaa", "aaa"}, {"AA", "aaa"}})
    EXPECT_EQ(FileActionForCodes(c, m, true), akUnknown) << c << m;
}

// ---- the builder ----

constexpr TDateTime kT0 = 46000.5;               // 12:00:00.000
// TDateTime counts days, so one millisecond is 1/86,400,000 of a day. That is why the fractional
// part .5 of kT0 is noon.
constexpr TDateTime kMs = 1.0 / 86400000.0;      // one millisecond

// Every field except md5, modification time and attributes is fixed. Two sides built here
// therefore differ only in what a case chooses to vary.
TVLFileInfo FileSide(const char* md5, TDateTime modified = kT0, TVLAttrs attrs = attrArchive) {
  TVLFileInfo s;
  s.Valid = s.Exists = true;
  s.Md5 = md5;
  s.Size = 10;
  s.Attrs = attrs;
  s.Created = kT0;
  s.Modified = modified;
  s.Name = "f.txt";
  return s;
}
// Absent() is known but not existing, while Absent(false) is a side with nothing known at all.
TVLFileInfo Absent(bool valid = true) {
  TVLFileInfo s;
  s.Valid = valid;
  return s;
}

// Joining with "/" makes two empty codes show as "/", as in the NothingKnown case.
std::string Codes(const TVLFile& f) {
  std::string c, m;
  BuildFileCodes(f, c, m);
  return c + "/" + m;
}

TVLFile Make(TVLFileInfo l, TVLFileInfo s, TVLFileInfo a) {
  TVLFile f;
  f.id = 7;
  f.path = "f.txt";
  f.local = l;
  f.synced = s;
  f.actual = a;
  return f;
}

struct TBuilderCase {
  const char* name;
  TVLFile file;
  const char* codes;
  TVLActionKind kind;
};

// X, Y and Z are three distinct hashes, so content codes can reach the letters A, B and C.
std::vector<TBuilderCase> BuilderCases() {
  const char *X = "11111111111111111111111111111111", *Y = "22222222222222222222222222222222",
             *Z = "33333333333333333333333333333333";
  TVLFileInfo deletedX = FileSide(X, kT0, attrArchive | attrDeleted);
  // kT0 and 700 ms later share the second 12:00:00. 900 ms and 1100 ms are only 200 ms apart but
  // fall in different seconds. Together they show that times are compared by whole second, not by
  // a tolerance window.
  TVLFileInfo sameSecondLater = FileSide(X, kT0 + 700 * kMs);     // 12:00:00.700
  TVLFileInfo nextSecond = FileSide(X, kT0 + 1100 * kMs);         // 12:00:01.100
  TVLFileInfo base900 = FileSide(X, kT0 + 900 * kMs);             // 12:00:00.900
  // attrServerP is a bit only the server side carries. The ServerBit cases show it changes a
  // metadata letter only between synced and actual.
  TVLFileInfo serverBit = FileSide(X, kT0, attrArchive | attrServerP);
  return {
      {"LocalOnly", Make(FileSide(X), Absent(false), Absent()), "A00/a00", akUploadFile},
      {"ServerOnly", Make(Absent(), Absent(false), FileSide(X)), "00A/00a", akDownloadFile},
      {"SyncedOnly", Make(Absent(), FileSide(X), Absent()), "0A0/0a0", akDBSyncFile},
      {"NothingKnown", Make(Absent(false), FileSide(X), Absent(false)), "/", akNone},
      {"BothChangedDifferently", Make(FileSide(Y), FileSide(X), FileSide(Z)), "ABC/aaa", akLocalFileConflict},
      {"BothChangedServerDeleted",
       Make(FileSide(Y, kT0 + 2000 * kMs), FileSide(X), FileSide(Z, kT0, attrArchive | attrDeleted)),
       "ABC/abx", akUploadFile},
      {"LocalChangedServerRemoved", Make(FileSide(Y), FileSide(X), Absent()), "AB0/aa0", akUploadFile},
      {"UnchangedServerRemoved", Make(FileSide(X), FileSide(X), Absent()), "AA0/aa0", akLocalDeleteFile},
      {"UnchangedServerDeleted", Make(FileSide(X), FileSide(X), deletedX), "AAA/aax", akLocalDeleteFile},
      // 12:00:00.000 and 12:00:00.700 fall in one second; 12:00:00.900 and 12:00:01.100 do not.
      {"SameSecond", Make(sameSecondLater, FileSide(X), FileSide(X)), "AAA/aaa", akNone},
      {"AcrossASecond", Make(nextSecond, base900, base900), "AAA/abb", akUpdateFile},
      // A server-only attribute bit counts between synced and actual only.
      {"ServerBitLocalVsSynced", Make(FileSide(X), serverBit, serverBit), "AAA/aaa", akNone},
      {"ServerBitSyncedVsActual", Make(FileSide(X), FileSide(X), serverBit), "AAA/aba", akDBSyncFile},
      {"ServerBitNoLocal", Make(Absent(), FileSide(X), serverBit), "0AA/0ab", akDeleteFile},
      // A low bit counts everywhere.
      {"ReadOnlyOnServer", Make(FileSide(X), FileSide(X), FileSide(X, kT0, attrArchive | attrReadOnly)),
       "AAA/aab", akLocalUpdateFile},
      {"SyncedDiffersFromBothLocalAndActual", Make(FileSide(X), FileSide(Y), FileSide(X)), "ABA/aaa",
       akDBSyncFile},
      {"ServerContentChanged", Make(FileSide(X), FileSide(X), FileSide(Y)), "AAB/aaa", akDownloadFile},
      {"LocalContentChanged", Make(FileSide(Y), FileSide(X), FileSide(X)), "ABB/aaa", akUploadFile},
      {"NewOnBothSidesDiffering", Make(FileSide(X), Absent(), FileSide(Y)), "A0B/a0a", akLocalFileConflict},
  };
}

// SCOPED_TRACE tags each failure with the case name. The codes and the resulting action are
// checked separately, so a wrong code and a wrong table entry can be told apart.
TEST(SyncStateBuilder, FileEdgeCases) {
  for (const auto& c : BuilderCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Codes(c.file), c.codes);
    std::string content, metadata;
    EXPECT_EQ(ActionKindName(GetFileSyncAction(c.file, content, metadata)), std::string(ActionKindName(c.kind)));
  }
}

// Folder sides carry no hash or modification time, only existence, attributes and creation time.
TVLFolderInfo FolderSide(TVLAttrs attrs = 0, TDateTime created = kT0, bool exists = true) {
  TVLFolderInfo s;
  s.Valid = true;
  s.Exists = exists;
  s.Attrs = attrs;
  s.Created = created;
  s.Name = "d";
  return s;
}

TEST(SyncStateBuilder, FolderEdgeCases) {
  struct TCase {
    const char* name;
    TVLFolderInfo l, s, a;
    const char* code;
    TVLActionKind kind;
  };
  // Default construction leaves Valid false, so this side yields '0' and counts as unknown for the
  // synced argument.
  TVLFolderInfo none;  // not valid
  // This side is known but does not exist, unlike none.
  TVLFolderInfo gone = FolderSide(0, kT0, false);
  const TCase cases[] = {
      {"LocalOnly", FolderSide(), none, gone, "a00", akUploadFolder},
      {"ServerOnly", gone, none, FolderSide(), "00a", akLocalCreateFolder},
      {"Agreed", FolderSide(), FolderSide(), FolderSide(), "aaa", akNone},
      {"ServerBitOnly", FolderSide(), FolderSide(), FolderSide(attrServerL), "aba", akDBSyncFolder},
      {"NoLocalServerBit", gone, FolderSide(), FolderSide(attrServerL), "0ab", akLocalCreateFolder},
      {"BothChanged", FolderSide(attrHidden), FolderSide(), FolderSide(attrReadOnly), "abc",
       akLocalUpdateFolder},
      {"DeletedOnServer", FolderSide(), FolderSide(), FolderSide(attrDeleted), "aax", akLocalDeleteFolder},
      {"GoneEverywhereSyncedKnown", gone, gone, gone, "000", akNone},
      {"GoneEverywhereSyncedUnknown", gone, none, gone, "000", akDBSyncFolder},
  };
  // Unlike files, the folder action comes back together with its code from one call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TVLFolder f;
    f.id = 3;
    f.path = "d";
    f.local = c.l;
    f.synced = c.s;
    f.actual = c.a;
    std::string code;
    EXPECT_EQ(ActionKindName(GetFolderSyncAction(f, code)), std::string(ActionKindName(c.kind)));
    EXPECT_EQ(code, c.code);
  }
}

// Random sides drawn from few values, so that equal, same-second and differing sides all occur:
// every code the builder produces must be in the tables, and together they must reach all 27
// folder codes and all 78 pairs (the tables hold nothing the builder cannot produce).
TEST(SyncStateBuilder, EveryProducibleCodeIsInTheTables) {
  // A fixed seed makes every run draw the same 200000 records, so a failure reproduces.
  std::mt19937 rng(23);
  // This returns a value from 0 to n-1.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The first two times share one second and the third lies in another. Random sides can therefore
  // be equal, equal within a second, or different.
  const TDateTime times[] = {kT0, kT0 + 300 * kMs, kT0 + 1500 * kMs};
  const TVLAttrs attrs[] = {attrArchive, attrArchive | attrReadOnly, attrArchive | attrServerP,
                            attrArchive | attrDeleted};
  const char* md5s[] = {"1", "2", "3"};
  auto fileSide = [&] {
    TVLFileInfo s;
    // A side is valid with chance 7/8 and, once valid, exists with chance 2/3. This keeps absent
    // and unknown sides common enough to reach the codes with '0'.
    s.Valid = pick(8) != 0;
    s.Exists = s.Valid && pick(3) != 0;
    if (s.Exists) {
      // FileSide replaces the whole side. Created is then drawn on its own, because folder codes
      // are built from creation time rather than modification time.
      s = FileSide(md5s[pick(3)], times[pick(3)], attrs[pick(4)]);
      s.Created = times[pick(3)];
    }
    return s;
  };
  std::set<std::string> folderCodes, filePairs;
  for (int i = 0; i < 200000; ++i) {
    TVLFile f = Make(fileSide(), fileSide(), fileSide());
    // Without this mask the local side could carry server-only bits, which would produce codes the
    // builder never sees from disk.
    f.local.Attrs &= kComparableAttrs;  // the disk never reports server bits
    std::string c, m;
    BuildFileCodes(f, c, m);
    // When the builder yields no content code, the record is skipped, including its folder check.
    if (c.empty()) continue;
    // ASSERT stops at the first code missing from the tables. FileToText prints the record that
    // produced it.
    ASSERT_NE(FileActionForCodes(c, m, f.synced.Valid), akUnknown) << c << m << " " << FileToText(f);
    filePairs.insert(c + m);

    TVLFolder d;
    // Each folder side copies validity, existence, attributes and creation time from the matching
    // file side. Hash and modification time are dropped.
    d.local = {f.local.Valid, f.local.Exists, f.local.Attrs, f.local.Created, "d"};
    d.synced = {f.synced.Valid, f.synced.Exists, f.synced.Attrs, f.synced.Created, "d"};
    d.actual = {f.actual.Valid, f.actual.Exists, f.actual.Attrs, f.actual.Created, "d"};
    std::string code = BuildFolderCode(d);
    ASSERT_NE(FolderActionForCode(code, d.synced.Valid), akUnknown) << code << " " << FolderToText(d);
    folderCodes.insert(code);
  }
  // Reaching every count shows the tables hold no entry the builder cannot produce. Together with
  // the asserts above, it shows the builder produces nothing outside them.
  EXPECT_EQ(folderCodes.size(), 27u);
  EXPECT_EQ(filePairs.size(), 78u);
}

}  // namespace
}  // namespace varnel
