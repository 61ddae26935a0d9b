// UUIDs: random version-4 generation, the 36-character text form and parsing.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/pkg/core/result.hpp"

namespace velkor::core {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  /// A new random (version 4, variant 10) UUID from OpenSSL's secure source.
  static UUID New();
  /// Parses the 36-character form (either case, also with "urn:uuid:" or
  /// braces). Error text: "invalid UUID length: <the length in bytes>" or
  /// "invalid UUID format".
  static Result<UUID> Parse(std::string_view text);
  /// From 16 raw bytes; an error for any other length.
  static Result<UUID> FromBytes(std::string_view raw);

  /// 32 lowercase hex digits in groups 8-4-4-4-12.
  std::string String() const;
  /// Writes String() into `out` (36 bytes) without allocating.
  void Format(char* out) const;
  bool IsNil() const;

  auto operator<=>(const UUID&) const = default;
};

}  // namespace velkor::core
