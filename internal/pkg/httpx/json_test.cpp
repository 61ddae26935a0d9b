/*
 * Tests the package's JSON from each side. JSONReader decodes bodies into a record whose defaults
 * show which fields were left alone. JSONWriter and EncodeJSON must match the tree encoder of
 * json_tree_encoder.hpp byte for byte, on fixed awkward texts and on seeded random trees.
 * ParseJSON must stop at its depth and value bounds and turn malformed text into kInvalidArgument.
 * A running server must keep replies, access lines and logger lines valid JSON for every awkward
 * text.
 */
#include "internal/pkg/httpx/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "internal/pkg/core/json_string_cases.hpp"
#include "internal/pkg/core/time.hpp"
#include "internal/pkg/core/uuid.hpp"
#include "internal/pkg/httpx/context.hpp"
#include "internal/pkg/httpx/json_tree_encoder.hpp"
#include "internal/pkg/httpx/middleware.hpp"
#include "internal/pkg/httpx/test_client.hpp"
#include "internal/pkg/httpx/test_server.hpp"

namespace velkor::httpx {
namespace {

// Each default differs from what any case writes, so a test can tell a field that was kept
// ("keep", -1, {9}, empty) from one that was set or cleared.
struct Record {
  std::string name = "keep";
  int hour = -1;
  bool enabled = false;
  std::vector<int> week_days = {9};
  std::optional<int> interval;
};

// The test bodies are well-formed JSON, so nlohmann's throwing parse is enough here. Every Field
// call runs even after a failure, and Result() reports only the first.
core::Result<void> Read(const std::string& text, Record* r) {
  nlohmann::json doc = nlohmann::json::parse(text);
  JSONReader reader(doc);
  reader.Field("name", &r->name)
      .Field("hour", &r->hour)
      .Field("enabled", &r->enabled)
      .Field("weekDays", &r->week_days)
      .Field("checkIntervalMinutes", &r->interval);
  return reader.Result();
}

TEST(JSONReader, DecodesTheWayTheBinderDoes) {
  struct Case {
    std::string name, body;
    bool ok;
    std::string want_name;
    int want_hour;
    std::vector<int> want_days;
    std::optional<int> want_interval;
  } cases[] = {
      {"all fields",
       R"({"name":"n","hour":9,"enabled":true,"weekDays":[1,2],"checkIntervalMinutes":5})",
       true,
       "n",
       9,
       {1, 2},
       5},
      {"unknown keys ignored, absent kept", R"({"other":1})", true, "keep", -1, {9}, std::nullopt},
      {"null leaves scalars, clears lists",
       R"({"name":null,"hour":null,"weekDays":null})",
       true,
       "keep",
       -1,
       {},
       std::nullopt},
      {"keys match ignoring case", R"({"NAME":"n","Hour":3})", true, "n", 3, {9}, std::nullopt},
      {"exact key wins",
       R"({"Name":"folded","name":"exact"})",
       true,
       "exact",
       -1,
       {9},
       std::nullopt},
      {"null document", "null", false, "", 0, {}, std::nullopt},
      {"big hour saturates",
       R"({"hour":99999999999})",
       true,
       "keep",
       2147483647,
       {9},
       std::nullopt},
      {"fraction into int", R"({"hour":9.5})", false, "", 0, {}, std::nullopt},
      {"whole float into int", R"({"hour":9.0})", false, "", 0, {}, std::nullopt},
      {"string into int", R"({"hour":"9"})", false, "", 0, {}, std::nullopt},
      {"number into string", R"({"name":5})", false, "", 0, {}, std::nullopt},
      {"string into bool", R"({"enabled":"true"})", false, "", 0, {}, std::nullopt},
      {"wrong element", R"({"weekDays":[1,"2"]})", false, "", 0, {}, std::nullopt},
      {"list not array", R"({"weekDays":1})", false, "", 0, {}, std::nullopt},
      {"array document", "[1]", false, "", 0, {}, std::nullopt},
      {"string document", "\"x\"", false, "", 0, {}, std::nullopt},
      {"beyond int64", R"({"hour":99999999999999999999})", false, "", 0, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    auto result = Read(c.body, &r);
    EXPECT_EQ(result.has_value(), c.ok);
    // Only a successful decode has field values worth checking.
    if (!c.ok) continue;
    EXPECT_EQ(r.name, c.want_name);
    EXPECT_EQ(r.hour, c.want_hour);
    EXPECT_EQ(r.week_days, c.want_days);
    EXPECT_EQ(r.interval, c.want_interval);
  }
}

// Texts that each hit one branch of the escaping: markup, separators,
// controls, and every kind of broken UTF-8 (bad lead, cut short, overlong,
// surrogate, beyond U+10FFFF, a good byte after a broken start).
const std::vector<std::string>& AwkwardTexts() {
  // A function-local static, built once on first use and shared by the tests that call it.
  static const std::vector<std::string> texts = {
      "",
      "plain",
      "<script>alert('x')</script> & more",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t\x01\x1f\x7f",
      std::string("nul \0 inside", 13),
      "line\xE2\x80\xA8"
      "para\xE2\x80\xA9"
      "end",
      "\xE2\x80\xA7 near the separators \xE2\x80\xAA",
      "中文 日本語 emoji \xF0\x9F\x98\x80",
      "bad lead \xFF \xC0\xAF \x80",
      "cut \xE2\x80",
      "cut \xF0\x9F\x98",
      "\xE2\x28\xA1",
      "overlong \xE0\x80\xAF \xF0\x80\x80\xAF",
      "surrogate \xED\xA0\x80 \xED\x9F\xBF",
      "beyond \xF4\x90\x80\x80 \xF4\x8F\xBF\xBF \xF5\x80",
      "\xC2",
      "\xE2\x80\xE2\x80\xA8",
  };
  return texts;
}

TEST(JSONWriter, MatchesTheTreeEncodingOnAwkwardTexts) {
  for (const std::string& text : AwkwardTexts()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    nlohmann::ordered_json tree = nlohmann::ordered_json::object();
    // Putting the text into a key as well as a value checks that keys get the same escaping as
    // strings.
    tree["key " + text] = text;
    tree["list"] = {text, 1, -2, true, nullptr};
    for (bool pretty : {false, true}) {
      // Both sides end in a newline: EncodeJSON adds one, and the tree encoder adds one after its
      // escaping pass.
      EXPECT_EQ(EncodeJSON(tree, pretty), testing::TreeEncodeJSON(tree, pretty));
      JSONWriter writer(pretty);
      // A bare string through the writer must match the tree encoding of the same string as a
      // whole document.
      writer.String(text);
      EXPECT_EQ(std::move(writer).Finish(),
                testing::TreeEncodeJSON(nlohmann::ordered_json(text), pretty));
    }
  }
}

// Random trees of random bytes, biased towards the bytes that matter, so that
// sequences no table thought of meet the two encoders too.
TEST(JSONWriter, MatchesTheTreeEncodingOnRandomTrees) {
  // The fixed seed makes every run draw the same trees, so the round number in a failure message
  // is enough to reproduce it.
  std::mt19937 rng(20261216);
  const unsigned char interesting[] = {'<',  '>',  '&',  '"',  '\\', '\n', 0x01, 0x7f, 0x80, 0x8f,
                                       0x9f, 0xa0, 0xa8, 0xa9, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe2,
                                       0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 'a',  ' '};
  auto random_text = [&] {
    // Texts are 0 to 11 bytes long. About half the bytes come from the table, and the rest are
    // uniform over all 256 values.
    std::string text(rng() % 12, '\0');
    for (char& c : text) {
      c = static_cast<char>(rng() % 2 ? interesting[rng() % sizeof interesting] : rng() % 256);
    }
    return text;
  };
  // Held in a std::function so that the lambda can call itself for nested elements.
  std::function<nlohmann::ordered_json(int)> random_value = [&](int depth) {
    // Past depth 3 only scalars are drawn (cases 0 to 3). Containers therefore nest at most four
    // deep: depths 0 to 3 may hold containers, depth 4 never does.
    switch (depth > 3 ? rng() % 4 : rng() % 6) {
      case 0:
        return nlohmann::ordered_json(random_text());
      case 1:
        // rng() yields values in [0, 2^32), so subtracting 2^31 spreads integers over [-2^31,
        // 2^31), negatives included.
        return nlohmann::ordered_json(static_cast<std::int64_t>(rng()) - (1LL << 31));
      case 2:
        return nlohmann::ordered_json(rng() % 2 == 0);
      case 3:
        return nlohmann::ordered_json();
      case 4: {
        auto list = nlohmann::ordered_json::array();
        for (unsigned n = rng() % 4; n > 0; --n) list.push_back(random_value(depth + 1));
        return list;
      }
      default: {
        auto object = nlohmann::ordered_json::object();
        // A repeated random key overwrites the earlier member, so an object can end up with fewer
        // members than drawn.
        for (unsigned n = rng() % 4; n > 0; --n) object[random_text()] = random_value(depth + 1);
        return object;
      }
    }
  };
  for (int round = 0; round < 2000; ++round) {
    const nlohmann::ordered_json tree = random_value(0);
    // ASSERT stops at the first mismatch, so one broken round does not flood the log with 2000
    // failures.
    for (bool pretty : {false, true}) {
      ASSERT_EQ(EncodeJSON(tree, pretty), testing::TreeEncodeJSON(tree, pretty))
          << "round " << round << (pretty ? " pretty" : "");
    }
  }
}

// One record covers every kind of value at once: UUID, time, empty array, empty object, the int64
// and uint64 extremes, and markup. In pretty form the empty containers still stay "[]" and "{}".
TEST(JSONWriter, WritesRecordsAsTheyAreBuilt) {
  struct Case {
    std::string name;
    bool pretty;
    std::string want;
  } cases[] = {
      {"compact", false,
       R"({"id":"00112233-4455-6677-8899-aabbccddeeff","at":"2026-06-20T09:05:07.12+08:00",)"
       R"("days":[],"none":{},"n":[-1,18446744073709551615],"t":"\u003cb\u003e"})"
       "\n"},
      {"pretty", true,
       "{\n  \"id\": \"00112233-4455-6677-8899-aabbccddeeff\",\n"
       "  \"at\": \"2026-06-20T09:05:07.12+08:00\",\n  \"days\": [],\n  \"none\": {},\n"
       "  \"n\": [\n    -1,\n    18446744073709551615\n  ],\n  \"t\": \"\\u003cb\\u003e\"\n}\n"},
  };
  auto id = core::UUID::Parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(id);
  // The parsed fraction .120 is expected back as ".12", with the trailing zero dropped.
  auto at = core::Time::ParseRFC3339("2026-06-20T09:05:07.120+08:00");
  ASSERT_TRUE(at);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSONWriter w(c.pretty);
    w.BeginObject().Field("id", *id).Field("at", *at);
    w.Key("days").BeginArray().EndArray();
    w.Key("none").BeginObject().EndObject();
    // 18446744073709551615 is 2^64-1, which must come out whole rather than as a double.
    w.Key("n").BeginArray().Int(-1).Uint(18446744073709551615ULL).EndArray();
    w.Field("t", "<b>").EndObject();
    EXPECT_EQ(std::move(w).Finish(), c.want);
  }
}

// Depth n gives n arrays nested inside each other: NestedArrays(2) is "[[]]".
std::string NestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}
// Each level is one object holding the next under "k", and the innermost holds 0. Depth n thus has
// n objects plus one number.
std::string NestedObjects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"k":)";
  return text + "0" + std::string(depth, '}');
}
// The array itself counts as a value, so Numbers(n) holds n+1 values. Numbers(kMaxJSONValues - 1)
// is exactly 4096 and is accepted; Numbers(kMaxJSONValues) holds 4097 and is refused.
std::string Numbers(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "7" : ",7";
  return text + "]";
}

