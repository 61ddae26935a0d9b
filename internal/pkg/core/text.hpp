// ASCII case helpers, the three kinds of white space the service trims, and
// UTF-8 decoding, shared by every package that reads names, headers or user
// text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::core {

/// `c` with A-Z turned into a-z; every other byte as it is.
constexpr char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
/// `text` with A-Z turned into a-z (other bytes, UTF-8 included, unchanged).
std::string Lower(std::string_view text);
/// Whether `a` and `b` are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

/// HTTP's optional white space (OWS) around header values and list items:
/// space and horizontal tab only.
constexpr bool IsHTTPSpace(char c) { return c == ' ' || c == '\t'; }
/// ASCII white space, as C's isspace in the "C" locale: space, \t, \n, \v,
/// \f and \r.
constexpr bool IsASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
/// Unicode white space (the White_Space property): the ASCII white space,
/// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F
/// and U+3000.
bool IsUnicodeSpace(char32_t c);

/// `text` without HTTP white space (IsHTTPSpace) at either end.
std::string_view TrimHTTPSpace(std::string_view text);
/// `text` without ASCII white space (IsASCIISpace) at either end.
std::string_view TrimASCIISpace(std::string_view text);
/// `text` without Unicode white space (IsUnicodeSpace) at either end; bytes
/// that are not well-formed UTF-8 are not white space and stay.
std::string_view TrimUnicodeSpace(std::string_view text);
/// The non-empty parts of `text` between runs of ASCII white space.
std::vector<std::string_view> SplitASCIISpace(std::string_view text);

/// A TCP port written in decimal: one or more digits (leading zeros allowed)
/// whose value is 0 to 65535; nullopt for anything else (a sign, a space, a
/// name, a number out of range, no digit at all).
std::optional<std::uint16_t> ParsePort(std::string_view digits);

/// The code point that starts at `text[i]` and its length in bytes. A
/// malformed, overlong, surrogate or truncated sequence reads as U+FFFD of
/// length 1, so that a loop over `text` always advances. `i` < text.size().
std::pair<char32_t, std::size_t> DecodeRune(std::string_view text, std::size_t i);
/// The length of the well-formed UTF-8 sequence at `text[i]`, 0 when there is
/// none there.
std::size_t UTF8SequenceLength(std::string_view text, std::size_t i);
/// Whether all of `text` is well-formed UTF-8.
bool ValidUTF8(std::string_view text);

}  // namespace velkor::core
