// The user's trash and the copy into a folder: real files in temporary folders, the trash
// under an isolated XDG_DATA_HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "platform/CopyItems.h"
#include "platform/Trash.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;
namespace fs = std::filesystem;

namespace {

// Fixture giving each test a work folder under the isolated root and the home trash path, which
// HomeTrashFolder answers without a trailing slash.
class TrashTest : public ::testing::Test {
 protected:
  TIsolatedHome home;
  std::string work = home.root() + "work/";
  std::string trash;
  void SetUp() override {
    fs::create_directories(work);
    // HomeTrashFolder is read once here; a test that changes XDG_DATA_HOME calls it again itself.
    trash = HomeTrashFolder();
  }
  // Reads the .trashinfo file that the trash keeps in info/ for an entry in files/.
  std::string Info(const std::string& entry) {
    return ReadFile(trash + "/info/" + entry + ".trashinfo");
  }
};

TEST_F(TrashTest, TrashFolderFollowsXdgDataHome) {
  EXPECT_EQ(trash + "/", home.dataHome() + "Trash/");
}

TEST_F(TrashTest, ItemsLandInFilesWithAValidInfo) {
  // One item to trash: how it is made under work/, the name it must get in files/, and its
  // percent-encoded Path= tail.
  struct TCase {
    const char* name;
    std::string item;  // under work/
    std::function<void(const std::string&)> make;
    std::string entry;    // expected name in files/
    std::string encoded;  // expected Path= value after work/
  };
  // The cases share one trash and run in order, so the last a.txt finds the first one's entry and
  // gets the index (2), while its Path= still names a.txt; the encoding turns % into %25, space
  // into %20 and # into %23.
  const TCase cases[] = {
      {"plain file", "a.txt", [](const std::string& p) { WriteFile(p, "A"); }, "a.txt", "a.txt"},
      {"name needing escapes", "50% off #1.txt", [](const std::string& p) { WriteFile(p, "B"); },
       "50% off #1.txt", "50%25%20off%20%231.txt"},
      {"folder tree", "tree",
       [](const std::string& p) {
         fs::create_directories(p + "/sub");
         WriteFile(p + "/sub/x.bin", "X");
       },
       "tree", "tree"},
      {"same name again gets an index", "a.txt", [](const std::string& p) { WriteFile(p, "A2"); },
       "a (2).txt", "a.txt"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = work + c.item;
    c.make(path);
    TTrashResult r = MoveToTrash(path);
    ASSERT_TRUE(r.Ok) << r.Error;
    // symlink_status checks the old path itself, so not even a dangling link may remain there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(r.TrashedAs, trash + "/files/" + c.entry);
    EXPECT_TRUE(fs::exists(r.TrashedAs));
    const std::string info = Info(c.entry);
    EXPECT_TRUE(info.starts_with("[Trash Info]\n")) << info;
    // Path= holds the full original path, and DeletionDate must have a date and a time with no
    // zone or fraction after the seconds.
    EXPECT_NE(info.find("\nPath=" + work + c.encoded + "\n"), std::string::npos) << info;
    EXPECT_TRUE(std::regex_search(
        info, std::regex("\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
        << info;
  }
  // The first a.txt keeps its content; the second went to the indexed name.
  EXPECT_EQ(ReadFile(trash + "/files/a.txt"), "A") << "the first entry is kept";
  EXPECT_EQ(ReadFile(trash + "/files/a (2).txt"), "A2");
  EXPECT_EQ(ReadFile(trash + "/files/tree/sub/x.bin"), "X");
}

// An entry in files/ that has no info file is left as found, and the new item takes another name.
TEST_F(TrashTest, AnEntryWithoutInfoIsNeverReplaced) {
  fs::create_directories(trash + "/files");
  fs::create_directories(trash + "/info");
  WriteFile(trash + "/files/b.txt", "orphan");
  WriteFile(work + "b.txt", "new");
  TTrashResult r = MoveToTrash(work + "b.txt");
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(ReadFile(trash + "/files/b.txt"), "orphan");
  EXPECT_EQ(ReadFile(r.TrashedAs), "new");
  // After the item moved to another name, no b.txt.trashinfo remains.
  EXPECT_FALSE(fs::exists(trash + "/info/b.txt.trashinfo")) << "the info given up is removed";
}

TEST_F(TrashTest, ALinkGoesAsALinkAndItsTargetStays) {
  WriteFile(work + "target.txt", "keep");
  fs::create_symlink(work + "target.txt", work + "link");
  fs::create_directories(work + "realdir");
  WriteFile(work + "realdir/in.txt", "keep too");
  fs::create_directory_symlink(work + "realdir", work + "dirlink");
  // Both a file link and a folder link are trashed as links; neither target nor the folder's
  // content moves.
  for (const char* name : {"link", "dirlink"}) {
    SCOPED_TRACE(name);
    TTrashResult r = MoveToTrash(work + name);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_TRUE(fs::is_symlink(r.TrashedAs));
  }
  EXPECT_EQ(ReadFile(work + "target.txt"), "keep");
  EXPECT_EQ(ReadFile(work + "realdir/in.txt"), "keep too");
}

TEST_F(TrashTest, RefusedPathsTouchNothing) {
  WriteFile(work + "stay.txt", "S");
  // Empty, relative, root, missing, and paths ending in .. or . must each be refused with an error
  // text.
  const std::string cases[] = {"",          "relative.txt", "/", work + "missing.txt",
                               work + "..", work + "."};
  for (const auto& p : cases) {
    SCOPED_TRACE(p);
    TTrashResult r = MoveToTrash(p);
    EXPECT_FALSE(r.Ok);
    EXPECT_FALSE(r.Error.empty());
  }
  EXPECT_EQ(ReadFile(work + "stay.txt"), "S");
  std::error_code ec;
  // The error_code overload keeps a missing files folder from throwing; the folder must be absent
  // or empty.
  EXPECT_TRUE(!fs::exists(trash + "/files", ec) || fs::is_empty(trash + "/files"));
}

TEST_F(TrashTest, ATrashInsideTheStorageFolderIsNeitherMadeNorUsed) {
  const std::string storage = work + "storage";
  fs::create_directories(storage + "/real");
  fs::create_directory_symlink(storage, work + "to-storage");
  // Where XDG_DATA_HOME points, how the caller names the storage folder to exclude, and whether
  // trashing must succeed.
  struct TCase {
    const char* name;
    std::string dataHome;  // XDG_DATA_HOME
    std::string excluded;  // as the caller names the storage folder
    bool trashed;
  };
  // Links on either side are resolved before comparing, and a trailing slash makes no difference.
  // The sibling storage-data must still be trashed, since it only shares the start of the name,
  // and an empty excluded root excludes nothing.
  const TCase cases[] = {
      {"data home below the storage folder", storage + "/data", storage, false},
      {"data home is the storage folder", storage, storage + "/", false},
      {"data home reached through a link", work + "to-storage/real", storage, false},
      {"storage folder named through a link", storage + "/real", work + "to-storage", false},
      {"a sibling that shares the name's start", work + "storage-data", storage, true},
      {"no excluded root", storage + "/data", "", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.dataHome);
    ::setenv("XDG_DATA_HOME", c.dataHome.c_str(), 1);
    const std::string item = storage + "/doc.txt";
    // The item is written again each round because a successful round moves it away.
    WriteFile(item, "D");
    TTrashResult r = MoveToTrash(item, c.excluded);
    EXPECT_EQ(r.Ok, c.trashed) << r.Error;
    if (c.trashed) {
      EXPECT_EQ(ReadFile(r.TrashedAs), "D");
      // The trash made by a successful round is removed, so a later refused round can check that
      // no trash exists.
      fs::remove_all(HomeTrashFolder());
      continue;
    }
    EXPECT_NE(r.Error.find("no usable trash outside the storage folder"), std::string::npos)
        << r.Error;
    EXPECT_EQ(ReadFile(item), "D") << "the file stays";
    EXPECT_FALSE(fs::exists(HomeTrashFolder())) << "no trash is made in the storage folder";
  }
}

TEST_F(TrashTest, AnotherFileSystemUsesItsOwnTrashOrRefuses) {
  // /dev/shm is usually a tmpfs of its own; where it shares the data home's device the case
  // says nothing new.
  struct stat a, b;
  // Skipped unless /dev/shm is writable and on another device than the data home.
  if (stat("/dev/shm", &b) != 0 || stat(home.dataHome().c_str(), &a) != 0 || a.st_dev == b.st_dev ||
      access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system here";
  const std::string dir = "/dev/shm/varnel-trash-test-" + std::to_string(getpid());
  fs::create_directories(dir);
  WriteFile(dir + "/far.txt", "F");
  TTrashResult r = MoveToTrash(dir + "/far.txt");
  // A trash of that file system's own is .Trash-<uid> at the top of /dev/shm, where Path= is
  // relative to that top.
  const std::string own = "/dev/shm/.Trash-" + std::to_string(getuid());
  // Either outcome is accepted: trashing into that folder, or refusing with the file left in
  // place.
  if (r.Ok) {
    EXPECT_TRUE(r.TrashedAs.starts_with(own + "/files/")) << r.TrashedAs;
    EXPECT_EQ(ReadFile(r.TrashedAs), "F");
    const std::string entry = r.TrashedAs.substr(r.TrashedAs.rfind('/') + 1);
    EXPECT_NE(ReadFile(own + "/info/" + entry + ".trashinfo")
                  .find("\nPath=" + dir.substr(std::string("/dev/shm/").size()) + "/far.txt\n"),
              std::string::npos)
        << "relative to the mount's top";
    fs::remove(own + "/info/" + entry + ".trashinfo");
    fs::remove(r.TrashedAs);
  } else {
    EXPECT_EQ(ReadFile(dir + "/far.txt"), "F") << "refused, and nothing lost: " << r.Error;
  }
  fs::remove_all(dir);
  std::error_code ec;  // the trash folders are left only when something else is in them
  for (const std::string& d : {own + "/info", own + "/files", own}) fs::remove(d, ec);
}

// ---- copy into a folder ----

class TRecordingProgress : public ICopyProgress {
 public:
  // Below zero no cancel happens; otherwise Progress answers false, cancelling, once done reaches
  // this many bytes.
  int64_t cancelAfter = -1;  // bytes
  int64_t lastDone = 0, lastTotal = 0;
  int calls = 0;
  // Each call is counted and checked so that done never goes back; the last done and total stay
  // for the test to compare.
  bool Progress(int64_t done, int64_t total, const std::string&) override {
    ++calls;
    EXPECT_GE(done, lastDone) << "progress goes forward";
    lastDone = done;
    lastTotal = total;
    return cancelAfter < 0 || done < cancelAfter;
  }
};

// Hands only the current item's name to a test's function, whose answer decides whether the copy
// goes on.
class TCallbackProgress : public ICopyProgress {
 public:
  explicit TCallbackProgress(std::function<bool(const std::string&)> call)
      : call_(std::move(call)) {}
  bool Progress(int64_t, int64_t, const std::string& current) override { return call_(current); }

 private:
  std::function<bool(const std::string&)> call_;
};

class CopyTest : public ::testing::Test {
 protected:
  TTempDir tmp;
  // Both folders end in a slash, so names can be appended directly.
  std::string src = tmp.path() + "src/", dst = tmp.path() + "dst/";
  void SetUp() override {
    fs::create_directories(src);
    fs::create_directories(dst);
  }
};

TEST_F(CopyTest, FilesAndTreesArriveUnderFreeNames) {
  WriteFile(src + "a.txt", "new a");
  WriteFile(dst + "a.txt", "old a");
  // a.txt and a (2).txt are taken in the target, so the new copy lands as a (3).txt and both old
  // files stay.
  WriteFile(dst + "a (2).txt", "old a2");
  fs::create_directories(src + "tree/sub");
  WriteFile(src + "tree/sub/deep.bin", std::string(3 << 20, 'd'));
  WriteFile(src + ".hidden", "h");
  TRecordingProgress progress;
  TCopyResult r = CopyIntoFolder({src + "a.txt", src + "tree", src + ".hidden"}, dst, &progress);
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Copied, (std::vector<std::string>{dst + "a (3).txt", dst + "tree", dst + ".hidden"}));
  EXPECT_EQ(ReadFile(dst + "a.txt"), "old a");
  EXPECT_EQ(ReadFile(dst + "a (2).txt"), "old a2");
  EXPECT_EQ(ReadFile(dst + "a (3).txt"), "new a");
  EXPECT_EQ(ReadFile(dst + "tree/sub/deep.bin").size(), size_t(3 << 20));
  EXPECT_EQ(progress.lastDone, progress.lastTotal);
  // Total bytes count file sizes only: 5 for "new a", 3 << 20 = 3145728 for deep.bin and 1 for
  // .hidden, 3145734 in all, and the last report must reach it.
  EXPECT_EQ(progress.lastTotal, int64_t(5 + (3 << 20) + 1));
  // The copy keeps the source's modification time.
  EXPECT_EQ(fs::last_write_time(dst + "a (3).txt"), fs::last_write_time(src + "a.txt"));
}

TEST_F(CopyTest, LinksAndSpecialItemsAreSkippedAtEveryLevel) {
  WriteFile(tmp.path() + "outside.txt", "secret");
  fs::create_directories(src + "tree");
  WriteFile(src + "tree/ok.txt", "ok");
  fs::create_symlink(tmp.path() + "outside.txt", src + "tree/link.txt");
  fs::create_directory_symlink(tmp.path(), src + "tree/up");
  ASSERT_EQ(mkfifo((src + "tree/pipe").c_str(), 0600), 0);
  fs::create_symlink(tmp.path() + "outside.txt", src + "toplink");
  // Four items are skipped: the file link and the folder link inside the tree, the named pipe, and
  // the top-level link, so only the tree counts as copied.
  TCopyResult r = CopyIntoFolder({src + "tree", src + "toplink"}, dst, nullptr);
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(ReadFile(dst + "tree/ok.txt"), "ok");
  for (const char* gone : {"tree/link.txt", "tree/up", "tree/pipe", "toplink"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst + gone))) << gone;
  EXPECT_EQ(r.Skipped.size(), 4u);
  EXPECT_EQ(r.Copied, std::vector<std::string>{dst + "tree"});
}

TEST_F(CopyTest, CancelRemovesTheHalfWrittenFile) {
  WriteFile(src + "first.txt", "1");
  WriteFile(src + "big.bin", std::string(4 << 20, 'b'));
  TRecordingProgress progress;
  // The copy stops once 2 MiB of the 4 MiB file have been reported, with done also counting the
  // 1-byte first.txt.
  progress.cancelAfter = 2 << 20;
  TCopyResult r = CopyIntoFolder({src + "first.txt", src + "big.bin"}, dst, &progress);
  EXPECT_FALSE(r.Ok);
  EXPECT_TRUE(r.Cancelled);
  EXPECT_EQ(ReadFile(dst + "first.txt"), "1") << "finished items stay";
  EXPECT_FALSE(fs::exists(dst + "big.bin"));
  EXPECT_EQ(ReadFile(src + "big.bin").size(), size_t(4 << 20)) << "the source is untouched";
}

TEST_F(CopyTest, AStoppedFolderCopyTakesAwayOnlyWhatItMade) {
  fs::create_directories(src + "tree/sub");
  WriteFile(src + "tree/1.txt", "one");
  WriteFile(src + "tree/2.txt", "two");
  // Each case stops the copy of tree after its first file. A cancel takes away everything the copy
  // made, while an item made by someone else keeps the new folder alive.
  struct TCase {
    const char* name;
    bool dropForeign;  // someone puts a file of their own into the new folder meanwhile
    bool takeName;     // ... under the name of the file copied next, which then fails
    bool kept;         // the new folder stays, holding only the foreign file
  };
  const TCase cases[] = {
      {"cancelled", false, false, false},
      {"cancelled with a foreign file dropped in", true, false, true},
      {"failed on a name taken meanwhile", false, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dst);
    fs::create_directories(dst);
    WriteFile(dst + "old.txt", "there before");
    std::string first, foreign;
    // Calls with an empty current name pass. The first named file is remembered and, per case, a
    // foreign file is dropped into the new folder, named like the other source file when takeName
    // is set. Later calls go on for the same file, and a different file cancels unless takeName
    // lets it go on to fail on the taken name.
    TCallbackProgress progress([&](const std::string& current) {
      if (current.empty()) return true;
      if (first.empty()) {
        first = current;
        const std::string next = current.ends_with("1.txt") ? "2.txt" : "1.txt";
        foreign = dst + "tree/" + (c.takeName ? next : "foreign.txt");
        if (c.dropForeign || c.takeName) WriteFile(foreign, "foreign");
        return true;
      }
      return current == first || c.takeName;  // cancelled on the second file
    });
    TCopyResult r = CopyIntoFolder({src + "tree"}, dst, &progress);
    EXPECT_FALSE(r.Ok);
    // A failure is not a cancel, and a tree whose copy did not finish never appears in Copied.
    EXPECT_EQ(r.Cancelled, !c.takeName);
    EXPECT_TRUE(r.Copied.empty());
    EXPECT_EQ(ReadFile(dst + "old.txt"), "there before");
    if (!c.kept) {
      EXPECT_FALSE(fs::exists(dst + "tree"));
      continue;
    }
    ASSERT_TRUE(fs::is_directory(dst + "tree"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dst + "tree"), fs::directory_iterator()), 1)
        << "only the foreign file is left";
    EXPECT_EQ(ReadFile(foreign), "foreign");
  }
  EXPECT_EQ(ReadFile(src + "tree/1.txt"), "one") << "the source is untouched";
}

TEST_F(CopyTest, AFolderIsNotCopiedIntoItself) {
  fs::create_directories(src + "tree/inner");
  WriteFile(src + "tree/a.txt", "a");
  // Copying the tree into itself or into its own subfolder is refused with an error.
  for (const std::string& target : {src + "tree", src + "tree/inner"}) {
    SCOPED_TRACE(target);
    TCopyResult r = CopyIntoFolder({src + "tree"}, target, nullptr);
    EXPECT_FALSE(r.Ok);
    EXPECT_FALSE(r.Error.empty());
  }
  // Still only inner and a.txt: two entries.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(src + "tree"),
                          fs::recursive_directory_iterator()),
            2)
      << "nothing was added to the source";
}

TEST_F(CopyTest, ItemBytesCountsFilesOnly) {
  fs::create_directories(src + "t/u");
  WriteFile(src + "t/a", "123");
  WriteFile(src + "t/u/b", "45");
  WriteFile(tmp.path() + "far", std::string(1000, 'f'));
  fs::create_symlink(tmp.path() + "far", src + "t/link");
  // 3 + 2 bytes come from the two files; the link to the 1000-byte file adds nothing, and a
  // missing item answers -1.
  EXPECT_EQ(ItemBytes(src + "t"), 5);
  EXPECT_EQ(ItemBytes(src + "t/a"), 3);
  EXPECT_EQ(ItemBytes(src + "missing"), -1);
}

}  // namespace
