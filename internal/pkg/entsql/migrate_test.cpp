/*
 * Tests for Migrator against a temporary SQLite database. Tests seed a schema by hand where
 * needed, run a migration through the fixture's logged driver, and then check two things: the
 * exact statements written, taken from the driver log, and the resulting contents of
 * sqlite_master. Notes and Counters build the declared tables, and kNotesDDL and kCountersDDL hold
 * the DDL expected for them. Writes drains the log, so a test calls it once to drop earlier
 * statements before measuring a later run.
 */
#include "internal/pkg/entsql/migrate.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/pkg/entsql/test_util.hpp"

namespace velkor::entsql {
namespace {

using core::Context;

// Covers each kind of default: a text with an apostrophe (doubled to 'it''s' in kNotesDDL), an
// integer and a bool. It also has a unique non-key column and one nullable column.
Table Notes() {
  return Table{.name = "notes",
               .columns =
                   {
                       {.name = "id", .type = "uuid"},
                       {.name = "title", .type = "text"},
                       {.name = "kind", .type = "text", .default_expr = SQLLiteral(Value("it's"))},
                       {.name = "size", .type = "integer", .default_expr = SQLLiteral(Value(5))},
                       {.name = "pinned", .type = "bool", .default_expr = SQLLiteral(Value(true))},
                       {.name = "digest", .type = "text", .unique = true},
                       {.name = "created_at", .type = "datetime"},
                       {.name = "seen_at", .type = "datetime", .nullable = true},
                   },
               .primary_key = {"id"}};
}

// The autoincrement integer key makes SQLite create sqlite_sequence. The column named `on` shows
// that names are quoted with backticks.
Table Counters() {
  return Table{.name = "counters",
               .columns =
                   {
                       {.name = "id", .type = "integer", .increment = true},
                       {.name = "owner", .type = "text", .unique = true},
                       {.name = "on", .type = "bool", .default_expr = SQLLiteral(Value(false))},
                   },
               .primary_key = {"id"}};
}

class Migrate : public testing::TempDB {
 protected:
  // A new migrator per call, so each run inspects the database afresh; an error from New is passed
  // through.
  core::Result<void> Run(const std::vector<Table>& tables) {
    auto m = Migrator::New(logged_);
    if (!m) return core::Fail(m.error());
    return m->Create(Context::Background(), tables);
  }

  // Statements that changed something (everything but reads).
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const auto& l : log_.Take()) {
      // Only Exec lines count, so the queries that inspect the schema are skipped.
      if (l.find(".Exec: ") == std::string::npos) continue;
      // The SQL sits between "query=" (6 characters, skipped) and the last " args=".
      const auto start = l.find("query=") + 6;
      out.push_back(l.substr(start, l.rfind(" args=") - start));
    }
    return out;
  }

  // Every schema object as "type name: sql", ordered by type then name. IFNULL turns the null sql
  // of SQLite's automatic indexes into an empty string.
  std::vector<std::string> Master() {
    Rows rows = MustQuery(
        "SELECT `type`, `name`, IFNULL(`sql`, '') FROM `sqlite_master` ORDER BY `type`, `name`");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out.push_back(rows.At(i, 0).AsText().value() + " " + rows.At(i, 1).AsText().value() + ": " +
                    rows.At(i, 2).AsText().value());
    }
    return out;
  }
};

const char* kNotesDDL =
    "CREATE TABLE `notes` (`id` uuid NOT NULL, `title` text NOT NULL, `kind` text NOT NULL DEFAULT "
    "('it''s'), "
    "`size` integer NOT NULL DEFAULT (5), `pinned` bool NOT NULL DEFAULT (true), `digest` text NOT "
    "NULL, "
    "`created_at` datetime NOT NULL, `seen_at` datetime NULL, PRIMARY KEY (`id`))";
// The key is declared on the column itself, with no separate PRIMARY KEY clause, because
// AUTOINCREMENT is only allowed there.
const char* kCountersDDL =
    "CREATE TABLE `counters` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `owner` text NOT "
    "NULL, `on` bool NOT "
    "NULL DEFAULT (false))";

