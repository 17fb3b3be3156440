#include "store/SQLiteDBUnit.h"

#include "core/LogUnit.h"
#include "platform/Unicode.h"

namespace varnel {

namespace {
enum Slot { kGet = 1, kSet, kDelete, kLoad };
}

TVLSimpleDatabaseSQLite::TVLSimpleDatabaseSQLite(const std::string& fileName,
                                                 const std::string& tableName)
    : TVLSimpleDatabase(fileName), table_(tableName) {
  try {
    if (!IsPlainIdentifier(tableName)) throw TSQLiteError("invalid table name " + tableName, 0);
    db_.Open(fileName);
    db_.SetBusyTimeout(60000);
    if (!db_.TableExists(table_)) {
      db_.Exec("CREATE TABLE " + table_ + " (name TEXT UNIQUE COLLATE NOCASE, value TEXT)");
      db_.Exec("CREATE INDEX " + table_ + "NameIndex ON " + table_ + " (name)");
    }
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    db_.Close();
  }
}

TVLSimpleDatabaseSQLite::~TVLSimpleDatabaseSQLite() {
  statements_.clear();
  db_.Close();
}

TSQLiteStatement& TVLSimpleDatabaseSQLite::Statement(int slot, const std::string& sql) {
  auto& st = statements_[slot];
  if (!st) st = db_.Prepare(sql);
  st->Reset();
  return *st;
}

bool TVLSimpleDatabaseSQLite::GetValue(const std::string& name, std::string& value) {
  value.clear();
  try {
    auto& st = Statement(kGet, "SELECT value FROM " + table_ + " WHERE name=?1");
    st.BindText(1, name);
    if (!st.Step()) return false;
    value = st.ColumnText(0);
    st.Reset();
    return true;
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    return false;
  }
}

bool TVLSimpleDatabaseSQLite::SetValue(const std::string& name, const std::string& value) {
  try {
    auto& st = Statement(kSet, "INSERT OR REPLACE INTO " + table_ + " (name, value) VALUES (?1,?2)");
    st.BindText(1, name).BindText(2, value).Execute();
    return true;
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    return false;
  }
}

bool TVLSimpleDatabaseSQLite::DeleteValue(const std::string& name) {
  try {
    auto& st = Statement(kDelete, "DELETE FROM " + table_ + " WHERE name=?1");
    st.BindText(1, name).Execute();
    return true;
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    return false;
  }
}

bool TVLSimpleDatabaseSQLite::LoadValues(
    std::unique_ptr<std::map<std::string, std::string>>& values) {
  values.reset();
  try {
    auto result = std::make_unique<std::map<std::string, std::string>>();
    auto& st = Statement(kLoad, "SELECT name, value FROM " + table_);
    while (st.Step()) (*result)[UpperCaseUtf8(st.ColumnText(0))] = st.ColumnText(1);
    values = std::move(result);
    return true;
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    return false;
  }
}

bool TVLSimpleDatabaseSQLite::BeginTransaction() {
  try {
    if (inTransaction_) throw TSQLiteError("Transaction already open", 0);
    db_.Exec("BEGIN TRANSACTION");
    inTransaction_ = true;
    return true;
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    return false;
  }
}

bool TVLSimpleDatabaseSQLite::Commit() {
  try {
    db_.Exec("COMMIT");
    inTransaction_ = false;
    return true;
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    return false;
  }
}

}  // namespace varnel
