#include "internal/pkg/core/json_string.hpp"

#include <array>
#include <cstdint>

namespace velkor::core {
namespace {

// What a byte needs: 0 stands for itself, 1 begins a multi-byte UTF-8
// sequence (checked), 2 a short escape, 3 a \u00xx escape.
constexpr std::array<std::uint8_t, 256> MakeClasses() {
  std::array<std::uint8_t, 256> c{};
  for (int b = 0; b < 0x20; ++b) c[b] = 3;
  for (int b = 0x80; b < 0x100; ++b) c[b] = 1;
  for (unsigned char b : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) c[b] = 2;
  for (unsigned char b : {'<', '>', '&'}) c[b] = 3;
  return c;
}
constexpr std::array<std::uint8_t, 256> kClass = MakeClasses();

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `s` (2 to 4), or
// the number of bytes that form its longest valid beginning, negated (0 when
// the first byte can start no sequence). Overlong forms, surrogates and code
// points beyond U+10FFFF are invalid.
int SequenceLength(const unsigned char* s, std::size_t n) {
  const unsigned char lead = s[0];
  int length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= n) return -i;
    const unsigned char b = s[i];
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return -i;
  }
  return length;
}

// The letter after the backslash of a short escape; '"' and '\' stand for
// themselves.
char ShortEscapeLetter(unsigned char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return static_cast<char>(c);
  }
}

// One pass over the text, told to `sink` as runs of bytes to copy
// (Copy(begin, end)) and the bytes that stand in for the others (Put). An
// invalid sequence becomes one U+FFFD covering its longest valid beginning;
// the byte that broke it is read again as the start of what follows.
template <class Sink>
void Walk(std::string_view text, Sink& sink) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the bytes not yet told
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t kind = kClass[s[i]];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 1) {
      const int length = SequenceLength(s + i, n - i);
      if (length > 0) {
        // U+2028 and U+2029 end lines in JavaScript; they go out escaped.
        if (length == 3 && s[i] == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] | 1) == 0xA9) {
          sink.Copy(run, i);
          sink.Put(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
          run = i + 3;
        }
        i += static_cast<std::size_t>(length);
        continue;
      }
      sink.Copy(run, i);
      sink.Put(kReplacement, 3);
      i += length == 0 ? 1 : static_cast<std::size_t>(-length);
      run = i;
      continue;
    }
    sink.Copy(run, i);
    const unsigned char c = s[i];
    if (kind == 2) {
      const char escape[2] = {'\\', ShortEscapeLetter(c)};
      sink.Put(escape, 2);
    } else {
      const char escape[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0x0f]};
      sink.Put(escape, 6);
    }
    run = ++i;
  }
  sink.Copy(run, n);
}

struct Writer {
  std::string& out;
  std::string_view text;
  void Copy(std::size_t begin, std::size_t end) { out.append(text.data() + begin, end - begin); }
  void Put(const char* bytes, std::size_t n) { out.append(bytes, n); }
};

struct Counter {
  std::size_t size = 0;
  void Copy(std::size_t begin, std::size_t end) { size += end - begin; }
  void Put(const char*, std::size_t n) { size += n; }
};

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  Writer writer{out, text};
  Walk(text, writer);
  out += '"';
}

std::string JSONString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJSONString(out, text);
  return out;
}

std::size_t JSONStringSize(std::string_view text) {
  Counter counter;
  Walk(text, counter);
  return counter.size + 2;
}

}  // namespace velkor::core
