/*
 * Tests the REST body decoders and the schedule check. Each fault of the shared rule is matched to
 * its client text, validation is shown to rewrite a request in place, and decoding is shown to
 * keep only well-typed values in the signed 64-bit range. Requests are built from the shared test
 * fields through Request, which fills the base part and leaves "enabled" unset. Timed gives a
 * valid timed request, and KeepRunning gives a keep-running request with the given interval.
 */
#include "internal/handlers/requests.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "internal/biz/test_util.hpp"

namespace velkor::handlers {
namespace {

using nlohmann::json;
// Literal texts as std::string, which GCC 12 does not misread (-Wrestrict) in Release.
using namespace std::string_literals;

// A request body holding `fields`, without "enabled".
ScheduleRequest Request(biz::ScheduleFields fields) {
  // Assigning through the base reference replaces only the biz::ScheduleFields part, so the
  // request's own enabled member stays nullopt.
  ScheduleRequest r;
  static_cast<biz::ScheduleFields&>(r) = std::move(fields);
  return r;
}
ScheduleRequest Timed() { return Request(biz::testing::Timed()); }
ScheduleRequest KeepRunning(std::int64_t interval) {
  return Request(biz::testing::KeepRunning(interval));
}

// The order and ranges of the checks are the rule's (internal/biz/rules_test);
// here each fault meets the REST front's own text.
TEST(ValidateScheduleRequest, AnswersEachFaultWithTheRestText) {
  struct Case {
    const char* fault;
    ScheduleRequest req;
    std::optional<std::string> want;
  };
  // Takes a valid request by value, applies one change and returns it, so each case starts from a
  // passing request and breaks one thing.
  auto with = [](ScheduleRequest r, auto change) {
    change(r);
    return r;
  };
  // "Resume" with a capital letter is refused, so the operation match is case-sensitive. The last
  // case passes because ValidateScheduleRequest asks the rule for unchecked weekday values.
  Case cases[] = {
      {"none", Timed(), std::nullopt},
      {"missing required", with(Timed(), [](auto& r) { r.app_id.clear(); }),
       "Name, appId, and operation are required"},
      {"no weekday", with(Timed(), [](auto& r) { r.week_days.clear(); }),
       "At least one weekday is required"},
      {"hour out of range", with(Timed(), [](auto& r) { r.hour = 24; }),
       "Hour must be between 0 and 23"},
      {"minute out of range", with(Timed(), [](auto& r) { r.minute = 60; }),
       "Minute must be between 0 and 59"},
      {"interval out of range", KeepRunning(1441),
       "Check interval must be between 1 and 1440 minutes"},
      {"unknown operation", with(Timed(), [](auto& r) { r.operation = "Resume"s; }),
       "Operation must be 'resume', 'pause', or 'keep_running'"},
      // The REST front takes weekday values as sent.
      {"weekday values outside 0-6",
       with(Timed(),
            [](auto& r) {
              // 9 and -1 lie outside 0-6, yet the case expects nullopt: with unchecked values,
              // only an empty weekday list is refused.
              r.week_days = {9, -1};
            }),
       std::nullopt},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(ValidateScheduleRequest(c.req), c.want);
  }
}

TEST(ValidateScheduleRequest, NormalisesTheRequestInPlace) {
  // A timed request sent with interval 30 comes back with 5. Its weekdays {3, 9, 3}, with a
  // duplicate and an out-of-range value, come back as sent, and its hour and minute are untouched.
  ScheduleRequest timed = Timed();
  timed.check_interval_minutes = 30;
  timed.week_days = {3, 9, 3};
  ASSERT_EQ(ValidateScheduleRequest(timed), std::nullopt);
  EXPECT_EQ(timed.check_interval_minutes, 5);
  EXPECT_EQ(timed.week_days, (std::vector<std::int64_t>{3, 9, 3}));
  EXPECT_EQ(timed.hour, 9);
  EXPECT_EQ(timed.minute, 30);

  // Keep-running with interval 0 passes and comes back with 5, so a zero interval is treated as
  // the default rather than as out of range. Weekdays, hour and minute are cleared to empty and 0.
  // enabled is not a schedule field, so it keeps false.
  ScheduleRequest keep = KeepRunning(0);
  keep.week_days = {1, 2};
  keep.hour = 9;
  keep.minute = 15;
  keep.enabled = false;
  ASSERT_EQ(ValidateScheduleRequest(keep), std::nullopt);
  EXPECT_TRUE(keep.week_days.empty());
  EXPECT_EQ(keep.hour, 0);
  EXPECT_EQ(keep.minute, 0);
  EXPECT_EQ(keep.check_interval_minutes, 5);
  EXPECT_EQ(keep.enabled, false);
}

TEST(DecodeScheduleRequest, ReadsEveryKey) {
  // The unknown key "other", with a fraction nested inside it, is ignored. -3 in weekDays is
  // accepted because decoding checks only type and range.
  auto req = DecodeScheduleRequest(json::parse(R"({
      "name": "Morning", "appId": "cloud.lazycat.app.a", "appTitle": "A",
      "operation": "pause", "weekDays": [1, 5, -3], "hour": 7, "minute": 45,
      "checkIntervalMinutes": 12, "enabled": false, "other": {"x": [1.5]}})"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->name, "Morning");
  EXPECT_EQ(req->app_id, "cloud.lazycat.app.a");
  EXPECT_EQ(req->app_title, "A");
  EXPECT_EQ(req->operation, "pause");
  EXPECT_EQ(req->week_days, (std::vector<std::int64_t>{1, 5, -3}));
  EXPECT_EQ(req->hour, 7);
  EXPECT_EQ(req->minute, 45);
  EXPECT_EQ(req->check_interval_minutes, 12);
  EXPECT_EQ(req->enabled, false);
}

// An empty object and one with explicit nulls must decode alike: every field keeps its zero value
// and enabled stays nullopt.
TEST(DecodeScheduleRequest, AbsentOrNullKeepsZeroValues) {
  for (const char* text : {"{}",
                           R"({"name":null,"appId":null,"weekDays":null,"hour":null,
                               "enabled":null,"checkIntervalMinutes":null})"}) {
    SCOPED_TRACE(text);
    auto req = DecodeScheduleRequest(json::parse(text));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->name, "");
    EXPECT_TRUE(req->week_days.empty());
    EXPECT_EQ(req->hour, 0);
    EXPECT_EQ(req->check_interval_minutes, 0);
    EXPECT_EQ(req->enabled, std::nullopt);
  }
  // A null inside the weekday list is read as 0 by ReadWeekDays, not refused.
  auto req = DecodeScheduleRequest(json::parse(R"({"weekDays":[null, 2]})"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->week_days, (std::vector<std::int64_t>{0, 2}));
}

TEST(DecodeScheduleRequest, RefusesWrongTypes) {
  // Refused bodies are of three kinds: top-level non-objects; wrong-typed keys; and numbers that
  // are not JSON integers. 9.0 and 1e2 count as non-integers because nlohmann stores them as
  // floats, and so do integers one past the signed 64-bit bounds, whether in a plain field or
  // inside weekDays.
  const char* bodies[] = {
      R"(null)",
      R"([])",
      R"("text")",
      R"(42)",
      R"(true)",
      R"({"name": 5})",
      R"({"appId": ["a"]})",
      R"({"operation": {}})",
      R"({"hour": 9.5})",
      R"({"hour": 9.0})",
      R"({"hour": 1e2})",
      R"({"hour": 1e30})",
      R"({"hour": "9"})",
      R"({"hour": true})",
      R"({"minute": 9223372036854775808})",
      R"({"minute": -9223372036854775809})",
      R"({"checkIntervalMinutes": 18446744073709551615})",
      R"({"checkIntervalMinutes": 5.5})",
      R"({"weekDays": 1})",
      R"({"weekDays": "1,2"})",
      R"({"weekDays": [1, 2.5]})",
      R"({"weekDays": [1, "2"]})",
      R"({"enabled": "false"})",
      R"({"enabled": 0})",
      R"({"weekDays": [9223372036854775808]})",
      R"({"weekDays": [-9223372036854775809]})",
  };
  for (const char* text : bodies) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeScheduleRequest(json::parse(text)));
  }
}

