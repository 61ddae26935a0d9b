/*
 * Exercises the server end to end through HandleRequest, parsing each reply and comparing members
 * or whole dumped results. Most tests use the shared test server with its echo, fail and broken
 * tools. Others build their own server to compare an encoded tool with a plain one byte for byte,
 * to push arbitrary bytes through results and errors, and to check that request ids are copied
 * verbatim. Table-driven cases run under SCOPED_TRACE, so a failure names its case.
 */
#include "internal/pkg/mcp/server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "internal/pkg/core/json_string_cases.hpp"
#include "internal/pkg/mcp/test_server.hpp"

namespace velkor::mcp {
namespace {

// Every request uses id 7, and the envelope is checked here so that the tests look only at result
// or error. An empty params string stands for absent params and is sent as null.
nlohmann::json Call(const Server& server, const std::string& method, const std::string& params,
                    const core::Context& ctx = core::Context::Background()) {
  std::string reply = server.HandleRequest(
      ctx, 7, method, params.empty() ? nullptr : nlohmann::json::parse(params));
  nlohmann::json j = nlohmann::json::parse(reply);
  EXPECT_EQ(j["jsonrpc"], "2.0");
  EXPECT_EQ(j["id"], 7);
  return j;
}

TEST(Server, InitializeEchoesAKnownRevisionElseOffersTheNewest) {
  auto server = testing::MakeTestServer();
  struct Case {
    const char* params;
    const char* version;
  };
  // The table covers each supported revision, which must come back unchanged. An unknown revision,
  // a non-string version and absent params must each be answered with the newest revision.
  const Case cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":5})", "2025-11-25"},
      {"", "2025-11-25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto j = Call(*server, "initialize", c.params);
    // Both sides are dumped from nlohmann::json, whose objects keep keys sorted, so the server's
    // member order does not matter.
    EXPECT_EQ(j["result"].dump(),
              nlohmann::json::parse(
                  std::string(R"({"protocolVersion":")") + c.version +
                  R"(","capabilities":{"tools":{"listChanged":false}},)"
                  R"("serverInfo":{"name":"tester","title":"Tester","version":"1.2.3"},)"
                  R"("instructions":"Test tools."})")
                  .dump());
  }
}

TEST(Server, PingAndUnknownMethods) {
  auto server = testing::MakeTestServer();
  EXPECT_EQ(Call(*server, "ping", "")["result"], nlohmann::json::object());
  auto unknown = Call(*server, "resources/list", "{}");
  EXPECT_EQ(unknown["error"]["code"], kMethodNotFound);
  EXPECT_EQ(unknown["error"]["message"], "Method not found");
  // `[1]` is neither null nor an object, so it is refused before tools/list runs.
  EXPECT_EQ(Call(*server, "tools/list", "[1]")["error"]["code"], kInvalidParams);
}

TEST(Server, ListsToolsInOrderWithSchemasAndOnlyTheHintsSet) {
  auto server = testing::MakeTestServer();
  // The cursor is accepted, but the server never reads it; the whole list comes back in one reply.
  auto tools = Call(*server, "tools/list", R"({"cursor":"x"})")["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(tools[0]["title"], "Echo");
  EXPECT_EQ(tools[0]["description"], "Echo the text.");
  // Only the two hints the echo tool sets appear. The dump shows them in nlohmann::json's sorted
  // key order, not the server's order.
  EXPECT_EQ(tools[0]["annotations"].dump(), R"({"openWorldHint":false,"readOnlyHint":true})");
  EXPECT_EQ(tools[0]["inputSchema"]["required"], nlohmann::json::array({"text"}));
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["tags"]["items"]["type"], "integer");
  EXPECT_EQ(tools[0]["outputSchema"]["additionalProperties"], false);
  EXPECT_EQ(tools[1]["annotations"].dump(), R"({"destructiveHint":true})");
  EXPECT_FALSE(tools[2].contains("annotations"));
  EXPECT_FALSE(tools[2].contains("title"));
  // The same address on both calls shows the list text is built once and then returned by
  // reference.
  EXPECT_EQ(&server->ToolsListResult(), &server->ToolsListResult());

  // The list is fixed once served.
  auto add_late = [&] {
    // The name is new, yet the call must throw, because serving the list above sealed the
    // registry.
    server->AddTool<testing::NoInput, testing::EchoOutput>(
        Tool{.name = "late", .title = "", .description = "", .annotations = {}},
        Record<testing::NoInput>(),
        Record<testing::EchoOutput>().Field("text", &testing::EchoOutput::text),
        [](const core::Context&, const testing::NoInput&) -> core::Result<testing::EchoOutput> {
          return testing::EchoOutput{};
        });
  };
  EXPECT_THROW(add_late(), std::logic_error);
}

