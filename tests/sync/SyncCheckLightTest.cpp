// The light pass against the full walk: two identical databases take the same random changes
// through the database manager; one is checked by light passes, the other by full walks. After
// every pass both must have asked for the same things in the same order (actions, digests,
// scans) and hold the same rows. Many seeds, many rounds, idle rounds among them.
#include <gtest/gtest.h>

#include <random>

#include "tests/sync/SyncCheckFixture.h"

namespace varnel {
namespace {

using test::TCheckRig;

struct TTree {
  std::vector<TVLFolder> folders;  // by id
  std::vector<TVLFile> files;      // by id
};

TTree ReadTree(TCheckRig& rig) {
  TTree tree;
  rig.store.db->GetRootFolders(tree.folders);
  for (size_t i = 0; i < tree.folders.size(); ++i) {
    std::vector<TVLFolder> subs;
    rig.store.db->GetSubFolders(tree.folders[i].id, subs);
    tree.folders.insert(tree.folders.end(), subs.begin(), subs.end());
    std::vector<TVLFile> files;
    rig.store.db->GetFiles(tree.folders[i].id, files);
    tree.files.insert(tree.files.end(), files.begin(), files.end());
  }
  auto byId = [](const auto& x, const auto& y) { return x.id < y.id; };
  std::sort(tree.folders.begin(), tree.folders.end(), byId);
  std::sort(tree.files.begin(), tree.files.end(), byId);
  return tree;
}

const std::string kDigests[] = {test::kMd5A, test::kMd5B, "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"};

std::string ParentOf(const std::string& path) {
  auto at = path.rfind('\\');
  return at == std::string::npos ? "" : path.substr(0, at);
}

// A tree of up to 25 folders and 60 files, most of it in agreement, some of it not.
void Build(TCheckRig& rig, std::mt19937 rng) {
  std::vector<std::pair<int32_t, std::string>> folders{{0, ""}};
  int nFolders = 6 + static_cast<int>(rng() % 20);
  for (int i = 0; i < nFolders; ++i) {
    auto [parentId, parentPath] = folders[rng() % folders.size()];
    std::string path = (parentPath.empty() ? "" : parentPath + "\\") + "d" + std::to_string(i);
    folders.emplace_back(rig.Folder(parentId, path, rng() % 8 != 0), path);
  }
  int nFiles = 20 + static_cast<int>(rng() % 40);
  for (int i = 0; i < nFiles; ++i) {
    auto [parentId, parentPath] = folders[rng() % folders.size()];
    std::string path = (parentPath.empty() ? "" : parentPath + "\\") + "f" + std::to_string(i) + ".txt";
    int32_t id = rig.File(parentId, path, kDigests[rng() % 3]);
    if (rng() % 4) continue;
    TVLFile f = rig.store.FileRecord(id);
    switch (rng() % 4) {
      case 0: f.actual.Md5 = kDigests[rng() % 3]; break;
      case 1: f.local.Md5.clear(); break;
      case 2: f.synced = TVLFileInfo{}; break;
      default: f.actual.Attrs |= attrDeleted; break;
    }
    rig.Settle(f);
  }
}

TFSItemInfo LocalItem(const std::string& path, bool folder, bool exists, int64_t size, TDateTime modified) {
  TFSItemInfo info;
  info.Exists = exists;
  info.IsFolder = folder;
  info.KindKnown = true;
  info.Name = LastPathPart(path);
  info.Size = size;
  info.Attributes = folder ? 0 : attrArchive;
  info.Created = test::kDay;
  info.Modified = modified;
  return info;
}

// One random change of the kinds the engine makes: scans, listings, digests, action results,
// folder selection, scan marks, the queue emptied, the listing flag.
void Change(TCheckRig& rig, std::mt19937 rng, int serial) {
  TTree tree = ReadTree(rig);
  auto& mgr = *rig.store.mgr;
  auto& db = *rig.store.db;
  if (tree.files.empty()) return;
  TVLFile file = tree.files[rng() % tree.files.size()];
  TVLFolder folder = tree.folders[rng() % tree.folders.size()];
  TVLFolder parent;
  db.GetFolder(file.parentId, parent);
  const TDateTime when = test::kDay + static_cast<double>(rng() % 100) / 86400;
  bool changed = false;
  TDBBatch batch(mgr, db);
  switch (rng() % 15) {
    case 0:  // edited on disk
      mgr.ApplyLocalItem(db, 0, changed, LocalItem(file.path, false, true, file.local.Size + 1, when),
                         ParentOf(file.path), parent.sync, file.parentId);
      break;
    case 1:  // removed from disk
      mgr.ApplyLocalItem(db, 0, changed, LocalItem(file.path, false, false, 0, 0), ParentOf(file.path),
                         parent.sync, file.parentId);
      break;
    case 2: {  // changed, removed or deleted on the server
      TVLFileInfo info = test::TCheckRig::FileSide(rng() % 5 != 0, kDigests[rng() % 3], LastPathPart(file.path));
      if (rng() % 4 == 0) info.Attrs |= attrDeleted;
      mgr.ApplyServerFile(db, 0, file, when, info, file.path, parent.sync, false, file.parentId);
      break;
    }
    case 3:  // the digest workers catch up
      for (TVLFile f : tree.files)
        if (LocalExists(f) && f.local.Md5.empty()) {
          f.local.Md5 = kDigests[rng() % 3];
          mgr.ApplyFileMD5(db, f);
        }
      break;
    case 4:  // an action agreed the sides
      if (rng() % 2) mgr.MirrorLocalToActual(db, file, false);
      else mgr.MirrorActualToLocal(db, file);
      break;
    case 5:
      if (folder.id > 0) {
        if (rng() % 2) mgr.MirrorLocalToActual(db, folder, false);
        else mgr.MirrorActualToLocal(db, folder);
      }
      break;
    case 6: {  // a new file on disk
      std::string path = (folder.path.empty() ? "" : folder.path + "\\") + "n" + std::to_string(serial) + ".txt";
      mgr.ApplyLocalItem(db, 0, changed, LocalItem(path, false, true, 5, when), folder.path, folder.sync, folder.id);
      if (rng() % 4) {  // the next listing says the server has no such file
        TVLFile f;
        TVLFileInfo none;
        none.Valid = true;
        mgr.ApplyServerFile(db, 0, f, when, none, path, folder.sync, false, folder.id);
      }
      break;
    }
    case 7: {  // a new file on the server
      std::string path = (folder.path.empty() ? "" : folder.path + "\\") + "s" + std::to_string(serial) + ".txt";
      TVLFile f;
      mgr.ApplyServerFile(db, 0, f, when, test::TCheckRig::FileSide(true, kDigests[rng() % 3], LastPathPart(path)),
                          path, folder.sync, false, folder.id);
      break;
    }
    case 8: {  // a new folder on the server or on disk
      std::string path = (folder.path.empty() ? "" : folder.path + "\\") + "e" + std::to_string(serial);
      // Each side new or absent; usually both are known by the time the check meets it.
      bool onServer = rng() % 2, onDisk = !onServer || rng() % 2;
      if (onServer || rng() % 4) {
        TVLFolder f;
        mgr.ApplyServerFolder(db, 0, f, TCheckRig::Side(onServer, 0, LastPathPart(path)), path, folder.sync, false,
                              folder.id);
      }
      if (onDisk || rng() % 4) {
        mgr.ApplyLocalItem(db, 0, changed, LocalItem(path, true, onDisk, 0, 0), folder.path, folder.sync, folder.id);
        if (rng() % 2) mgr.MarkFolderScanned(db.FindFolderId(0, path));
      }
      break;
    }
    case 9:  // a folder removed from disk, with its content
      if (folder.id > 0)
        mgr.ApplyLocalItem(db, 0, changed, LocalItem(folder.path, true, false, 0, 0), ParentOf(folder.path),
                           true, folder.parentId);
      break;
    case 10:  // the user's folder selection
      if (folder.id > 0) {
        folder.sync = !folder.sync;
        mgr.SaveFolder(db, folder);
      }
      break;
    case 11: {  // the scan went through a folder: what it did not find is recorded as absent
      std::vector<TVLFolder> subs;
      std::vector<TVLFile> files;
      db.GetSubFolders(folder.id, subs);
      db.GetFiles(folder.id, files);
      for (const auto& sub : subs)
        if (!sub.local.Valid)
          mgr.ApplyLocalItem(db, 0, changed, LocalItem(sub.path, true, false, 0, 0), folder.path, folder.sync,
                             folder.id);
      for (const auto& f : files)
        if (!f.local.Valid)
          mgr.ApplyLocalItem(db, 0, changed, LocalItem(f.path, false, false, 0, 0), folder.path, folder.sync,
                             folder.id);
      mgr.MarkFolderScanned(folder.id);
      break;
    }
    case 12:  // the queue ran or dropped what it held
      rig.queue->Resume();
      rig.queue->Suspend();
      break;
    case 13:
      mgr.SetServerContentLoaded(!mgr.ServerContentLoaded());
      break;
    default: {  // a folder's server side changed or went to the recycle bin
      TVLFolderInfo info = TCheckRig::Side(true, rng() % 2 ? attrReadOnly : attrDeleted, LastPathPart(folder.path));
      if (folder.id > 0) mgr.ApplyServerFolder(db, 0, folder, info, folder.path, true, false, folder.parentId);
      break;
    }
  }
}

// The queued actions end as actions do when they succeed: the sides agree. Then the queue is
// emptied.
void FinishActions(TCheckRig& rig, std::vector<std::string> events) {
  auto& mgr = *rig.store.mgr;
  auto& db = *rig.store.db;
  for (const std::string& e : events) {
    if (e.rfind("action ", 0) != 0) continue;
    std::string kind = e.substr(7, e.find(' ', 7) - 7), path = e.substr(e.find(' ', 7) + 1);
    bool toLocal = kind.rfind("Local", 0) == 0 || kind == "DownloadFile";
    TDBBatch batch(mgr, db);
    if (kind.find("Folder") != std::string::npos) {
      TVLFolder f;
      if (db.FindFolder(0, path, f) < 0) continue;
      if (toLocal) mgr.MirrorActualToLocal(db, f);
      else mgr.MirrorLocalToActual(db, f, false);
    } else {
      TVLFile f;
      if (db.FindFile(0, path, f) < 0) continue;
      if (toLocal) mgr.MirrorActualToLocal(db, f);
      else mgr.MirrorLocalToActual(db, f, false);
    }
  }
  rig.queue->Resume();
  rig.queue->Suspend();
}

TEST(SyncCheckLight, SameOutcomeAsTheFullWalk) {
  long visitedLight = 0, visitedFull = 0, passes = 0, skipping = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    test::TTempDir dirLight, dirFull;
    TCheckRig light(dirLight.path()), full(dirFull.path());
    Build(light, std::mt19937(seed));
    Build(full, std::mt19937(seed));
    ASSERT_EQ(light.Dump(), full.Dump());
    std::mt19937 rounds(seed * 7919);
    for (int round = 0; round < 14; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // Every third round nothing changes: the light pass should then find nothing to read.
      int changes = round % 3 == 2 ? 0 : 1 + static_cast<int>(rounds() % 3);
      if (rounds() % 8) {
        FinishActions(light, light.events);
        FinishActions(full, full.events);
      }
      light.events.clear();
      full.events.clear();
      for (int i = 0; i < changes; ++i) {
        unsigned changeSeed = rounds();
        Change(light, std::mt19937(changeSeed), round * 10 + i);
        Change(full, std::mt19937(changeSeed), round * 10 + i);
      }
      TSyncPassResult a = light.check->RunPass(false), b = full.check->RunPass(true);
      ASSERT_EQ(light.events, full.events);
      ASSERT_EQ(a.Queued, b.Queued);
      ASSERT_EQ(light.queue->Count(), full.queue->Count());
      ASSERT_EQ(light.Dump(), full.Dump());
      visitedLight += a.Visited;
      visitedFull += b.Visited;
      ++passes;
      skipping += a.Visited < b.Visited;
    }
  }
  // Not a speed figure: the comparison above proves something only for passes that skipped
  // folders (a light pass that walked everything would pass it), so most of them must have.
  EXPECT_GT(skipping * 3, passes * 2) << skipping << " of " << passes << " passes skipped folders; "
                                      << visitedLight << " of " << visitedFull << " folders visited";
}

}  // namespace
}  // namespace varnel
