#include "internal/pkg/httpx/json.hpp"

#include <array>
#include <charconv>
#include <functional>
#include <limits>

#include "internal/pkg/core/time.hpp"
#include "internal/pkg/core/uuid.hpp"
#include "internal/pkg/httpx/types.hpp"

namespace velkor::httpx {
namespace {

// What a string byte needs: 0 copied as it is, 1 a multi-byte UTF-8 sequence
// (checked), 2 a short escape, 3 a \u00xx escape.
constexpr std::array<std::uint8_t, 256> MakeClasses() {
  std::array<std::uint8_t, 256> c{};
  for (int b = 0; b < 0x20; ++b) c[b] = 3;
  for (int b = 0x80; b < 0x100; ++b) c[b] = 1;
  for (unsigned char b : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) c[b] = 2;
  for (unsigned char b : {'<', '>', '&'}) c[b] = 3;
  return c;
}
constexpr std::array<std::uint8_t, 256> kClass = MakeClasses();

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `s` (2 to 4), or
// the number of bytes that form its longest valid beginning, negated (0 when
// the first byte can start no sequence). Overlong forms, surrogates and code
// points beyond U+10FFFF are invalid.
int SequenceLength(const unsigned char* s, std::size_t n) {
  const unsigned char lead = s[0];
  int length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= n) return -i;
    const unsigned char b = s[i];
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return -i;
  }
  return length;
}

// The letter after the backslash of a short escape; '"' and '\' stand for
// themselves.
char ShortEscapeLetter(unsigned char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return static_cast<char>(c);
  }
}

// An ASCII byte that cannot stand for itself: a short escape, or \u00xx.
void AppendAsciiEscape(std::string& out, unsigned char c, bool short_form) {
  if (short_form) {
    const char escape[2] = {'\\', ShortEscapeLetter(c)};
    out.append(escape, 2);
    return;
  }
  const char escape[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0x0f]};
  out.append(escape, 6);
}

}  // namespace

JSONWriter::JSONWriter(bool pretty) : pretty_(pretty) { out_.reserve(256); }

void JSONWriter::NewLine() {
  out_ += '\n';
  out_.append(2 * open_.size(), ' ');
}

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

// One pass over the text: runs of plain bytes are copied at once, the rest is
// escaped or checked as UTF-8 where it stands. An invalid sequence becomes
// one U+FFFD covering its longest valid beginning; the byte that broke it is
// read again as the start of what follows.
void JSONWriter::Escaped(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out_ += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t kind = kClass[s[i]];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 1) {
      const int length = SequenceLength(s + i, n - i);
      if (length > 0) {
        // U+2028 and U+2029 end lines in JavaScript; they go out escaped.
        if (length == 3 && s[i] == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] | 1) == 0xA9) {
          out_.append(text.data() + run, i - run);
          out_.append(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
          run = i + 3;
        }
        i += static_cast<std::size_t>(length);
        continue;
      }
      out_.append(text.data() + run, i - run);
      out_.append(kReplacement, 3);
      i += length == 0 ? 1 : static_cast<std::size_t>(-length);
      run = i;
      continue;
    }
    out_.append(text.data() + run, i - run);
    AppendAsciiEscape(out_, s[i], kind == 2);
    run = ++i;
  }
  out_.append(text.data() + run, n - run);
  out_ += '"';
}

JSONWriter& JSONWriter::Int(std::int64_t value) {
  BeforeValue();
  char digits[24];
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

std::string TypeName(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

// An integer of the JSON value when it is one: integral and within int64.
std::optional<std::int64_t> AsInt64(const nlohmann::json& v) {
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
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

JSONReader::JSONReader(const nlohmann::json& document) : document_(document) {
  if (!document_.is_null() && !document_.is_object()) {
    error_ = core::Error("json: cannot unmarshal " + TypeName(document_) + " into an object",
                         core::ErrorKind::kInvalidArgument);
  }
}

const nlohmann::json* JSONReader::Find(std::string_view key) {
  if (error_ || !document_.is_object()) return nullptr;
  auto exact = document_.find(std::string(key));
  if (exact != document_.end()) return &*exact;
  for (auto it = document_.begin(); it != document_.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

void JSONReader::Fail(std::string_view key, std::string_view expected, const nlohmann::json& got) {
  if (error_) return;
  error_ = core::Error("json: cannot unmarshal " + TypeName(got) + " into field \"" +
                           std::string(key) + "\" of type " + std::string(expected),
                       core::ErrorKind::kInvalidArgument);
}

JSONReader& JSONReader::Field(std::string_view key, std::string* out) {
  const nlohmann::json* v = Find(key);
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
  std::int64_t wide = *out;
  Field(key, &wide);
  if (!error_) *out = SaturateInt(wide);
  return *this;
}

JSONReader& JSONReader::Field(std::string_view key, double* out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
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
  if (v != nullptr) *out = *v;
  return *this;
}

namespace {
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

core::Result<void> JSONReader::Result() const {
  if (error_) return core::Fail(*error_);
  return {};
}

}  // namespace velkor::httpx
