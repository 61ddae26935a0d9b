// The table declarations of the store (derived from the schema) and the
// migration that brings a database in line with them.
#pragma once

#include <memory>
#include <ostream>
#include <vector>

#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/entsql/driver.hpp"
#include "internal/pkg/entsql/migrate.hpp"

namespace velkor::ent::migrate {

using Option = entsql::MigrateOptions;

/// The declarations in order: mcp_tokens, notify_configs, schedules.
const std::vector<entsql::Table>& Tables();

/// Makes a migrator over `drv` with `opts` (its error behind "ent/migrate: "
/// when that fails) and runs it over `tables`; other errors are returned
/// unchanged.
core::Result<void> Create(const core::Context& ctx, const std::shared_ptr<entsql::Driver>& drv,
                          const std::vector<entsql::Table>& tables, Option opts = {});

/// The migration handle of a client.
class Schema {
 public:
  explicit Schema(std::shared_ptr<entsql::Driver> driver) : driver_(std::move(driver)) {}
  /// Brings the database in line with the declarations.
  core::Result<void> Create(const core::Context& ctx, Option opts = {}) const;
  /// Writes the statements of the migration to `out` instead of running them.
  core::Result<void> WriteTo(const core::Context& ctx, std::ostream& out, Option opts = {}) const;

 private:
  std::shared_ptr<entsql::Driver> driver_;
};

}  // namespace velkor::ent::migrate
