// JSON text as the MCP layer writes it: compact, its strings written by the
// service's one JSON string writer (core::AppendJSONString), so that no value
// can make the writer fail and every message parses.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace velkor::mcp {

/// The compact JSON text of `value`, object keys in the tree's order.
std::string DumpJSON(const nlohmann::json& value);
std::string DumpJSON(const nlohmann::ordered_json& value);

/// Appends the `length` bytes of `out` from `pos` on, once more, as a JSON
/// string literal: a text that is already in the buffer is quoted without
/// a copy of its own.
void AppendJSONStringOfTail(std::string* out, std::size_t pos, std::size_t length);

}  // namespace velkor::mcp
