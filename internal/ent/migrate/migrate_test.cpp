/*
 * Checks the migration end to end on a real SQLite file. It compares the full sqlite_master
 * contents after a fresh run and shows that a second run executes nothing. It also covers extra
 * columns being kept, a missing column added by ALTER, a write-only run, and failures from a
 * connection without foreign keys or in a missing directory. The fixture's query log, read through
 * Log and Statements and emptied by Clear, shows what each run issued.
 */
#include "internal/ent/migrate/migrate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/ent/test_util.hpp"

namespace velkor::ent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MigrateTest : public testing::StoreTest {
 protected:
  // Turning migrate_ off leaves the database empty, so each test drives Schema.Create itself. The
  // WriteTo test depends on this, expecting zero objects.
  MigrateTest() { migrate_ = false; }

  // name -> sql of every schema object, in name order.
  std::vector<std::pair<std::string, std::string>> Master() {
    std::vector<std::pair<std::string, std::string>> out;
    // COALESCE turns the NULL sql of SQLite's automatic indexes into "", so every row reads as
    // text.
    auto rows = Raw("SELECT name, COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out.emplace_back(*rows.At(i, 0).AsText(), *rows.At(i, 1).AsText());
    }
    return out;
  }
};

TEST_F(MigrateTest, FreshDatabaseGetsExactTables) {
  ASSERT_TRUE(client_->Schema.Create(ctx_).has_value());
  using P = std::pair<std::string, std::string>;
  // Exact DDL in name order. The automatic indexes come from the uuid primary keys, and
  // sqlite_sequence appears because notify_configs uses AUTOINCREMENT.
  EXPECT_THAT(
      Master(),
      ElementsAre(
          P{"mcp_tokens",
            "CREATE TABLE `mcp_tokens` (`id` uuid NOT NULL, `name` text NOT NULL, `token_hash` "
            "text "
            "NOT NULL, `token_prefix` text NOT NULL, `user_id` text NOT NULL, `user_role` text NOT "
            "NULL DEFAULT ('USER'), `created_at` datetime NOT NULL, `last_used_at` datetime NULL, "
            "`revoked_at` datetime NULL, PRIMARY KEY (`id`))"},
          P{"mcp_tokens_token_hash_key",
            "CREATE UNIQUE INDEX `mcp_tokens_token_hash_key` ON `mcp_tokens` (`token_hash`)"},
          P{"notify_configs",
            "CREATE TABLE `notify_configs` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
            "`user_id` text NOT NULL, `send_key` text NOT NULL DEFAULT (''), `enabled` bool NOT "
            "NULL "
            "DEFAULT (false), `on_success` bool NOT NULL DEFAULT (true), `on_failure` bool NOT "
            "NULL "
            "DEFAULT (true))"},
          P{"notify_configs_user_id_key",
            "CREATE UNIQUE INDEX `notify_configs_user_id_key` ON `notify_configs` (`user_id`)"},
          P{"schedules",
            "CREATE TABLE `schedules` (`id` uuid NOT NULL, `name` text NOT NULL, `app_id` text NOT "
            "NULL, `app_title` text NOT NULL DEFAULT (''), `operation` text NOT NULL DEFAULT "
            "('pause'), `week_days` json NOT NULL, `hour` integer NOT NULL DEFAULT (0), `minute` "
            "integer NOT NULL DEFAULT (0), `check_interval_minutes` integer NOT NULL DEFAULT (5), "
            "`enabled` bool NOT NULL DEFAULT (true), `creator` text NOT NULL, `created_at` "
            "datetime "
            "NOT NULL, `updated_at` datetime NOT NULL, PRIMARY KEY (`id`))"},
          P{"sqlite_autoindex_mcp_tokens_1", ""}, P{"sqlite_autoindex_schedules_1", ""},
          P{"sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"}));
}

// Clear empties the log after the first run, so any Exec logged now would come from the second
// run, which must only read.
TEST_F(MigrateTest, SecondMigrationWritesNothing) {
  ASSERT_TRUE(client_->Schema.Create(ctx_).has_value());
  auto before = Master();
  Clear();
  ASSERT_TRUE(client_->Schema.Create(ctx_).has_value());
  for (const auto& l : Log()) EXPECT_NE(l.op, "Exec") << l.text;
  EXPECT_EQ(Master(), before);
}

