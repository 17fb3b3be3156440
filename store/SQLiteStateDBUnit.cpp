/*
 * Implements the state database on SQLite with the folders, files and transfers tables plus the
 * dbInfo name/value table. The column arrays kFolderColumns, kFileColumns and kTransferColumns
 * drive the generated create, select, insert and update SQL; the FolderCol and FileCol enums give
 * positions in those select lists, and the side readers rely on column order. Open checks, creates
 * or upgrades the schema, then prepares every statement once into a Statements object; Clone opens
 * a second connection on the same file with its own statements. Each operation resets its prepared
 * statement, binds, steps, and turns exceptions into a logged error value through Guarded.
 */
#include "store/SQLiteStateDBUnit.h"

#include <map>
#include <set>

#include "core/LogUnit.h"
#include "platform/Hash.h"
#include "platform/Unicode.h"

namespace varnel {

// Each entry is flags, parameter number, name and declaration. Flags 7 combine bits 1, 2 and 4 and
// mark columns shared by every side; 1, 2 and 4 alone mark local, synced and actual columns, which
// InsertList filters by. The parameter number is the column's 1-based position, and FolderCol must
// follow this order.
const TDBCol TVLDatabaseSQLite::kFolderColumns[23] = {
    {7, 1, "id", "INTEGER PRIMARY KEY"},
    {7, 2, "rootId", "INTEGER DEFAULT 0"},
    {7, 3, "parentId", "INTEGER"},
    {7, 4, "hash", "INTEGER"},
    {7, 5, "path", "TEXT UNIQUE"},
    {7, 6, "sync", "INTEGER DEFAULT 1"},
    {7, 7, "state", "INTEGER DEFAULT 0"},
    {7, 8, "contentState", "INTEGER DEFAULT 0"},
    {1, 9, "localValid", "INTEGER DEFAULT 0"},
    {1, 10, "localExists", "INTEGER DEFAULT 0"},
    {1, 11, "localAttrs", "INTEGER DEFAULT 0"},
    {1, 12, "localCreated", "REAL DEFAULT 0"},
    {2, 13, "syncedValid", "INTEGER DEFAULT 0"},
    {2, 14, "syncedExists", "INTEGER DEFAULT 0"},
    {2, 15, "syncedAttrs", "INTEGER DEFAULT 0"},
    {2, 16, "syncedCreated", "REAL DEFAULT 0"},
    {4, 17, "actualValid", "INTEGER DEFAULT 1"},
    {4, 18, "actualExists", "INTEGER DEFAULT 0"},
    {4, 19, "actualAttrs", "INTEGER DEFAULT 0"},
    {4, 20, "actualCreated", "REAL DEFAULT 0"},
    {1, 21, "localName", "TEXT DEFAULT NULL"},
    {2, 22, "syncedName", "TEXT DEFAULT NULL"},
    {4, 23, "actualName", "TEXT DEFAULT NULL"},
};

// The seven-column side groups start at parameters 7, 14 and 21, with serverModified at 28 and the
// three names at 29 to 31; UpdateFile's binding arithmetic and ReadFileSide depend on this layout.
const TDBCol TVLDatabaseSQLite::kFileColumns[31] = {
    {7, 1, "id", "INTEGER PRIMARY KEY"},
    {7, 2, "rootId", "INTEGER DEFAULT 0"},
    {7, 3, "parentId", "INTEGER"},
    {7, 4, "hash", "INTEGER"},
    {7, 5, "path", "TEXT UNIQUE"},
    {7, 6, "state", "INTEGER DEFAULT 0"},
    {1, 7, "localValid", "INTEGER DEFAULT 0"},
    {1, 8, "localExists", "INTEGER DEFAULT 0"},
    {1, 9, "localMd5", "TEXT DEFAULT ''"},
    {1, 10, "localSize", "INTEGER DEFAULT 0"},
    {1, 11, "localAttrs", "INTEGER DEFAULT 0"},
    {1, 12, "localCreated", "REAL DEFAULT 0"},
    {1, 13, "localModified", "REAL DEFAULT 0"},
    {2, 14, "syncedValid", "INTEGER DEFAULT 0"},
    {2, 15, "syncedExists", "INTEGER DEFAULT 0"},
    {2, 16, "syncedMd5", "TEXT DEFAULT ''"},
    {2, 17, "syncedSize", "INTEGER DEFAULT 0"},
    {2, 18, "syncedAttrs", "INTEGER DEFAULT 0"},
    {2, 19, "syncedCreated", "REAL DEFAULT 0"},
    {2, 20, "syncedModified", "REAL DEFAULT 0"},
    {4, 21, "actualValid", "INTEGER DEFAULT 1"},
    {4, 22, "actualExists", "INTEGER DEFAULT 0"},
    {4, 23, "actualMd5", "TEXT DEFAULT ''"},
    {4, 24, "actualSize", "INTEGER DEFAULT 0"},
    {4, 25, "actualAttrs", "INTEGER DEFAULT 0"},
    {4, 26, "actualCreated", "REAL DEFAULT 0"},
    {4, 27, "actualModified", "REAL DEFAULT 0"},
    {4, 28, "serverModified", "REAL DEFAULT 0"},
    {1, 29, "localName", "TEXT DEFAULT NULL"},
    {2, 30, "syncedName", "TEXT DEFAULT NULL"},
    {4, 31, "actualName", "TEXT DEFAULT NULL"},
};

// fileId is UNIQUE, so each file holds at most one saved transfer.
const TDBCol TVLDatabaseSQLite::kTransferColumns[6] = {
    {7, 1, "fileId", "INTEGER UNIQUE NOT NULL"}, {7, 2, "transferId", "TEXT NOT NULL"},
    {7, 3, "transferType", "INTEGER NOT NULL"},  {7, 4, "position", "INTEGER NOT NULL"},
    {7, 5, "modified", "REAL NOT NULL"},         {7, 6, "info", "BLOB NOT NULL"},
};

namespace {

template <size_t N>
std::string CreateSql(const char* table, const TDBCol (&cols)[N]) {
  std::string sql = std::string("CREATE TABLE ") + table + " (";
  // For kTransferColumns this yields "CREATE TABLE transfers (fileId INTEGER UNIQUE NOT NULL,
  // transferId TEXT NOT NULL, ...)".
  for (size_t i = 0; i < N; ++i) sql += (i ? ", " : "") + std::string(cols[i].name) + " " + cols[i].definition;
  return sql + ")";
}

template <size_t N>
std::string SelectList(const TDBCol (&cols)[N]) {
  std::string s;
  // Array order is select order, which the FolderCol and FileCol positions rely on.
  for (size_t i = 0; i < N; ++i) s += (i ? ", " : "") + std::string(cols[i].name);
  return s;
}

template <size_t N>
std::string UpdateList(const TDBCol (&cols)[N]) {
  std::string s;
  // Skips id at index 0 and sets each other column to its own parameter number, as in rootId=?2,
  // parentId=?3, so callers bind by column position and the WHERE clause can use ?999.
  for (size_t i = 1; i < N; ++i)
    s += (i > 1 ? ", " : "") + std::string(cols[i].name) + "=?" + std::to_string(cols[i].param);
  return s;
}

template <size_t N>
std::string InsertList(const TDBCol (&cols)[N], uint8_t flag) {
  std::string names, params;
  for (size_t i = 1; i < N; ++i) {
    if (!(cols[i].flags & flag)) continue;
    names += (names.empty() ? "" : ", ") + std::string(cols[i].name);
    params += (params.empty() ? "?" : ", ?") + std::to_string(cols[i].param);
  }
  return "(" + names + ") VALUES (" + params + ")";
}

// Rows are found through this 64-bit path hash; lookups then compare the path itself, so paths
// whose hashes collide still resolve apart.
int64_t PathHash(const std::string& path) { return static_cast<int64_t>(HashStr64(path, true)); }

// Column positions (0-based) of the select lists.
enum FolderCol {
  // Positions follow kFolderColumns order, since SelectList emits columns in array order;
  // fLocalValid is 8 because id is 0.
  fId, fRootId, fParentId, fHash, fPath, fSync, fState, fContentState,
  fLocalValid, fLocalExists, fLocalAttrs, fLocalCreated,
  fSyncedValid, fSyncedExists, fSyncedAttrs, fSyncedCreated,
  fActualValid, fActualExists, fActualAttrs, fActualCreated,
  fLocalName, fSyncedName, fActualName
};
// Positions follow kFileColumns order for the same reason; each side's seven columns are
// consecutive, which ReadFileSide needs.
enum FileCol {
  iId, iRootId, iParentId, iHash, iPath, iState,
  iLocalValid, iLocalExists, iLocalMd5, iLocalSize, iLocalAttrs, iLocalCreated, iLocalModified,
  iSyncedValid, iSyncedExists, iSyncedMd5, iSyncedSize, iSyncedAttrs, iSyncedCreated, iSyncedModified,
  iActualValid, iActualExists, iActualMd5, iActualSize, iActualAttrs, iActualCreated, iActualModified,
  iServerModified, iLocalName, iSyncedName, iActualName
};

// Exists is read at valid + 1, which holds for every side's Valid/Exists pair in kFolderColumns;
// Attrs, Created and Name are passed separately because the names sit at the end of the row.
void ReadFolderSide(const TSQLiteStatement& st, int valid, int attrs, int created, int name,
                    TVLFolderInfo& s) {
  s.Valid = st.ColumnInt(valid) != 0;
  s.Exists = st.ColumnInt(valid + 1) != 0;
  s.Attrs = static_cast<TVLAttrs>(st.ColumnInt(attrs));
  s.Created = st.ColumnDouble(created);
  s.Name = st.ColumnText(name);
}

void ReadFolder(const TSQLiteStatement& st, TVLFolder& f) {
  f.id = static_cast<int32_t>(st.ColumnInt(fId));
  f.rootId = static_cast<int32_t>(st.ColumnInt(fRootId));
  f.parentId = static_cast<int32_t>(st.ColumnInt(fParentId));
  f.path = st.ColumnText(fPath);
  f.sync = st.ColumnInt(fSync) != 0;
  f.state = static_cast<TVLSyncedState>(st.ColumnInt(fState));
  f.contentState = static_cast<TVLSyncedState>(st.ColumnInt(fContentState));
  ReadFolderSide(st, fLocalValid, fLocalAttrs, fLocalCreated, fLocalName, f.local);
  ReadFolderSide(st, fSyncedValid, fSyncedAttrs, fSyncedCreated, fSyncedName, f.synced);
  ReadFolderSide(st, fActualValid, fActualAttrs, fActualCreated, fActualName, f.actual);
}

// Reads seven consecutive columns from first: Valid, Exists, Md5, Size, Attrs, Created, Modified.
// Md5 is upper-cased here, so callers see one case whatever was stored.
void ReadFileSide(const TSQLiteStatement& st, int first, int name, TVLFileInfo& s) {
  s.Valid = st.ColumnInt(first) != 0;
  s.Exists = st.ColumnInt(first + 1) != 0;
  s.Md5 = AsciiUpper(st.ColumnText(first + 2));
  s.Size = st.ColumnInt(first + 3);
  s.Attrs = static_cast<TVLAttrs>(st.ColumnInt(first + 4));
  s.Created = st.ColumnDouble(first + 5);
  s.Modified = st.ColumnDouble(first + 6);
  s.Name = st.ColumnText(name);
}

void ReadFile(const TSQLiteStatement& st, TVLFile& f) {
  f.id = static_cast<int32_t>(st.ColumnInt(iId));
  f.rootId = static_cast<int32_t>(st.ColumnInt(iRootId));
  f.parentId = static_cast<int32_t>(st.ColumnInt(iParentId));
  f.path = st.ColumnText(iPath);
  f.state = static_cast<TVLSyncedState>(st.ColumnInt(iState));
  ReadFileSide(st, iLocalValid, iLocalName, f.local);
  ReadFileSide(st, iSyncedValid, iSyncedName, f.synced);
  ReadFileSide(st, iActualValid, iActualName, f.actual);
  f.serverModified = st.ColumnDouble(iServerModified);
}

void BindNullableText(TSQLiteStatement& st, int index, const std::string& text) {
  st.BindText(index, text);
}

// Whether every column of the table is declared with our type and default, and no other
// column is there: then a row we insert holds the values bound and the defaults we know. A
// database made elsewhere may declare them otherwise.
template <size_t N>
bool DeclaredAsOurs(TSQLiteConnection& db, const char* table, const TDBCol (&cols)[N]) {
  // In table_info, column 1 is the name, 2 the declared type and 4 the default text; a column with
  // no default maps to "-".
  std::map<std::string, std::string> declared;  // lower-case name -> "TYPE|default"
  auto st = db.Prepare(std::string("PRAGMA table_info(") + table + ")");
  while (st->Step())
    declared[AsciiLower(st->ColumnText(1))] =
        AsciiUpper(st->ColumnText(2)) + "|" + (st->IsNull(4) ? std::string("-") : st->ColumnText(4));
  // Any extra or missing column changes the count, so the table is not treated as ours.
  if (declared.size() != N) return false;
  for (const TDBCol& c : cols) {
    std::string_view def = c.definition;
    auto at = def.find(" DEFAULT ");
    // Our side is the definition's first word plus the text after " DEFAULT ": "INTEGER DEFAULT 0"
    // gives INTEGER|0 and "TEXT UNIQUE" gives TEXT|-.
    std::string ours = std::string(def.substr(0, def.find(' '))) + "|" +
                       (at == std::string_view::npos ? std::string("-") : std::string(def.substr(at + 9)));
    auto it = declared.find(AsciiLower(c.name));
    if (it == declared.end() || it->second != ours) return false;
  }
  return true;
}

// Columns every version of our schema has, by table.
bool HasColumns(TSQLiteConnection& db, const char* table, const TDBCol* cols, size_t n,
                bool allowMissingNames, std::string& problem) {
  std::set<std::string> present;
  auto st = db.Prepare(std::string("PRAGMA table_info(") + table + ")");
  while (st->Step()) present.insert(AsciiLower(st->ColumnText(1)));
  for (size_t i = 0; i < n; ++i) {
    std::string name = AsciiLower(cols[i].name);
    // With allowMissingNames, a version 1.0 table may lack the three name columns that the upgrade
    // adds; columns beyond our list are not checked here.
    bool isName = name == "localname" || name == "syncedname" || name == "actualname";
    if (!present.count(name) && !(allowMissingNames && isName)) {
      problem = std::string("table ") + table + " lacks column " + cols[i].name;
      return false;
    }
  }
  return true;
}

}  // namespace

// Every prepared statement of one connection, built together by PrepareStatements and released
// together through st_.
struct TVLDatabaseSQLite::Statements {
  std::unique_ptr<TSQLiteStatement> folderLocalInsert, folderActualInsert, folderIdByPath,
      folderIdsByParent, folderByPath, foldersByParent, folderById, folderUpdate, rootFolders;
  std::unique_ptr<TSQLiteStatement> fileLocalInsert, fileActualInsert, fileIdByPath,
      fileIdsByParent, fileByPath, filesByParent, fileById, fileUpdate;
  std::unique_ptr<TSQLiteStatement> transferSave, transferGet, transferById, transferRemove;
  std::unique_ptr<TSQLiteStatement> removeFile, removeFolder, countFolders, countFiles, countUserFiles, recent,
      countOpenFiles, countOpenFolders, contentLocal, contentActual, removeOldTransfers, openFiles, openFolders;
};

TVLDatabaseSQLite::TVLDatabaseSQLite(const std::string& fileName)
    : TVLDatabase(fileName), info_(db_, "dbInfo") {}

// The statements belong to the connection, so they are released before it closes.
TVLDatabaseSQLite::~TVLDatabaseSQLite() {
  st_.reset();
  db_.Close();
}

// Any failure while opening, checking the schema or preparing is logged and answers null,
// destroying the partly built object.
std::unique_ptr<TVLDatabaseSQLite> TVLDatabaseSQLite::Open(const std::string& fileName) {
  std::unique_ptr<TVLDatabaseSQLite> db(new TVLDatabaseSQLite(fileName));
  try {
    // No journal mode yet: CreateOrUpgradeSchema sets it only after the file is known to be ours.
    db->OpenConnection(false);
    db->CreateOrUpgradeSchema();
    db->PrepareStatements();
    return db;
  } catch (const std::exception& e) {
    Log(lcDB, 3, "Cannot open the state database " + fileName + ": " + e.what());
    return nullptr;
  }
}

void TVLDatabaseSQLite::OpenConnection(bool setJournal) {
  db_.Open(FileName());
  // A statement waits up to 30 seconds for another connection's lock before failing as busy.
  db_.SetBusyTimeout(30000);
  // Reading the schema fails at once for a file that is not a database.
  db_.Exec("SELECT count(*) FROM sqlite_master");
  db_.Exec("PRAGMA synchronous = ON;");
  if (setJournal) SetJournal();
}

void TVLDatabaseSQLite::SetJournal() { db_.Exec("PRAGMA journal_mode=WAL;"); }

void TVLDatabaseSQLite::CreateOrUpgradeSchema() {
  // The four checks decide the path below: foreign file, version check and upgrade, or creation of
  // whatever tables are missing.
  bool hasInfo = db_.TableExists("dbinfo");
  bool hasFolders = db_.TableExists("folders"), hasFiles = db_.TableExists("files");
  bool hasTransfers = db_.TableExists("transfers");
  std::string problem;
  if (!hasInfo) {
    // A database with tables but without ours belongs to somebody else: leave it alone.
    auto st = db_.Prepare("SELECT count(*) FROM sqlite_master");
    st->Step();
    // Any schema object in a file without dbInfo counts as another program's database, so only an
    // empty file gets our tables.
    if (st->ColumnInt(0) > 0) throw TSQLiteError("the file holds a database of another program", 0);
  } else {
    std::string version;
    if (!info_.GetValue("VERSION", version)) throw TSQLiteError("dbInfo has no VERSION", 0);
    // Only versions 1.0 and 2.0 are accepted; anything else stops the open before the file is
    // changed.
    if (version != "1.0" && version != "2.0")
      throw TSQLiteError("unknown schema version \"" + version + "\"", 0);
    bool old = version == "1.0";
    // Each table that exists must have every column of our list; missing tables are created
    // further down.
    if ((hasFolders && !HasColumns(db_, "folders", kFolderColumns, 23, old, problem)) ||
        (hasFiles && !HasColumns(db_, "files", kFileColumns, 31, old, problem)) ||
        (hasTransfers && !HasColumns(db_, "transfers", kTransferColumns, 6, false, problem)))
      throw TSQLiteError("foreign schema: " + problem, 0);
    if (old) {
      // IMMEDIATE takes the write lock at once, so the ALTERs and the version change are applied
      // together or not at all; a failure rolls back and rethrows to Open.
      db_.Exec("BEGIN IMMEDIATE TRANSACTION");
      try {
        for (const char* table : {"folders", "files"}) {
          // Only existing tables are altered; a missing one is created later with the name columns
          // already in it.
          if (!(std::string(table) == "folders" ? hasFolders : hasFiles)) continue;
          for (const char* col : {"localName", "syncedName", "actualName"})
            db_.Exec(std::string("ALTER TABLE ") + table + " ADD COLUMN " + col + " " + "TEXT DEFAULT NULL");
        }
        if (!info_.SetValue("VERSION", "2.0")) throw TSQLiteError("cannot store the version", 0);
        db_.Exec("COMMIT");
      } catch (...) {
        db_.Exec("ROLLBACK");
        throw;
      }
      Log(lcDB, 2, "State database upgraded from 1.0 to 2.0");
    }
  }
  // Only a file known to be ours gets its journal mode changed (that rewrites its header).
  SetJournal();
  // A database with all four tables needs only the open indexes; otherwise the missing tables are
  // made in one transaction.
  if (hasInfo && hasFolders && hasFiles && hasTransfers) {
    EnsureOpenIndexes();
    return;
  }
  db_.Exec("BEGIN IMMEDIATE TRANSACTION");
  try {
    // A new dbInfo gets VERSION 2.0, TIMESTAMP UNKNOWN and CHANGECOUNTER -1, with results
    // unchecked; TRANSFERFILEID stays absent, so GetInfo answers empty for it.
    if (!hasInfo) {
      info_.EnsureTable();
      info_.SetValue("VERSION", "2.0");
      info_.SetValue("TIMESTAMP", "UNKNOWN");
      info_.SetValue("CHANGECOUNTER", "-1");
    }
    if (!hasFolders) {
      db_.Exec(CreateSql("folders", kFolderColumns));
      db_.Exec("CREATE INDEX foldersHashIndex ON folders (rootId, hash)");
      db_.Exec("CREATE INDEX foldersParentIndex ON folders (parentId)");
      // The storage folder's row: id 0 with parentId -1, which ends every GetFolderChain walk; it
      // is known present locally and known absent on the server.
      db_.Exec("INSERT INTO folders (id, rootId, parentId, path, hash, localValid, localExists, "
               "actualValid, actualExists) VALUES (0, 0, -1, '', 1, 1, 1, 1, 0)");
    }
    if (!hasFiles) {
      db_.Exec(CreateSql("files", kFileColumns));
      db_.Exec("CREATE INDEX filesHashIndex ON files (rootId, hash)");
      db_.Exec("CREATE INDEX filesParentIndex ON files (parentId)");
      db_.Exec("CREATE INDEX filesContentIndex ON files (localMd5, localSize)");
    }
    if (!hasTransfers) {
      db_.Exec(CreateSql("transfers", kTransferColumns));
      db_.Exec("CREATE INDEX transfersIndex ON transfers (transferId)");
      db_.Exec("CREATE INDEX transfersFileIndex ON transfers (fileId)");
    }
    db_.Exec("COMMIT");
  } catch (...) {
    db_.Exec("ROLLBACK");
    throw;
  }
  // Runs after the commit, so a newly created database gets the partial indexes as well.
  EnsureOpenIndexes();
}

// The open children of a folder (HasOpenChildren) are looked up after every change of a record;
// through the parent index alone that walks past every settled sibling, so settling a folder of
// n files one by one cost n*n row visits. These partial indexes hold only the open rows, which
// also keeps their upkeep to the rows that open or settle. Their conditions are those of the
// queries, word for word, so the planner can use them.
void TVLDatabaseSQLite::EnsureOpenIndexes() {
  // IF NOT EXISTS lets this run on every open at no cost once the index exists.
  db_.Exec("CREATE INDEX IF NOT EXISTS filesOpenIndex ON files (parentId) WHERE "
           "(localValid<>0 OR actualValid<>0) AND state IN (0, 4)");
  db_.Exec("CREATE INDEX IF NOT EXISTS foldersOpenIndex ON folders (parentId) WHERE "
           "(localValid<>0 OR actualValid<>0) AND (state IN (0, 4) OR contentState IN (0, 4))");
  // Every upload asks for a server copy of the same content first; without an index on the
  // server side that read every row, so a first upload of n files cost n*n row visits.
  db_.Exec("CREATE INDEX IF NOT EXISTS filesActualContentIndex ON files (actualMd5, actualSize)");
}

void TVLDatabaseSQLite::PrepareStatements() {
  // Statements are built into a local object and stored in st_ only when every one is prepared, so
  // a throw leaves st_ as it was.
  auto s = std::make_unique<Statements>();
  const std::string folderCols = SelectList(kFolderColumns), fileCols = SelectList(kFileColumns);
  s->folderLocalInsert = db_.Prepare("INSERT INTO folders " + InsertList(kFolderColumns, 1));
  s->folderActualInsert = db_.Prepare("INSERT INTO folders " + InsertList(kFolderColumns, 4));
  // The id-only lookups also select path so LookupByPath can compare it at column 1; ?998 and ?999
  // are bound by number.
  s->folderIdByPath = db_.Prepare("SELECT id, path FROM folders WHERE rootId=?998 AND hash=?999");
  s->folderIdsByParent = db_.Prepare("SELECT id FROM folders WHERE parentId=?999");
  s->folderByPath = db_.Prepare("SELECT " + folderCols + " FROM folders WHERE rootId=?998 AND hash=?999");
  s->foldersByParent = db_.Prepare("SELECT " + folderCols + " FROM folders WHERE parentId=?999");
  s->folderById = db_.Prepare("SELECT " + folderCols + " FROM folders WHERE id=?999");
  s->folderUpdate = db_.Prepare("UPDATE folders SET " + UpdateList(kFolderColumns) + " WHERE id=?999");
  s->rootFolders = db_.Prepare("SELECT " + folderCols + " FROM folders WHERE parentId=-1");
  s->fileLocalInsert = db_.Prepare("INSERT INTO files " + InsertList(kFileColumns, 1));
  // Decides whether InsertLocalFile may build its answer from bound values and known defaults
  // instead of reading the row back.
  fileColumnsOurs_ = DeclaredAsOurs(db_, "files", kFileColumns);
  s->fileActualInsert = db_.Prepare("INSERT INTO files " + InsertList(kFileColumns, 4));
  s->fileIdByPath = db_.Prepare("SELECT id, path FROM files WHERE rootId=?998 AND hash=?999");
  s->fileIdsByParent = db_.Prepare("SELECT id FROM files WHERE parentId=?999");
  s->fileByPath = db_.Prepare("SELECT " + fileCols + " FROM files WHERE rootId=?998 AND hash=?999");
  s->filesByParent = db_.Prepare("SELECT " + fileCols + " FROM files WHERE parentId=?999");
  s->fileById = db_.Prepare("SELECT " + fileCols + " FROM files WHERE id=?999");
  s->fileUpdate = db_.Prepare("UPDATE files SET " + UpdateList(kFileColumns) + " WHERE id=?999");
  s->transferSave = db_.Prepare(
      "INSERT OR REPLACE INTO transfers (fileId, transferId, transferType, position, modified, "
      "info) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s->transferGet = db_.Prepare(
      "SELECT fileId, transferId, transferType, position, modified, info FROM transfers WHERE "
      "fileId=?999");
  // Bound as a parameter: the id comes from the server.
  s->transferById = db_.Prepare("SELECT fileId FROM transfers WHERE transferId=?1");
  s->transferRemove = db_.Prepare("DELETE FROM transfers WHERE fileId=?1");
  s->removeFile = db_.Prepare("DELETE FROM files WHERE id=?1");
  s->removeFolder = db_.Prepare("DELETE FROM folders WHERE id=?1");
  s->countFolders = db_.Prepare("SELECT COUNT(id) FROM folders");
  s->countFiles = db_.Prepare("SELECT COUNT(id) FROM files");
  // substr takes the first 13 characters, the length of the cache-folder prefix with its
  // backslash, and lower makes the match ignore ASCII case.
  s->countUserFiles = db_.Prepare(
      "SELECT COUNT(id) FROM files WHERE lower(substr(path, 1, 13)) <> '.varnelcache\\'");
  // The conditions of the open indexes, word for word, so only open rows are read.
  s->countOpenFiles = db_.Prepare("SELECT COUNT(*) FROM files WHERE "
                                  "(localValid<>0 OR actualValid<>0) AND state IN (0, 4)");
  s->countOpenFolders = db_.Prepare(
      "SELECT COUNT(*) FROM folders WHERE (localValid<>0 OR actualValid<>0) AND "
      "(state IN (0, 4) OR contentState IN (0, 4)) AND state IN (0, 4)");
  // Newest server change first, limited to rows known to exist on the server with a nonzero
  // serverModified.
  s->recent = db_.Prepare("SELECT " + fileCols +
                          " FROM files WHERE (serverModified <> 0) AND ((actualValid <> 0) AND "
                          "(actualExists <> 0))  ORDER BY serverModified DESC LIMIT ?1");
  // md5 and size must match exactly as stored; a negative maxCount removes the limit, as SQLite
  // reads a negative LIMIT.
  s->contentLocal = db_.Prepare("SELECT " + fileCols +
                                " FROM files WHERE localValid=1 AND localExists=1 AND "
                                "localMd5=?1 AND localSize=?2 LIMIT ?3");
  s->contentActual = db_.Prepare("SELECT " + fileCols +
                                 " FROM files WHERE actualValid=1 AND actualExists=1 AND "
                                 "actualMd5=?1 AND actualSize=?2 LIMIT ?3");
  // Deletes transfers whose modified time lies more than ?2 days from now in either direction:
  // with 7, one 8 days old goes and one 6 days old stays.
  s->removeOldTransfers = db_.Prepare("DELETE FROM transfers WHERE abs(?1-modified)>?2");
  // LIMIT 1: one open child is enough to answer.
  s->openFiles = db_.Prepare(
      "SELECT 1 FROM files WHERE parentId=?1 AND (localValid<>0 OR actualValid<>0) AND state IN "
      "(0, 4) LIMIT 1");
  s->openFolders = db_.Prepare(
      "SELECT 1 FROM folders WHERE parentId=?1 AND (localValid<>0 OR actualValid<>0) AND (state "
      "IN (0, 4) OR contentState IN (0, 4)) LIMIT 1");
  st_ = std::move(s);
}

// ---- name/value and transactions ----

bool TVLDatabaseSQLite::GetValue(const std::string& n, std::string& v) { return info_.GetValue(n, v); }
bool TVLDatabaseSQLite::SetValue(const std::string& n, const std::string& v) { return info_.SetValue(n, v); }
bool TVLDatabaseSQLite::DeleteValue(const std::string& n) { return info_.DeleteValue(n); }
bool TVLDatabaseSQLite::LoadValues(std::unique_ptr<std::map<std::string, std::string>>& v) {
  return info_.LoadValues(v);
}

bool TVLDatabaseSQLite::BeginTransaction() { return transaction_.Begin(); }
bool TVLDatabaseSQLite::Commit() { return transaction_.Commit(); }
bool TVLDatabaseSQLite::Rollback() { return transaction_.Rollback(); }

// ---- removal and maintenance ----

namespace {
template <typename Fn>
auto Guarded(Fn fn, decltype(fn()) onError) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    return onError;
  }
}

