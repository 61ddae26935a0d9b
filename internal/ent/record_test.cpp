/*
 * Tests the record helpers through the generated record types and AssignValues: the text and JSON
 * forms, the scanning of stored values into fields, and the strict decoding of the weekday list.
 * One test checks that the fast reader of the plain list form agrees with nlohmann's DOM parser on
 * every listed text. Each scan case runs on both a read-only and a mutable row, so the copying and
 * the moving ScanInto overloads must give the same record. The rest covers column checks,
 * validators, defaults and error kinds, and uses a store fixture to show that stored times with
 * and without a monotonic suffix read the same.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "internal/ent/client.hpp"
#include "internal/ent/test_util.hpp"

namespace velkor::ent {
namespace {

// Unwraps with value(), so only a parseable stored time text may be passed.
core::Time At(const char* text) { return core::Time::ParseStored(text).value(); }

// String lists every column in table order with zero values included (app_title=, hour=0), while
// JSON drops the zeros; the first expectation also shows that an empty list prints as "[]".
TEST(RecordTest, TextForms) {
  Schedule s;
  s.ID = core::UUID::Parse("3f1c2b7e-0d4a-4e8b-9c6d-1a2b3c4d5e6f").value();
  s.Name = "night";
  s.AppID = "app";
  s.Operation = schedule::OperationPause;
  s.WeekDays = Ints{};
  s.CheckIntervalMinutes = 5;
  s.Enabled = true;
  s.Creator = "u";
  s.CreatedAt = At("2026-06-06 09:05:07 +0800 CST");
  s.UpdatedAt = s.CreatedAt;
  // Times print without a zone in String but keep their +08:00 offset in JSON.
  EXPECT_EQ(
      s.String(),
      "Schedule(id=3f1c2b7e-0d4a-4e8b-9c6d-1a2b3c4d5e6f, name=night, app_id=app, app_title=, "
      "operation=pause, week_days=[], hour=0, minute=0, check_interval_minutes=5, enabled=true, "
      "creator=u, created_at=Sat Jun  6 09:05:07 2026, updated_at=Sat Jun  6 09:05:07 2026)");
  // The same list is "[1 3]" in the text form and [1,3] in JSON.
  s.WeekDays = Ints{1, 3};
  EXPECT_THAT(s.String(), ::testing::HasSubstr("week_days=[1 3],"));
  EXPECT_EQ(
      s.JSON(),
      "{\"id\":\"3f1c2b7e-0d4a-4e8b-9c6d-1a2b3c4d5e6f\",\"name\":\"night\",\"app_id\":\"app\","
      "\"operation\":\"pause\",\"week_days\":[1,3],\"check_interval_minutes\":5,"
      "\"enabled\":true,\"creator\":\"u\",\"created_at\":\"2026-06-06T09:05:07+08:00\","
      "\"updated_at\":\"2026-06-06T09:05:07+08:00\"}");

  // token_hash is sensitive, so it is hidden in String and absent from JSON; the ", , " is the
  // empty slot that the unset optional column between created_at and revoked_at leaves.
  MCPToken t;
  t.ID = s.ID;
  t.Name = "n";
  t.TokenHash = "secret";
  t.TokenPrefix = "p";
  t.UserID = "u";
  t.UserRole = "USER";
  t.CreatedAt = s.CreatedAt;
  t.RevokedAt = s.CreatedAt;
  EXPECT_EQ(t.String(),
            "MCPToken(id=3f1c2b7e-0d4a-4e8b-9c6d-1a2b3c4d5e6f, name=n, token_hash=<sensitive>, "
            "token_prefix=p, user_id=u, user_role=USER, created_at=Sat Jun  6 09:05:07 2026, , "
            "revoked_at=Sat Jun  6 09:05:07 2026)");
  EXPECT_EQ(t.JSON().find("secret"), std::string::npos);

  // The unset id shows as 0 in String but is left out of JSON, like the false flags and the
  // sensitive send_key.
  NotifyConfig n;
  n.UserID = "u";
  n.SendKey = "k";
  EXPECT_EQ(n.String(),
            "NotifyConfig(id=0, user_id=u, send_key=<sensitive>, enabled=false, on_success=false, "
            "on_failure=false)");
  EXPECT_EQ(n.JSON(), "{\"user_id\":\"u\"}");
}

// Reads only week_days through a one-column map: an empty list becomes an empty Ints, while
// "null", an empty blob and NULL leave the field absent.
TEST(RecordTest, AssignValues) {
  const auto& t = internal::TableAt(ScheduleTraits::kIndex);
  struct Case {
    const char* name;
    entsql::Value stored;
    std::optional<Ints> want;
  };
  const Case cases[] = {
      {"empty list", entsql::Value::Bytes("[]"), Ints{}},
      {"null text", entsql::Value::Bytes("null"), std::nullopt},
      {"empty blob", entsql::Value::Bytes(""), std::nullopt},
      {"NULL", entsql::Value(), std::nullopt},
      {"two days", entsql::Value::Bytes("[0,6]"), Ints{0, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s;
    std::vector<std::string> cols = {"week_days"};
    auto ok =
        internal::AssignValues<ScheduleTraits>(s, cols, internal::ColumnMap(t, cols), &c.stored, 1);
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    EXPECT_EQ(s.WeekDays, c.want);
  }
  Schedule s;
  std::vector<std::string> cols = {"name", "app_id"};
  entsql::Value one("x");
  // One value for two columns fails on the count before any field is read.
  auto mismatch =
      internal::AssignValues<ScheduleTraits>(s, cols, internal::ColumnMap(t, cols), &one, 1);
  EXPECT_EQ(mismatch.error().Message(), "mismatch number of scan values: 1 != 2");
  entsql::Value number(std::int64_t{3});
  std::vector<std::string> name = {"name"};
  // An integer given for a text column gets the type message.
  auto wrong =
      internal::AssignValues<ScheduleTraits>(s, name, internal::ColumnMap(t, name), &number, 1);
  EXPECT_EQ(wrong.error().Message(), "unexpected type int64 for field name");
  entsql::Value junk = entsql::Value::Bytes("[1,");
  std::vector<std::string> days = {"week_days"};
  // "[1," is a syntax error; only the prefix is fixed, and the rest is the parser's own message.
  auto undecodable =
      internal::AssignValues<ScheduleTraits>(s, days, internal::ColumnMap(t, days), &junk, 1);
  EXPECT_THAT(undecodable.error().Message(), ::testing::StartsWith("unmarshal field week_days: "));
}

// A stored weekday list is decoded strictly: a number that is not written
// as an integer, or does not fit in 64 bits, fails the read instead of
// becoming another day.
TEST(RecordTest, WeekDaysDecodeStrictly) {
  const auto& t = internal::TableAt(ScheduleTraits::kIndex);
  const std::vector<std::string> cols = {"week_days"};
  const auto map = internal::ColumnMap(t, cols);
  struct Case {
    const char* stored;
    std::optional<Ints> want;  // when error is nullptr
    const char* error;         // the text after "unmarshal field week_days: "
  };
  // The cases cover each message path of IntsReader: a fraction or exponent, unsigned overflow,
  // lexer-float overflow of either sign, a wrong element kind, and a top value that is not a list.
  const Case cases[] = {
      {"[1,3,5]", Ints{1, 3, 5}, nullptr},
      {" [ 1 , -0 ] ", Ints{1, 0}, nullptr},
      {" null ", std::nullopt, nullptr},
      {"[9223372036854775807,-9223372036854775808]",
       Ints{9223372036854775807, std::numeric_limits<std::int64_t>::min()}, nullptr},
      {"[1.5]", std::nullopt, "cannot unmarshal number 1.5 into a 64-bit integer"},
      {"[1.0]", std::nullopt, "cannot unmarshal number 1.0 into a 64-bit integer"},
      {"[1e2]", std::nullopt, "cannot unmarshal number 1e2 into a 64-bit integer"},
      {"[2, 1E0]", std::nullopt, "cannot unmarshal number 1E0 into a 64-bit integer"},
      {"[-1.5e-3]", std::nullopt, "cannot unmarshal number -1.5e-3 into a 64-bit integer"},
      {"[9223372036854775808]", std::nullopt,
       "number 9223372036854775808 overflows a 64-bit integer"},
      {"[9999999999999999999]", std::nullopt,
       "number 9999999999999999999 overflows a 64-bit integer"},
      {"[-9223372036854775809]", std::nullopt,
       "number -9223372036854775809 overflows a 64-bit integer"},
      {"[123456789012345678901234567890]", std::nullopt,
       "number 123456789012345678901234567890 overflows a 64-bit integer"},
      {"[\"1\"]", std::nullopt, "cannot unmarshal string into a 64-bit integer"},
      {"[null]", std::nullopt, "cannot unmarshal null into a 64-bit integer"},
      {"[[1]]", std::nullopt, "cannot unmarshal array into a 64-bit integer"},
      {"[true]", std::nullopt, "cannot unmarshal bool into a 64-bit integer"},
      {"{\"a\":1}", std::nullopt, "cannot unmarshal object into a list of 64-bit integers"},
      {"3", std::nullopt, "cannot unmarshal number into a list of 64-bit integers"},
      {"1.5", std::nullopt, "cannot unmarshal number into a list of 64-bit integers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // The value is passed once as const and once as mutable, so both the copying and the moving
    // ScanInto overloads are checked.
    for (bool movable : {false, true}) {
      SCOPED_TRACE(movable ? "mutable row" : "read-only row");
      Schedule s;
      entsql::Value v = entsql::Value::Bytes(c.stored);
      const entsql::Value& read_only = v;
      auto ok = movable ? internal::AssignValues<ScheduleTraits>(s, cols, map, &v, 1)
                        : internal::AssignValues<ScheduleTraits>(s, cols, map, &read_only, 1);
      if (c.error == nullptr) {
        ASSERT_TRUE(ok.has_value()) << ok.error().Message();
        EXPECT_EQ(s.WeekDays, c.want);
      } else {
        ASSERT_FALSE(ok.has_value());
        EXPECT_EQ(ok.error().Message(), std::string("unmarshal field week_days: ") + c.error);
      }
    }
  }
}

// The store's own "[1,3,5]" is read without the JSON decoder; every text
// must still come out as the general decoder reads it (or fail where it
// fails).
TEST(RecordTest, WeekDaysReadAsTheJSONDecoderReadsThem) {
  const auto& t = internal::TableAt(ScheduleTraits::kIndex);
  const std::vector<std::string> cols = {"week_days"};
  const auto map = internal::ColumnMap(t, cols);
  // Plain texts for the fast path are mixed with near misses (blanks, a leading zero, a trailing
  // comma, "+1", a 20-digit unsigned number) that must fall back and still match the reference.
  const char* texts[] = {"[1,3,5]",
                         "[0]",
                         "[-1,0,7]",
                         "[]",
                         "[ 1, 2 ]",
                         "[1] ",
                         "[1.0,2]",
                         "[1e2]",
                         "[01]",
                         "[-0]",
                         "[1,]",
                         "[,1]",
                         "[-]",
                         "[1,2",
                         "1",
                         "[\"1\"]",
                         "[999999999999999999]",
                         "[9223372036854775807]",
                         "[-9223372036854775808]",
                         "[18446744073709551615]",
                         "[1,,2]",
                         "[+1]"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The reference: JSON null, or an array whose every element the JSON
    // reader took for an integer within 64 bits.
    std::optional<Ints> want;
    bool decodable = true;
    // The DOM parse throws on syntax errors such as "[01]" or "[1,]", and that makes the text
    // undecodable.
    try {
      auto j = nlohmann::json::parse(text);
      if (j.is_array()) {
        want.emplace();
        for (const auto& e : j) {
          // An unsigned element counts only up to the int64 maximum, so 18446744073709551615 makes
          // the list undecodable, just as IntsReader refuses it.
          const bool fits = e.is_number_integer() &&
                            (!e.is_number_unsigned() ||
                             e.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max());
          if (!fits) decodable = false;
          if (fits) want->push_back(e.get<std::int64_t>());
        }
      } else if (!j.is_null()) {
        decodable = false;
      }
    } catch (const std::exception&) {
      decodable = false;
    }
    for (bool movable : {false, true}) {
      SCOPED_TRACE(movable ? "mutable row" : "read-only row");
      Schedule s;
      entsql::Value v = entsql::Value::Bytes(text);
      const entsql::Value& read_only = v;
      auto ok = movable ? internal::AssignValues<ScheduleTraits>(s, cols, map, &v, 1)
                        : internal::AssignValues<ScheduleTraits>(s, cols, map, &read_only, 1);
      // Only success has to match here; the error texts are checked in WeekDaysDecodeStrictly.
      ASSERT_EQ(ok.has_value(), decodable) << (ok ? "" : ok.error().Message());
      if (decodable) {
        EXPECT_EQ(s.WeekDays, want);
      }
    }
  }
}

// A row the driver hands over may be moved from: the record must get the
// same fields as from a read-only row, in table order or any other.
TEST(RecordTest, AssignValuesFromAMutableRowMatchesTheReadOnlyOne) {
  const auto& t = internal::TableAt(ScheduleTraits::kIndex);
  const core::UUID id = core::UUID::New();
  const core::Time at = core::Time::ParseStored("2026-06-20 09:05:07.25 +0800 CST").value();
  const std::string long_name(64, 'n');
  const std::vector<std::string> all = t.ColumnNames();
  // Follows table column order: the id as text (read through AsUUID), week_days as a blob, and
  // enabled as 1 (read as true).
  const entsql::Args row = {
      entsql::Value(id.String()), entsql::Value(long_name), entsql::Value("app"),
      entsql::Value(""),          entsql::Value("resume"),  entsql::Value::Bytes("[2,4]"),
      entsql::Value(7),           entsql::Value(30),        entsql::Value(5),
      entsql::Value(1),           entsql::Value("creator"), entsql::Value(at),
      entsql::Value(at)};
  // "total" is not a Schedule column, so ColumnMap gives -1 for it; comparing select_values_
  // checks that both paths keep the same selected values.
  const std::vector<std::string> shuffled = {"name", "total", "id", "updated_at"};
  const entsql::Args shuffled_row = {entsql::Value(long_name), entsql::Value(3),
                                     entsql::Value(id.String()), entsql::Value(at)};
  struct Case {
    const char* name;
    const std::vector<std::string>& cols;
    const entsql::Args& values;
  };
  const Case cases[] = {{"table order", all, row}, {"other order", shuffled, shuffled_row}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto map = internal::ColumnMap(t, c.cols);
    Schedule copied, moved;
    ASSERT_TRUE(internal::AssignValues<ScheduleTraits>(copied, c.cols, map, c.values.data(),
                                                       c.values.size())
                    .has_value());
    // AssignValues may move from this copy, since c.values is const.
    entsql::Args scratch = c.values;
    ASSERT_TRUE(
        internal::AssignValues<ScheduleTraits>(moved, c.cols, map, scratch.data(), scratch.size())
            .has_value());
    EXPECT_EQ(moved.String(), copied.String());
    EXPECT_EQ(moved.ID, id);
    EXPECT_EQ(moved.Name, long_name);
    // The zone abbreviation must survive the move of the time value.
    EXPECT_EQ(moved.UpdatedAt.Abbreviation(), "CST");
    EXPECT_EQ(moved.select_values_, copied.select_values_);
  }
  Schedule s;
  entsql::Args wrong = row;
  // Index 9 is enabled in table order, and text is refused for a bool column.
  wrong[9] = entsql::Value("yes");
  auto bad = internal::AssignValues<ScheduleTraits>(s, all, internal::ColumnMap(t, all),
                                                    wrong.data(), wrong.size());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unexpected type string for field enabled");
}

// CheckColumn yields an error only for an unknown column or an unknown table, each with its own
// message; ValidColumn is case-sensitive, so "Name" fails.
TEST(RecordTest, ColumnChecks) {
  EXPECT_FALSE(internal::CheckColumn("schedules", "created_at").has_value());
  EXPECT_EQ(internal::CheckColumn("schedules", "owner")->Message(),
            "unknown column \"owner\" for table \"schedules\"");
  EXPECT_EQ(internal::CheckColumn("users", "id")->Message(), "unknown table \"users\"");
  EXPECT_TRUE(schedule::ValidColumn("check_interval_minutes"));
  EXPECT_FALSE(schedule::ValidColumn("Name"));
  EXPECT_TRUE(mcptoken::ValidColumn("revoked_at"));
  EXPECT_FALSE(notifyconfig::ValidColumn("creator"));
  EXPECT_TRUE(schedule::OperationValidator(schedule::OperationKeepRunning).has_value());
  EXPECT_EQ(schedule::HourValidator(24).error().Message(), "value out of range");
  EXPECT_EQ(mcptoken::TokenHashValidator("").error().Message(),
            "value is less than the required length");
  EXPECT_EQ(schedule::DefaultCheckIntervalMinutes(), 5);
  EXPECT_EQ(mcptoken::DefaultUserRole(), "USER");
  EXPECT_TRUE(notifyconfig::DefaultOnFailure());
  EXPECT_FALSE(schedule::DefaultID().IsNil());
  EXPECT_EQ(schedule::DefaultOperation.String(), "pause");
  // The invalid value is quoted with its inner quote escaped.
  EXPECT_EQ(schedule::OperationValidator(schedule::Operation("a\"b")).error().Message(),
            "schedule: invalid enum value for operation field: \"a\\\"b\"");
}

TEST(ErrorTest, Kinds) {
  auto nf = NotFoundError("schedule");
  // IsNotFound still matches after the error has been wrapped with a prefix.
  EXPECT_TRUE(IsNotFound(core::Error::WithPrefix("get schedule: ", nf)));
  EXPECT_FALSE(IsNotFound(NotSingularError("schedule")));
  EXPECT_EQ(NotSingularError("mcp_token").Message(), "ent: mcp_token not singular");
  // The constraint error keeps the driver's error as its cause.
  auto ce = ConstraintError("UNIQUE constraint failed: x", core::Error("db"));
  EXPECT_EQ(ce.Message(), "ent: constraint failed: UNIQUE constraint failed: x");
  EXPECT_EQ(ce.Cause()->Message(), "db");
}

class StoredTimeTest : public testing::StoreTest {};

TEST_F(StoredTimeTest, WithAndWithoutMonotonicPartReadTheSame) {
  const char* texts[] = {"2026-06-20 09:05:07.25 +0800 CST m=+12.000000500",
                         "2026-06-20 09:05:07.25 +0800 CST"};
  for (const char* text : texts) {
    // RawExec writes the text exactly as given, so one row carries the monotonic "m=+..." suffix
    // and the other does not.
    RawExec(
        "INSERT INTO mcp_tokens (id, name, token_hash, token_prefix, user_id, created_at) VALUES "
        "(?, "
        "'n', ?, 'p', 'u', ?)",
        {entsql::Value(core::UUID::New()), entsql::Value(text), entsql::Value(text)});
  }
  auto all = client_->MCPToken.Query().All(ctx_);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  // Both rows read as the same time, and RFC3339Nano keeps the .25 fraction and the +08:00 offset.
  EXPECT_EQ((*all)[0].CreatedAt, (*all)[1].CreatedAt);
  EXPECT_EQ((*all)[0].CreatedAt.RFC3339Nano(), "2026-06-20T09:05:07.25+08:00");
  // A stored time that does not parse fails the whole query.
  RawExec("UPDATE mcp_tokens SET created_at = 'not a time'");
  EXPECT_FALSE(client_->MCPToken.Query().All(ctx_).has_value());
}

}  // namespace
}  // namespace velkor::ent
