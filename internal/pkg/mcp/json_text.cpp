#include "internal/pkg/mcp/json_text.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/pkg/core/json_string.hpp"
#include "internal/pkg/httpx/json.hpp"

namespace velkor::mcp {
namespace {

template <class Json>
std::string Dump(const Json& value) {
  httpx::JSONWriter writer;
  writer.Value(value);
  std::string text = std::move(writer).Finish();
  text.pop_back();  // the reply's closing newline
  return text;
}

}  // namespace

std::string DumpJSON(const nlohmann::json& value) { return Dump(value); }
std::string DumpJSON(const nlohmann::ordered_json& value) { return Dump(value); }

void AppendJSONStringOfTail(std::string* out, std::size_t pos, std::size_t length) {
  const std::string_view tail = std::string_view(*out).substr(pos, length);
  // After the reserve the buffer does not move, so the tail stays readable
  // while its quoted copy is appended.
  out->reserve(out->size() + core::JSONStringSize(tail));
  core::AppendJSONString(*out, std::string_view(out->data() + pos, length));
}

}  // namespace velkor::mcp
