/*
 * Tests the stateless MCP HTTP handler against a test server. A table of requests checks the
 * status and JSON-RPC error code that each branch of ServeHTTP picks. A second table probes
 * httpx::ParseJSON's nesting and value bounds exactly at their edge and one step past. Two more
 * tests check exact refusal bodies and that a tool call sees the context given to ServeHTTP. Each
 * test builds its own handler, and Post yields a request that passes every header check unless
 * headers are given.
 */
#include "internal/pkg/mcp/transport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "internal/pkg/httpx/json.hpp"
#include "internal/pkg/mcp/test_server.hpp"

namespace velkor::mcp {
namespace {

// A request with an integer id; ping answers with an empty result, as the exact body expected in
// the bounds test shows.
constexpr char kPing[] = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// Headers passed by a caller replace both defaults, so a case drops a header simply by leaving it
// out of its list.
httpx::Request Post(std::string body, std::vector<std::pair<std::string, std::string>> headers = {
                                          {"Accept", "application/json, text/event-stream"},
                                          {"Content-Type", "application/json"}}) {
  httpx::Request r;
  r.method = "POST";
  r.target = r.path = r.raw_path = "/mcp";
  // Add rather than Set, so a repeated name becomes separate fields, which the split Accept case
  // relies on.
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  r.body = std::move(body);
  return r;
}

TEST(StreamableHTTPHandler, ProtocolTable) {
  StreamableHTTPHandler handler(testing::MakeTestServer());
  const std::string accept_both = "application/json, text/event-stream";
  struct Case {
    const char* name;
    httpx::Request request;
    int status;
    int code;  // JSON-RPC error code of the body; 0: a result (or no body)
  };
  // The same valid ping under another HTTP method; the method check runs before every other, so
  // these get 405 whatever their headers.
  auto with_method = [&](const char* method) {
    httpx::Request r = Post(kPing);
    r.method = method;
    return r;
  };
  std::vector<Case> cases;
  cases.push_back({"request", Post(kPing), 200, 0});
  cases.push_back({"string id", Post(R"({"jsonrpc":"2.0","id":"x","method":"ping"})"), 200, 0});
  cases.push_back(
      {"notification", Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), 202, 0});
  cases.push_back(
      {"cancellation",
       Post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"),
       202, 0});
  // With no method, a valid id and either result or error, the message is taken as a response to
  // the server and acknowledged with 202 and no body.
  cases.push_back({"a response", Post(R"({"jsonrpc":"2.0","id":3,"result":{}})"), 202, 0});
  cases.push_back({"an error response",
                   Post(R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"x"}})"), 202, 0});
  // An unknown method passes every transport check, so the status is 200 and the error comes from
  // the server's answer inside the body.
  cases.push_back({"unknown method", Post(R"({"jsonrpc":"2.0","id":1,"method":"nope"})"), 200,
                   kMethodNotFound});
  cases.push_back({"GET", with_method("GET"), 405, kTransportError});
  cases.push_back({"DELETE", with_method("DELETE"), 405, kTransportError});
  cases.push_back({"PUT", with_method("PUT"), 405, kTransportError});
  // With no Accept field neither flag of AcceptsBoth is set; the next two cases set only one of
  // the two.
  cases.push_back(
      {"no accept", Post(kPing, {{"Content-Type", "application/json"}}), 406, kTransportError});
  cases.push_back(
      {"json only",
       Post(kPing, {{"Accept", "application/json"}, {"Content-Type", "application/json"}}), 406,
       kTransportError});
  cases.push_back(
      {"stream only",
       Post(kPing, {{"Accept", "text/event-stream"}, {"Content-Type", "application/json"}}), 406,
       kTransportError});
  cases.push_back(
      {"any type", Post(kPing, {{"Accept", "*/*"}, {"Content-Type", "application/json"}}), 200, 0});
  // Both Accept fields are read: MediaType drops ";q=0.9" from the first, which sets the JSON
  // flag, and the upper-case second sets the stream flag through the case-blind comparison.
  cases.push_back({"split accept fields",
                   Post(kPing, {{"Accept", "application/json;q=0.9"},
                                {"Accept", "TEXT/EVENT-STREAM"},
                                {"Content-Type", "application/json"}}),
                   200, 0});
  // MediaType drops the charset parameter, so the exact comparison with application/json still
  // holds.
  cases.push_back(
      {"charset",
       Post(kPing, {{"Accept", accept_both}, {"Content-Type", "application/json; charset=utf-8"}}),
       200, 0});
  cases.push_back({"text body",
                   Post(kPing, {{"Accept", accept_both}, {"Content-Type", "text/plain"}}), 415,
                   kTransportError});
  cases.push_back(
      {"no content type", Post(kPing, {{"Accept", accept_both}}), 415, kTransportError});
  // Each of these versions must be among kProtocolVersions for the ping to reach 200.
  for (const char* version : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    cases.push_back({version,
                     Post(kPing, {{"Accept", accept_both},
                                  {"Content-Type", "application/json"},
                                  {"MCP-Protocol-Version", version}}),
                     200, 0});
  }
  // The header name differs in case from the one the handler asks for, yet the unknown value is
  // still refused, so header lookup ignores case.
  cases.push_back({"unknown version",
                   Post(kPing, {{"Accept", accept_both},
                                {"Content-Type", "application/json"},
                                {"Mcp-Protocol-Version", "2023-01-01"}}),
                   400, kTransportError});
  // A session id is ignored, as the stateless handler keeps no sessions.
  cases.push_back({"session id ignored",
                   Post(kPing, {{"Accept", accept_both},
                                {"Content-Type", "application/json"},
                                {"Mcp-Session-Id", "whatever"}}),
                   200, 0});
  // Truncated JSON, an empty body and an invalid UTF-8 byte inside a string all fail ParseJSON and
  // get -32700.
  cases.push_back({"not JSON", Post("{\"jsonrpc\":"), 400, kParseError});
  cases.push_back({"empty body", Post(""), 400, kParseError});
  cases.push_back({"invalid UTF-8", Post("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xffng\"}"),
                   400, kParseError});
  // A batch and a scalar parse fine but are not objects, so they get -32600 rather than a parse
  // error.
  cases.push_back({"batch", Post(std::string("[") + kPing + "]"), 400, kInvalidRequest});
  cases.push_back({"scalar", Post("42"), 400, kInvalidRequest});
  cases.push_back({"no version", Post(R"({"id":1,"method":"ping"})"), 400, kInvalidRequest});
  cases.push_back(
      {"version 1.0", Post(R"({"jsonrpc":"1.0","id":1,"method":"ping"})"), 400, kInvalidRequest});
  cases.push_back({"method not a string", Post(R"({"jsonrpc":"2.0","id":1,"method":7})"), 400,
                   kInvalidRequest});
  // A present id that fails IsValidId is refused; the message is not treated as a notification.
  cases.push_back(
      {"null id", Post(R"({"jsonrpc":"2.0","id":null,"method":"ping"})"), 400, kInvalidRequest});
  cases.push_back(
      {"object id", Post(R"({"jsonrpc":"2.0","id":{},"method":"ping"})"), 400, kInvalidRequest});
  cases.push_back({"params a string",
                   Post(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"x"})"), 400,
                   kInvalidRequest});
  // Neither method nor result/error: the response shape check fails, giving -32600.
  cases.push_back(
      {"neither method nor result", Post(R"({"jsonrpc":"2.0","id":1})"), 400, kInvalidRequest});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpx::Response response;
    handler(c.request, response);
    EXPECT_EQ(response.status, c.status) << response.body;
    // A 202 carries no body, so none of the JSON checks below apply to it.
    if (c.status == 202) {
      EXPECT_EQ(response.body, "");
      continue;
    }
    EXPECT_EQ(response.headers.Get("Content-Type"), "application/json");
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << response.body;
    EXPECT_EQ(body["jsonrpc"], "2.0");
    if (c.code == 0) {
      EXPECT_TRUE(body.contains("result")) << response.body;
    } else {
      EXPECT_EQ(body["error"]["code"], c.code) << response.body;
      EXPECT_TRUE(body["error"]["message"].is_string());
    }
    if (c.status == 405) {
      EXPECT_EQ(response.headers.Get("Allow"), "POST");
    }
    // Every refusal is built with a null id, even when the message had one; only 200 answers echo
    // the request's id.
    if (c.status != 200) {
      EXPECT_TRUE(body["id"].is_null());
    }
  }
}

