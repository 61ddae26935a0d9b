/*
 * Tests the ServerChan client. It covers the push texts per operation and outcome, and the
 * endpoint picked by key form and base_url. Against a local PushStandIn that records every
 * request, it also checks what Send posts, which keys it refuses before sending, how it judges
 * replies, its time bound, and that transport errors hide the key. PushStandIn takes the status,
 * the reply body and optionally an answer mode, and Requests() lists what it received.
 */
#include "internal/pkg/serverchan/serverchan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/pkg/serverchan/test_server.hpp"

namespace velkor::serverchan {
namespace {

using namespace std::chrono_literals;

using testing::PushStandIn;

TEST(ServerChanMessage, TextsByOperationAndOutcome) {
  struct Case {
    const char* operation;
    bool success;
    const char* title;
    const char* desp;
  };
  // Only the three exact lower-case operation names get their own wording; "Resume" differs in
  // case and "" is empty, so both get the generic texts.
  const Case cases[] = {
      {"resume", true, "应用恢复成功: 相册", "应用 **相册** 定时恢复任务执行成功"},
      {"resume", false, "应用恢复失败: 相册", "应用 **相册** 定时恢复任务执行失败"},
      {"keep_running", true, "应用保持运行成功: 相册", "应用 **相册** 保持运行任务执行成功"},
      {"keep_running", false, "应用保持运行失败: 相册", "应用 **相册** 保持运行任务执行失败"},
      {"pause", true, "应用休眠成功: 相册", "应用 **相册** 定时休眠任务执行成功"},
      {"pause", false, "应用休眠失败: 相册", "应用 **相册** 定时休眠任务执行失败"},
      {"Resume", true, "应用操作成功: 相册", "应用 **相册** 操作执行成功"},
      {"", false, "应用操作失败: 相册", "应用 **相册** 操作执行失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + (c.success ? " ok" : " failed"));
    const Message m = AppOperationMessage("相册", c.operation, c.success);
    EXPECT_EQ(m.title, c.title);
    EXPECT_EQ(m.desp, c.desp);
  }
}

TEST(ServerChanEndpoint, KeyFormChoosesTheAddress) {
  struct Case {
    const char* key;
    const char* base;
    const char* want;
  };
  // Only the lower-case "sctp" prefix picks the per-key host, so "SCTP123tABC" falls to the
  // classic form; with base_url set, a push key posts to base + "/send" while other keys keep the
  // key + ".send" path.
  const Case cases[] = {
      {"SCT12345abc", "", "https://sctapi.ftqq.com/SCT12345abc.send"},
      {"sctp123tABC", "", "https://sctp123tABC.push.ft07.com/send"},
      {"SCTP123tABC", "", "https://sctapi.ftqq.com/SCTP123tABC.send"},
      {"sctp9t1", "http://127.0.0.1:1", "http://127.0.0.1:1/send"},
      {"SCT1", "http://127.0.0.1:1", "http://127.0.0.1:1/SCT1.send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto url = Client(c.key, Options{.base_url = c.base}).Endpoint();
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(*url, c.want);
  }
}

TEST(ServerChanSend, PostsTitleAndDespToTheKeysPath) {
  PushStandIn server;
  const Options options{.base_url = server.BaseUrl()};

  auto sent = Client("SCTabc123", options).SendAppOperation("相册", "pause", false);
  ASSERT_TRUE(sent) << sent.error().Message();
  // A quote in the title and a newline in desp must survive the JSON encoding of the body.
  sent = Client("sctp42tXYZ", options).Send("t\"1", "**d**\n");
  ASSERT_TRUE(sent) << sent.error().Message();

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/SCTabc123.send");
  EXPECT_NE(requests[0].headers.find("Content-Type: application/json;charset=utf-8"),
            std::string::npos);
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body, (nlohmann::json{{"title", "应用休眠失败: 相册"},
                                  {"desp", "应用 **相册** 定时休眠任务执行失败"}}));
  // The key travels only in the path, never in the body.
  EXPECT_EQ(requests[0].body.find("SCTabc123"), std::string::npos);

  EXPECT_EQ(requests[1].target, "/send");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body),
            (nlohmann::json{{"title", "t\"1"}, {"desp", "**d**\n"}}));
}

TEST(ServerChanSend, RefusesBadKeysWithoutSending) {
  PushStandIn server(200, "{}");
  struct Case {
    const char* key;
    const char* error_start;
  };
  // Each invalid key holds a character outside ASCII letters and digits that could alter the path,
  // host, query or fragment; the last holds non-ASCII bytes.
  const Case cases[] = {
      {"", "send key is empty"},
      {"SCT1/../admin", "send key is invalid"},
      {"sctp1.evil.example#", "send key is invalid"},
      {"SCT1?x=1", "send key is invalid"},
      {"SCT 1", "send key is invalid"},
      {"SCT\xe4\xb8\xad", "send key is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto sent = Client(c.key, Options{.base_url = server.BaseUrl()}).Send("t", "d");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Message().starts_with(c.error_start)) << sent.error().Message();
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ServerChanSend, ReplyHandling) {
  struct Case {
    const char* name;
    int status;
    const char* reply;
    bool ok;
  };
  // Only whether the reply reads as one JSON value counts: the status is ignored, stream
  // extraction stops after the first value so trailing text passes, and an empty body throws.
  const Case cases[] = {
      {"service refusal in JSON counts as sent", 200, R"({"code":40001,"message":"bad key"})",
       true},
      {"non-2xx with a JSON body counts as sent", 400, R"({"code":400,"message":"x"})", true},
      {"one JSON value then trailing text", 200, "{} trailing", true},
      {"HTML error page", 502, "<html>Bad Gateway</html>", false},
      {"empty body", 200, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PushStandIn server(c.status, c.reply);
    auto sent = Client("SCT1", Options{.base_url = server.BaseUrl()}).Send("t", "d");
    EXPECT_EQ(static_cast<bool>(sent), c.ok) << core::ErrorText(sent);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(ServerChanSend, BoundedWaitForASilentService) {
  PushStandIn server(200, "{}", PushStandIn::Answer::kNone);
  const Client client("SCT1", Options{.base_url = server.BaseUrl(), .timeout = 300ms});
  const auto start = std::chrono::steady_clock::now();
  auto sent = client.Send("t", "d");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(core::ErrorKind::kDeadlineExceeded)) << sent.error().Message();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

TEST(ServerChanSend, TransportErrorsDoNotRevealTheKey) {
  // Nothing listens on port 1 of the loopback address. The second address
  // names the key in its host, as the per-user endpoint does; curl resolves
  // "*.localhost" to the loopback address itself.
  const char* bases[] = {"http://127.0.0.1:1", "http://sctp77tSECRET.localhost:1"};
  // Redact replaces each occurrence of the key in the cause's message with "***" before it is
  // returned.
  for (const char* base : bases) {
    SCOPED_TRACE(base);
    auto sent = Client("sctp77tSECRET", Options{.base_url = base}).Send("t", "d");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(core::ErrorKind::kUnavailable)) << sent.error().Message();
    EXPECT_EQ(sent.error().Message().find("SECRET"), std::string::npos) << sent.error().Message();
  }
}

// NewClient uses default options with an empty base_url, so a classic key goes to the classic
// host.
TEST(ServerChanClient, NewClientUsesTheDefaultEndpoints) {
  auto url = NewClient("SCT9").Endpoint();
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://sctapi.ftqq.com/SCT9.send");
}

}  // namespace
}  // namespace velkor::serverchan
