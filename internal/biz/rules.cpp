/*
 * Maps operation names to the enum and back, checks a schedule's fields and rewrites them for
 * their operation, and places an application in its user's list. NormalizeSchedule returns before
 * changing any field on a missing text, an unknown operation or any timed-schedule fault. Only the
 * keep-running branch edits fields before its last check.
 */
#include "internal/biz/rules.hpp"

#include <algorithm>

namespace velkor::biz {

std::optional<Operation> ParseOperation(std::string_view text) {
  if (text == kOperationResume) return Operation::kResume;
  if (text == kOperationPause) return Operation::kPause;
  if (text == kOperationKeepRunning) return Operation::kKeepRunning;
  return std::nullopt;
}

std::string_view OperationName(Operation op) {
  switch (op) {
    case Operation::kResume:
      return kOperationResume;
    case Operation::kPause:
      return kOperationPause;
    case Operation::kKeepRunning:
      return kOperationKeepRunning;
  }
  // Reached only by a value outside the three enumerators, which yields an empty view.
  return {};
}

std::optional<ScheduleFault> NormalizeSchedule(ScheduleFields& fields,
                                               WeekdayValues weekday_values) {
  if (fields.name.empty() || fields.app_id.empty() || fields.operation.empty()) {
    return ScheduleFault::kMissingRequired;
  }
  const std::optional<Operation> op = ParseOperation(fields.operation);
  if (!op) return ScheduleFault::kUnknownOperation;

  if (IsTimed(*op)) {
    if (fields.week_days.empty()) return ScheduleFault::kNoWeekday;
    if (weekday_values == WeekdayValues::kChecked &&
        !std::all_of(fields.week_days.begin(), fields.week_days.end(), ValidWeekday)) {
      return ScheduleFault::kWeekdayOutOfRange;
    }
    if (!ValidHour(fields.hour)) return ScheduleFault::kHourOutOfRange;
    if (!ValidMinute(fields.minute)) return ScheduleFault::kMinuteOutOfRange;
    // Whatever interval a timed schedule was sent is replaced, so 30 becomes 5.
    fields.check_interval_minutes = kDefaultCheckIntervalMinutes;
    return std::nullopt;
  }

  fields.week_days.clear();
  fields.hour = 0;
  fields.minute = 0;
  // Zero means no interval was sent. A negative one is not replaced and fails the range check that
  // follows, e.g. -5.
  if (fields.check_interval_minutes == 0) {
    fields.check_interval_minutes = kDefaultCheckIntervalMinutes;
  }
  if (!ValidCheckInterval(fields.check_interval_minutes)) {
    return ScheduleFault::kIntervalOutOfRange;
  }
  return std::nullopt;
}

AppListing ListingOf(const lzcapi::AppInfo& app) {
  if (app.status != lzcapi::AppStatus::kInstalled) return AppListing::kNotInstalled;
  if (app.builtin.value_or(false)) return AppListing::kBuiltin;
  return AppListing::kListed;
}

}  // namespace velkor::biz
