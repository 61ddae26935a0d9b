// The sqlite3 driver's data source: the text Open is given, parsed into what
// the driver's connections are opened with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/core/result.hpp"
#include "internal/pkg/entsql/driver.hpp"

namespace velkor::entsql::internal {

/// What every connection of one pool is opened with.
struct DataSourceConfig {
  std::string path;                  // ":memory:" for an in-memory database
  int flags = 0;                     // sqlite3_open_v2 flags
  std::vector<std::string> pragmas;  // run as "PRAGMA <p>" on each new connection
  int busy_timeout_ms = 0;           // from "_pragma=busy_timeout(N)", else 0
  OpenOptions options;
};

/// Parses "[file:]<path>[?<key>=<value>&...]" (path and parameters
/// percent-decoded). Understood: "_pragma=X" (repeatable) and "mode=ro|rw|
/// memory". Every other parameter, "cache" included, is ignored: connections
/// always have a private cache (see sqlite_driver.cpp). An in-memory database
/// gets one connection, since each connection to ":memory:" is a database of
/// its own. Errors: "sqlite: invalid pragma <pragma> in the connection
/// string", the pragma in double quotes with fmt's escapes, for a pragma that
/// is not a plain "name", "name(value)" or "name=value".
core::Result<DataSourceConfig> ParseDataSource(std::string_view dsn, OpenOptions options);

}  // namespace velkor::entsql::internal