// The JSON-RPC envelope of a ping whose params hold "x": `value`.
std::string PingWith(const std::string& value) {
  // For example PingWith("1") yields params {"x":1}.
  return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + value + "}}";
}

TEST(StreamableHTTPHandler, BodiesBeyondTheJSONBoundsAreParseErrors) {
  StreamableHTTPHandler handler(testing::MakeTestServer());
  // For example nested_arrays(2) gives "[[]]".
  auto nested_arrays = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // For example nested_objects(2) gives {"a":{"a":1}}.
  auto nested_objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "1" + std::string(depth, '}');
  };
  // For example zeros(3) gives "[0,0,0]".
  auto zeros = [](std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
    return text + "]";
  };
  // The envelope and params are two levels, and six values with "x"'s list.
  const std::size_t deepest = httpx::kMaxJSONDepth - 2;
  const std::size_t room = httpx::kMaxJSONValues - 6;
  // ok cases sit exactly at a bound and must be answered; the others are one past it or far past
  // it. The deep batch fails as a parse error, not as a batch, because the bound is checked inside
  // ParseJSON before the object check.
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"arrays at the deepest nesting", PingWith(nested_arrays(deepest)), true},
      {"arrays one level deeper", PingWith(nested_arrays(deepest + 1)), false},
      {"objects at the deepest nesting", PingWith(nested_objects(deepest)), true},
      {"objects one level deeper", PingWith(nested_objects(deepest + 1)), false},
      {"524,000 open arrays", std::string(524000, '['), false},
      {"deep batch", "[" + nested_arrays(httpx::kMaxJSONDepth) + "]", false},
      {"a list filling the values", PingWith(zeros(room)), true},
      {"one value more", PingWith(zeros(room + 1)), false},
      {"524,000 numbers", PingWith(zeros(524000)), false},
  };
  // Within the bounds the exact empty ping result is expected; beyond them the exact parse-error
  // body with a null id.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpx::Response response;
    handler(Post(c.body), response);
    if (c.ok) {
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    } else {
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.body,
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    }
  }
}