// Runs a statement that was prepared once: reset, bind, run.
TSQLiteStatement& Fresh(std::unique_ptr<TSQLiteStatement>& st) {
  // Reset makes a statement left mid-run by an earlier call start again.
  st->Reset();
  return *st;
}

// Path lookups select the rows of the path's hash and keep the first whose path matches with
// full case rules; read(st) takes that row and answers its id. -1 when none, -2 on an error.
template <typename Read>
int32_t LookupByPath(std::unique_ptr<TSQLiteStatement>& stmt, int32_t rootId, const std::string& path,
                     int pathColumn, Read read) {
  // Several rows can share a hash; the loop skips rows whose path differs and answers -1 when none
  // matches.
  return Guarded([&]() -> int32_t {
    auto& st = Fresh(stmt);
    st.BindInt(998, rootId).BindInt(999, PathHash(path));
    while (st.Step()) {
      if (SamePathNoCase(st.ColumnView(pathColumn), path)) {
        auto id = read(st);
        // Resetting on a match releases the rows not yet stepped; a finished loop needs no reset.
        st.Reset();
        return id;
      }
    }
    return -1;
  }, -2);
}

template <typename Read>
int32_t LookupById(std::unique_ptr<TSQLiteStatement>& stmt, int32_t id, Read read) {
  return Guarded([&]() -> int32_t {
    auto& st = Fresh(stmt);
    st.BindInt(999, id);
    // A missing id answers -1; a thrown error becomes -2 through Guarded.
    if (!st.Step()) return -1;
    auto found = read(st);
    st.Reset();
    return found;
  }, -2);
}

