// The schedule vocabulary, its ranges, the roles and the applications a user
// may list, declared once for every front (REST, MCP) and the scheduler.
//
// Use: a front copies its body into `ScheduleFields`, calls NormalizeSchedule
// and turns a `ScheduleFault` into its own reply text; the scheduler parses the
// stored operation with ParseOperation and switches on the enum. Who may change
// a stored schedule or token is UseCase::IsOwnerOrAdmin, and when a user's
// push goes out UseCase::PushToUser (usecase.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/lzcapi/gateway.hpp"

namespace velkor::biz {

/// What a schedule does to its application.
enum class Operation {
  kResume,       // "resume": at the set times
  kPause,        // "pause": at the set times
  kKeepRunning,  // "keep_running": every few minutes, resume when stopped
};

inline constexpr std::string_view kOperationResume = "resume";
inline constexpr std::string_view kOperationPause = "pause";
inline constexpr std::string_view kOperationKeepRunning = "keep_running";

/// The operation named exactly (case matters) by `text`; nullopt otherwise.
std::optional<Operation> ParseOperation(std::string_view text);
/// The stored name of `op` ("resume", "pause", "keep_running").
std::string_view OperationName(Operation op);
/// Resume and pause run at set weekdays, hours and minutes.
constexpr bool IsTimed(Operation op) { return op != Operation::kKeepRunning; }

/// The ranges of a schedule's fields, bounds included. Weekdays count from
/// 0 = Sunday to 6 = Saturday.
inline constexpr std::int64_t kMinWeekday = 0;
inline constexpr std::int64_t kMaxWeekday = 6;
inline constexpr std::int64_t kMinHour = 0;
inline constexpr std::int64_t kMaxHour = 23;
inline constexpr std::int64_t kMinMinute = 0;
inline constexpr std::int64_t kMaxMinute = 59;
inline constexpr std::int64_t kMinCheckIntervalMinutes = 1;
inline constexpr std::int64_t kMaxCheckIntervalMinutes = 1440;
/// The interval of every timed schedule, and of a keep-running one sent
/// without an interval (0).
inline constexpr std::int64_t kDefaultCheckIntervalMinutes = 5;

constexpr bool ValidWeekday(std::int64_t day) { return day >= kMinWeekday && day <= kMaxWeekday; }
constexpr bool ValidHour(std::int64_t hour) { return hour >= kMinHour && hour <= kMaxHour; }
constexpr bool ValidMinute(std::int64_t minute) {
  return minute >= kMinMinute && minute <= kMaxMinute;
}
constexpr bool ValidCheckInterval(std::int64_t minutes) {
  return minutes >= kMinCheckIntervalMinutes && minutes <= kMaxCheckIntervalMinutes;
}

/// The roles of callers and tokens. Only the exact text "ADMIN" grants the
/// administrator's rights; a caller or token without a role is a "USER".
inline constexpr std::string_view kRoleAdmin = "ADMIN";
inline constexpr std::string_view kRoleUser = "USER";

/// A schedule's editable fields as a front received them.
struct ScheduleFields {
  std::string name;
  std::string app_id;
  std::string app_title;
  std::string operation;
  std::vector<std::int64_t> week_days;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t check_interval_minutes = 0;
};

/// The first check that a schedule failed, in the order they run.
enum class ScheduleFault {
  kMissingRequired,     // name, app id or operation empty
  kNoWeekday,           // timed, and no weekday
  kWeekdayOutOfRange,   // timed, a weekday outside 0-6 (only when checked)
  kHourOutOfRange,      // timed, hour outside 0-23
  kMinuteOutOfRange,    // timed, minute outside 0-59
  kIntervalOutOfRange,  // keep-running, interval outside 1-1440
  kUnknownOperation,    // none of the three names
};

/// Whether the weekday values themselves are checked (the REST front takes
/// them as sent; the MCP front refuses values outside 0-6).
enum class WeekdayValues { kUnchecked, kChecked };

/// Checks `fields` in this order and normalises them in place for their
/// operation: required texts; then for a timed schedule weekdays present
/// (and in range when `weekday_values` is kChecked), hour, minute, and the
/// interval set to 5; for a keep-running schedule weekdays cleared, hour and
/// minute 0, an interval of 0 made 5 and then its range. Returns the first
/// failure, nullopt when all pass. Texts are not trimmed; case matters.
std::optional<ScheduleFault> NormalizeSchedule(ScheduleFields& fields,
                                               WeekdayValues weekday_values);

/// Where an application stands in its user's list of applications, the ones
/// the fronts offer for schedules and app operations.
enum class AppListing {
  kListed,        // installed and not built in
  kNotInstalled,  // any other install status
  kBuiltin,       // installed, but built in (preinstalled with the system)
};

/// The listing of `app`: only installed applications that are not built in
/// are listed; an absent built-in flag counts as not built in.
AppListing ListingOf(const lzcapi::AppInfo& app);

}  // namespace velkor::biz
