// The store's run-time description of its tables, made once from the schema
// at first use (the start-up initialisation): per column its declaration and
// the installed default, update default and validator.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ent/schema/schema.hpp"
#include "internal/ent/value.hpp"
#include "internal/pkg/core/result.hpp"

namespace velkor::ent::internal {

struct Column {
  schema::Field field;
  std::string stem;            // "AppID"
  std::string_view enum_type;  // "schedule.Operation" for an enum column
  /// Installed default; empty when the column has none (or the database
  /// assigns it).
  std::function<Value()> make_default;
  std::function<Value()> make_update_default;
  /// Installed validator: the checks of the column in order; the first
  /// failure is returned. Empty when the column has none.
  std::function<std::optional<core::Error>(const Value&)> validator;

  const std::string& name() const { return field.name; }
};

struct Table {
  std::size_t index;            // 0 MCPToken, 1 NotifyConfig, 2 Schedule
  std::string type;             // "Schedule"
  std::string label;            // "schedule"
  std::string name;             // "schedules"
  std::string package;          // "schedule"
  std::vector<Column> columns;  // columns[0] is the id

  bool IntID() const { return columns.front().field.type == schema::Type::kInt; }
  /// Index of the column named `name` (exact match), if any.
  std::optional<std::size_t> Find(std::string_view name) const;
  bool ValidColumn(std::string_view name) const { return Find(name).has_value(); }
  /// Every column name in order.
  const std::vector<std::string>& ColumnNames() const { return names; }

  std::vector<std::string> names;  // the column names, in order
};

/// The table of record `index` (0 MCPToken, 1 NotifyConfig, 2 Schedule).
/// The first call builds every table (thread-safe); later calls only read.
const Table& TableAt(std::size_t index);

/// checkColumn: no error for a known column of a known table; else
/// "unknown column <column> for table <table>" or "unknown table <table>",
/// each name quoted (Quote).
std::optional<core::Error> CheckColumn(std::string_view table, std::string_view column);

}  // namespace velkor::ent::internal
