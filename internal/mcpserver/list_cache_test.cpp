// list_schedules and the bearer door on the real use cases over a SQLite
// file, through the "/mcp" handler as the web server calls it.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/biz/test_util.hpp"
#include "internal/biz/usecase.hpp"
#include "internal/mcpserver/mcpserver.hpp"
#include "internal/pkg/httpx/context.hpp"
#include "internal/pkg/httpx/server.hpp"
#include "internal/tokens/tokens.hpp"

namespace velkor::mcpserver {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Caller {
  const char* user;
  bool admin;
};

class MCPEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_.Open();
    ASSERT_TRUE(opened) << opened.error().Message();
    use_case_ = *opened;
    handler_ = NewHTTPHandler(*use_case_);
  }

  static httpx::Request MCPRequest(const httpx::Headers& identity, const json& message) {
    httpx::Request request;
    request.method = "POST";
    request.headers = identity;
    request.headers.Set("Content-Type", "application/json");
    request.headers.Set("Accept", "application/json, text/event-stream");
    request.body = message.dump();
    return request;
  }

  httpx::Response Post(const httpx::Headers& identity, const json& message) const {
    httpx::Response response;
    handler_(MCPRequest(identity, message), response);
    return response;
  }

  static httpx::Headers Ticket(const Caller& caller) {
    httpx::Headers h;
    h.Set("X-HC-USER-TICKET", "ticket");
    h.Set("X-HC-USER-ID", caller.user);
    if (caller.admin) h.Set("X-HC-USER-ROLE", "ADMIN");
    return h;
  }

  static json ToolCall(const std::string& tool, json arguments) {
    return {{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "tools/call"},
            {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
  }

  // The reply body of list_schedules.
  std::string List(const httpx::Headers& identity, bool include_all = false) const {
    json arguments = json::object();
    if (include_all) arguments["includeAll"] = true;
    httpx::Response r = Post(identity, ToolCall("list_schedules", arguments));
    EXPECT_EQ(r.status, 200) << r.BodyText();
    return r.BodyText();
  }

  // The ids a list_schedules reply lists, in its order; its text item must
  // hold the same record as its structured content.
  static std::vector<std::string> Ids(const std::string& body) {
    json reply = json::parse(body, nullptr, false);
    const json& result = reply["result"];
    EXPECT_FALSE(result.contains("isError")) << body;
    EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()),
              result["structuredContent"]);
    std::vector<std::string> ids;
    for (const json& s : result["structuredContent"]["schedules"]) ids.push_back(s["id"]);
    return ids;
  }

  std::string Create(const Caller& caller, const std::string& name) const {
    httpx::Response r =
        Post(Ticket(caller),
             ToolCall("create_schedule",
                      {{"name", name}, {"appId", "app"}, {"operation", "keep_running"}}));
    json reply = json::parse(r.body, nullptr, false);
    EXPECT_EQ(r.status, 200);
    const json* id =
        reply.is_object() ? &reply["result"]["structuredContent"]["schedule"]["id"] : nullptr;
    EXPECT_TRUE(id != nullptr && id->is_string()) << r.body;
    return id != nullptr && id->is_string() ? id->get<std::string>() : "";
  }

  biz::testing::TestStore store_{"velkor-mcp-endpoint"};
  std::shared_ptr<biz::UseCase> use_case_;
  httpx::RawHandler handler_;
};

TEST_F(MCPEndpointTest, ListSchedulesKeepsOneEncodingPerCallerFilterUntilTheStoreChanges) {
  const Caller ann{"ann", false}, bob{"bob", false}, root{"root", true};
  const std::string a1 = Create(ann, "a1");
  std::this_thread::sleep_for(2ms);
  const std::string b1 = Create(bob, "b1");
  std::this_thread::sleep_for(2ms);
  const std::string a2 = Create(ann, "a2 \"quoted\" \xc3\xa9");

  struct Case {
    const char* name;
    Caller caller;
    bool include_all;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"own", ann, false, {a2, a1}},
      {"a user asking for all sees its own", ann, true, {a2, a1}},
      {"another user", bob, false, {b1}},
      {"an admin asking for all", root, true, {a2, b1, a1}},
      {"an admin's own", root, false, {}},
  };
  std::vector<std::string> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    first.push_back(List(Ticket(c.caller), c.include_all));
    EXPECT_EQ(Ids(first.back()), c.ids);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(List(Ticket(cases[i].caller), cases[i].include_all), first[i])
        << "the same bytes again";
  }

  std::this_thread::sleep_for(2ms);
  const std::string a3 = Create(ann, "a3");
  EXPECT_EQ(Ids(List(Ticket(ann))), (std::vector<std::string>{a3, a2, a1}));
  EXPECT_EQ(Ids(List(Ticket(root), true)), (std::vector<std::string>{a3, a2, b1, a1}));
  EXPECT_EQ(List(Ticket(bob)), first[2]);
  ASSERT_TRUE(use_case_->DeleteSchedule(core::Context::Background(), *core::UUID::Parse(a2)));
  EXPECT_EQ(Ids(List(Ticket(ann), true)), (std::vector<std::string>{a3, a1}));
}

