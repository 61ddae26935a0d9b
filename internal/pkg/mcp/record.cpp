/*
 * Checks JSON values against Schema trees, builds the JSON Schema document of a Schema, and writes
 * record structs as JSON while checking them against the same schema. Check walks a value
 * alongside its schema, recursing only into array items and declared properties, and on failure
 * returns a Mismatch whose places are pushed innermost first as the recursion unwinds; Text turns
 * them into the message. RecordCore::Add keeps the record's schema properties and its type-erased
 * fields index-aligned, and Read and Write rely on that pairing. The Writer's failure reuses
 * Mismatch::Text, so output failures read like Validate's.
 */
#include "internal/pkg/mcp/record.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/pkg/core/json_string.hpp"

namespace velkor::mcp {
namespace {

// 2^63 as a double: doubles in [-2^63, 2^63) convert to int64 exactly.
constexpr double kTwoTo63 = 9223372036854775808.0;

// The unsigned test comes first because nlohmann's is_number_integer is also true for unsigned
// numbers. An unsigned value of 9223372036854775808 is rejected; 2.0 passes as a whole number
// within range; 1e300 fails the range test.
template <class Json>
bool IsIntegerValue(const Json& v) {
  if (v.is_number_unsigned()) {
    return v.template get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (v.is_number_integer()) return true;
  if (v.is_number_float()) {
    double d = v.template get<double>();
    return std::isfinite(d) && std::trunc(d) == d && d >= -kTwoTo63 && d < kTwoTo63;
  }
  return false;
}

// Only kInteger needs more than a JSON type test. The final return covers a type value outside the
// enumerators.
template <class Json>
bool HasType(const Json& v, Schema::Type type) {
  switch (type) {
    case Schema::Type::kString:
      return v.is_string();
    case Schema::Type::kInteger:
      return IsIntegerValue(v);
    case Schema::Type::kBoolean:
      return v.is_boolean();
    case Schema::Type::kArray:
      return v.is_array();
    case Schema::Type::kObject:
      return v.is_object();
  }
  return false;
}

// A property name as it appears in messages: a JSON string literal, so that
// control characters and quotes in a client's key stay readable and cannot
// forge the message's shape.
std::string Quote(const std::string& key) { return core::JSONString(key); }

// Where a check failed, innermost place first, and the rule it broke. The
// places are written out only for a failure, so a conforming value (every
// output, most inputs) costs no allocation here.
struct Mismatch {
  // For a property, index is ignored; for an element, key is nullptr.
  struct Place {
    const std::string* key;  // a property, or nullptr for an element
    std::size_t index;
  };
  std::vector<Place> places;
  std::string rule;

  // Places are stored innermost first, so they are read in reverse. Keys are joined by a dot and
  // indexes attach directly. For example, places {"label", [0], "corners"} give
  // "corners"[0]."label" with each key quoted. An empty path yields the bare rule.
  std::string Text() const {
    std::string path;
    for (auto it = places.rbegin(); it != places.rend(); ++it) {
      if (it->key != nullptr) {
        if (!path.empty()) path += '.';
        path += Quote(*it->key);
      } else {
        path += '[';
        path += std::to_string(it->index);
        path += ']';
      }
    }
    return path.empty() ? rule : path + ": " + rule;
  }
};

// Like IsIntegerValue but without the range test. It only tells an out-of-range integer apart from
// a non-integer.
template <class Json>
bool IsIntegral(const Json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.template get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

template <class Json>
std::optional<Mismatch> Check(const Schema& schema, const Json& v) {
  if (!HasType(v, schema.type)) {
    // 2^63 or 1e300 are whole numbers, so they report "integer out of range"; 2.5 or "1" report
    // "want integer".
    if (schema.type == Schema::Type::kInteger && v.is_number() && IsIntegral(v)) {
      return Mismatch{{}, "integer out of range"};
    }
    return Mismatch{{}, std::string("want ") + TypeName(schema.type)};
  }
  if (schema.type == Schema::Type::kArray) {
    std::size_t index = 0;
    // The first failing element ends the walk, and its index is added to the path on the way out.
    for (const auto& element : v) {
      if (auto failed = Check(*schema.items, element)) {
        failed->places.push_back({nullptr, index});
        return failed;
      }
      ++index;
    }
    return std::nullopt;
  }
  if (schema.type != Schema::Type::kObject) return std::nullopt;

  // One pass over the members, each matched to its property (members
  // usually come in declaration order, so the search starts after the last
  // match). Reported in this order: missing properties, an unexpected one,
  // then the first property in declaration order whose value fails.
  const std::vector<Schema::Property>& properties = schema.properties;
  // Counting required properties up front lets the missing list be built only when something is
  // actually missing.
  std::size_t required = 0;
  for (const Schema::Property& p : properties) required += p.required ? 1 : 0;
  std::size_t required_seen = 0;
  std::size_t hint = 0;
  const std::string* unexpected = nullptr;
  std::optional<Mismatch> invalid;
  std::size_t invalid_at = properties.size();
  // With the search starting at hint, members that arrive in declaration order are each found at n
  // = 0. For nlohmann::json, members iterate in sorted key order, so "the first unexpected" means
  // the first in that order.
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::size_t found = properties.size();
    for (std::size_t n = 0; n < properties.size(); ++n) {
      std::size_t k = (hint + n) % properties.size();
      if (properties[k].key == it.key()) {
        found = k;
        break;
      }
    }
    if (found == properties.size()) {
      // Only the first unknown key is kept, and the loop goes on so that required_seen is still
      // counted in full.
      if (unexpected == nullptr) unexpected = &it.key();
      continue;
    }
    hint = found + 1;
    if (properties[found].required) ++required_seen;
    // Only a property declared before the current earliest failure is checked. The reported value
    // failure is therefore the lowest declaration index, whatever order the members come in, and
    // later properties are not checked.
    if (found < invalid_at) {
      if (auto failed = Check(*properties[found].schema, it.value())) {
        failed->places.push_back({&properties[found].key, 0});
        invalid = std::move(failed);
        invalid_at = found;
      }
    }
  }
  // Missing properties outrank an unexpected key, which in turn outranks an invalid value. The
  // second pass lists the absent keys in declaration order.
  if (required_seen < required) {
    std::string missing;
    for (const Schema::Property& p : properties) {
      if (p.required && !v.contains(p.key)) {
        // The separator has no space, e.g. ["name","origin"].
        missing += missing.empty() ? "" : ",";
        missing += Quote(p.key);
      }
    }
    return Mismatch{{}, "missing properties: [" + missing + "]"};
  }
  if (unexpected != nullptr)
    return Mismatch{{}, "unexpected additional property " + Quote(*unexpected)};
  return invalid;
}

}  // namespace

// An unknown value falls back to "object".
const char* TypeName(Schema::Type type) {
  switch (type) {
    case Schema::Type::kString:
      return "string";
    case Schema::Type::kInteger:
      return "integer";
    case Schema::Type::kBoolean:
      return "boolean";
    case Schema::Type::kArray:
      return "array";
    case Schema::Type::kObject:
      return "object";
  }
  return "object";
}

// ordered_json keeps insertion order: type, description, then items or properties, required,
// additionalProperties. An empty description and an empty required list are left out, but an
// object always gets "properties", even when empty. For kArray, items must be set.
nlohmann::ordered_json Schema::ToJSON() const {
  nlohmann::ordered_json j;
  j["type"] = TypeName(type);
  if (!description.empty()) j["description"] = description;
  if (type == Type::kArray) j["items"] = items->ToJSON();
  if (type == Type::kObject) {
    j["properties"] = nlohmann::ordered_json::object();
    auto required = nlohmann::ordered_json::array();
    for (const Property& p : properties) {
      j["properties"][p.key] = p.schema->ToJSON();
      if (p.required) required.push_back(p.key);
    }
    if (!required.empty()) j["required"] = std::move(required);
    j["additionalProperties"] = false;
  }
  return j;
}

std::optional<std::string> Validate(const Schema& schema, const nlohmann::json& value) {
  if (auto failed = Check(schema, value)) return failed->Text();
  return std::nullopt;
}

std::optional<std::string> Validate(const Schema& schema, const nlohmann::ordered_json& value) {
  if (auto failed = Check(schema, value)) return failed->Text();
  return std::nullopt;
}

namespace internal {

// These readers take values that Check has already accepted for the matching schema type.
void ReadText(const nlohmann::json& value, std::string* out) {
  *out = value.get_ref<const std::string&>();
}

bool ReadBoolean(const nlohmann::json& value) { return value.get<bool>(); }

std::size_t ArraySize(const nlohmann::json& array) { return array.size(); }

const nlohmann::json& ArrayElement(const nlohmann::json& array, std::size_t index) {
  return array[index];
}

// After Check, a float is whole and within [-2^63, 2^63), and an unsigned value is at most
// INT64_MAX, so each cast is exact. For example, 4.0 reads as 4.
std::int64_t ReadInteger(const nlohmann::json& value) {
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return value.get<std::int64_t>();
}

// The field's schema is copied before the description is set, so a nested record's shared schema
// keeps no description. That is why "origin" carries "where" while the items of "corners" carry
// none. Pushing to properties and fields together keeps index i of each describing the same field.
void RecordCore::Add(FieldCore field, std::shared_ptr<const Schema> field_schema,
                     std::string description) {
  auto described = std::make_shared<Schema>(*field_schema);
  described->description = std::move(description);
  schema->properties.push_back(Schema::Property{
      .key = field.key, .schema = std::move(described), .required = !field.optional});
  fields.push_back(std::move(field));
}

// Keys that are not declared are not visited here. Absent keys leave the member as the caller
// initialised it.
void RecordCore::Read(const nlohmann::json& value, void* object) const {
  for (const FieldCore& field : fields) {
    auto found = value.find(field.key);
    if (found != value.end()) field.read(*found, object);
  }
}

// Fields are paired with s.properties by index, so the counts must match. When s is the record's
// own schema the keys always agree; the comparisons matter for any other schema.
void RecordCore::Write(const void* object, const Schema& s, Writer& w) const {
  if (!w.Expect(s, Schema::Type::kObject)) return;
  if (s.properties.size() != fields.size()) {
    w.Fail("the record does not match its schema");
    return;
  }
  w.Raw('{');
  bool first = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldCore& field = fields[i];
    const Schema::Property& p = s.properties[i];
    if (field.optional && field.is_zero(object)) {
      // A required property with a zero optional field records a failure and the loop goes on.
      // Later writes still append text, but Fail keeps only the first failure.
      if (p.required) w.Fail("missing properties: [" + Quote(p.key) + "]");
      continue;
    }
    if (p.key != field.key) {
      w.Fail("unexpected additional property " + Quote(field.key));
      return;
    }
    if (!first) w.Raw(',');
    first = false;
    w.Key(field.key);
    // The place points at the schema's key, which outlives the write.
    w.Enter(&p.key, 0);
    field.write(object, *p.schema, w);
    w.Leave();
  }
  w.Raw('}');
}

// Once a failure is kept, every later Expect is false, so nested values stop being written, while
// callers still append their brackets.
bool Writer::Expect(const Schema& schema, Schema::Type type) {
  if (failure_) return false;
  if (schema.type == type) return true;
  Fail(std::string("want ") + TypeName(schema.type));
  return false;
}

// places_ is outermost first (Enter pushes), so it is reversed into Mismatch's innermost-first
// order and formatted by the same Text.
void Writer::Fail(std::string rule) {
  if (failure_) return;
  Mismatch f{.places = {}, .rule = std::move(rule)};
  for (auto it = places_.rbegin(); it != places_.rend(); ++it) {
    f.places.push_back({it->key, it->index});
  }
  failure_ = f.Text();
}

void Writer::Key(std::string_view key) {
  core::AppendJSONString(*out_, key);
  out_->push_back(':');
}

void Writer::String(std::string_view value) { core::AppendJSONString(*out_, value); }

// 24 bytes covers the longest int64, -9223372036854775808, which is 20 characters, so to_chars
// cannot run out of room.
void Writer::Integer(std::int64_t value) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_->append(buffer, end);
}

void Writer::Boolean(bool value) { *out_ += value ? "true" : "false"; }

}  // namespace internal
}  // namespace velkor::mcp
