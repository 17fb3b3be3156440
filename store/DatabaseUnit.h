#pragma once
// The name/value store: one table of case-insensitive text names and text values, with
// transactions and a lock shared by every store object on the same file, in this and other
// processes of the user ("VarnelStorage.Mutex.DB" + the file's path hash).
//
// A store object is used by one thread at a time; the shared lock keeps batches of different
// objects, threads and processes apart. Single reads take no lock.
#include <map>
#include <memory>
#include <string>

#include <vector>

#include "core/TypesUnit.h"
#include "platform/NamedObjects.h"

namespace varnel {

// Name of the mutex that guards a database file.
std::string DatabaseMutexName(const std::string& fileName);

class TVLSimpleDatabase {
 public:
  explicit TVLSimpleDatabase(const std::string& fileName);
  virtual ~TVLSimpleDatabase();

  const std::string& FileName() const { return fileName_; }
  // Waits for the file's mutex without a time limit.
  bool Lock();
  void Unlock();
  TMutex& LockObject() { return *lock_; }

  // Every operation answers false on failure, after logging it in category "DB".
  virtual bool GetValue(const std::string& name, std::string& value) = 0;
  virtual bool SetValue(const std::string& name, const std::string& value) = 0;
  virtual bool DeleteValue(const std::string& name) = 0;
  // A new dictionary from the upper-cased name to the value; null on failure.
  virtual bool LoadValues(std::unique_ptr<std::map<std::string, std::string>>& values) = 0;
  virtual bool BeginTransaction() = 0;
  virtual bool Commit() = 0;
  virtual void NoOp() {}

 private:
  std::string fileName_;
  std::unique_ptr<TMutex> lock_;
};

// The state database ("storage.db"): one row per folder and file of the storage folder with
// all three sides, the saved transfers and the name/value entries of "dbInfo".
//
// One object is used by one thread at a time; each thread works on its own Clone (its own
// connection to the same file). Writers group their changes in transactions after taking
// Lock(), the file's named mutex, so batches of threads and processes never overlap. Every
// operation answers false, -1 ("not found") or -2 ("database error") after logging a failure
// in category "DB"; nothing throws.
class TVLDatabase : public TVLSimpleDatabase {
 public:
  using TVLSimpleDatabase::TVLSimpleDatabase;

  // dbInfo entries addressed by index.
  enum TInfoIndex { diVersion = 0, diTimeStamp = 1, diChangeCounter = 2, diTransferFileId = 3 };
  std::string GetInfo(int index);
  bool SetInfo(int index, const std::string& value);
  // Removes rows gone on both sides and old transfers, then vacuums. Takes Lock().
  bool CleanUp();

  virtual bool RemoveFile(int32_t id) = 0;
  virtual bool RemoveFolder(int32_t id) = 0;
  virtual bool RemoveOldFiles() = 0;
  virtual bool RemoveOldFolders() = 0;
  virtual bool RemoveOldTransfers(double maxAgeDays) = 0;
  virtual bool Vacuum() = 0;
  // A new object with a connection of its own to the same file; the caller owns it.
  virtual std::unique_ptr<TVLDatabase> Clone() = 0;

  virtual int32_t InsertLocalFolder(int32_t rootId, int32_t parentId, TDateTime created,
                                    TVLAttrs attrs, bool exists, bool sync,
                                    const std::string& path) = 0;
  int32_t InsertLocalFolder(int32_t rootId, int32_t parentId, TDateTime created, TVLAttrs attrs,
                            bool exists, bool sync, const std::string& path, TVLFolder& folder);
  virtual int32_t InsertActualFolder(int32_t rootId, int32_t parentId, TDateTime created,
                                     TVLAttrs attrs, bool exists, bool sync, TVLSyncedState state,
                                     const std::string& path) = 0;
  int32_t InsertActualFolder(int32_t rootId, int32_t parentId, TDateTime created, TVLAttrs attrs,
                             bool exists, bool sync, TVLSyncedState state,
                             const std::string& path, TVLFolder& folder);
  virtual int32_t FindFolderId(int32_t rootId, const std::string& path) = 0;
  virtual int32_t FindFolder(int32_t rootId, const std::string& path, TVLFolder& folder) = 0;
  virtual int32_t GetFolder(int32_t id, TVLFolder& folder) = 0;
  bool GetFolderPath(int32_t id, std::string& path);
  virtual bool UpdateFolder(int32_t id, const TVLFolder& folder) = 0;
  virtual bool GetRootFolders(std::vector<TVLFolder>& folders) = 0;
  bool GetSubFoldersOfPath(int32_t rootId, const std::string& path, std::vector<TVLFolder>& folders);
  virtual bool GetSubFolders(int32_t parentId, std::vector<TVLFolder>& folders) = 0;
  bool GetSubFolderIdsOfPath(int32_t rootId, const std::string& path, std::vector<int32_t>& ids);
  virtual bool GetSubFolderIds(int32_t parentId, std::vector<int32_t>& ids) = 0;
  // Ancestors, parent first, up to and including the storage folder's row.
  bool GetFolderChain(const TVLFolder& folder, std::vector<TVLFolder>& chain);
  bool GetFolderChainIds(const TVLFolder& folder, std::vector<int32_t>& ids);

