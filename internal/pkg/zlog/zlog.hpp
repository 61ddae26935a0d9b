// The one global levelled structured logger of the process (threshold fixed
// at info): a coloured console line on standard error and, after Init, the
// JSON lines of "app.log" in the log directory.
//
//   zlog::Info().Str("schedule_id", id).Int("hour", 9).Msg("Executing schedule");
//   zlog::Error().Err(err).Msg("Failed to pause app");
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/pkg/core/error.hpp"

namespace velkor::zlog {

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

/// One log event, filled by chaining and written by Msg(). Events below the
/// threshold (debug) are dropped cheaply. Thread-safe to write from any task.
class Event {
 public:
  /// A field value; RawJson is inserted into the JSON line as it stands.
  struct RawJson {
    std::string text;
  };
  using Value = std::variant<std::string, std::int64_t, double, bool, RawJson>;

  Event(Level level, std::source_location where);
  Event(Event&&) = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, std::int64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  /// A JSON value given as its text (a list, an object).
  Event& Json(std::string_view key, std::string json_text);
  /// The field "error" with the error's text.
  Event& Err(const core::Error& error);
  Event& Err(std::string_view error_text);

  /// Writes the event (console first, then the file). A fatal event then ends
  /// the process with exit status 1, without clean-up.
  void Msg(std::string_view message);

  Level GetLevel() const { return level_; }
  const std::vector<std::pair<std::string, Value>>& Fields() const { return fields_; }
  std::source_location Where() const { return where_; }

 private:
  bool Enabled() const { return level_ >= Level::kInfo; }

  Level level_;
  std::source_location where_;
  std::vector<std::pair<std::string, Value>> fields_;
};

Event Debug(std::source_location where = std::source_location::current());
Event Info(std::source_location where = std::source_location::current());
Event Warn(std::source_location where = std::source_location::current());
Event Error(std::source_location where = std::source_location::current());
Event Fatal(std::source_location where = std::source_location::current());

/// Sets up the global logger over `log_dir` ("" means "/var/log/velkor"):
/// console plus the rotating "app.log"; console alone, with a warning, when
/// the directory cannot be made. Never fails. Before Init, events go to the
/// console only.
void Init(const std::string& log_dir);

}  // namespace velkor::zlog
