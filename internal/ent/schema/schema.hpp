// The hand-written schema of the store's records, kept as data: one
// column table per record. DDL, defaults, validators, scanning and the typed
// client members (generated at build time) are all derived from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::ent::schema {

/// Value type of a column.
enum class Type {
  kUUID,    // 16-byte identifier, stored as its 36-character text
  kString,  // UTF-8 text
  kEnum,    // text restricted to `Field::enum_values`
  kInts,    // list of integers, stored as its JSON text in a blob
  kInt,     // signed 64-bit integer
  kBool,    // stored as 0 / 1
  kTime,    // stored as the stored time text
};

/// How a column's value is made when a create (or update) does not set it.
struct Default {
  enum class Kind {
    kNone,
    kText,           // `text`
    kInt,            // `number`
    kBool,           // `flag`
    kEmptyList,      // []
    kNow,            // the current time, read when applied
    kNewUUID,        // a new random UUID
    kAutoIncrement,  // assigned by the database
  };
  Kind kind = Kind::kNone;
  std::string text;
  std::int64_t number = 0;
  bool flag = false;
};

/// One check of a column's value, run by the create and update builders.
struct Check {
  enum class Kind { kNotEmpty, kMin, kMax, kEnum };
  Kind kind;
  std::int64_t bound = 0;
};

/// One column of a record, in declared order.
struct Field {
  std::string name;
  Type type = Type::kString;
  bool optional = false;  // NULL allowed; may stay unset on create
  bool unique = false;
  bool immutable = false;  // set at creation only
  bool sensitive = false;  // left out of the text and JSON forms
  Default value;           // create default
  Default update_value;    // update default
  std::vector<std::string> enum_values;
  std::vector<Check> checks;  // run in order; the first failure wins

  // Fluent declaration, in the manner of a schema DSL.
  Field& Optional() {
    optional = true;
    return *this;
  }
  Field& Unique() {
    unique = true;
    return *this;
  }
  Field& Immutable() {
    immutable = true;
    return *this;
  }
  Field& Sensitive() {
    sensitive = true;
    return *this;
  }
  Field& NotEmpty();
  Field& Range(std::int64_t min, std::int64_t max);
  Field& DefaultText(std::string text);
  Field& DefaultInt(std::int64_t number);
  Field& DefaultBool(bool flag);
  Field& DefaultEmptyList();
  Field& DefaultNow();
  Field& DefaultNewUUID();
  Field& AutoIncrement();
  Field& UpdateDefaultNow();

  /// True when a create must hold a value after defaults (every column but
  /// the optional ones; the id is never checked).
  bool Required() const { return !optional; }
  bool HasDefault() const { return value.kind != Default::Kind::kNone; }
};

Field UUIDField(std::string name);
Field StringField(std::string name);
Field IntField(std::string name);
Field BoolField(std::string name);
Field TimeField(std::string name);
Field IntsField(std::string name);
Field EnumField(std::string name, std::vector<std::string> values);

/// A record type: its name, label, table and columns (the id first).
struct Record {
  std::string name;   // "Schedule"
  std::string label;  // "schedule"
  std::string table;  // "schedules"
  std::vector<Field> fields;

  bool IntID() const { return fields.front().type == Type::kInt; }
};

struct Schedule {
  static std::vector<Field> Fields();
};
struct MCPToken {
  static std::vector<Field> Fields();
};
struct NotifyConfig {
  static std::vector<Field> Fields();
};

/// The records in the store's order (today MCPToken, NotifyConfig, Schedule).
const std::vector<Record>& Records();

/// The PascalCase member stem of a column: "app_id" -> "AppID",
/// "check_interval_minutes" -> "CheckIntervalMinutes".
std::string Stem(const std::string& column);

}  // namespace velkor::ent::schema
