/*
 * Wraps SQLite connections, prepared statements and transactions so that a failed SQLite call
 * throws TSQLiteError carrying SQLite's message and result code, after adding one to the owning
 * connection's failure count. Open, Prepare, Step and Exec first ask the test fault seam, and a
 * nonzero answer takes the place of the real call's result. A statement is made through Prepare,
 * which refuses a closed connection, and it keeps a reference to that connection and a copy of its
 * handle for its whole life. TSQLiteTransaction catches those throws, logs them and turns them
 * into false results.
 */
#include "store/SQLiteU.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "core/LogUnit.h"

namespace varnel {

// constinit makes the seam constant-initialised, so it is ready before any static constructor
// could open a database.
constinit TFaultSeam SQLiteFaultSeam;

namespace {

// The result code the test seam puts in place of this call's, 0 to make the call.
int Injected() { return SQLiteFaultSeam.Hit(); }

// SQLite's message for rc; a failure from the seam left no message in the connection.
std::string ErrorText(sqlite3* db, int rc, bool injected) {
  // After an injected code, the connection's message would belong to some earlier call, so the
  // generic text for rc is used; a null handle has no message of its own.
  return injected || !db ? sqlite3_errstr(rc) : sqlite3_errmsg(db);
}

}  // namespace

TSQLiteStatement::TSQLiteStatement(TSQLiteConnection& owner, std::string_view sql)
    : owner_(owner), db_(owner.db_) {
  int injected = Injected();
  // The byte count is passed, so the SQL text need not end in a NUL.
  int rc = injected ? injected
                    : sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    // The message is taken before any other SQLite call can replace it.
    std::string msg = ErrorText(db_, rc, injected) + " in \"" + std::string(sql) + "\"";
    // A constructor that throws never runs the destructor, so any handle is finalized here.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    ++owner_.failedCalls_;
    throw TSQLiteError(msg, rc);
  }
}

TSQLiteStatement::~TSQLiteStatement() { sqlite3_finalize(stmt_); }

// Bind calls do not go through the seam, so the connection's own message always applies here; the
// statement's SQL is appended to show which one failed.
void TSQLiteStatement::Fail(int rc) const {
  ++owner_.failedCalls_;
  throw TSQLiteError(std::string(sqlite3_errmsg(db_)) + " (" + sqlite3_sql(stmt_) + ")", rc);
}

TSQLiteStatement& TSQLiteStatement::BindNull(int index) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) Fail(rc);
  return *this;
}

TSQLiteStatement& TSQLiteStatement::BindInt(int index, int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) Fail(rc);
  return *this;
}

TSQLiteStatement& TSQLiteStatement::BindDouble(int index, double value) {
  if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) Fail(rc);
  return *this;
}

TSQLiteStatement& TSQLiteStatement::BindText(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may die right after the call; the
  // explicit length keeps embedded NULs.
  int rc = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Fail(rc);
  return *this;
}

TSQLiteStatement& TSQLiteStatement::BindBlob(int index, std::string_view bytes) {
  // An empty view whose data() is null binds SQL NULL, by SQLite's rule for a null pointer, rather
  // than a zero-length blob.
  int rc = sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Fail(rc);
  return *this;
}

bool TSQLiteStatement::Step() {
  int injected = Injected();
  // An injected SQLITE_ROW or SQLITE_DONE is answered like a real one, without stepping.
  int rc = injected ? injected : sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  int code = rc;
  std::string msg = ErrorText(db_, rc, injected) + " (" + sqlite3_sql(stmt_) + ")";
  // The reset leaves the statement ready for another run after the throw.
  sqlite3_reset(stmt_);
  ++owner_.failedCalls_;
  throw TSQLiteError(msg, code);
}

void TSQLiteStatement::Execute() {
  while (Step()) {
  }
}

void TSQLiteStatement::Reset() { sqlite3_reset(stmt_); }