TEST_F(Migrate, FreshDatabaseGetsTheExactDDL) {
  ASSERT_TRUE(Run({Counters(), Notes()}).has_value());
  // The writes follow the order the tables were given (counters, then notes), with each unique
  // index right after its table.
  const std::vector<std::string> want_writes = {
      "PRAGMA foreign_keys = off",
      kCountersDDL,
      "CREATE UNIQUE INDEX `counters_owner_key` ON `counters` (`owner`)",
      kNotesDDL,
      "CREATE UNIQUE INDEX `notes_digest_key` ON `notes` (`digest`)",
      "PRAGMA foreign_keys = on",
  };
  const auto writes = Writes();
  ASSERT_GE(writes.size(), 1u);
  EXPECT_EQ(writes, want_writes);
  // sqlite_autoindex_notes_1 backs the PRIMARY KEY on the uuid column. counters has no such index
  // because its INTEGER PRIMARY KEY is the rowid.
  const std::vector<std::string> want_master = {
      "index counters_owner_key: CREATE UNIQUE INDEX `counters_owner_key` ON `counters` (`owner`)",
      "index notes_digest_key: CREATE UNIQUE INDEX `notes_digest_key` ON `notes` (`digest`)",
      "index sqlite_autoindex_notes_1: ",
      std::string("table counters: ") + kCountersDDL,
      std::string("table notes: ") + kNotesDDL,
      "table sqlite_sequence: CREATE TABLE sqlite_sequence(name,seq)",
  };
  EXPECT_EQ(Master(), want_master);
  EXPECT_EQ(MustQuery("PRAGMA foreign_keys").At(0, 0), Value(1)) << "enforcement is back on";
}

TEST_F(Migrate, SecondRunWritesNothing) {
  ASSERT_TRUE(Run({Counters(), Notes()}).has_value());
  // Drains the first run's statements, so the later Writes sees only the second run.
  Writes();
  const auto before = Master();
  ASSERT_TRUE(Run({Counters(), Notes()}).has_value());
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(Master(), before);
}

TEST_F(Migrate, KeepsExtraColumnsAndAddsANullableColumnInPlace) {
  // An older notes table: without seen_at, with a column of its own.
  MustExec(
      "CREATE TABLE `notes` (`id` uuid NOT NULL, `title` text NOT NULL, `kind` text NOT NULL "
      "DEFAULT ('it''s'), "
      "`size` integer NOT NULL DEFAULT (5), `pinned` bool NOT NULL DEFAULT (true), `digest` text "
      "NOT NULL, "
      "`created_at` datetime NOT NULL, `legacy` text NULL, PRIMARY KEY (`id`))");
  MustExec("CREATE UNIQUE INDEX `notes_digest_key` ON `notes` (`digest`)");
  MustExec(
      "INSERT INTO `notes` (`id`, `title`, `digest`, `created_at`, `legacy`) VALUES ('n1', 't', "
      "'d', 'x', 'old')");
  // seen_at is nullable, so it is added in place with ADD COLUMN. The extra legacy column is kept,
  // because the engine never drops.
  ASSERT_TRUE(Run({Notes()}).has_value());
  const std::vector<std::string> want = {"PRAGMA foreign_keys = off",
                                         "ALTER TABLE `notes` ADD COLUMN `seen_at` datetime NULL",
                                         "PRAGMA foreign_keys = on"};
  EXPECT_EQ(Writes(), want);
  Rows rows = MustQuery("SELECT `legacy`, `seen_at` FROM `notes`");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.At(0, 0), Value("old"));
  EXPECT_TRUE(rows.At(0, 1).IsNull());
}

