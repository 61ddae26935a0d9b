/*
 * Checks that New() yields version-4, variant-10 text that parses back to the same bytes with no
 * repeats across 100 draws, and that Parse() reports the expected messages and accepts uppercase.
 */
#include "internal/pkg/core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velkor::core {
namespace {

TEST(UUID, NewIsVersion4AndRoundTrips) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    UUID id = UUID::New();
    std::string text = id.String();
    ASSERT_EQ(text.size(), 36u);
    // Offset 14 holds the high nibble of byte 6, and offset 19 the high nibble of byte 8, which
    // the variant bits limit to 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    auto back = UUID::Parse(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, id);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UUID, ParseRejectsMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid UUID length: 0"},
      {"not-a-uuid", "invalid UUID length: 10"},
      {"0123456789abcdef0123456789abcdefXYZW", "invalid UUID format"},
      {"01234567-89ab-cdef-0123-456789abcdeg", "invalid UUID format"},
      {"01234567x89ab-cdef-0123-456789abcdef", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = UUID::Parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto upper = UUID::Parse("01234567-89AB-CDEF-0123-456789ABCDEF");
  ASSERT_TRUE(upper.has_value());
  // Output is always lowercase, whatever case the input used.
  EXPECT_EQ(upper->String(), "01234567-89ab-cdef-0123-456789abcdef");
}

}  // namespace
}  // namespace velkor::core
