/*
 * Checks creation through the store client against the statements it sends and the rows it stores.
 * It covers defaults and stored forms, validators and required fields with the shape of their
 * errors, unique constraints, integer ids, repeated saves, delete-one, bulk create and delete, and
 * upserts. Tests read what was sent through the fixture's Log and Statements and read the table
 * directly through Raw. The validator table runs each case on a fresh default builder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ent/client.hpp"
#include "internal/ent/test_util.hpp"

namespace velkor::ent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CreateTest : public testing::StoreTest {};

TEST_F(CreateTest, BareScheduleGetsDefaults) {
  auto before = core::Time::Now();
  auto s = NewSchedule().Save(ctx_);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // The id is filled in before the insert, not left nil.
  EXPECT_FALSE(s->ID.IsNil());
  EXPECT_EQ(s->AppTitle, "");
  // Unset fields take their defaults: operation pause, hour and minute 0, check interval 5,
  // enabled true.
  EXPECT_EQ(s->Operation, schedule::OperationPause);
  // week_days defaults to a list that is present but empty.
  ASSERT_TRUE(s->WeekDays.has_value());
  EXPECT_TRUE(s->WeekDays->empty());
  EXPECT_EQ(s->Hour, 0);
  EXPECT_EQ(s->Minute, 0);
  EXPECT_EQ(s->CheckIntervalMinutes, 5);
  EXPECT_TRUE(s->Enabled);
  EXPECT_GE(s->CreatedAt, before);
  EXPECT_GE(s->UpdatedAt, s->CreatedAt);
  // Two readings of the clock, created_at first.
  EXPECT_TRUE(s->CreatedAt.Monotonic().has_value());
  EXPECT_LT(*s->CreatedAt.Monotonic(), *s->UpdatedAt.Monotonic());

  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  // Every column is listed, defaults included, and id comes last, so there are 13 placeholders and
  // args[12] is the id.
  EXPECT_EQ(log[0].query,
            "INSERT INTO `schedules` (`name`, `app_id`, `app_title`, `operation`, `week_days`, "
            "`hour`, `minute`, `check_interval_minutes`, `enabled`, `creator`, `created_at`, "
            "`updated_at`, `id`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  ASSERT_EQ(log[0].args.size(), 13u);
  // week_days is bound as bytes and arg 8 as a bool; the raw read below shows them stored as a
  // blob and as integer 1.
  EXPECT_EQ(log[0].args[4], entsql::Value::Bytes("[]"));
  EXPECT_EQ(log[0].args[8], entsql::Value(true));
  EXPECT_EQ(log[0].args[12], entsql::Value(s->ID));

  // The stored forms.
  auto rows =
      Raw("SELECT id, typeof(week_days), CAST(week_days AS TEXT), enabled, typeof(enabled), "
          "CAST(created_at AS TEXT) FROM schedules");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows.At(0, 0).AsText(), s->ID.String());
  EXPECT_EQ(*rows.At(0, 1).AsText(), "blob");
  EXPECT_EQ(*rows.At(0, 2).AsText(), "[]");
  EXPECT_EQ(*rows.At(0, 3).AsInt(), 1);
  EXPECT_EQ(*rows.At(0, 4).AsText(), "integer");
  // created_at is stored as its StoredText form, which carries the monotonic part.
  EXPECT_EQ(*rows.At(0, 5).AsText(), s->CreatedAt.StoredText());
  EXPECT_THAT(s->CreatedAt.StoredText(), HasSubstr(" m=+"));

  auto got = client_->Schedule.Get(ctx_, s->ID);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Reading the row back gives the same printed record and an equal created_at.
  EXPECT_EQ(got->String(), s->String());
  EXPECT_EQ(got->CreatedAt, s->CreatedAt);
}

TEST_F(CreateTest, FullScheduleRoundTrips) {
  auto s = client_->Schedule.Create()
               .SetName("night")
               .SetAppID("cloud.lazycat.app")
               .SetAppTitle("App")
               .SetOperation(schedule::OperationResume)
               .SetWeekDays({1, 3, 5})
               .SetHour(23)
               .SetMinute(59)
               .SetCheckIntervalMinutes(1440)
               .SetEnabled(true)
               .SetCreator("")
               .Save(ctx_);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto rows = Raw("SELECT CAST(week_days AS TEXT), creator FROM schedules");
  // The list is stored as compact JSON text, and an empty creator is accepted.
  EXPECT_EQ(*rows.At(0, 0).AsText(), "[1,3,5]");
  EXPECT_EQ(*rows.At(0, 1).AsText(), "");
  auto got = client_->Schedule.Get(ctx_, s->ID);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->WeekDays, (Ints{1, 3, 5}));
  EXPECT_EQ(got->Operation.String(), "resume");
  EXPECT_EQ(got->Hour, 23);
  EXPECT_EQ(got->Minute, 59);
  EXPECT_EQ(got->CheckIntervalMinutes, 1440);
  EXPECT_EQ(got->AppTitle, "App");
}

// One validator case: set changes a fresh default builder. A null error means the save must pass;
// otherwise the message must match and field must equal the validation error's Detail.
struct ValidatorCase {
  const char* name;
  std::function<void(ScheduleCreate&)> set;
  const char* error;  // nullptr: passes
  const char* field;
};

// The cases pin these rules. hour runs 0 to 23, minute up to 59 and the interval 1 to 1440. name
// and app_id need at least one character, so a single space passes. operation matches
// case-sensitively, so Pause fails while keep_running passes.
TEST_F(CreateTest, ScheduleValidators) {
  const ValidatorCase cases[] = {
      {"hour 23", [](ScheduleCreate& c) { c.SetHour(23); }, nullptr, ""},
      {"hour 0", [](ScheduleCreate& c) { c.SetHour(0); }, nullptr, ""},
      {"hour 24", [](ScheduleCreate& c) { c.SetHour(24); },
       "ent: validator failed for field \"Schedule.hour\": value out of range", "hour"},
      {"hour -1", [](ScheduleCreate& c) { c.SetHour(-1); },
       "ent: validator failed for field \"Schedule.hour\": value out of range", "hour"},
      {"minute 59", [](ScheduleCreate& c) { c.SetMinute(59); }, nullptr, ""},
      {"minute 60", [](ScheduleCreate& c) { c.SetMinute(60); },
       "ent: validator failed for field \"Schedule.minute\": value out of range", "minute"},
      {"interval 1", [](ScheduleCreate& c) { c.SetCheckIntervalMinutes(1); }, nullptr, ""},
      {"interval 1440", [](ScheduleCreate& c) { c.SetCheckIntervalMinutes(1440); }, nullptr, ""},
      {"interval 0", [](ScheduleCreate& c) { c.SetCheckIntervalMinutes(0); },
       "ent: validator failed for field \"Schedule.check_interval_minutes\": value out of range",
       "check_interval_minutes"},
      {"interval 1441", [](ScheduleCreate& c) { c.SetCheckIntervalMinutes(1441); },
       "ent: validator failed for field \"Schedule.check_interval_minutes\": value out of range",
       "check_interval_minutes"},
      {"empty name", [](ScheduleCreate& c) { c.SetName(""); },
       "ent: validator failed for field \"Schedule.name\": value is less than the required length",
       "name"},
      {"blank name", [](ScheduleCreate& c) { c.SetName(" "); }, nullptr, ""},
      {"empty app_id", [](ScheduleCreate& c) { c.SetAppID(""); },
       "ent: validator failed for field \"Schedule.app_id\": value is less than the required "
       "length",
       "app_id"},
      {"operation Pause", [](ScheduleCreate& c) { c.SetOperation(schedule::Operation("Pause")); },
       "ent: validator failed for field \"Schedule.operation\": schedule: invalid enum value for "
       "operation field: \"Pause\"",
       "operation"},
      {"operation start", [](ScheduleCreate& c) { c.SetOperation(schedule::Operation("start")); },
       "ent: validator failed for field \"Schedule.operation\": schedule: invalid enum value for "
       "operation field: \"start\"",
       "operation"},
      {"operation keep_running",
       [](ScheduleCreate& c) { c.SetOperation(schedule::OperationKeepRunning); }, nullptr, ""},
      {"missing name", [](ScheduleCreate& c) { c.Mutation().ResetName(); },
       "ent: missing required field \"Schedule.name\"", "name"},
      {"missing creator", [](ScheduleCreate& c) { c.Mutation().ResetCreator(); },
       "ent: missing required field \"Schedule.creator\"", "creator"},
      {"missing name before bad hour",
       [](ScheduleCreate& c) {
         // Required fields are checked before validators, so the missing name is reported and the
         // bad hour is not.
         c.Mutation().ResetName();
         c.SetHour(24);
       },
       "ent: missing required field \"Schedule.name\"", "name"},
      {"nillable hour without value", [](ScheduleCreate& c) { c.SetNillableHour(std::nullopt); },
       nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = NewSchedule();
    c.set(b);
    Clear();
    auto r = b.Save(ctx_);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(IsValidationError(r.error()));
    // Detail is the bare field name, such as hour, not Schedule.hour.
    EXPECT_EQ(r.error().Find(core::ErrorKind::kValidation)->Detail(), c.field);
    // A failing case sends no statement and leaves the change not done.
    EXPECT_TRUE(Statements().empty());
    EXPECT_FALSE(b.Mutation().done());
  }
  // Unwrapping a validator failure reaches the validator's own message.
  auto r = NewSchedule().SetHour(24).Save(ctx_);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().Cause(), nullptr);
  ASSERT_NE(r.error().Cause()->Cause(), nullptr);
  // The error chain is two deep: the outer ent error, then its cause, whose own cause carries the
  // validator's text.
  EXPECT_EQ(r.error().Cause()->Cause()->Message(), "value out of range");
}

TEST_F(CreateTest, TokenValidatorsAndConstraint) {
  const char* fields[] = {"name", "token_hash", "token_prefix", "user_id"};
  for (const char* field : fields) {
    SCOPED_TRACE(field);
    auto b = TokenCreate();
    // SetField by name with an empty string trips each field's minimum-length validator.
    ASSERT_TRUE(b.Mutation().SetField(field, std::string()).has_value());
    auto r = b.Save(ctx_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), std::string("ent: validator failed for field \"MCPToken.") +
                                       field + "\": value is less than the required length");
  }
  auto t = TokenCreate().Save(ctx_);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // user_role defaults to USER. The two optional times stay unset and are left out of the insert,
  // which has 7 columns.
  EXPECT_EQ(t->UserRole, "USER");
  EXPECT_FALSE(t->LastUsedAt.has_value());
  EXPECT_FALSE(t->RevokedAt.has_value());
  EXPECT_EQ(
      Statements().back(),
      "INSERT INTO `mcp_tokens` (`name`, `token_hash`, `token_prefix`, `user_id`, `user_role`, "
      "`created_at`, `id`) VALUES (?, ?, ?, ?, ?, ?, ?)");
  // Same user, other hash: allowed.
  auto t2 = TokenCreate("h2").Save(ctx_);
  ASSERT_TRUE(t2.has_value()) << t2.error().Message();
  // Same hash: refused by the unique index.
  auto dup = TokenCreate("h", "v").Save(ctx_);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(IsConstraintError(dup.error()));
  // A constraint error wraps the database's own message after the ent prefix and keeps it as the
  // cause.
  EXPECT_THAT(dup.error().Message(), HasSubstr("ent: constraint failed: "));
  EXPECT_THAT(dup.error().Message(), HasSubstr("UNIQUE constraint failed: mcp_tokens.token_hash"));
  ASSERT_NE(dup.error().Cause(), nullptr);
  // The refused insert added no row, so the count stays at 2.
  EXPECT_EQ(*client_->MCPToken.Query().Count(ctx_), 2);
}

TEST_F(CreateTest, NotifyConfigIds) {
  auto a = client_->NotifyConfig.Create().SetUserID("a").Save(ctx_);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  // No id is sent; RETURNING gives it back, and the first row gets 1.
  EXPECT_EQ(Statements().back(),
            "INSERT INTO `notify_configs` (`user_id`, `send_key`, `enabled`, `on_success`, "
            "`on_failure`) VALUES (?, ?, ?, ?, ?) RETURNING `id`");
  EXPECT_EQ(a->ID, 1);
  EXPECT_EQ(a->SendKey, "");
  EXPECT_FALSE(a->Enabled);
  EXPECT_TRUE(a->OnSuccess);
  EXPECT_TRUE(a->OnFailure);
  // An explicit id is stored as given.
  auto b = client_->NotifyConfig.Create().SetUserID("b").SetID(42).Save(ctx_);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->ID, 42);
  auto got = client_->NotifyConfig.Get(ctx_, 42);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->UserID, "b");
  // user_id is unique, so a second row for a is a constraint error.
  auto dup = client_->NotifyConfig.Create().SetUserID("a").Save(ctx_);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(IsConstraintError(dup.error()));
  auto missing = client_->NotifyConfig.Create().Save(ctx_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "ent: missing required field \"NotifyConfig.user_id\"");
  // Ids are never handed out twice, also after a delete.
  ASSERT_TRUE(client_->NotifyConfig.DeleteOneID(42).Exec(ctx_).has_value());
  auto c = client_->NotifyConfig.Create().SetUserID("c").Save(ctx_);
  ASSERT_TRUE(c.has_value());
  // The highest id handed out so far was 42, so the next is 43 even though row 42 was deleted.
  EXPECT_EQ(c->ID, 43);
}

TEST_F(CreateTest, SavingTwiceFailsOnTheId) {
  auto b = NewSchedule();
  auto first = b.Save(ctx_);
  ASSERT_TRUE(first.has_value());
  // A successful save marks the change done and keeps the new id in it.
  EXPECT_TRUE(b.Mutation().done());
  EXPECT_EQ(*b.Mutation().ID(), first->ID);
  // The second save sends the same id again, which collides with the stored row as a constraint
  // error.
  auto second = b.Save(ctx_);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(IsConstraintError(second.error()));
}

TEST_F(CreateTest, DeleteOne) {
  auto s = MakeSchedule("a");
  MakeSchedule("b");
  // Unlike Mutate with a delete-one change, DeleteOneID().Exec turns zero deleted rows into a
  // not-found error; nothing is removed.
  auto missing = client_->Schedule.DeleteOneID(core::UUID::New()).Exec(ctx_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "ent: schedule not found");
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(*client_->Schedule.Query().Count(ctx_), 2);
  Clear();
  ASSERT_TRUE(client_->Schedule.DeleteOneID(s.ID).Exec(ctx_).has_value());
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  // Delete-one is a single DELETE keyed by id.
  EXPECT_EQ(log[0].query, "DELETE FROM `schedules` WHERE `schedules`.`id` = ?");
  EXPECT_THAT(log[0].args, ElementsAre(entsql::Value(s.ID)));
  EXPECT_EQ(*client_->Schedule.Query().Count(ctx_), 1);
  EXPECT_TRUE(IsNotFound(client_->Schedule.Get(ctx_, s.ID)));
}

TEST_F(CreateTest, DeleteManyAndBulk) {
  // An empty bulk answers an empty list and sends no statement.
  auto none = client_->Schedule.CreateBulk({}).Save(ctx_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(Statements().empty());

  std::vector<ScheduleCreate> bad;
  bad.push_back(NewSchedule("a"));
  bad.push_back(client_->Schedule.Create().SetAppID("x").SetCreator("u"));
  bad.push_back(NewSchedule("c"));
  auto r = client_->Schedule.CreateBulk(std::move(bad)).Save(ctx_);
  ASSERT_FALSE(r.has_value());
  // One builder without a name fails the whole batch, so neither a nor c is stored.
  EXPECT_EQ(r.error().Message(), "ent: missing required field \"Schedule.name\"");
  EXPECT_EQ(*client_->Schedule.Query().Count(ctx_), 0);

  std::vector<std::string> names = {"a", "b", "c"};
  auto ok = client_->Schedule
                .MapCreateBulk(names,
                               [&](ScheduleCreate& c, std::size_t i) {
                                 // Called once per element with its index, to fill the i-th
                                 // builder.
                                 c.SetName(names[i]).SetAppID("x").SetCreator("u");
                               })
                .Save(ctx_);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[2].Name, "c");
  // A delete with no predicate removes every row and answers the count, here 3.
  auto n = client_->Schedule.Delete().Exec(ctx_);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3);

  // An argument that is not a list is refused at Save with a wrong-type error.
  auto wrong = client_->Schedule.MapCreateBulk(42, [](ScheduleCreate&, std::size_t) {}).Save(ctx_);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().Message(),
              HasSubstr("calling to ScheduleClient.MapCreateBulk with wrong type"));
}

TEST_F(CreateTest, UpsertInsertsThenUpdatesTheStoredRowInPlace) {
  auto save = [this](const std::string& key, bool enabled) {
    // Same user_id each time, so the second save conflicts and its new values replace the stored
    // ones.
    return client_->NotifyConfig.Create()
        .SetUserID("u1")
        .SetSendKey(key)
        .SetEnabled(enabled)
        .OnConflictColumns(notifyconfig::FieldUserID)
        .UpdateNewValues()
        .Save(ctx_);
  };
  auto first = save("k1", true);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = save("k2", false);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  // The second save updates the first row in place: same id, new key and enabled flag, still one
  // row.
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->SendKey, "k2");
  EXPECT_FALSE(second->Enabled);
  EXPECT_EQ(client_->NotifyConfig.GetX(ctx_, first->ID).String(), second->String());
  EXPECT_EQ(*client_->NotifyConfig.Query().Count(ctx_), 1);

  auto log = Log();
  ASSERT_GE(log.size(), 2u);
  // The upsert sets every column except the conflict column from excluded and returns the full
  // row, so the record reflects what is stored.
  EXPECT_EQ(log[1].query,
            "INSERT INTO `notify_configs` (`user_id`, `send_key`, `enabled`, `on_success`, "
            "`on_failure`) VALUES (?, ?, ?, ?, ?) ON CONFLICT (`user_id`) DO UPDATE SET "
            "`send_key` = `excluded`.`send_key`, `enabled` = `excluded`.`enabled`, `on_success` = "
            "`excluded`.`on_success`, `on_failure` = `excluded`.`on_failure` RETURNING `id`, "
            "`user_id`, `send_key`, `enabled`, `on_success`, `on_failure`");

  // An immutable column keeps its stored value; the row comes back as stored.
  auto token = [this](const std::string& name) {
    return client_->MCPToken.Create()
        .SetName(name)
        .SetTokenHash("h")
        .SetTokenPrefix("p")
        .SetUserID("u")
        .OnConflictColumns(mcptoken::FieldTokenHash)
        .UpdateNewValues()
        .Save(ctx_);
  };
  auto a = token("a");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto b = token("b");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->ID, a->ID);
  EXPECT_EQ(b->Name, "b");
  // The conflict is on token_hash: name is replaced, but created_at keeps the first save's value.
  EXPECT_EQ(b->CreatedAt, a->CreatedAt);

  auto unresolved =
      client_->NotifyConfig.Create().SetUserID("u1").OnConflictColumns("user_id").Save(ctx_);
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().Message(), "ent: missing options for NotifyConfigCreate.OnConflict");
}

}  // namespace
}  // namespace velkor::ent
