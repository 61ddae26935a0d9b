// ASCII case helpers and UTF-8 decoding, shared by every package that reads
// names, headers or user text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::core {

/// `c` with A-Z turned into a-z; every other byte as it is.
constexpr char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
/// `text` with A-Z turned into a-z (other bytes, UTF-8 included, unchanged).
std::string Lower(std::string_view text);
/// Whether `a` and `b` are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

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
