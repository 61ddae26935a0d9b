// The reply records as the writer streams them, compared byte for byte with
// the tree-based encoding they replaced (kept here as the reference), over
// texts that need every kind of escaping.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/handlers/app_handler.hpp"
#include "internal/handlers/mcp_token_handler.hpp"
#include "internal/handlers/notify_handler.hpp"
#include "internal/handlers/reply.hpp"
#include "internal/handlers/schedule_handler.hpp"
#include "internal/pkg/httpx/json_tree_encoder.hpp"

namespace velkor::handlers {
namespace {

using Tree = nlohmann::ordered_json;

// The nanoseconds are added to the whole seconds so the table can check how fractional parts are
// printed.
core::Time::Instant At(std::int64_t unix_seconds, std::int64_t nanos) {
  return core::Time::Instant(std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos));
}

// Instants of the records with the text a reply must show for each.
struct TimeCase {
  core::Time time;
  const char* text;
};

// The zero time prints as year one with Z. With offset 0 the suffix is Z. 120'000'000 ns prints as
// ".12", because trailing zeros are dropped. 1 ns keeps all nine digits, and negative or half-hour
// offsets print as -03:30.
const std::vector<TimeCase>& Times() {
  static const std::vector<TimeCase> times = {
      {core::Time(), "0001-01-01T00:00:00Z"},
      {core::Time(At(1781917507, 0), 0, "UTC"), "2026-06-20T01:05:07Z"},
      {core::Time(At(1781917507, 120'000'000), 8 * 3600, "CST"), "2026-06-20T09:05:07.12+08:00"},
      {core::Time(At(1781917507, 1), -(3 * 3600 + 1800), "NST"),
       "2026-06-19T21:35:07.000000001-03:30"},
  };
  return times;
}

// The index wraps modulo the table size. Records at i, i+1 and i+2 therefore get different table
// times whatever i is.
const core::Time& TimeAt(std::size_t i) { return Times()[i % Times().size()].time; }

// The reply text of a time taken from Times().
std::string TextOf(const core::Time& t) {
  for (const TimeCase& c : Times()) {
    // The offset is compared as well as the time, so a time equal only as an instant but with
    // another offset does not get this text.
    if (c.time == t && c.time.OffsetSeconds() == t.OffsetSeconds()) return c.text;
  }
  // The test is marked failed, but an empty text is still returned so encoding carries on.
  ADD_FAILURE() << "time outside the table";
  return {};
}

// ---------------------------------------------------------------------------
// The records as trees, as the handlers built them before the writer.

Tree TreeSchedule(const ent::Schedule& s) {
  // ordered_json keeps insertion order, so keys are assigned in exactly the order the writer emits
  // them.
  Tree j;
  j["id"] = s.ID.String();
  j["name"] = s.Name;
  j["appId"] = s.AppID;
  j["appTitle"] = s.AppTitle;
  j["operation"] = s.Operation.String();
  // weekDays is always an array, empty when unset. Duplicates and out-of-range days are kept as
  // given.
  j["weekDays"] = Tree::array();
  if (s.WeekDays) {
    for (std::int64_t day : *s.WeekDays) j["weekDays"].push_back(day);
  }
  j["hour"] = s.Hour;
  j["minute"] = s.Minute;
  j["checkIntervalMinutes"] = s.CheckIntervalMinutes;
  j["enabled"] = s.Enabled;
  j["creator"] = s.Creator;
  // Times come from the table text, so the writer's time format is checked too.
  j["createdAt"] = TextOf(s.CreatedAt);
  j["updatedAt"] = TextOf(s.UpdatedAt);
  return j;
}

Tree TreeToken(const ent::MCPToken& t) {
  Tree j;
  j["id"] = t.ID.String();
  j["name"] = t.Name;
  j["prefix"] = t.TokenPrefix;
  j["userId"] = t.UserID;
  j["userRole"] = t.UserRole;
  j["createdAt"] = TextOf(t.CreatedAt);
  // As in MCPTokenResponse, an unset timestamp leaves the key out instead of writing null.
  if (t.LastUsedAt) j["lastUsedAt"] = TextOf(*t.LastUsedAt);
  if (t.RevokedAt) j["revokedAt"] = TextOf(*t.RevokedAt);
  return j;
}

Tree TreeNotify(const std::string& send_key, bool enabled, bool on_success, bool on_failure) {
  Tree j;
  j["sendKey"] = send_key;
  j["enabled"] = enabled;
  j["onSuccess"] = on_success;
  j["onFailure"] = on_failure;
  return j;
}

Tree TreeApp(const lzcapi::AppInfo& app) {
  Tree j;
  j["appId"] = app.appid;
  // deployId is expected to repeat appid.
  j["deployId"] = app.appid;
  // A missing title falls back to appid; a missing icon or version becomes an empty string.
  j["title"] = app.title.value_or(app.appid);
  j["icon"] = app.icon.value_or("");
  j["version"] = app.version.value_or("");
  // The records below are all installed and running.
  EXPECT_EQ(app.status, lzcapi::AppStatus::kInstalled);
  EXPECT_EQ(app.instance_status, lzcapi::InstanceStatus::kRunning);
  // These strings are fixed because the two expectations above pin the enum values they stand for.
  j["status"] = "Installed";
  j["instanceStatus"] = "Status_Running";
  j["multiInstance"] = app.multi_instance;
  return j;
}

// ---------------------------------------------------------------------------

const std::vector<std::string>& AwkwardTexts() {
  // The texts are empty, plain, markup with quotes and backslash, control bytes, an embedded NUL,
  // non-ASCII text, and malformed byte sequences, including ones cut short.
  static const std::vector<std::string> texts = {
      "",
      "plain",
      "<img src=x onerror=alert(1)> & \"quoted\" \\ back",
      "\b\f\n\r\t\x01\x1f\x7f",
      std::string("nul\0byte", 8),
      "line\xE2\x80\xA8"
      "para\xE2\x80\xA9"
      "end",
      "中文 日本語 😀",
      "bad \xFF \xC0\xAF \x80 cut \xE2\x80",
      "surrogate \xED\xA0\x80 beyond \xF4\x90\x80\x80",
      "\xE2\x80\xE2\x80\xA8",
  };
  return texts;
}

template <class Write>
std::string Written(bool pretty, Write write) {
  // Each call uses a fresh writer; Finish is called on it as an rvalue to get the text.
  httpx::JSONWriter w(pretty);
  write(w);
  return std::move(w).Finish();
}

TEST(ReplyRecords, ScheduleMatchesTheTreeEncoding) {
  std::vector<ent::Schedule> list;
  for (std::size_t i = 0; i < AwkwardTexts().size(); ++i) {
    const std::string& text = AwkwardTexts()[i];
    ent::Schedule s;
    s.ID = core::UUID::New();
    s.Name = text;
    s.AppID = "app." + text;
    s.AppTitle = text + " title";
    // Operation alternates between a fixed value and the raw text, so odd operation strings are
    // encoded too.
    s.Operation = ent::schedule::Operation(i % 2 ? "keep_running" : text);
    // WeekDays cycles through unset, empty and a list with duplicates and values outside 0 to 6.
    if (i % 3 == 1) s.WeekDays = ent::Ints{};
    if (i % 3 == 2) s.WeekDays = ent::Ints{0, 6, 9, -1, 9};
    s.Hour = static_cast<std::int64_t>(i) - 3;
    // Minute alternates between the int64 extremes to check integer output at both ends.
    s.Minute = i % 2 ? INT64_MAX : INT64_MIN;
    s.CheckIntervalMinutes = 1440;
    s.Enabled = i % 2 == 0;
    s.Creator = text;
    s.CreatedAt = TimeAt(i);
    s.UpdatedAt = TimeAt(i + 1);
    list.push_back(s);
  }
  // Both compact and pretty output are checked.
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty ? "pretty" : "compact");
    Tree tree_list = Tree::array();
    for (const ent::Schedule& s : list) {
      SCOPED_TRACE(::testing::PrintToString(s.Name));
      EXPECT_EQ(Written(pretty, [&](auto& w) { WriteScheduleResponse(w, s); }),
                httpx::testing::TreeEncodeJSON(TreeSchedule(s), pretty));
      tree_list.push_back(TreeSchedule(s));
    }
    // The whole list is also written as one array, so separators and indentation between elements
    // are compared.
    EXPECT_EQ(Written(pretty,
                      [&](auto& w) {
                        w.BeginArray();
                        for (const ent::Schedule& s : list) WriteScheduleResponse(w, s);
                        w.EndArray();
                      }),
              httpx::testing::TreeEncodeJSON(tree_list, pretty));
  }
}

