#pragma once
// The state database on SQLite ("storage.db", name/value table "dbInfo"), with the schema of
// version 2.0 and the upgrade from 1.0. Every object owns its connection (WAL journal,
// synchronous = ON, a busy time-out) and its statements, prepared once when it opens.
#include <memory>
#include <string>

#include "store/DatabaseUnit.h"
#include "store/SQLiteDBUnit.h"

namespace varnel {

struct TDBCol {
  uint8_t flags;  // 1 local insert, 2 synced side, 4 actual insert
  int param;      // the column's position
  const char* name;
  const char* definition;
};

class TVLDatabaseSQLite : public TVLDatabase {
 public:
  // Opens or creates the database. A file that is not SQLite, is damaged or holds a foreign
  // schema is logged and answered with null; nothing in it is changed.
  static std::unique_ptr<TVLDatabaseSQLite> Open(const std::string& fileName);
  ~TVLDatabaseSQLite() override;

  bool GetValue(const std::string& name, std::string& value) override;
  bool SetValue(const std::string& name, const std::string& value) override;
  bool DeleteValue(const std::string& name) override;
  bool LoadValues(std::unique_ptr<std::map<std::string, std::string>>& values) override;
  bool BeginTransaction() override;
  bool Commit() override;
  bool Rollback() override;
  bool CommitBusy() override { return transaction_.CommitBusy(); }

  bool RemoveFile(int32_t id) override;
  bool RemoveFolder(int32_t id) override;
  bool RemoveOldFiles() override;
  bool RemoveOldFolders() override;
  bool RemoveOldTransfers(double maxAgeDays) override;
  bool Vacuum() override;
  std::unique_ptr<TVLDatabase> Clone() override;

  using TVLDatabase::InsertActualFile;
  using TVLDatabase::InsertActualFolder;
  using TVLDatabase::InsertLocalFile;
  using TVLDatabase::InsertLocalFolder;
  int32_t InsertLocalFolder(int32_t rootId, int32_t parentId, TDateTime created, TVLAttrs attrs,
                            bool exists, bool sync, const std::string& path) override;
  int32_t InsertActualFolder(int32_t rootId, int32_t parentId, TDateTime created, TVLAttrs attrs,
                             bool exists, bool sync, TVLSyncedState state,
                             const std::string& path) override;
  int32_t FindFolderId(int32_t rootId, const std::string& path) override;
  int32_t FindFolder(int32_t rootId, const std::string& path, TVLFolder& folder) override;
  int32_t GetFolder(int32_t id, TVLFolder& folder) override;
  bool UpdateFolder(int32_t id, const TVLFolder& folder) override;
  bool GetRootFolders(std::vector<TVLFolder>& folders) override;
  bool GetSubFolders(int32_t parentId, std::vector<TVLFolder>& folders) override;
  bool GetSubFolderIds(int32_t parentId, std::vector<int32_t>& ids) override;

  int32_t InsertLocalFile(int32_t rootId, int32_t parentId, TDateTime modified, TDateTime created,
                          TVLAttrs attrs, int64_t size, bool exists, const std::string& md5,
                          const std::string& path) override;
  // Fills file without reading the row back where the table is declared as we declare it.
  int32_t InsertLocalFile(int32_t rootId, int32_t parentId, TDateTime modified, TDateTime created,
                          TVLAttrs attrs, int64_t size, bool exists, const std::string& md5,
                          const std::string& path, TVLFile& file) override;
  int32_t InsertActualFile(int32_t rootId, int32_t parentId, TDateTime serverModified,
                           TDateTime modified, TDateTime created, TVLAttrs attrs, int64_t size,
                           bool exists, TVLSyncedState state, const std::string& md5,
                           const std::string& path) override;
  int32_t FindFileId(int32_t rootId, const std::string& path) override;
  int32_t FindFile(int32_t rootId, const std::string& path, TVLFile& file) override;
  int32_t GetFile(int32_t id, TVLFile& file) override;
  bool FindFilesByContent(const std::string& md5, bool onLocalSide, int maxCount,
                          std::vector<TVLFile>& files, int64_t size) override;
  bool UpdateFile(int32_t id, const TVLFile& file) override;
  bool GetFiles(int32_t parentId, std::vector<TVLFile>& files) override;
  bool GetFileIds(int32_t parentId, std::vector<int32_t>& ids) override;
  bool GetRecentFiles(int maxCount, std::vector<TVLFile>& files) override;

  bool SaveTransfer(const TVLTransfer& transfer) override;
  bool GetTransfer(int32_t fileId, TVLTransfer& transfer) override;
  int32_t FindTransferByTransferId(const std::string& transferId) override;
  bool RemoveTransfer(int32_t fileId) override;
  int64_t CountFolders() override;
  int64_t CountFiles() override;
  int64_t CountUserFiles() override;
  int HasOpenChildren(int32_t folderId) override;
  int64_t CountOpen() override;
  int64_t TotalChanges() override { return sqlite3_total_changes64(db_.handle()); }
  int64_t FailedCalls() override { return db_.FailedCalls(); }

  // Rows changed by the last statement of this connection (for the batch bookkeeping).
  int Changes() const { return db_.Changes(); }

  static const TDBCol kFolderColumns[23];
  static const TDBCol kFileColumns[31];
  static const TDBCol kTransferColumns[6];

 private:
  explicit TVLDatabaseSQLite(const std::string& fileName);
  void OpenConnection(bool setJournal);
  void SetJournal();
  void EnsureOpenIndexes();
  void CreateOrUpgradeSchema();
  void PrepareStatements();
  struct Statements;
  TSQLiteConnection db_;
  TNameValueTable info_;
  std::unique_ptr<Statements> st_;
  // The files table's columns have our types and defaults: a row inserted is known as bound.
  bool fileColumnsOurs_ = false;
  TSQLiteTransaction transaction_{db_, true};
};

}  // namespace varnel
