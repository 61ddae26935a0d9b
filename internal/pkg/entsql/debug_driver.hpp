// A driver that hands a description of every statement to a log function
// before running it on the wrapped driver.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/pkg/entsql/driver.hpp"

namespace velkor::entsql {

/// One logged event. `text` is the whole line:
///   "driver.Exec: query=<sql> args=[...]", "driver.Query: query=... args=[...]"
///   "driver.Tx(<id>): started", "driver.BeginTx(<id>): started"
///   "Tx(<id>).Exec: query=... args=[...]", "Tx(<id>).Query: ..."
///   "Tx(<id>): committed", "Tx(<id>): rolled back"
struct StatementLog {
  std::string text = {};
  std::string op = {};     // "Exec", "Query", "Tx", "BeginTx", "Commit", "Rollback"
  std::string tx_id = {};  // empty outside a transaction
  std::string query = {};  // SQL text (Exec/Query)
  Args args = {};
};

using LogFunc = std::function<void(const std::string&)>;
using StatementLogFunc = std::function<void(const StatementLog&)>;

/// Wraps `inner`; thread-safe as the inner driver is. Transaction ids are
/// random UUID texts.
std::shared_ptr<Driver> DebugDriver(std::shared_ptr<Driver> inner, LogFunc log);
std::shared_ptr<Driver> DebugDriver(std::shared_ptr<Driver> inner, StatementLogFunc log);

}  // namespace velkor::entsql
