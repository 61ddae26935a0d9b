/*
 * Creates, parses and prints 16-byte UUIDs. New() fills random bytes and then stamps the version
 * and variant bits. Parse() strips an "urn:uuid:" prefix or braces to reach the 36-character
 * dashed form, decodes 32 bare hex digits directly, and rejects other lengths. String() and
 * Format() write the lowercase 8-4-4-4-12 form.
 */
#include "internal/pkg/core/uuid.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "internal/pkg/core/encoding.hpp"
#include "internal/pkg/core/random.hpp"

namespace velkor::core {
namespace {

// Where each byte's two digits start in the 36-character form.
constexpr std::size_t kDigitPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

UUID UUID::New() {
  UUID id;
  if (auto filled = RandomFill(id.bytes.data(), id.bytes.size()); !filled) {
    throw std::runtime_error("uuid: " + filled.error().Message());
  }
  // Sets the high nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to 10 (the
  // variant).
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

Result<UUID> UUID::Parse(std::string_view s) {
  // 45 is the 9-character prefix plus 36; 38 is 36 plus two braces. Both fall through to the
  // 36-character checks.
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  } else if (s.size() == 32) {
    UUID id;
    for (std::size_t i = 0; i < 16; ++i) {
      int hi = HexDigitValue(s[2 * i]), lo = HexDigitValue(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return Fail("invalid UUID format");
      id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return id;
  }
  // The reported length is measured after any wrapper has been removed.
  if (s.size() != 36) return Fail(fmt::format("invalid UUID length: {}", s.size()));
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return Fail("invalid UUID format");
  }
  UUID id;
  // All 16 bytes are decoded before checking; masking keeps each byte defined even for bad digits,
  // and OR-ing the digit values leaves bad negative if any digit failed.
  int bad = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = HexDigitValue(s[kDigitPos[i]]), lo = HexDigitValue(s[kDigitPos[i] + 1]);
    bad |= hi | lo;  // negative once any digit is not hex
    id.bytes[i] = static_cast<std::uint8_t>((hi & 0xf) << 4 | (lo & 0xf));
  }
  if (bad < 0) return Fail("invalid UUID format");
  return id;
}

Result<UUID> UUID::FromBytes(std::string_view raw) {
  if (raw.size() != 16) return Fail(fmt::format("invalid UUID (got {} bytes)", raw.size()));
  UUID id;
  for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(raw[i]);
  return id;
}

std::string UUID::String() const {
  std::string out(36, '\0');
  Format(out.data());
  return out;
}

void UUID::Format(char* out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes come before bytes 4, 6, 8 and 10, placing them at text offsets 8, 13, 18 and 23. No
    // terminator is written.
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = kHex[bytes[i] >> 4];
    *out++ = kHex[bytes[i] & 0x0f];
  }
}

bool UUID::IsNil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace velkor::core
