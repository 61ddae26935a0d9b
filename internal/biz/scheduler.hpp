// The background executor: once a minute it reads the enabled schedules,
// decides which are due in the configured time zone, resumes or pauses the
// applications on the platform as each schedule's creator, and pushes the
// outcome to the creator's phone when the creator's settings ask for it.
#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "internal/biz/platform.hpp"
#include "internal/biz/usecase.hpp"
#include "internal/pkg/core/time.hpp"
#include "internal/pkg/core/uuid.hpp"
#include "internal/pkg/lzcapi/gateway.hpp"
#include "internal/pkg/serverchan/serverchan.hpp"

namespace velkor::biz {

/// Passes are this far apart.
inline constexpr std::chrono::seconds kPassInterval{60};

/// The executions in flight at once. Each one holds a thread and a platform
/// connection (one socket, and the push's while it sends), and mostly waits
/// on the platform's package manager, which works through its own queue: 16
/// keeps a pass of thousands of due schedules within a few dozen threads and
/// descriptors of the idle process and far inside its minute when the
/// platform answers promptly, while a platform that hangs for its full 30 s
/// limit still gets 32 executions through per pass.
inline constexpr int kMaxConcurrentExecutions = 16;

/// The source of the wall-clock time of each pass. Must be thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual core::Time Now() const = 0;
};

/// The system clock (core::Time::Now()).
std::shared_ptr<const Clock> SystemClock();

/// What the scheduler talks to. The defaults are the production ones.
struct SchedulerOptions {
  /// Null: SystemClock().
  std::shared_ptr<const Clock> clock;
  /// Where the platform's system API is reached.
  lzcapi::Options platform;
  /// How pushes are sent (base_url "" = ServerChan's own endpoints).
  serverchan::Options push;
  /// The limit on each resume or pause, the status query and the wait for
  /// a platform slot included.
  std::chrono::milliseconds action_timeout = kAppActionTimeout;
  /// The slots the executions take their platform operations from; null:
  /// the process's. An execution waits for a slot rather than fail: it has
  /// nobody waiting on a quick answer, and the executions hold at most
  /// max_concurrent_executions slots.
  PlatformAdmission* admission = nullptr;
  /// How many executions run at once, over all passes (at least 1); the
  /// others wait in order of their pass.
  int max_concurrent_executions = kMaxConcurrentExecutions;
  /// How long an execution may wait for its turn: one that has not started
  /// by then fails without calling the platform (its pass is over).
  std::chrono::milliseconds execution_start_limit = kPassInterval;
  /// Observers of the executions: `started` runs on the loop task when an
  /// execution is handed to the execution tasks, `finished` on the execution
  /// task when it ends (after its push). Either may be empty. Stop() returns
  /// after the last `finished`; they are for tests that need to know when
  /// work is done.
  std::function<void(const ent::Schedule&)> on_execution_started;
  std::function<void(const ent::Schedule&)> on_execution_finished;
};

/// Built, started and stopped by the process entry; not restartable.
/// Start/Stop may be called from any thread; CheckAndExecute must only be
/// called by one thread at a time (the loop task, or a test that did not
/// Start the loop), since it alone touches the keep-running records.
class Scheduler {
 public:
  /// Chooses the zone from TZ (logs which one); never fails.
  explicit Scheduler(std::shared_ptr<UseCase> use_case, SchedulerOptions options = {});
  /// Stop()s: no execution task outlives the Scheduler.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  /// Starts the loop task: a pass at once, then one every 60 seconds.
  void Start();
  /// The first call ends the loop, cancels the executions under way (their
  /// platform operations end at once with "context canceled" and send no
  /// push), drops the ones still queued, and waits until the loop and every
  /// execution task have ended; later calls wait for the first to finish
  /// and do nothing.
  void Stop();

  /// One pass at the clock's current time: hands each due schedule to the
  /// execution tasks and forgets keep-running records of schedules not seen.
  void CheckAndExecute();

  /// The zone in which weekday, hour and minute are taken, and its name.
  const cctz::time_zone& Zone() const { return loc_; }
  const std::string& ZoneName() const { return loc_name_; }

  /// The execution tasks and everything they need, so that they never
  /// touch the Scheduler itself.
  struct Executor;

 private:
  void Run();
  /// Due when the schedule's hour, minute and weekday list match.
  static bool ShouldExecute(const ent::Schedule& s, int weekday, int hour, int minute);
  /// Due when never checked or checked the interval ago (half a pass of
  /// tolerance, so every N-th pass is due whatever the wake-up jitter);
  /// stamps it.
  bool ShouldCheckKeepRunning(const ent::Schedule& s, const core::Time& now);
  void StartExecution(const ent::Schedule& s);

  struct UUIDHash {
    std::size_t operator()(const core::UUID& id) const noexcept;
  };

  std::unique_ptr<Executor> executor_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;  // the stop signal, set once under stop_mu_
  std::once_flag stop_once_;
  std::thread loop_;  // the loop task (joined by Stop)
  cctz::time_zone loc_;
  std::string loc_name_;
  std::unordered_map<core::UUID, core::Time, UUIDHash> last_keep_running_checks_;
  std::unordered_set<core::UUID, UUIDHash> seen_;  // reused by each pass
};

/// Builds the scheduler over the one UseCase of the process.
std::unique_ptr<Scheduler> NewScheduler(std::shared_ptr<UseCase> use_case,
                                        SchedulerOptions options = {});

}  // namespace velkor::biz
