/*
 * Builds the column declarations of the three record types through chained setters on Field, each
 * returning the same field so calls compose. The declarations are then exposed as one static list
 * of Record entries in the order MCPToken, NotifyConfig, Schedule. A default is a tagged Default
 * whose kind picks which of text, number or flag is read. Checks are appended in call order and
 * later run in that order. Stem turns snake_case column names into PascalCase member stems.
 */
#include "internal/ent/schema/schema.hpp"

#include <cctype>
#include <utility>

namespace velkor::ent::schema {
namespace {

// Starts a column with only its name and type; every flag stays false and both defaults stay kNone
// until the fluent setters change them.
Field Make(std::string name, Type type) {
  Field f;
  f.name = std::move(name);
  f.type = type;
  return f;
}

// Sets only the kind; the caller fills the one payload member that kind reads.
Default DefaultOf(Default::Kind kind) {
  Default d;
  d.kind = kind;
  return d;
}

}  // namespace

Field& Field::NotEmpty() {
  checks.push_back({Check::Kind::kNotEmpty});
  return *this;
}
// Appends the minimum check before the maximum check, and both bounds are inclusive: Range(0, 23)
// accepts 0 and 23, while -1 fails the first check and 24 fails the second.
Field& Field::Range(std::int64_t min, std::int64_t max) {
  checks.push_back({Check::Kind::kMin, min});
  checks.push_back({Check::Kind::kMax, max});
  return *this;
}
// Each create-default setter replaces the whole create default, so on one field a later call wins
// over an earlier one.
Field& Field::DefaultText(std::string text) {
  value = DefaultOf(Default::Kind::kText);
  value.text = std::move(text);
  return *this;
}
Field& Field::DefaultInt(std::int64_t number) {
  value = DefaultOf(Default::Kind::kInt);
  value.number = number;
  return *this;
}
Field& Field::DefaultBool(bool flag) {
  value = DefaultOf(Default::Kind::kBool);
  value.flag = flag;
  return *this;
}
Field& Field::DefaultEmptyList() {
  value = DefaultOf(Default::Kind::kEmptyList);
  return *this;
}
Field& Field::DefaultNow() {
  value = DefaultOf(Default::Kind::kNow);
  return *this;
}
Field& Field::DefaultNewUUID() {
  value = DefaultOf(Default::Kind::kNewUUID);
  return *this;
}
// Kept as the create default's kind, so it replaces any earlier default, and the run-time table
// installs no default maker for it.
Field& Field::AutoIncrement() {
  value = DefaultOf(Default::Kind::kAutoIncrement);
  return *this;
}
// Sets only the update default, so DefaultNow().UpdateDefaultNow() keeps the create default and
// adds a time default for updates.
Field& Field::UpdateDefaultNow() {
  update_value = DefaultOf(Default::Kind::kNow);
  return *this;
}

Field UUIDField(std::string name) { return Make(std::move(name), Type::kUUID); }
Field StringField(std::string name) { return Make(std::move(name), Type::kString); }
Field IntField(std::string name) { return Make(std::move(name), Type::kInt); }
Field BoolField(std::string name) { return Make(std::move(name), Type::kBool); }
Field TimeField(std::string name) { return Make(std::move(name), Type::kTime); }
Field IntsField(std::string name) { return Make(std::move(name), Type::kInts); }
// Adds the kEnum check itself, so each enum column is validated against enum_values without any
// further setter call.
Field EnumField(std::string name, std::vector<std::string> values) {
  Field f = Make(std::move(name), Type::kEnum);
  f.enum_values = std::move(values);
  f.checks.push_back({Check::Kind::kEnum});
  return f;
}

// The id is listed first, as Record::IntID and the run-time tables' columns[0] expect.
std::vector<Field> Schedule::Fields() {
  return {
      UUIDField("id").DefaultNewUUID().Unique().Immutable(),
      StringField("name").NotEmpty(),
      StringField("app_id").NotEmpty(),
      StringField("app_title").DefaultText(""),
      EnumField("operation", {"resume", "pause", "keep_running"}).DefaultText("pause"),
      IntsField("week_days").DefaultEmptyList(),
      IntField("hour").DefaultInt(0).Range(0, 23),
      IntField("minute").DefaultInt(0).Range(0, 59),
      IntField("check_interval_minutes").DefaultInt(5).Range(1, 1440),
      BoolField("enabled").DefaultBool(true),
      StringField("creator").Immutable(),
      TimeField("created_at").DefaultNow().Immutable(),
      TimeField("updated_at").DefaultNow().UpdateDefaultNow(),
  };
}

std::vector<Field> MCPToken::Fields() {
  return {
      UUIDField("id").DefaultNewUUID().Unique().Immutable(),
      StringField("name").NotEmpty(),
      StringField("token_hash").Unique().Sensitive().NotEmpty(),
      StringField("token_prefix").NotEmpty(),
      StringField("user_id").NotEmpty(),
      StringField("user_role").DefaultText("USER"),
      TimeField("created_at").DefaultNow().Immutable(),
      TimeField("last_used_at").Optional(),
      TimeField("revoked_at").Optional(),
  };
}

// The integer auto-increment id makes Record::IntID true for this record only among the three.
std::vector<Field> NotifyConfig::Fields() {
  return {
      IntField("id").AutoIncrement().Unique().Immutable(),
      StringField("user_id").Unique().NotEmpty(),
      StringField("send_key").DefaultText("").Sensitive(),
      BoolField("enabled").DefaultBool(false),
      BoolField("on_success").DefaultBool(true),
      BoolField("on_failure").DefaultBool(true),
  };
}

// Built once on the first call, since a function-local static is initialised thread-safely, and
// only read afterwards; each record's position is the index the run-time tables use.
const std::vector<Record>& Records() {
  static const std::vector<Record> records = {
      {"MCPToken", "mcp_token", "mcp_tokens", MCPToken::Fields()},
      {"NotifyConfig", "notify_config", "notify_configs", NotifyConfig::Fields()},
      {"Schedule", "schedule", "schedules", Schedule::Fields()},
  };
  return records;
}

// Splits on every underscore, capitalises each word's first letter and writes "id" as "ID". Empty
// words from leading, trailing or doubled underscores are dropped, and an empty column gives an
// empty stem.
std::string Stem(const std::string& column) {
  std::string out;
  std::size_t start = 0;
  // The <= lets the last word, which has no underscore after it, be read: for "app_id" start
  // reaches 4, find fails, end becomes 6 and "id" is taken, then start becomes 7 and the loop
  // ends.
  while (start <= column.size()) {
    std::size_t end = column.find('_', start);
    if (end == std::string::npos) end = column.size();
    std::string word = column.substr(start, end - start);
    if (word == "id") {
      out += "ID";
    } else if (!word.empty()) {
      word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      out += word;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace velkor::ent::schema
