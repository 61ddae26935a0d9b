// Base64 (standard and URL-safe alphabets), percent-encoding and hex digits,
// the one home of each for every package.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::core {

namespace internal {
// Value of each byte as a hex digit, -1 for any other byte.
inline constexpr auto kHexDigitValues = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();
}  // namespace internal

/// The value of the hex digit `c` (0-9, a-f, A-F), -1 for any other byte.
constexpr int HexDigitValue(char c) {
  return internal::kHexDigitValues[static_cast<unsigned char>(c)];
}

/// Standard Base64 ("+" and "/") with "=" padding, as HTTP Basic credentials
/// are written.
std::string Base64Encode(std::string_view bytes);
/// Decodes standard Base64; padding is optional; nullopt on any other
/// character or leftover bits.
std::optional<std::string> Base64Decode(std::string_view text);
/// URL-safe Base64 ("-" and "_"), with or without "=" padding.
std::string Base64UrlEncode(std::string_view bytes, bool padding);
/// Decodes URL-safe Base64 without padding; nullopt on any other character
/// (an "=" included) or leftover bits, so that each text has one decoding.
std::optional<std::string> Base64UrlDecode(std::string_view text);

/// Percent-encodes `text`: ASCII letters, digits, "-_.~" and the bytes of
/// `also_keep` stay; with `space_as_plus` a space becomes "+" (form
/// encoding); every other byte becomes "%XX" in upper-case hex.
std::string PercentEncode(std::string_view text, bool space_as_plus,
                          std::string_view also_keep = {});
/// Form encoding (application/x-www-form-urlencoded) of one key or value:
/// PercentEncode with a space as "+".
inline std::string FormEscape(std::string_view text) { return PercentEncode(text, true); }
/// Percent-decodes `text`; with `plus_is_space`, "+" becomes " " (forms and
/// query strings). Malformed escapes are kept as they stand.
std::string PercentDecode(std::string_view text, bool plus_is_space);

}  // namespace velkor::core
