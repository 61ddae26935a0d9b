// Random and hostile bodies through the whole transport: whatever arrives,
// the handler answers one of its statuses with a well-formed JSON-RPC body,
// and a tool runs only with arguments that its schema accepted.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "internal/pkg/mcp/test_server.hpp"
#include "internal/pkg/mcp/transport.hpp"

namespace velkor::mcp {
namespace {

// Sends the Accept and Content-Type of a JSON POST, so each outcome in these tests depends on the
// body.
httpx::Request Post(std::string body) {
  httpx::Request r;
  r.method = "POST";
  r.headers.Add("Accept", "application/json, text/event-stream");
  r.headers.Add("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// Serves `body` and checks the reply's shape; returns the parsed body (null
// for 202).
nlohmann::json Serve(const StreamableHTTPHandler& handler, const std::string& body) {
  httpx::Response response;
  handler(Post(body), response);
  // Whatever the body, the handler may answer only 200, 202 or 400.
  EXPECT_TRUE(response.status == 200 || response.status == 202 || response.status == 400)
      << response.status;
  // 202 has an empty body and returns null, so callers skip it.
  if (response.status == 202) {
    EXPECT_EQ(response.body, "");
    return nullptr;
  }
  // With allow_exceptions false, invalid JSON gives a discarded value instead of throwing, so the
  // is_object check below reports it.
  auto reply = nlohmann::json::parse(response.body, nullptr, false);
  EXPECT_TRUE(reply.is_object()) << response.body.substr(0, 200);
  if (!reply.is_object()) return nullptr;
  EXPECT_EQ(reply["jsonrpc"], "2.0");
  // A JSON-RPC reply holds exactly one of "result" and "error".
  EXPECT_NE(reply.contains("result"), reply.contains("error")) << response.body.substr(0, 200);
  return reply;
}

// Splices `arguments` in as raw text without parsing it, so malformed arguments reach the handler
// exactly as written.
std::string CallBody(const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":)" +
         arguments + "}}";
}

TEST(Fuzz, HostileArguments) {
  StreamableHTTPHandler handler(testing::MakeTestServer());
  const std::string deep(100000, '[');
  // Wrong types, numbers beyond double or 64-bit range, fractions and negative zero, nested tags,
  // nesting 100000 deep, odd escapes and bytes, duplicate keys and trailing text.
  const std::vector<std::string> arguments = {
      R"({"text":1})",
      R"({"text":true})",
      R"({"text":{"text":"x"}})",
      R"({"text":"x","times":1e400})",
      R"({"text":"x","times":-1e400})",
      R"({"text":"x","times":99999999999999999999999999999})",
      R"({"text":"x","times":-9223372036854775809})",
      R"({"text":"x","times":1.0000000001})",
      R"({"text":"x","times":-0.0})",
      R"({"text":"x","tags":[1,2,[3]]})",
      R"({"text":"x","tags":[1e19]})",
      R"({"text":"x","tags":)" + deep + std::string(100000, ']') + "}",
      R"({"text":)" + deep + std::string(100000, ']') + "}",
      R"({"text":"\ud800"})",
      R"({"text":"\u0000"})",
      "{\"text\":\"\xc3\x28\"}",
      "{\"text\":\"\xed\xa0\x80\"}",
      "{\"text\":\"\xf4\x90\x80\x80\"}",
      "{\"te\xffxt\":\"x\"}",
      R"({"text":"x","text":"y"})",
      deep,
      "[" + deep,
      std::string(1000, '{'),
      R"({"text":"x"} trailing)",
  };
  for (const std::string& a : arguments) {
    SCOPED_TRACE(a.substr(0, 60));
    nlohmann::json reply = Serve(handler, CallBody(a));
    // Error replies and 202s are accepted as they are; only successful replies are checked
    // further.
    if (!reply.is_object() || !reply.contains("result")) continue;
    const nlohmann::json& result = reply["result"];
    // rfind(prefix, 0) == 0 tests for a prefix. A rejected call must be a schema validation
    // failure; otherwise the echo tool ran and must have returned its text as a string.
    if (result.value("isError", false)) {
      EXPECT_EQ(
          result["content"][0]["text"].get<std::string>().rfind("validating \"arguments\": ", 0),
          0u)
          << result.dump();
    } else {
      EXPECT_TRUE(result["structuredContent"]["text"].is_string());
    }
  }
  // A whole body nested past any reasonable depth.
  Serve(handler, deep);
  Serve(handler, std::string(200000, '{'));
}

// Random edits of valid messages: bytes replaced, inserted and deleted.
TEST(Fuzz, MutatedMessages) {
  StreamableHTTPHandler handler(testing::MakeTestServer());
  const std::vector<std::string> seeds = {
      CallBody(R"({"text":"hello","times":3,"tags":[1,2,3]})"),
      R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"fail","arguments":{"reason":"r"}}})",
  };
  const std::string alphabet = "{}[]\",:0123456789.eE+-truefalsnl\\u\xff\xc3\x80 ";
  // A fixed seed gives the same 4000 bodies on every run, so a failing body can be reproduced from
  // its trace.
  std::mt19937 rng(20261216);
  int answered = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string body = seeds[rng() % seeds.size()];
    // One to four edits. The empty() check keeps rng() % body.size() from dividing by zero once
    // deletions have emptied the body.
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !body.empty(); ++e) {
      std::size_t at = rng() % body.size();
      // 0 replaces a byte, 1 inserts one, and 2 deletes one.
      switch (rng() % 3) {
        case 0:
          body[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          body.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          body.erase(at, 1);
      }
    }
    SCOPED_TRACE(body);
    nlohmann::json reply = Serve(handler, body);
    // Counts replies with a result, so at least some mutated bodies must still reach a method, not
    // be rejected outright.
    if (reply.is_object() && reply.contains("result")) ++answered;
    // Stops at the first failure, so the log shows one failing body instead of thousands.
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace velkor::mcp
