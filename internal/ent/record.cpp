// Record helpers shared by every record type: text and JSON forms, the
// conversion of scanned values and of values to bind.
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/ent/mutation.hpp"

namespace velkor::ent::internal {
namespace {

// Names the kind a scanned value holds, for error text: an integer reads "int64", a blob "[]uint8"
// and an empty value "<nil>", as in "unexpected type int64 for field name".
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

// Builds the mismatch error that the typed ScanInto overloads return when a value's kind is not
// one they accept.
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
    // Times print without a zone, e.g. "Sat Jun  6 09:05:07 2026", while RecordJSON writes RFC3339
    // with the offset.
    std::string operator()(const core::Time& t) const { return t.ANSIC(); }
    // The numbers are joined by single blanks inside brackets, so {1, 3} prints "[1 3]".
    std::string operator()(const Ints& l) const { return fmt::format("[{}]", fmt::join(l, " ")); }
    std::string operator()(const EnumValue& e) const { return e.String(); }
    std::string operator()(const core::UUID& u) const { return u.String(); }
  };
  // An unset list column prints "[]" like an empty one, so String shows week_days=[] in both
  // cases; other unset values print as empty text.
  if (c.field.type == schema::Type::kInts && std::holds_alternative<std::monostate>(v)) {
    return "[]";
  }
  return std::visit(Visitor{}, v);
}

// A JSON array of plain decimal integers without blanks, "[1,3,5]" (the
// form the store writes), read without the general JSON parser. False for
// anything else, which the JSON parser then reads (or refuses).
bool ParsePlainInts(std::string_view text, std::optional<Ints>& out) {
  // Both brackets must sit at the very ends, so a text with a leading blank such as " [1]" already
  // fails here and goes to the parser.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  Ints values;
  std::size_t i = 1;
  // end is the index of ']', so text[end] is always readable and stops every sign and digit scan
  // below.
  const std::size_t end = text.size() - 1;
  // "[]" yields an empty list, not an absent one; a stored "null" never gets here because it has
  // no brackets.
  if (i == end) {
    out = std::move(values);
    return true;
  }
  // The count of commas plus one bounds the count of numbers, so "[1,3,5]" reserves 3.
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
    // No digits (as in "[,1]", "[1,]" or "[-]") or a leading zero (as in "[01]") is not the plain
    // form; "-0" passes as a single digit and stores 0.
    if (digits == 0 || (digits > 1 && text[start] == '0')) return false;
    values.push_back(negative ? -n : n);
    if (i == end) break;
    // After a number only ']' or ',' may follow, so a 19th digit or a blank as in "[1 ]" lands
    // here and hands the text to the parser.
    if (text[i] != ',') return false;
    ++i;
  }
  // out is written only on success, so a false return leaves it for DecodeInts to fill.
  out = std::move(values);
  return true;
}