// An object of `count` members, each an empty object: containers count as
// values too.
std::string Members(std::size_t count) {
  // Like Numbers, the outer object adds one: count members give count+1 values, since the keys do
  // not count.
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i)
    text += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":{}";
  return text + "}";
}

// The 524,000-bracket texts are unterminated or huge, yet they must fail on the bound and not as
// syntax errors. This shows the bounding pass stops as soon as a limit is crossed. Likewise "deep
// and then malformed" reaches level 65 before it meets the "x". The one-MiB string is accepted
// because bytes are not values.
TEST(ParseJSON, RefusesNestingAndSizeBeyondTheBoundsBeforeAnyTree) {
  const std::string deep = "JSON nested deeper than 64 levels";
  const std::string many = "JSON holds more than 4096 values";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // a prefix of the failure text; "" when accepted
  } cases[] = {
      {"arrays at the deepest nesting", NestedArrays(kMaxJSONDepth), ""},
      {"arrays one level deeper", NestedArrays(kMaxJSONDepth + 1), deep},
      {"objects at the deepest nesting", NestedObjects(kMaxJSONDepth), ""},
      {"objects one level deeper", NestedObjects(kMaxJSONDepth + 1), deep},
      {"mixed, one level deeper", "{\"a\":" + NestedArrays(kMaxJSONDepth) + "}", deep},
      {"524,000 open arrays", std::string(524000, '['), deep},
      {"deep and then malformed", std::string(100, '[') + "x", deep},
      {"values filling the bound", Numbers(kMaxJSONValues - 1), ""},
      {"one value more", Numbers(kMaxJSONValues), many},
      {"524,000 numbers", Numbers(524000), many},
      {"members filling the bound", Members(kMaxJSONValues - 1), ""},
      {"one member more", Members(kMaxJSONValues), many},
      {"a long text is one value", "\"" + std::string(1 << 20, 'x') + "\"", ""},
      {"malformed", R"({"a":)", "Syntax error: offset=6, error="},
      {"trailing garbage", "{} x", "Syntax error: offset=4, error="},
      {"invalid UTF-8", "\"\xff\"", "Syntax error: offset="},
      {"number beyond a double", "[1e400]", "Syntax error: [json.exception.out_of_range.406]"},
      {"empty text", "", "Syntax error: offset=1, error="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseJSON(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().Message();
      // Accepted text must parse to the same tree that nlohmann's own parse builds.
      EXPECT_EQ(*parsed, nlohmann::json::parse(c.text));
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Kind(), core::ErrorKind::kInvalidArgument);
      EXPECT_EQ(parsed.error().Message().substr(0, c.error.size()), c.error)
          << parsed.error().Message();
    }
  }
}