int32_t ReadId(TSQLiteStatement& st) { return static_cast<int32_t>(st.ColumnInt(0)); }
}  // namespace

bool TVLDatabaseSQLite::RemoveFile(int32_t id) {
  LogFmt(lcDB, 1, "RemoveFile {}", id);
  return Guarded([&] {
    Fresh(st_->removeFile).BindInt(1, id).Execute();
    // True only when exactly one row went, so removing an unknown id answers false.
    return db_.Changes() == 1;
  }, false);
}

bool TVLDatabaseSQLite::RemoveFolder(int32_t id) {
  LogFmt(lcDB, 1, "RemoveFolder {}", id);
  return Guarded([&] {
    Fresh(st_->removeFolder).BindInt(1, id).Execute();
    return db_.Changes() == 1;
  }, false);
}

bool TVLDatabaseSQLite::RemoveOldFiles() {
  Log(lcDB, 1, "RemoveOldFiles");
  return Guarded([&] {
    // Removes rows whose local and server sides are both known and both absent.
    db_.Exec("DELETE FROM files WHERE localValid=1 AND actualValid=1 AND localExists=0 AND actualExists=0");
    LogFmt(lcDB, 1, "RemoveOldFiles 1 {}", db_.Changes());
    return true;
  }, false);
}

bool TVLDatabaseSQLite::RemoveOldFolders() {
  return Guarded([&] {
    // Spares the storage folder's row (empty path, negative parentId) and any folder still named
    // as some file's parentId.
    db_.Exec("DELETE FROM folders WHERE path<> '' AND parentId>=0 AND localValid=1 AND "
             "actualValid=1 AND localExists=0 AND actualExists=0 AND id NOT IN (SELECT DISTINCT "
             "parentId  FROM files)");
    return true;
  }, false);
}

