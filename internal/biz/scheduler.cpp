#include "internal/biz/scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "internal/pkg/zlog/zlog.hpp"

namespace velkor::biz {
namespace {

constexpr std::chrono::seconds kPassInterval{60};

constexpr std::string_view kPause = "pause";
constexpr std::string_view kResume = "resume";
constexpr std::string_view kKeepRunning = "keep_running";

class SystemClockImpl final : public Clock {
 public:
  core::Time Now() const override { return core::Time::Now(); }
};

std::string OperationText(const ent::Schedule& s) { return s.Operation.String(); }

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  static const auto clock = std::make_shared<const SystemClockImpl>();
  return clock;
}

// Shared by the Scheduler and every execution task it starts. Immutable after
// construction, so the tasks need no lock; the UseCase is thread-safe.
struct Scheduler::Executor {
  std::shared_ptr<UseCase> use_case;
  SchedulerOptions options;

  void executeSchedule(const core::Context& ctx, const ent::Schedule& s) const;
  core::Result<void> resumeApp(const core::Context& ctx, const std::string& app_id,
                               const std::string& user_id) const;
  std::pair<bool, core::Result<void>> keepAppRunning(const core::Context& ctx,
                                                     const std::string& app_id,
                                                     const std::string& user_id) const;
  std::pair<bool, core::Result<void>> resumeAppIfNeeded(const core::Context& ctx,
                                                        const std::string& app_id,
                                                        const std::string& user_id,
                                                        bool skip_counts_as_acted) const;
  core::Result<void> pauseApp(const core::Context& ctx, const std::string& app_id,
                              const std::string& user_id) const;
  void sendNotification(const core::Context& ctx, const ent::Schedule& s, bool success) const;
};

std::size_t Scheduler::UUIDHash::operator()(const core::UUID& id) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.bytes.data(), sizeof a);
  std::memcpy(&b, id.bytes.data() + sizeof a, sizeof b);
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

Scheduler::Scheduler(std::shared_ptr<UseCase> use_case, SchedulerOptions options)
    : executor_(std::make_shared<Executor>()) {
  if (!options.clock) options.clock = SystemClock();
  executor_->use_case = std::move(use_case);
  executor_->options = std::move(options);

  const char* tz = std::getenv("TZ");
  if (tz == nullptr || *tz == '\0') {
    loc_ = core::LocalZone();
    loc_name_ = core::LocalZoneName();
    zlog::Info().Msg("Scheduler using system local time (TZ not set)");
  } else if (cctz::time_zone zone; core::LoadZone(tz, &zone)) {
    loc_ = zone;
    loc_name_ = tz;
    zlog::Info().Str("timezone", tz).Msg("Scheduler using configured timezone");
  } else {
    loc_ = core::LocalZone();
    loc_name_ = core::LocalZoneName();
    zlog::Warn()
        .Err(fmt::format("unknown time zone {}", tz))
        .Str("timezone", tz)
        .Msg("Failed to load timezone, using local time");
  }
}

Scheduler::~Scheduler() { Stop(); }

std::unique_ptr<Scheduler> NewScheduler(std::shared_ptr<UseCase> use_case,
                                        SchedulerOptions options) {
  return std::make_unique<Scheduler>(std::move(use_case), std::move(options));
}

void Scheduler::Start() {
  {
    std::lock_guard lock(stop_mu_);
    if (stopped_ || loop_.joinable()) return;  // not restartable, started once
    loop_ = std::thread([this] { run(); });
  }
  zlog::Info().Msg("Scheduler started");
}

void Scheduler::Stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(stop_mu_);
      stopped_ = true;
    }
    stop_cv_.notify_all();
    if (loop_.joinable()) loop_.join();
    zlog::Info().Msg("Scheduler stopped");
  });
}

void Scheduler::run() {
  // Ticks are 60 s apart from the start, like a periodic timer; a pass that
  // overruns a tick is followed at once by one more, and missed ticks are
  // dropped rather than caught up.
  auto next = std::chrono::steady_clock::now() + kPassInterval;
  checkAndExecute();
  std::unique_lock lock(stop_mu_);
  while (true) {
    if (stop_cv_.wait_until(lock, next, [this] { return stopped_; })) break;
    lock.unlock();
    checkAndExecute();
    const auto now = std::chrono::steady_clock::now();
    next += kPassInterval;
    while (next + kPassInterval <= now) next += kPassInterval;
    lock.lock();
  }
}

