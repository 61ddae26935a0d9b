/*
 * Implements Base64 over two alphabets that differ only in their last two characters, plus
 * percent-encoding. Encode packs each three input bytes into 24 bits and emits four 6-bit digits.
 * Decode runs the other way with a bit accumulator, taking the two varying characters as
 * parameters. Base64Decode strips the padding before decoding, while Base64UrlDecode passes the
 * text straight through, so an "=" is rejected there.
 */
#include "internal/pkg/core/encoding.hpp"

namespace velkor::core {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view bytes, const char* alphabet, bool padding) {
  std::string out;
  // Four characters for each started group of three bytes, the padded length: 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  // A tail of 1 byte gives two digits and two "=", and a tail of 2 bytes gives three digits and
  // one "="; "M" (0x4D) becomes "TQ==".
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (padding) out.append(3 - rest, '=');
  }
  return out;
}

int DigitValue(char c, char c62, char c63) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == c62) return 62;
  if (c == c63) return 63;
  return -1;
}

std::optional<std::string> Decode(std::string_view text, char c62, char c63) {
  // A length of 4n+1 leaves a lone final digit of only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = DigitValue(c, c62, c63);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // After the subtraction, `bits` counts the pending low bits still waiting under the byte
      // just completed.
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so that every text has one decoding only.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStdAlphabet, true); }

std::optional<std::string> Base64Decode(std::string_view text) {
  // Up to two "=" close a padded text; without them it reads as unpadded.
  std::string_view body = text;
  if (text.size() % 4 == 0) {
    // Strips at most two "=" and only from a length of 4n, so "TQ==" becomes "TQ" and decodes to
    // one byte; an "=" left anywhere else fails in DigitValue.
    for (int n = 0; n < 2 && !body.empty() && body.back() == '='; ++n) body.remove_suffix(1);
  }
  return Decode(body, '+', '/');
}

std::string Base64UrlEncode(std::string_view bytes, bool padding) {
  return Encode(bytes, kUrlAlphabet, padding);
}

std::optional<std::string> Base64UrlDecode(std::string_view text) { return Decode(text, '-', '_'); }

std::string PercentEncode(std::string_view text, bool space_as_plus, std::string_view also_keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_' || u == '.' || u == '~' || also_keep.find(c) != std::string_view::npos) {
      out += c;
    } else if (u == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      // High nibble first, then low: byte 0x2F becomes "%2F".
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "%" needs two more characters after it, both hex digits; otherwise it is copied as it
    // stands, as in "%4" or "%zz".
    if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
        HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace velkor::core
