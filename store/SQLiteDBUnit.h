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

class TVLSimpleDatabaseSQLite : public TVLSimpleDatabase {
 public:
  TVLSimpleDatabaseSQLite(const std::string& fileName, const std::string& tableName);
  ~TVLSimpleDatabaseSQLite() override;

  bool IsOpen() const { return db_.IsOpen(); }
  const std::string& TableName() const { return table_; }

  bool GetValue(const std::string& name, std::string& value) override;
  bool SetValue(const std::string& name, const std::string& value) override;
  bool DeleteValue(const std::string& name) override;
  bool LoadValues(std::unique_ptr<std::map<std::string, std::string>>& values) override;
  bool BeginTransaction() override;
  bool Commit() override;

 protected:
  // For derived stores (the state database): the connection, statements prepared once.
  TSQLiteConnection& Connection() { return db_; }
  TSQLiteStatement& Statement(int slot, const std::string& sql);
  bool inTransaction_ = false;

 private:
  TSQLiteConnection db_;
  std::string table_;
  std::map<int, std::unique_ptr<TSQLiteStatement>> statements_;
};

}  // namespace varnel
