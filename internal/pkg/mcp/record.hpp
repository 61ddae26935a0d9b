// Records of tool inputs and outputs, declared once field by field (JSON key,
// C++ member, optional or required, description). The one declaration gives
// the record's JSON Schema, checks a JSON value against it, reads a checked
// value into the C++ struct and writes the struct back to JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velkor::mcp {

/// A JSON Schema node: one JSON type, an optional description, the element
/// schema of an array and the properties of an object. Objects allow no other
/// properties.
struct Schema {
  enum class Type { kString, kInteger, kBoolean, kArray, kObject };
  struct Property {
    std::string key;
    std::shared_ptr<const Schema> schema;
    bool required = true;
  };

  Type type = Type::kObject;
  std::string description;
  std::shared_ptr<const Schema> items;  // kArray
  std::vector<Property> properties;     // kObject

  /// The JSON Schema document: {"type", "description", "items" |
  /// "properties", "required", "additionalProperties": false}.
  nlohmann::ordered_json ToJSON() const;
};

/// The JSON name of a schema type ("string", "integer", ...).
const char* TypeName(Schema::Type type);

/// Checks `value` against `schema`: nullopt when it conforms, else the first
/// failure, naming the place and the rule: `want object`, `"hour": want
/// integer`, `missing properties: ["enabled"]`, `unexpected additional
/// property "x"`, `"weekDays"[1]: want integer`. An integer is a JSON number
/// without a fractional part within the signed 64-bit range (1.0 counts).
/// Never recurses deeper than the schema, whatever the nesting of `value`.
std::optional<std::string> Validate(const Schema& schema, const nlohmann::json& value);
std::optional<std::string> Validate(const Schema& schema, const nlohmann::ordered_json& value);

namespace internal {

/// Writes JSON text and checks each value against the schema it is written
/// for: its JSON type, and for objects every required property present and
/// no other. Keeps the first failure, worded as Validate words it.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  /// Checks that `schema` takes a value of `type`; false (and the failure
  /// kept) when it does not or an earlier check failed.
  bool Expect(const Schema& schema, Schema::Type type);
  void Fail(std::string rule);
  /// The place of the values written next: a property or an element.
  void Enter(const std::string* key, std::size_t index) { places_.push_back({key, index}); }
  void Leave() { places_.pop_back(); }

  void Raw(char c) { out_->push_back(c); }
  void Key(std::string_view key);
  void String(std::string_view value);
  void Integer(std::int64_t value);
  void Boolean(bool value);

  const std::optional<std::string>& Failure() const { return failure_; }

 private:
  struct Place {
    const std::string* key;  // nullptr: an element
    std::size_t index;
  };
  std::string* out_;
  std::vector<Place> places_;
  std::optional<std::string> failure_;
};

/// One declared field, with the C++ type erased. `read` takes a value that
/// the field's schema accepted; `write` writes the member's value for the
/// field's schema.
struct FieldCore {
  std::string key;
  bool optional = false;
  std::function<void(const nlohmann::json&, void*)> read;
  std::function<void(const void*, const Schema&, Writer&)> write;
  std::function<bool(const void*)> is_zero;
};

struct RecordCore {
  std::shared_ptr<Schema> schema = std::make_shared<Schema>();
  std::vector<FieldCore> fields;

  void Add(FieldCore field, std::shared_ptr<const Schema> schema, std::string description);
  /// Fills the fields of `object` from a checked JSON object; absent fields
  /// keep their zero values.
  void Read(const nlohmann::json& value, void* object) const;
  /// Writes the JSON object of `object` for `schema` (the record's own, or
  /// the element schema of a list of records): fields in declaration order,
  /// optional fields at their zero value left out.
  void Write(const void* object, const Schema& schema, Writer& w) const;
};

