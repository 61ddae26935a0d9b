#include "internal/pkg/core/uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include <fmt/format.h>

namespace velkor::core {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UUID UUID::New() {
  UUID id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    throw std::runtime_error("uuid: secure random source failed");
  }
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

Result<UUID> UUID::Parse(std::string_view s) {
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  } else if (s.size() == 32) {
    UUID id;
    for (std::size_t i = 0; i < 16; ++i) {
      int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return Fail("invalid UUID format");
      id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return id;
  }
  if (s.size() != 36) return Fail(fmt::format("invalid UUID length: {}", s.size()));
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return Fail("invalid UUID format");
  }
  UUID id;
  std::size_t out = 0;
  for (std::size_t i = 0; i < 36;) {
    if (s[i] == '-') {
      ++i;
      continue;
    }
    int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid UUID format");
    id.bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

Result<UUID> UUID::FromBytes(std::string_view raw) {
  if (raw.size() != 16) return Fail(fmt::format("invalid UUID (got {} bytes)", raw.size()));
  UUID id;
  for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(raw[i]);
  return id;
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

bool UUID::IsNil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace velkor::core
