/*
 * Tests a name/value store kept in one SQLite table. Each test builds a file under an isolated
 * home and drives it through TVLSimpleDatabaseSQLite, then reads the file back through a separate
 * raw TSQLiteConnection. The checks cover the exact schema made on first open and that reopening
 * adds nothing, names that ignore case, single-level transactions taken under Lock, and failure
 * without writing on a non-SQLite file or on a table name that is not a plain identifier.
 */
#include <gtest/gtest.h>

#include "store/SQLiteDBUnit.h"
#include "tests/TestSupport.h"

using namespace varnel;
using namespace varnel::test;

namespace {
// Opens its own connection and counts every schema object, including the autoindex, so a reopen
// that added anything would change the number.
int SchemaObjects(const std::string& file) {
  TSQLiteConnection c;
  c.Open(file, false);
  auto st = c.Prepare("SELECT count(*) FROM sqlite_master");
  st->Step();
  return static_cast<int>(st->ColumnInt(0));
}
}  // namespace

TEST(SimpleDatabase, CreatesTableAndIndexOnce) {
  TIsolatedHome home;
  const std::string file = home.root() + "store.dat";
  {
    TVLSimpleDatabaseSQLite db(file, "config");
    ASSERT_TRUE(db.IsOpen());
  }
  TSQLiteConnection c;
  c.Open(file, false);
  // The test relies on this order: the table row first, then the autoindex made by UNIQUE, then
  // the named index.
  auto st = c.Prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type DESC");
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->ColumnText(2), "CREATE TABLE config (name TEXT UNIQUE COLLATE NOCASE, value TEXT)");
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->ColumnText(1), "sqlite_autoindex_config_1");
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->ColumnText(2), "CREATE INDEX configNameIndex ON config (name)");
  int objects = SchemaObjects(file);
  { TVLSimpleDatabaseSQLite again(file, "config"); }
  EXPECT_EQ(SchemaObjects(file), objects);
}

TEST(SimpleDatabase, ValuesIgnoreCaseOfNames) {
  TIsolatedHome home;
  TVLSimpleDatabaseSQLite db(home.root() + "store.dat", "dbInfo");
  std::string v = "left over";
  // A miss returns false and also clears the out-parameter, which the prefilled "left over"
  // proves.
  EXPECT_FALSE(db.GetValue("Missing", v));
  EXPECT_EQ(v, "");
  ASSERT_TRUE(db.SetValue("RootPath", "a"));
  // Names compare with NOCASE, so this overwrites the "RootPath" row, and LoadValues then reports
  // the key in this last spelling.
  ASSERT_TRUE(db.SetValue("ROOTPATH", "b"));
  ASSERT_TRUE(db.GetValue("rootpath", v));
  EXPECT_EQ(v, "b");
  std::unique_ptr<std::map<std::string, std::string>> all;
  ASSERT_TRUE(db.LoadValues(all));
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at("ROOTPATH"), "b");
  ASSERT_TRUE(db.DeleteValue("RootPath"));
  EXPECT_FALSE(db.GetValue("RootPath", v));
}

TEST(SimpleDatabase, TransactionsDoNotNest) {
  TIsolatedHome home;
  TVLSimpleDatabaseSQLite db(home.root() + "store.dat", "config");
  ASSERT_TRUE(db.Lock());
  ASSERT_TRUE(db.BeginTransaction());
  // A second begin while one is open fails; transactions do not nest.
  EXPECT_FALSE(db.BeginTransaction());
  ASSERT_TRUE(db.SetValue("a", "1"));
  ASSERT_TRUE(db.Commit());
  db.Unlock();
  std::string v;
  EXPECT_TRUE(db.GetValue("A", v));
}

TEST(SimpleDatabase, ForeignFileFailsCleanlyAndStaysUntouched) {
  TIsolatedHome home;
  const std::string file = home.root() + "not-sqlite.dat";
  const std::string junk = "this is not a database\n" + std::string(2000, 'z');
  WriteFile(file, junk);
  TVLSimpleDatabaseSQLite db(file, "config");
  std::string v;
  EXPECT_FALSE(db.SetValue("a", "b"));
  EXPECT_FALSE(db.GetValue("a", v));
  std::unique_ptr<std::map<std::string, std::string>> all;
  EXPECT_FALSE(db.LoadValues(all));
  EXPECT_EQ(all, nullptr);
  // After every call has failed, the foreign file must still match byte for byte.
  EXPECT_EQ(ReadFile(file), junk);

  // A table name carrying SQL must make the constructor fail instead of running the statement.
  TVLSimpleDatabaseSQLite bad(home.root() + "x.dat", "config; DROP TABLE x");
  EXPECT_FALSE(bad.IsOpen()) << "table names are identifiers only";
}
