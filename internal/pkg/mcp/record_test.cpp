/*
 * Tests Record with Point declared on its own and used inside Shape, both as a single nested
 * record and as a list. The tests pin the generated schema document, the message for each of a
 * table of bad inputs, a check-read-write round trip including the omission of zero optional
 * fields, and the Writer's checking of values against a schema built by hand.
 */
#include "internal/pkg/mcp/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::mcp {
namespace {

// Both fields are declared required, so each must appear in an input.
struct Point {
  std::string label;
  std::int64_t x = 0;
};

struct Shape {
  std::string name;
  std::string note;
  bool closed = false;
  std::vector<std::int64_t> sides;
  Point origin;
  std::vector<Point> corners;
};

// Built once in a function-local static; ShapeRecord shares this declaration in two fields.
const Record<Point>& PointRecord() {
  static const Record<Point> r =
      Record<Point>().Field("label", &Point::label).Field("x", &Point::x, "x position");
  return r;
}

const Record<Shape>& ShapeRecord() {
  // Mixes required scalars, optional scalars, a nested record and a list of records, covering each
  // Field overload.
  static const Record<Shape> r = Record<Shape>()
                                     .Field("name", &Shape::name, "shape name")
                                     .Optional("note", &Shape::note, "free text")
                                     .Optional("closed", &Shape::closed)
                                     .Optional("sides", &Shape::sides, "side lengths")
                                     .Field("origin", &Shape::origin, PointRecord(), "where")
                                     .Field("corners", &Shape::corners, PointRecord());
  return r;
}

TEST(Record, SchemaFollowsTheDeclaration) {
  auto expected = nlohmann::ordered_json::parse(R"({
    "type": "object",
    "properties": {
      "name": {"type": "string", "description": "shape name"},
      "note": {"type": "string", "description": "free text"},
      "closed": {"type": "boolean"},
      "sides": {"type": "array", "description": "side lengths", "items": {"type": "integer"}},
      "origin": {"type": "object", "description": "where",
                 "properties": {"label": {"type": "string"},
                                "x": {"type": "integer", "description": "x position"}},
                 "required": ["label", "x"], "additionalProperties": false},
      "corners": {"type": "array",
                  "items": {"type": "object",
                            "properties": {"label": {"type": "string"},
                                           "x": {"type": "integer", "description": "x position"}},
                            "required": ["label", "x"], "additionalProperties": false}}
    },
    "required": ["name", "origin", "corners"],
    "additionalProperties": false
  })");
  // Comparing the dumped text also compares key order, so this pins ToJSON's order. It also pins
  // that the shared Point schema keeps no description inside "corners".
  EXPECT_EQ(ShapeRecord().GetSchema().ToJSON().dump(), expected.dump());

  // A record with no fields still gets "properties": {} and omits "required".
  struct Empty {};
  EXPECT_EQ(Record<Empty>().GetSchema().ToJSON().dump(),
            R"({"type":"object","properties":{},"additionalProperties":false})");
}

TEST(Record, ValidationNamesThePlaceAndTheRule) {
  const std::string base = R"("origin":{"label":"o","x":1},"corners":[])";
  struct Case {
    const char* name;
    std::string json;
    std::string message;  // "" = valid
  };
  // In "everything", 2.0 counts as an integer, 9007199254740993 stays an integer without passing
  // through double, and INT64_MIN is accepted. "missing" lists both keys in declaration order, and
  // "additional quoted" shows the key escaped. 2^63 parses as unsigned, so it reports out of
  // range; so does 1e300. The deeply nested array fails at the type of "name".
  const Case cases[] = {
      {"minimal", "{\"name\":\"n\"," + base + "}", ""},
      {"everything",
       R"({"name":"n","note":"","closed":true,"sides":[1,2.0,-3],"origin":{"label":"o","x":9007199254740993},"corners":[{"label":"c","x":-9223372036854775808}]})",
       ""},
      {"not an object", "[1]", "want object"},
      {"null", "null", "want object"},
      {"missing", R"({"corners":[]})", R"(missing properties: ["name","origin"])"},
      {"additional", "{\"name\":\"n\",\"x\":1," + base + "}",
       R"(unexpected additional property "x")"},
      {"additional quoted", "{\"name\":\"n\",\"a\\\"b\\n\":1," + base + "}",
       R"(unexpected additional property "a\"b\n")"},
      {"string type", "{\"name\":5," + base + "}", R"("name": want string)"},
      {"null string", "{\"name\":null," + base + "}", R"("name": want string)"},
      {"boolean type", "{\"name\":\"n\",\"closed\":\"yes\"," + base + "}",
       R"("closed": want boolean)"},
      {"fraction", "{\"name\":\"n\",\"sides\":[1,2.5]," + base + "}",
       R"("sides"[1]: want integer)"},
      {"string element", "{\"name\":\"n\",\"sides\":[\"1\"]," + base + "}",
       R"("sides"[0]: want integer)"},
      {"array type", "{\"name\":\"n\",\"sides\":{}," + base + "}", R"("sides": want array)"},
      {"huge", "{\"name\":\"n\",\"sides\":[9223372036854775808]," + base + "}",
       R"("sides"[0]: integer out of range)"},
      {"huge float", "{\"name\":\"n\",\"sides\":[1e300]," + base + "}",
       R"("sides"[0]: integer out of range)"},
      {"nested missing", R"({"name":"n","origin":{"label":"o"},"corners":[]})",
       R"("origin": missing properties: ["x"])"},
      {"nested type", R"({"name":"n","origin":{"label":"o","x":1},"corners":[{"label":1,"x":1}]})",
       R"("corners"[0]."label": want string)"},
      {"deep value where a scalar belongs", "{\"name\":[[[[[[]]]]]]," + base + "}",
       R"("name": want string)"},
  };
  // An empty expected message means the input must pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = nlohmann::json::parse(c.json);
    auto failed = ShapeRecord().Check(value);
    EXPECT_EQ(failed.value_or(""), c.message);
  }
}

