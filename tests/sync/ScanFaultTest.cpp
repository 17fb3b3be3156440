// Full local scans with one call failed: for N = 0, 1, 2, ... the N-th file system call
// (FSFaultSeam, EIO) or database call (SQLiteFaultSeam) of the scan fails. The scan must not
// lose a record or record a local state the disk never had (an item it could not read is not
// gone), and the next, unfaulted scan must leave the database exactly as an unfaulted scan does.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "core/ErrHandlingUnit.h"
#include "core/FSScanUnit.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "sync/ScanUnit.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;
using namespace std::chrono_literals;

namespace {

// A record as text: every column but the id, the parent named by its path; and its local side.
struct TRecord {
  std::string all, local;
};
using TRecords = std::map<std::string, TRecord>;

TRecords Records(const std::string& file) {
  TSQLiteConnection c;
  c.Open(file, false);
  std::map<std::string, std::string> folderPaths;
  auto paths = c.Prepare("SELECT id, path FROM folders");
  while (paths->Step()) folderPaths[paths->ColumnText(0)] = paths->ColumnText(1);
  TRecords out;
  for (const char* table : {"folders", "files"}) {
    auto st = c.Prepare(std::string("SELECT * FROM ") + table);
    while (st->Step()) {
      TRecord r;
      for (int i = 1; i < st->ColumnCount(); ++i) {
        std::string name = sqlite3_column_name(st->handle(), i);
        std::string value = name == "parentId" ? "<" + folderPaths[st->ColumnText(i)] + ">"
                                               : st->ColumnText(i);
        r.all += name + "=" + value + " ";
        if (name.rfind("local", 0) == 0) r.local += name + "=" + value + " ";
      }
      out[std::string(table) + ":" + st->ColumnText(4)] = r;
    }
  }
  return out;
}

void Unchanged(const std::string&) {}

void Changed(const std::string& s) {
  WriteFile(s + "/a.txt", "a longer a");
  ::unlink((s + "/d/b.txt").c_str());
  WriteFile(s + "/d/sub/new.txt", "new");
  ::rmdir((s + "/e").c_str());
  std::filesystem::create_directory(s + "/f");
  WriteFile(s + "/f/g.txt", "g");
}

struct TScanCase {
  const char* name;
  TFaultSeam* seam;
  int code;
  // What happens on disk between the first scan and the faulted one.
  void (*change)(const std::string& storage);
  // The fast mode: the sweep's requests share batches, so a failure rolls back several.
  bool fast = false;
};
void PrintTo(const TScanCase& c, std::ostream* os) { *os << c.name; }

const TScanCase kScans[] = {
    {"DiskCallUnchangedTree", &FSFaultSeam, EIO, Unchanged},
    {"DiskCallChangedTree", &FSFaultSeam, EIO, Changed},
    {"DatabaseCallUnchangedTree", &SQLiteFaultSeam, SQLITE_IOERR, Unchanged},
    {"DatabaseCallChangedTree", &SQLiteFaultSeam, SQLITE_IOERR, Changed},
    {"FastModeDiskCallChangedTree", &FSFaultSeam, EIO, Changed, true},
    {"FastModeDatabaseCallChangedTree", &SQLiteFaultSeam, SQLITE_IOERR, Changed, true},
};

class ScanFaultTest : public ::testing::TestWithParam<TScanCase> {
 protected:
  TIsolatedHome home;
  std::string storage = home.root() + "Storage";
  std::string start = home.root() + "start.db";
  bool wasThrottled = TVLThread::Throttled();

  void SetUp() override {
    // No pauses between requests: the loop runs many scans.
    TVLThread::SetThrottled(false);
    std::filesystem::create_directories(storage + "/d/sub");
    std::filesystem::create_directory(storage + "/e");
    WriteFile(storage + "/a.txt", "a");
    WriteFile(storage + "/empty.txt", "");
    WriteFile(storage + "/d/b.txt", "bb");
    WriteFile(storage + "/d/.kept", "k");
    ASSERT_TRUE(FSSetAttributes(storage + "/d/.kept", attrArchive | attrSystem));
    WriteFile(storage + "/d/sub/c.txt", "ccc");
    ASSERT_TRUE(Scan(start));
    GetParam().change(storage);
  }
  void TearDown() override {
    GetParam().seam->Disarm();
    TVLThread::SetThrottled(wasThrottled);
  }

  // One full scan of the storage folder into the database file, as the sync manager starts
  // it; armed, the N-th call of the row's kind fails. False when it did not end in time.
  bool Scan(const std::string& file, int64_t failCall = -1) {
    TVLErrorList errors;
    auto db = TVLDatabaseSQLite::Open(file);
    if (!db) return false;
    TVLDBManager mgr(std::this_thread::get_id(), 0, 1, storage, *db, errors);
    TVLScanThread scan(mgr, true, storage, db->Clone());
    if (GetParam().fast) scan.SetPriority(TThreadPriority::Lower);
    scan.Start();
    if (failCall >= 0) GetParam().seam->Arm(failCall, GetParam().code);
    scan.Enqueue(storage, skFolderContentRecurse, false);
    // IsBusy alone can read idle while the thread takes the last request under its lock.
    bool idle = WaitFor([&] { return !scan.IsBusy() && (scan.QueueSnapshot(), !scan.IsBusy()); }, 20s);
    GetParam().seam->Disarm();
    scan.Stop();
    return idle;
  }
};

}  // namespace

