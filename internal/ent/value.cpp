/*
 * Implements the Value helpers: naming the held alternative for error texts, checking a value
 * against a schema column type, quoting text for messages, and printing a weekday list as compact
 * JSON. Each function works on its argument alone and shares no state.
 */
#include "internal/ent/value.hpp"

#include <fmt/format.h>

namespace velkor::ent {

// std::visit picks the overload for the held alternative. An enum value reports its own qualified
// name, so each enumeration column prints its own type.
std::string TypeName(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(std::int64_t) const { return "int64"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(const core::Time&) const { return "time.Time"; }
    std::string operator()(const Ints&) const { return "[]int"; }
    std::string operator()(const EnumValue& e) const { return std::string(e.TypeName()); }
    std::string operator()(const core::UUID&) const { return "uuid.UUID"; }
  };
  return std::visit(Visitor{}, v);
}

// monostate is matched by no case, so an absent value fails every column type. The last return
// covers a type value outside the listed enumerators.
bool Holds(const Value& v, schema::Type type) {
  switch (type) {
    case schema::Type::kUUID:
      return std::holds_alternative<core::UUID>(v);
    case schema::Type::kString:
      return std::holds_alternative<std::string>(v);
    case schema::Type::kEnum:
      return std::holds_alternative<EnumValue>(v);
    case schema::Type::kInts:
      return std::holds_alternative<Ints>(v);
    case schema::Type::kInt:
      return std::holds_alternative<std::int64_t>(v);
    case schema::Type::kBool:
      return std::holds_alternative<bool>(v);
    case schema::Type::kTime:
      return std::holds_alternative<core::Time>(v);
  }
  return false;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Bytes are read as unsigned so that UTF-8 bytes of 0x80 and above skip the control test below
  // and are copied through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Remaining control bytes and DEL become two-digit hex escapes; byte 0x01, for example, is
        // written as \x01.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// fmt::join puts only commas between elements, so {1,3,5} gives [1,3,5] and an empty list gives
// [].
std::string IntsJSON(const Ints& v) { return fmt::format("[{}]", fmt::join(v, ",")); }

}  // namespace velkor::ent
