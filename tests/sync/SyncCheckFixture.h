#pragma once
// A state database with a queue and a sync check over it, whose actions, digest routing and
// scan requests are recorded. Records are written straight into rows (the sides as a test
// wants them), then settled through the database manager, as a scan and a listing would leave
// them.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/ActionListUnit.h"
#include "sync/SyncCheckUnit.h"
#include "tests/sync/ActionFixture.h"

namespace varnel::test {

constexpr TDateTime kDay = 46000.5;
inline const std::string kMd5A = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
inline const std::string kMd5B = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// Does nothing but note that it ran, so a running queue shows the order it was given.
class TRecordedAction : public TVLAction {
 public:
  TRecordedAction(TVLDBManager& m, TVLDatabase& db, TVLActionKind kind, const TVLFile& file,
                  std::vector<std::string>* ran, std::mutex* lock)
      : TVLAction(m, db, kind, file, false), ran_(ran), lock_(lock) {}
  TRecordedAction(TVLDBManager& m, TVLDatabase& db, TVLActionKind kind, const TVLFolder& folder,
                  std::vector<std::string>* ran, std::mutex* lock)
      : TVLAction(m, db, kind, folder, false), ran_(ran), lock_(lock) {}

 protected:
  bool ChecksActualSide() const override { return false; }
  TVLActionState Work() override {
    if (ran_) {
      std::lock_guard guard(*lock_);
      ran_->push_back(std::string(ActionKindName(Kind)) + " " + ItemPath());
    }
    return asDone;
  }

 private:
  std::vector<std::string>* ran_;
  std::mutex* lock_;
};

class TCheckRig {
 public:
  // suspended: the queue takes actions but runs none (what it holds is then only counted).
  explicit TCheckRig(const std::string& folder, bool suspended = true) : store(folder) {
    store.mgr->OnScanRequest = [this](const std::string& path, bool) {
      events.push_back("scan " + store.mgr->RelativePath(path));
    };
    queue = std::make_unique<TVLActionList>(*store.mgr, *store.db);
    if (suspended) queue->Suspend();
    TVLSyncActionFactory factory;
    factory.File = [this](TVLDatabase& db, TVLActionKind kind, const TVLFile& file) {
      events.push_back(std::string("action ") + ActionKindName(kind) + " " + file.path);
      return std::make_unique<TRecordedAction>(*store.mgr, db, kind, file, &ran, &ranLock);
    };
    factory.Folder = [this](TVLDatabase& db, TVLActionKind kind, const TVLFolder& folder) {
      events.push_back(std::string("action ") + ActionKindName(kind) + " " + folder.path);
      return std::make_unique<TRecordedAction>(*store.mgr, db, kind, folder, &ran, &ranLock);
    };
    check = std::make_unique<TVLSyncCheck>(*store.mgr, *store.db, *queue, factory,
                                           [this](TMD5Worker worker, const TVLFile& file) {
                                             events.push_back("md5 " + std::to_string(worker) + " " + file.path);
                                           });
    store.mgr->SetServerContentLoaded(true);
    TVLFolder root = store.FolderRecord(0);
    root.sync = true;
    root.local = Side(true, 0);
    root.local.Name.clear();
    root.synced = root.actual = root.local;
    Settle(root);
    store.mgr->MarkFolderScanned(0);
  }
  ~TCheckRig() {
    check.reset();
    queue.reset();
  }

  static TVLFolderInfo Side(bool exists, TVLAttrs attrs, const std::string& name = "") {
    TVLFolderInfo s;
    s.Valid = true;
    s.Exists = exists;
    s.Attrs = attrs;
    s.Created = kDay;
    s.Name = name;
    return s;
  }
  static TVLFileInfo FileSide(bool exists, const std::string& md5, const std::string& name,
                              int64_t size = 10) {
    TVLFileInfo s;
    s.Valid = true;
    s.Exists = exists;
    if (!exists) return s;
    s.Md5 = md5;
    s.Size = size;
    s.Attrs = attrArchive;
    s.Created = s.Modified = kDay;
    s.Name = name;
    return s;
  }

  // A folder in agreement on all three sides, scanned unless told otherwise.
  int32_t Folder(int32_t parentId, const std::string& path, bool scanned = true) {
    TVLFolder f;
    int32_t id = store.db->InsertLocalFolder(0, parentId, kDay, 0, true, true, path, f);
    f.local = Side(true, 0, LastPathPart(path));
    f.synced = f.actual = f.local;
    Settle(f);
    if (scanned) store.mgr->MarkFolderScanned(id);
    return id;
  }
  // A file in agreement on all three sides.
  int32_t File(int32_t parentId, const std::string& path, const std::string& md5 = kMd5A,
               int64_t size = 10) {
    TVLFile f;
    int32_t id = store.db->InsertLocalFile(0, parentId, kDay, kDay, attrArchive, size, true, md5, path, f);
    f.local = FileSide(true, md5, LastPathPart(path), size);
    f.synced = f.actual = f.local;
    Settle(f);
    return id;
  }
  // Writes the row and lets the manager compute its states.
  void Settle(TVLFile& f) { store.Store(f); }
  void Settle(TVLFolder& f) { store.Store(f); }

  // Every row, for comparing two databases.
  std::string Dump() {
    std::string out;
    std::vector<TVLFolder> folders;
    store.db->GetRootFolders(folders);
    for (size_t i = 0; i < folders.size(); ++i) {
      out += FolderToText(folders[i]) + "\n";
      std::vector<TVLFolder> subs;
      store.db->GetSubFolders(folders[i].id, subs);
      folders.insert(folders.end(), subs.begin(), subs.end());
      std::vector<TVLFile> files;
      store.db->GetFiles(folders[i].id, files);
      for (const auto& f : files) out += FileToText(f) + "\n";
    }
    return out;
  }

  TActionStore store;
  std::unique_ptr<TVLActionList> queue;
  std::unique_ptr<TVLSyncCheck> check;
  // What the check asked for, in order: "action <kind> <path>", "md5 <worker> <path>",
  // "scan <path>".
  std::vector<std::string> events;
  std::mutex ranLock;
  std::vector<std::string> ran;  // guarded by ranLock
};

}  // namespace varnel::test
