#pragma once
// A storage folder with a real state database and a database manager, and the records the
// action tests start from: items as the sync check would see them before it queues an action.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/ErrHandlingUnit.h"
#include "core/FSScanUnit.h"
#include "core/LogUnit.h"
#include "store/DBManagerUnit.h"
#include "store/SQLiteStateDBUnit.h"
#include "sync/ActionUnit.h"
#include "tests/Md5.h"
#include "tests/TestSupport.h"

namespace varnel {
// Readable action states in test messages.
inline void PrintTo(TVLActionState s, std::ostream* os) { *os << ActionStateName(s); }
}  // namespace varnel

namespace varnel::test {

// The log's last lines, for the message of a failed test.
inline std::string LogTail(size_t lines = 30) {
  auto all = GetLogLines(true);
  std::string out;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

class TActionStore {
 public:
  // folder: an existing folder; the storage folder and the database go inside it.
  explicit TActionStore(const std::string& folder)
      : storage(folder + "Storage"), dbFile(folder + "storage.db") {
    std::filesystem::create_directories(storage);
    db = TVLDatabaseSQLite::Open(dbFile);
    mgr = std::make_unique<TVLDBManager>(std::this_thread::get_id(), 0, 1, storage, *db, errors);
  }

  std::string storage, dbFile;
  std::unique_ptr<TVLDatabaseSQLite> db;
  TVLErrorList errors;
  std::unique_ptr<TVLDBManager> mgr;

  std::string Full(const std::string& rel) const { return FSFullPath(storage, rel); }

  // Records what the disk holds at rel (parents first); answers the row's id.
  int32_t Scan(const std::string& rel, bool folder) {
    std::string parent = rel.substr(0, rel.rfind('\\') == std::string::npos ? 0 : rel.rfind('\\'));
    if (!parent.empty()) Scan(parent, true);
    TFSItemInfo info;
    std::string err;
    FSGetItemInfo(Full(rel), false, false, err, info);
    TDBBatch batch(*mgr, *db);
    bool changed = false;
    mgr->ApplyLocalItem(*db, 0, changed, info, parent, true, db->FindFolderId(0, parent));
    return folder ? db->FindFolderId(0, rel) : db->FindFileId(0, rel);
  }

  // A file written with content and recorded as in agreement on all three sides.
  TVLFile SyncedFile(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(Full(rel)).parent_path());
    WriteFile(Full(rel), content);
    TVLFile f = FileRecord(Scan(rel, false));
    f.local.Md5 = Md5(content);
    f.synced = f.actual = f.local;
    Store(f);
    return FileRecord(f.id);
  }
  TVLFolder SyncedFolder(const std::string& rel) {
    std::filesystem::create_directories(Full(rel));
    TVLFolder f = FolderRecord(Scan(rel, true));
    f.synced = f.actual = f.local;
    Store(f);
    return FolderRecord(f.id);
  }
  // The server removed it since the last agreement ("AA0"): what a local delete starts from.
  TVLFile RemovedOnServer(const std::string& rel, const std::string& content) {
    TVLFile f = SyncedFile(rel, content);
    f.actual = TVLFileInfo{};
    f.actual.Valid = true;
    Store(f);
    return FileRecord(f.id);
  }

  void Store(TVLFile& f) {
    TDBBatch batch(*mgr, *db);
    TVLFolder parent;
    db->GetFolder(f.parentId, parent);
    db->UpdateFile(f.id, f);
    mgr->RefreshFileState(*db, f, parent.sync);
  }
  void Store(TVLFolder& f) {
    TDBBatch batch(*mgr, *db);
    db->UpdateFolder(f.id, f);
    mgr->RefreshFolderState(*db, f, false);
  }
  TVLFile FileRecord(int32_t id) {
    TVLFile f;
    db->GetFile(id, f);
    return f;
  }
  TVLFolder FolderRecord(int32_t id) {
    TVLFolder f;
    db->GetFolder(id, f);
    return f;
  }
  // Names of the files in the deleted-files cache.
  std::vector<std::string> DeletedFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(mgr->DeletedFolder(), ec))
      names.push_back(e.path().filename().string());
    return names;
  }
};

}  // namespace varnel::test
