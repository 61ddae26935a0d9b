// Record helpers shared by the three record types: text and JSON forms, the
// conversion of scanned values and of values to bind.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "internal/ent/mutation.hpp"

namespace velkor::ent::internal {
namespace {

std::string SQLTypeName(const entsql::Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(std::int64_t) const { return "int64"; }
    std::string operator()(double) const { return "float64"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const entsql::Blob&) const { return "[]uint8"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(const core::Time&) const { return "time.Time"; }
    std::string operator()(const core::UUID&) const { return "uuid.UUID"; }
  };
  return std::visit(Visitor{}, v.data());
}

core::Error UnexpectedType(const Column& c, const entsql::Value& v) {
  return core::Error(fmt::format("unexpected type {} for field {}", SQLTypeName(v), c.name()));
}

// Text form of one column value.
std::string Text(const Column& c, const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const core::Time& t) const { return t.ANSIC(); }
    std::string operator()(const Ints& l) const { return fmt::format("[{}]", fmt::join(l, " ")); }
    std::string operator()(const EnumValue& e) const { return e.String(); }
    std::string operator()(const core::UUID& u) const { return u.String(); }
  };
  if (c.field.type == schema::Type::kInts && std::holds_alternative<std::monostate>(v)) {
    return "[]";
  }
  return std::visit(Visitor{}, v);
}

// A JSON array of plain decimal integers without blanks, "[1,3,5]" (the
// form the store writes), read without the general JSON parser. False for
// anything else, which the JSON parser then reads (or refuses).
bool ParsePlainInts(std::string_view text, std::optional<Ints>& out) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  Ints values;
  std::size_t i = 1;
  const std::size_t end = text.size() - 1;
  if (i == end) {
    out = std::move(values);
    return true;
  }
  values.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
  while (true) {
    const bool negative = text[i] == '-';
    if (negative) ++i;
    const std::size_t start = i;
    std::int64_t n = 0;
    // Up to 18 digits cannot overflow; longer numbers go to the parser.
    while (i < end && text[i] >= '0' && text[i] <= '9' && i - start < 18) {
      n = n * 10 + (text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || (digits > 1 && text[start] == '0')) return false;
    values.push_back(negative ? -n : n);
    if (i == end) break;
    if (text[i] != ',') return false;
    ++i;
  }
  out = std::move(values);
  return true;
}

}  // namespace

std::string RecordString(const Table& t, const std::vector<Value>& values) {
  std::string out = t.type + "(";
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const Column& c = t.columns[i];
    if (i > 0) out += ", ";
    if (c.field.optional && std::holds_alternative<std::monostate>(values[i])) continue;
    out += c.name();
    out += '=';
    out += c.field.sensitive ? "<sensitive>" : Text(c, values[i]);
  }
  out += ')';
  return out;
}

std::string RecordJSON(const Table& t, const std::vector<Value>& values) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const Column& c = t.columns[i];
    if (c.field.sensitive) continue;
    const Value& v = values[i];
    if (auto* s = std::get_if<std::string>(&v)) {
      if (!s->empty()) j[c.name()] = *s;
    } else if (auto* e = std::get_if<EnumValue>(&v)) {
      if (!e->String().empty()) j[c.name()] = e->String();
    } else if (auto* n = std::get_if<std::int64_t>(&v)) {
      if (*n != 0) j[c.name()] = *n;
    } else if (auto* b = std::get_if<bool>(&v)) {
      if (*b) j[c.name()] = true;
    } else if (auto* l = std::get_if<Ints>(&v)) {
      if (!l->empty()) j[c.name()] = *l;
    } else if (auto* tm = std::get_if<core::Time>(&v)) {
      j[c.name()] = tm->RFC3339Nano();
    } else if (auto* u = std::get_if<core::UUID>(&v)) {
      j[c.name()] = u->String();
    }
  }
  return j.dump();
}

// Reading a scanned value into a record field: a NULL leaves the field as
// it was (the integer id excepted, which becomes 0); a value of another kind
// fails with "unexpected type %T for field <column>".
core::Result<void> ScanInto(const Column& c, const entsql::Value& v, core::UUID& out) {
  if (v.IsNull()) return {};
  if (auto* u = v.Get<core::UUID>()) {
    out = *u;
    return {};
  }
  if (!v.Is<std::string>() && !v.Is<entsql::Blob>()) return core::Fail(UnexpectedType(c, v));
  auto u = v.AsUUID();
  if (!u) return core::Fail(u.error());
  out = *u;
  return {};
}

core::Result<void> ScanInto(const Column& c, const entsql::Value& v, std::string& out) {
  if (v.IsNull()) return {};
  if (auto* s = v.Get<std::string>()) {
    out = *s;
  } else if (auto* b = v.Get<entsql::Blob>()) {
    out = b->bytes;
  } else {
    return core::Fail(UnexpectedType(c, v));
  }
  return {};
}

core::Result<void> ScanInto(const Column& c, const entsql::Value& v, EnumValue& out) {
  std::string text;
  if (v.IsNull()) return {};
  if (auto ok = ScanInto(c, v, text); !ok) return ok;
  out = EnumValue(c.enum_type, std::move(text));
  return {};
}

core::Result<void> ScanInto(const Column& c, const entsql::Value& v, std::int64_t& out) {
  if (v.IsNull()) {
    if (c.name() == "id") out = 0;
    return {};
  }
  auto* n = v.Get<std::int64_t>();
  if (n == nullptr) return core::Fail(UnexpectedType(c, v));
  out = *n;
  return {};
}

