#include "internal/pkg/httpx/json.hpp"

#include <functional>
#include <limits>

#include "internal/pkg/httpx/types.hpp"

namespace velkor::httpx {
namespace {

// The dump holds "<", ">", "&" and the line and paragraph separators only
// inside strings, so replacing them in the whole text is safe.
std::string EscapeForHTML(const std::string& text) {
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
std::string Encode(const Json& value, bool pretty) {
  std::string text = pretty ? value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                            : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return EscapeForHTML(text);
}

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

std::string EncodeJSON(const nlohmann::ordered_json& value, bool pretty) {
  return Encode(value, pretty);
}
std::string EncodeJSON(const nlohmann::json& value, bool pretty) { return Encode(value, pretty); }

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

// A JSON array into a list: null clears the list (as Go sets a slice to
// nil), a null element is the zero value, `convert` reads the others.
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