TEST(ReplyRecords, TokenMatchesTheTreeEncoding) {
  for (std::size_t i = 0; i < AwkwardTexts().size(); ++i) {
    const std::string& text = AwkwardTexts()[i];
    SCOPED_TRACE(::testing::PrintToString(text));
    ent::MCPToken t;
    t.ID = core::UUID::New();
    t.Name = text;
    // The hash is set but the tree never includes it, so the equality shows the writer leaves it
    // out.
    t.TokenHash = "never shown";
    t.TokenPrefix = "vk_mcp_" + text;
    t.UserID = text;
    t.UserRole = i % 2 ? "ADMIN" : text;
    t.CreatedAt = TimeAt(i);
    // With i % 2 and i % 3 the optional timestamps take every combination. i=0 has neither, i=1
    // both, i=2 only revokedAt, and i=3 only lastUsedAt.
    if (i % 2) t.LastUsedAt = TimeAt(i + 1);
    if (i % 3) t.RevokedAt = TimeAt(i + 2);
    for (bool pretty : {false, true}) {
      EXPECT_EQ(Written(pretty, [&](auto& w) { MCPTokenResponse(w, t); }),
                httpx::testing::TreeEncodeJSON(TreeToken(t), pretty));
      // The create reply nests the record under "item".
      Tree created;
      created["token"] = "vk_mcp_" + text;
      created["item"] = TreeToken(t);
      EXPECT_EQ(Written(pretty,
                        [&](auto& w) {
                          // Builds the same shape as the CreateToken reply.
                          w.BeginObject().Field("token", "vk_mcp_" + text).Key("item");
                          MCPTokenResponse(w, t);
                          w.EndObject();
                        }),
                httpx::testing::TreeEncodeJSON(created, pretty));
    }
  }
}