bool TVLDatabaseSQLite::RemoveOldTransfers(double maxAgeDays) {
  Log(lcDB, 1, "RemoveOldTransfers");
  return Guarded([&] {
    // Now is bound at call time, so the age test uses the same clock reading for every row.
    Fresh(st_->removeOldTransfers).BindDouble(1, NowUtc()).BindDouble(2, maxAgeDays).Execute();
    LogFmt(lcDB, 1, "RemoveOldTransfers 1 {}", db_.Changes());
    return true;
  }, false);
}

bool TVLDatabaseSQLite::Vacuum() {
  Log(lcDB, 2, "Vacuum");
  return Guarded([&] {
    db_.Exec("VACUUM");
    return true;
  }, false);
}

// The clone sets WAL journaling at once and neither checks nor creates the schema, so it relies on
// the file having been opened through Open.
std::unique_ptr<TVLDatabase> TVLDatabaseSQLite::Clone() {
  std::unique_ptr<TVLDatabaseSQLite> clone(new TVLDatabaseSQLite(FileName()));
  try {
    clone->OpenConnection(true);
    clone->PrepareStatements();
    return clone;
  } catch (const std::exception& e) {
    LogException(lcDB, e);
    return nullptr;
  }
}

// ---- folders ----

int32_t TVLDatabaseSQLite::InsertLocalFolder(int32_t rootId, int32_t parentId, TDateTime created,
                                             TVLAttrs attrs, bool exists, bool sync,
                                             const std::string& path) {
  return Guarded([&] {
    auto& st = Fresh(st_->folderLocalInsert);
    st.BindInt(2, rootId).BindInt(3, parentId).BindInt(4, PathHash(path)).BindText(5, path);
    // A new local folder starts in state ssUnknown; its contentState is ssSynced when sync is set,
    // else ssNotSynced.
    st.BindInt(6, sync).BindInt(7, ssUnknown).BindInt(8, sync ? ssSynced : ssNotSynced);
    st.BindInt(9, 1).BindInt(10, exists).BindInt(11, attrs).BindDouble(12, created);
    st.BindText(21, LastPathPart(path));
    st.Execute();
    // Errors answer -1 here, not -2; the actual columns keep their defaults, actualValid 1 and
    // actualExists 0.
    return static_cast<int32_t>(db_.LastInsertRowId());
  }, -1);
}