TEST(DecodeScheduleRequest, KeepsTheSigned64BitRange) {
  // The exact bounds INT64_MAX and INT64_MIN decode as sent, so the refusals above lie just one
  // past them.
  auto req = DecodeScheduleRequest(
      json::parse(R"({"hour": 9223372036854775807, "minute": -9223372036854775808})"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->hour, INT64_MAX);
  EXPECT_EQ(req->minute, INT64_MIN);
}

TEST(DecodeNotifyConfigRequest, MissingSwitchesAreFalse) {
  // The send key keeps its surrounding spaces, since decoding does not trim. Switches that are
  // absent stay false.
  auto req = DecodeNotifyConfigRequest(json::parse(R"({"sendKey":" SCT1 "})"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->send_key, " SCT1 ");
  EXPECT_FALSE(req->enabled);
  EXPECT_FALSE(req->on_success);
  EXPECT_FALSE(req->on_failure);

  req = DecodeNotifyConfigRequest(
      json::parse(R"({"sendKey":"k","enabled":true,"onSuccess":false,"onFailure":true})"));
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->enabled);
  EXPECT_FALSE(req->on_success);
  EXPECT_TRUE(req->on_failure);

  // Non-object bodies and wrong-typed values are refused here just as for schedules.
  for (const char* text :
       {R"(null)", R"([])", R"({"enabled":"yes"})", R"({"sendKey":1})", R"(1)"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeNotifyConfigRequest(json::parse(text)));
  }
}

TEST(DecodeMCPTokenCreateRequest, ReadsTheName) {
  // The extra key "x" is ignored. A null body, a non-string name and an array body are each
  // refused.
  auto req = DecodeMCPTokenCreateRequest(json::parse(R"({"name":"laptop","x":1})"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->name, "laptop");
  EXPECT_FALSE(DecodeMCPTokenCreateRequest(json(nullptr)));
  EXPECT_FALSE(DecodeMCPTokenCreateRequest(json::parse(R"({"name":false})")));
  EXPECT_FALSE(DecodeMCPTokenCreateRequest(json::parse(R"(["name"])")));
}

}  // namespace
}  // namespace velkor::handlers
