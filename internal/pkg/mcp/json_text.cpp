#include "internal/pkg/mcp/json_text.hpp"

#include "internal/pkg/core/text.hpp"

namespace velkor::mcp {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class Json>
std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string DumpJSON(const nlohmann::json& value) { return Dump(value); }
std::string DumpJSON(const nlohmann::ordered_json& value) { return Dump(value); }

namespace {

// Bytes that stand for themselves in a JSON string.
constexpr bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Two-character escapes; every other control character is written \u00XX.
constexpr bool HasShortEscape(unsigned char c) {
  return c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f';
}

// The exact size AppendEscaped writes for `text`, quotes included.
std::size_t EscapedSize(std::string_view text) {
  std::size_t size = 2;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsPlain(c)) {
      ++size;
      ++i;
    } else if (c >= 0x80) {
      std::size_t len = core::UTF8SequenceLength(text, i);
      size += len == 0 ? 3 : len;  // U+FFFD takes three bytes
      i += len == 0 ? 1 : len;
    } else {
      size += HasShortEscape(c) ? 2 : 6;
      ++i;
    }
  }
  return size;
}

void AppendEscaped(std::string* out, std::string_view text) {
  out->push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of bytes that stand for themselves are copied at once.
    std::size_t run = i;
    while (run < text.size() && IsPlain(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out->append(text.data() + i, run - i);
      i = run;
      if (i == text.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t len = core::UTF8SequenceLength(text, i);
      if (len == 0) {
        *out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out->append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      default:  // the other control characters: neither plain nor short
        *out += "\\u00";
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out->push_back('"');
}

}  // namespace

void AppendJSONString(std::string* out, std::string_view text) {
  out->reserve(out->size() + EscapedSize(text));
  AppendEscaped(out, text);
}

void AppendJSONStringOfTail(std::string* out, std::size_t pos, std::size_t length) {
  // After the reserve the buffer does not move, so the tail stays readable
  // while its quoted copy is appended.
  out->reserve(out->size() + EscapedSize(std::string_view(*out).substr(pos, length)));
  AppendEscaped(out, std::string_view(out->data() + pos, length));
}

}  // namespace velkor::mcp