// Column indexes start at 0, unlike the parameter indexes of the Bind calls.
bool TSQLiteStatement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
int64_t TSQLiteStatement::ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }
double TSQLiteStatement::ColumnDouble(int column) const {
  return sqlite3_column_double(stmt_, column);
}
std::string TSQLiteStatement::ColumnText(int column) const {
  // sqlite3_column_text comes before sqlite3_column_bytes, so the byte count is that of the UTF-8
  // text. A NULL column gives an empty string, the same as ''; IsNull tells them apart.
  const auto* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
std::string_view TSQLiteStatement::ColumnView(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n))
           : std::string_view();
}
std::string TSQLiteStatement::ColumnBlob(int column) const {
  // A zero-length blob also gives a null pointer, and so an empty string.
  const void* p = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
int TSQLiteStatement::ColumnCount() const { return sqlite3_column_count(stmt_); }

TSQLiteConnection::~TSQLiteConnection() { Close(); }

void TSQLiteConnection::Open(const std::string& fileName, bool create) {
  // A dozen connections (one per worker) would each keep up to 2 MiB of pages for as long as
  // the program runs; together they share a smaller budget, and the busy one takes the pages
  // the idle ones no longer use. The file stays in the system's cache either way.
  static std::once_flag limited;
  // The soft heap limit applies to the whole process, so only the first Open sets it.
  std::call_once(limited, [] { sqlite3_soft_heap_limit64(kPageCacheBudget); });
  // Reopening first releases the handle that is already held.
  Close();
  if (create) {
    // Private data: a new file is created 0600 before SQLite opens it; SQLite gives its
    // journal files the same mode.
    int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  // NOMUTEX drops SQLite's per-connection locking, which fits the one-thread-at-a-time rule.
  // Without CREATE, a missing file makes the open fail.
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  int injected = Injected();
  int rc = injected ? injected : sqlite3_open_v2(fileName.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 returns a handle even when it fails; the handle is null only when it could
    // not be allocated.
    std::string msg = injected || db_ ? ErrorText(db_, rc, injected) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    ++failedCalls_;
    throw TSQLiteError("cannot open " + fileName + ": " + msg, rc);
  }
  // The file name is stored only after a successful open.
  fileName_ = fileName;
  // Error codes now carry extended bits above the low byte, which is why Commit masks them with
  // 0xFF.
  sqlite3_extended_result_codes(db_, 1);
}

void TSQLiteConnection::Close() {
  // sqlite3_close_v2 defers the real close until every statement of the connection is finalized.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void TSQLiteConnection::Exec(std::string_view sql) {
  // sqlite3_exec needs NUL-terminated text, and it runs every statement in it.
  std::string text(sql);
  char* err = nullptr;
  int injected = Injected();
  int rc = injected ? injected : sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : ErrorText(db_, rc, injected);
    sqlite3_free(err);
    ++failedCalls_;
    throw TSQLiteError(msg + " in \"" + text + "\"", rc);
  }
}

std::unique_ptr<TSQLiteStatement> TSQLiteConnection::Prepare(std::string_view sql) {
  if (!db_) throw TSQLiteError("database is not open", SQLITE_MISUSE);
  return std::make_unique<TSQLiteStatement>(*this, sql);
}

bool TSQLiteConnection::TableExists(std::string_view table) {
  // NOCASE makes "Users" find a table named "users". The statement is freed when st leaves the
  // scope.
  auto st = Prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1 COLLATE NOCASE");
  st->BindText(1, table);
  return st->Step();
}

int64_t TSQLiteConnection::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
int TSQLiteConnection::Changes() const { return sqlite3_changes(db_); }
void TSQLiteConnection::SetBusyTimeout(int ms) { sqlite3_busy_timeout(db_, ms); }

bool TSQLiteTransaction::Begin() {
  try {
    // sqlite3_get_autocommit answers 0 while a transaction is open on the connection.
    if (db_.IsOpen() && !sqlite3_get_autocommit(db_.handle())) {
      if (open_) throw TSQLiteError("Transaction already open", 0);
      // Left behind by a rollback that failed: it would refuse this BEGIN and every later one.
      db_.Exec("ROLLBACK");
    }
    // IMMEDIATE takes the write lock at BEGIN, so a busy database fails here rather than at the
    // first write.
    db_.Exec(immediate_ ? "BEGIN IMMEDIATE TRANSACTION" : "BEGIN TRANSACTION");
    open_ = true;
    return true;
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    return false;
  }
}

bool TSQLiteTransaction::Commit() {
  // Cleared first, so a success or a non-busy failure never keeps an older busy mark.
  commitBusy_ = false;
  try {
    db_.Exec("COMMIT");
    open_ = false;
    return true;
  } catch (const TSQLiteError& e) {
    // With extended codes, SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, which is SQLITE_BUSY.
    // open_ stays true, because the transaction is still open.
    int primary = e.code() & 0xFF;
    commitBusy_ = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
    LogException(lcDB, e);
    return false;
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    return false;
  }
}

bool TSQLiteTransaction::Rollback() {
  try {
    // Cleared even when the ROLLBACK below fails; Begin then rolls back the transaction that was
    // left.
    open_ = false;
    if (!db_.IsOpen() || sqlite3_get_autocommit(db_.handle())) return true;
    db_.Exec("ROLLBACK");
    return true;
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    return false;
  }
}

bool IsPlainIdentifier(std::string_view name) {
  // Explicit ASCII ranges ignore the locale and refuse bytes above 127. For example, "t_1" passes,
  // while "1t", "my-table" and "" fail.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace varnel