// Reading a value that a schema accepted, out of line so that users of a
// record need not compile the JSON library.
void ReadText(const nlohmann::json& value, std::string* out);
bool ReadBoolean(const nlohmann::json& value);
std::int64_t ReadInteger(const nlohmann::json& value);
std::size_t ArraySize(const nlohmann::json& array);
const nlohmann::json& ArrayElement(const nlohmann::json& array, std::size_t index);

/// How a member type is described, read and written. Specialised for the
/// scalar types a record may hold: text, boolean, 64-bit integer and lists
/// of them.
template <class M>
struct Scalar;

template <>
struct Scalar<std::string> {
  static constexpr Schema::Type kType = Schema::Type::kString;
  static void Read(const nlohmann::json& v, std::string* out) { ReadText(v, out); }
  static void Write(const std::string& v, Writer& w) { w.String(v); }
};
template <>
struct Scalar<bool> {
  static constexpr Schema::Type kType = Schema::Type::kBoolean;
  static void Read(const nlohmann::json& v, bool* out) { *out = ReadBoolean(v); }
  static void Write(bool v, Writer& w) { w.Boolean(v); }
};
template <>
struct Scalar<std::int64_t> {
  static constexpr Schema::Type kType = Schema::Type::kInteger;
  static void Read(const nlohmann::json& v, std::int64_t* out) { *out = ReadInteger(v); }
  static void Write(std::int64_t v, Writer& w) { w.Integer(v); }
};

template <class M>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};

template <class M>
std::shared_ptr<const Schema> ScalarSchema() {
  auto schema = std::make_shared<Schema>();
  if constexpr (IsVector<M>::value) {
    schema->type = Schema::Type::kArray;
    schema->items = ScalarSchema<typename M::value_type>();
  } else {
    schema->type = Scalar<M>::kType;
  }
  return schema;
}

template <class M>
void ReadScalar(const nlohmann::json& v, M* out) {
  if constexpr (IsVector<M>::value) {
    const std::size_t size = ArraySize(v);
    out->clear();
    out->reserve(size);
    for (std::size_t i = 0; i < size; ++i) ReadScalar(ArrayElement(v, i), &out->emplace_back());
  } else {
    Scalar<M>::Read(v, out);
  }
}

template <class M>
void WriteScalar(const M& v, const Schema& schema, Writer& w) {
  if constexpr (IsVector<M>::value) {
    if (!w.Expect(schema, Schema::Type::kArray)) return;
    w.Raw('[');
    std::size_t index = 0;
    for (const auto& element : v) {
      if (index > 0) w.Raw(',');
      w.Enter(nullptr, index++);
      WriteScalar(element, *schema.items, w);
      w.Leave();
    }
    w.Raw(']');
  } else {
    if (!w.Expect(schema, Scalar<M>::kType)) return;
    Scalar<M>::Write(v, w);
  }
}

template <class M>
bool IsZero(const M& v) {
  if constexpr (IsVector<M>::value) {
    return v.empty();
  } else {
    return v == M{};
  }
}

}  // namespace internal

/// The declaration of record `T`: build it once (e.g. in a function-local
/// static) with Field and Optional, then use it for any number of calls from
/// any thread. Copies share the declaration.
template <class T>
class Record {
 public:
  Record() : core_(std::make_shared<internal::RecordCore>()) {}