TEST_F(MCPEndpointTest, AnAcknowledgedCreateIsInEveryListThatStartsAfterIt) {
  const Caller ann{"ann", false};
  constexpr int kCreates = 40;
  std::vector<std::string> created(kCreates);
  std::atomic<int> acknowledged = 0;
  std::atomic<bool> done = false;
  std::atomic<int> lists = 0, stale = 0;

  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const int known = acknowledged.load();
        const std::vector<std::string> ids = Ids(List(Ticket(ann)));
        const std::set<std::string> listed(ids.begin(), ids.end());
        for (int i = 0; i < known; ++i) {
          if (!listed.contains(created[i])) ++stale;
        }
        ++lists;
      }
    });
  }
  for (int i = 0; i < kCreates; ++i) {
    created[i] = Create(ann, fmt::format("s{}", i));
    acknowledged.store(i + 1);
    // The writer's own next list, right after the reply.
    const std::vector<std::string> ids = Ids(List(Ticket(ann)));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(i + 1));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale, 0) << "of " << lists << " lists";
  EXPECT_GT(lists, kCreates / 2);
}

TEST_F(MCPEndpointTest, BearerCallsStampTheLastUseWithoutAWriteEach) {
  auto token = tokens::Generate();
  ASSERT_TRUE(token);
  const core::Context ctx = core::Context::Background();
  auto stored = use_case_->CreateMCPToken(ctx, "agent", tokens::Hash(*token),
                                          tokens::DisplayPrefix(*token), "ann", "USER");
  ASSERT_TRUE(stored);
  httpx::Headers bearer;
  bearer.Set("Authorization", "Bearer " + *token);
  const json ping = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};

  const std::uint64_t before = use_case_->Generation();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> refused = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (Post(bearer, ping).status != 200) ++refused;
      }
    });
  }
  for (auto& t : callers) t.join();
  const core::Time done = core::Time::Now();
  const auto seconds = (std::chrono::steady_clock::now() - start) / 1s;
  EXPECT_EQ(refused, 0);
  EXPECT_LE(use_case_->Generation() - before, static_cast<std::uint64_t>(seconds) + 2)
      << "400 calls, at most one write of the last use a second";

  auto listed = use_case_->ListMCPTokens(ctx, "ann", true);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_TRUE((*listed)[0].LastUsedAt.has_value());
  const core::Time shown = *(*listed)[0].LastUsedAt;
  EXPECT_GE(shown, stored->CreatedAt);
  EXPECT_LE(shown, done);

  // Revoked: refused at once, though the token was found in memory so far.
  ASSERT_TRUE(use_case_->RevokeMCPToken(ctx, stored->ID, "ann", "USER"));
  httpx::Response refused_reply = Post(bearer, ping);
  EXPECT_EQ(refused_reply.status, 401);
  EXPECT_EQ(refused_reply.body, "invalid bearer token\n");

  // Shutting down writes the last use.
  handler_ = nullptr;
  ASSERT_TRUE(store_.Close());
  auto reopened = store_.Open();
  ASSERT_TRUE(reopened);
  auto again = (*reopened)->ListMCPTokens(ctx, "ann", true);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  ASSERT_TRUE((*again)[0].LastUsedAt.has_value());
  EXPECT_EQ(*(*again)[0].LastUsedAt, shown);
}

// The route tried on the I/O thread answers there only what it has in
// memory, with the same bytes as a run that may block; anything else asks
// for a worker, and a write to the store sends the next list there again.
TEST_F(MCPEndpointTest, TheInlineTryAnswersOnlyFromMemoryAndElseAsksForAWorker) {
  const httpx::Handler route = NewRoute(*use_case_);
  // (whether the call asked for a worker, the reply body)
  auto run = [&](const httpx::Headers& identity, const json& message, bool may_block) {
    static const httpx::ErrorHandler errors = &httpx::Server::DefaultErrorHandler;
    httpx::Context c(MCPRequest(identity, message), &errors);
    c.SetMayBlock(may_block);
    EXPECT_TRUE(route(c));
    return std::make_pair(c.RunsOnWorker(), c.MutableResponse().BodyText());
  };
  auto try_inline = [&](const httpx::Headers& identity, const json& message) {
    return run(identity, message, false);
  };
  const Caller ann{"ann", false};
  Create(ann, "a1");
  const json list = ToolCall("list_schedules", json::object());

  EXPECT_TRUE(try_inline(Ticket(ann), list).first) << "nothing kept yet";
  auto [worker, listed] = run(Ticket(ann), list, true);
  EXPECT_FALSE(worker);
  EXPECT_EQ(Ids(listed).size(), 1u);
  EXPECT_EQ(try_inline(Ticket(ann), list), std::make_pair(false, listed));
  EXPECT_TRUE(try_inline(Ticket(ann), ToolCall("create_schedule", json::object())).first);
  EXPECT_FALSE(
      try_inline(Ticket(ann), {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}).first);

  // A token is looked up on a worker first, then found in memory.
  const core::Context ctx = core::Context::Background();
  auto token = tokens::Generate();
  ASSERT_TRUE(token);
  ASSERT_TRUE(use_case_->CreateMCPToken(ctx, "agent", tokens::Hash(*token),
                                        tokens::DisplayPrefix(*token), "ann", "USER"));
  httpx::Headers bearer;
  bearer.Set("Authorization", "Bearer " + *token);
  EXPECT_TRUE(try_inline(bearer, list).first);
  // The token's first use is written to the store soon after (a write like
  // any other); then, for a second at least, its calls find the token and
  // the list in memory.
  bool answered_inline = false;
  for (int i = 0; i < 100 && !answered_inline; ++i) {
    auto by_token = run(bearer, list, true);
    EXPECT_FALSE(by_token.first);
    answered_inline = try_inline(bearer, list) == std::make_pair(false, by_token.second);
    if (!answered_inline) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answered_inline);

  Create(ann, "a2");
  EXPECT_TRUE(try_inline(Ticket(ann), list).first) << "the store changed";
}

}  // namespace
}  // namespace velkor::mcpserver
