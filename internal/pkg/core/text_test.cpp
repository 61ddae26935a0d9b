#include "internal/pkg/core/text.hpp"

#include <gtest/gtest.h>

namespace velkor::core {
namespace {

TEST(Text, LowerAndEqualFoldTouchOnlyASCII) {
  EXPECT_EQ(Lower("Content-TYPE: Ä"), "content-type: Ä");
  EXPECT_TRUE(EqualFold("X-Request-Id", "x-request-id"));
  EXPECT_FALSE(EqualFold("x-request-id", "x-request-i"));
  EXPECT_FALSE(EqualFold("Ä", "ä"));  // not ASCII: compared as bytes
  EXPECT_FALSE(EqualFold("@", "`"));  // neighbours of the letters stay apart
}

TEST(Text, DecodeRuneReadsWellFormedAndRejectsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    char32_t rune;
    std::size_t len;
  };
  const Case cases[] = {
      {"ASCII", "a", U'a', 1},
      {"two bytes", "\xC3\xA4", U'\u00E4', 2},
      {"three bytes", "\xE2\x80\xA8", U'\u2028', 3},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"replacement character itself", "\xEF\xBF\xBD", 0xFFFD, 3},
      {"lone continuation", "\x80", 0xFFFD, 1},
      {"overlong slash", "\xC0\xAF", 0xFFFD, 1},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1},
      {"truncated", "\xE2\x80", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [rune, len] = DecodeRune(c.text, 0);
    EXPECT_EQ(rune, c.rune);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(UTF8SequenceLength(c.text, 0), c.rune == 0xFFFD && c.len == 1 ? 0 : c.len);
    EXPECT_EQ(ValidUTF8(c.text), !(c.rune == 0xFFFD && c.len == 1));
  }
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_FALSE(ValidUTF8("ok\xFF"));
}

}  // namespace
}  // namespace velkor::core
