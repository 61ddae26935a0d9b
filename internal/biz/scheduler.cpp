#include "internal/biz/scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <utility>
#include <vector>

#include "internal/biz/rules.hpp"
#include "internal/pkg/zlog/zlog.hpp"

namespace velkor::biz {
namespace {

// Passes come 60 s apart on the steady clock, but the wall-clock readings
// that keep-running checks compare wobble by the wake-up delay of each pass;
// half a pass tells "one interval later" from "one pass short" either way.
constexpr std::chrono::seconds kKeepRunningTolerance = kPassInterval / 2;

class SystemClockImpl final : public Clock {
 public:
  core::Time Now() const override { return core::Time::Now(); }
};

std::string OperationText(const ent::Schedule& s) { return s.Operation.String(); }

// The application as the platform reports it, its status logged; each
// failure logged too.
core::Result<lzcapi::AppInfo> QueryApp(const PlatformOperation& platform,
                                       const std::string& app_id) {
  auto apps = platform.QueryApplication({app_id});
  if (!apps) {
    zlog::Error().Err(apps.error()).Str("app_id", app_id).Msg("Failed to query application status");
    return core::Fail(apps.error());
  }
  if (apps->empty()) {
    zlog::Warn().Str("app_id", app_id).Msg("Application not found");
    return core::Fail(fmt::format("application {} not found", app_id));
  }
  lzcapi::AppInfo& app = apps->front();
  zlog::Info()
      .Str("app_id", app_id)
      .Str("app_status", lzcapi::AppStatusName(app.status))
      .Str("instance_status", lzcapi::InstanceStatusName(app.instance_status))
      .Msg("Current application status");
  return std::move(app);
}

// Only an installed application can be started.
core::Result<void> CheckInstalled(const std::string& app_id, const lzcapi::AppInfo& app) {
  if (app.status == lzcapi::AppStatus::kInstalled) return {};
  const std::string status = lzcapi::AppStatusName(app.status);
  zlog::Warn()
      .Str("app_id", app_id)
      .Str("status", status)
      .Msg("Application is not installed, cannot start");
  return core::Fail(fmt::format("application {} is not installed (status: {})", app_id, status));
}

// Whether the instance runs or is starting already, so that resuming it
// would change nothing.
bool AlreadyUp(const std::string& app_id, const lzcapi::AppInfo& app) {
  if (app.instance_status == lzcapi::InstanceStatus::kRunning) {
    zlog::Info().Str("app_id", app_id).Msg("Application is already running");
    return true;
  }
  if (app.instance_status == lzcapi::InstanceStatus::kStarting) {
    zlog::Info().Str("app_id", app_id).Msg("Application is already starting, waiting...");
    return true;
  }
  return false;
}

core::Result<void> ResumeApp(const PlatformOperation& platform, const std::string& app_id,
                             const lzcapi::AppInfo& app) {
  auto resumed = platform.Resume(app_id);
  if (!resumed) {
    zlog::Error()
        .Err(resumed.error())
        .Str("app_id", app_id)
        .Str("instance_status", lzcapi::InstanceStatusName(app.instance_status))
        .Msg("Failed to resume application");
    return resumed;
  }
  zlog::Info().Str("app_id", app_id).Msg("Successfully called Resume for application");
  return {};
}

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  static const auto clock = std::make_shared<const SystemClockImpl>();
  return clock;
}

// Owned by the Scheduler, which ends every execution task before it goes.
// Apart from the queue and the threads (under `mu`) it is immutable after
// construction; the UseCase and the stop context are thread-safe.
//
// Executions run on at most options.max_concurrent_executions threads. A
// thread is started when an execution is queued and fewer are running; each
// takes queued executions in order until none is left, then moves itself to
// `ended`, where the next Submit or Shutdown joins it: an idle scheduler
// holds no execution thread, and none is ever detached.
struct Scheduler::Executor {
  std::shared_ptr<UseCase> use_case;
  SchedulerOptions options;
  /// The parent context of every execution; Shutdown cancels it.
  core::Context stop = core::Context::Background().WithCancel();

  struct Job {
    ent::Schedule schedule;
    std::chrono::steady_clock::time_point start_by;
  };
  using Threads = std::list<std::thread>;
  std::mutex mu;
  std::condition_variable all_ended;
  std::deque<Job> queue;
  Threads running;        // the execution threads taking jobs
  Threads ended;          // threads done with the queue, not yet joined
  bool stopping = false;  // no more jobs are taken in

  /// Queues the execution and starts a thread for it when there is room.
  /// Fails when the executor has been shut down, or when no thread could be
  /// made and none is running to take the job.
  core::Result<void> Submit(ent::Schedule s);
  /// Cancels the executions under way and waits for every thread; the jobs
  /// still queued end without running.
  void Shutdown();
  void Work(Threads::iterator self);
  void Run(const Job& job) const;