int32_t TVLDatabaseSQLite::InsertActualFolder(int32_t rootId, int32_t parentId, TDateTime created,
                                              TVLAttrs attrs, bool exists, bool sync,
                                              TVLSyncedState state, const std::string& path) {
  return Guarded([&] {
    auto& st = Fresh(st_->folderActualInsert);
    st.BindInt(2, rootId).BindInt(3, parentId).BindInt(4, PathHash(path)).BindText(5, path);
    st.BindInt(6, sync).BindInt(7, state).BindInt(8, sync ? ssSynced : ssNotSynced);
    // Parameters 17 to 20 are the actual side; the local columns keep their defaults, localValid
    // 0.
    st.BindInt(17, 1).BindInt(18, exists).BindInt(19, attrs).BindDouble(20, created);
    st.BindText(23, LastPathPart(path));
    st.Execute();
    return static_cast<int32_t>(db_.LastInsertRowId());
  }, -1);
}

int32_t TVLDatabaseSQLite::FindFolderId(int32_t rootId, const std::string& path) {
  // Column 1 of folderIdByPath holds the path that is compared; ReadId takes column 0.
  return LookupByPath(st_->folderIdByPath, rootId, path, 1, ReadId);
}

int32_t TVLDatabaseSQLite::FindFolder(int32_t rootId, const std::string& path, TVLFolder& folder) {
  return LookupByPath(st_->folderByPath, rootId, path, fPath, [&](TSQLiteStatement& st) {
    ReadFolder(st, folder);
    return folder.id;
  });
}

