/*
 * Encodes JSON replies and parses and reads JSON request bodies. JSONWriter appends tokens to one
 * string. It keeps a stack of open containers to place commas and, in pretty mode, newlines with
 * two spaces per level. Tree walks nlohmann values through the same writer calls, which EncodeJSON
 * uses. ParseJSON first runs a SAX pass that enforces the value and depth limits, then builds the
 * tree. JSONReader copies fields out of a parsed object and keeps only the first type mismatch,
 * which Result reports.
 */
#include "internal/pkg/httpx/json.hpp"

#include <charconv>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/pkg/core/json_string.hpp"
#include "internal/pkg/core/time.hpp"
#include "internal/pkg/core/uuid.hpp"
#include "internal/pkg/httpx/types.hpp"

namespace velkor::httpx {

JSONWriter::JSONWriter(bool pretty) : pretty_(pretty) { out_.reserve(256); }

// Indent is two spaces per open container: in pretty mode a member at depth 2 starts with a
// newline and four spaces.
void JSONWriter::NewLine() {
  out_ += '\n';
  out_.append(2 * open_.size(), ' ');
}

// Called before each value and key. A value right after its key gets no comma and no newline. The
// top level gets nothing. Inside a container, a comma goes before every item after the first,
// whose flag is then set.
void JSONWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back()) out_ += ',';
  open_.back() = true;
  if (pretty_) NewLine();
}

void JSONWriter::Close(char bracket) {
  // An empty container closes with no newline, so pretty output is still "{}". One with members
  // puts its bracket on its own line at the outer indent.
  const bool had_elements = open_.back();
  open_.pop_back();
  if (pretty_ && had_elements) NewLine();
  out_ += bracket;
}

JSONWriter& JSONWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  open_.push_back(false);
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  Close('}');
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  open_.push_back(false);
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  Close(']');
  return *this;
}

// The key goes through BeforeValue, so it carries the comma; after_key_ then stops the value that
// follows from adding another.
JSONWriter& JSONWriter::Key(std::string_view key) {
  BeforeValue();
  Escaped(key);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view text) {
  BeforeValue();
  Escaped(text);
  return *this;
}

void JSONWriter::Escaped(std::string_view text) { core::AppendJSONString(out_, text); }

JSONWriter& JSONWriter::Int(std::int64_t value) {
  BeforeValue();
  char digits[24];
  // Twenty-four chars are enough for any int64, including the sign of the minimum, so to_chars
  // cannot run out of room.
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, static_cast<std::size_t>(end - digits));
  return *this;
}

JSONWriter& JSONWriter::Uint(std::uint64_t value) {
  BeforeValue();
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, static_cast<std::size_t>(end - digits));
  return *this;
}

// Rare in replies; nlohmann's shortest round-trip form keeps the old bytes
// (a whole number as "1.0", not-a-number and the infinities as null).
JSONWriter& JSONWriter::Double(double value) {
  BeforeValue();
  out_ += nlohmann::json(value).dump();
  return *this;
}

JSONWriter& JSONWriter::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

JSONWriter& JSONWriter::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

JSONWriter& JSONWriter::Time(const core::Time& time) {
  BeforeValue();
  // The formatted time sits between two quote characters, hence the two extra bytes.
  char text[core::Time::kRFC3339NanoMax + 2];
  text[0] = '"';
  std::size_t n = 1 + time.FormatRFC3339Nano(text + 1);
  text[n++] = '"';
  out_.append(text, n);
  return *this;
}

JSONWriter& JSONWriter::UUID(const core::UUID& id) {
  BeforeValue();
  char text[38];
  text[0] = '"';
  id.Format(text + 1);
  text[37] = '"';
  out_.append(text, sizeof text);
  return *this;
}

// Shared by json and ordered_json, so ordered_json keys come out in insertion order. For example,
// {"a":[1,true]} becomes BeginObject, Key a, BeginArray, Int 1, Bool true, EndArray, EndObject.
template <class Json>
void JSONWriter::Tree(const Json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object:
      BeginObject();
      for (auto it = value.begin(); it != value.end(); ++it) {
        Key(it.key());
        Tree(it.value());
      }
      EndObject();
      break;
    case Type::array:
      BeginArray();
      for (const auto& element : value) Tree(element);
      EndArray();
      break;
    case Type::string:
      String(value.template get_ref<const std::string&>());
      break;
    case Type::boolean:
      Bool(value.template get<bool>());
      break;
    case Type::number_integer:
      Int(value.template get<std::int64_t>());
      break;
    case Type::number_unsigned:
      Uint(value.template get<std::uint64_t>());
      break;
    case Type::number_float:
      Double(value.template get<double>());
      break;
    case Type::binary:
      // Binary values have no writer call; nlohmann's own dump is appended after the usual
      // separator.
      BeforeValue();
      out_ += value.dump();
      break;
    case Type::null:
    case Type::discarded:
      Null();
      break;
  }
}

