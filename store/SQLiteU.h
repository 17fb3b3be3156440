#pragma once
// A thin RAII layer over the SQLite C API. Failures throw TSQLiteError; the store classes
// catch at their border, log and answer false. A connection and its statements belong to one
// thread at a time.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/FaultSeam.h"

namespace varnel {

// Test-only: armed, it fails the chosen call among Open, Prepare, Step and Exec (and so BEGIN,
// COMMIT and ROLLBACK) with the chosen SQLite result code, through the same TSQLiteError a
// real failure of that call throws.
extern TFaultSeam SQLiteFaultSeam;

class TSQLiteError : public std::runtime_error {
 public:
  TSQLiteError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class TSQLiteConnection;

class TSQLiteStatement {
 public:
  TSQLiteStatement(TSQLiteConnection& owner, std::string_view sql);
  ~TSQLiteStatement();
  TSQLiteStatement(const TSQLiteStatement&) = delete;
  TSQLiteStatement& operator=(const TSQLiteStatement&) = delete;

  // Parameters are numbered from 1 (?1, ?2, ...).
  TSQLiteStatement& BindNull(int index);
  TSQLiteStatement& BindInt(int index, int64_t value);
  TSQLiteStatement& BindDouble(int index, double value);
  TSQLiteStatement& BindText(int index, std::string_view value);
  TSQLiteStatement& BindBlob(int index, std::string_view bytes);
  // True when a row is ready, false when the statement is done.
  bool Step();
  // Runs to completion, ignoring rows.
  void Execute();
  // Ready for the next use. Bindings stay (every caller binds all parameters again); clearing
  // them would walk all 999 slots of statements that use ?999.
  void Reset();

  bool IsNull(int column) const;
  int64_t ColumnInt(int column) const;
  double ColumnDouble(int column) const;
  std::string ColumnText(int column) const;
  // Valid until the next Step or Reset.
  std::string_view ColumnView(int column) const;
  std::string ColumnBlob(int column) const;
  int ColumnCount() const;
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  [[noreturn]] void Fail(int rc) const;
  TSQLiteConnection& owner_;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// What all connections of the process together keep of SQLite's memory, page caches mostly.
constexpr int64_t kPageCacheBudget = 16 << 20;

class TSQLiteConnection {
 public:
  TSQLiteConnection() = default;
  ~TSQLiteConnection();
  TSQLiteConnection(const TSQLiteConnection&) = delete;
  TSQLiteConnection& operator=(const TSQLiteConnection&) = delete;

  // Opens (creating when missing, as a 0600 file) the database file.
  void Open(const std::string& fileName, bool create = true);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }
  void Exec(std::string_view sql);
  std::unique_ptr<TSQLiteStatement> Prepare(std::string_view sql);
  bool TableExists(std::string_view table);
  int64_t LastInsertRowId() const;
  int Changes() const;
  void SetBusyTimeout(int ms);
  sqlite3* handle() const { return db_; }
  const std::string& FileName() const { return fileName_; }
  // SQLite calls of this connection and its statements that failed so far.
  int64_t FailedCalls() const { return failedCalls_; }

 private:
  friend class TSQLiteStatement;
  sqlite3* db_ = nullptr;
  int64_t failedCalls_ = 0;
  std::string fileName_;
};

// The one transaction a store runs at a time on its connection. Each call answers false after
// logging the failure in category "DB"; nothing throws.
class TSQLiteTransaction {
 public:
  // immediate: take the write lock at BEGIN rather than at the first write.
  TSQLiteTransaction(TSQLiteConnection& db, bool immediate) : db_(db), immediate_(immediate) {}
  // Refuses a second transaction while one is open; one that a failed rollback left open
  // is rolled back first.
  bool Begin();
  bool Commit();
  // Also fine when none is open (SQLite may have ended it after a failed statement).
  bool Rollback();
  bool IsOpen() const { return open_; }
  // The last failed Commit met a database that another connection held (busy or locked): the
  // transaction is still open and the same Commit may succeed later. Any other failure is final.
  bool CommitBusy() const { return commitBusy_; }

 private:
  TSQLiteConnection& db_;
  bool immediate_;
  bool open_ = false;
  bool commitBusy_ = false;
};

// True when name is a plain SQL identifier (letters, digits, '_', not starting with a digit);
// table names are put into statements as text, so nothing else is accepted.
bool IsPlainIdentifier(std::string_view name);

}  // namespace varnel