TEST(ReplyRecords, NotifyConfigAndAppMatchTheTreeEncoding) {
  for (std::size_t i = 0; i < AwkwardTexts().size(); ++i) {
    const std::string& text = AwkwardTexts()[i];
    SCOPED_TRACE(::testing::PrintToString(text));
    ent::NotifyConfig config;
    config.SendKey = text;
    config.Enabled = i % 2 == 0;
    // Different moduli vary the three flags independently across the texts.
    config.OnSuccess = i % 3 == 0;
    config.OnFailure = i % 2 == 1;
    lzcapi::AppInfo app;
    app.appid = text;
    app.status = lzcapi::AppStatus::kInstalled;
    app.instance_status = lzcapi::InstanceStatus::kRunning;
    app.multi_instance = i % 2 == 0;
    // The three optional app fields use moduli 2, 3 and 4, so they are set in differing
    // combinations.
    if (i % 2) app.title = text + "<t>";
    if (i % 3) app.icon = "/icon?" + text;
    if (i % 4) app.version = text;
    for (bool pretty : {false, true}) {
      EXPECT_EQ(Written(pretty, [&](auto& w) { WriteNotifyConfigResponse(w, config); }),
                httpx::testing::TreeEncodeJSON(
                    TreeNotify(config.SendKey, config.Enabled, config.OnSuccess, config.OnFailure),
                    pretty));
      EXPECT_EQ(Written(pretty, [&](auto& w) { WriteAppInfo(w, app); }),
                httpx::testing::TreeEncodeJSON(TreeApp(app), pretty));
    }
  }
  for (bool pretty : {false, true}) {
    // The default set is compared against an empty key, off, and both outcome flags on.
    EXPECT_EQ(Written(pretty, [](auto& w) { WriteDefaultNotifyConfigResponse(w); }),
              httpx::testing::TreeEncodeJSON(TreeNotify("", false, true, true), pretty));
  }
}

TEST(ReplyRecords, ErrorAndMessageBodiesMatchTheTreeEncoding) {
  for (const std::string& text : AwkwardTexts()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // A query of "pretty" or "a=1&pretty=" turns pretty output on, even with an empty value or
    // after another parameter. An empty query stays compact.
    for (const char* query : {"", "pretty", "a=1&pretty="}) {
      httpx::Request request;
      request.raw_query = query;
      const bool pretty = *query != '\0';
      httpx::Context error_context(request, nullptr);
      // ErrorReply returns a success result even though it writes a 400 reply.
      ASSERT_TRUE(httpx::ErrorReply(error_context, 400, text));
      EXPECT_EQ(error_context.MutableResponse().status, 400);
      EXPECT_EQ(error_context.MutableResponse().headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(error_context.MutableResponse().body,
                httpx::testing::TreeEncodeJSON(Tree{{"error", text}}, pretty));
      httpx::Context message_context(request, nullptr);
      // The same text must come out as {"message": text} with the same escaping.
      ASSERT_TRUE(internal::MessageReply(message_context, text));
      EXPECT_EQ(message_context.MutableResponse().body,
                httpx::testing::TreeEncodeJSON(Tree{{"message", text}}, pretty));
    }
  }
}

}  // namespace
}  // namespace velkor::handlers