JSONWriter& JSONWriter::Value(const nlohmann::ordered_json& value) {
  Tree(value);
  return *this;
}

JSONWriter& JSONWriter::Value(const nlohmann::json& value) {
  Tree(value);
  return *this;
}

// Rvalue-qualified because it moves out the buffer; it appends the trailing newline every JSON
// reply ends with.
std::string JSONWriter::Finish() && {
  out_ += '\n';
  return std::move(out_);
}

std::string EncodeJSON(const nlohmann::ordered_json& value, bool pretty) {
  JSONWriter writer(pretty);
  writer.Value(value);
  return std::move(writer).Finish();
}

std::string EncodeJSON(const nlohmann::json& value, bool pretty) {
  JSONWriter writer(pretty);
  writer.Value(value);
  return std::move(writer).Finish();
}

namespace {

// The pass before the tree: counts values and open containers, stopping the
// parser at the first one beyond the bounds, and keeps the text of the
// first failure.
class BoundsCheck {
 public:
  // Every scalar counts as one value. Keys are not counted.
  bool null() { return Value(); }
  bool boolean(bool) { return Value(); }
  bool number_integer(std::int64_t) { return Value(); }
  bool number_unsigned(std::uint64_t) { return Value(); }
  bool number_float(double, const std::string&) { return Value(); }
  bool string(std::string&) { return Value(); }
  bool binary(nlohmann::json::binary_t&) { return Value(); }
  bool start_object(std::size_t) { return Open(); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(); }
  bool end_array() { return Close(); }
  bool key(std::string&) { return true; }
  // Returning false makes sax_parse stop and report failure, which ParseJSON turns into its error
  // text.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    if (dynamic_cast<const nlohmann::json::parse_error*>(&e) != nullptr) {
      failure_ = "Syntax error: offset=" + std::to_string(position) + ", error=" + e.what();
    } else {
      // Well-formed text that holds no JSON value nlohmann can keep, such as
      // a number beyond the range of a double.
      failure_ = std::string("Syntax error: ") + e.what();
    }
    return false;
  }

  const std::string& Failure() const { return failure_; }

 private:
  // The count includes containers: "[[1]]" uses three values and reaches depth 2.
  bool Value() {
    if (++values_ <= kMaxJSONValues) return true;
    failure_ = "JSON holds more than " + std::to_string(kMaxJSONValues) + " values";
    return false;
  }
  bool Open() {
    // A container is counted as a value before its depth is checked, so either limit can stop it.
    if (!Value()) return false;
    if (++depth_ <= kMaxJSONDepth) return true;
    failure_ = "JSON nested deeper than " + std::to_string(kMaxJSONDepth) + " levels";
    return false;
  }
  bool Close() {
    --depth_;
    return true;
  }

  std::size_t values_ = 0;
  std::size_t depth_ = 0;
  std::string failure_;
};

}  // namespace

core::Result<nlohmann::json> ParseJSON(std::string_view text) {
  BoundsCheck check;
  // The check pass stops early on the first value past a limit, before any tree is built for it.
  if (!nlohmann::json::sax_parse(text, &check)) {
    return core::Fail(check.Failure(), core::ErrorKind::kInvalidArgument);
  }
  // The same parser again, now building: it cannot fail on checked text.
  nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Without exceptions, a failed parse yields a discarded value instead of throwing.
  if (document.is_discarded()) return core::Fail("Syntax error", core::ErrorKind::kInvalidArgument);
  return document;
}