// Only the default of `on` differs (true stored, false declared), which is not changed in place,
// so the table is rebuilt. The rebuild creates new_counters, copies the rows and the sequence
// entry, drops the old table, renames the new one and recreates both indexes. The undeclared
// `note` column is carried over.
TEST_F(Migrate, ChangedDefaultRebuildsAndKeepsRows) {
  MustExec(
      "CREATE TABLE `counters` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `owner` text NOT "
      "NULL, `on` bool NOT "
      "NULL DEFAULT (true), `note` text NULL)");
  MustExec("CREATE INDEX `counters_note` ON `counters` (`note`)");
  MustExec(
      "INSERT INTO `counters` (`owner`, `on`, `note`) VALUES ('a', 1, 'kept'), ('b', 0, NULL)");
  // Deleting 'b' (id 2) leaves the sequence at 2 while the highest live id is 1.
  MustExec("DELETE FROM `counters` WHERE `owner` = 'b'");
  ASSERT_TRUE(Run({Counters()}).has_value());
  const std::vector<std::string> want = {
      "PRAGMA foreign_keys = off",
      "CREATE TABLE `new_counters` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `owner` text "
      "NOT NULL, `on` bool "
      "NOT NULL DEFAULT (false), `note` TEXT NULL)",
      "INSERT INTO `new_counters` (`id`, `owner`, `on`, `note`) SELECT `id`, `owner`, `on`, `note` "
      "FROM `counters`",
      "DELETE FROM `sqlite_sequence` WHERE `name` = 'new_counters'",
      "INSERT INTO `sqlite_sequence` (`name`, `seq`) SELECT 'new_counters', `seq` FROM "
      "`sqlite_sequence` WHERE `name` "
      "= 'counters'",
      "DROP TABLE `counters`",
      "ALTER TABLE `new_counters` RENAME TO `counters`",
      "CREATE UNIQUE INDEX `counters_owner_key` ON `counters` (`owner`)",
      "CREATE INDEX `counters_note` ON `counters` (`note`)",
      "PRAGMA foreign_keys = on",
  };
  EXPECT_EQ(Writes(), want);
  Rows rows = MustQuery("SELECT `id`, `owner`, `on`, `note` FROM `counters`");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.At(0, 0), Value(1));
  EXPECT_EQ(rows.At(0, 3), Value("kept"));
  MustExec("INSERT INTO `counters` (`owner`) VALUES ('c')");
  // `on` is left out, so the new default false applies, read back as 0.
  EXPECT_EQ(MustQuery("SELECT `on` FROM `counters` WHERE `owner` = 'c'").At(0, 0), Value(0))
      << "the new default";
  // The sequence value 2 was copied, so the next id is 3. Without the copy, AUTOINCREMENT would
  // start from the largest rowid, 1, and hand out 2 again.
  EXPECT_EQ(MustQuery("SELECT `id` FROM `counters` WHERE `owner` = 'c'").At(0, 0), Value(3))
      << "the id of the row deleted before the rebuild is not handed out again";
  ASSERT_TRUE(Run({Counters()}).has_value());
  EXPECT_TRUE(Writes().empty()) << "the rebuilt table matches";
}

TEST_F(Migrate, OnlyDeclaredTablesAreInspected) {
  MustExec("CREATE TABLE `other` (`x` integer)");
  ASSERT_TRUE(Run({Notes()}).has_value());
  // No logged line, inspection queries included, may mention the undeclared table.
  for (const auto& l : log_.Take()) EXPECT_EQ(l.find("other"), std::string::npos) << l;
}

TEST_F(Migrate, FailedStatementRollsBackEverything) {
  MustExec(
      "CREATE TABLE `counters` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `owner` text NOT "
      "NULL)");
  MustExec("INSERT INTO `counters` (`owner`) VALUES ('same'), ('same')");
  // The unique index on owner cannot be built over the stored duplicates.
  auto r = Run({Notes(), Counters()});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConstraintError(r.error())) << r.error().Message();
  EXPECT_EQ(MustQuery("SELECT COUNT(*) FROM `sqlite_master` WHERE `name` = 'notes'").At(0, 0),
            Value(0));
  EXPECT_EQ(MustQuery("SELECT COUNT(*) FROM `counters`").At(0, 0), Value(2));
}

TEST(MigrateForeignKeys, RefusesAConnectionWithoutEnforcement) {
  const testing::TempDir dir;
  // The connection string sets only journal_mode, so foreign keys stay at SQLite's default of off.
  auto db = Open("sqlite3", "file:" + dir.File("x.db") + "?_pragma=journal_mode(WAL)");
  ASSERT_TRUE(db.has_value());
  // New accepts the connection because the dialect is sqlite3; the foreign-key check happens only
  // in Create.
  auto m = Migrator::New(*db);
  ASSERT_TRUE(m.has_value());
  auto r = m->Create(Context::Background(), {Notes()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "sqlite: foreign_keys pragma is off: missing \"_pragma=foreign_keys(1)\" in the "
            "connection string");
}

TEST_F(Migrate, WriteToPrintsStatementsInsteadOfRunningThem) {
  std::ostringstream out;
  // Wraps db_ itself, so inspection queries still reach the empty database while writes only go to
  // `out`.
  auto m = Migrator::New(WriteDriver(db_, out));
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->Create(Context::Background(), {Counters()}).has_value());
  // Each statement is followed by ";\n".
  EXPECT_EQ(out.str(), std::string("PRAGMA foreign_keys = off;\n") + kCountersDDL +
                           ";\nCREATE UNIQUE INDEX `counters_owner_key` ON `counters` "
                           "(`owner`);\nPRAGMA foreign_keys = "
                           "on;\n");
  // A count of zero shows that nothing ran, not even the creation of sqlite_sequence.
  EXPECT_EQ(MustQuery("SELECT COUNT(*) FROM `sqlite_master`").At(0, 0), Value(0));
}

}  // namespace
}  // namespace velkor::entsql
