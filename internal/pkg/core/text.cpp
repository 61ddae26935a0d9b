/*
 * ASCII case folding, tests and trims for three kinds of white space, splitting on ASCII space,
 * decimal port parsing and a UTF-8 decoder. DecodeRune is the base of the UTF-8 work. It reports
 * anything malformed as U+FFFD of length 1. TrimUnicodeSpace walks code points with it from both
 * ends, while UTF8SequenceLength and ValidUTF8 turn that signal into a rejection. The trim and
 * split functions return views into the caller's text, so that text must outlive their results.
 */
#include "internal/pkg/core/text.hpp"

namespace velkor::core {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The block U+2000 to U+200A is tested as a range here rather than listed case by case;
      // U+200B, just past it, is not white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Works byte by byte, so it fits only single-byte space tests; a multibyte space is never removed
// by it.
template <typename Pred>
std::string_view TrimBytes(std::string_view text, Pred is_space) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view TrimHTTPSpace(std::string_view text) { return TrimBytes(text, IsHTTPSpace); }

std::string_view TrimASCIISpace(std::string_view text) { return TrimBytes(text, IsASCIISpace); }

// A malformed byte decodes as U+FFFD, which is not white space, so both scans stop at it and leave
// it in place.
std::string_view TrimUnicodeSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, len] = DecodeRune(text, begin);
    if (!IsUnicodeSpace(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most four bytes).
    std::size_t start = end - 1;
    // Walks back over continuation bytes (10xxxxxx), but no further than `begin` and at most four
    // bytes from `end`.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [c, len] = DecodeRune(text, start);
    // The sequence must end exactly at `end`. In "x \xe3\x80", start steps back to the 0xE3 at
    // index 2, which is cut off and decodes to length 1. Since 2 + 1 != 4, trimming stops.
    if (start + len != end || !IsUnicodeSpace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> SplitASCIISpace(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsASCIISpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !IsASCIISpace(text[i])) ++i;
    // Skips the empty part that a run of space at the very end would otherwise give.
    if (i > start) parts.push_back(text.substr(start, i - start));
  }
  return parts;
}

std::optional<std::uint16_t> ParsePort(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps `port` far below the uint32 limit. "18446744073709551696" is
    // rejected at its sixth digit (184467), with no wrap-around.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

std::pair<char32_t, std::size_t> DecodeRune(std::string_view text, std::size_t i) {
  constexpr std::pair<char32_t, std::size_t> kInvalid{0xFFFD, 1};
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4.
  // A continuation byte or 0xF8 to 0xFF gives 0, which means invalid.
  const std::size_t len = b0 < 0x80           ? 1
                          : (b0 >> 5) == 0x6  ? 2
                          : (b0 >> 4) == 0xE  ? 3
                          : (b0 >> 3) == 0x1E ? 4
                                              : 0;
  if (len == 0 || i + len > text.size()) return kInvalid;
  // 0x7F >> len keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return kInvalid;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // The least value per length rejects overlong forms. For example, 0xC0 0xAF decodes to 0x2F,
  // which is below 0x80, the least value for two bytes.
  if (c < kLeast[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kInvalid;
  return {c, len};
}

std::size_t UTF8SequenceLength(std::string_view text, std::size_t i) {
  auto [rune, len] = DecodeRune(text, i);
  // U+FFFD itself is three bytes long; one byte of it means "malformed".
  if (rune == 0xFFFD && len == 1) return 0;
  return len;
}

bool ValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = UTF8SequenceLength(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace velkor::core
