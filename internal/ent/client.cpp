/*
 * Builds the store configuration from options and opens clients over it. NewConfig installs a
 * standard-error logger and empty hook and interceptor lists before applying the options, so an
 * option can replace the logger. It wraps the driver for debugging only afterwards, so the wrapper
 * logs through the final logger.
 */
#include "internal/ent/client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "internal/pkg/entsql/debug_driver.hpp"

namespace velkor::ent {
namespace internal {
namespace {

// The process's standard logger: one line on standard error behind a local
// date-and-time stamp.
void StandardLog(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r writes into the local tm instead of a shared static buffer, so concurrent log
  // calls keep their own stamps.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

}  // namespace

Config NewConfig(const std::vector<Option>& options) {
  Config c;
  c.log = StandardLog;
  c.hooks = std::make_shared<HookLists>();
  c.inters = std::make_shared<InterLists>();
  for (const auto& opt : options) opt(c);
  if (c.debug && c.driver) {
    auto log = c.log;
    c.driver =
        entsql::DebugDriver(c.driver, entsql::LogFunc([log](const std::string& s) { log(s); }));
  }
  return c;
}

// Wraps the driver without checking the debug flag; Debug avoids calling this on a config that is
// already debugging.
Config DebugConfig(const Config& config) {
  Config c = config;
  auto log = c.log;
  c.driver =
      entsql::DebugDriver(c.driver, entsql::LogFunc([log](const std::string& s) { log(s); }));
  return c;
}

}  // namespace internal

Client NewClient(std::vector<Option> options) { return Client(internal::NewConfig(options)); }

core::Result<std::unique_ptr<Client>> Open(std::string_view driver_name, std::string_view dsn,
                                           std::vector<Option> options) {
  if (driver_name != "mysql" && driver_name != "postgres" && driver_name != "sqlite3") {
    return core::Fail(fmt::format("unsupported driver: {}", Quote(driver_name)));
  }
  auto drv = entsql::Open(driver_name, dsn);
  if (!drv) return core::Fail(drv.error());
  // Appended after the caller's options, so NewConfig applies it last.
  options.push_back(Driver(std::move(*drv)));
  return std::make_unique<Client>(internal::NewConfig(options));
}

}  // namespace velkor::ent
