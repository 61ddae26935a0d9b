/*
 * Table-driven tests for the text helpers. Each row is checked against every related function, and
 * SCOPED_TRACE names the row so a failure points to it. The cases pin the borders between the
 * three kinds of white space, the rule that malformed UTF-8 is never white space, the port range,
 * and DecodeRune's rejection of overlong, surrogate, out-of-range and truncated sequences.
 */
#include "internal/pkg/core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::core {
namespace {

TEST(Text, LowerAndEqualFoldTouchOnlyASCII) {
  // The two UTF-8 bytes of Ä pass through Lower unchanged, since only A to Z are mapped.
  EXPECT_EQ(Lower("Content-TYPE: Ä"), "content-type: Ä");
  EXPECT_TRUE(EqualFold("X-Request-Id", "x-request-id"));
  EXPECT_FALSE(EqualFold("x-request-id", "x-request-i"));
  EXPECT_FALSE(EqualFold("Ä", "ä"));  // not ASCII: compared as bytes
  // '@' (0x40) and '`' (0x60) differ by 0x20, like a letter pair, so only LowerASCII's A-to-Z
  // range check keeps them apart.
  EXPECT_FALSE(EqualFold("@", "`"));  // neighbours of the letters stay apart
}

TEST(Text, EachKindOfWhiteSpaceHasItsOwnBytes) {
  struct Case {
    char32_t c;
    bool http, ascii, unicode;
  };
  // 0x0E lies just past \r, the top of IsASCIISpace's \t to \r range, and 0x200B lies just past
  // U+200A; both rows expect no white space.
  const Case cases[] = {
      {' ', true, true, true},      {'\t', true, true, true},     {'\n', false, true, true},
      {'\v', false, true, true},    {'\f', false, true, true},    {'\r', false, true, true},
      {'\b', false, false, false},  {0x0E, false, false, false},  {'x', false, false, false},
      {0x85, false, false, true},   {0xA0, false, false, true},   {0x1680, false, false, true},
      {0x2000, false, false, true}, {0x200A, false, false, true}, {0x200B, false, false, false},
      {0x2028, false, false, true}, {0x2029, false, false, true}, {0x202F, false, false, true},
      {0x205F, false, false, true}, {0x3000, false, false, true}, {0xFEFF, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    // IsHTTPSpace and IsASCIISpace take a char, so only code points below 0x80 are fed to them.
    if (c.c < 0x80) {
      EXPECT_EQ(IsHTTPSpace(static_cast<char>(c.c)), c.http);
      EXPECT_EQ(IsASCIISpace(static_cast<char>(c.c)), c.ascii);
    }
    EXPECT_EQ(IsUnicodeSpace(c.c), c.unicode);
  }
  // A byte of a UTF-8 sequence is never ASCII white space (0x85 and 0xA0
  // are white space only as code points).
  EXPECT_FALSE(IsASCIISpace('\x85'));
  EXPECT_FALSE(IsASCIISpace('\xA0'));
}

TEST(Text, TrimTakesOnlyItsOwnWhiteSpaceFromBothEnds) {
  struct Case {
    const char* name;
    std::string in, http, ascii, unicode;
  };
  // Each row gives the expected result of all three trims. Line ends and \v\f show that HTTP
  // trimming removes only space and tab. The no-break and ideographic rows show that multibyte
  // spaces go only under Unicode trimming.
  const Case cases[] = {
      {"empty", "", "", "", ""},
      {"only blanks", " \t ", "", "", ""},
      {"inner blanks stay", " a b\t", "a b", "a b", "a b"},
      {"line ends", "\r\n v \r\n", "\r\n v \r\n", "v", "v"},
      {"vertical tab and form feed", "\v\fv\f", "\v\fv\f", "v", "v"},
      {"no-break and ideographic spaces", "\u00a0x\u3000", "\u00a0x\u3000", "\u00a0x\u3000", "x"},
      {"mixed", " \u2003\tx\u2009\u0085 ", "\u2003\tx\u2009\u0085", "\u2003\tx\u2009\u0085", "x"},
      {"zero-width space is not white space", "\u200bx", "\u200bx", "\u200bx", "\u200bx"},
      {"multibyte text", "  \xe6\xb1\x89  ", "\xe6\xb1\x89", "\xe6\xb1\x89", "\xe6\xb1\x89"},
      {"malformed bytes stay", " \xff ", "\xff", "\xff", "\xff"},
      {"a cut-off U+3000 is not a space", "x \xe3\x80", "x \xe3\x80", "x \xe3\x80", "x \xe3\x80"},
      {"nor an overlong form of a space", "\xc0\xa0x", "\xc0\xa0x", "\xc0\xa0x", "\xc0\xa0x"},
      {"a lone 0x85 byte is not U+0085", "x\x85", "x\x85", "x\x85", "x\x85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimHTTPSpace(c.in), c.http);
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii);
    // The cut-off \xe3\x80 and the overlong \xc0\xa0 must survive the back scan, which decodes
    // them as U+FFFD of length 1, not as spaces.
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode);
  }
}

TEST(Text, SplitASCIISpaceKeepsTheNonEmptyParts) {
  struct Case {
    const char* in;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"Bearer abc", {"Bearer", "abc"}},
      {"\tBearer \r\n abc \f", {"Bearer", "abc"}},
      {"one", {"one"}},
      {"a\u00a0b", {"a\u00a0b"}},  // not ASCII: part of the field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SplitASCIISpace(c.in), c.want);
  }
}

// The rows pin both ends of the range: 0 and 65535 pass, 65536 fails, and leading zeros are
// accepted. The last value exceeds 2^64 by 80, so a parser that wrapped around would read it as
// 80.
TEST(Text, ParsePortTakesOnlyDecimalDigitsUpTo65535) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"0", 0},
      {"80", 80},
      {"65535", 65535},
      {"00080", 80},
      {"", std::nullopt},
      {"65536", std::nullopt},
      {"99999", std::nullopt},
      {"-1", std::nullopt},
      {"+80", std::nullopt},
      {" 80", std::nullopt},
      {"80a", std::nullopt},
      {"0x50", std::nullopt},
      {"http", std::nullopt},
      {"18446744073709551696", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePort(c.text), c.port);
  }
}

TEST(Text, DecodeRuneReadsWellFormedAndRejectsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    char32_t rune;
    std::size_t len;
  };
  // "\xED\xA0\x80" decodes to U+D800 (a surrogate) and "\xF4\x90\x80\x80" to 0x110000, one past
  // the maximum; DecodeRune must turn both into U+FFFD of length 1.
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
    // Only U+FFFD of length 1 means malformed. The real replacement character, three bytes long,
    // keeps its length and stays valid UTF-8.
    EXPECT_EQ(UTF8SequenceLength(c.text, 0), c.rune == 0xFFFD && c.len == 1 ? 0 : c.len);
    EXPECT_EQ(ValidUTF8(c.text), !(c.rune == 0xFFFD && c.len == 1));
  }
  EXPECT_TRUE(ValidUTF8(""));
  // A valid prefix does not make a string valid when it ends in a stray byte.
  EXPECT_FALSE(ValidUTF8("ok\xFF"));
}

}  // namespace
}  // namespace velkor::core
