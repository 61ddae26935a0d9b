#include "internal/handlers/requests.hpp"

#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "internal/pkg/httpx/json.hpp"

namespace velkor::handlers {

namespace {

// The weekday list: each element a JSON integer in the signed 64-bit range
// (null reads as 0). The binder would saturate a number beyond it; such a
// list is refused instead, so that a weekday is stored as sent or not at all.
bool ReadWeekDays(const nlohmann::json& value, std::vector<std::int64_t>* out) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  std::vector<std::int64_t> days;
  days.reserve(value.size());
  for (const nlohmann::json& element : value) {
    if (element.is_null()) {
      days.push_back(0);
      continue;
    }
    if (!element.is_number_integer()) return false;  // fractions, exponents, overflow
    if (element.is_number_unsigned() &&
        element.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return false;
    }
    days.push_back(element.get<std::int64_t>());
  }
  *out = std::move(days);
  return true;
}

}  // namespace

std::optional<ScheduleRequest> DecodeScheduleRequest(const nlohmann::json& body) {
  ScheduleRequest req;
  nlohmann::json week_days;
  httpx::JSONReader reader(body);
  reader.Field("name", &req.name)
      .Field("appId", &req.app_id)
      .Field("appTitle", &req.app_title)
      .Field("operation", &req.operation)
      .Field("weekDays", &week_days)
      .Field("hour", &req.hour)
      .Field("minute", &req.minute)
      .Field("checkIntervalMinutes", &req.check_interval_minutes)
      .Field("enabled", &req.enabled);
  if (!reader.Result() || !ReadWeekDays(week_days, &req.week_days)) return std::nullopt;
  return req;
}

std::optional<MCPTokenCreateRequest> DecodeMCPTokenCreateRequest(const nlohmann::json& body) {
  MCPTokenCreateRequest req;
  httpx::JSONReader reader(body);
  reader.Field("name", &req.name);
  if (!reader.Result()) return std::nullopt;
  return req;
}

std::optional<NotifyConfigRequest> DecodeNotifyConfigRequest(const nlohmann::json& body) {
  NotifyConfigRequest req;
  httpx::JSONReader reader(body);
  reader.Field("sendKey", &req.send_key)
      .Field("enabled", &req.enabled)
      .Field("onSuccess", &req.on_success)
      .Field("onFailure", &req.on_failure);
  if (!reader.Result()) return std::nullopt;
  return req;
}

std::optional<std::string> ValidateScheduleRequest(ScheduleRequest& req) {
  // The REST front takes the weekday values as sent.
  const auto fault = biz::NormalizeSchedule(req, biz::WeekdayValues::kUnchecked);
  if (!fault) return std::nullopt;
  switch (*fault) {
    case biz::ScheduleFault::kMissingRequired:
      return "Name, appId, and operation are required";
    case biz::ScheduleFault::kNoWeekday:
    case biz::ScheduleFault::kWeekdayOutOfRange:  // values are not checked here
      return "At least one weekday is required";
    case biz::ScheduleFault::kHourOutOfRange:
      return "Hour must be between 0 and 23";
    case biz::ScheduleFault::kMinuteOutOfRange:
      return "Minute must be between 0 and 59";
    case biz::ScheduleFault::kIntervalOutOfRange:
      return "Check interval must be between 1 and 1440 minutes";
    case biz::ScheduleFault::kUnknownOperation:
      break;
  }
  return "Operation must be 'resume', 'pause', or 'keep_running'";
}

}  // namespace velkor::handlers