// Answers folder.id on success, so the GetFolder-based overloads and chains see the row's id or
// -1/-2.
int32_t TVLDatabaseSQLite::GetFolder(int32_t id, TVLFolder& folder) {
  return LookupById(st_->folderById, id, [&](TSQLiteStatement& st) {
    ReadFolder(st, folder);
    return folder.id;
  });
}

bool TVLDatabaseSQLite::UpdateFolder(int32_t id, const TVLFolder& f) {
  return Guarded([&] {
    auto& st = Fresh(st_->folderUpdate);
    st.BindInt(2, f.rootId).BindInt(3, f.parentId).BindInt(4, PathHash(f.path)).BindText(5, f.path);
    st.BindInt(6, f.sync).BindInt(7, f.state).BindInt(8, f.contentState);
    const TVLFolderInfo* sides[] = {&f.local, &f.synced, &f.actual};
    for (int i = 0; i < 3; ++i) {
      // Sides fill 9-12, 13-16 and 17-20, names 21-23, matching the parameter numbers of
      // kFolderColumns.
      int base = 9 + 4 * i;
      st.BindInt(base, sides[i]->Valid).BindInt(base + 1, sides[i]->Exists);
      st.BindInt(base + 2, sides[i]->Attrs).BindDouble(base + 3, sides[i]->Created);
      BindNullableText(st, 21 + i, sides[i]->Name);
    }
    // Answers true whenever the statement runs, also when no row has the id.
    st.BindInt(999, id).Execute();
    return true;
  }, false);
}