TEST(Record, ReadsCheckedValuesAndWritesThemBack) {
  auto value = nlohmann::json::parse(
      R"({"name":"tri","sides":[3,4.0,5],"origin":{"label":"o","x":-2},"corners":[{"label":"a","x":1},{"label":"b","x":9223372036854775807}]})");
  // Read expects a value that Check accepted, so this check comes first.
  ASSERT_FALSE(ShapeRecord().Check(value));
  Shape s = ShapeRecord().Read(value);
  EXPECT_EQ(s.name, "tri");
  // note and closed are absent from the input and keep their value-initialised defaults.
  EXPECT_EQ(s.note, "");
  EXPECT_FALSE(s.closed);
  EXPECT_EQ(s.sides, (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(s.origin.x, -2);
  ASSERT_EQ(s.corners.size(), 2u);
  EXPECT_EQ(s.corners[1].x, INT64_MAX);

  // Optional fields at their zero value are left out; the rest keep the
  // declaration's order.
  EXPECT_EQ(
      ShapeRecord().Write(s),
      R"({"name":"tri","sides":[3,4,5],"origin":{"label":"o","x":-2},"corners":[{"label":"a","x":1},{"label":"b","x":9223372036854775807}]})");
  // With note and closed now non-zero they are written. Cleared sides is optional and is dropped.
  // The required corners is written as [].
  s.note = "hi";
  s.closed = true;
  s.sides.clear();
  s.corners.clear();
  EXPECT_EQ(
      ShapeRecord().Write(s),
      R"({"name":"tri","note":"hi","closed":true,"origin":{"label":"o","x":-2},"corners":[]})");
  // The writer's own output must pass validation against the same schema.
  EXPECT_FALSE(Validate(ShapeRecord().GetSchema(), nlohmann::json::parse(ShapeRecord().Write(s))));

  // Texts are written as valid JSON whatever bytes they hold.
  s.name = "a\"b\\c\n\x01\xff\xe6\x97\xa5";
  EXPECT_EQ(nlohmann::json::parse(ShapeRecord().Write(s))["name"],
            "a\"b\\c\n\x01\xEF\xBF\xBD\xe6\x97\xa5");
}

// The schemas are built by hand so the Writer can be driven directly.
TEST(Record, TheWriterChecksValuesAgainstTheSchema) {
  Schema integer{
      .type = Schema::Type::kInteger, .description = "", .items = nullptr, .properties = {}};
  Schema list{.type = Schema::Type::kArray,
              .description = "",
              .items = std::make_shared<Schema>(integer),
              .properties = {}};
  std::string out;
  internal::Writer w(&out);
  std::string key = "sides";
  // Entering a key prefixes any failure with "sides".
  w.Enter(&key, 0);
  internal::WriteScalar(std::vector<std::int64_t>{1, 2}, list, w);
  EXPECT_FALSE(w.Failure());
  // The list schema still takes an array, so '[' is written, but the string element fails against
  // the integer items. The brackets are appended anyway, which is why out ends with "[]".
  internal::WriteScalar(std::vector<std::string>{"x"}, list, w);
  EXPECT_EQ(w.Failure().value_or(""), R"("sides"[0]: want integer)");
  EXPECT_EQ(out, "[1,2][]");
}

}  // namespace
}  // namespace velkor::mcp