core::Result<void> ScanInto(const Column& c, const entsql::Value& v, bool& out) {
  if (v.IsNull()) return {};
  if (auto* n = v.Get<std::int64_t>()) {
    out = *n != 0;
  } else if (auto* b = v.Get<bool>()) {
    out = *b;
  } else {
    return core::Fail(UnexpectedType(c, v));
  }
  return {};
}

core::Result<void> ScanInto(const Column& c, const entsql::Value& v, std::optional<Ints>& out) {
  if (v.IsNull()) return {};
  const std::string* bytes = nullptr;
  if (auto* b = v.Get<entsql::Blob>()) bytes = &b->bytes;
  if (auto* s = v.Get<std::string>()) bytes = s;
  if (bytes == nullptr) return core::Fail(UnexpectedType(c, v));
  if (bytes->empty()) return {};
  if (ParsePlainInts(*bytes, out)) return {};
  try {
    auto j = nlohmann::json::parse(*bytes);
    if (j.is_null()) {
      out.reset();
    } else {
      out = j.get<Ints>();
    }
  } catch (const std::exception& e) {
    return core::Fail(fmt::format("unmarshal field {}: {}", c.name(), e.what()));
  }
  return {};
}

core::Result<void> ScanInto(const Column& c, const entsql::Value& v, core::Time& out) {
  if (v.IsNull()) return {};
  auto* t = v.Get<core::Time>();
  if (t == nullptr) return core::Fail(UnexpectedType(c, v));
  out = *t;
  return {};
}

core::Result<void> ScanInto(const Column& c, const entsql::Value& v,
                            std::optional<core::Time>& out) {
  if (v.IsNull()) return {};
  core::Time t;
  if (auto ok = ScanInto(c, v, t); !ok) return ok;
  out = std::move(t);
  return {};
}

core::Result<void> ScanInto(const Column& c, entsql::Value& v, std::string& out) {
  if (auto* s = v.GetMutable<std::string>()) {
    out = std::move(*s);
    return {};
  }
  if (auto* b = v.GetMutable<entsql::Blob>()) {
    out = std::move(b->bytes);
    return {};
  }
  return ScanInto(c, std::as_const(v), out);
}

core::Result<void> ScanInto(const Column& c, entsql::Value& v, EnumValue& out) {
  if (auto* s = v.GetMutable<std::string>()) {
    out = EnumValue(c.enum_type, std::move(*s));
    return {};
  }
  return ScanInto(c, std::as_const(v), out);
}

core::Result<void> ScanInto(const Column& c, entsql::Value& v, core::Time& out) {
  if (auto* t = v.GetMutable<core::Time>()) {
    out = std::move(*t);
    return {};
  }
  return ScanInto(c, std::as_const(v), out);
}

core::Result<void> ScanInto(const Column& c, entsql::Value& v, std::optional<core::Time>& out) {
  if (auto* t = v.GetMutable<core::Time>()) {
    out = std::move(*t);
    return {};
  }
  return ScanInto(c, std::as_const(v), out);
}

core::Result<entsql::Value> SelectedValue(const RecordBase& r, std::string_view name) {
  auto it = r.select_values_.find(name);
  if (it == r.select_values_.end()) {
    return core::Fail(fmt::format("{} value was not selected", name));
  }
  return it->second;
}

std::vector<int> ColumnMap(const Table& t, const std::vector<std::string>& columns) {
  std::vector<int> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& name = columns[i];
    // Reads select the table's columns in table order, so look there first.
    if (i < t.columns.size() && t.columns[i].name() == name) {
      out.push_back(static_cast<int>(i));
      continue;
    }
    auto col = t.Find(name);
    out.push_back(col ? static_cast<int>(*col) : -1);
  }
  return out;
}

entsql::Value ToSQL(const Value& v) {
  struct Visitor {
    entsql::Value operator()(std::monostate) const { return entsql::Value(); }
    entsql::Value operator()(const std::string& s) const { return entsql::Value(s); }
    entsql::Value operator()(std::int64_t n) const { return entsql::Value(n); }
    entsql::Value operator()(bool b) const { return entsql::Value(b); }
    entsql::Value operator()(const core::Time& t) const { return entsql::Value(t); }
    entsql::Value operator()(const Ints& l) const { return entsql::Value::Bytes(IntsJSON(l)); }
    entsql::Value operator()(const EnumValue& e) const { return entsql::Value(e.String()); }
    entsql::Value operator()(const core::UUID& u) const { return entsql::Value(u); }
  };
  return std::visit(Visitor{}, v);
}

Value ZeroValue(const Column& c) {
  switch (c.field.type) {
    case schema::Type::kUUID:
      return core::UUID{};
    case schema::Type::kString:
      return std::string();
    case schema::Type::kEnum:
      return EnumValue(c.enum_type, "");
    case schema::Type::kInts:
      return Ints{};
    case schema::Type::kInt:
      return std::int64_t{0};
    case schema::Type::kBool:
      return false;
    case schema::Type::kTime:
      return core::Time();
  }
  return Value();
}

entsql::FieldType SQLType(const Column& c) {
  switch (c.field.type) {
    case schema::Type::kUUID:
      return entsql::FieldType::kUUID;
    case schema::Type::kString:
      return entsql::FieldType::kText;
    case schema::Type::kEnum:
      return entsql::FieldType::kEnum;
    case schema::Type::kInts:
      return entsql::FieldType::kJSON;
    case schema::Type::kInt:
      return entsql::FieldType::kInt;
    case schema::Type::kBool:
      return entsql::FieldType::kBool;
    case schema::Type::kTime:
      return entsql::FieldType::kTime;
  }
  return entsql::FieldType::kText;
}

}  // namespace velkor::ent::internal