TEST(Binder, TakesObjectsAndArraysWithinTheBoundsAndNoBodyAsAnEmptyObject) {
  // The Content-Type header is set only when a type is given, so an empty type means a request
  // without one.
  auto bind = [](std::string body, std::string type = "application/json") {
    Request request;
    request.method = "POST";
    request.body = std::move(body);
    if (!type.empty()) request.headers.Set("Content-Type", type);
    Context c(std::move(request), nullptr);
    return c.BindJSON();
  };
  // No body and no type must bind as an empty object, not as a parse failure.
  auto none = bind("", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nlohmann::json::object());
  auto doc = bind(R"({"a":[1]})", "application/json; charset=utf-8");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, nlohmann::json::parse(R"({"a":[1]})"));
  // Too deep, too many values and malformed text must all become 400. A form content type gives
  // 415 instead.
  for (const std::string& text :
       {NestedArrays(kMaxJSONDepth + 1), Numbers(kMaxJSONValues), std::string("{\"a\":")}) {
    auto refused = bind(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(HTTPErrorCode(refused.error()), 400);
  }
  auto form = bind("a=1", "application/x-www-form-urlencoded");
  ASSERT_FALSE(form);
  EXPECT_EQ(HTTPErrorCode(form.error()), 415);
}

// Whether `text` may be sent as a header value (no control characters but
// tab, no DEL, nothing a parser would trim).
bool FitsAHeader(const std::string& text) {
  // A header value must not be empty or begin or end with a space. Control bytes other than tab,
  // and DEL, are refused, while bytes of 0x80 and above pass.
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Each awkward text through the three writers of this package: a reply, an
// access line (as the route's error and as the client's User-Agent) and the
// framework logger's line. Each parses strictly, holds the one literal, and
// reads back as the text (invalid UTF-8 as U+FFFD).
TEST(AwkwardBytes, RepliesAccessLinesAndLoggerLinesStayJSON) {
  testing::Captured access;
  testing::Running s;
  s.server->Use(AccessLog(access.Sink()));
  const auto& texts = core::testing::AwkwardTexts();
  s.server->GET("/say/:i", [&texts](Context& c) -> core::Result<void> {
    // These awkward texts come from core::testing and carry a name, the raw bytes, the expected
    // JSON literal and the text as it reads back. The route picks one by its index in the path.
    const std::string& bytes = texts.at(std::stoul(c.Param("i"))).bytes;
    // With ?fail the text becomes the route's error, so it reaches the access line's "error"
    // field.
    if (c.HasQueryParam("fail")) return core::Fail(bytes);
    JSONWriter w = c.NewJSONWriter();
    w.BeginObject().Field("text", bytes).EndObject();
    return c.JSON(200, std::move(w));
  });
  s.Start();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& t = texts[i];
    SCOPED_TRACE(t.name);
    const std::string path = "/say/" + std::to_string(i);
    std::vector<std::pair<std::string, std::string>> headers;
    if (FitsAHeader(t.bytes)) headers.emplace_back("User-Agent", t.bytes);

    auto reply = testing::Fetch(s.Port(), "GET", path, headers);
    // The reply must hold exactly the expected literal, and then parse back to the read-back form.
    EXPECT_EQ(reply.body, R"({"text":)" + t.literal + "}\n");
    EXPECT_EQ(nlohmann::json::parse(reply.body)["text"], t.read_back);

    testing::Fetch(s.Port(), "GET", path + "?fail", headers);
    const auto lines = access.Lines();
    // Each round makes two requests and adds two access lines, so after round i there are 2i+2.
    // The last line belongs to the failing request.
    ASSERT_EQ(lines.size(), 2 * i + 2);
    const std::string& line = lines.back();
    const auto parsed = nlohmann::json::parse(line);  // throws on anything but JSON
    EXPECT_EQ(parsed["error"], t.read_back);
    // The trailing comma in the search shows another field follows "error" on the access line.
    EXPECT_NE(line.find(R"("error":)" + t.literal + ","), std::string::npos) << line;
    if (!headers.empty()) {
      EXPECT_EQ(parsed["user_agent"], t.read_back);
      EXPECT_NE(line.find(R"("user_agent":)" + t.literal + ","), std::string::npos) << line;
    }

    // The logger line is built directly, not through the server. Its "message" is expected to be
    // the last field, hence the closing brace in the search.
    const std::string logged = LoggerLine("ERROR", "json_test.cpp", 1, t.bytes);
    EXPECT_EQ(nlohmann::json::parse(logged)["message"], t.read_back);
    EXPECT_NE(logged.find(R"("message":)" + t.literal + "}"), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace velkor::httpx
