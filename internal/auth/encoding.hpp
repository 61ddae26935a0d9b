// Text encodings used by the sign-in: URL-safe Base64 and form encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::auth::internal {

/// URL-safe Base64 ("-" and "_"), with or without "=" padding.
std::string Base64UrlEncode(std::string_view bytes, bool padding);
/// Decodes URL-safe Base64 without padding; nullopt on any other character.
std::optional<std::string> Base64UrlDecode(std::string_view text);

/// application/x-www-form-urlencoded escaping of one key or value: letters,
/// digits and "-_.~" stay, a space becomes "+", every other byte "%XX".
std::string FormEscape(std::string_view text);

}  // namespace velkor::auth::internal