bool TVLDatabaseSQLite::GetRootFolders(std::vector<TVLFolder>& folders) {
  folders.clear();
  return Guarded([&] {
    auto& st = Fresh(st_->rootFolders);
    while (st.Step()) ReadFolder(st, folders.emplace_back());
    return true;
  }, false);
}

bool TVLDatabaseSQLite::GetSubFolders(int32_t parentId, std::vector<TVLFolder>& folders) {
  folders.clear();
  // Negative parentIds, such as the root's -1, answer false with no query; GetRootFolders lists
  // those rows.
  if (parentId < 0) return false;
  return Guarded([&] {
    auto& st = Fresh(st_->foldersByParent);
    st.BindInt(999, parentId);
    while (st.Step()) ReadFolder(st, folders.emplace_back());
    return true;
  }, false);
}

bool TVLDatabaseSQLite::GetSubFolderIds(int32_t parentId, std::vector<int32_t>& ids) {
  ids.clear();
  if (parentId < 0) return false;
  return Guarded([&] {
    auto& st = Fresh(st_->folderIdsByParent);
    st.BindInt(999, parentId);
    while (st.Step()) ids.push_back(static_cast<int32_t>(st.ColumnInt(0)));
    return true;
  }, false);
}

// ---- files ----

int32_t TVLDatabaseSQLite::InsertLocalFile(int32_t rootId, int32_t parentId, TDateTime modified,
                                           TDateTime created, TVLAttrs attrs, int64_t size,
                                           bool exists, const std::string& md5,
                                           const std::string& path) {
  return Guarded([&] {
    auto& st = Fresh(st_->fileLocalInsert);
    st.BindInt(2, rootId).BindInt(3, parentId).BindInt(4, PathHash(path)).BindText(5, path);
    // Binding 7 sets localValid; the actual columns keep their defaults, so the row reads back
    // with actualValid true.
    st.BindInt(6, ssUnknown).BindInt(7, 1).BindInt(8, exists).BindText(9, md5).BindInt(10, size);
    st.BindInt(11, attrs).BindDouble(12, created).BindDouble(13, modified);
    st.BindText(29, LastPathPart(path));
    st.Execute();
    return static_cast<int32_t>(db_.LastInsertRowId());
  }, -1);
}

int32_t TVLDatabaseSQLite::InsertLocalFile(int32_t rootId, int32_t parentId, TDateTime modified,
                                           TDateTime created, TVLAttrs attrs, int64_t size,
                                           bool exists, const std::string& md5,
                                           const std::string& path, TVLFile& file) {
  int32_t id = InsertLocalFile(rootId, parentId, modified, created, attrs, size, exists, md5, path);
  // An error passes its code on; when the file table was not declared as ours, the row is read
  // back, because its defaults may differ.
  if (id < 0 || !fileColumnsOurs_) return id < 0 ? id : GetFile(id, file);
  // What reading the row would answer: the values bound, the columns' defaults for the rest.
  // A first scan inserts rows by the hundred thousand; reading each back cost a sixth of it.
  file = TVLFile{};
  file.id = id;
  file.rootId = rootId;
  file.parentId = parentId;
  file.path = path;
  file.state = ssUnknown;
  file.local.Valid = true;
  file.local.Exists = exists;
  file.local.Md5 = AsciiUpper(md5);
  file.local.Size = size;
  file.local.Attrs = attrs;
  file.local.Created = created;
  file.local.Modified = modified;
  file.local.Name = LastPathPart(path);
  file.actual.Valid = true;  // a new local item is known absent on the server
  return id;
}

int32_t TVLDatabaseSQLite::InsertActualFile(int32_t rootId, int32_t parentId,
                                            TDateTime serverModified, TDateTime modified,
                                            TDateTime created, TVLAttrs attrs, int64_t size,
                                            bool exists, TVLSyncedState state,
                                            const std::string& md5, const std::string& path) {
  return Guarded([&] {
    auto& st = Fresh(st_->fileActualInsert);
    st.BindInt(2, rootId).BindInt(3, parentId).BindInt(4, PathHash(path)).BindText(5, path);
    // The actual side is 21 to 27, serverModified 28 and actualName 31; the local columns keep
    // their defaults.
    st.BindInt(6, state).BindInt(21, 1).BindInt(22, exists).BindText(23, md5).BindInt(24, size);
    st.BindInt(25, attrs).BindDouble(26, created).BindDouble(27, modified);
    st.BindDouble(28, serverModified).BindText(31, LastPathPart(path));
    st.Execute();
    return static_cast<int32_t>(db_.LastInsertRowId());
  }, -1);
}

int32_t TVLDatabaseSQLite::FindFileId(int32_t rootId, const std::string& path) {
  return LookupByPath(st_->fileIdByPath, rootId, path, 1, ReadId);
}

int32_t TVLDatabaseSQLite::FindFile(int32_t rootId, const std::string& path, TVLFile& file) {
  return LookupByPath(st_->fileByPath, rootId, path, iPath, [&](TSQLiteStatement& st) {
    ReadFile(st, file);
    return file.id;
  });
}

int32_t TVLDatabaseSQLite::GetFile(int32_t id, TVLFile& file) {
  return LookupById(st_->fileById, id, [&](TSQLiteStatement& st) {
    ReadFile(st, file);
    return file.id;
  });
}

bool TVLDatabaseSQLite::FindFilesByContent(const std::string& md5, bool onLocalSide, int maxCount,
                                           std::vector<TVLFile>& files, int64_t size) {
  files.clear();
  return Guarded([&] {
    // onLocalSide picks which side's md5, size and existence are matched; maxCount bounds the rows
    // read.
    auto& st = Fresh(onLocalSide ? st_->contentLocal : st_->contentActual);
    st.BindText(1, md5).BindInt(2, size).BindInt(3, maxCount);
    while (st.Step()) ReadFile(st, files.emplace_back());
    return true;
  }, false);
}

