/*
 * Keeps the reference service's users, tokens, storages, items and unfinished uploads in one
 * SQLite database in the data folder, with file contents under "content/" and upload parts under
 * "uploads/". The constructor creates the tables and brings older data folders up to date by
 * adding the lname, touched and removed columns. Public methods take lock_ and often call one
 * another while holding it, so the lock is entered again by nested calls. Statements are cached
 * per SQL text through Sql. Save and RemoveItem raise the storage's change counter, so each item
 * row carries the counter value of its last change, which ChangedSince filters on. The per-storage
 * sums of file bytes are cached in fileBytes_ and adjusted on every save and removal.
 */
#include "refservice/RefStore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"

namespace varnel::ref {

namespace {

// PBKDF2-SHA256 rounds for each password hash; the dummy hash for an unknown email costs the same
// work.
constexpr int kHashIterations = 60000;
// Failed log-ins in a row that lock the account; the stored count goes back to 0 when the lock is
// set.
constexpr int kLockAfterFailures = 5;
// A fraction of a day, as times here are counted in days: 15/1440 of a day is 15 minutes.
constexpr double kLockDays = 15.0 / 1440.0;
// Lifetime of a token from NewToken; ExpireTokens moves every expiry into the past instead.
constexpr double kTokenDays = 1.0;


// Gives the raw 32-byte digest, stored as a blob; the salt is the 32-character hex text of 16
// random bytes.
std::string HashPassword(const std::string& password, const std::string& salt) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    kHashIterations, EVP_sha256(), sizeof out, out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// Column positions must follow kItemColumns exactly; changing one means changing the other.
TItem ReadItem(const TSQLiteStatement& st) {
  TItem i;
  i.id = st.ColumnInt(0);
  i.storageId = st.ColumnInt(1);
  i.parentId = st.ColumnInt(2);
  i.isFolder = st.ColumnInt(3) != 0;
  i.name = st.ColumnText(4);
  i.attrs = static_cast<TVLAttrs>(st.ColumnInt(5));
  i.created = st.ColumnDouble(6);
  i.modified = st.ColumnDouble(7);
  i.serverTime = st.ColumnDouble(8);
  i.size = st.ColumnInt(9);
  i.md5 = st.ColumnText(10);
  i.changeSeq = st.ColumnInt(11);
  i.content = st.ColumnText(12);
  return i;
}

// lname is left out: ReadItem has no use for it, and it is always derived from name on write.
constexpr const char* kItemColumns =
    "id, storage, parent, folder, name, attrs, created, modified, servertime, size, md5, changeseq, content";

}  // namespace

// Gives two lower-case hex characters per byte, so RandomHex(16) is 32 characters long.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(bytes));
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The trailing slash lets every path below be built by plain concatenation.
TRefStore::TRefStore(const std::string& dataFolder) : folder_(IncludeTrailingSlash(dataFolder)) {
  ForceFolder(folder_ + "content", true, true);
  ForceFolder(folder_ + "uploads", true, true);
  db_.Open(folder_ + "refservice.db");
  // A connection finding the database locked waits up to 30000 ms before failing.
  db_.SetBusyTimeout(30000);
  db_.Exec("PRAGMA journal_mode=WAL;");
  db_.Exec("PRAGMA synchronous=NORMAL;");  // WAL keeps it consistent; a crash may lose the last commits
  db_.Exec("CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY, email TEXT UNIQUE COLLATE NOCASE, "
           "salt BLOB, hash BLOB, quota INTEGER, failures INTEGER DEFAULT 0, lockeduntil REAL DEFAULT 0)");
  db_.Exec("CREATE TABLE IF NOT EXISTS tokens (token TEXT PRIMARY KEY, user INTEGER, expires REAL, "
           "storage INTEGER DEFAULT 0)");
  db_.Exec("CREATE TABLE IF NOT EXISTS storages (id INTEGER PRIMARY KEY, user INTEGER, host TEXT, "
           "timestamp TEXT, counter INTEGER DEFAULT 0, UNIQUE(user, host))");
  db_.Exec("CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, storage INTEGER, parent INTEGER, "
           "folder INTEGER, name TEXT, attrs INTEGER, created REAL, modified REAL, servertime REAL, "
           "size INTEGER, md5 TEXT, changeseq INTEGER, content TEXT)");
  db_.Exec("CREATE INDEX IF NOT EXISTS itemsParent ON items (parent)");
  // The lower-case name finds a child by name without reading its folder. Data folders from
  // before it get it filled in here.
  bool hasLname = false;
  for (auto st = db_.Prepare("PRAGMA table_info(items)"); st->Step();) hasLname |= st->ColumnText(1) == "lname";
  if (!hasLname) db_.Exec("ALTER TABLE items ADD COLUMN lname TEXT");
  // Every start: a fill-in cut short by a crash is finished by the next.
  std::vector<std::pair<int64_t, std::string>> names;
  // Ids and names are read completely before any update, so the SELECT is finished before the rows
  // change.
  for (auto st = db_.Prepare("SELECT id, name FROM items WHERE lname IS NULL"); st->Step();)
    names.emplace_back(st->ColumnInt(0), LowerCaseUtf8(st->ColumnText(1)));
  if (!names.empty()) {
    // One transaction makes the whole fill-in a single commit.
    db_.Exec("BEGIN");
    auto upd = db_.Prepare("UPDATE items SET lname=?1 WHERE id=?2");
    for (const auto& [id, lname] : names) {
      upd->BindText(1, lname).BindInt(2, id).Execute();
      upd->Reset();
    }
    // The update statement is released before COMMIT.
    upd.reset();
    db_.Exec("COMMIT");
  }
  // The index is created only after lname has been filled in.
  db_.Exec("CREATE INDEX IF NOT EXISTS itemsParentName ON items (parent, lname)");
  db_.Exec("CREATE INDEX IF NOT EXISTS itemsStorage ON items (storage, changeseq)");
  db_.Exec("CREATE TABLE IF NOT EXISTS uploads (id TEXT PRIMARY KEY, storage INTEGER, path TEXT, "
           "size INTEGER, md5 TEXT, received INTEGER, touched REAL DEFAULT 0)");
  // Data folders from before uploads expired: their uploads count as touched now.
  bool hasTouched = false;
  for (auto st = db_.Prepare("PRAGMA table_info(uploads)"); st->Step();) hasTouched |= st->ColumnText(1) == "touched";
  if (!hasTouched) {
    db_.Exec("ALTER TABLE uploads ADD COLUMN touched REAL DEFAULT 0");
    // Setting touched to now gives existing uploads a full lifetime; left at the default 0, they
    // would be older than any cutoff and expire on the first ExpireUploads.
    db_.Prepare("UPDATE uploads SET touched=?1")->BindDouble(1, NowUtc()).Execute();
  }
  // Data folders from before removals were counted: none since the start.
  bool hasRemoved = false;
  for (auto st = db_.Prepare("PRAGMA table_info(storages)"); st->Step();) hasRemoved |= st->ColumnText(1) == "removed";
  // With the default 0, LastRemoval answers 0 for every existing storage.
  if (!hasRemoved) db_.Exec("ALTER TABLE storages ADD COLUMN removed INTEGER DEFAULT 0");
}

// Clears the busy flag of a cached statement so Sql can hand it out again, and drops a statement
// this TStmt owns.
void TRefStore::TStmt::reset() {
  if (st_) st_->Reset();
  if (busy_) *busy_ = false;
  st_ = nullptr;
  busy_ = nullptr;
  own_.reset();
}

// While the cached statement for this text is still held, a fresh uncached one is prepared, and it
// is freed with its TStmt.
TRefStore::TStmt TRefStore::Sql(const std::string& sql) {
  TCached& cached = statements_[sql];
  if (cached.busy) return TStmt(db_.Prepare(sql));
  if (!cached.st) cached.st = db_.Prepare(sql);
  cached.busy = true;
  return TStmt(cached.st.get(), &cached.busy);
}

// Only Now follows this clock, and so does the touched time SaveUpload writes; token, lock and
// creation times use NowUtc directly.
void TRefStore::SetClock(std::function<TDateTime()> clock) {
  std::lock_guard guard(lock_);
  clock_ = std::move(clock);
}

TDateTime TRefStore::Now() {
  std::lock_guard guard(lock_);
  return clock_ ? clock_() : NowUtc();
}

// Answers false when the email exists; the email column's NOCASE collation makes that check ignore
// case.
bool TRefStore::AddUser(const std::string& email, const std::string& password, int64_t quota) {
  std::lock_guard guard(lock_);
  if (UserByEmail(email) > 0) return false;
  std::string salt = RandomHex(16);
  auto st = Sql("INSERT INTO users (email, salt, hash, quota) VALUES (?1, ?2, ?3, ?4)");
  st->BindText(1, email).BindBlob(2, salt).BindBlob(3, HashPassword(password, salt)).BindInt(4, quota).Execute();
  return true;
}

int64_t TRefStore::UserByEmail(const std::string& email) {
  std::lock_guard guard(lock_);
  auto st = Sql("SELECT id FROM users WHERE email=?1");
  st->BindText(1, email);
  return st->Step() ? st->ColumnInt(0) : 0;
}

TRefStore::TLogin TRefStore::CheckLogin(const std::string& email, const std::string& password,
                                       int64_t& userId) {
  std::lock_guard guard(lock_);
  auto st = Sql("SELECT id, salt, hash, failures, lockeduntil FROM users WHERE email=?1");
  st->BindText(1, email);
  if (!st->Step()) {
    HashPassword(password, "timing");  // same work whether or not the account exists
    return TLogin::Unknown;
  }
  userId = st->ColumnInt(0);
  std::string salt = st->ColumnBlob(1), hash = st->ColumnBlob(2);
  int64_t failures = st->ColumnInt(3);
  double lockedUntil = st->ColumnDouble(4);
  // The SELECT is released before the UPDATE below.
  st.reset();
  // While locked, the password is not checked and the attempt is not counted.
  if (lockedUntil > NowUtc()) return TLogin::Locked;
  std::string given = HashPassword(password, salt);
  // CRYPTO_memcmp compares in constant time; a length mismatch fails first.
  bool ok = given.size() == hash.size() && CRYPTO_memcmp(given.data(), hash.data(), hash.size()) == 0;
  auto upd = Sql("UPDATE users SET failures=?1, lockeduntil=?2 WHERE id=?3");
  if (ok) {
    upd->BindInt(1, 0).BindDouble(2, 0).BindInt(3, userId).Execute();
    return TLogin::Ok;
  }
  ++failures;
  bool lock = failures >= kLockAfterFailures;
  // Example: with 4 failures stored, a fifth wrong password makes failures 5, stores 0 with
  // lockeduntil now plus 15 minutes, and answers Locked; once the lock ends, counting starts from
  // 0 again.
  upd->BindInt(1, lock ? 0 : failures).BindDouble(2, lock ? NowUtc() + kLockDays : 0).BindInt(3, userId).Execute();
  return lock ? TLogin::Locked : TLogin::Failed;
}

std::string TRefStore::NewToken(int64_t userId) {
  std::lock_guard guard(lock_);
  std::string token = RandomHex(24);
  Sql("INSERT INTO tokens (token, user, expires) VALUES (?1, ?2, ?3)")
      ->BindText(1, token).BindInt(2, userId).BindDouble(3, NowUtc() + kTokenDays).Execute();
  return token;
}

// Answers 0 both for an unknown token and for an expired one; only an expired one sets expired. An
// expiry equal to now still counts as valid.
int64_t TRefStore::TokenUser(const std::string& token, bool& expired) {
  std::lock_guard guard(lock_);
  expired = false;
  auto st = Sql("SELECT user, expires FROM tokens WHERE token=?1");
  st->BindText(1, token);
  if (!st->Step()) return 0;
  if (st->ColumnDouble(1) < NowUtc()) {
    expired = true;
    return 0;
  }
  return st->ColumnInt(0);
}

// Does no expiry check; 0 means unknown or not yet bound by BindToken.
int64_t TRefStore::TokenStorage(const std::string& token) {
  std::lock_guard guard(lock_);
  auto st = Sql("SELECT storage FROM tokens WHERE token=?1");
  st->BindText(1, token);
  return st->Step() ? st->ColumnInt(0) : 0;
}

void TRefStore::BindToken(const std::string& token, int64_t storageId) {
  std::lock_guard guard(lock_);
  Sql("UPDATE tokens SET storage=?1 WHERE token=?2")->BindInt(1, storageId).BindText(2, token).Execute();
}

// One day before now, so every existing token reads as expired in TokenUser.
void TRefStore::ExpireTokens() {
  std::lock_guard guard(lock_);
  Sql("UPDATE tokens SET expires=?1")->BindDouble(1, NowUtc() - 1).Execute();
}

int64_t TRefStore::Quota(int64_t userId) {
  std::lock_guard guard(lock_);
  auto st = Sql("SELECT quota FROM users WHERE id=?1");
  st->BindInt(1, userId);
  return st->Step() ? st->ColumnInt(0) : 0;
}

void TRefStore::SetQuota(int64_t userId, int64_t quota) {
  std::lock_guard guard(lock_);
  Sql("UPDATE users SET quota=?1 WHERE id=?2")->BindInt(1, quota).BindInt(2, userId).Execute();
}

// Sums the file sizes of all the user's storages (rows marked deleted included) plus the full
// declared size of every unfinished upload, whatever part of it has been received.
int64_t TRefStore::Used(int64_t userId) {
  std::lock_guard guard(lock_);
  // Asked before every upload: the files' share is kept as a running sum, not summed anew.
  int64_t used = 0;
  for (int64_t storage : StoragesOf(userId)) used += FileBytes(storage);
  auto st = Sql("SELECT COALESCE(SUM(size), 0) FROM uploads WHERE storage IN (SELECT id FROM storages WHERE user=?1)");
  st->BindInt(1, userId);
  return used + (st->Step() ? st->ColumnInt(0) : 0);
}

// Runs under the caller's lock_. A storage is summed from the table once, then served from
// fileBytes_; AddFileBytes only adjusts storages already summed.
int64_t TRefStore::FileBytes(int64_t storageId) {
  auto known = fileBytes_.find(storageId);
  if (known != fileBytes_.end()) return known->second;
  auto st = Sql("SELECT COALESCE(SUM(size), 0) FROM items WHERE folder=0 AND storage=?1");
  st->BindInt(1, storageId);
  const int64_t bytes = st->Step() ? st->ColumnInt(0) : 0;
  fileBytes_[storageId] = bytes;
  return bytes;
}

void TRefStore::AddFileBytes(int64_t storageId, int64_t delta) {
  auto known = fileBytes_.find(storageId);
  if (known != fileBytes_.end()) known->second += delta;
}

// A new storage gets counter 0 and a time stamp of "T" plus 16 hex characters. Its root folder
// "DEFAULT:", with parent 0, is saved through Save, which raises the counter to 1.
int64_t TRefStore::StorageFor(int64_t userId, const std::string& host, bool create) {
  std::lock_guard guard(lock_);
  auto st = Sql("SELECT id FROM storages WHERE user=?1 AND host=?2");
  st->BindInt(1, userId).BindText(2, host);
  if (st->Step()) return st->ColumnInt(0);
  if (!create) return 0;
  Sql("INSERT INTO storages (user, host, timestamp, counter) VALUES (?1, ?2, ?3, 0)")
      ->BindInt(1, userId).BindText(2, host).BindText(3, "T" + RandomHex(8)).Execute();
  int64_t id = db_.LastInsertRowId();
  TItem root;
  root.storageId = id;
  root.parentId = 0;
  root.isFolder = true;
  root.name = "DEFAULT:";
  root.created = NowUtc();
  Save(root);
  return id;
}

int64_t TRefStore::StorageOwner(int64_t storageId) {
  std::lock_guard guard(lock_);
  auto st = Sql("SELECT user FROM storages WHERE id=?1");
  st->BindInt(1, storageId);
  return st->Step() ? st->ColumnInt(0) : 0;
}

std::vector<int64_t> TRefStore::StoragesOf(int64_t userId) {
  std::lock_guard guard(lock_);
  auto st = Sql("SELECT id FROM storages WHERE user=?1");
  st->BindInt(1, userId);
  std::vector<int64_t> out;
  while (st->Step()) out.push_back(st->ColumnInt(0));
  return out;
}

std::string TRefStore::TimeStamp(int64_t storageId) {
  std::lock_guard guard(lock_);
  auto st = Sql("SELECT timestamp FROM storages WHERE id=?1");
  st->BindInt(1, storageId);
  return st->Step() ? st->ColumnText(0) : "";
}

int64_t TRefStore::ChangeCounter(int64_t storageId) {
  std::lock_guard guard(lock_);
  auto st = Sql("SELECT counter FROM storages WHERE id=?1");
  st->BindInt(1, storageId);
  return st->Step() ? st->ColumnInt(0) : 0;
}

int64_t TRefStore::LastRemoval(int64_t storageId) {
  std::lock_guard guard(lock_);
  auto st = Sql("SELECT removed FROM storages WHERE id=?1");
  st->BindInt(1, storageId);
  return st->Step() ? st->ColumnInt(0) : 0;
}

void TRefStore::ResetTimeStamp(int64_t storageId) {
  std::lock_guard guard(lock_);
  Sql("UPDATE storages SET timestamp=?1 WHERE id=?2")
      ->BindText(1, "T" + RandomHex(8)).BindInt(2, storageId).Execute();
}

// Runs under the caller's lock_; answers the counter after the raise.
int64_t TRefStore::NextChange(int64_t storageId) {
  Sql("UPDATE storages SET counter=counter+1 WHERE id=?1")->BindInt(1, storageId).Execute();
  return ChangeCounter(storageId);
}

// The root is the one item of the storage whose parent is 0.
int64_t TRefStore::RootOf(int64_t storageId) {
  std::lock_guard guard(lock_);
  auto st = Sql("SELECT id FROM items WHERE storage=?1 AND parent=0");
  st->BindInt(1, storageId);
  return st->Step() ? st->ColumnInt(0) : 0;
}

std::optional<TItem> TRefStore::Item(int64_t id) {
  std::lock_guard guard(lock_);
  auto st = Sql(std::string("SELECT ") + kItemColumns + " FROM items WHERE id=?1");
  st->BindInt(1, id);
  if (!st->Step()) return std::nullopt;
  return ReadItem(*st);
}

// Of several children matching regardless of case, the one with the lowest id.
std::optional<TItem> TRefStore::Child(int64_t parentId, const std::string& name) {
  auto named = ChildrenNamed(parentId, name);
  if (named.empty()) return std::nullopt;
  return named.front();
}

std::vector<TItem> TRefStore::ChildrenNamed(int64_t parentId, const std::string& name) {
  std::lock_guard guard(lock_);
  // Matching uses the lower-cased name on both sides, so case is ignored; the results come lowest
  // id first.
  auto st = Sql(std::string("SELECT ") + kItemColumns + " FROM items WHERE parent=?1 AND lname=?2 ORDER BY id");
  st->BindInt(1, parentId).BindText(2, LowerCaseUtf8(name));
  std::vector<TItem> out;
  while (st->Step()) out.push_back(ReadItem(*st));
  return out;
}

std::vector<TItem> TRefStore::Children(int64_t parentId) {
  std::lock_guard guard(lock_);
  auto st = Sql(std::string("SELECT ") + kItemColumns + " FROM items WHERE parent=?1 ORDER BY id");
  st->BindInt(1, parentId);
  std::vector<TItem> out;
  while (st->Step()) out.push_back(ReadItem(*st));
  return out;
}

std::vector<TItem> TRefStore::AllItems(int64_t storageId) {
  std::lock_guard guard(lock_);
  auto st = Sql(std::string("SELECT ") + kItemColumns + " FROM items WHERE storage=?1 ORDER BY id");
  st->BindInt(1, storageId);
  std::vector<TItem> out;
  while (st->Step()) out.push_back(ReadItem(*st));
  return out;
}

// Gives rows whose last change is above the counter; removed rows are gone from the table, so they
// never show up here.
std::vector<TItem> TRefStore::ChangedSince(int64_t storageId, int64_t changeCounter) {
  std::lock_guard guard(lock_);
  auto st = Sql(std::string("SELECT ") + kItemColumns +
                        " FROM items WHERE storage=?1 AND changeseq>?2 ORDER BY id");
  st->BindInt(1, storageId).BindInt(2, changeCounter);
  std::vector<TItem> out;
  while (st->Step()) out.push_back(ReadItem(*st));
  return out;
}

// Every save, insert or update, takes a new change number. Example: with the storage counter at 7,
// saving a new 100-byte file gives it changeSeq 8 and adds 100 to the cached sum.
int64_t TRefStore::Save(TItem item) {
  std::lock_guard guard(lock_);
  item.changeSeq = NextChange(item.storageId);
  const int64_t bytes = item.isFolder ? 0 : item.size;
  if (item.id == 0) {
    auto st = Sql("INSERT INTO items (storage, parent, folder, name, attrs, created, modified, "
                  "servertime, size, md5, changeseq, content, lname) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)");
    st->BindInt(1, item.storageId).BindInt(2, item.parentId).BindInt(3, item.isFolder).BindText(4, item.name);
    st->BindInt(5, item.attrs).BindDouble(6, item.created).BindDouble(7, item.modified);
    st->BindDouble(8, item.serverTime).BindInt(9, item.size).BindText(10, item.md5);
    st->BindInt(11, item.changeSeq).BindText(12, item.content).BindText(13, LowerCaseUtf8(item.name)).Execute();
    AddFileBytes(item.storageId, bytes);
    return db_.LastInsertRowId();
  }
  // The row keeps its kind and storage (the update sets neither): both sums come from them.
  int64_t before = 0, after = bytes, storage = item.storageId;
  {
    auto old = Sql("SELECT folder, size, storage FROM items WHERE id=?1");
    old->BindInt(1, item.id);
    if (old->Step()) {
      const bool folder = old->ColumnInt(0) != 0;
      before = folder ? 0 : old->ColumnInt(1);
      after = folder ? 0 : item.size;
      storage = old->ColumnInt(2);
    }
  }
  // parent can change here, but folder and storage are never updated.
  auto st = Sql("UPDATE items SET parent=?2, name=?3, attrs=?4, created=?5, modified=?6, "
                "servertime=?7, size=?8, md5=?9, changeseq=?10, content=?11, lname=?12 WHERE id=?1");
  st->BindInt(1, item.id).BindInt(2, item.parentId).BindText(3, item.name).BindInt(4, item.attrs);
  st->BindDouble(5, item.created).BindDouble(6, item.modified).BindDouble(7, item.serverTime);
  st->BindInt(8, item.size).BindText(9, item.md5).BindInt(10, item.changeSeq).BindText(11, item.content);
  st->BindText(12, LowerCaseUtf8(item.name)).Execute();
  // No row changes for an unknown id, and then the sums stay as they are.
  if (db_.Changes() > 0) AddFileBytes(storage, after - before);
  return item.id;
}

void TRefStore::Remove(int64_t id) {
  std::lock_guard guard(lock_);
  RemoveItem(id, true);
}

// counted is true only through Remove; tree removal passes false.
void TRefStore::RemoveItem(int64_t id, bool counted) {
  auto item = Item(id);
  if (!item) return;
  // A removal takes a change number too; for a counted file it is kept in storages.removed for
  // LastRemoval.
  const int64_t change = NextChange(item->storageId);
  // A removed folder is told by its absence (a difference listing names every folder), and so
  // are the files below it; a removed file is not.
  if (counted && !item->isFolder)
    Sql("UPDATE storages SET removed=?1 WHERE id=?2")->BindInt(1, change).BindInt(2, item->storageId).Execute();
  Sql("DELETE FROM items WHERE id=?1")->BindInt(1, id).Execute();
  if (!item->isFolder) AddFileBytes(item->storageId, -item->size);
  // The content file is deleted after its row.
  if (!item->content.empty()) ForceDeleteFile(ContentPath(item->content));
}

// Depth first: a subfolder's contents are marked before the subfolder itself. Items already marked
// are skipped but still descended into, and each Save raises the counter.
void TRefStore::MarkBelowDeleted(int64_t folderId) {
  std::lock_guard guard(lock_);
  for (auto c : Children(folderId)) {
    if (c.isFolder) MarkBelowDeleted(c.id);
    if (c.Deleted()) continue;
    c.attrs |= attrDeleted;
    Save(c);
  }
}

// Children go before their parent, and nothing removed here is counted in storages.removed.
void TRefStore::RemoveTree(int64_t id) {
  std::lock_guard guard(lock_);
  for (const auto& c : Children(id)) {
    if (c.isFolder) RemoveTree(c.id);
    else RemoveItem(c.id, false);
  }
  RemoveItem(id, false);
}

// True when any child is not marked deleted, or when a deleted folder holds a live item at any
// depth.
bool TRefStore::HasLiveDescendant(int64_t folderId) {
  std::lock_guard guard(lock_);
  for (const auto& c : Children(folderId))
    if (!c.Deleted() || (c.isFolder && HasLiveDescendant(c.id))) return true;
  return false;
}

// Content names are the 32 hex characters of NewContentName.
std::string TRefStore::ContentPath(const std::string& content) const { return folder_ + "content/" + content; }
std::string TRefStore::NewContentName() { return RandomHex(16); }
std::string TRefStore::UploadPath(const std::string& id) const { return folder_ + "uploads/" + id + ".part"; }

// Fields are given in TUpload's member order.
std::optional<TUpload> TRefStore::Upload(const std::string& id) {
  std::lock_guard guard(lock_);
  auto st = Sql("SELECT id, storage, path, size, md5, received, touched FROM uploads WHERE id=?1");
  st->BindText(1, id);
  if (!st->Step()) return std::nullopt;
  return TUpload{st->ColumnText(0), st->ColumnInt(1), st->ColumnText(2), st->ColumnInt(3),
                 st->ColumnText(4), st->ColumnInt(5), st->ColumnDouble(6)};
}

// INSERT OR REPLACE overwrites a row with the same id, and each save sets touched to Now, the time
// ExpireUploads compares.
void TRefStore::SaveUpload(const TUpload& u) {
  std::lock_guard guard(lock_);
  Sql("INSERT OR REPLACE INTO uploads (id, storage, path, size, md5, received, touched) "
              "VALUES (?1,?2,?3,?4,?5,?6,?7)")
      ->BindText(1, u.id).BindInt(2, u.storageId).BindText(3, u.path).BindInt(4, u.size).BindText(5, u.md5)
      .BindInt(6, u.received).BindDouble(7, Now()).Execute();
}

int TRefStore::ExpireUploads(TDateTime before) {
  std::lock_guard guard(lock_);
  std::vector<std::string> old;
  auto st = Sql("SELECT id FROM uploads WHERE touched<?1");
  st->BindDouble(1, before);
  while (st->Step()) old.push_back(st->ColumnText(0));
  st.reset();
  for (const auto& id : old) RemoveUpload(id);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder_ + "uploads", ec)) {
    std::string name = e.path().filename().string();
    // The length check passes over a file named just ".part".
    if (name.size() > 5 && name.ends_with(".part") && !Upload(name.substr(0, name.size() - 5)))
      ForceDeleteFile(e.path().string());
  }
  return static_cast<int>(old.size());
}

// The row goes first, then the part file.
void TRefStore::RemoveUpload(const std::string& id) {
  std::lock_guard guard(lock_);
  Sql("DELETE FROM uploads WHERE id=?1")->BindText(1, id).Execute();
  ForceDeleteFile(UploadPath(id));
}

}  // namespace varnel::ref
