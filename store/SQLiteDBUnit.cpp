/*
 * Implements the name/value store on SQLite. TNameValueTable runs four statements against one
 * table of a connection it borrows, while TVLSimpleDatabaseSQLite owns that connection, opens it,
 * creates the table, and forwards each value call and its transactions. Each statement is prepared
 * on first use and kept for reuse, and every call catches exceptions, logs them in category DB and
 * answers false.
 */
#include "store/SQLiteDBUnit.h"

#include "core/LogUnit.h"
#include "platform/Unicode.h"

namespace varnel {

// ---- TNameValueTable ----

TSQLiteStatement& TNameValueTable::Statement(std::unique_ptr<TSQLiteStatement>& slot,
                                             const std::string& sql) {
  // Prepared lazily on the first call and kept in the slot, so later calls ignore sql; Reset
  // clears the previous run so stepping starts from the first row again.
  if (!slot) slot = db_.Prepare(sql);
  slot->Reset();
  return *slot;
}

void TNameValueTable::EnsureTable() {
  // The table name is pasted into the SQL rather than bound, so anything but a plain identifier is
  // refused before use.
  if (!IsPlainIdentifier(table_)) throw TSQLiteError("invalid table name " + table_, 0);
  if (db_.TableExists(table_)) return;
  db_.Exec("CREATE TABLE " + table_ + " (name TEXT UNIQUE COLLATE NOCASE, value TEXT)");
  // The index name is built from the table name, so dbInfo gets dbInfoNameIndex.
  db_.Exec("CREATE INDEX " + table_ + "NameIndex ON " + table_ + " (name)");
}

bool TNameValueTable::GetValue(const std::string& name, std::string& value) {
  value.clear();
  try {
    auto& st = Statement(get_, "SELECT value FROM " + table_ + " WHERE name=?1");
    st.BindText(1, name);
    // No row for the name answers false, with value left empty.
    if (!st.Step()) return false;
    value = st.ColumnText(0);
    // Resetting after the read releases the statement's hold on the table before it waits in its
    // slot.
    st.Reset();
    return true;
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    return false;
  }
}

bool TNameValueTable::SetValue(const std::string& name, const std::string& value) {
  try {
    // Names are unique without case, so setting "Version" replaces a stored "VERSION" row rather
    // than adding a second one.
    Statement(set_, "INSERT OR REPLACE INTO " + table_ + " (name, value) VALUES (?1,?2)")
        .BindText(1, name)
        .BindText(2, value)
        .Execute();
    return true;
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    return false;
  }
}

bool TNameValueTable::DeleteValue(const std::string& name) {
  try {
    Statement(delete_, "DELETE FROM " + table_ + " WHERE name=?1").BindText(1, name).Execute();
    return true;
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    return false;
  }
}

bool TNameValueTable::LoadValues(std::unique_ptr<std::map<std::string, std::string>>& values) {
  // values stays null until the whole table has been read, so a failure part-way leaves it null.
  values.reset();
  try {
    auto result = std::make_unique<std::map<std::string, std::string>>();
    // Keys are upper-cased as UTF-8; if two stored names give the same key, the row stepped later
    // wins.
    auto& st = Statement(load_, "SELECT name, value FROM " + table_);
    while (st.Step()) (*result)[UpperCaseUtf8(st.ColumnText(0))] = st.ColumnText(1);
    values = std::move(result);
    return true;
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    return false;
  }
}

// ---- TVLSimpleDatabaseSQLite ----

TVLSimpleDatabaseSQLite::TVLSimpleDatabaseSQLite(const std::string& fileName,
                                                 const std::string& tableName)
    : TVLSimpleDatabase(fileName), values_(db_, tableName) {
  // db_ and values_ are built before this body runs; values_ holds a reference to db_, which is
  // declared first and so already exists.
  try {
    if (!IsPlainIdentifier(tableName)) throw TSQLiteError("invalid table name " + tableName, 0);
    db_.Open(fileName);
    // A statement waits up to 60 seconds for another connection's lock before failing as busy.
    db_.SetBusyTimeout(60000);
    values_.EnsureTable();
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    // On any failure the connection is closed but the object stays, so its later calls fail inside
    // their own try blocks and answer false.
    db_.Close();
  }
}

TVLSimpleDatabaseSQLite::~TVLSimpleDatabaseSQLite() = default;

bool TVLSimpleDatabaseSQLite::GetValue(const std::string& name, std::string& value) {
  return values_.GetValue(name, value);
}
bool TVLSimpleDatabaseSQLite::SetValue(const std::string& name, const std::string& value) {
  return values_.SetValue(name, value);
}
bool TVLSimpleDatabaseSQLite::DeleteValue(const std::string& name) {
  return values_.DeleteValue(name);
}
bool TVLSimpleDatabaseSQLite::LoadValues(
    std::unique_ptr<std::map<std::string, std::string>>& values) {
  return values_.LoadValues(values);
}

bool TVLSimpleDatabaseSQLite::BeginTransaction() { return transaction_.Begin(); }
bool TVLSimpleDatabaseSQLite::Commit() { return transaction_.Commit(); }

}  // namespace varnel
