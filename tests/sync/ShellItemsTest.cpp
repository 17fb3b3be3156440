// The browser's rows from records (display state, location, visibility) and the navigator's
// history and path.
#include <gtest/gtest.h>

#include <functional>

#include "core/ErrHandlingUnit.h"
#include "sync/ShellItemsUnit.h"
#include "tests/sync/ActionFixture.h"

using namespace varnel;
using namespace varnel::test;

namespace {

TVLFileInfo Side(bool exists, TVLAttrs attrs = attrArchive) {
  TVLFileInfo s;
  s.Valid = true;
  s.Exists = exists;
  s.Size = exists ? 7 : 0;
  s.Attrs = attrs;
  s.Modified = exists ? 45001.5 : 0;
  return s;
}

class ShellRowTest : public ::testing::Test {
 protected:
  TTempDir tmp;
  TActionStore store{tmp.path()};
  TRowSources Sources() { return TRowSources{*store.mgr, store.errors, nullptr}; }
};

TEST_F(ShellRowTest, FileRowsTakeTheirStateAndLocationFromTheRecord) {
  store.mgr->SetServerContentLoaded(true);
  struct TCase {
    const char* name;
    std::function<void(TVLFile&)> arrange;
    uint8_t state;
    uint8_t location;
    bool visible;
  };
  const TCase cases[] = {
      {"in agreement",
       [](TVLFile& f) {
         f.local = f.actual = Side(true);
         f.state = ssSynced;
       },
       isSynced, locLocal | locServer, true},
      {"gone here, deleted there",
       [](TVLFile& f) {
         f.local = Side(false);
         f.actual = Side(true, attrArchive | attrDeleted);
         f.state = ssSynced;
       },
       isDeleted, locServer, true},
      {"deleted there but still being synced",
       [](TVLFile& f) {
         f.local = Side(false);
         f.actual = Side(true, attrArchive | attrDeleted);
         f.state = ssServerSyncing;
       },
       isWaiting, locServer, true},
      {"not synced",
       [](TVLFile& f) {
         f.actual = Side(true);
         f.state = ssNotSynced;
       },
       isNotSync, locServer, true},
      {"with an error entry",
       [](TVLFile& f) {
         f.local = Side(true);
         f.state = ssUnknown;
       },
       isError, locLocal, true},
      {"on no side",
       [](TVLFile& f) {
         f.local = Side(false);
         f.actual = Side(false);
       },
       isWaiting, 0, false},
      {"in the cache folder",
       [](TVLFile& f) {
         f.path = ".VarnelCache\\x.bin";
         f.local = Side(true);
         f.state = ssSynced;
       },
       isWaiting, locLocal, false},
  };
  // Ids start at 101 and differ per case, so the error entry added for one case matches only that
  // case's record.
  int32_t id = 100;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TVLFile f;
    f.id = ++id;
    f.parentId = 0;
    f.path = "Docs\\a.txt";
    c.arrange(f);
    // The error state comes from an entry in the error list keyed by the record's id, not from the
    // record alone; the record's own state is ssUnknown in that case.
    if (c.state == isError)
      store.errors.AddError(f.id, false, "disk says no", ecAction, 1, "/x", {0});
    TShellItem row;
    // BuildFileRow returns whether the row is shown; a hidden row's fields are not checked.
    EXPECT_EQ(BuildFileRow(f, true, Sources(), row), c.visible);
    if (!c.visible) continue;
    EXPECT_EQ(row.ItemState, c.state);
    EXPECT_EQ(row.Location, c.location);
    EXPECT_EQ(row.Name, "a.txt");
    EXPECT_EQ(row.Hint, c.state == isError ? "disk says no" : "");
    // Both "deleted there" cases expect the flag, including the one still syncing whose state
    // shows as waiting rather than deleted.
    EXPECT_EQ(row.DeletedOnServer,
              c.state == isDeleted || std::string(c.name).starts_with("deleted there"));
    // Every visible case has an existing side built by Side, which always gives size 7.
    EXPECT_EQ(row.Size, 7);
  }
}