  void ExecuteSchedule(const core::Context& ctx, const ent::Schedule& s) const;
  core::Result<void> ResumeAppAsUser(const core::Context& ctx, const std::string& app_id,
                                     const std::string& user_id) const;
  std::pair<bool, core::Result<void>> KeepAppRunning(const core::Context& ctx,
                                                     const std::string& app_id,
                                                     const std::string& user_id) const;
  std::pair<bool, core::Result<void>> ResumeAppIfNeeded(const core::Context& ctx,
                                                        const std::string& app_id,
                                                        const std::string& user_id,
                                                        bool skip_counts_as_acted) const;
  core::Result<void> PauseApp(const core::Context& ctx, const std::string& app_id,
                              const std::string& user_id) const;
  void SendNotification(const core::Context& ctx, const ent::Schedule& s, bool success) const;
};

std::size_t Scheduler::UUIDHash::operator()(const core::UUID& id) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.bytes.data(), sizeof a);
  std::memcpy(&b, id.bytes.data() + sizeof a, sizeof b);
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

Scheduler::Scheduler(std::shared_ptr<UseCase> use_case, SchedulerOptions options)
    : executor_(std::make_unique<Executor>()) {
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
    loop_ = std::thread([this] { Run(); });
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
    // Executions under way end while the loop finishes its pass; those the
    // pass still hands over end without running.
    executor_->stop.Cancel();
    if (loop_.joinable()) loop_.join();
    executor_->Shutdown();
    zlog::Info().Msg("Scheduler stopped");
  });
}

void Scheduler::Run() {
  // Ticks are 60 s apart from the start, like a periodic timer; a pass that
  // overruns a tick is followed at once by one more, and missed ticks are
  // dropped rather than caught up.
  auto next = std::chrono::steady_clock::now() + kPassInterval;
  CheckAndExecute();
  std::unique_lock lock(stop_mu_);
  while (true) {
    if (stop_cv_.wait_until(lock, next, [this] { return stopped_; })) break;
    lock.unlock();
    CheckAndExecute();
    const auto now = std::chrono::steady_clock::now();
    next += kPassInterval;
    while (next + kPassInterval <= now) next += kPassInterval;
    lock.lock();
  }
}

void Scheduler::CheckAndExecute() {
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
    if (ParseOperation(s.Operation.String()) == Operation::kKeepRunning) {
      seen_.insert(s.ID);
      if (ShouldCheckKeepRunning(s, now)) StartExecution(s);
    } else if (ShouldExecute(s, weekday, hour, minute)) {
      StartExecution(s);
    }
  }
  std::erase_if(last_keep_running_checks_,
                [this](const auto& entry) { return !seen_.contains(entry.first); });
}

bool Scheduler::ShouldExecute(const ent::Schedule& s, int weekday, int hour, int minute) {
  if (s.Hour != hour || s.Minute != minute || !s.WeekDays) return false;
  return std::find(s.WeekDays->begin(), s.WeekDays->end(), weekday) != s.WeekDays->end();
}

bool Scheduler::ShouldCheckKeepRunning(const ent::Schedule& s, const core::Time& now) {
  // Rows written around the store's validators may hold any interval; past
  // a century the difference cannot matter, and it keeps the sum in range.
  constexpr std::int64_t kLongestInterval = 100LL * 366 * 24 * 60;
  const std::int64_t interval = s.CheckIntervalMinutes > 0
                                    ? std::min(s.CheckIntervalMinutes, kLongestInterval)
                                    : kDefaultCheckIntervalMinutes;
  auto it = last_keep_running_checks_.find(s.ID);
  if (it != last_keep_running_checks_.end() &&
      now.Sub(it->second) < std::chrono::minutes(interval) - kKeepRunningTolerance) {
    return false;
  }
  if (it != last_keep_running_checks_.end()) {
    it->second = now;
  } else {
    last_keep_running_checks_.emplace(s.ID, now);
  }
  return true;
}

void Scheduler::StartExecution(const ent::Schedule& s) {
  if (executor_->options.on_execution_started) executor_->options.on_execution_started(s);
  auto submitted = executor_->Submit(s);
  if (submitted) return;
  // Stopped, or no thread could be made (resource exhaustion) and none
  // runs: the execution is lost for this pass; it is due again at its next
  // time.
  zlog::Error()
      .Err(submitted.error())
      .Str("schedule_id", s.ID.String())
      .Str("app_id", s.AppID)
      .Msg("Failed to execute scheduled task");
  if (executor_->options.on_execution_finished) executor_->options.on_execution_finished(s);
}

core::Result<void> Scheduler::Executor::Submit(ent::Schedule s) {
  Threads finished;
  core::Result<void> submitted;
  {
    std::lock_guard lock(mu);
    finished.swap(ended);
    if (stopping) {
      submitted = core::Fail("the scheduler has stopped");
    } else {
      queue.push_back(
          {std::move(s), std::chrono::steady_clock::now() + options.execution_start_limit});
      if (running.size() <
          static_cast<std::size_t>(std::max(1, options.max_concurrent_executions))) {
        auto it = running.emplace(running.end());
        try {
          // The thread takes `mu` first, so it sees its own handle in place.
          *it = std::thread([this, it] { Work(it); });
        } catch (const std::exception&) {
          running.erase(it);
          if (running.empty()) {  // no running thread will take it
            queue.pop_back();
            submitted = core::Fail("cannot start an execution task");
          }
        }
      }
    }
  }
  for (std::thread& t : finished) t.join();
  return submitted;
}