TEST(Server, ToolCallResults) {
  auto server = testing::MakeTestServer();
  core::Context ctx =
      core::Context::Background().WithValue(testing::kCallerKey, std::string("ann"));
  struct Case {
    const char* name;
    const char* params;
    const char* result;  // the whole result, or "" when a JSON-RPC error is expected
    int error_code;
  };
  // Failed argument checks come back as tool results with isError. An unknown tool, a non-string
  // name, missing params or a throwing tool come back as JSON-RPC errors. In the success case,
  // times 2 gives "abab", and caller comes from the context value "ann".
  const Case cases[] = {
      {"success", R"({"name":"echo","arguments":{"text":"ab","times":2}})",
       R"({"content":[{"type":"text","text":"{\"text\":\"abab\",\"caller\":\"ann\"}"}],"structuredContent":{"text":"abab","caller":"ann"}})",
       0},
      {"tool error", R"({"name":"fail","arguments":{"reason":"no \"way\""}})",
       R"({"content":[{"type":"text","text":"fail: no \"way\""}],"isError":true})", 0},
      {"missing field", R"({"name":"echo","arguments":{}})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": missing properties: [\"text\"]"}],"isError":true})",
       0},
      {"absent arguments", R"({"name":"echo"})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": missing properties: [\"text\"]"}],"isError":true})",
       0},
      {"arguments not an object", R"({"name":"echo","arguments":"text"})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": want object"}],"isError":true})",
       0},
      {"wrong type", R"({"name":"echo","arguments":{"text":"a","times":"2"}})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": \"times\": want integer"}],"isError":true})",
       0},
      {"additional", R"({"name":"echo","arguments":{"text":"a","x":1}})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": unexpected additional property \"x\""}],"isError":true})",
       0},
      {"unknown tool", R"({"name":"nope","arguments":{}})", "", kInvalidParams},
      {"name not a string", R"({"name":1})", "", kInvalidParams},
      {"no params", "", "", kInvalidParams},
      {"throwing tool", R"({"name":"broken","arguments":{}})", "", kInternalError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = Call(*server, "tools/call", c.params, ctx);
    if (c.error_code != 0) {
      EXPECT_EQ(j["error"]["code"], c.error_code) << j.dump();
      EXPECT_FALSE(j.contains("result"));
    } else {
      EXPECT_EQ(j["result"].dump(), nlohmann::json::parse(c.result).dump());
    }
  }
}

TEST(Server, AnEncodedToolAnswersTheBytesOfAPlainOneAndMaySendThemAgain) {
  using testing::EchoInput;
  using testing::EchoOutput;
  // Both tools share these static records, so their schemas and encodings are identical.
  static const auto in = Record<EchoInput>().Field("text", &EchoInput::text);
  static const auto out =
      Record<EchoOutput>().Field("text", &EchoOutput::text).Optional("caller", &EchoOutput::caller);
  // The output holds quotes, a newline, a backslash and a byte that is not UTF-8, so escaping is
  // exercised both in the structured content and in its quoted text.
  auto echo = [](const EchoInput& input) {
    // Text that needs escaping twice over, and bytes that are not UTF-8.
    return EchoOutput{.text = input.text + "\"quoted\"\n\\ \xff\u00e9", .caller = ""};
  };
  Server server(Implementation{"t", "", "1"});
  server.AddTool<EchoInput, EchoOutput>(
      Tool{.name = "plain", .title = "", .description = "", .annotations = {}}, in, out,
      [echo](const core::Context&, const EchoInput& input) -> core::Result<EchoOutput> {
        return echo(input);
      });
  // `kept` holds the first encoded result and is returned unchanged afterwards; `encoded` counts
  // how often encoding actually ran.
  std::shared_ptr<const std::string> kept;
  int encoded = 0;
  server.AddEncodedTool<EchoInput, EchoOutput>(
      Tool{.name = "encoded", .title = "", .description = "", .annotations = {}}, in, out,
      [&](const core::Context&, const EchoInput& input) -> core::Result<EncodedResult> {
        if (input.text == "fail") return core::Fail("no");
        if (kept) return EncodedResult(kept);
        ++encoded;
        EncodedResult result = EncodedResult::Of(out, echo(input));
        kept = result.Text();
        return result;
      });
  auto reply = [&](const char* tool, const char* text) {
    return server.HandleRequest(core::Context::Background(), 3, "tools/call",
                                nlohmann::json{{"name", tool}, {"arguments", {{"text", text}}}});
  };
  const std::string plain = reply("plain", "a");
  // Both encoded replies must equal the plain reply byte for byte. The second comes from `kept`,
  // as the count of 1 confirms.
  EXPECT_EQ(reply("encoded", "a"), plain);
  EXPECT_EQ(reply("encoded", "a"), plain);
  EXPECT_EQ(encoded, 1);
  // The byte that is not UTF-8 reads back as the replacement character.
  EXPECT_EQ(nlohmann::json::parse(plain)["result"]["structuredContent"]["text"],
            "a\"quoted\"\n\\ \uFFFD\u00e9");
  // The "fail" check runs before `kept` is consulted, so a failure is still reported even after a
  // result was kept.
  EXPECT_EQ(nlohmann::json::parse(reply("encoded", "fail"))["result"]["isError"], true);
  // Arguments are checked before the encoded function runs, exactly as for a plain tool.
  auto invalid = nlohmann::json::parse(server.HandleRequest(
      core::Context::Background(), 4, "tools/call",
      nlohmann::json{{"name", "encoded"}, {"arguments", nlohmann::json::object()}}));
  EXPECT_EQ(invalid["result"]["content"][0]["text"],
            "validating \"arguments\": missing properties: [\"text\"]");
}