  /// A required field of a scalar type (std::string, bool, std::int64_t, or a
  /// std::vector of one of them).
  template <class M>
  Record& Field(std::string key, M T::*member, std::string description = {}) {
    return AddScalar(std::move(key), member, std::move(description), false);
  }
  /// An optional field: it may be absent from an input (the member keeps its
  /// zero value) and is left out of an output while at its zero value.
  template <class M>
  Record& Optional(std::string key, M T::*member, std::string description = {}) {
    return AddScalar(std::move(key), member, std::move(description), true);
  }
  /// A required field holding a record of its own, or a list of records.
  template <class U>
  Record& Field(std::string key, U T::*member, const Record<U>& nested,
                std::string description = {}) {
    auto inner = nested.core_;
    internal::FieldCore field{
        .key = key,
        .optional = false,
        .read = [member, inner](const nlohmann::json& v,
                                void* obj) { inner->Read(v, &(static_cast<T*>(obj)->*member)); },
        .write =
            [member, inner](const void* obj, const Schema& schema, internal::Writer& w) {
              inner->Write(&(static_cast<const T*>(obj)->*member), schema, w);
            },
        .is_zero = [](const void*) { return false; },
    };
    core_->Add(std::move(field), inner->schema, std::move(description));
    return *this;
  }
  template <class U>
  Record& Field(std::string key, std::vector<U> T::*member, const Record<U>& nested,
                std::string description = {}) {
    auto inner = nested.core_;
    auto list_schema = std::make_shared<Schema>();
    list_schema->type = Schema::Type::kArray;
    list_schema->items = inner->schema;
    internal::FieldCore field{
        .key = key,
        .optional = false,
        .read =
            [member, inner](const nlohmann::json& v, void* obj) {
              auto& out = static_cast<T*>(obj)->*member;
              const std::size_t size = internal::ArraySize(v);
              out.clear();
              out.reserve(size);
              for (std::size_t i = 0; i < size; ++i) {
                inner->Read(internal::ArrayElement(v, i), &out.emplace_back());
              }
            },
        .write =
            [member, inner](const void* obj, const Schema& schema, internal::Writer& w) {
              if (!w.Expect(schema, Schema::Type::kArray)) return;
              w.Raw('[');
              std::size_t index = 0;
              for (const U& element : static_cast<const T*>(obj)->*member) {
                if (index > 0) w.Raw(',');
                w.Enter(nullptr, index++);
                inner->Write(&element, *schema.items, w);
                w.Leave();
              }
              w.Raw(']');
            },
        .is_zero = [](const void*) { return false; },
    };
    core_->Add(std::move(field), std::move(list_schema), std::move(description));
    return *this;
  }

  /// The record's JSON Schema (an object).
  const Schema& GetSchema() const { return *core_->schema; }
  /// Validate(GetSchema(), value).
  std::optional<std::string> Check(const nlohmann::json& value) const {
    return Validate(*core_->schema, value);
  }
  /// The struct of a value that Check accepted.
  T Read(const nlohmann::json& value) const {
    T out{};
    core_->Read(value, &out);
    return out;
  }
  /// Appends the JSON text of `value` to `out` (keys in declaration order)
  /// and checks it against the record's schema while writing: nullopt, or
  /// the first failure (then `out` holds an unfinished text).
  std::optional<std::string> WriteTo(const T& value, std::string* out) const {
    internal::Writer w(out);
    core_->Write(&value, *core_->schema, w);
    return w.Failure();
  }
  /// The JSON text of `value`; throws std::logic_error when the text would
  /// not match the schema.
  std::string Write(const T& value) const {
    std::string out;
    if (auto failed = WriteTo(value, &out)) throw std::logic_error("mcp: output: " + *failed);
    return out;
  }

 private:
  template <class>
  friend class Record;

  template <class M>
  Record& AddScalar(std::string key, M T::*member, std::string description, bool optional) {
    internal::FieldCore field{
        .key = std::move(key),
        .optional = optional,
        .read = [member](const nlohmann::json& v,
                         void* obj) { internal::ReadScalar(v, &(static_cast<T*>(obj)->*member)); },
        .write =
            [member](const void* obj, const Schema& schema, internal::Writer& w) {
              internal::WriteScalar(static_cast<const T*>(obj)->*member, schema, w);
            },
        .is_zero =
            [member](const void* obj) {
              return internal::IsZero(static_cast<const T*>(obj)->*member);
            },
    };
    core_->Add(std::move(field), internal::ScalarSchema<M>(), std::move(description));
    return *this;
  }

  std::shared_ptr<internal::RecordCore> core_;
};

}  // namespace velkor::mcp