namespace {

// Integer and float kinds share one name, "number", in error texts.
std::string TypeName(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

// An integer of the JSON value when it is one: integral and within int64.
std::optional<std::int64_t> AsInt64(const nlohmann::json& v) {
  // An unsigned value above the int64 maximum is rejected. A float such as 1.0 is also rejected,
  // because it is neither integer kind.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// The 64-bit integers of the wire saturate into an int, so that range checks
// after binding still see an out-of-range value as such.
int SaturateInt(std::int64_t v) {
  // For example, 5000000000 becomes the int maximum rather than wrapping.
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

JSONReader::JSONReader(const nlohmann::json& document) : document_(document) {
  // A non-object document sets the error at once, so every Field does nothing and Result reports
  // it.
  if (!document_.is_object()) {
    error_ = core::Error("json: cannot unmarshal " + TypeName(document_) + " into an object",
                         core::ErrorKind::kInvalidArgument);
  }
}

const nlohmann::json* JSONReader::Find(std::string_view key) {
  if (error_ || !document_.is_object()) return nullptr;
  // The exact key is tried first. Only when it is missing is the first key that EqualFold accepts
  // used, in the object's iteration order.
  auto exact = document_.find(std::string(key));
  if (exact != document_.end()) return &*exact;
  for (auto it = document_.begin(); it != document_.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

void JSONReader::Fail(std::string_view key, std::string_view expected, const nlohmann::json& got) {
  // Only the first mismatch is recorded; later ones are dropped.
  if (error_) return;
  error_ = core::Error("json: cannot unmarshal " + TypeName(got) + " into field \"" +
                           std::string(key) + "\" of type " + std::string(expected),
                       core::ErrorKind::kInvalidArgument);
}

JSONReader& JSONReader::Field(std::string_view key, std::string* out) {
  const nlohmann::json* v = Find(key);
  // An absent key or null leaves *out as it was, so defaults set by the caller survive.
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    Fail(key, "string", *v);
  } else {
    *out = v->get<std::string>();
  }
  return *this;
}

JSONReader& JSONReader::Field(std::string_view key, bool* out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_boolean()) {
    Fail(key, "bool", *v);
  } else {
    *out = v->get<bool>();
  }
  return *this;
}

JSONReader& JSONReader::Field(std::string_view key, std::int64_t* out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  auto i = AsInt64(*v);
  if (!i) {
    Fail(key, "int", *v);
  } else {
    *out = *i;
  }
  return *this;
}

JSONReader& JSONReader::Field(std::string_view key, int* out) {
  // Seeded with the current value, so an absent or null key leaves it unchanged after the round
  // trip through SaturateInt.
  std::int64_t wide = *out;
  Field(key, &wide);
  // Also skipped when an earlier field failed, so *out keeps its old value then.
  if (!error_) *out = SaturateInt(wide);
  return *this;
}

JSONReader& JSONReader::Field(std::string_view key, double* out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  // Any number is accepted here, integers included.
  if (!v->is_number()) {
    Fail(key, "float64", *v);
  } else {
    *out = v->get<double>();
  }
  return *this;
}

namespace {

// A JSON array into a list: null clears the list, a null element is the
// zero value, `convert` reads the others.
template <class T, class Convert>
void ReadList(const nlohmann::json* v, std::vector<T>* out, Convert convert,
              const std::function<void(const nlohmann::json&)>& fail) {
  if (v == nullptr) return;
  if (v->is_null()) {
    out->clear();
    return;
  }
  if (!v->is_array()) {
    fail(*v);
    return;
  }
  // Elements are collected into a temporary, so a failing element leaves *out unchanged; the first
  // bad element stops the read.
  std::vector<T> values;
  for (const auto& element : *v) {
    if (element.is_null()) {
      values.emplace_back();
      continue;
    }
    std::optional<T> value = convert(element);
    if (!value) {
      fail(element);
      return;
    }
    values.push_back(std::move(*value));
  }
  *out = std::move(values);
}

}  // namespace

JSONReader& JSONReader::Field(std::string_view key, std::vector<int>* out) {
  ReadList(
      Find(key), out,
      [](const nlohmann::json& e) -> std::optional<int> {
        auto i = AsInt64(e);
        return i ? std::optional<int>(SaturateInt(*i)) : std::nullopt;
      },
      [&](const nlohmann::json& got) { Fail(key, "[]int", got); });
  return *this;
}

JSONReader& JSONReader::Field(std::string_view key, std::vector<std::string>* out) {
  ReadList(
      Find(key), out,
      [](const nlohmann::json& e) -> std::optional<std::string> {
        return e.is_string() ? std::optional<std::string>(e.get<std::string>()) : std::nullopt;
      },
      [&](const nlohmann::json& got) { Fail(key, "[]string", got); });
  return *this;
}

JSONReader& JSONReader::Field(std::string_view key, nlohmann::json* out) {
  const nlohmann::json* v = Find(key);
  // Copies any value as it is, null included; only an absent key leaves *out unchanged.
  if (v != nullptr) *out = *v;
  return *this;
}

namespace {
// A null value resets the optional. Any other value is read by the plain Field for T into a copy,
// seeded from the current contents, and is stored only when the reader holds no error. An error
// from an earlier field therefore also keeps the optional unchanged.
template <class T>
void ReadOptional(JSONReader& reader, std::string_view key, std::optional<T>* out,
                  const nlohmann::json* v) {
  if (v == nullptr) return;
  if (v->is_null()) {
    out->reset();
    return;
  }
  T value{};
  if (out->has_value()) value = **out;
  reader.Field(key, &value);
  if (reader.Result()) *out = std::move(value);
}
}  // namespace

JSONReader& JSONReader::Field(std::string_view key, std::optional<std::string>* out) {
  ReadOptional(*this, key, out, Find(key));
  return *this;
}
JSONReader& JSONReader::Field(std::string_view key, std::optional<bool>* out) {
  ReadOptional(*this, key, out, Find(key));
  return *this;
}
JSONReader& JSONReader::Field(std::string_view key, std::optional<int>* out) {
  ReadOptional(*this, key, out, Find(key));
  return *this;
}
JSONReader& JSONReader::Field(std::string_view key, std::optional<std::vector<int>>* out) {
  ReadOptional(*this, key, out, Find(key));
  return *this;
}

// Reports the first recorded error, or success when every field matched.
core::Result<void> JSONReader::Result() const {
  if (error_) return core::Fail(*error_);
  return {};
}

}  // namespace velkor::httpx