  virtual int32_t InsertLocalFile(int32_t rootId, int32_t parentId, TDateTime modified,
                                  TDateTime created, TVLAttrs attrs, int64_t size, bool exists,
                                  const std::string& md5, const std::string& path) = 0;
  // The same, answering the new row in file.
  virtual int32_t InsertLocalFile(int32_t rootId, int32_t parentId, TDateTime modified,
                                  TDateTime created, TVLAttrs attrs, int64_t size, bool exists,
                                  const std::string& md5, const std::string& path, TVLFile& file);
  virtual int32_t InsertActualFile(int32_t rootId, int32_t parentId, TDateTime serverModified,
                                   TDateTime modified, TDateTime created, TVLAttrs attrs,
                                   int64_t size, bool exists, TVLSyncedState state,
                                   const std::string& md5, const std::string& path) = 0;
  int32_t InsertActualFile(int32_t rootId, int32_t parentId, TDateTime serverModified,
                           TDateTime modified, TDateTime created, TVLAttrs attrs, int64_t size,
                           bool exists, TVLSyncedState state, const std::string& md5,
                           const std::string& path, TVLFile& file);
  virtual int32_t FindFileId(int32_t rootId, const std::string& path) = 0;
  virtual int32_t FindFile(int32_t rootId, const std::string& path, TVLFile& file) = 0;
  virtual int32_t GetFile(int32_t id, TVLFile& file) = 0;
  bool GetFilePath(int32_t id, std::string& path);
  virtual bool FindFilesByContent(const std::string& md5, bool onLocalSide, int maxCount,
                                  std::vector<TVLFile>& files, int64_t size) = 0;
  virtual bool UpdateFile(int32_t id, const TVLFile& file) = 0;
  bool GetFilesOfPath(int32_t rootId, const std::string& path, std::vector<TVLFile>& files);
  virtual bool GetFiles(int32_t parentId, std::vector<TVLFile>& files) = 0;
  bool GetFileIdsOfPath(int32_t rootId, const std::string& path, std::vector<int32_t>& ids);
  virtual bool GetFileIds(int32_t parentId, std::vector<int32_t>& ids) = 0;
  bool GetFileChain(const TVLFile& file, std::vector<TVLFolder>& chain);
  bool GetFileChainIds(const TVLFile& file, std::vector<int32_t>& ids);
  virtual bool GetRecentFiles(int maxCount, std::vector<TVLFile>& files) = 0;

  virtual bool SaveTransfer(const TVLTransfer& transfer) = 0;
  virtual bool GetTransfer(int32_t fileId, TVLTransfer& transfer) = 0;
  virtual int32_t FindTransferByTransferId(const std::string& transferId) = 0;
  virtual bool RemoveTransfer(int32_t fileId) = 0;
  virtual int64_t CountFolders() = 0;
  virtual int64_t CountFiles() = 0;
  // The files outside the engine's own cache folder (deleted copies, partial downloads); -1 on
  // error. Reads every row.
  virtual int64_t CountUserFiles() = 0;
  // Files and folders with a valid side whose own synced state is still open (unknown or
  // server-syncing); -1 on error. Reads only the open rows.
  virtual int64_t CountOpen() = 0;
  // Whether a child (file or sub-folder) with a valid local or server side is still open
  // (state or content state unknown or server-syncing): 1 yes, 0 no, -2 error. Answers the
  // content-state question without reading whole records.
  virtual int HasOpenChildren(int32_t folderId) = 0;
  // Rows inserted, changed or deleted through this object so far.
  virtual int64_t TotalChanges() = 0;
  // Undoes an open transaction after a failed batch.
  virtual bool Rollback() = 0;
  // The last failed Commit only met another connection's lock; trying again may succeed.
  virtual bool CommitBusy() = 0;
  // Database calls through this object that failed so far, whether or not a caller noticed.
  virtual int64_t FailedCalls() = 0;
};

}  // namespace varnel