void Scheduler::checkAndExecute() {
  const core::Time now = executor_->options.clock->Now().In(loc_);
  const cctz::civil_second civil = now.Civil();
  const int weekday = now.Weekday();
  const int hour = civil.hour();
  const int minute = civil.minute();

  zlog::Debug()
      .Str("timezone", loc_name_)
      .Int("weekday", weekday)
      .Int("hour", hour)
      .Int("minute", minute)
      .Str("current_time", now.RFC3339())
      .Msg("Checking schedules");

  auto schedules = executor_->use_case->GetEnabledSchedules(core::Context::Background());
  if (!schedules) {
    zlog::Error().Err(schedules.error()).Msg("Failed to get enabled schedules");
    return;
  }

  seen_.clear();
  for (const ent::Schedule& s : *schedules) {
    if (s.Operation.String() == kKeepRunning) {
      seen_.insert(s.ID);
      if (shouldCheckKeepRunning(s, now)) startExecution(s);
    } else if (shouldExecute(s, weekday, hour, minute)) {
      startExecution(s);
    }
  }
  std::erase_if(last_keep_running_checks_,
                [this](const auto& entry) { return !seen_.contains(entry.first); });
}

bool Scheduler::shouldExecute(const ent::Schedule& s, int weekday, int hour, int minute) {
  if (s.Hour != hour || s.Minute != minute || !s.WeekDays) return false;
  return std::find(s.WeekDays->begin(), s.WeekDays->end(), weekday) != s.WeekDays->end();
}

bool Scheduler::shouldCheckKeepRunning(const ent::Schedule& s, const core::Time& now) {
  const std::int64_t interval =
      s.CheckIntervalMinutes > 0 ? s.CheckIntervalMinutes : kDefaultCheckIntervalMinutes;
  auto it = last_keep_running_checks_.find(s.ID);
  if (it != last_keep_running_checks_.end() &&
      now.instant() - it->second.instant() < std::chrono::minutes(interval)) {
    return false;
  }
  if (it != last_keep_running_checks_.end()) {
    it->second = now;
  } else {
    last_keep_running_checks_.emplace(s.ID, now);
  }
  return true;
}

void Scheduler::startExecution(const ent::Schedule& s) {
  if (executor_->options.on_execution_started) executor_->options.on_execution_started(s);
  try {
    std::thread([executor = executor_, schedule = s] {
      executor->executeSchedule(core::Context::Background(), schedule);
      if (executor->options.on_execution_finished) {
        executor->options.on_execution_finished(schedule);
      }
    }).detach();
  } catch (const std::exception& e) {
    // No thread could be made (resource exhaustion): the execution is lost
    // for this pass; it is due again at its next time.
    zlog::Error()
        .Err(e.what())
        .Str("schedule_id", s.ID.String())
        .Str("app_id", s.AppID)
        .Msg("Failed to execute scheduled task");
    if (executor_->options.on_execution_finished) executor_->options.on_execution_finished(s);
  }
}

void Scheduler::Executor::executeSchedule(const core::Context& ctx, const ent::Schedule& s) const {
  const std::string id = s.ID.String();
  const std::string operation = OperationText(s);
  zlog::Info()
      .Str("schedule_id", id)
      .Str("app_id", s.AppID)
      .Str("operation", operation)
      .Msg("Executing scheduled task");

  bool acted = true;
  core::Result<void> result;
  if (operation == kPause) {
    result = pauseApp(ctx, s.AppID, s.Creator);
  } else if (operation == kResume) {
    result = resumeApp(ctx, s.AppID, s.Creator);
  } else if (operation == kKeepRunning) {
    std::tie(acted, result) = keepAppRunning(ctx, s.AppID, s.Creator);
  } else {
    zlog::Warn().Str("operation", operation).Msg("Unknown operation");
    return;
  }

  if (!acted) {
    zlog::Debug()
        .Str("schedule_id", id)
        .Str("app_id", s.AppID)
        .Msg("Application is already running; keep-running task skipped resume");
    return;
  }
  if (!result) {
    zlog::Error()
        .Err(result.error())
        .Str("schedule_id", id)
        .Str("app_id", s.AppID)
        .Msg("Failed to execute scheduled task");
  } else {
    zlog::Info()
        .Str("schedule_id", id)
        .Str("app_id", s.AppID)
        .Msg("Scheduled task executed successfully");
  }
  sendNotification(ctx, s, result.has_value());
}

