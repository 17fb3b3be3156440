/*
 * Tests the file layer that the sync code runs on. It checks how errors are classified and worded,
 * how backslash record paths become POSIX paths, and that attributes and times read back as they
 * were set. It also checks that links and fifos are skipped and never followed, that moves never
 * replace an existing file, and how folders are copied, streams are opened, overlong paths fail
 * and the documents folder is found. Two table-driven suites run one list of calls each: one
 * through a link that leads outside the storage folder, and one with a fault armed in FSFaultSeam.
 * Any test that arms that seam or sets FSNoReplaceUnsupported puts it back, so the next test
 * starts clean.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/TypesUnit.h"
#include "core/FSScanUnit.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Builds a moment down to the millisecond, so round-trip checks compare exact values including the
// sub-second part.
TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
  TDateTime t = 0;
  EncodeDateTime(y, mo, d, h, mi, s, ms, t);
  return t;
}

// Reads info without asking for a folder. A failed read is only a non-fatal expectation, so the
// caller gets a default info and its own checks fail too, instead of the test stopping here.
TFSItemInfo Info(const std::string& path) {
  TFSItemInfo info;
  std::string err;
  EXPECT_TRUE(FSGetItemInfo(path, false, false, err, info)) << err;
  return info;
}

// Each test gets a fresh temporary folder, and P turns a relative record path inside it into a
// full path.
class FSTest : public ::testing::Test {
 protected:
  TTempDir dir;
  std::string P(const std::string& rel) { return FSFullPath(dir.path(), rel); }
};

}  // namespace

TEST(FSErrors, Classification) {
  struct Case { int code; bool permanent; };
  // Transient conditions (try again, busy, interrupted, out of handles, no locks) count as
  // retryable. Real errors, and an unknown code such as 1000, count as permanent.
  for (const Case& c : {Case{EAGAIN, false}, Case{EBUSY, false}, Case{ETXTBSY, false},
                        Case{EINTR, false}, Case{EMFILE, false}, Case{ENFILE, false},
                        Case{ENOLCK, false}, Case{EACCES, true}, Case{ENOENT, true},
                        Case{ENOSPC, true}, Case{1000, true}})
    EXPECT_EQ(FSIsPermanentError(c.code), c.permanent) << c.code;
  EXPECT_EQ(FSErrorText(fsePathNotFound), "The system cannot find the path specified.");
  EXPECT_EQ(FSErrorText(fseFolderNotEmpty), "The folder is not empty.");
  EXPECT_EQ(FSErrorText(fseNameTooLong), "The file name or path is too long.");
  EXPECT_FALSE(FSErrorText(EACCES).empty());
}

TEST_F(FSTest, RecordPathsBecomePosixPaths) {
  // Only backslashes are translated. Spaces and colons stay as they are, and the root's trailing
  // slash is not doubled.
  EXPECT_EQ(FSFullPath("/home/u/Store/", "a\\b c\\d:e.txt"), "/home/u/Store/a/b c/d:e.txt");
  EXPECT_EQ(FSFullPath("/home/u/Store", ""), "/home/u/Store");
}

TEST_F(FSTest, ItemInfoOfMissingItemsAndKinds) {
  TFSItemInfo info;
  std::string err;
  // A missing item is not a failure: the call succeeds with Exists false, and Name still holds the
  // last path component.
  ASSERT_TRUE(FSGetItemInfo(P("missing.txt"), false, false, err, info));
  EXPECT_FALSE(info.Exists);
  EXPECT_FALSE(info.KindKnown);
  EXPECT_EQ(info.Name, "missing.txt");
  // With both flags set, even a missing item comes back with KindKnown and IsFolder set.
  ASSERT_TRUE(FSGetItemInfo(P("missing\\deeper"), true, true, err, info));
  EXPECT_TRUE(info.KindKnown);
  EXPECT_TRUE(info.IsFolder);

  WriteFile(P("file.txt"), "12345");
  ASSERT_TRUE(FSGetItemInfo(P("file.txt"), true, true, err, info));
  EXPECT_FALSE(info.Exists) << "a file where a folder was expected reads as absent";
  ASSERT_TRUE(FSGetItemInfo(P("file.txt"), true, false, err, info));
  EXPECT_TRUE(info.Exists);
  EXPECT_EQ(info.Size, 5);
  EXPECT_EQ(info.Attributes, attrArchive) << "a new file reads as archive";
  // FileSizeOf keeps a missing file (-1) apart from an empty one (0).
  EXPECT_EQ(FileSizeOf(P("file.txt")), 5);
  EXPECT_EQ(FileSizeOf(P("nothing")), -1);
  WriteFile(P("empty"), "");
  EXPECT_EQ(FileSizeOf(P("empty")), 0);
}

TEST_F(FSTest, AttributesAndTimesRoundTripForFilesAndFolders) {
  struct Case { const char* name; bool folder; TVLAttrs attrs; };
  // The cases cover single and combined attribute bits, a dot-name, plain and marked folders, and
  // a non-ASCII name with a colon and spaces.
  for (const Case& c : {Case{"plain.txt", false, attrArchive}, Case{"ro.txt", false, attrReadOnly},
                        Case{"sys.dat", false, attrArchive | attrSystem | attrHidden | attrNotIndexed},
                        Case{".hidden", false, attrHidden | attrArchive},
                        Case{"folder", true, 0}, Case{"sysfolder", true, attrSystem | attrReadOnly},
                        Case{"Grüße: ünïcode & spaces", false, attrNotIndexed}}) {
    SCOPED_TRACE(c.name);
    std::string p = P(c.name);
    if (c.folder) ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
    else WriteFile(p, "content");
    TDateTime created = At(2021, 2, 3, 4, 5, 6, 789), modified = At(2023, 7, 8, 9, 10, 11, 123);
    ASSERT_TRUE(FSSetAttributes(p, c.attrs));
    if (c.folder) ASSERT_TRUE(FSSetFolderTime(p, created));
    else ASSERT_TRUE(FSSetFileTimes(p, created, modified));
    TFSItemInfo info = Info(p);
    EXPECT_EQ(info.Attributes, c.attrs);
    EXPECT_EQ(info.Created, created);
    EXPECT_EQ(info.Modified, c.folder ? created : modified);
    EXPECT_EQ(info.IsFolder, c.folder);
  }
  // Created 0 leaves the creation time and changes only the last write time.
  std::string p = P("plain.txt");
  TDateTime before = Info(p).Created;
  TDateTime later = At(2024, 1, 1, 0, 0, 0, 1);
  ASSERT_TRUE(FSSetFileTimes(p, 0, later));
  EXPECT_EQ(Info(p).Created, before);
  EXPECT_EQ(Info(p).Modified, later);
}

TEST_F(FSTest, AReadOnlyFolderStaysWritable) {
  ASSERT_TRUE(FSForceDirectories(P("ro\\sub")));
  WriteFile(P("ro\\a.txt"), "a");
  ASSERT_TRUE(FSSetAttributes(P("ro"), attrReadOnly | attrSystem));
  EXPECT_EQ(Info(P("ro")).Attributes, attrReadOnly | attrSystem);
  EXPECT_TRUE(ModeOf(P("ro")) & S_IWUSR) << "the bit lives in the attribute record only";
  {
    // As a user would: inside, items are still created, renamed and deleted.
    TNoPermissionOverride asUser;
    // Inside the scope, writes succeed only because the folder's mode still allows them.
    WriteFile(P("ro\\new.txt"), "n");
    EXPECT_TRUE(FSFileExists(P("ro\\new.txt")));
    EXPECT_TRUE(FSMoveFile(P("ro\\a.txt"), P("ro\\b.txt")));
    std::string err;
    EXPECT_TRUE(FSDeleteFolderContent(P("ro"), err)) << err;
    EXPECT_TRUE(FSIsFolderEmpty(P("ro")));
  }
  // Clearing to 0 must read back as no bits at all, not as archive.
  ASSERT_TRUE(FSSetAttributes(P("ro"), 0));
  EXPECT_EQ(Info(P("ro")).Attributes, 0);
  // A file's read-only bit is still its permission.
  WriteFile(P("f.txt"), "f");
  // On a file, read-only does clear the owner write bit, unlike on a folder.
  ASSERT_TRUE(FSSetAttributes(P("f.txt"), attrReadOnly));
  EXPECT_FALSE(ModeOf(P("f.txt")) & S_IWUSR);
  EXPECT_EQ(Info(P("f.txt")).Attributes, attrReadOnly);
}

TEST_F(FSTest, OurAttributesAreReadBesideManyForeignOnes) {
  std::string p = P("tagged.txt");
  WriteFile(p, "x");
  // Other programs' attributes: their names alone outgrow one small list buffer.
  for (int i = 0; i < 16; ++i) {
    // Each name is about 40 bytes with its terminator, so the sixteen names make a list of about
    // 650 bytes.
    std::string name = "user.another.program.with.a.long.name." + std::to_string(i);
    ASSERT_EQ(::setxattr(p.c_str(), name.c_str(), "v", 1, 0), 0) << std::strerror(errno);
  }
  TDateTime created = At(2020, 1, 2, 3, 4, 5, 6);
  ASSERT_TRUE(FSSetAttributes(p, attrArchive | attrSystem));
  ASSERT_TRUE(FSSetFileTimes(p, created, 0));
  EXPECT_EQ(Info(p).Attributes, attrArchive | attrSystem);
  EXPECT_EQ(Info(p).Created, created);
  std::vector<TFSItemInfo> items;
  std::string err;
  // The listing path must read the same attribute record and creation time as the single-item
  // lookup.
  ASSERT_TRUE(FSGetFolderContent(dir.path(), items, err, false, false)) << err;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Attributes, attrArchive | attrSystem);
  EXPECT_EQ(items[0].Created, created);
}

TEST_F(FSTest, ListingLeavesOutLinksFifosAndNeverFollowsThem) {
  TTempDir outside;
  WriteFile(outside / "secret", "outside");
  ASSERT_TRUE(FSForceDirectories(P("tree\\sub")));
  WriteFile(P("tree\\a.txt"), "a");
  ASSERT_EQ(::symlink(outside.path().c_str(), P("tree\\link-to-outside").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret").c_str(), P("tree\\file-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("tree\\pipe").c_str(), 0600), 0);

  std::vector<TFSItemInfo> items;
  std::vector<std::string> skipped;
  std::string err;
  // Two links and a fifo are left out of items and reported in skipped instead, which gives three.
  ASSERT_TRUE(FSGetFolderContent(P("tree"), items, err, false, false, nullptr, &skipped));
  std::set<std::string> names;
  for (const auto& i : items) names.insert(i.Name);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(skipped.size(), 3u);

  // A link is not nothing (a synced file replaced by one must not read as deleted): the
  // lookup fails with the not-synced text.
  TFSItemInfo info;
  EXPECT_FALSE(FSGetItemInfo(P("tree\\link-to-outside"), false, false, err, info));
  EXPECT_EQ(err, FSErrorText(ELOOP));
  EXPECT_FALSE(info.Exists);
  // A stream will not open a file through a link, so content outside the storage folder cannot be
  // read this way.
  TFSFileStream viaLink(P("tree\\file-link"), TFSFileStream::fmRead);
  EXPECT_FALSE(viaLink.Valid());
  TFSFileStream fifo(P("tree\\pipe"), TFSFileStream::fmRead);
  EXPECT_FALSE(fifo.Valid()) << "opening a fifo must neither block nor succeed";

  ASSERT_TRUE(FSDeleteFolder(P("tree"), err)) << err;
  EXPECT_FALSE(Exists(P("tree")));
  EXPECT_EQ(ReadFile(outside / "secret"), "outside") << "nothing behind a link was touched";
}

namespace {

struct LinkCase {
  const char* name;
  // Works on "<storage>/link/..." where link leads out of the storage folder; true when the
  // call succeeded.
  std::function<bool(const std::string& storage)> call;
};

// Storage and outside are sibling folders in one temporary folder. The link placed inside storage
// leads to outside.
class FSLinkTest : public ::testing::TestWithParam<LinkCase> {
 protected:
  TTempDir dir;
  // These initializers use dir, which works only because dir is declared above them and so is
  // built first.
  std::string storage = dir.path() + "storage/", outside = dir.path() + "outside/";
  // Fingerprints a tree: each entry's path, mode, the sub-second part of its modification time
  // and, for files, its content. lstat reports a link itself, not its target.
  std::string Tree(const std::string& root) {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out += e.path().string() + " " + std::to_string(st.st_mode) + " " +
             std::to_string(st.st_mtim.tv_nsec) + (e.is_regular_file() ? " " + ReadFile(e.path()) : "") + "\n";
    }
    return out;
  }
};

}  // namespace

// Every call in the table aims at a path through the link. It must not report success, and the
// outside tree must keep the same fingerprint.
TEST_P(FSLinkTest, NothingTravelsThroughALinkInThePath) {
  ASSERT_TRUE(FSForceDirectories(outside + "sub"));
  WriteFile(outside + "victim", "outside");
  WriteFile(outside + "sub/inner", "outside");
  ASSERT_TRUE(FSForceDirectories(storage + "real"));
  WriteFile(storage + "a.txt", "a");
  ASSERT_EQ(::symlink(outside.c_str(), (storage + "link").c_str()), 0);
  std::string before = Tree(outside);
  EXPECT_FALSE(GetParam().call(storage));
  EXPECT_EQ(Tree(outside), before) << "nothing behind the link changed";
}

namespace {

const LinkCase kLinkCases[] = {
    {"ItemInfo", [](const std::string& s) {
       TFSItemInfo i;
       std::string e;
       // A lookup counts as a success only if it also claims the item exists. A successful lookup
       // that reports absent passes.
       return FSGetItemInfo(s + "link/victim", false, false, e, i) && i.Exists;
     }},
    {"Listing", [](const std::string& s) {
       std::vector<TFSItemInfo> items;
       std::string e;
       return FSGetFolderContent(s + "link/sub", items, e, false, false);
     }},
    {"FileExists", [](const std::string& s) { return FSFileExists(s + "link/victim"); }},
    {"DirectoryExists", [](const std::string& s) { return FSDirectoryExists(s + "link/sub"); }},
    {"NameInUse", [](const std::string& s) {
       bool present = false;
       // Only the call's result is tested; whatever it writes into present is ignored.
       return FSNameInUse(s + "link/victim", present);
     }},
    {"Delete", [](const std::string& s) { return FSDeleteFile(s + "link/victim"); }},
    {"MoveOut", [](const std::string& s) { return FSMoveFile(s + "link/victim", s + "moved"); }},
    {"MoveIn", [](const std::string& s) { return FSMoveFile(s + "a.txt", s + "link/a.txt"); }},
    {"Attributes", [](const std::string& s) { return FSSetAttributes(s + "link/victim", attrReadOnly); }},
    {"Times", [](const std::string& s) { return FSSetFileTimes(s + "link/victim", 40000, 40000); }},
    {"ForceDirectories", [](const std::string& s) { return FSForceDirectories(s + "link/new/deeper"); }},
    {"RemoveDir", [](const std::string& s) { return FSRemoveDir(s + "link/sub"); }},
    {"DeleteFolderContent", [](const std::string& s) {
       std::string e;
       return FSDeleteFolderContent(s + "link/sub", e);
     }},
    {"CopyFileInto", [](const std::string& s) {
       std::string e;
       // The link is given as the target folder of the copy.
       return FSCopyFile(s + "a.txt", s + "link", e);
     }},
    {"CopyFolderInto", [](const std::string& s) {
       std::string e;
       return FSCopyFolder(s + "real", s + "link/sub", e);
     }},
    {"StreamCreate", [](const std::string& s) {
       TFSFileStream f(s + "link/victim", TFSFileStream::fmCreate);
       return f.Valid();
     }},
    {"StreamRead", [](const std::string& s) {
       TFSFileStream f(s + "link/victim", TFSFileStream::fmRead);
       return f.Valid();
     }},
};

}  // namespace

// Each instance is named after its case, so a failure names the call that went through the link.
INSTANTIATE_TEST_SUITE_P(Calls, FSLinkTest, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FSTest, ListingOfMissingFolderAndAbort) {
  std::vector<TFSItemInfo> items;
  std::string err;
  EXPECT_FALSE(FSGetFolderContent(P("nope"), items, err, false, false));
  EXPECT_EQ(err, FSErrorText(fsePathNotFound));
  EXPECT_TRUE(FSGetFolderContent(P("nope"), items, err, true, false));
  // A missing folder counts as empty.
  EXPECT_TRUE(FSIsFolderEmpty(P("nope")));
  for (int i = 0; i < 3; ++i) WriteFile(P("f" + std::to_string(i)), "x");
  std::atomic<bool> abort{true};
  // An abort flag that is already set makes the listing return false with empty error text, which
  // keeps an abort apart from a failure.
  EXPECT_FALSE(FSGetFolderContent(dir.path(), items, err, false, false, &abort));
  EXPECT_EQ(err, "");
  EXPECT_FALSE(FSIsFolderEmpty(dir.path()));
}

TEST_F(FSTest, ChangesDeleteMoveAndRemove) {
  WriteFile(P("ro.txt"), "x");
  ASSERT_TRUE(FSSetAttributes(P("ro.txt"), attrReadOnly));
  EXPECT_TRUE(FSDeleteFile(P("ro.txt"))) << "a read-only file is deleted";
  EXPECT_FALSE(FSFileExists(P("ro.txt")));

  WriteFile(P("a"), "A");
  WriteFile(P("b"), "B");
  // Moving onto an existing name fails, and both files keep their content.
  EXPECT_FALSE(FSMoveFile(P("a"), P("b"))) << "never onto an existing name";
  EXPECT_EQ(ReadFile(P("a")), "A");
  EXPECT_EQ(ReadFile(P("b")), "B");
  EXPECT_TRUE(FSMoveFile(P("a"), P("c")));
  EXPECT_EQ(ReadFile(P("c")), "A");

  ASSERT_TRUE(FSForceDirectories(P("thumbs")));
  WriteFile(P("thumbs\\Thumbs.db"), "t");
  // A plain Thumbs.db keeps its folder, and the failure is reported as fseFolderNotEmpty.
  EXPECT_FALSE(FSRemoveDir(P("thumbs"))) << "a plain Thumbs.db stays";
  EXPECT_EQ(FSLastError(), fseFolderNotEmpty);
  ASSERT_TRUE(FSSetAttributes(P("thumbs\\Thumbs.db"), attrSystem | attrHidden));
  // Once marked system and hidden, Thumbs.db no longer counts, and the folder goes with it.
  EXPECT_TRUE(FSRemoveDir(P("thumbs"))) << "a system-marked Thumbs.db goes with its folder";
}

TEST_F(FSTest, AMoveWithoutNoReplaceLooksFirstAndStopsWhenTheLookFails) {
  struct TCase {
    const char* name;
    bool flagKnown;   // the file system knows RENAME_NOREPLACE
    bool taken;       // the new name is in use
    int lookFault;    // errno the look fails with, 0 for none
    int error;        // FSLastError expected, 0 when moved
  };
  const TCase cases[] = {
      {"taken name", true, true, 0, EEXIST},
      {"taken name, flag unknown", false, true, 0, EEXIST},
      {"free name, flag unknown", false, false, 0, 0},
      {"taken name, flag unknown, look fails", false, true, EIO, EIO},
      {"free name, flag unknown, look fails", false, false, EACCES, EACCES},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(P("m"));
    ASSERT_TRUE(FSForceDirectories(P("m")));
    WriteFile(P("m\\from"), "from");
    if (c.taken) WriteFile(P("m\\to"), "to");
    FSNoReplaceUnsupported = !c.flagKnown;
    if (c.lookFault) FSFaultSeam.Arm(1, c.lookFault);  // the call's own check is the first
    const bool moved = FSMoveFile(P("m\\from"), P("m\\to"));
    // The error is read before Disarm, while it still belongs to the move.
    const int error = moved ? 0 : FSLastError();
    FSFaultSeam.Disarm();
    FSNoReplaceUnsupported = false;
    EXPECT_EQ(error, c.error);
    // After a failure the source must keep its content; after a move the content must be under the
    // new name.
    EXPECT_EQ(ReadFile(P(c.error ? "m\\from" : "m\\to")), "from");
    if (c.taken) {
      EXPECT_EQ(ReadFile(P("m\\to")), "to") << "never replaced";
    }
  }
}

TEST_F(FSTest, CopyFolderTreeWithAttributesAndTimes) {
  ASSERT_TRUE(FSForceDirectories(P("src\\inner")));
  WriteFile(P("src\\inner\\doc.txt"), "document");
  TDateTime created = At(2020, 1, 2, 3, 4, 5, 6), modified = At(2022, 6, 7, 8, 9, 10, 11);
  ASSERT_TRUE(FSSetFileTimes(P("src\\inner\\doc.txt"), created, modified));
  ASSERT_TRUE(FSSetAttributes(P("src\\inner\\doc.txt"), attrReadOnly | attrSystem));
  ASSERT_TRUE(FSSetFolderTime(P("src\\inner"), created));
  ASSERT_TRUE(FSForceDirectories(P("dst")));
  std::vector<std::string> seen;
  std::string err;
  // The callback gets the source and target of each step and returns true to go on; for this tree
  // it is called twice.
  ASSERT_TRUE(FSCopyFolder(P("src"), P("dst"), err,
                           [&](const std::string& s, const std::string&) {
                             seen.push_back(s);
                             return true;
                           }))
      << err;
  EXPECT_EQ(seen.size(), 2u);
  TFSItemInfo copy = Info(P("dst\\src\\inner\\doc.txt"));
  EXPECT_EQ(ReadFile(P("dst\\src\\inner\\doc.txt")), "document");
  EXPECT_EQ(copy.Attributes, attrReadOnly | attrSystem);
  EXPECT_EQ(copy.Created, created);
  EXPECT_EQ(copy.Modified, modified);
  EXPECT_EQ(Info(P("dst\\src\\inner")).Created, created);

  // Copying again fails, because dst already holds a folder named src.
  EXPECT_FALSE(FSCopyFolder(P("src"), P("dst"), err)) << "the target folder exists";
  EXPECT_FALSE(err.empty());
  // A callback that returns false stops the copy, and err stays empty, so a stop reads differently
  // from an error.
  EXPECT_FALSE(FSCopyFolderContent(P("src"), P("dst\\src"), err,
                                   [](const std::string&, const std::string&) { return false; }));
  EXPECT_EQ(err, "") << "stopped by the callback";
}

TEST_F(FSTest, StreamsOpenCreateAndNoticeChanges) {
  {
    TFSFileStream out(P("new.bin"), TFSFileStream::fmCreate);
    ASSERT_TRUE(out.Valid());
    EXPECT_EQ(out.Write("hello", 5), 5);
  }
  TFSFileStream again(P("new.bin"), TFSFileStream::fmCreateNew);
  EXPECT_FALSE(again.Valid()) << "create-new refuses an existing file";
  EXPECT_TRUE(again.PermanentError());

  TFSFileStream in(P("new.bin"), TFSFileStream::fmReadShareRead);
  ASSERT_TRUE(in.Valid());
  char buf[8];
  EXPECT_EQ(in.Read(buf, sizeof buf), 5);
  EXPECT_TRUE(in.Unchanged());
  TFSFileStream other(P("new.bin"), TFSFileStream::fmRead);
  EXPECT_TRUE(other.Valid()) << "no share modes: another reader may open it";
  WriteFile(P("new.bin"), "changed!");
  EXPECT_FALSE(in.Unchanged()) << "rewritten while read";

  TFSFileStream missing(P("missing"), TFSFileStream::fmRead);
  EXPECT_FALSE(missing.Valid());
  // ErrorCode keeps the raw errno, while ErrorText gives the wording of the path-not-found code.
  EXPECT_EQ(missing.ErrorCode(), ENOENT);
  EXPECT_EQ(missing.ErrorText(), FSErrorText(fsePathNotFound));
}

TEST_F(FSTest, OverlongPathsFailCleanly) {
  std::string deep;
  // Thirty 200-character components joined by separators make a path of 6029 characters.
  for (int i = 0; i < 30; ++i) deep += (i ? "\\" : "") + std::string(200, 'd');
  TFSItemInfo info;
  std::string err;
  EXPECT_FALSE(FSGetItemInfo(P(deep), false, false, err, info));
  EXPECT_EQ(err, FSErrorText(fseNameTooLong));
  std::string longName(300, 'n');
  // A single 300-character name is too long for one component, so both the folder call and the
  // stream fail.
  EXPECT_FALSE(FSForceDirectories(P(longName)));
  TFSFileStream s(P(longName), TFSFileStream::fmCreate);
  EXPECT_FALSE(s.Valid());
  EXPECT_EQ(s.ErrorText(), FSErrorText(fseNameTooLong));
  // A path over 300 characters that the system accepts works through every call.
  std::string folder = std::string(120, 'a') + "\\" + std::string(120, 'b');
  ASSERT_TRUE(FSForceDirectories(P(folder)));
  std::string file = folder + "\\" + std::string(100, 'c') + ".txt";
  WriteFile(P(file), "x");
  EXPECT_TRUE(FSMoveFile(P(file), P(file + "2")));
  EXPECT_TRUE(FSDeleteFile(P(file + "2")));
}

TEST(Documents, FromUserDirsOrHome) {
  TIsolatedHome home;
  // Without a user-dirs file, the folder is Documents under home, with a trailing slash.
  EXPECT_EQ(GetDocumentsFolder(), home.home() + "Documents/");
  WriteFile(home.configHome() + "user-dirs.dirs", "# x\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  // XDG_DOCUMENTS_DIR is used once $HOME is expanded, and a trailing slash is added.
  EXPECT_EQ(GetDocumentsFolder(), home.home() + "Dokumente/");
}

namespace {

// One call of the file functions as its caller sees it: 0 or the error code, and the text
// where the call gives one.
struct TSeamCase {
  const char* name;
  bool givesText;
  std::function<int(const std::string& dir, std::string& text)> call;
};
// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const TSeamCase& c, std::ostream* os) { *os << c.name; }

// Turns a bool result into 0 or the code FSLastError gives.
int LastErrorOr0(bool ok) { return ok ? 0 : FSLastError(); }

const TSeamCase kSeamCases[] = {
    {"ItemInfo", true,
     [](const std::string& d, std::string& text) {
       TFSItemInfo info;
       return LastErrorOr0(FSGetItemInfo(d + "a.txt", false, false, text, info));
     }},
    {"Listing", true,
     [](const std::string& d, std::string& text) {
       std::vector<TFSItemInfo> items;
       return LastErrorOr0(FSGetFolderContent(d, items, text, false, false));
     }},
    {"Move", false,
     [](const std::string& d, std::string&) { return LastErrorOr0(FSMoveFile(d + "a.txt", d + "b.txt")); }},
    {"Delete", false, [](const std::string& d, std::string&) { return LastErrorOr0(FSDeleteFile(d + "a.txt")); }},
    {"Attributes", false,
     [](const std::string& d, std::string&) { return LastErrorOr0(FSSetAttributes(d + "a.txt", attrSystem)); }},
    {"StreamOpen", true,
     [](const std::string& d, std::string& text) {
       TFSFileStream s(d + "a.txt", TFSFileStream::fmRead);
       text = s.ErrorText();
       // A stream reports its own error code and text rather than FSLastError.
       return s.Valid() ? 0 : s.ErrorCode();
     }},
};

class FSSeamTest : public ::testing::TestWithParam<TSeamCase> {
 protected:
  TTempDir dir;
  // Disarms even when a case fails before the fault fires, so an armed fault never carries over to
  // the next test.
  void TearDown() override { FSFaultSeam.Disarm(); }
  std::string Tree() {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      out += e.path().string() + (e.is_regular_file() ? " " + ReadFile(e.path()) : "") + "\n";
    return out;
  }
};

}  // namespace

TEST_P(FSSeamTest, TheArmedCallFailsAsTheSystemWouldChangingNothingAndOnlyOnce) {
  WriteFile(dir / "a.txt", "a");
  std::string before = Tree(), text;
  // Arms a single EIO for the next call. The rest of the test checks that the call fails with it,
  // leaves the tree unchanged, marks the seam as fired, and lets the call after it through.
  FSFaultSeam.Arm(0, EIO);
  EXPECT_EQ(GetParam().call(dir.path(), text), EIO);
  if (GetParam().givesText) {
    // Calls that give text must word the injected error just as the system error would be worded.
    EXPECT_EQ(text, FSErrorText(EIO));
  }
  EXPECT_EQ(Tree(), before);
  EXPECT_TRUE(FSFaultSeam.Fired());
  EXPECT_EQ(GetParam().call(dir.path(), text), 0) << "the next call goes through";
}

INSTANTIATE_TEST_SUITE_P(Calls, FSSeamTest, ::testing::ValuesIn(kSeamCases),
                         [](const auto& info) { return std::string(info.param.name); });
