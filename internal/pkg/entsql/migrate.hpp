// Schema migration for SQLite: compares declared tables with the live
// database and applies the difference (add tables, columns and unique
// indexes, bring changed columns in line, never drop) in one transaction.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/entsql/driver.hpp"
#include "internal/pkg/entsql/value.hpp"

namespace velkor::entsql {

struct Column {
  std::string name = {};
  /// Declared type as written in DDL: "uuid", "text", "integer", "bool",
  /// "datetime", "json", ...
  std::string type = {};
  bool nullable = false;
  bool unique = false;  // a unique index `<table>_<name>_key` (not for a PK)
  /// Default expression text as written inside DEFAULT (...): "''",
  /// "'pause'", "0", "true". See SQLLiteral.
  std::optional<std::string> default_expr = {};
  bool increment = false;               // INTEGER PRIMARY KEY AUTOINCREMENT
  std::vector<std::string> enums = {};  // informational (no CHECK clause)
};

struct Index {
  std::string name = {};
  std::vector<std::string> columns = {};
  bool unique = false;
};

struct Table {
  std::string name = {};
  std::vector<Column> columns = {};
  std::vector<std::string> primary_key = {};  // column names
  std::vector<Index> indexes = {};            // beyond the unique columns
};

/// The SQL literal of a default value: text single-quoted with quotes
/// doubled, integers and doubles in decimal, bools as true/false.
std::string SQLLiteral(const Value& v);

/// The statements that create `t` on a fresh database: CREATE TABLE, then
/// CREATE UNIQUE INDEX per unique non-key column, then declared indexes.
std::vector<std::string> CreateTableStatements(const Table& t);

struct MigrateOptions {
  /// Kept for interface completeness; the engine never drops.
  bool drop_columns = false;
  bool drop_indexes = false;
};

class Migrator {
 public:
  /// A migrator over `drv` (dialect "sqlite3" only, else an error).
  static core::Result<Migrator> New(std::shared_ptr<Driver> drv, MigrateOptions opts = {});

  /// Brings the database in line with `tables`:
  ///  - fails with "sqlite: foreign_keys pragma is off: missing
  ///    \"_pragma=foreign_keys(1)\" in the connection string" when the
  ///    connection does not enforce foreign keys;
  ///  - inspects only the named tables; writes nothing when nothing differs;
  ///  - otherwise, on one pinned connection: foreign_keys off, BEGIN,
  ///    note violations, the plan's statements, check violations, COMMIT,
  ///    foreign_keys on. A failure rolls back and is returned.
  core::Result<void> Create(const core::Context& ctx, const std::vector<Table>& tables);

  /// The statements Create would run (after inspection), without running.
  core::Result<std::vector<std::string>> Plan(const core::Context& ctx,
                                              const std::vector<Table>& tables);

 private:
  Migrator(std::shared_ptr<Driver> drv, MigrateOptions opts) : drv_(std::move(drv)), opts_(opts) {}
  static core::Result<std::vector<std::string>> PlanOn(const core::Context& ctx, ExecQuerier& drv,
                                                       const std::vector<Table>& tables);
  std::shared_ptr<Driver> drv_;
  MigrateOptions opts_;
};

/// A driver that writes each Exec statement (one per line, ending ";") to
/// `out` instead of running it; queries go to `inner` (for inspection);
/// transactions are no-ops. Use with Migrator for a "write to" migration.
std::shared_ptr<Driver> WriteDriver(std::shared_ptr<Driver> inner, std::ostream& out);

}  // namespace velkor::entsql