// Without SetServerContentLoaded, even a record synced on both sides shows as waiting.
TEST_F(ShellRowTest, StatesWaitUntilTheServerSideIsKnown) {
  TVLFile f;
  f.id = 5;
  f.path = "a.txt";
  f.local = f.actual = Side(true);
  f.state = ssSynced;
  TShellItem row;
  // A fresh store starts with server content not loaded; the test relies on that.
  ASSERT_FALSE(store.mgr->ServerContentLoaded());
  BuildFileRow(f, true, Sources(), row);
  EXPECT_EQ(row.ItemState, isWaiting);
}

// ProgressState maps position over total onto states 5 to 9: 0 and 24 of 100 give 5, 25 gives 6,
// 74 gives 7, 99 gives 8, 100 gives 9, and a zero total gives 5.
TEST(ShellProgress, PercentPicksOneOfFiveStates) {
  const struct {
    int64_t position, total;
    uint8_t state;
  } cases[] = {{0, 100, 5},  {24, 100, 5},  {25, 100, 6}, {74, 100, 7},
               {99, 100, 8}, {100, 100, 9}, {5, 0, 5}};
  for (const auto& c : cases)
    EXPECT_EQ(ProgressState(c.position, c.total), c.state) << c.position << "/" << c.total;
}

TShellItem Folder(int32_t id, int32_t parent) {
  TShellItem f;
  f.Id = id;
  f.ParentId = parent;
  f.IsFolder = true;
  return f;
}

// Folder ids along the navigator's path, root first, for comparing with each step's expected path.
std::vector<int32_t> PathIds(const TNavigator& n) {
  std::vector<int32_t> ids;
  for (const auto& e : n.Path()) ids.push_back(e.Folder.Id);
  return ids;
}

// One navigator is moved through all steps in order, so each step's expected history depends on
// the steps before it.
TEST(Navigator, HistoryAndPathFollowTheMoves) {
  TNavigator n;
  // Before any move there is no current folder, reported as -1.
  EXPECT_EQ(n.CurrentFolderId(), -1);
  struct TStep {
    const char* name;
    TShellItem entry;
    int direction;
    std::vector<int32_t> path;
    int32_t back, forward;
  };
  const TStep steps[] = {
      {"open the root", Folder(0, -1), TNavigator::ndOpen, {0}, -1, -1},
      {"open a child", Folder(1, 0), TNavigator::ndOpen, {0, 1}, 0, -1},
      {"open a grandchild", Folder(2, 1), TNavigator::ndOpen, {0, 1, 2}, 1, -1},
      {"back", Folder(1, 0), TNavigator::ndBack, {0, 1}, 0, 2},
      {"a sibling cuts the forward history",
       Folder(3, 1),
       TNavigator::ndNavigate,
       {0, 1, 3},
       1,
       -1},
      {"refresh changes nothing", Folder(3, 1), TNavigator::ndNone, {0, 1, 3}, 1, -1},
      {"opening the shown folder again adds no history",
       Folder(3, 1),
       TNavigator::ndOpen,
       {0, 1, 3},
       1,
       -1},
      {"a folder whose parent is not on the path", Folder(9, 8), TNavigator::ndOpen, {0, 9}, 3, -1},
      {"back to the root", Folder(0, -1), TNavigator::ndNavigate, {0}, 9, -1},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.name);
    // Back and Forward give the folder id each direction would reach, or -1 when there is none;
    // going back to 1 from 2 puts 2 on the forward side.
    n.Move(s.entry, s.direction);
    EXPECT_EQ(PathIds(n), s.path);
    EXPECT_EQ(n.CurrentFolderId(), s.path.back());
    EXPECT_EQ(n.Back(), s.back);
    EXPECT_EQ(n.Forward(), s.forward);
    // Each path entry's ChildId names the next entry's folder, and the last entry's is -1, so the
    // path stays a linked chain after every kind of move.
    for (size_t i = 0; i + 1 < n.Path().size(); ++i)
      EXPECT_EQ(n.Path()[i].ChildId, n.Path()[i + 1].Folder.Id);
    EXPECT_EQ(n.Path().back().ChildId, -1);
  }
}

}  // namespace
