// The change marks the sync check relies on: a folder is marked when its own row (beyond its
// content state) or a child's row changes, only once the batch has committed, never for a
// batch that was rolled back, and the folder a record leaves is marked as well as the one it
// enters.
#include <gtest/gtest.h>

#include <thread>

#include "core/ErrHandlingUnit.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "tests/TestSupport.h"

namespace varnel {
namespace {

using Marks = std::vector<int32_t>;

struct TMarksRig {
  test::TTempDir dir;
  std::unique_ptr<TVLDatabaseSQLite> db = TVLDatabaseSQLite::Open(dir / "storage.db");
  TVLErrorList errors;
  TVLDBManager mgr{std::this_thread::get_id(), 0, 1, dir / "", *db, errors};
  int32_t a = db->InsertLocalFolder(0, 0, 1, 0, true, true, "a");
  int32_t b = db->InsertLocalFolder(0, a, 1, 0, true, true, "a\\b");
  int32_t c = db->InsertLocalFolder(0, 0, 1, 0, true, true, "c");
  int32_t f = db->InsertLocalFile(0, b, 1, 1, 0, 5, true, "", "a\\b\\f.txt");
  TVLFile File() {
    TVLFile file;
    db->GetFile(f, file);
    return file;
  }
};

TEST(ChangeMarks, PublishedAtCommitDroppedWithRollback) {
  TMarksRig rig;
  rig.mgr.TakeChangedFolders();
  TVLFile file = rig.File();
  TVLFileInfo server;
  server.Valid = server.Exists = true;
  server.Md5 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  {
    TDBBatch batch(rig.mgr, *rig.db);
    rig.mgr.ApplyServerFile(*rig.db, 0, file, 1, server, file.path, true, false, rig.b);
    // Not yet committed: whoever reads now would not see the change, so nothing is marked.
    EXPECT_EQ(rig.mgr.TakeChangedFolders(), Marks{});
    batch.Cancel();
  }
  EXPECT_EQ(rig.mgr.TakeChangedFolders(), Marks{});

  file = rig.File();
  {
    TDBBatch batch(rig.mgr, *rig.db);
    rig.mgr.ApplyServerFile(*rig.db, 0, file, 1, server, file.path, true, false, rig.b);
  }
  // The file's folder only: the content states it opened above follow from rows the check
  // reads anyway.
  EXPECT_EQ(rig.mgr.TakeChangedFolders(), Marks{rig.b});
  EXPECT_EQ(rig.mgr.TakeChangedFolders(), Marks{});
}

TEST(ChangeMarks, AMovedRecordMarksTheFolderItLeft) {
  TMarksRig rig;
  rig.mgr.TakeChangedFolders();
  TVLFile file = rig.File();
  file.parentId = rig.c;
  file.path = "c\\f.txt";
  {
    TDBBatch batch(rig.mgr, *rig.db);
    rig.mgr.SaveFile(*rig.db, file);
  }
  Marks marks = rig.mgr.TakeChangedFolders();
  EXPECT_NE(std::find(marks.begin(), marks.end(), rig.b), marks.end());
  EXPECT_NE(std::find(marks.begin(), marks.end(), rig.c), marks.end());
}

}  // namespace
}  // namespace varnel