void Scheduler::Executor::Shutdown() {
  stop.Cancel();
  Threads finished;
  {
    std::unique_lock lock(mu);
    stopping = true;
    all_ended.wait(lock, [this] { return running.empty(); });
    finished.swap(ended);
  }
  for (std::thread& t : finished) t.join();
}

void Scheduler::Executor::Work(Threads::iterator self) {
  std::unique_lock lock(mu);
  while (!queue.empty()) {
    const Job job = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    Run(job);
    if (options.on_execution_finished) options.on_execution_finished(job.schedule);
    lock.lock();
  }
  ended.splice(ended.end(), running, self);
  all_ended.notify_all();
}

void Scheduler::Executor::Run(const Job& job) const {
  const ent::Schedule& s = job.schedule;
  const char* missed = nullptr;
  if (stop.Done()) {
    missed = "the scheduler stopped before the execution started";
  } else if (std::chrono::steady_clock::now() > job.start_by) {
    // Waited past its pass behind other executions: report it as failed
    // rather than act on the platform long after its time.
    missed = "execution did not start within its pass: too many executions at once";
  } else {
    ExecuteSchedule(stop, s);
    return;
  }
  zlog::Error()
      .Err(missed)
      .Str("schedule_id", s.ID.String())
      .Str("app_id", s.AppID)
      .Msg("Failed to execute scheduled task");
  if (!stop.Done()) SendNotification(stop, s, false);
}

void Scheduler::Executor::ExecuteSchedule(const core::Context& ctx, const ent::Schedule& s) const {
  const std::string id = s.ID.String();
  const std::string operation = OperationText(s);
  zlog::Info()
      .Str("schedule_id", id)
      .Str("app_id", s.AppID)
      .Str("operation", operation)
      .Msg("Executing scheduled task");

  const std::optional<Operation> op = ParseOperation(operation);
  if (!op) {
    zlog::Warn().Str("operation", operation).Msg("Unknown operation");
    return;
  }
  bool acted = true;
  core::Result<void> result;
  switch (*op) {
    case Operation::kPause:
      result = PauseApp(ctx, s.AppID, s.Creator);
      break;
    case Operation::kResume:
      result = ResumeAppAsUser(ctx, s.AppID, s.Creator);
      break;
    case Operation::kKeepRunning:
      std::tie(acted, result) = KeepAppRunning(ctx, s.AppID, s.Creator);
      break;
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
  // Cut short by Stop: the process is going away, and the platform did not
  // fail; nobody is told.
  if (ctx.Done()) return;
  SendNotification(ctx, s, result.has_value());
}

core::Result<void> Scheduler::Executor::ResumeAppAsUser(const core::Context& ctx,
                                                        const std::string& app_id,
                                                        const std::string& user_id) const {
  return ResumeAppIfNeeded(ctx, app_id, user_id, true).second;
}

std::pair<bool, core::Result<void>> Scheduler::Executor::KeepAppRunning(
    const core::Context& ctx, const std::string& app_id, const std::string& user_id) const {
  return ResumeAppIfNeeded(ctx, app_id, user_id, false);
}

std::pair<bool, core::Result<void>> Scheduler::Executor::ResumeAppIfNeeded(
    const core::Context& parent, const std::string& app_id, const std::string& user_id,
    bool skip_counts_as_acted) const {
  auto platform = PlatformOperation::Open(parent, options.action_timeout, ActingUser(user_id),
                                          options.platform, {options.admission, /*wait=*/true});
  if (!platform) {
    zlog::Error().Err(platform.error()).Str("app_id", app_id).Msg("Failed to create API gateway");
    return {true, core::Fail(platform.error())};
  }
  auto app = QueryApp(*platform, app_id);
  if (!app) return {true, core::Fail(app.error())};
  if (auto installed = CheckInstalled(app_id, *app); !installed) return {true, installed};
  if (AlreadyUp(app_id, *app)) return {skip_counts_as_acted, {}};
  return {true, ResumeApp(*platform, app_id, *app)};
}

core::Result<void> Scheduler::Executor::PauseApp(const core::Context& parent,
                                                 const std::string& app_id,
                                                 const std::string& user_id) const {
  auto platform = PlatformOperation::Open(parent, options.action_timeout, ActingUser(user_id),
                                          options.platform, {options.admission, /*wait=*/true});
  if (!platform) return core::Fail(platform.error());
  return platform->Pause(app_id);
}

void Scheduler::Executor::SendNotification(const core::Context& ctx, const ent::Schedule& s,
                                           bool success) const {
  const PushResult pushed = use_case->PushToUser(
      ctx, s.Creator, success ? PushReason::kSuccess : PushReason::kFailure,
      serverchan::AppOperationMessage(s.AppTitle, OperationText(s), success), options.push);
  if (pushed.error) zlog::Warn().Err(*pushed.error).Msg("Failed to send notification");
}

}  // namespace velkor::biz
