// The JSON bodies that the REST handlers accept, how each is decoded from the
// request's JSON value, and the checks of a schedule body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/biz/rules.hpp"

namespace velkor::handlers {

/// Body of POST /api/schedules and PUT /api/schedules/:id: the schedule's
/// fields under "name", "appId", "appTitle", "operation", "weekDays", "hour",
/// "minute" and "checkIntervalMinutes", and the update's "enabled".
struct ScheduleRequest : biz::ScheduleFields {
  std::optional<bool> enabled;  // "enabled" (update only)
};

/// Body of POST /api/mcp/tokens.
struct MCPTokenCreateRequest {
  std::string name;  // "name"
};

/// Body of POST /api/notify/config.
struct NotifyConfigRequest {
  std::string send_key;     // "sendKey"
  bool enabled = false;     // "enabled"
  bool on_success = false;  // "onSuccess"
  bool on_failure = false;  // "onFailure"
};

/// Decode a request's JSON value (an empty object when the request had no
/// body) into a record, with the binder's rules (httpx::JSONReader): nullopt
/// when the value is not an object (null included), or a known key holds a
/// value of the wrong type (a fraction or an out-of-range number for an
/// integer among them); unknown keys are ignored, absent or null ones keep
/// the zero value.
std::optional<ScheduleRequest> DecodeScheduleRequest(const nlohmann::json& body);
std::optional<MCPTokenCreateRequest> DecodeMCPTokenCreateRequest(const nlohmann::json& body);
std::optional<NotifyConfigRequest> DecodeNotifyConfigRequest(const nlohmann::json& body);

/// Checks `req` and normalises it in place for its operation (a keep-running
/// schedule loses weekdays, hour and minute, a timed one gets interval 5).
/// Returns the text for the client when a check fails, nullopt when it passes.
std::optional<std::string> ValidateScheduleRequest(ScheduleRequest& req);

namespace internal {
/// Longest MCP token name, in bytes of UTF-8.
inline constexpr std::size_t kMaxTokenNameBytes = 80;
}  // namespace internal

}  // namespace velkor::handlers