// A tool whose texts hold any bytes at all, as texts from the store or the
// platform may: its result, its error and their quoted text stay JSON.
TEST(Server, ToolTextsOfAnyBytesStayJSON) {
  struct SayInput {
    std::int64_t index = 0;
    bool fail = false;
  };
  struct SayOutput {
    std::string text;
  };
  static const auto in =
      Record<SayInput>().Field("index", &SayInput::index).Optional("fail", &SayInput::fail);
  static const auto out = Record<SayOutput>().Field("text", &SayOutput::text);
  Server server(Implementation{"t", "", "1"}, {});
  server.AddTool<SayInput, SayOutput>(
      Tool{.name = "say", .title = "", .description = "Says an awkward text.", .annotations = {}},
      in, out, [](const core::Context&, const SayInput& in) -> core::Result<SayOutput> {
        const std::string& bytes = core::testing::AwkwardTexts().at(in.index).bytes;
        if (in.fail) return core::Fail(bytes);
        return SayOutput{bytes};
      });
  const auto& texts = core::testing::AwkwardTexts();
  // Each awkward text is sent twice, once as a result and once as an error.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].name);
    for (bool fail : {false, true}) {
      SCOPED_TRACE(fail ? "error" : "result");
      nlohmann::json params = {{"name", "say"}, {"arguments", {{"index", i}, {"fail", fail}}}};
      const std::string reply =
          server.HandleRequest(core::Context::Background(), 1, "tools/call", params);
      // Strict parsing: invalid UTF-8 or a raw control character would throw.
      const auto j = nlohmann::json::parse(reply);
      const std::string text = j["result"]["content"][0]["text"];
      if (fail) {
        EXPECT_EQ(text, texts[i].read_back);
        // Checks the exact escaped literal in the raw reply, not just that the reply parses back
        // to the same text.
        EXPECT_NE(reply.find(R"("text":)" + texts[i].literal), std::string::npos) << reply;
      } else {
        EXPECT_EQ(j["result"]["structuredContent"]["text"], texts[i].read_back);
        EXPECT_NE(reply.find(R"("structuredContent":{"text":)" + texts[i].literal),
                  std::string::npos)
            << reply;
        // The text item quotes the same bytes as structuredContent, so parsing it yields the same
        // object.
        EXPECT_EQ(nlohmann::json::parse(text), j["result"]["structuredContent"]);
      }
    }
  }
}

TEST(Server, ResponsesKeepTheRequestId) {
  auto server = testing::MakeTestServer();
  // Each id is spliced into the expected reply as the very text it was parsed from, so numbers and
  // strings, including an empty string, must come back unchanged.
  for (const char* id : {R"("abc")", "0", "-12", "18446744073709551615", "1.5", R"("")"}) {
    SCOPED_TRACE(id);
    auto reply = server->HandleRequest(core::Context::Background(), nlohmann::json::parse(id),
                                       "ping", nullptr);
    EXPECT_EQ(reply, std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{}})");
  }
}

}  // namespace
}  // namespace velkor::mcp
