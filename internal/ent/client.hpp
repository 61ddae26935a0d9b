// The entity store: open a client over SQLite, migrate, and create, read,
// update and delete Schedule, MCPToken and NotifyConfig records.
//
//   auto client = ent::Open("sqlite3", dsn);          // unique_ptr<Client>
//   (*client)->Schema.Create(ctx);
//   auto s = (*client)->Schedule.Create().SetName("n").SetAppID("a")
//                .SetCreator("u").Save(ctx);           // Result<Schedule>
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/ent/errors.hpp"
#include "internal/ent/gen/client.hpp"

namespace velkor::ent {

/// NewClient: a client over the configuration that the options make.
Client NewClient(std::vector<Option> options = {});

/// Opens the database with the named driver ("mysql", "postgres",
/// "sqlite3"; only "sqlite3" has a driver) and data source; no connection
/// is made yet. Errors: "unsupported driver: <name>", the name quoted
/// (Quote), or the SQL layer's.
core::Result<std::unique_ptr<Client>> Open(std::string_view driver_name, std::string_view dsn,
                                           std::vector<Option> options = {});

}  // namespace velkor::ent
