#pragma once
// The SQLite implementation of the name/value store (table: name TEXT UNIQUE COLLATE NOCASE,
// value TEXT, plus the index <table>NameIndex). Opening creates the table when it is missing.
// An object whose file could not be opened stays usable: every operation answers false.
#include <map>
#include <memory>
#include <string>

#include "store/DatabaseUnit.h"
#include "store/SQLiteU.h"

namespace varnel {

// The name/value statements on one table of a connection; shared by the settings store and
// the state database's "dbInfo". Used by one thread at a time, like its connection.
class TNameValueTable {
 public:
  TNameValueTable(TSQLiteConnection& db, std::string table) : db_(db), table_(std::move(table)) {}
  // Creates the table and its index when missing.
  void EnsureTable();
  bool GetValue(const std::string& name, std::string& value);
  bool SetValue(const std::string& name, const std::string& value);
  bool DeleteValue(const std::string& name);
  bool LoadValues(std::unique_ptr<std::map<std::string, std::string>>& values);
  const std::string& Table() const { return table_; }

 private:
  TSQLiteStatement& Statement(std::unique_ptr<TSQLiteStatement>& slot, const std::string& sql);
  TSQLiteConnection& db_;
  std::string table_;
  std::unique_ptr<TSQLiteStatement> get_, set_, delete_, load_;
};

class TVLSimpleDatabaseSQLite : public TVLSimpleDatabase {
 public:
  TVLSimpleDatabaseSQLite(const std::string& fileName, const std::string& tableName);
  ~TVLSimpleDatabaseSQLite() override;

  bool IsOpen() const { return db_.IsOpen(); }
  const std::string& TableName() const { return values_.Table(); }

  bool GetValue(const std::string& name, std::string& value) override;
  bool SetValue(const std::string& name, const std::string& value) override;
  bool DeleteValue(const std::string& name) override;
  bool LoadValues(std::unique_ptr<std::map<std::string, std::string>>& values) override;
  bool BeginTransaction() override;
  bool Commit() override;

 private:
  TSQLiteConnection db_;
  TNameValueTable values_;
  TSQLiteTransaction transaction_{db_, false};
};

}  // namespace varnel
