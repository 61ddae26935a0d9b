// JSON string literals, written the one way every writer of the service
// writes them (replies, access and log lines, MCP messages): valid JSON for
// any bytes, and safe to embed in HTML.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor::core {

/// Appends `text` to `out` as a JSON string literal, quotes included. `"`,
/// `\`, backspace, tab, line feed, form feed and carriage return take their
/// short escapes; the other control characters and "<", ">", "&" take
/// \u00xx; U+2028 and U+2029 take \u2028 and \u2029; every invalid UTF-8
/// sequence (an overlong form, a surrogate, beyond U+10FFFF, cut short, a
/// stray byte) becomes one U+FFFD for its longest valid beginning, or for
/// the one byte that can begin nothing. Everything else, DEL and "/"
/// included, is copied as it is. `text` may be a part of `out` itself when
/// `out` has room reserved for JSONStringSize(text) more bytes.
void AppendJSONString(std::string& out, std::string_view text);

/// `text` as a JSON string literal (AppendJSONString).
std::string JSONString(std::string_view text);

/// The exact number of bytes AppendJSONString appends for `text`.
std::size_t JSONStringSize(std::string_view text);

}  // namespace velkor::core