TEST_P(ScanFaultTest, AFailedCallLosesNothingAndTheNextScanCatchesUp) {
  std::string refFile = home.root() + "reference.db";
  std::filesystem::copy_file(start, refFile);
  ASSERT_TRUE(Scan(refFile));
  const TRecords before = Records(start), reference = Records(refFile);

  bool fired = true;
  int n = 0;
  for (; fired && n < 2000; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " failed");
    std::string file = home.root() + "run" + std::to_string(n) + ".db";
    std::filesystem::copy_file(start, file);
    ASSERT_TRUE(Scan(file, n));
    fired = GetParam().seam->Fired();

    TRecords after = Records(file);
    for (const auto& [key, record] : before) EXPECT_TRUE(after.count(key)) << key << " was lost";
    for (const auto& [key, record] : after) {
      auto old = before.find(key), now = reference.find(key);
      bool asBefore = old != before.end() && old->second.local == record.local;
      bool asNow = now != reference.end() && now->second.local == record.local;
      EXPECT_TRUE(asBefore || asNow) << key << " has a local side the disk never had: " << record.local;
    }

    ASSERT_TRUE(Scan(file));
    after = Records(file);
    EXPECT_EQ(after.size(), reference.size());
    for (const auto& [key, record] : reference) {
      auto it = after.find(key);
      ASSERT_TRUE(it != after.end()) << key;
      EXPECT_EQ(it->second.all, record.all) << key;
    }
    if (HasFailure()) break;
  }
  EXPECT_FALSE(fired) << "the loop ran out before the scan did";
  EXPECT_GT(n, 20) << "a full scan makes many calls";
}

INSTANTIATE_TEST_SUITE_P(Scans, ScanFaultTest, ::testing::ValuesIn(kScans),
                         [](const auto& info) { return std::string(info.param.name); });

// A change the watcher reported, whose one-item scan failed: nothing else looks at the item
// before the half-hourly rescan, so the scan itself must take it up again. Call n of the
// request fails, for every n until the request makes no n-th call: a disk call, or a database
// call that rolls the request's batch back.
TEST(ScanItemFaultTest, AChangeWhoseScanFailedStillReachesTheDatabase) {
  struct TCase {
    const char* name;
    const char* rel;  // under the storage folder, POSIX
    const char* content;  // nullptr: the file is deleted
    TFaultSeam* seam;
    int code;
  };
  const TCase cases[] = {
      {"NewFile", "d/new.txt", "new", &FSFaultSeam, EIO},
      {"ChangedFile", "d/b.txt", "a longer b", &FSFaultSeam, EIO},
      {"NewFileDatabase", "d/new.txt", "new", &SQLiteFaultSeam, SQLITE_IOERR},
      {"ChangedFileDatabase", "d/b.txt", "a longer b", &SQLiteFaultSeam, SQLITE_IOERR},
      {"DeletedFileDatabase", "d/b.txt", nullptr, &SQLiteFaultSeam, SQLITE_IOERR},
  };
  const bool wasThrottled = TVLThread::Throttled();
  TVLThread::SetThrottled(false);
  for (const TCase& c : cases) {
    bool fired = true;
    for (int n = 0; fired && n < 50; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(n) + " failed");
      TIsolatedHome home;
      const std::string storage = home.root() + "Storage";
      std::filesystem::create_directories(storage + "/d");
      WriteFile(storage + "/d/b.txt", "bb");
      TVLErrorList errors;
      auto db = TVLDatabaseSQLite::Open(home.root() + "state.db");
      ASSERT_TRUE(db);
      TVLDBManager mgr(std::this_thread::get_id(), 0, 1, storage, *db, errors);
      TVLScanThread scan(mgr, true, storage, db->Clone());
      scan.Start();
      auto idle = [&] {
        return WaitFor([&] { return scan.Pending() == 0 && !scan.IsBusy(); }, 20s);
      };
      scan.Enqueue(storage, skFolderContentRecurse, false);
      ASSERT_TRUE(idle());
      if (c.content) WriteFile(storage + "/" + c.rel, c.content);
      else ASSERT_EQ(::unlink((storage + "/" + c.rel).c_str()), 0);
      c.seam->Arm(n, c.code);
      scan.Enqueue(storage + "/" + c.rel, skItem, true);
      ASSERT_TRUE(idle());
      fired = c.seam->Fired();
      c.seam->Disarm();
      scan.Stop();
      std::string rel = c.rel;
      std::replace(rel.begin(), rel.end(), '/', '\\');
      TVLFile f;
      const int found = db->FindFile(0, rel, f);
      if (!c.content) {
        EXPECT_FALSE(found >= 0 && f.local.Exists) << "the record still has the deleted file";
        continue;
      }
      ASSERT_GE(found, 0);
      EXPECT_TRUE(f.local.Exists);
      EXPECT_EQ(f.local.Size, static_cast<int64_t>(std::strlen(c.content)));
    }
    EXPECT_FALSE(fired) << "the loop ran out before the request did";
  }
  TVLThread::SetThrottled(wasThrottled);
}
