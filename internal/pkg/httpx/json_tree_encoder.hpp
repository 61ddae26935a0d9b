// For tests only: the tree-based reply encoding that JSONWriter replaced
// (nlohmann's dump, then a second pass for the markup characters and the
// line separators), so tests can compare the two byte for byte.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velkor::httpx::testing {

// The dump holds "<", ">", "&" and the line and paragraph separators only
// inside strings, so replacing them in the whole text is safe.
inline std::string EscapeForHTML(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  out += '\n';
  return out;
}

template <class Json>
std::string TreeEncodeJSON(const Json& value, bool pretty) {
  std::string text = pretty ? value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                            : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return EscapeForHTML(text);
}

}  // namespace velkor::httpx::testing
