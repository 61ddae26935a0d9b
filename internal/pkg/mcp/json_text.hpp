// JSON text as the MCP layer writes it: compact, with ill-formed UTF-8
// replaced by U+FFFD, so that no value can make the writer fail.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velkor::mcp {

/// The compact JSON text of `value`.
std::string DumpJSON(const nlohmann::json& value);
std::string DumpJSON(const nlohmann::ordered_json& value);

/// Appends `text` to `out` as a JSON string literal (quotes included).
void AppendJSONString(std::string* out, std::string_view text);

/// Appends the `length` bytes of `out` from `pos` on, once more, as a JSON
/// string literal: a text that is already in the buffer is quoted without
/// a copy of its own.
void AppendJSONStringOfTail(std::string* out, std::size_t pos, std::size_t length);

}  // namespace velkor::mcp