bool TVLDatabaseSQLite::UpdateFile(int32_t id, const TVLFile& f) {
  return Guarded([&] {
    auto& st = Fresh(st_->fileUpdate);
    st.BindInt(2, f.rootId).BindInt(3, f.parentId).BindInt(4, PathHash(f.path)).BindText(5, f.path);
    st.BindInt(6, f.state);
    const TVLFileInfo* sides[] = {&f.local, &f.synced, &f.actual};
    for (int i = 0; i < 3; ++i) {
      // Sides fill 7-13, 14-20 and 21-27, names 29-31; serverModified sits at 28 between them and
      // is bound after the loop.
      int base = 7 + 7 * i;
      const TVLFileInfo& s = *sides[i];
      st.BindInt(base, s.Valid).BindInt(base + 1, s.Exists).BindText(base + 2, s.Md5);
      st.BindInt(base + 3, s.Size).BindInt(base + 4, s.Attrs).BindDouble(base + 5, s.Created);
      st.BindDouble(base + 6, s.Modified);
      BindNullableText(st, 29 + i, s.Name);
    }
    st.BindDouble(28, f.serverModified);
    st.BindInt(999, id).Execute();
    return true;
  }, false);
}

bool TVLDatabaseSQLite::GetFiles(int32_t parentId, std::vector<TVLFile>& files) {
  files.clear();
  return Guarded([&] {
    auto& st = Fresh(st_->filesByParent);
    st.BindInt(999, parentId);
    while (st.Step()) ReadFile(st, files.emplace_back());
    return true;
  }, false);
}

bool TVLDatabaseSQLite::GetFileIds(int32_t parentId, std::vector<int32_t>& ids) {
  ids.clear();
  return Guarded([&] {
    auto& st = Fresh(st_->fileIdsByParent);
    st.BindInt(999, parentId);
    while (st.Step()) ids.push_back(static_cast<int32_t>(st.ColumnInt(0)));
    return true;
  }, false);
}

bool TVLDatabaseSQLite::GetRecentFiles(int maxCount, std::vector<TVLFile>& files) {
  files.clear();
  return Guarded([&] {
    auto& st = Fresh(st_->recent);
    st.BindInt(1, maxCount);
    while (st.Step()) ReadFile(st, files.emplace_back());
    return true;
  }, false);
}

// ---- transfers ----

bool TVLDatabaseSQLite::SaveTransfer(const TVLTransfer& t) {
  return Guarded([&] {
    // INSERT OR REPLACE on the UNIQUE fileId overwrites a file's earlier transfer.
    Fresh(st_->transferSave)
        .BindInt(1, t.fileId)
        .BindText(2, t.transferId)
        .BindInt(3, t.transferType)
        .BindInt(4, t.position)
        .BindDouble(5, t.modified)
        .BindBlob(6, t.info)
        .Execute();
    return true;
  }, false);
}

bool TVLDatabaseSQLite::GetTransfer(int32_t fileId, TVLTransfer& t) {
  return Guarded([&] {
    auto& st = Fresh(st_->transferGet);
    st.BindInt(999, fileId);
    // False both when no transfer is saved and, through Guarded, on an error.
    if (!st.Step()) return false;
    t.fileId = static_cast<int32_t>(st.ColumnInt(0));
    t.transferId = st.ColumnText(1);
    t.transferType = static_cast<uint8_t>(st.ColumnInt(2));
    t.position = st.ColumnInt(3);
    t.modified = st.ColumnDouble(4);
    t.info = st.ColumnBlob(5);
    st.Reset();
    return true;
  }, false);
}

int32_t TVLDatabaseSQLite::FindTransferByTransferId(const std::string& transferId) {
  LogFmt(lcDB, 1, "FindTransferByID {}", transferId);
  // An unknown transfer id and an error both answer -1.
  return Guarded([&]() -> int32_t {
    auto& st = Fresh(st_->transferById);
    st.BindText(1, transferId);
    if (!st.Step()) return -1;
    auto id = static_cast<int32_t>(st.ColumnInt(0));
    st.Reset();
    return id;
  }, -1);
}

bool TVLDatabaseSQLite::RemoveTransfer(int32_t fileId) {
  LogFmt(lcDB, 1, "RemoveTransfer {}", fileId);
  return Guarded([&] {
    Fresh(st_->transferRemove).BindInt(1, fileId).Execute();
    return db_.Changes() == 1;
  }, false);
}

int64_t TVLDatabaseSQLite::CountFolders() {
  return Guarded([&]() -> int64_t {
    auto& st = Fresh(st_->countFolders);
    st.Step();
    int64_t n = st.ColumnInt(0);
    st.Reset();
    return n;
  }, -1);
}

int64_t TVLDatabaseSQLite::CountOpen() {
  return Guarded([&]() -> int64_t {
    int64_t n = 0;
    // Sums open files and open folders; a failure of either query answers -1.
    for (auto* statement : {&st_->countOpenFiles, &st_->countOpenFolders}) {
      auto& st = Fresh(*statement);
      st.Step();
      n += st.ColumnInt(0);
      st.Reset();
    }
    return n;
  }, -1);
}

int64_t TVLDatabaseSQLite::CountFiles() {
  return Guarded([&]() -> int64_t {
    auto& st = Fresh(st_->countFiles);
    st.Step();
    int64_t n = st.ColumnInt(0);
    st.Reset();
    return n;
  }, -1);
}

int64_t TVLDatabaseSQLite::CountUserFiles() {
  return Guarded([&]() -> int64_t {
    auto& st = Fresh(st_->countUserFiles);
    st.Step();
    int64_t n = st.ColumnInt(0);
    st.Reset();
    return n;
  }, -1);
}

int TVLDatabaseSQLite::HasOpenChildren(int32_t folderId) {
  return Guarded([&] {
    // Files are checked first; the first open child answers 1 without running the folder query.
    for (auto* st : {&st_->openFiles, &st_->openFolders}) {
      auto& q = Fresh(*st);
      q.BindInt(1, folderId);
      bool open = q.Step();
      q.Reset();
      if (open) return 1;
    }
    return 0;
  }, -2);
}

}  // namespace varnel