// A pre-existing table with an extra `legacy` column and one row. Migration must keep both the
// column and its value, and client queries must still read the row.
TEST_F(MigrateTest, ExtraColumnIsKept) {
  RawExec(
      "CREATE TABLE `schedules` (`id` uuid NOT NULL, `name` text NOT NULL, `app_id` text NOT NULL, "
      "`app_title` text NOT NULL DEFAULT (''), `operation` text NOT NULL DEFAULT ('pause'), "
      "`week_days` json NOT NULL, `hour` integer NOT NULL DEFAULT (0), `minute` integer NOT NULL "
      "DEFAULT (0), `check_interval_minutes` integer NOT NULL DEFAULT (5), `enabled` bool NOT NULL "
      "DEFAULT (true), `creator` text NOT NULL, `created_at` datetime NOT NULL, `updated_at` "
      "datetime NOT NULL, `legacy` text NULL, PRIMARY KEY (`id`))");
  RawExec(
      "INSERT INTO schedules (id, name, app_id, week_days, creator, created_at, updated_at, "
      "legacy) "
      "VALUES ('3f1c2b7e-0d4a-4e8b-9c6d-1a2b3c4d5e6f', 'n', 'a', '[]', 'u', "
      "'2026-06-20 09:05:07 +0000 UTC', '2026-06-20 09:05:07 +0000 UTC', 'keep me')");
  ASSERT_TRUE(client_->Schema.Create(ctx_).has_value());
  auto rows = Raw("SELECT legacy FROM schedules");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows.At(0, 0).AsText(), "keep me");
  auto all = client_->Schedule.Query().All(ctx_);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "n");
}

// The table lacks `revoked_at`. Migration must add it with ALTER TABLE rather than rebuilding
// through a `new_mcp_tokens` copy. The existing row then holds NULL, so RevokedAtIsNil matches it.
TEST_F(MigrateTest, MissingColumnIsAddedInPlace) {
  RawExec(
      "CREATE TABLE `mcp_tokens` (`id` uuid NOT NULL, `name` text NOT NULL, `token_hash` text NOT "
      "NULL, `token_prefix` text NOT NULL, `user_id` text NOT NULL, `user_role` text NOT NULL "
      "DEFAULT ('USER'), `created_at` datetime NOT NULL, `last_used_at` datetime NULL, PRIMARY KEY "
      "(`id`))");
  RawExec("CREATE UNIQUE INDEX `mcp_tokens_token_hash_key` ON `mcp_tokens` (`token_hash`)");
  RawExec(
      "INSERT INTO mcp_tokens (id, name, token_hash, token_prefix, user_id, created_at) VALUES "
      "('3f1c2b7e-0d4a-4e8b-9c6d-1a2b3c4d5e6f', 'n', 'h', 'p', 'u', '2026-06-20 09:05:07 +0000 "
      "UTC')");
  Clear();
  ASSERT_TRUE(client_->Schema.Create(ctx_).has_value());
  bool altered = false;
  for (const auto& s : Statements()) {
    EXPECT_EQ(s.find("new_mcp_tokens"), std::string::npos) << s;
    if (s.find("ALTER TABLE `mcp_tokens` ADD COLUMN `revoked_at` datetime NULL") !=
        std::string::npos) {
      altered = true;
    }
  }
  EXPECT_TRUE(altered);
  auto active = client_->MCPToken.Query().Where(mcptoken::RevokedAtIsNil()).All(ctx_);
  ASSERT_TRUE(active.has_value()) << active.error().Message();
  ASSERT_EQ(active->size(), 1u);
  EXPECT_FALSE((*active)[0].RevokedAt.has_value());
}

// Statements go to the stream only. No Exec is logged and sqlite_master stays empty.
TEST_F(MigrateTest, WriteToWritesTheStatementsOfAFreshDatabase) {
  std::ostringstream out;
  auto ok = client_->Schema.WriteTo(ctx_, out);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_THAT(out.str(), HasSubstr("CREATE TABLE `schedules` ("));
  EXPECT_THAT(out.str(), HasSubstr("CREATE UNIQUE INDEX `notify_configs_user_id_key`"));
  for (const auto& l : Log()) EXPECT_NE(l.op, "Exec") << l.text;
  auto rows = Raw("SELECT count(*) FROM sqlite_master");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows.At(0, 0).AsInt(), 0) << "nothing executed";
}

// Opens the driver directly with a bare file: DSN instead of testing::Dsn. The test expects that
// connection to run with foreign_keys off and the migrator to refuse it.
TEST_F(MigrateTest, ForeignKeysOffFails) {
  auto opened = entsql::Open("sqlite3", "file:" + dir_.File("nofk.db"));
  ASSERT_TRUE(opened.has_value());
  testing::Closing drv(std::move(*opened));
  migrate::Schema schema(drv.get());
  auto ok = schema.Create(ctx_);
  ASSERT_FALSE(ok.has_value());
  EXPECT_THAT(ok.error().Message(), HasSubstr("foreign_keys pragma is off"));
}

// Open succeeds even though the directory does not exist; the failure only surfaces when the
// migration first touches the database.
TEST_F(MigrateTest, OpenInMissingDirectoryFailsAtMigration) {
  auto opened = Open("sqlite3", testing::Dsn(dir_.File("no/such/dir/x.db")));
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  testing::Closing client(std::move(*opened));
  EXPECT_FALSE(client->Schema.Create(ctx_).has_value());
}

}  // namespace
}  // namespace velkor::ent
