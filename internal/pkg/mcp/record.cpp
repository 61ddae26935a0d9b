#include "internal/pkg/mcp/record.hpp"

#include <cmath>
#include <limits>

namespace velkor::mcp {
namespace {

// 2^63 as a double: doubles in [-2^63, 2^63) convert to int64 exactly.
constexpr double kTwoTo63 = 9223372036854775808.0;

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
std::string Quote(const std::string& key) {
  return nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string At(const std::string& path, const std::string& message) {
  return path.empty() ? message : path + ": " + message;
}

template <class Json>
std::optional<std::string> Check(const Schema& schema, const Json& v, const std::string& path) {
  if (!HasType(v, schema.type)) {
    if (schema.type == Schema::Type::kInteger && v.is_number()) {
      bool integral = v.is_number_unsigned() ||
                      (v.is_number_float() && std::isfinite(v.template get<double>()) &&
                       std::trunc(v.template get<double>()) == v.template get<double>());
      if (integral) return At(path, "integer out of range");
    }
    return At(path, std::string("want ") + TypeName(schema.type));
  }
  if (schema.type == Schema::Type::kArray) {
    std::size_t index = 0;
    for (const auto& element : v) {
      auto failed = Check(*schema.items, element, path + "[" + std::to_string(index) + "]");
      if (failed) return failed;
      ++index;
    }
    return std::nullopt;
  }
  if (schema.type != Schema::Type::kObject) return std::nullopt;

  std::string missing;
  for (const Schema::Property& p : schema.properties) {
    if (p.required && !v.contains(p.key)) {
      missing += missing.empty() ? "" : ",";
      missing += Quote(p.key);
    }
  }
  if (!missing.empty()) return At(path, "missing properties: [" + missing + "]");
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool known = false;
    for (const Schema::Property& p : schema.properties) {
      if (p.key == it.key()) {
        known = true;
        break;
      }
    }
    if (!known) return At(path, "unexpected additional property " + Quote(it.key()));
  }
  for (const Schema::Property& p : schema.properties) {
    auto found = v.find(p.key);
    if (found == v.end()) continue;
    std::string inner = path.empty() ? Quote(p.key) : path + "." + Quote(p.key);
    if (auto failed = Check(*p.schema, *found, inner)) return failed;
  }
  return std::nullopt;
}

}  // namespace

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
  return Check(schema, value, "");
}

std::optional<std::string> Validate(const Schema& schema, const nlohmann::ordered_json& value) {
  return Check(schema, value, "");
}

namespace internal {

std::int64_t ReadInteger(const nlohmann::json& value) {
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return value.get<std::int64_t>();
}

void RecordCore::Add(FieldCore field, std::shared_ptr<const Schema> field_schema,
                     std::string description) {
  auto described = std::make_shared<Schema>(*field_schema);
  described->description = std::move(description);
  schema->properties.push_back(Schema::Property{
      .key = field.key, .schema = std::move(described), .required = !field.optional});
  fields.push_back(std::move(field));
}

void RecordCore::Read(const nlohmann::json& value, void* object) const {
  for (const FieldCore& field : fields) {
    auto found = value.find(field.key);
    if (found != value.end()) field.read(*found, object);
  }
}

nlohmann::ordered_json RecordCore::Write(const void* object) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const FieldCore& field : fields) {
    if (field.optional && field.is_zero(object)) continue;
    out[field.key] = field.write(object);
  }
  return out;
}

}  // namespace internal
}  // namespace velkor::mcp
