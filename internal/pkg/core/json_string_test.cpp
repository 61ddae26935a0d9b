/*
 * Runs each shared awkward text through the writer, its size count and its append form, then
 * through an append whose text lies inside the string being appended to.
 */
#include "internal/pkg/core/json_string.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/pkg/core/json_string_cases.hpp"

namespace velkor::core {
namespace {

TEST(JSONString, WritesEachAwkwardTextInTheOneForm) {
  for (const auto& c : testing::AwkwardTexts()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSONString(c.bytes), c.literal);
    EXPECT_EQ(JSONStringSize(c.bytes), c.literal.size());
    std::string out = "prefix:";
    AppendJSONString(out, c.bytes);
    EXPECT_EQ(out, "prefix:" + c.literal);
  }
}

TEST(JSONString, QuotesAPartOfItsOwnBuffer) {
  for (const auto& c : testing::AwkwardTexts()) {
    SCOPED_TRACE(c.name);
    std::string out = "[" + c.bytes + "]";
    const std::string_view inner = std::string_view(out).substr(1, c.bytes.size());
    // Reserving the exact size first keeps the buffer from moving while its own bytes are read.
    out.reserve(out.size() + JSONStringSize(inner));
    AppendJSONString(out, std::string_view(out.data() + 1, c.bytes.size()));
    EXPECT_EQ(out, "[" + c.bytes + "]" + c.literal);
  }
}

}  // namespace
}  // namespace velkor::core
