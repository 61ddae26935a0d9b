// JSON as the framework writes and reads it: the reply encoding (a writer
// that streams one value into a growing buffer), the bounded parse of a
// request's body, and a reader that decodes a bound body into a record field
// by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/core/result.hpp"

namespace velkor::core {
class Time;
struct UUID;
}  // namespace velkor::core

namespace velkor::httpx {

/// Writes one JSON value in the reply encoding, in one pass: strings (keys
/// too) as core::AppendJSONString writes them ("<", ">", "&", U+2028 and
/// U+2029 escaped, every invalid UTF-8 sequence one U+FFFD); with `pretty`,
/// every element goes on its own line, indented by two spaces per level, and
/// a key is followed by ": ". Empty containers stay "[]" and "{}".
///
/// The caller writes a well-formed value: Key() only directly inside an
/// object and before each of its values, every Begin matched by its End.
/// Not thread-safe; one writer per reply.
class JSONWriter {
 public:
  explicit JSONWriter(bool pretty = false);

  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view key);

  JSONWriter& String(std::string_view text);
  JSONWriter& Int(std::int64_t value);
  JSONWriter& Uint(std::uint64_t value);
  JSONWriter& Double(double value);
  JSONWriter& Bool(bool value);
  JSONWriter& Null();
  /// The time as a string in RFC 3339 with the fraction of the second
  /// (core::Time::RFC3339Nano), written without a temporary string.
  JSONWriter& Time(const core::Time& time);
  /// The 36-character lower-case form, written without a temporary string.
  JSONWriter& UUID(const core::UUID& id);
  /// Any JSON value of a tree, object keys in the tree's order.
  JSONWriter& Value(const nlohmann::ordered_json& value);
  JSONWriter& Value(const nlohmann::json& value);

  /// Key(key) followed by the value.
  JSONWriter& Field(std::string_view key, std::string_view text) { return Key(key).String(text); }
  JSONWriter& Field(std::string_view key, const char* text) { return Key(key).String(text); }
  JSONWriter& Field(std::string_view key, const std::string& text) { return Key(key).String(text); }
  JSONWriter& Field(std::string_view key, std::int64_t value) { return Key(key).Int(value); }
  JSONWriter& Field(std::string_view key, bool value) { return Key(key).Bool(value); }
  JSONWriter& Field(std::string_view key, const core::Time& time) { return Key(key).Time(time); }
  JSONWriter& Field(std::string_view key, const core::UUID& id) { return Key(key).UUID(id); }

  /// Room for `bytes` more bytes, so that a reply of known size grows once.
  void Reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
  /// Bytes written so far.
  std::size_t Size() const { return out_.size(); }
  /// The text with its closing newline; the writer is spent afterwards.
  std::string Finish() &&;

 private:
  void BeforeValue();
  void Close(char bracket);
  void NewLine();
  void Escaped(std::string_view text);
  template <class Json>
  void Tree(const Json& value);

  std::string out_;
  bool pretty_;
  bool after_key_ = false;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> open_;
};

/// One JSON value and a newline, in the reply encoding of JSONWriter.
std::string EncodeJSON(const nlohmann::ordered_json& value, bool pretty);
std::string EncodeJSON(const nlohmann::json& value, bool pretty);

/// Deepest nesting of arrays and objects that a request's JSON may hold.
inline constexpr std::size_t kMaxJSONDepth = 64;
/// Most values (each scalar, array and object counts one; keys do not) that
/// a request's JSON may hold. Far beyond any real request, and small enough
/// that the tree of an accepted body costs little more than its bytes: its
/// containers and nodes take at most some 160 bytes per value, well under
/// a MiB in all.
inline constexpr std::size_t kMaxJSONValues = 4096;

/// Parses `text` as one JSON document, after a pass that builds nothing and
/// refuses, as soon as it meets them, nesting deeper than kMaxJSONDepth and
/// more than kMaxJSONValues values: a hostile body costs no tree at all.
/// Fails with kInvalidArgument: "Syntax error: offset=<byte>, error=<text>"
/// for malformed text (invalid UTF-8 included), "Syntax error: <text>" for a
/// number beyond the range of a double, and "JSON nested deeper than 64
/// levels" or "JSON holds more than 4096 values". Thread-safe.
core::Result<nlohmann::json> ParseJSON(std::string_view text);

/// Decodes a bound body into record fields: any document but an object is a
/// failure (the JSON null included). A key is matched exactly, else ignoring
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
