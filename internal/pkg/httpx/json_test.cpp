#include "internal/pkg/httpx/json.hpp"

#include <gtest/gtest.h>

namespace velkor::httpx {
namespace {

struct Record {
  std::string name = "keep";
  int hour = -1;
  bool enabled = false;
  std::vector<int> week_days = {9};
  std::optional<int> interval;
};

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
      {"null document", "null", true, "keep", -1, {9}, std::nullopt},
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
    if (!c.ok) continue;
    EXPECT_EQ(r.name, c.want_name);
    EXPECT_EQ(r.hour, c.want_hour);
    EXPECT_EQ(r.week_days, c.want_days);
    EXPECT_EQ(r.interval, c.want_interval);
  }
}

TEST(EncodeJSON, EscapesMarkupAndSeparatorsAndReplacesBadUTF8) {
  nlohmann::ordered_json v = {{"t",
                               "a\xE2\x80\xA8"
                               "b<&>\xFF"}};
  EXPECT_EQ(EncodeJSON(v, false), "{\"t\":\"a\\u2028b\\u003c\\u0026\\u003e\xEF\xBF\xBD\"}\n");
  EXPECT_EQ(EncodeJSON(nlohmann::json::array(), true), "[]\n");
}

}  // namespace
}  // namespace velkor::httpx