// Reads the events of one JSON value that must be null or an array of
// integers. Every number is taken as written: one with a fraction or an
// exponent, or one outside the 64-bit range, is refused rather than rounded
// or wrapped, so a stored [1.5] never reads as Monday.
class IntsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<Ints> list;  // stays empty for the text null
  // Holds the first refusal message and stays empty while every event is accepted.
  std::string error;

  // null is accepted only as the whole value; inside the array it is refused as "cannot unmarshal
  // null into a 64-bit integer".
  bool null() override { return depth_ == 0 || Mismatch("null"); }
  bool boolean(bool) override { return Mismatch("bool"); }
  bool number_integer(number_integer_t n) override { return Add(n); }
  // The lexer reads non-negative integers as unsigned, so one above 9223372036854775807, e.g.
  // 9223372036854775808, cannot be stored as int64.
  bool number_unsigned(number_unsigned_t n) override {
    if (n > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      // At depth 0 a too-large number is the whole value, so it gets the list-mismatch message
      // instead.
      return depth_ == 1 ? Refuse(fmt::format("number {} overflows a 64-bit integer", n))
                         : Mismatch("number");
    }
    return Add(static_cast<std::int64_t>(n));
  }
  // Reached for any number with a fraction or an exponent and for integers beyond 64 bits of
  // either sign; at depth 0 it is a number where the list belongs.
  bool number_float(number_float_t, const string_t& text) override {
    if (depth_ != 1) return Mismatch("number");
    // The lexer hands over integers too long for 64 bits as floats.
    if (text.find_first_of(".eE") == string_t::npos) {
      // e.g. "-9223372036854775809" or a 30-digit integer.
      return Refuse(fmt::format("number {} overflows a 64-bit integer", text));
    }
    return Refuse(fmt::format("cannot unmarshal number {} into a 64-bit integer", text));
  }
  bool string(string_t&) override { return Mismatch("string"); }
  bool binary(binary_t&) override { return Mismatch("binary"); }
  bool start_object(std::size_t) override { return Mismatch("object"); }
  // start_object already stops the parse, so these only need to return false.
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  // Only the outermost array opens the list; a nested one as in "[[1]]" is refused at depth 1.
  bool start_array(std::size_t) override {
    if (depth_ != 0) return Mismatch("array");
    ++depth_;
    list.emplace();
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Syntax errors such as "[1," keep the parser's own message, which DecodeInts passes on.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return Refuse(e.what());
  }

 private:
  // Numbers count only inside the outer array; a bare "3" is at depth 0 and gets the list message.
  bool Add(std::int64_t n) {
    if (depth_ != 1) return Mismatch("number");
    list->push_back(n);
    return true;
  }
  // A value of the wrong kind where the list (depth 0) or one of its
  // numbers (depth 1) belongs.
  bool Mismatch(std::string_view kind) {
    return Refuse(fmt::format("cannot unmarshal {} into {}", kind,
                              depth_ == 0 ? "a list of 64-bit integers" : "a 64-bit integer"));
  }
  // Keeps only the first message, so the error names the earliest fault; returning false makes
  // sax_parse stop.
  bool Refuse(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  // 0 outside any array, 1 inside the list.
  int depth_ = 0;
};

// Any JSON text of a weekday list other than the plain form (blanks, null,
// and everything that is refused).
core::Result<std::optional<Ints>> DecodeInts(std::string_view text) {
  IntsReader reader;
  // A false return with no message still fails, as "invalid JSON".
  if (!nlohmann::json::sax_parse(text, &reader) || !reader.error.empty()) {
    return core::Fail(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  }
  // nullopt when the text was null, otherwise the list, which may be empty.
  return std::move(reader.list);
}

}  // namespace

// Builds "Type(col=value, ...)" over every column in table order; values must run parallel to
// t.columns.
std::string RecordString(const Table& t, const std::vector<Value>& values) {
  std::string out = t.type + "(";
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const Column& c = t.columns[i];
    // The separator is written before the skip below, so an unset optional column leaves an empty
    // slot: "created_at=..., , revoked_at=...".
    if (i > 0) out += ", ";
    if (c.field.optional && std::holds_alternative<std::monostate>(values[i])) continue;
    out += c.name();
    out += '=';
    // Sensitive columns keep their name but hide the value.
    out += c.field.sensitive ? "<sensitive>" : Text(c, values[i]);
  }
  out += ')';
  return out;
}

std::string RecordJSON(const Table& t, const std::vector<Value>& values) {
  // ordered_json keeps insertion order, so keys follow column order; zero values (empty strings
  // and enums, 0, false, empty lists, unset values) are left out, so a record with id 0 and only
  // user_id set gives {"user_id":"u"}.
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
      // Times and UUIDs are always written, times with their offset, e.g.
      // "2026-06-06T09:05:07+08:00".
      j[c.name()] = tm->RFC3339Nano();
    } else if (auto* u = std::get_if<core::UUID>(&v)) {
      j[c.name()] = u->String();
    }
  }
  return j.dump();
}

