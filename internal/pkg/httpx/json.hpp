// JSON as the framework writes and binds it: the reply encoding, and a reader
// that decodes a bound body into a record field by field.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/core/result.hpp"

namespace velkor::httpx {

/// One JSON value and a newline; "<", ">", "&", U+2028 and U+2029 escaped as
/// \u003c, \u003e, \u0026, \u2028, \u2029; invalid UTF-8 replaced by U+FFFD;
/// with `pretty`, indented by two spaces per level.
std::string EncodeJSON(const nlohmann::ordered_json& value, bool pretty);
std::string EncodeJSON(const nlohmann::json& value, bool pretty);

/// Decodes a bound body into record fields: a null document decodes nothing,
/// any other non-object is a failure. A key is matched exactly, else ignoring
/// ASCII case; an absent or null key leaves the field as it is (an optional
/// becomes empty on null); a value of another JSON type, a fraction or an
/// out-of-range number for an integer is a failure. Keys without a field are
/// ignored. Only the first failure is kept.
class JSONReader {
 public:
  explicit JSONReader(const nlohmann::json& document);

  JSONReader& Field(std::string_view key, std::string* out);
  JSONReader& Field(std::string_view key, bool* out);
  JSONReader& Field(std::string_view key, int* out);
  JSONReader& Field(std::string_view key, std::int64_t* out);
  JSONReader& Field(std::string_view key, double* out);
  JSONReader& Field(std::string_view key, std::vector<int>* out);
  JSONReader& Field(std::string_view key, std::vector<std::string>* out);
  JSONReader& Field(std::string_view key, nlohmann::json* out);
  JSONReader& Field(std::string_view key, std::optional<std::string>* out);
  JSONReader& Field(std::string_view key, std::optional<bool>* out);
  JSONReader& Field(std::string_view key, std::optional<int>* out);
  JSONReader& Field(std::string_view key, std::optional<std::vector<int>>* out);

  /// Success, or the first failure.
  core::Result<void> Result() const;

 private:
  const nlohmann::json* Find(std::string_view key);
  void Fail(std::string_view key, std::string_view expected, const nlohmann::json& got);

  const nlohmann::json& document_;
  std::optional<core::Error> error_;
};

}  // namespace velkor::httpx
