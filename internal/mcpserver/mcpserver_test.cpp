/*
 * Checks the endpoint's door and its schedule input checks. The tests cover how an Authorization
 * value yields a bearer token and which admin header values count as yes. They also cover when a
 * context yields a caller, which error text NormalizeScheduleInput gives for each kind of bad
 * schedule, and what it fills in for good ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/mcpserver/internal.hpp"

namespace velkor::mcpserver::internal {
namespace {

TEST(Door, BearerToken) {
  struct Case {
    const char* header;
    const char* token;  // nullptr: none
  };
  // Only "Bearer" in any case followed by exactly one more part yields a token; outer and inner
  // white space of any kind is skipped, while a missing space ("Bearerabc") or a third part ("a
  // b") gives none.
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER  \t abc  ", "abc"},
      {"Bearer", nullptr},
      {"Bearer a b", nullptr},
      {"Basic abc", nullptr},
      {"", nullptr},
      {"abc", nullptr},
      {"Bearerabc", nullptr},
      {" Bearer\tvk_mcp_x ", "vk_mcp_x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto token = BearerToken(c.header);
    if (c.token == nullptr) {
      // The streamed message is built only when the expectation fails, that is when a token came
      // back, so it shows the unexpected token.
      EXPECT_FALSE(token) << *token;
    } else {
      EXPECT_EQ(token.value_or("<none>"), c.token);
    }
  }
}

TEST(Door, IsAdminHeader) {
  for (const char* yes : {"1", "y", "Y", "yes", " Yes ", "TRUE", "\ttrue\n"}) {
    EXPECT_TRUE(IsAdminHeader(yes)) << yes;
  }
  // A value must equal one of the yes words after trimming, so prefixes ("t"), longer words
  // ("yess") and inner spaces ("y es") are refused.
  for (const char* no : {"", "0", "no", "false", "admin", "y es", "yess", "t"}) {
    EXPECT_FALSE(IsAdminHeader(no)) << no;
  }
}

TEST(Door, PrincipalFromContext) {
  EXPECT_EQ(core::ErrorText(PrincipalFromContext(core::Context::Background())),
            "missing MCP identity");
  // A principal with an empty user id counts as none, even with the admin role.
  EXPECT_EQ(core::ErrorText(PrincipalFromContext(
                WithPrincipal(core::Context::Background(), Principal{"", "ADMIN", ""}))),
            "missing MCP identity");
  // The caller is still found after another value is layered on the context.
  auto p = PrincipalFromContext(
      WithPrincipal(core::Context::Background(), Principal{"ann", "USER", "t"}).WithValue("x", 1));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user_id, "ann");
  EXPECT_EQ(p->role, "USER");
  EXPECT_EQ(p->ticket, "t");
}

TEST(Tools, NormalizeScheduleInputAnswersEachFaultWithItsText) {
  auto timed = [] {
    return biz::ScheduleFields{.name = "n",
                               .app_id = "app",
                               .app_title = "",
                               .operation = "resume",
                               .week_days = {1},
                               .hour = 9,
                               .minute = 30,
                               .check_interval_minutes = 30};
  };
  struct Case {
    const char* name;
    biz::ScheduleFields fields;
    const char* error;
  };
  std::vector<Case> cases;
  // Each case starts from a valid timed resume schedule and changes one field, so exactly one
  // fault is expected.
  auto with = [&](const char* name, auto edit, const char* error) {
    biz::ScheduleFields f = timed();
    edit(f);
    cases.push_back({name, f, error});
  };
  // One case per fault kind; the order and ranges are the rule's own tests.
  with(
      "no app id", [](auto& f) { f.app_id = ""; }, "name, appId, and operation are required");
  with(
      "no weekday", [](auto& f) { f.week_days = {}; }, "at least one weekday is required");
  with(
      "weekday 7",
      [](auto& f) {
        f.week_days = {1, 7};
      },
      "weekDays values must be between 0 and 6");
  with(
      "hour 24", [](auto& f) { f.hour = 24; }, "hour must be between 0 and 23");
  with(
      "minute 60", [](auto& f) { f.minute = 60; }, "minute must be between 0 and 59");
  with(
      "interval 1441",
      [](auto& f) { f.operation = "keep_running", f.check_interval_minutes = 1441; },
      "checkIntervalMinutes must be between 1 and 1440");
  with(
      "Resume", [](auto& f) { f.operation = "Resume"; },
      "operation must be 'resume', 'pause', or 'keep_running'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::ErrorText(NormalizeScheduleInput(c.fields)), c.error);
  }

  // A valid resume schedule with no title gets the app id "app" as its title, and its interval of
  // 30 comes back as 5.
  auto normalized = NormalizeScheduleInput(timed());
  ASSERT_TRUE(normalized);
  EXPECT_EQ(normalized->app_title, "app");
  EXPECT_EQ(normalized->check_interval_minutes, 5);

  // For keep_running, a given title is kept, the weekdays are cleared, hour and minute become 0
  // and an interval of 0 becomes 5.
  biz::ScheduleFields keep = timed();
  keep.operation = "keep_running";
  keep.week_days = {1, 2};
  keep.app_title = "Title";
  keep.check_interval_minutes = 0;
  normalized = NormalizeScheduleInput(keep);
  ASSERT_TRUE(normalized);
  EXPECT_EQ(normalized->app_title, "Title");
  EXPECT_TRUE(normalized->week_days.empty());
  EXPECT_EQ(normalized->hour, 0);
  EXPECT_EQ(normalized->minute, 0);
  EXPECT_EQ(normalized->check_interval_minutes, 5);
}

}  // namespace
}  // namespace velkor::mcpserver::internal