// Reading a scanned value into a record field: a NULL leaves the field as
// it was (the integer id excepted, which becomes 0); a value of another kind
// fails with "unexpected type <the value's type> for field <column>".
core::Result<void> ScanInto(const Column& c, const entsql::Value& v, core::UUID& out) {
  // A UUID comes either as a UUID value or as text or bytes parsed by AsUUID; a parse failure
  // returns AsUUID's error rather than the type message.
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

// Text columns take either a string or a blob's bytes.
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

// Reads the text through the string overload, so a blob is accepted too, then tags it with the
// column's enum type; out stays unchanged if that read fails.
core::Result<void> ScanInto(const Column& c, const entsql::Value& v, EnumValue& out) {
  std::string text;
  if (v.IsNull()) return {};
  if (auto ok = ScanInto(c, v, text); !ok) return ok;
  out = EnumValue(c.enum_type, std::move(text));
  return {};
}

core::Result<void> ScanInto(const Column& c, const entsql::Value& v, std::int64_t& out) {
  if (v.IsNull()) {
    // Only a column named "id" is reset; other integer columns keep their value on NULL.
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
  // Booleans arrive as integers or as bools: any nonzero integer reads true, so 1 and 7 both do,
  // while text such as "yes" is refused.
  if (auto* n = v.Get<std::int64_t>()) {
    out = *n != 0;
  } else if (auto* b = v.Get<bool>()) {
    out = *b;
  } else {
    return core::Fail(UnexpectedType(c, v));
  }
  return {};
}

// List columns accept a blob or text holding JSON; an empty one leaves the field unchanged, like
// NULL.
core::Result<void> ScanInto(const Column& c, const entsql::Value& v, std::optional<Ints>& out) {
  if (v.IsNull()) return {};
  const std::string* bytes = nullptr;
  if (auto* b = v.Get<entsql::Blob>()) bytes = &b->bytes;
  if (auto* s = v.Get<std::string>()) bytes = s;
  if (bytes == nullptr) return core::Fail(UnexpectedType(c, v));
  if (bytes->empty()) return {};
  // The plain form is read directly, and everything else (blanks, null, refused text) goes to the
  // SAX reader, so both paths must give the same result.
  if (ParsePlainInts(*bytes, out)) return {};
  auto decoded = DecodeInts(*bytes);
  if (!decoded)
    return core::Fail(fmt::format("unmarshal field {}: {}", c.name(), decoded.error().Message()));
  out = *std::move(decoded);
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
  // Scans into a local, so out stays as it was when the value is the wrong kind.
  core::Time t;
  if (auto ok = ScanInto(c, v, t); !ok) return ok;
  out = std::move(t);
  return {};
}

// These overloads move the payload out of the row instead of copying it, and send any other kind,
// NULL included, to the read-only overload so results and errors match; the row's value is left
// moved-from.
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
  // Only text is moved; a blob falls through to the read-only path, which copies its bytes.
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

// Returns the value stored in select_values_ under name; a name never stored there fails with
// "<name> value was not selected".
core::Result<entsql::Value> SelectedValue(const RecordBase& r, std::string_view name) {
  auto it = r.select_values_.find(name);
  if (it == r.select_values_.end()) {
    return core::Fail(fmt::format("{} value was not selected", name));
  }
  return it->second;
}

// Maps each selected column to its index in t.columns, or to -1 for a name the table lacks; the
// result runs parallel to columns.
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

// Turns a record value into a bind value; a list is bound as the bytes of IntsJSON and an enum as
// its text.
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

// Gives the value a fresh field of the column's type holds, where an enum gets the column's enum
// type with empty text; a type outside the switch yields an unset Value.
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

// Lists are kept as JSON, which matches the bytes ToSQL binds and the text the list ScanInto
// reads; a type outside the switch falls back to text.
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