core::Result<void> Scheduler::Executor::resumeApp(const core::Context& ctx,
                                                  const std::string& app_id,
                                                  const std::string& user_id) const {
  return resumeAppIfNeeded(ctx, app_id, user_id, true).second;
}

std::pair<bool, core::Result<void>> Scheduler::Executor::keepAppRunning(
    const core::Context& ctx, const std::string& app_id, const std::string& user_id) const {
  return resumeAppIfNeeded(ctx, app_id, user_id, false);
}

std::pair<bool, core::Result<void>> Scheduler::Executor::resumeAppIfNeeded(
    const core::Context& parent, const std::string& app_id, const std::string& user_id,
    bool skip_counts_as_acted) const {
  const core::Context ctx = parent.WithTimeout(options.action_timeout);
  const lzcapi::Metadata md{{"x-hc-user-id", user_id}};

  auto gateway = lzcapi::Gateway::Connect(ctx, options.platform);
  if (!gateway) {
    zlog::Error().Err(gateway.error()).Str("app_id", app_id).Msg("Failed to create API gateway");
    return {true, core::Fail(gateway.error())};
  }
  auto apps = (*gateway)->QueryApplication(ctx, md, {app_id});
  if (!apps) {
    zlog::Error().Err(apps.error()).Str("app_id", app_id).Msg("Failed to query application status");
    return {true, core::Fail(apps.error())};
  }
  if (apps->empty()) {
    zlog::Warn().Str("app_id", app_id).Msg("Application not found");
    return {true, core::Fail(fmt::format("application {} not found", app_id))};
  }

  const lzcapi::AppInfo& app = apps->front();
  const std::string instance_status = lzcapi::InstanceStatusName(app.instance_status);
  zlog::Info()
      .Str("app_id", app_id)
      .Str("app_status", lzcapi::AppStatusName(app.status))
      .Str("instance_status", instance_status)
      .Msg("Current application status");

  if (app.status != lzcapi::AppStatus::kInstalled) {
    const std::string status = lzcapi::AppStatusName(app.status);
    zlog::Warn()
        .Str("app_id", app_id)
        .Str("status", status)
        .Msg("Application is not installed, cannot start");
    return {true, core::Fail(
                      fmt::format("application {} is not installed (status: {})", app_id, status))};
  }
  if (app.instance_status == lzcapi::InstanceStatus::kRunning) {
    zlog::Info().Str("app_id", app_id).Msg("Application is already running");
    return {skip_counts_as_acted, {}};
  }
  if (app.instance_status == lzcapi::InstanceStatus::kStarting) {
    zlog::Info().Str("app_id", app_id).Msg("Application is already starting, waiting...");
    return {skip_counts_as_acted, {}};
  }

  auto resumed = (*gateway)->Resume(ctx, md, app_id, user_id);
  if (!resumed) {
    zlog::Error()
        .Err(resumed.error())
        .Str("app_id", app_id)
        .Str("instance_status", instance_status)
        .Msg("Failed to resume application");
    return {true, resumed};
  }
  zlog::Info().Str("app_id", app_id).Msg("Successfully called Resume for application");
  return {true, {}};
}

core::Result<void> Scheduler::Executor::pauseApp(const core::Context& parent,
                                                 const std::string& app_id,
                                                 const std::string& user_id) const {
  const core::Context ctx = parent.WithTimeout(options.action_timeout);
  auto gateway = lzcapi::Gateway::Connect(ctx, options.platform);
  if (!gateway) return core::Fail(gateway.error());
  return (*gateway)->Pause(ctx, {{"x-hc-user-id", user_id}}, app_id, user_id);
}

void Scheduler::Executor::sendNotification(const core::Context& ctx, const ent::Schedule& s,
                                           bool success) const {
  auto config = use_case->GetNotifyConfig(ctx, s.Creator);
  if (!config || !config->Enabled) return;
  if (success ? !config->OnSuccess : !config->OnFailure) return;
  const serverchan::Client client(config->SendKey, options.push);
  auto sent = client.SendAppOperation(s.AppTitle, OperationText(s), success);
  if (!sent) zlog::Warn().Err(sent.error()).Msg("Failed to send notification");
}

}  // namespace velkor::biz
