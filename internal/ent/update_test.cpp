/*
 * Tests the single-row and bulk update builders of the store client against the recording test
 * store. Each case creates rows, calls Clear() so the log holds only the update's own traffic,
 * then checks the returned record, the logged SQL text, the bound arguments and the error texts. A
 * single-row save runs in one transaction: an UPDATE of only the changed columns, plus updated_at
 * where the table has one, then a SELECT that re-reads the row. Validation and unknown-field
 * errors stop the save before any statement is logged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ent/client.hpp"
#include "internal/ent/test_util.hpp"

namespace velkor::ent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The fixture adds nothing of its own; the client, context and log helpers used below come through
// testing::StoreTest.
class UpdateTest : public testing::StoreTest {};

// The re-read that follows a single-row update of schedules. It selects every column and is keyed
// by id alone, so the returned record is what the row holds after the write.
constexpr char kReread[] =
    "SELECT `id`, `name`, `app_id`, `app_title`, `operation`, `week_days`, `hour`, `minute`, "
    "`check_interval_minutes`, `enabled`, `creator`, `created_at`, `updated_at` FROM `schedules` "
    "WHERE `id` = ?";

TEST_F(UpdateTest, ToggleWritesOnlyEnabledAndUpdatedAt) {
  auto s = client_->Schedule.Create()
               .SetName("n")
               .SetAppID("a")
               .SetAppTitle("T")
               .SetWeekDays({1, 2})
               .SetHour(7)
               .SetCreator("u")
               .Save(ctx_);
  ASSERT_TRUE(s.has_value());
  // Dropping the create's entries makes log[0] the update's own transaction start.
  Clear();
  auto t = client_->Schedule.UpdateOneID(s->ID).SetEnabled(false).Save(ctx_);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_FALSE(t->Enabled);
  EXPECT_EQ(t->Name, "n");
  EXPECT_EQ(t->AppTitle, "T");
  EXPECT_EQ(t->WeekDays, (Ints{1, 2}));
  EXPECT_EQ(t->Hour, 7);
  EXPECT_EQ(t->Creator, "u");
  EXPECT_EQ(t->CreatedAt, s->CreatedAt);
  // The update stamps UpdatedAt anew and leaves CreatedAt alone. The strict greater-than relies on
  // the clock moving between the two saves.
  EXPECT_GT(t->UpdatedAt, s->UpdatedAt);

  auto log = Log();
  // Exactly four entries: begin, the UPDATE, the re-read SELECT and commit. The row is not read
  // before it is written.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].op, "Tx");
  EXPECT_EQ(log[1].query, "UPDATE `schedules` SET `enabled` = ?, `updated_at` = ? WHERE `id` = ?");
  ASSERT_EQ(log[1].args.size(), 3u);
  // args[1] is the generated updated_at time and is not compared; only the new flag and the
  // trailing id key are checked.
  EXPECT_EQ(log[1].args[0], entsql::Value(false));
  EXPECT_EQ(log[1].args[2], entsql::Value(s->ID));
  EXPECT_EQ(log[2].query, kReread);
  EXPECT_EQ(log[3].op, "Commit");
  // Every later entry carries the transaction id opened at log[0], so the UPDATE and the re-read
  // see the same state.
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].tx_id, log[0].tx_id);
}

TEST_F(UpdateTest, FullUpdateSetsInFieldOrder) {
  auto s = MakeSchedule("n");
  Clear();
  auto u = client_->Schedule.UpdateOneID(s.ID)
               .SetName("m")
               .SetAppID("b")
               .SetAppTitle("t")
               .SetOperation(schedule::OperationKeepRunning)
               .SetWeekDays({})
               .SetHour(1)
               .SetMinute(2)
               .SetCheckIntervalMinutes(3)
               .SetEnabled(true)
               .Save(ctx_);
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  // Statements() holds only SQL text, without the transaction markers, so index 0 is the UPDATE.
  // Its SET list ends with updated_at, just before the id condition.
  EXPECT_EQ(
      Statements()[0],
      "UPDATE `schedules` SET `name` = ?, `app_id` = ?, `app_title` = ?, `operation` = ?, "
      "`week_days` = ?, `hour` = ?, `minute` = ?, `check_interval_minutes` = ?, `enabled` = ?, "
      "`updated_at` = ? WHERE `id` = ?");
  // week_days is fifth in the SET list, hence args[4]. An empty list is bound as the JSON bytes []
  // and reads back as a present but empty list, not as no value.
  EXPECT_EQ(Log()[1].args[4], entsql::Value::Bytes("[]"));
  ASSERT_TRUE(u->WeekDays.has_value());
  EXPECT_TRUE(u->WeekDays->empty());
  // The enum value prints as its stored text.
  EXPECT_EQ(u->Operation.String(), "keep_running");
}

TEST_F(UpdateTest, MissingRowAndValidation) {
  auto missing = client_->Schedule.UpdateOneID(core::UUID::New()).SetEnabled(true).Save(ctx_);
  // An id with no row gives not-found, and the update creates no row; Count confirms the table is
  // still empty.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "ent: schedule not found");
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(*client_->Schedule.Query().Count(ctx_), 0);

  auto s = MakeSchedule("n");
  Clear();
  // Both fields are invalid, but only one message comes back: the name check's, with name ahead of
  // hour.
  auto bad = client_->Schedule.UpdateOneID(s.ID).SetName("").SetHour(24).Save(ctx_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().Message(),
      "ent: validator failed for field \"Schedule.name\": value is less than the required length");
  auto hour = client_->Schedule.UpdateOneID(s.ID).SetHour(24).Save(ctx_);
  ASSERT_FALSE(hour.has_value());
  EXPECT_EQ(hour.error().Message(),
            "ent: validator failed for field \"Schedule.hour\": value out of range");
  // None of the failed validations put a statement in the log.
  EXPECT_TRUE(Statements().empty());

  // Without an id the validation failure comes first, then the missing id.
  ScheduleUpdateOne no_id(client_->config(), {},
                          ScheduleMutation(client_->config(), Op::kUpdateOne));
  // The builder is used again after a failed Save. On the second call SetHour(1) replaces 99, so
  // validation passes and the missing id is reported instead.
  auto r1 = no_id.SetHour(99).Save(ctx_);
  EXPECT_EQ(r1.error().Message(),
            "ent: validator failed for field \"Schedule.hour\": value out of range");
  auto r2 = no_id.SetHour(1).Save(ctx_);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Message(), "ent: missing \"Schedule.id\" for update");
  // The missing-id error carries a validation-kind cause whose detail names the field.
  EXPECT_EQ(r2.error().Find(core::ErrorKind::kValidation)->Detail(), "id");

  // Selecting a column the table lacks fails before any statement runs.
  auto field = client_->Schedule.UpdateOneID(s.ID).Select("owner").Save(ctx_);
  ASSERT_FALSE(field.has_value());
  EXPECT_EQ(field.error().Message(), "ent: invalid field \"owner\" for query");
  EXPECT_TRUE(Statements().empty());

  // Selecting only id narrows the re-read, so columns that were not selected come back as zero
  // values, such as an empty Name.
  auto only_id = client_->Schedule.UpdateOneID(s.ID).Select("id").SetEnabled(false).Save(ctx_);
  ASSERT_TRUE(only_id.has_value()) << only_id.error().Message();
  EXPECT_EQ(only_id->ID, s.ID);
  EXPECT_EQ(only_id->Name, "");
}

TEST_F(UpdateTest, TokenRevokeAndTouch) {
  auto t = TokenCreate().SaveX(ctx_);
  Clear();
  auto now = core::Time::Now();
  // mcp_tokens has no updated_at column, so the SET clause holds revoked_at alone.
  auto r = client_->MCPToken.UpdateOneID(t.ID).SetRevokedAt(now).Save(ctx_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(r->RevokedAt.has_value());
  EXPECT_EQ(*r->RevokedAt, now);
  // Columns the update did not touch keep their stored state; LastUsedAt was never set.
  EXPECT_FALSE(r->LastUsedAt.has_value());
  EXPECT_EQ(r->TokenHash, "h");
  auto st = Statements();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0], "UPDATE `mcp_tokens` SET `revoked_at` = ? WHERE `id` = ?");
  EXPECT_EQ(
      st[1],
      "SELECT `id`, `name`, `token_hash`, `token_prefix`, `user_id`, `user_role`, `created_at`, "
      "`last_used_at`, `revoked_at` FROM `mcp_tokens` WHERE `id` = ?");
  Clear();
  // Exec still issues the re-read: two statements, the UPDATE and then the SELECT, as with Save.
  ASSERT_TRUE(
      client_->MCPToken.UpdateOneID(t.ID).SetLastUsedAt(core::Time::Now()).Exec(ctx_).has_value());
  EXPECT_EQ(Statements()[0], "UPDATE `mcp_tokens` SET `last_used_at` = ? WHERE `id` = ?");
  EXPECT_EQ(Statements().size(), 2u);
  // Exec reports a missing row in the same way Save does.
  auto gone =
      client_->MCPToken.UpdateOneID(core::UUID::New()).SetLastUsedAt(core::Time::Now()).Exec(ctx_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "ent: mcp_token not found");
  // Nothing to write: no UPDATE, the stored record comes back.
  Clear();
  // With no field set, the UPDATE is skipped and a single SELECT returns the row. Both times set
  // by the earlier calls come back.
  auto same = client_->MCPToken.UpdateOneID(t.ID).Save(ctx_);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(Statements().size(), 1u);
  EXPECT_TRUE(same->LastUsedAt.has_value());
  EXPECT_TRUE(same->RevokedAt.has_value());
  // Clearing writes NULL.
  auto cleared = client_->MCPToken.UpdateOneID(t.ID).ClearRevokedAt().Save(ctx_);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->RevokedAt.has_value());
}

TEST_F(UpdateTest, NotifyConfigUpdateOne) {
  auto c = client_->NotifyConfig.Create().SetUserID("u").Save(ctx_);
  ASSERT_TRUE(c.has_value());
  Clear();
  // UpdateOne takes a loaded record and keys the update on its ID. notify_configs has no
  // updated_at, so only the four set columns appear.
  auto u = client_->NotifyConfig.UpdateOne(*c)
               .SetSendKey("SCT1")
               .SetEnabled(true)
               .SetOnSuccess(false)
               .SetOnFailure(true)
               .Save(ctx_);
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->ID, c->ID);
  EXPECT_EQ(u->UserID, "u");
  EXPECT_EQ(u->SendKey, "SCT1");
  EXPECT_TRUE(u->Enabled);
  EXPECT_FALSE(u->OnSuccess);
  auto st = Statements();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0],
            "UPDATE `notify_configs` SET `send_key` = ?, `enabled` = ?, `on_success` = ?, "
            "`on_failure` = ? WHERE `id` = ?");
  EXPECT_EQ(st[1],
            "SELECT `id`, `user_id`, `send_key`, `enabled`, `on_success`, `on_failure` FROM "
            "`notify_configs` WHERE `id` = ?");
  // The last bound argument is the record's id, for the WHERE clause.
  EXPECT_EQ(Log()[1].args.back(), entsql::Value(c->ID));
}

TEST_F(UpdateTest, AdditionsAppendsAndMany) {
  auto s = MakeSchedule("n");
  // Additions accumulate. Two AddHour(20) calls leave 40, so the stored hour was 0. The range
  // check that refuses SetHour(24) does not refuse this sum. AppendWeekDays concatenates in call
  // order, so {1} then {2,3} on an empty list gives {1,2,3}.
  auto a = client_->Schedule.UpdateOneID(s.ID)
               .AddHour(20)
               .AddHour(20)
               .AppendWeekDays({1})
               .AppendWeekDays({2, 3})
               .Save(ctx_);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->Hour, 40);
  EXPECT_EQ(a->WeekDays, (Ints{1, 2, 3}));
  MakeSchedule("m");
  // An Update with no Where touches every row, and Save returns the affected count: here both
  // schedules.
  auto n = client_->Schedule.Update().SetEnabled(false).Save(ctx_);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 2);
  // Where narrows the bulk update to the one row named m.
  auto w = client_->Schedule.Update().Where(schedule::Name("m")).SetAppTitle("x").Save(ctx_);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, 1);
  // A Where on UpdateOneID is added to the id condition. No row matches both, so the result is
  // not-found.
  auto cond = client_->Schedule.UpdateOneID(s.ID)
                  .Where(schedule::Name("other"))
                  .SetEnabled(true)
                  .Save(ctx_);
  ASSERT_FALSE(cond.has_value());
  EXPECT_TRUE(IsNotFound(cond.error()));
}

TEST_F(UpdateTest, CallerSetUpdatedAtIsKept) {
  auto s = MakeSchedule("n");
  auto when = *core::Time::ParseStored("2026-06-20 09:05:07.25 +0800 CST");
  // A caller-set UpdatedAt replaces the automatic stamp instead of being overwritten.
  auto u = client_->Schedule.UpdateOneID(s.ID).SetUpdatedAt(when).Save(ctx_);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->UpdatedAt, when);
  // Raw reads past the client. The column holds the stored text form, with fraction, offset and
  // zone name, exactly as it was parsed.
  auto rows = Raw("SELECT updated_at FROM schedules");
  EXPECT_EQ(*rows.At(0, 0).AsText(), "2026-06-20 09:05:07.25 +0800 CST");
}

}  // namespace
}  // namespace velkor::ent
