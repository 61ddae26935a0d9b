/*
 * Turns the schema records into run-time tables once, on first use, and answers lookups of tables
 * and columns. For each field, Build copies the declaration, computes the stem and installs
 * closures for the create default, update default and validator. Later code then calls these
 * closures without reading the schema again. Enum columns also get a type name kept in a
 * process-wide deque, whose elements never move, so the string_view stored in Column stays valid.
 * Validate and CheckColumn read the built tables by index or by table name.
 */
#include "internal/ent/table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>

#include "internal/pkg/core/text.hpp"

namespace velkor::ent::internal {
namespace {

// Returns an empty function for kNone and kAutoIncrement, which Column reads as no default. Every
// other kind captures its payload by value, while kNow and kNewUUID compute a fresh value on each
// call rather than once at build time.
std::function<Value()> MakeDefault(const schema::Default& d) {
  using Kind = schema::Default::Kind;
  switch (d.kind) {
    case Kind::kNone:
    case Kind::kAutoIncrement:
      return nullptr;
    case Kind::kText:
      return [text = d.text] { return Value(text); };
    case Kind::kInt:
      return [n = d.number] { return Value(n); };
    case Kind::kBool:
      return [b = d.flag] { return Value(b); };
    case Kind::kEmptyList:
      return [] { return Value(Ints{}); };
    case Kind::kNow:
      return [] { return Value(core::Time::Now()); };
    case Kind::kNewUUID:
      return [] { return Value(core::UUID::New()); };
  }
  return nullptr;
}

// Enumeration defaults are values of the column's enum type.
std::function<Value()> MakeEnumDefault(const schema::Field& f, std::string_view type_name) {
  // Captures only a view of the type name, which stays valid because it points into a deque
  // element that is never moved.
  return [text = f.value.text, type_name] { return Value(EnumValue(type_name, text)); };
}

// Reads the value as the type each check expects: text for kNotEmpty, a 64-bit integer for kMin
// and kMax, an enum value for kEnum. With Range(1, 1440), 0 fails kMin and 1441 fails kMax.
std::optional<core::Error> RunCheck(const schema::Check& c, const schema::Field& f,
                                    const std::string& package, const Value& v) {
  switch (c.kind) {
    case schema::Check::Kind::kNotEmpty:
      if (FromValue<std::string>(v).empty()) {
        return core::Error("value is less than the required length");
      }
      return std::nullopt;
    case schema::Check::Kind::kMin:
      if (FromValue<std::int64_t>(v) < c.bound) return core::Error("value out of range");
      return std::nullopt;
    case schema::Check::Kind::kMax:
      if (FromValue<std::int64_t>(v) > c.bound) return core::Error("value out of range");
      return std::nullopt;
    // Exact text match against the declared values; a miss names package and field, e.g.
    // "schedule: invalid enum value for operation field: " then the quoted text.
    case schema::Check::Kind::kEnum: {
      const std::string text = FromValue<EnumValue>(v).String();
      if (std::find(f.enum_values.begin(), f.enum_values.end(), text) != f.enum_values.end()) {
        return std::nullopt;
      }
      return core::Error(
          fmt::format("{}: invalid enum value for {} field: {}", package, f.name, Quote(text)));
    }
  }
  return std::nullopt;
}

// Type names of enumeration values live as long as the tables.
std::deque<std::string>& EnumTypeNames() {
  // Pushing at the back of a deque never relocates existing elements, which the enum columns'
  // string_views depend on.
  static std::deque<std::string> names;
  return names;
}

Table Build(std::size_t index, const schema::Record& record) {
  Table t;
  t.index = index;
  t.type = record.name;
  t.label = record.label;
  t.name = record.table;
  // The lower-cased record name, e.g. "schedule", prefixes enum type names and enum error texts.
  t.package = core::Lower(record.name);
  for (const auto& f : record.fields) {
    Column c;
    c.field = f;
    c.stem = schema::Stem(f.name);
    if (f.type == schema::Type::kEnum) {
      // Package plus stem, e.g. "schedule.Operation" for the operation column.
      EnumTypeNames().push_back(t.package + "." + c.stem);
      c.enum_type = EnumTypeNames().back();
      c.make_default = MakeEnumDefault(f, c.enum_type);
    } else {
      c.make_default = MakeDefault(f.value);
    }
    // Update defaults go through MakeDefault for every column type, enum columns included.
    c.make_update_default = MakeDefault(f.update_value);
    if (!f.checks.empty()) {
      // Copies the checks and the field into the closure, so the validator keeps no reference to
      // the schema record; a column without checks gets no validator.
      c.validator = [checks = f.checks, field = f,
                     package = t.package](const Value& v) -> std::optional<core::Error> {
        for (const auto& check : checks) {
          if (auto err = RunCheck(check, field, package, v)) return err;
        }
        return std::nullopt;
      };
    }
    t.names.push_back(f.name);
    t.columns.push_back(std::move(c));
  }
  return t;
}

// Runs once under the static's thread-safe initialisation, so concurrent first callers build the
// tables a single time; index i matches the record's position in Records().
const std::vector<Table>& Tables() {
  static const std::vector<Table> tables = [] {
    std::vector<Table> out;
    const auto& records = schema::Records();
    for (std::size_t i = 0; i < records.size(); ++i) out.push_back(Build(i, records[i]));
    return out;
  }();
  return tables;
}

}  // namespace

std::optional<std::size_t> Table::Find(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].field.name == name) return i;
  }
  return std::nullopt;
}

// Uses at, so an index past the last table throws std::out_of_range.
const Table& TableAt(std::size_t index) { return Tables().at(index); }

// Stops at the first table with a matching name, so an unknown column is reported against that
// table.
std::optional<core::Error> CheckColumn(std::string_view table, std::string_view column) {
  for (const auto& t : Tables()) {
    if (t.name != table) continue;
    if (t.ValidColumn(column)) return std::nullopt;
    return core::Error(fmt::format("unknown column {} for table {}", Quote(column), Quote(table)));
  }
  return core::Error(fmt::format("unknown table {}", Quote(table)));
}

}  // namespace velkor::ent::internal

#include "internal/ent/package.hpp"

namespace velkor::ent::internal {

// Succeeds when the column has no validator; otherwise returns the first failing check's error. An
// out-of-range column index throws through at.
core::Result<void> Validate(std::size_t index, std::size_t col, const Value& v) {
  const Column& c = TableAt(index).columns.at(col);
  if (!c.validator) return {};
  if (auto err = c.validator(v)) return core::Fail(*err);
  return {};
}

}  // namespace velkor::ent::internal
