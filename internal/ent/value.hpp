// Dynamically typed column values of the store's pending changes and the
// helpers that name, compare and convert them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/ent/schema/schema.hpp"
#include "internal/pkg/core/time.hpp"
#include "internal/pkg/core/uuid.hpp"

namespace velkor::ent {

/// A value of an enumeration column; derived per column (schedule::Operation)
/// so that a plain text is not taken for it.
class EnumValue {
 public:
  EnumValue(std::string_view type_name, std::string value)
      : type_(type_name), value_(std::move(value)) {}
  /// The value's text.
  const std::string& String() const { return value_; }
  /// The qualified type name, "schedule.Operation".
  std::string_view TypeName() const { return type_; }
  friend bool operator==(const EnumValue& a, const EnumValue& b) { return a.value_ == b.value_; }

 private:
  std::string_view type_;
  std::string value_;
};

using Ints = std::vector<std::int64_t>;

/// One column value; monostate stands for "no value" (NULL, absent).
using Value = std::variant<std::monostate, std::string, std::int64_t, bool, core::Time, Ints,
                           EnumValue, core::UUID>;

/// The name of the value's type as the error texts print it ("string",
/// "int64", "bool", "time.Time", "[]int", "schedule.Operation", "uuid.UUID").
std::string TypeName(const Value& v);
/// True when `v` holds exactly the type that a column of `type` takes.
bool Holds(const Value& v, schema::Type type);

/// Value <-> record field conversions.
inline Value ToValue(const std::string& v) { return v; }
inline Value ToValue(std::int64_t v) { return v; }
inline Value ToValue(bool v) { return v; }
inline Value ToValue(const core::Time& v) { return v; }
inline Value ToValue(const core::UUID& v) { return v; }
inline Value ToValue(const Ints& v) { return v; }
inline Value ToValue(const EnumValue& v) { return v; }
template <typename T>
Value ToValue(const std::optional<T>& v) {
  return v ? ToValue(*v) : Value();
}

template <typename T>
struct FromValueImpl {
  static T Get(const Value& v) {
    if constexpr (std::is_same_v<EnumValue, T>) {
      if (auto* e = std::get_if<EnumValue>(&v)) return *e;
      return EnumValue("", "");
    } else if constexpr (std::is_base_of_v<EnumValue, T>) {
      if (auto* e = std::get_if<EnumValue>(&v)) return T(e->String());
      return T(std::string());
    } else {
      if (auto* p = std::get_if<T>(&v)) return *p;
      return T{};
    }
  }
};
template <typename T>
struct FromValueImpl<std::optional<T>> {
  static std::optional<T> Get(const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return FromValueImpl<T>::Get(v);
  }
};
/// The value as `T` (the zero value of `T` when it holds another type).
template <typename T>
T FromValue(const Value& v) {
  return FromValueImpl<T>::Get(v);
}
/// As FromValue, moving the held value out of `v`.
template <typename T>
T FromValue(Value&& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Ints>) {
    if (auto* p = std::get_if<T>(&v)) return std::move(*p);
  } else if constexpr (std::is_same_v<T, std::optional<Ints>>) {
    if (auto* p = std::get_if<Ints>(&v)) return std::move(*p);
  }
  return FromValueImpl<T>::Get(v);
}

/// The text in double quotes, with quotes, backslashes and non-printable
/// characters escaped.
std::string Quote(std::string_view text);
/// The JSON text of a weekday list without blanks: [1,3,5].
std::string IntsJSON(const Ints& v);

}  // namespace velkor::ent
