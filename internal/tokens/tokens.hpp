// MCP access tokens: making a new token, its SHA-256 digest for storage and
// lookup, and the short prefix that the settings page shows.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/pkg/core/result.hpp"

namespace velkor::tokens {

/// Fixed start of every token.
inline constexpr std::string_view kPrefix = "vk_mcp_";
/// Random bytes in a token's body (43 URL-safe Base64 characters).
inline constexpr std::size_t kRandomBytes = 32;
/// Length of every token: the prefix and the 43-character body.
inline constexpr std::size_t kTokenLength = 50;
/// Length of the display prefix kept in the store.
inline constexpr std::size_t kDisplayPrefixLength = 15;

/// A new token from OpenSSL's secure random source; "generate token: " and
/// the source's error when it fails. Thread-safe. The result is a secret:
/// never log it.
core::Result<std::string> Generate();

/// The SHA-256 digest of the token's bytes as 64 lower-case hex digits.
std::string Hash(std::string_view token);

/// The first 15 characters of `token` (the whole text when it is shorter).
std::string DisplayPrefix(std::string_view token);

namespace internal {
/// Fills `out` with `size` random bytes, or returns false with the reason in
/// `error`.
using RandomSource = std::function<bool(unsigned char* out, std::size_t size, std::string* error)>;
/// Generate over another random source (tests use it to fail the source).
core::Result<std::string> GenerateWith(const RandomSource& source);
}  // namespace internal

}  // namespace velkor::tokens
