/*
 * Tests the core value helpers: attribute letters, server and local name forms, server time and
 * date texts, size and amount texts, path and side tests on file records, the synced-state rules
 * for files and folders, the binary snapshot of a file record, server listing counts and the
 * printable forms. Times are TDateTime day counts starting at 1899-12-30, built here with At; file
 * sides come from FileSide, so each case changes only the field it tests.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/TypesUnit.h"

using namespace varnel;

namespace {

// Builds a TDateTime and marks the test failed if the date is invalid, in which case it returns 0.
TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  TDateTime t = 0;
  EXPECT_TRUE(EncodeDateTime(y, mo, d, h, mi, s, ms, t));
  return t;
}

// A valid side with the given existence, digest, size and attributes and fixed times; the cases
// copy it and change one field, so only that field differs between sides.
TVLFileInfo FileSide(bool exists, const std::string& md5 = "A1", int64_t size = 10,
                     TVLAttrs attrs = attrArchive) {
  TVLFileInfo s;
  s.Valid = true;
  s.Exists = exists;
  s.Md5 = md5;
  s.Size = size;
  s.Attrs = attrs;
  s.Created = 45000.25;
  s.Modified = 45001.5;
  return s;
}

}  // namespace

TEST(Attributes, LettersBothWays) {
  struct Case { TVLAttrs attrs; const char* letters; };
  // Each case must convert both ways; LettersToAttrs accepts the letters in any order, as the
  // "SHR" check shows.
  for (const Case& c : {Case{0, "I"}, Case{0x40, ""}, Case{0x81, "AI-"}, Case{0x4E, "RHS"},
                        Case{0x0FBF, "RHSACEIPLX-!"}, Case{0x0FFF, "RHSACEPLX-!"}}) {
    EXPECT_EQ(AttrsToLetters(c.attrs), c.letters) << c.attrs;
    EXPECT_EQ(LettersToAttrs(c.letters), c.attrs) << c.letters;
  }
  EXPECT_EQ(LettersToAttrs("SHR"), 0x4E) << "letters count anywhere";
  TVLAttrs t = 0x0181;
  // 0x0181 merged with 0x7E gives 0x01FE: the target's 0x0180 bits stay, its 0x01 bit goes, and
  // the 0x7E bits come in.
  MergeComparableAttrs(t, 0x7E);
  EXPECT_EQ(t, 0x01FE);
  // The 0x0100 bit is ignored in this comparison.
  EXPECT_TRUE(SameComparableAttrs(0x0101, 0x0001));
}

struct NameCase {
  const char* name;
  const char* server;
  const char* local;
};
class NameForms : public ::testing::TestWithParam<NameCase> {};
// Server names escape with ?HH and local names with %$HH; colons and UTF-8 bytes pass unchanged, a
// bad hex pair becomes a space, and a lone trailing ? becomes %$3F.
TEST_P(NameForms, ServerToLocal) { EXPECT_EQ(ServerToLocalName(GetParam().server), GetParam().local); }
INSTANTIATE_TEST_SUITE_P(
    Cases, NameForms,
    ::testing::Values(NameCase{"ColonStays", "a:b?3Fc", "a:b%$3Fc"},
                      NameCase{"ControlByte", "tab?09x", "tab%$09x"},
                      NameCase{"BadHexIsBlank", "a?zzb", "a b"},
                      NameCase{"Utf8Untouched", "Grüße ÄÖ.txt", "Grüße ÄÖ.txt"},
                      NameCase{"QuoteEscaped", "say?22hi?22", "say%$22hi%$22"},
                      NameCase{"TrailingQuestion", "what?", "what%$3F"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NameForms, LocalToServer) {
  // An escape is decoded only where the character needs one: %$41 stays, %$5C and %$3A become a
  // backslash and a colon, and an unfinished %$ stays; the sample names come back unchanged after
  // both conversions.
  EXPECT_EQ(LocalToServerName("a%$3Fb"), "a?3Fb");
  EXPECT_EQ(LocalToServerName("100%$41"), "100%$41") << "A needs no escape";
  EXPECT_EQ(LocalToServerName("x%$5C%$3Ay"), "x\\:y") << "colon and backslash pass";
  EXPECT_EQ(LocalToServerName("Grüße%$01"), "Grüße?01");
  EXPECT_EQ(LocalToServerName("50%$"), "50%$");
  for (const char* n : {"a:b?3Fc", "x?01y?7C", "plain name", "ü?2A"})
    EXPECT_EQ(LocalToServerName(ServerToLocalName(n)), n);
}

TEST(TimeTexts, FormatAndParse) {
  TDateTime t = At(2024, 3, 5, 7, 8, 9, 400);
  // The hour is not padded and milliseconds are dropped, so 7:08:09.400 prints as 7:08:09.
  EXPECT_EQ(FormatServerTime(t), "20240305 7:08:09");
  EXPECT_EQ(FormatServerTime(At(2024, 12, 31, 23, 59, 59)), "20241231 23:59:59");
  EXPECT_EQ(ParseServerTime("20240305 7:08:09"), At(2024, 3, 5, 7, 8, 9));
  EXPECT_EQ(ParseServerTime("20240305 17:08:09"), At(2024, 3, 5, 17, 8, 9));
  // Parsing yields 0.0 for any bad field: wrong length, month 13, February 30, a letter, hour 25,
  // missing seconds or a sign.
  for (const char* bad : {"", "2024", "20241305 1:00:00", "20240230 1:00:00", "2024x305 1:00:00",
                          "20240305 25:00:00", "20240305 1:00", "20240305 -1:00:00"})
    EXPECT_EQ(ParseServerTime(bad), 0.0) << bad;
  EXPECT_EQ(FormatDateKey(t), "20240305");
  EXPECT_EQ(ParseDateKey("20240305"), At(2024, 3, 5, 0, 0, 0));
  // A date key needs all eight digits.
  EXPECT_EQ(ParseDateKey("2024030"), 0.0);
  // Day 0 is 1899-12-30 at midnight, and the Unix epoch falls on day 25569.
  EXPECT_EQ(FormatServerTime(0), "18991230 0:00:00");
  EXPECT_EQ(UnixMillisToDateTime(0), 25569.0);
  // 1700000000123 ms comes back exact to the millisecond.
  EXPECT_EQ(DateTimeToUnixMillis(UnixMillisToDateTime(1700000000123)), 1700000000123);
}

TEST(TimeTexts, SameToSecond) {
  TDateTime a = At(2024, 1, 1, 10, 0, 0, 100);
  // Only times within the same whole second and day match: 10:00:00.100 and .900 match, but
  // 10:00:01.000 does not, a pair across midnight does not, and neither does the same time a whole
  // day later.
  EXPECT_TRUE(SameToSecond(a, a + MillisToDays(0.4)));
  EXPECT_TRUE(SameToSecond(a, At(2024, 1, 1, 10, 0, 0, 900)));
  EXPECT_FALSE(SameToSecond(a, At(2024, 1, 1, 10, 0, 1, 0)));
  EXPECT_FALSE(SameToSecond(At(2024, 1, 1, 23, 59, 59, 900), At(2024, 1, 2, 0, 0, 0, 100)));
  EXPECT_FALSE(SameToSecond(a, a + 1.0)) << "a whole day apart";
}

TEST(Sizes, FormatAndAmounts) {
  // One decimal place, units step at 1024 and stop at GB, so 2048 GB stays in GB; a negative size
  // gives an empty text.
  EXPECT_EQ(FormatSize(1536), "1.5 KB");
  EXPECT_EQ(FormatSize(0), "0.0 B");
  EXPECT_EQ(FormatSize(1023), "1023.0 B");
  EXPECT_EQ(FormatSize(5LL << 30), "5.0 GB");
  EXPECT_EQ(FormatSize(2048LL << 30), "2048.0 GB");
  EXPECT_EQ(FormatSize(-1), "");
  EXPECT_DOUBLE_EQ(ParseAmount("4.95"), 4.95);
  // ParseAmount takes only a plain number; a currency sign or a thousands comma gives 0.0.
  EXPECT_EQ(ParseAmount("$4.95"), 0.0);
  EXPECT_EQ(ParseAmount("1,000"), 0.0);
}

TEST(Records, TestsOnSidesAndPaths) {
  TVLFile f;
  // The cache folder name is matched regardless of case and must either end the path or be
  // followed by a backslash; Deleted directly under it is the deleted cache.
  f.path = ".VarnelCache\\Deleted\\x.txt";
  EXPECT_TRUE(IsInCache(f));
  EXPECT_TRUE(IsInDeletedCache(f));
  f.path = ".varnelcache\\a";
  EXPECT_TRUE(IsInCache(f));
  EXPECT_FALSE(IsInDeletedCache(f));
  f.path = ".VarnelCacheX\\a";
  EXPECT_FALSE(IsInCache(f));
  TVLFolder folder;
  folder.path = ".VarnelCache";
  EXPECT_TRUE(IsInCache(folder));
  f.path = "docs\\Thumbs.db";
  // Thumbs.db with the system and hidden attributes is a shell file whatever the case of its name;
  // with no name on the side, LocalName takes the last part of the path.
  f.local = FileSide(true, "", 1, attrSystem | attrHidden);
  EXPECT_TRUE(IsShellFile(f));
  EXPECT_EQ(LocalName(f), "Thumbs.db");
  f.local.Name = "THUMBS.DB";
  EXPECT_TRUE(IsShellFile(f));
  // A deleted actual side is not live; once the local file is gone too, the file is deleted on
  // both sides and existence agrees.
  f.actual = FileSide(true, "", 1, attrDeleted);
  EXPECT_TRUE(ActualDeleted(f));
  EXPECT_FALSE(ActualLive(f));
  f.local.Exists = false;
  EXPECT_TRUE(DeletedBothSides(f));
  EXPECT_TRUE(ExistenceAgrees(f));
}

TEST(SyncedState, Files) {
  struct Case {
    const char* name;
    TVLFile file;
    bool folderSync;
    TVLSyncedState expected;
  };
  // Cases built from three equal sides: a local digest change or an attribute difference between
  // synced and actual gives Unknown, upper attribute bits on the local side are tolerated, sides
  // that are valid but absent everywhere count as Synced, and a cache path or an unsynced folder
  // gives NotSynced.
  TVLFile agreed;
  agreed.local = agreed.synced = agreed.actual = FileSide(true);
  TVLFile localChanged = agreed;
  localChanged.local.Md5 = "B2";
  TVLFile attrOnlyLocal = agreed;
  attrOnlyLocal.local.Attrs = attrArchive | attrServerP;  // tolerant: upper bits ignored
  TVLFile serverAttr = agreed;
  serverAttr.actual.Attrs = attrArchive | attrServerP;  // strict between synced and actual
  TVLFile goneEverywhere;
  goneEverywhere.local.Valid = goneEverywhere.synced.Valid = goneEverywhere.actual.Valid = true;
  TVLFile deletedOnServer = agreed;
  deletedOnServer.local.Exists = false;
  deletedOnServer.synced.Attrs = deletedOnServer.actual.Attrs = attrDeleted;
  TVLFile serverDeletedLocalThere = agreed;
  serverDeletedLocalThere.actual.Attrs = attrArchive | attrDeleted;
  TVLFile unknownSide = agreed;
  unknownSide.synced.Valid = false;
  // With the synced side unknown and the state ssServerSyncing, that state is returned unchanged.
  TVLFile syncing = unknownSide;
  syncing.state = ssServerSyncing;
  syncing.local.Exists = false;
  TVLFile cached = agreed;
  cached.path = ".VarnelCache\\a";
  TVLFile modifiedSameSecond = agreed;
  // A local time shift of 0.2 ms stays within the same second, so the file is still Synced.
  modifiedSameSecond.local.Modified += MillisToDays(0.2);
  for (const Case& c : {Case{"Agreed", agreed, true, ssSynced},
                        Case{"AgreedNotSyncedFolder", agreed, false, ssNotSynced},
                        Case{"LocalChanged", localChanged, true, ssUnknown},
                        Case{"AttrUpperBitsLocal", attrOnlyLocal, true, ssSynced},
                        Case{"ServerAttrStrict", serverAttr, true, ssUnknown},
                        Case{"GoneEverywhere", goneEverywhere, true, ssSynced},
                        Case{"DeletedOnServer", deletedOnServer, true, ssSynced},
                        Case{"ServerDeletedLocalThere", serverDeletedLocalThere, true, ssUnknown},
                        Case{"UnknownSide", unknownSide, true, ssUnknown},
                        Case{"ServerSyncing", syncing, true, ssServerSyncing},
                        Case{"InCache", cached, true, ssNotSynced},
                        Case{"SameSecond", modifiedSameSecond, true, ssSynced}}) {
    EXPECT_EQ(GetFileSyncedState(c.file, c.folderSync), c.expected) << c.name;
  }
}

TEST(SyncedState, FoldersAndContent) {
  TVLFolder f;
  f.sync = true;
  f.local.Valid = f.synced.Valid = f.actual.Valid = true;
  f.local.Exists = f.synced.Exists = f.actual.Exists = true;
  EXPECT_EQ(GetFolderSyncedState(f), ssSynced);
  // A name that differs between sides gives Unknown.
  f.local.Name = "Other";
  EXPECT_EQ(GetFolderSyncedState(f), ssUnknown);
  f.local.Exists = false;
  f.synced.Attrs = f.actual.Attrs = attrDeleted;
  f.synced.Name = "x";  // no further comparison for deleted on both
  EXPECT_EQ(GetFolderSyncedState(f), ssSynced);
  f.sync = false;
  EXPECT_EQ(GetFolderSyncedState(f), ssNotSynced);

  // For content state, a child folder whose content is still syncing on the server makes the
  // parent's content Unknown; once that child's content is NotSynced, the synced file decides and
  // the parent is Synced.
  TVLFolder parent;
  parent.sync = true;
  TVLFolder child;
  child.local.Valid = true;
  child.state = ssSynced;
  child.contentState = ssServerSyncing;
  TVLFile file;
  file.actual.Valid = true;
  file.state = ssSynced;
  TVLFile invisible;  // no valid side: not counted
  invisible.state = ssUnknown;
  EXPECT_EQ(GetFolderContentState(parent, {child}, {file, invisible}), ssUnknown);
  child.contentState = ssNotSynced;
  EXPECT_EQ(GetFolderContentState(parent, {child}, {file, invisible}), ssSynced);
  // An unsynced parent is NotSynced whatever it holds.
  parent.sync = false;
  EXPECT_EQ(GetFolderContentState(parent, {}, {}), ssNotSynced);
}

TEST(Snapshot, RoundTripAndOlderSides) {
  TVLFile f;
  f.id = 42;
  f.rootId = 0;
  f.parentId = -7;
  f.path = "Ärger\\日本語 ファイル.txt";
  f.state = ssServerSyncing;
  f.local = FileSide(true, "0123456789ABCDEF0123456789ABCDEF", 1LL << 40, 0x0FFF);
  f.local.Name = "ÿ\x01";
  f.synced = FileSide(false);
  f.actual = FileSide(true, "FF", -1, attrDeleted);
  f.serverModified = 45123.123456789;
  // The record has non-ASCII path text, control bytes in a name, a 2^40 size, a negative size and
  // a negative parent id; restoring it must give an equal record.
  std::string snap = SnapshotFile(f);
  TVLFile back;
  ASSERT_TRUE(RestoreFile(snap, back));
  EXPECT_EQ(back, f);

  // The stored layout, byte by byte: saved transfers of earlier runs must still restore. The
  // path is UTF-16 code units; a nested side is its bytes one per unit (no code page between).
  std::string head;
  auto put = [&](const void* p, size_t n) { head.append(static_cast<const char*>(p), n); };
  const uint16_t version = 1;
  const int32_t ints[3] = {42, 0, -7};
  const std::u16string path = u"\u00c4rger\\\u65e5\u672c\u8a9e \u30d5\u30a1\u30a4\u30eb.txt";
  const int32_t units = static_cast<int32_t>(path.size());
  // The header is a u16 version of 1, three int32 ids, an int32 unit count, the UTF-16 units and
  // one state byte; each side then follows as an int32 unit count.
  put(&version, 2), put(ints, 12), put(&units, 4);
  for (char16_t u : path) put(&u, 2);
  head += static_cast<char>(ssServerSyncing);
  ASSERT_GT(snap.size(), head.size() + 4);
  EXPECT_EQ(snap.substr(0, head.size()), head);
  int32_t sideUnits = 0;
  std::memcpy(&sideUnits, snap.data() + head.size(), 4);
  ASSERT_GT(sideUnits, 0);
  ASSERT_GE(snap.size(), head.size() + 4 + 2 * static_cast<size_t>(sideUnits));
  for (int32_t i = 0; i < sideUnits; ++i)
    ASSERT_EQ(snap[head.size() + 4 + 2 * i + 1], '\0') << "unit " << i << " holds more than one byte";

  // Every cut at a multiple of 7 bytes, length 0 included, must fail to restore, and so must
  // version 2.
  for (size_t cut = 0; cut < snap.size(); cut += 7)
    EXPECT_FALSE(RestoreFile(snap.substr(0, cut), back)) << cut;
  std::string badVersion = snap;
  badVersion[0] = 2;
  EXPECT_FALSE(RestoreFile(badVersion, back));
}

TEST(Snapshot, SideOfVersionOneHasNoName) {
  // Build a snapshot by hand whose sides are version 1 (no Name field).
  auto put = [](std::string& s, const void* p, size_t n) { s.append(static_cast<const char*>(p), n); };
  // A version-1 side is a u16 version, valid and exists bytes, an int32 digest length, the
  // digest's UTF-16 units, an int64 size, uint64 attributes, and the created and modified doubles.
  auto side = [&](bool valid) {
    std::string b;
    uint16_t v = 1;
    uint8_t one = valid, yes = 1;
    int32_t md5len = 2;
    uint16_t units[2] = {'A', 'B'};
    int64_t size = 5;
    uint64_t attrs = attrArchive;
    double created = 1.5, modified = 2.5;
    put(b, &v, 2), put(b, &one, 1), put(b, &yes, 1), put(b, &md5len, 4), put(b, units, 4);
    put(b, &size, 8), put(b, &attrs, 8), put(b, &created, 8), put(b, &modified, 8);
    return b;
  };
  std::string s;
  uint16_t version = 1;
  int32_t id = 9, root = 0, parent = 3, pathLen = 1;
  uint16_t p = 'x';
  uint8_t state = ssSynced;
  put(s, &version, 2), put(s, &id, 4), put(s, &root, 4), put(s, &parent, 4);
  put(s, &pathLen, 4), put(s, &p, 2), put(s, &state, 1);
  // The middle side, synced, is written as invalid; each side goes in as its int32 length followed
  // by one u16 unit per byte.
  for (int i = 0; i < 3; ++i) {
    std::string b = side(i != 1);
    int32_t n = static_cast<int32_t>(b.size());
    put(s, &n, 4);
    for (unsigned char c : b) {
      uint16_t u = c;
      put(s, &u, 2);
    }
  }
  // The record ends with the server modification time.
  double sm = 3.0;
  put(s, &sm, 8);
  TVLFile f;
  ASSERT_TRUE(RestoreFile(s, f));
  EXPECT_EQ(f.id, 9);
  EXPECT_EQ(f.path, "x");
  EXPECT_EQ(f.local.Md5, "AB");
  // A version-1 side restores with an empty Name.
  EXPECT_EQ(f.local.Name, "");
  EXPECT_FALSE(f.synced.Valid);
  EXPECT_EQ(f.serverModified, 3.0);
}

TEST(ServerListing, Counts) {
  TVLServerStorage root;
  root.Files.push_back(std::make_unique<TVLServerFile>());
  auto sub = std::make_unique<TVLServerFolder>();
  sub->Files.push_back(std::make_unique<TVLServerFile>());
  sub->Files.push_back(std::make_unique<TVLServerFile>());
  sub->SubFolders.push_back(std::make_unique<TVLServerFolder>());
  root.SubFolders.push_back(std::move(sub));
  // Counts are recursive and FolderCount includes the root: the root, its subfolder and that
  // subfolder's own subfolder make 3.
  EXPECT_EQ(root.FileCount(), 3);
  EXPECT_EQ(root.FolderCount(), 3);
}

TEST(PrintableForms, FileAndFolder) {
  TVLFile f;
  f.id = 1;
  f.parentId = 2;
  f.path = "a\\b";
  f.local = FileSide(true, "MD", 3, attrArchive);
  f.local.Name = "b";
  std::string text = FileToText(f);
  // The file text gives the ids, the quoted path, a state number and the server time, then each
  // side after L: or S: as valid and exists digits, digest, size, letters, times and quoted name;
  // an empty side prints 00, size 0 and the letter I.
  EXPECT_EQ(text.rfind("ID:1 RID:0 PID:2 PATH:\"a\\b\" 0 18991230 0:00:00 L: 11 MD 3 AI ", 0), 0u) << text;
  EXPECT_NE(text.find(" S: 00  0 I 18991230 0:00:00 18991230 0:00:00 \"\""), std::string::npos) << text;
  TVLFolder d;
  d.parentId = -1;
  d.sync = true;
  d.state = ssSynced;
  // A folder prints digits after its path, 110 for this synced folder with sync on, before its
  // local side.
  EXPECT_EQ(FolderToText(d).substr(0, 38), "ID:0 RID:0 PID:-1 PATH:\"\" 110 L: 00 I ");
}
