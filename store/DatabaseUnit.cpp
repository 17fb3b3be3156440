/*
 * Gives each store object a lock shared across processes and builds the state database's common
 * operations on top of its abstract row calls. A TVLSimpleDatabase owns a named mutex whose name
 * comes from a hash of the file name, so every object opened on the same file waits on one mutex
 * through Lock and Unlock. TVLDatabase maps dbInfo indexes to entry names and runs the clean-up
 * batch under that lock. It also derives path-based listings, insert-and-read-back overloads and
 * ancestor chains by combining FindFolderId, GetFolder and GetFile with the listing calls a
 * concrete database supplies.
 */
#include "store/DatabaseUnit.h"

#include "platform/Hash.h"

namespace varnel {

// Equal file names give equal mutex names, so every object on one file, in this or another
// process, shares one lock.
std::string DatabaseMutexName(const std::string& fileName) {
  return "VarnelStorage.Mutex.DB" + std::to_string(HashStr(fileName, true));
}

// The mutex is created here and owned by the object for its whole life, so Lock and Unlock never
// see a missing lock_.
TVLSimpleDatabase::TVLSimpleDatabase(const std::string& fileName)
    : fileName_(fileName), lock_(std::make_unique<TMutex>(DatabaseMutexName(fileName))) {}

TVLSimpleDatabase::~TVLSimpleDatabase() = default;

// Blocks until the mutex is free and answers what Wait reports; CleanUp returns at once, without
// Unlock, when this answers false.
bool TVLSimpleDatabase::Lock() { return lock_->Wait(kInfinite); }

void TVLSimpleDatabase::Unlock() { lock_->Release(); }

}  // namespace varnel

#include "core/LogUnit.h"
#include "core/PerfCounterUnit.h"

