/*
 * Tests the core text encoders against fixed texts: Base64 in the standard and URL alphabets,
 * percent and form escaping with their decoder, and the hex digit reader over all 256 byte values.
 */
#include "internal/pkg/core/encoding.hpp"

#include <gtest/gtest.h>

namespace velkor::core {
namespace {

TEST(Base64, KnownTextsInBothAlphabets) {
  struct Case {
    std::string bytes;
    const char* std_form;
    const char* url_padded;
    const char* url_bare;
  };
  // The rows cover zero to three bytes, which decide the padding: one leftover byte gets two '='
  // and two leftover bytes get one, and the bare URL form drops them; the three-byte row hits the
  // two characters in which the alphabets differ.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "-_-_"},
      {"client:s\xfb\xef", "Y2xpZW50OnP77w==", "Y2xpZW50OnP77w==", "Y2xpZW50OnP77w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.std_form);
    EXPECT_EQ(Base64Encode(c.bytes), c.std_form);
    EXPECT_EQ(Base64UrlEncode(c.bytes, true), c.url_padded);
    EXPECT_EQ(Base64UrlEncode(c.bytes, false), c.url_bare);
    EXPECT_EQ(Base64Decode(c.std_form), c.bytes);
    // Only the bare URL form is decoded, because the URL decoder refuses padding.
    EXPECT_EQ(Base64UrlDecode(c.url_bare), c.bytes);
  }
}

TEST(Base64, DecodingRefusesOtherAlphabetsAndLeftoverBits) {
  EXPECT_EQ(Base64UrlDecode("+/+/"), std::nullopt);
  EXPECT_EQ(Base64UrlDecode("Zg=="), std::nullopt);  // no padding in this form
  EXPECT_EQ(Base64UrlDecode("Zh"), std::nullopt);    // "Zg" with a bit left over
  EXPECT_EQ(Base64UrlDecode("Z"), std::nullopt);
  EXPECT_EQ(Base64Decode("-_-_"), std::nullopt);
  EXPECT_EQ(Base64Decode("Zg"), "f");  // padding is optional
  // Anything after the padding is refused.
  EXPECT_EQ(Base64Decode("Zg=a"), std::nullopt);
}

TEST(Percent, EncodeKeepsUnreservedAndDecodeUndoesIt) {
  // With true a space becomes '+', '~' stays, and each of the two UTF-8 bytes of é is escaped on
  // its own.
  EXPECT_EQ(PercentEncode("a b&c=d/é~", true), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(PercentEncode("a b", false), "a%20b");
  // The third argument names bytes that are kept unescaped.
  EXPECT_EQ(PercentEncode("a/b:c", false, "/:"), "a/b:c");
  EXPECT_EQ(FormEscape("x y+z"), "x+y%2Bz");

  // Lowercase hex digits decode as well.
  EXPECT_EQ(PercentDecode("a+b%26c%3dd%2F%C3%A9", true), "a b&c=d/é");
  EXPECT_EQ(PercentDecode("a+b", false), "a+b");
  EXPECT_EQ(PercentDecode("%41", false), "A");
  // Malformed escapes stay as they are.
  EXPECT_EQ(PercentDecode("100%", false), "100%");
  EXPECT_EQ(PercentDecode("%4", false), "%4");
  EXPECT_EQ(PercentDecode("%zz%4x", false), "%zz%4x");
}

TEST(Hex, DigitValueOfEveryByte) {
  for (int b = 0; b < 256; ++b) {
    // On a platform with signed char, bytes above 127 become negative values, which must still
    // give -1.
    const char c = static_cast<char>(b);
    int want = -1;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(HexDigitValue(c), want) << "byte " << b;
  }
  static_assert(HexDigitValue('F') == 15 && HexDigitValue('g') == -1);
}

}  // namespace
}  // namespace velkor::core