// "nope" fails to parse, while "[]" parses as an array and is refused as an invalid request; a
// missing Accept field gives the 406 text.
TEST(StreamableHTTPHandler, RefusalTexts) {
  StreamableHTTPHandler handler(testing::MakeTestServer());
  httpx::Response parse;
  handler(Post("nope"), parse);
  EXPECT_EQ(parse.body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  httpx::Response batch;
  handler(Post("[]"), batch);
  EXPECT_EQ(batch.body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
  httpx::Response accept;
  handler(Post(kPing, {{"Content-Type", "application/json"}}), accept);
  EXPECT_NE(accept.body.find("Not Acceptable"), std::string::npos) << accept.body;
}

// The context passed to ServeHTTP, not request.context, reaches the tool: the echo tool returns
// the value stored under testing::kCallerKey beside its text argument.
TEST(StreamableHTTPHandler, ToolCallsRunUnderTheGivenContext) {
  StreamableHTTPHandler handler(testing::MakeTestServer());
  httpx::Request request = Post(
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})");
  httpx::Response response;
  handler.ServeHTTP(core::Context::Background().WithValue(testing::kCallerKey, std::string("bo")),
                    request, response);
  ASSERT_EQ(response.status, 200);
  auto body = nlohmann::json::parse(response.body);
  EXPECT_EQ(body["id"], 9);
  // dump() of an nlohmann::json object lists keys sorted, so caller precedes text; the content
  // text keeps the order the server wrote.
  EXPECT_EQ(body["result"]["structuredContent"].dump(), R"({"caller":"bo","text":"hi"})");
  EXPECT_EQ(body["result"]["content"][0]["text"], R"({"text":"hi","caller":"bo"})");
}

}  // namespace
}  // namespace velkor::mcp