namespace varnel {

namespace {
// Indexed by TInfoIndex, so diVersion reads VERSION and diTransferFileId (3) reads TRANSFERFILEID;
// the range checks in GetInfo and SetInfo keep index inside these four entries.
const char* const kInfoNames[] = {"VERSION", "TIMESTAMP", "CHANGECOUNTER", "TRANSFERFILEID"};
// A chain longer than this means the parent links loop.
constexpr int kMaxChainDepth = 100000;
}  // namespace

// An index outside 0..3, an absent entry and a failed read all answer an empty string, which
// callers cannot tell from a stored empty value.
std::string TVLDatabase::GetInfo(int index) {
  std::string value;
  if (index < 0 || index > 3 || !GetValue(kInfoNames[index], value)) return {};
  return value;
}

// An out-of-range index is refused before the store is touched; otherwise the answer is SetValue's
// result.
bool TVLDatabase::SetInfo(int index, const std::string& value) {
  return index >= 0 && index <= 3 && SetValue(kInfoNames[index], value);
}

// The whole clean-up runs under the file's mutex, so no other object's batch interleaves with the
// deletes or the vacuum.
bool TVLDatabase::CleanUp() {
  if (!Lock()) return false;
  TPerformanceData perf;
  PerformanceCounter().Start(piCleanUp, "", 1, perf);
  bool ok = false;
  // If the transaction cannot begin, no rows are removed and the result stays false, yet Vacuum
  // below still runs.
  if (BeginTransaction()) {
    Log(lcDB, 2, "CleanUp");
    // Files go before folders so that RemoveOldFolders, which spares folders still named as a
    // file's parent, can take folders emptied in this same pass; && stops at the first failing
    // step.
    ok = RemoveOldFiles() && RemoveOldFolders() && RemoveOldTransfers(7.0);
    // Commit runs even after a failed step, so the transaction opened above is always closed; the
    // result is true only when every step and the commit succeed.
    ok = Commit() && ok;
  }
  // Vacuum comes after Commit because SQLite cannot vacuum inside an open transaction.
  Vacuum();
  PerformanceCounter().Stop(perf);
  // Elapsed is in days, hence the conversion to milliseconds for the log.
  LogFmt(lcDB, 2, "CleanUp {} ms", DaysToMillis(perf.Elapsed));
  Unlock();
  return ok;
}

// Inserts, then reads the new row back into folder: answers the id GetFolder reports, or the
// insert's negative code without reading anything.
int32_t TVLDatabase::InsertLocalFolder(int32_t rootId, int32_t parentId, TDateTime created,
                                       TVLAttrs attrs, bool exists, bool sync,
                                       const std::string& path, TVLFolder& folder) {
  int32_t id = InsertLocalFolder(rootId, parentId, created, attrs, exists, sync, path);
  return id >= 0 ? GetFolder(id, folder) : id;
}

int32_t TVLDatabase::InsertActualFolder(int32_t rootId, int32_t parentId, TDateTime created,
                                        TVLAttrs attrs, bool exists, bool sync,
                                        TVLSyncedState state, const std::string& path,
                                        TVLFolder& folder) {
  int32_t id = InsertActualFolder(rootId, parentId, created, attrs, exists, sync, state, path);
  return id >= 0 ? GetFolder(id, folder) : id;
}

int32_t TVLDatabase::InsertLocalFile(int32_t rootId, int32_t parentId, TDateTime modified,
                                     TDateTime created, TVLAttrs attrs, int64_t size, bool exists,
                                     const std::string& md5, const std::string& path,
                                     TVLFile& file) {
  int32_t id = InsertLocalFile(rootId, parentId, modified, created, attrs, size, exists, md5, path);
  return id >= 0 ? GetFile(id, file) : id;
}

// Same pattern as the folder overloads: a negative insert result is passed on, otherwise GetFile
// fills file and supplies the answer.
int32_t TVLDatabase::InsertActualFile(int32_t rootId, int32_t parentId, TDateTime serverModified,
                                      TDateTime modified, TDateTime created, TVLAttrs attrs,
                                      int64_t size, bool exists, TVLSyncedState state,
                                      const std::string& md5, const std::string& path,
                                      TVLFile& file) {
  int32_t id = InsertActualFile(rootId, parentId, serverModified, modified, created, attrs, size,
                                exists, state, md5, path);
  return id >= 0 ? GetFile(id, file) : id;
}

// Answers false when GetFolder reports -1 or -2, leaving path untouched.
bool TVLDatabase::GetFolderPath(int32_t id, std::string& path) {
  TVLFolder f;
  if (GetFolder(id, f) < 0) return false;
  path = f.path;
  return true;
}

bool TVLDatabase::GetFilePath(int32_t id, std::string& path) {
  TVLFile f;
  if (GetFile(id, f) < 0) return false;
  path = f.path;
  return true;
}

// The list is cleared first, so a failed lookup leaves it empty; an unknown path (-1) and a
// database error (-2) both answer false without asking for children.
bool TVLDatabase::GetSubFoldersOfPath(int32_t rootId, const std::string& path,
                                      std::vector<TVLFolder>& folders) {
  folders.clear();
  int32_t id = FindFolderId(rootId, path);
  return id >= 0 && GetSubFolders(id, folders);
}

bool TVLDatabase::GetSubFolderIdsOfPath(int32_t rootId, const std::string& path,
                                        std::vector<int32_t>& ids) {
  ids.clear();
  int32_t id = FindFolderId(rootId, path);
  return id >= 0 && GetSubFolderIds(id, ids);
}

bool TVLDatabase::GetFilesOfPath(int32_t rootId, const std::string& path,
                                 std::vector<TVLFile>& files) {
  files.clear();
  int32_t id = FindFolderId(rootId, path);
  return id >= 0 && GetFiles(id, files);
}

bool TVLDatabase::GetFileIdsOfPath(int32_t rootId, const std::string& path,
                                   std::vector<int32_t>& ids) {
  ids.clear();
  int32_t id = FindFolderId(rootId, path);
  return id >= 0 && GetFileIds(id, ids);
}

// Walks parentId links upward: for a folder whose parent is row 5, where row 5's parent is row 0
// and row 0's parentId is -1, chain becomes [5, 0]. The walk stops at the first negative parentId.
bool TVLDatabase::GetFolderChain(const TVLFolder& folder, std::vector<TVLFolder>& chain) {
  chain.clear();
  int32_t parent = folder.parentId;
  while (parent >= 0) {
    // More than kMaxChainDepth ancestors ends the walk with false instead of looping forever;
    // chain keeps the part read so far.
    if (static_cast<int>(chain.size()) > kMaxChainDepth) return false;
    TVLFolder f;
    // A missing or unreadable ancestor also answers false with the partial chain.
    if (GetFolder(parent, f) < 0) return false;
    parent = f.parentId;
    chain.push_back(std::move(f));
  }
  return true;
}

// The whole chain is collected before any id is copied, so ids stays empty when the walk fails.
bool TVLDatabase::GetFolderChainIds(const TVLFolder& folder, std::vector<int32_t>& ids) {
  std::vector<TVLFolder> chain;
  ids.clear();
  if (!GetFolderChain(folder, chain)) return false;
  for (const auto& f : chain) ids.push_back(f.id);
  return true;
}

// The file's own folder comes first, then that folder's ancestors in GetFolderChain order.
bool TVLDatabase::GetFileChain(const TVLFile& file, std::vector<TVLFolder>& chain) {
  chain.clear();
  TVLFolder parent;
  // A file whose parent row cannot be read answers false with an empty chain.
  if (GetFolder(file.parentId, parent) < 0) return false;
  std::vector<TVLFolder> above;
  if (!GetFolderChain(parent, above)) return false;
  chain.push_back(std::move(parent));
  for (auto& f : above) chain.push_back(std::move(f));
  return true;
}

bool TVLDatabase::GetFileChainIds(const TVLFile& file, std::vector<int32_t>& ids) {
  std::vector<TVLFolder> chain;
  ids.clear();
  if (!GetFileChain(file, chain)) return false;
  for (const auto& f : chain) ids.push_back(f.id);
  return true;
}

}  // namespace varnel
