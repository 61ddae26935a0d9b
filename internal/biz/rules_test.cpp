/*
 * Table-driven tests for the schedule rules, the operation names, the application listing and
 * UseCase::IsOwnerOrAdmin. Cases are built by With from the Timed and KeepRunning fixtures,
 * changing one or two fields at a time. Each NormalizeSchedule case states the fault expected with
 * weekday values unchecked and with them checked. Paired changes, such as an empty weekday list
 * plus hour 99, pin down which check runs first.
 */
#include "internal/biz/rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/biz/test_util.hpp"
#include "internal/biz/usecase.hpp"

namespace velkor::biz {
namespace {

using testing::KeepRunning;
using testing::Timed;
// Literal texts as std::string, which GCC 12 does not misread (-Wrestrict) in Release.
using namespace std::string_literals;

// Takes the fields by value, so the shared fixture stays untouched and each case owns its own copy
// for the lambda to change.
template <typename Change>
ScheduleFields With(ScheduleFields f, Change change) {
  change(f);
  return f;
}

TEST(NormalizeSchedule, GivesTheFirstFailingCheck) {
  using F = ScheduleFault;
  struct Case {
    const char* name;
    ScheduleFields fields;
    std::optional<ScheduleFault> unchecked;  // weekday values taken as sent
    std::optional<ScheduleFault> checked;    // weekday values in 0-6
  };
  // Lambdas set two fields with the comma operator in one statement. In "weekday range before
  // hour" the unchecked mode never looks at weekday 9 and so reports hour 24, while the checked
  // mode stops at the weekday.
  const Case cases[] = {
      {"empty record", ScheduleFields{}, F::kMissingRequired, F::kMissingRequired},
      {"no name", With(Timed(), [](auto& f) { f.name.clear(); }), F::kMissingRequired,
       F::kMissingRequired},
      {"no app id", With(Timed(), [](auto& f) { f.app_id.clear(); }), F::kMissingRequired,
       F::kMissingRequired},
      {"no operation", With(Timed(), [](auto& f) { f.operation.clear(); }), F::kMissingRequired,
       F::kMissingRequired},
      {"name of spaces passes", With(Timed(), [](auto& f) { f.name = "   "s; }), std::nullopt,
       std::nullopt},
      {"required before operation",
       With(Timed(), [](auto& f) { f.name.clear(), f.operation = "x"s; }), F::kMissingRequired,
       F::kMissingRequired},
      {"no weekday", With(Timed(), [](auto& f) { f.week_days.clear(); }), F::kNoWeekday,
       F::kNoWeekday},
      {"weekday before hour", With(Timed(), [](auto& f) { f.week_days.clear(), f.hour = 99; }),
       F::kNoWeekday, F::kNoWeekday},
      {"weekday 7",
       With(Timed(),
            [](auto& f) {
              // Only checked mode reads weekday values, so 7 passes unchecked; the valid 1 beside
              // it shows that one bad value is enough to fail.
              f.week_days = {1, 7};
            }),
       std::nullopt, F::kWeekdayOutOfRange},
      {"weekday -1", With(Timed(), [](auto& f) { f.week_days = {-1}; }), std::nullopt,
       F::kWeekdayOutOfRange},
      {"weekdays 0 and 6",
       With(Timed(),
            [](auto& f) {
              // Both ends of 0-6 are accepted, as the bounds are inclusive.
              f.week_days = {0, 6};
            }),
       std::nullopt, std::nullopt},
      {"weekday range before hour", With(Timed(), [](auto& f) { f.week_days = {9}, f.hour = 24; }),
       F::kHourOutOfRange, F::kWeekdayOutOfRange},
      {"hour -1", With(Timed(), [](auto& f) { f.hour = -1; }), F::kHourOutOfRange,
       F::kHourOutOfRange},
      {"hour 24", With(Timed(), [](auto& f) { f.hour = 24; }), F::kHourOutOfRange,
       F::kHourOutOfRange},
      {"hour 0", With(Timed(), [](auto& f) { f.hour = 0; }), std::nullopt, std::nullopt},
      {"hour 23", With(Timed(), [](auto& f) { f.hour = 23; }), std::nullopt, std::nullopt},
      {"hour before minute", With(Timed(), [](auto& f) { f.hour = 24, f.minute = 60; }),
       F::kHourOutOfRange, F::kHourOutOfRange},
      {"minute -1", With(Timed(), [](auto& f) { f.minute = -1; }), F::kMinuteOutOfRange,
       F::kMinuteOutOfRange},
      {"minute 60", With(Timed(), [](auto& f) { f.minute = 60; }), F::kMinuteOutOfRange,
       F::kMinuteOutOfRange},
      {"minute 59", With(Timed(), [](auto& f) { f.minute = 59; }), std::nullopt, std::nullopt},
      {"pause", With(Timed(), [](auto& f) { f.operation = "pause"s; }), std::nullopt, std::nullopt},
      {"operation case matters", With(Timed(), [](auto& f) { f.operation = "Resume"s; }),
       F::kUnknownOperation, F::kUnknownOperation},
      {"unknown operation", With(Timed(), [](auto& f) { f.operation = "stop"s; }),
       F::kUnknownOperation, F::kUnknownOperation},
      {"interval 0 becomes 5", KeepRunning(0), std::nullopt, std::nullopt},
      {"interval 1", KeepRunning(1), std::nullopt, std::nullopt},
      {"interval 1440", KeepRunning(1440), std::nullopt, std::nullopt},
      {"interval 1441", KeepRunning(1441), F::kIntervalOutOfRange, F::kIntervalOutOfRange},
      {"interval -5", KeepRunning(-5), F::kIntervalOutOfRange, F::kIntervalOutOfRange},
      {"keep running ignores weekdays and times",
       With(KeepRunning(5), [](auto& f) { f.week_days = {9}, f.hour = 99, f.minute = -1; }),
       std::nullopt, std::nullopt},
  };
  // NormalizeSchedule rewrites its argument, so each mode gets a fresh copy. Reusing one would let
  // the first call's rewrite, such as a keep-running case losing its weekdays, hide what the
  // second call sees.
  for (const Case& c : cases) {
    // Names the case in any failure, since the loop body is shared.
    SCOPED_TRACE(c.name);
    ScheduleFields unchecked = c.fields;
    EXPECT_EQ(NormalizeSchedule(unchecked, WeekdayValues::kUnchecked), c.unchecked);
    ScheduleFields checked = c.fields;
    EXPECT_EQ(NormalizeSchedule(checked, WeekdayValues::kChecked), c.checked);
  }
}

TEST(NormalizeSchedule, NormalisesByOperation) {
  ScheduleFields timed = Timed();
  // An interval sent with a timed schedule is not kept: 30 becomes 5.
  timed.check_interval_minutes = 30;
  // A repeated, unsorted weekday list passes and comes back as sent; it is neither sorted nor
  // deduplicated.
  timed.week_days = {3, 1, 3};
  ASSERT_EQ(NormalizeSchedule(timed, WeekdayValues::kChecked), std::nullopt);
  EXPECT_EQ(timed.check_interval_minutes, 5);
  EXPECT_EQ(timed.week_days, (std::vector<std::int64_t>{3, 1, 3}));
  EXPECT_EQ(timed.hour, 9);
  EXPECT_EQ(timed.minute, 30);

  ScheduleFields keep = KeepRunning(0);
  // Stale timed fields on a keep-running schedule are cleared, and its missing interval of 0
  // becomes 5.
  keep.week_days = {1, 2};
  keep.hour = 9;
  keep.minute = 15;
  ASSERT_EQ(NormalizeSchedule(keep, WeekdayValues::kChecked), std::nullopt);
  EXPECT_TRUE(keep.week_days.empty());
  EXPECT_EQ(keep.hour, 0);
  EXPECT_EQ(keep.minute, 0);
  EXPECT_EQ(keep.check_interval_minutes, 5);

  // An in-range interval on a keep-running schedule is kept as sent.
  ScheduleFields kept = KeepRunning(30);
  ASSERT_EQ(NormalizeSchedule(kept, WeekdayValues::kUnchecked), std::nullopt);
  EXPECT_EQ(kept.check_interval_minutes, 30);
}

TEST(Operation, NamesAreExact) {
  EXPECT_EQ(ParseOperation("resume"), Operation::kResume);
  EXPECT_EQ(ParseOperation("pause"), Operation::kPause);
  EXPECT_EQ(ParseOperation("keep_running"), Operation::kKeepRunning);
  // Near misses all fail: matching is exact, with no case folding, trimming or
  // hyphen-for-underscore.
  for (const char* text : {"", "Resume", "PAUSE", "keep-running", " pause"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseOperation(text), std::nullopt);
  }
  EXPECT_EQ(OperationName(Operation::kResume), "resume");
  EXPECT_EQ(OperationName(Operation::kPause), "pause");
  EXPECT_EQ(OperationName(Operation::kKeepRunning), "keep_running");
  EXPECT_TRUE(IsTimed(Operation::kResume));
  EXPECT_TRUE(IsTimed(Operation::kPause));
  EXPECT_FALSE(IsTimed(Operation::kKeepRunning));
}

TEST(AppListing, OnlyInstalledAppsThatAreNotBuiltIn) {
  using lzcapi::AppStatus;
  using L = AppListing;
  struct Case {
    const char* name;
    AppStatus status;
    std::optional<bool> builtin;
    AppListing want;
  };
  // The last case has the built-in flag set on a failed install. The status is checked first, so
  // it counts as not installed rather than built in.
  const Case cases[] = {
      {"installed", AppStatus::kInstalled, std::nullopt, L::kListed},
      {"installed, not built in", AppStatus::kInstalled, false, L::kListed},
      {"installed, built in", AppStatus::kInstalled, true, L::kBuiltin},
      {"not installed", AppStatus::kNotInstalled, std::nullopt, L::kNotInstalled},
      {"downloading", AppStatus::kDownloading, false, L::kNotInstalled},
      {"paused install", AppStatus::kPaused, false, L::kNotInstalled},
      {"installing", AppStatus::kInstalling, std::nullopt, L::kNotInstalled},
      {"failed install", AppStatus::kFailed, false, L::kNotInstalled},
      {"built in, not installed", AppStatus::kFailed, true, L::kNotInstalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lzcapi::AppInfo app;
    // The id is arbitrary; ListingOf reads only the status and the built-in flag.
    app.appid = "cloud.lazycat.app.x";
    app.status = c.status;
    app.builtin = c.builtin;
    EXPECT_EQ(ListingOf(app), c.want);
  }
}

TEST(UseCaseRules, OwnerOrAdmin) {
  struct Case {
    const char* owner;
    const char* user;
    const char* role;
    bool allowed;
  };
  // Expected outcomes: the owner passes with any role or none, and another user passes only with
  // the exact role text ADMIN, not admin or a padded form. User ids compare case-sensitively, and
  // an empty owner matches an empty user.
  const Case cases[] = {
      {"alice", "alice", "USER", true},  {"alice", "alice", "", true},
      {"alice", "bob", "ADMIN", true},   {"alice", "bob", "USER", false},
      {"alice", "bob", "admin", false},  {"alice", "Alice", "USER", false},
      {"alice", "bob", " ADMIN", false}, {"", "", "USER", true},
  };
  for (const Case& c : cases) {
    // Cases carry no name, so the trace joins owner, user and role.
    SCOPED_TRACE(std::string(c.owner) + "/" + c.user + "/" + c.role);
    EXPECT_EQ(UseCase::IsOwnerOrAdmin(c.owner, c.user, c.role), c.allowed);
  }
}

}  // namespace
}  // namespace velkor::biz
