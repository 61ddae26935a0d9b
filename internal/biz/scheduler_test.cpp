/*
 * Exercises the Scheduler through its pass, Start and Stop against a fake platform started for
 * each test, a temporary store, a local push endpoint and a clock the test sets by hand. Each test
 * builds the scheduler with MakeScheduler, creates schedules through the use case, runs passes
 * with PassAt and reads back which schedules the on_execution_started hook recorded. It then waits
 * on the on_execution_finished count before it inspects the platform's recorded calls, the pushes
 * or the JSON lines of app.log. The fixture keeps its started and finished counts under one mutex.
 * TearDown destroys the scheduler and waits for every started execution before it shuts the
 * platform down and closes the store.
 */
#include "internal/biz/scheduler.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/biz/test_util.hpp"
#include "internal/pkg/core/test_util.hpp"
#include "internal/pkg/core/time.hpp"
#include "internal/pkg/core/uuid.hpp"
#include "internal/pkg/serverchan/test_server.hpp"
#include "internal/pkg/zlog/zlog.hpp"
#include "tools/fake-platform/fake_platform.hpp"

namespace velkor::biz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The time each pass sees; set by the test before it calls the pass.
class ManualClock final : public Clock {
 public:
  // Locked because passes driven by Start read the clock on the loop task while the test may call
  // Set.
  core::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(core::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  core::Time now_;
};

// Sets TZ for the life of the object (the scheduler reads it when built).
class ScopedTZ {
 public:
  // Saves any previous TZ so the destructor can restore it, or unset TZ when there was none; a
  // nullptr value leaves TZ unset for the object's life.
  explicit ScopedTZ(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    if (value) {
      ::setenv("TZ", value, 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A wall-clock time, written as {year, month, day, hour, minute, second}.
struct Civil {
  int y, mo, d, h, mi, s;
  cctz::civil_second cs() const { return cctz::civil_second(y, mo, d, h, mi, s); }
};

// Builds a platform application entry whose title is derived from its id.
lzcapi::AppInfo App(const std::string& id, lzcapi::AppStatus status,
                    lzcapi::InstanceStatus instance) {
  lzcapi::AppInfo a;
  a.appid = id;
  a.status = status;
  a.instance_status = instance;
  a.title = "Title of " + id;
  return a;
}

class SchedulerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)core::LocalZone();  // resolved before any test changes TZ
    // The certificates are made once per suite in a temporary directory, and every test's platform
    // client reads the same files.
    certs_ = std::make_unique<core::testing::TempDir>("velkor-sched-certs");
    auto made = fakeplatform::MakeTestCerts(certs_->Path().string());
    ASSERT_TRUE(made) << made.error().Message();
  }
  static void TearDownTestSuite() { certs_.reset(); }

  // Each test gets its own store, a platform on a port the OS picks (tcp_port 0) and a new clock.
  void SetUp() override {
    auto uc = store_.Open();
    ASSERT_TRUE(uc) << uc.error().Message();
    uc_ = *uc;

    fakeplatform::ServerOptions so;
    so.tcp_port = 0;
    auto fake = fakeplatform::FakePlatform::Start(so);
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    clock_ = std::make_shared<ManualClock>();
  }

  void TearDown() override {
    // Destroying the scheduler stops it; the platform and the store go only after every execution
    // that started has reported finished.
    scheduler_.reset();
    WaitFinished(started_total());  // executions own their data; let them end
    if (fake_) fake_->Shutdown();
    (void)store_.Close();
  }

  // Builds the scheduler in zone `tz` (nullptr: TZ unset).
  void MakeScheduler(const char* tz, std::chrono::milliseconds limit = 2s,
                     const std::function<void(SchedulerOptions&)>& adjust = {}) {
    // TZ needs to hold only until NewScheduler returns, since the scheduler reads it when built;
    // it is restored when this function returns.
    ScopedTZ scoped(tz);
    SchedulerOptions o;
    o.clock = clock_;
    o.platform.gateway_address = fake_->TcpAddress();
    o.platform.cert_file = (*certs_ / "app.crt").string();
    o.platform.key_file = (*certs_ / "app.key").string();
    o.platform.authority_file = (*certs_ / "box.crt").string();
    // Pushes go to the test's local endpoint, whose recorded requests the tests inspect.
    o.push.base_url = push_.BaseUrl();
    o.push.timeout = 5s;
    o.action_timeout = limit;
    // The started hook runs on whichever thread runs the pass and the finished hook on an
    // execution thread, hence mu_; finished_ also wakes WaitFinished.
    o.on_execution_started = [this](const ent::Schedule& s) {
      std::lock_guard lock(mu_);
      started_.push_back(s.ID);
      ++started_count_;
    };
    o.on_execution_finished = [this](const ent::Schedule&) {
      std::lock_guard lock(mu_);
      ++finished_;
      cv_.notify_all();
    };
    // adjust runs last, so a test can override any of the settings above.
    if (adjust) adjust(o);
    scheduler_ = NewScheduler(uc_, std::move(o));
  }

  // One pass at `t`; returns the schedules it started.
  std::vector<core::UUID> PassAt(core::Time t) {
    {
      std::lock_guard lock(mu_);
      started_.clear();
    }
    // CheckAndExecute runs on this thread here, so the started hook has recorded every handed-off
    // schedule by the time it returns; started_ was cleared first, so only this pass's ids come
    // back.
    clock_->Set(t);
    scheduler_->CheckAndExecute();
    std::lock_guard lock(mu_);
    return started_;
  }

  // The instant of a wall-clock time in `zone`. For a repeated hour, the
  // earlier instant; cctz's pre/post pick the side.
  static core::Time At(const cctz::time_zone& zone, Civil cs) {
    // The clock hands out UTC; the scheduler must convert on its own.
    return core::Time(std::chrono::time_point_cast<core::Time::Nanos>(zone.lookup(cs.cs()).pre), 0,
                      "UTC");
  }

  int started_total() {
    std::lock_guard lock(mu_);
    return started_count_;
  }

  // finished_ counts over the whole test, so n is a running total such as started_total(); returns
  // false when the limit passes first.
  bool WaitFinished(int n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return finished_ >= n; });
  }

  // A schedule of application "app.<name>" titled "Title <name>" unless
  // app_id and app_title are given.
  ent::Schedule Create(const std::string& name, const std::string& operation,
                       const std::vector<std::int64_t>& days, int hour, int minute,
                       int interval = 5, const std::string& creator = "alice",
                       std::string app_id = "", std::string app_title = "") {
    if (app_id.empty()) app_id = "app." + name;
    if (app_title.empty()) app_title = "Title " + name;
    auto s = uc_->CreateSchedule(core::Context::Background(), name, app_id, app_title, operation,
                                 creator, days, hour, minute, interval);
    // EXPECT rather than ASSERT: a failed create returns an empty Schedule, and later Contains
    // checks on its ID then fail.
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : ent::Schedule();
  }

  // Writes a value the store's validators would refuse (older rows, manual
  // edits) straight into the file.
  void RawExec(const std::string& sql) { EXPECT_TRUE(store_.Exec(sql)); }

  // Filters the platform's recorded calls by method and keeps their recorded order.
  std::vector<fakeplatform::Call> CallsOf(const std::string& method) const {
    std::vector<fakeplatform::Call> out;
    for (auto& c : fake_->Calls()) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }

  inline static std::unique_ptr<core::testing::TempDir> certs_;
  testing::TestStore store_{"velkor-sched"};
  std::shared_ptr<UseCase> uc_;
  std::unique_ptr<fakeplatform::FakePlatform> fake_;
  serverchan::testing::PushStandIn push_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<Scheduler> scheduler_;

  // Guards started_, started_count_ and finished_, which the hooks write from the loop and
  // execution threads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::UUID> started_;
  int started_count_ = 0;
  int finished_ = 0;
};

// On an unknown name the EXPECT fails and a default-constructed zone, which is UTC in cctz, comes
// back.
cctz::time_zone Zone(const char* name) {
  cctz::time_zone z;
  EXPECT_TRUE(core::LoadZone(name, &z)) << name;
  return z;
}

bool Contains(const std::vector<core::UUID>& ids, const core::UUID& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// An unknown name and an unset TZ both leave the scheduler in core::LocalZone().
TEST_F(SchedulerTest, ZoneComesFromTZ) {
  MakeScheduler("Asia/Tokyo");
  EXPECT_EQ(scheduler_->ZoneName(), "Asia/Tokyo");
  EXPECT_EQ(scheduler_->Zone().name(), "Asia/Tokyo");
  MakeScheduler("No/Such_Zone");
  EXPECT_EQ(scheduler_->Zone(), core::LocalZone());
  MakeScheduler(nullptr);
  EXPECT_EQ(scheduler_->Zone(), core::LocalZone());
}

TEST_F(SchedulerTest, TimedScheduleMatchesWeekdayHourMinuteInZone) {
  MakeScheduler("America/New_York");
  const auto ny = Zone("America/New_York");
  auto mwf = Create("mwf", "pause", {1, 3, 5}, 8, 30);
  // An empty weekday list means this timed schedule is never due.
  auto never = Create("never", "pause", {}, 8, 30);
  // 2026-06-01 is a Monday.
  struct Case {
    const char* name;
    Civil local;
    bool due;
  };
  // Only weekday, hour and minute are compared, so 08:30:59 still falls in the 08:30 minute.
  const Case cases[] = {
      {"Monday 08:30", {2026, 6, 1, 8, 30, 0}, true},
      {"Monday 08:30:59", {2026, 6, 1, 8, 30, 59}, true},
      {"Wednesday 08:30", {2026, 6, 3, 8, 30, 0}, true},
      {"Friday 08:30", {2026, 6, 5, 8, 30, 0}, true},
      {"Sunday 08:30", {2026, 6, 7, 8, 30, 0}, false},
      {"Tuesday 08:30", {2026, 6, 2, 8, 30, 0}, false},
      {"Monday 08:29", {2026, 6, 1, 8, 29, 0}, false},
      {"Monday 08:31", {2026, 6, 1, 8, 31, 0}, false},
      {"Monday 09:30", {2026, 6, 1, 9, 30, 0}, false},
      {"Monday 20:30", {2026, 6, 1, 20, 30, 0}, false},
      // 08:30 UTC is 04:30 in New York: the zone, not UTC, decides.
      {"Monday 04:30 (08:30 UTC)", {2026, 6, 1, 4, 30, 0}, false},
  };
  // Timed schedules keep no record, so the same scheduler can start mwf again in each matching
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = PassAt(At(ny, c.local));
    EXPECT_EQ(Contains(started, mwf.ID), c.due);
    EXPECT_FALSE(Contains(started, never.ID));
  }
}

TEST_F(SchedulerTest, DaylightSavingChangeRepeatsAndSkipsHours) {
  MakeScheduler("America/New_York");
  const auto ny = Zone("America/New_York");
  // 2026-11-01 (Sunday): 01:00-01:59 happens twice. 2026-03-08 (Sunday):
  // 02:00-02:59 does not happen.
  auto repeated = Create("repeated", "pause", {0}, 1, 30);
  auto skipped = Create("skipped", "pause", {0}, 2, 30);
  auto after_gap = Create("after_gap", "pause", {0}, 3, 30);

  // Steps one UTC minute at a time from the instant of from_local. From local midnight, 300
  // minutes in autumn cover 00:00-00:59, 01:00-01:59 twice, 02:00-02:59 and 03:00-03:59, which
  // gives 01:30 twice. In spring they cover 00:00-01:59 and then 03:00-04:59, so 02:30 never
  // occurs and 03:30 occurs once.
  auto count_over = [&](Civil from_local, int minutes) {
    std::map<core::UUID, int> counts;
    const core::Time start = At(ny, from_local);
    for (int i = 0; i < minutes; ++i) {
      const core::Time t(start.AsInstant() + std::chrono::minutes(i), 0, "UTC");
      for (const auto& id : PassAt(t)) ++counts[id];
    }
    return counts;
  };

  auto fall = count_over({2026, 11, 1, 0, 0, 0}, 5 * 60);
  EXPECT_EQ(fall[repeated.ID], 2);
  // 02:30 occurs once in autumn because only the 01:00 hour repeats.
  EXPECT_EQ(fall[skipped.ID], 1);
  EXPECT_EQ(fall[after_gap.ID], 1);

  auto spring = count_over({2026, 3, 8, 0, 0, 0}, 5 * 60);
  EXPECT_EQ(spring[repeated.ID], 1);
  EXPECT_EQ(spring[skipped.ID], 0);
  EXPECT_EQ(spring[after_gap.ID], 1);
  EXPECT_TRUE(WaitFinished(started_total()));
}

TEST_F(SchedulerTest, KeepRunningIntervals) {
  MakeScheduler("UTC");
  fake_->PutApp(App("app.ten", lzcapi::AppStatus::kInstalled, lzcapi::InstanceStatus::kRunning));
  // Only app.ten is known to the platform; the other executions fail, which does not change which
  // passes start them.
  auto ten = Create("ten", "keep_running", {}, 0, 0, 10);
  auto zero = Create("zero", "keep_running", {}, 0, 0, 5);
  // RawExec stores intervals the validators refuse; the expectations treat 0 and -3 like 5, since
  // the five column is checked for both of them.
  RawExec("UPDATE schedules SET check_interval_minutes = 0 WHERE name = 'zero'");
  auto negative = Create("negative", "keep_running", {}, 0, 0, 5);
  RawExec("UPDATE schedules SET check_interval_minutes = -3 WHERE name = 'negative'");

  // Second 17 keeps the passes off minute boundaries.
  const core::Time t0 = At(Zone("UTC"), {2026, 6, 1, 12, 0, 17});
  auto at = [&](std::chrono::seconds offset) {
    return PassAt(core::Time(t0.AsInstant() + offset, 0, "UTC"));
  };
  struct Step {
    std::chrono::seconds offset;
    bool ten, five;
  };
  // Due from half a pass before the interval is over.
  const Step steps[] = {
      {0s, true, true},           {60s, false, false},
      {4min + 29s, false, false}, {5min, false, true},
      {9min, false, false},       {9min + 29s, false, false},
      {10min, true, true},        {11min, false, false},
      {15min, false, true},       {19min + 29s, false, false},
      {20min, true, true},        {24min + 30s, false, true},
      {29min + 30s, true, true},
  };
  // With half a pass of tolerance, a 5-minute interval is due from 4 min 30 s after its last
  // stamp, so 4:29 is not due and 5:00 is. After the stamp at 20:00, the five-minute schedules are
  // due at 24:30 and again at 29:30. At 29:30 ten, last stamped at 20:00, is 9 min 30 s on and due
  // as well.
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.offset.count()) + "s");
    auto started = at(s.offset);
    EXPECT_EQ(Contains(started, ten.ID), s.ten);
    EXPECT_EQ(Contains(started, zero.ID), s.five);
    EXPECT_EQ(Contains(started, negative.ID), s.five);
  }
  EXPECT_TRUE(WaitFinished(started_total()));
}

// Passes are a minute apart on the steady clock, but each reads the wall
// clock a little late or early. A schedule with interval N must still be
// checked in every N-th pass, never one pass later.
TEST_F(SchedulerTest, KeepRunningChecksEveryNthPassWhateverTheJitter) {
  // One running application is shared by all the schedules, so no execution needs to resume
  // anything.
  fake_->PutApp(App("app.up", lzcapi::AppStatus::kInstalled, lzcapi::InstanceStatus::kRunning));
  struct Keep {
    int interval;
    ent::Schedule s;
  };
  std::vector<Keep> keeps;
  for (int interval : {1, 2, 3, 5, 10}) {
    keeps.push_back({interval, Create("every" + std::to_string(interval), "keep_running", {}, 0, 0,
                                      interval, "alice", "app.up")});
  }
  struct Jitter {
    const char* name;
    std::function<std::chrono::milliseconds(int)> of_pass;
  };
  // The last case ranges from -10 s to +10 s, so two passes may drift 20 s apart, which stays
  // under the 30 s tolerance. An interval-2 schedule stamped at pass 0 is at most 80 s on at pass
  // 1, short of 90 s, and at least 100 s on at pass 2.
  const Jitter jitters[] = {
      {"none", [](int) { return 0ms; }},
      {"+1 ms / -1 ms", [](int k) { return k % 2 == 0 ? 1ms : -1ms; }},
      {"-1 ms / +1 ms", [](int k) { return k % 2 == 0 ? -1ms : 1ms; }},
      {"late first pass", [](int k) { return k == 0 ? 900ms : 0ms; }},
      {"up to 10 s either way",
       [](int k) { return std::chrono::milliseconds((k * 7919) % 20001 - 10000); }},
  };
  int hour = 0;
  for (const Jitter& j : jitters) {
    SCOPED_TRACE(j.name);
    // A fresh scheduler per case: every schedule is due in its first pass.
    MakeScheduler("UTC");
    const core::Time t0 = At(Zone("UTC"), {2026, 6, 1, hour++, 0, 17});
    for (int k = 0; k <= 30; ++k) {
      SCOPED_TRACE("pass " + std::to_string(k));
      const auto started = PassAt(t0.Add(std::chrono::minutes(k) + j.of_pass(k)));
      for (const Keep& keep : keeps) {
        // Pass k must start a schedule exactly when k is a multiple of its interval; with the late
        // first pass, pass 5 comes 4 min 59.1 s after the stamp, still past the 4 min 30 s
        // threshold.
        EXPECT_EQ(Contains(started, keep.s.ID), k % keep.interval == 0)
            << "interval " << keep.interval;
      }
    }
  }
  EXPECT_TRUE(WaitFinished(started_total()));
}

TEST_F(SchedulerTest, KeepRunningRecordDroppedWhenScheduleNotSeen) {
  MakeScheduler("UTC");
  auto k = Create("k", "keep_running", {}, 0, 0, 60);
  auto other = Create("other", "keep_running", {}, 0, 0, 60);
  const core::Time t0 = At(Zone("UTC"), {2026, 6, 1, 12, 0, 0});
  auto at = [&](std::chrono::minutes m) {
    return PassAt(core::Time(t0.AsInstant() + m, 0, "UTC"));
  };
  // k is checked at 0 and stamped; one minute later it is far inside its 60-minute interval.
  EXPECT_TRUE(Contains(at(0min), k.ID));
  EXPECT_FALSE(Contains(at(1min), k.ID));

  // Disabled for a pass, then enabled again: due at once.
  ASSERT_TRUE(uc_->ToggleSchedule(core::Context::Background(), k.ID, false));
  // While disabled, k is not read in this pass, so its record is dropped.
  EXPECT_FALSE(Contains(at(2min), k.ID));
  ASSERT_TRUE(uc_->ToggleSchedule(core::Context::Background(), k.ID, true));
  auto started = at(3min);
  EXPECT_TRUE(Contains(started, k.ID));
  EXPECT_FALSE(Contains(started, other.ID));  // its record stayed

  // Turned into a timed schedule for a pass and back: the record is gone too.
  ASSERT_TRUE(uc_->UpdateSchedule(core::Context::Background(), k.ID, "k", "app.k", "Title k",
                                  "pause", {}, 0, 0, 60, true));
  EXPECT_FALSE(Contains(at(4min), k.ID));
  ASSERT_TRUE(uc_->UpdateSchedule(core::Context::Background(), k.ID, "k", "app.k", "Title k",
                                  "keep_running", {}, 0, 0, 60, true));
  // Due at 5 min, only 2 minutes after its stamp at 3 min, because the timed pass dropped the
  // record.
  EXPECT_TRUE(Contains(at(5min), k.ID));
  EXPECT_TRUE(WaitFinished(started_total()));
}

TEST_F(SchedulerTest, FailedReadKeepsKeepRunningRecords) {
  MakeScheduler("UTC");
  auto k = Create("k", "keep_running", {}, 0, 0, 60);
  const core::Time t0 = At(Zone("UTC"), {2026, 6, 1, 12, 0, 0});
  EXPECT_TRUE(Contains(PassAt(t0), k.ID));
  // A column that cannot be read makes the whole read fail for one pass.
  RawExec("UPDATE schedules SET week_days = '{bad' WHERE name = 'k'");
  EXPECT_TRUE(PassAt(core::Time(t0.AsInstant() + 1min, 0, "UTC")).empty());
  RawExec("UPDATE schedules SET week_days = '[]' WHERE name = 'k'");
  // Once the row reads again, k is not due at 2 min: the failed pass forgot no record, so the
  // stamp from 0 min still counts against the 60-minute interval.
  EXPECT_FALSE(Contains(PassAt(core::Time(t0.AsInstant() + 2min, 0, "UTC")), k.ID));
  EXPECT_TRUE(WaitFinished(started_total()));
}

// Outcome of one execution against the fake platform and the push stand-in.
struct ExecutionCase {
  const char* name;
  const char* operation;
  std::optional<lzcapi::AppInfo> app;  // nullopt: the platform does not know it
  std::string fault_method;            // a platform method that fails
  bool expect_resume;
  bool expect_pause;
  std::optional<bool> pushed_success;  // nullopt: no push expected
};

TEST_F(SchedulerTest, ExecutionsCallThePlatformAndNotify) {
  using S = lzcapi::AppStatus;
  using I = lzcapi::InstanceStatus;
  // For a running or starting app, resume skips the Resume call but still reports success, and
  // keep_running pushes nothing. An unknown or uninstalled app fails without any Resume, and pause
  // never queries the status.
  const ExecutionCase cases[] = {
      {"resume paused app", "resume", App("app.x", S::kInstalled, I::kPaused), "", true, false,
       true},
      {"resume running app counts as success", "resume", App("app.x", S::kInstalled, I::kRunning),
       "", false, false, true},
      {"resume starting app counts as success", "resume", App("app.x", S::kInstalled, I::kStarting),
       "", false, false, true},
      {"resume errored app", "resume", App("app.x", S::kInstalled, I::kError), "", true, false,
       true},
      {"resume stopping app", "resume", App("app.x", S::kInstalled, I::kStopping), "", true, false,
       true},
      {"resume unknown app fails", "resume", std::nullopt, "", false, false, false},
      {"resume installing app fails", "resume", App("app.x", S::kInstalling, I::kPaused), "", false,
       false, false},
      {"resume refused by platform", "resume", App("app.x", S::kInstalled, I::kPaused), "Resume",
       true, false, false},
      {"query refused by platform", "resume", App("app.x", S::kInstalled, I::kPaused),
       "QueryApplication", false, false, false},
      {"keep running resumes paused app", "keep_running", App("app.x", S::kInstalled, I::kPaused),
       "", true, false, true},
      {"keep running quiet when running", "keep_running", App("app.x", S::kInstalled, I::kRunning),
       "", false, false, std::nullopt},
      {"keep running quiet when starting", "keep_running",
       App("app.x", S::kInstalled, I::kStarting), "", false, false, std::nullopt},
      {"keep running on uninstalled app fails", "keep_running",
       App("app.x", S::kNotInstalled, I::kError), "", false, false, false},
      {"pause without status check", "pause", App("app.x", S::kInstalled, I::kPaused), "", false,
       true, true},
      {"pause refused by platform", "pause", App("app.x", S::kInstalled, I::kRunning), "Pause",
       false, true, false},
  };
  MakeScheduler("UTC");
  // alice wants every push, so a case without a push shows that the execution chose not to report.
  ASSERT_TRUE(
      uc_->SaveNotifyConfig(core::Context::Background(), "alice", "SCTkey123", true, true, true));
  const auto utc = Zone("UTC");
  int minute = 0;
  for (const ExecutionCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakeplatform::Data data;
    if (c.app) data.apps.push_back(*c.app);
    fake_->SetData(data);
    // Faults and recorded calls are cleared in each case, so the checks below see only this case's
    // calls.
    fake_->ClearFaults();
    if (!c.fault_method.empty()) fake_->SetFault(c.fault_method, 14, "platform down");
    fake_->ClearCalls();
    // The push count is taken before the pass, so each case checks only its own push.
    const auto pushes_before = push_.Requests().size();

    // A fresh schedule per case (its own id, so keep-running is due at once).
    auto s = Create("case" + std::to_string(minute), c.operation, {1}, 9, minute, 5, "alice",
                    "app.x", "Cloud Drive");
    const int before = started_total();
    auto started = PassAt(At(utc, {2026, 6, 1, 9, minute, 0}));  // a Monday
    ASSERT_TRUE(Contains(started, s.ID));
    ASSERT_TRUE(WaitFinished(started_total()));
    ASSERT_EQ(started_total(), before + static_cast<int>(started.size()));
    ASSERT_TRUE(uc_->DeleteSchedule(core::Context::Background(), s.ID));
    ++minute;

    const auto resumes = CallsOf("Resume");
    const auto pauses = CallsOf("Pause");
    EXPECT_EQ(!resumes.empty(), c.expect_resume);
    EXPECT_EQ(!pauses.empty(), c.expect_pause);
    // Every platform call carries the creator in x-hc-user-id, so operations run as the schedule's
    // creator.
    for (const auto& call : fake_->Calls()) {
      ASSERT_TRUE(call.metadata.count("x-hc-user-id"));
      EXPECT_EQ(call.metadata.at("x-hc-user-id"), "alice") << call.method;
    }
    for (const auto& call : resumes) {
      EXPECT_EQ(call.request.value("appid", ""), "app.x");
      EXPECT_EQ(call.request.value("uid", ""), "alice");
    }
    for (const auto& call : pauses) {
      EXPECT_EQ(call.request.value("appid", ""), "app.x");
      EXPECT_EQ(call.request.value("uid", ""), "alice");
    }
    const auto queries = CallsOf("QueryApplication");
    // Only pause skips the status query; the other operations send one query that names the
    // application.
    if (std::string(c.operation) == "pause") {
      EXPECT_TRUE(queries.empty());
    } else {
      ASSERT_EQ(queries.size(), 1u);
      EXPECT_EQ(queries[0].request["appid_list"], nlohmann::json::array({"app.x"}));
    }

    const auto pushes = push_.Requests();
    if (!c.pushed_success) {
      EXPECT_EQ(pushes.size(), pushes_before);
      continue;
    }
    ASSERT_EQ(pushes.size(), pushes_before + 1);
    const auto& p = pushes.back();
    EXPECT_EQ(p.method, "POST");
    // The push goes to the path made of the creator's saved key followed by ".send".
    EXPECT_EQ(p.target, "/SCTkey123.send");
    auto body = nlohmann::json::parse(p.body);
    // The expected text names the schedule's app_title, not the title the platform holds for the
    // application.
    const std::string word = *c.pushed_success ? "成功" : "失败";
    const std::string op = c.operation;
    std::string title, desp;
    if (op == "resume") {
      title = "应用恢复" + word + ": Cloud Drive";
      desp = "应用 **Cloud Drive** 定时恢复任务执行" + word;
    } else if (op == "keep_running") {
      title = "应用保持运行" + word + ": Cloud Drive";
      desp = "应用 **Cloud Drive** 保持运行任务执行" + word;
    } else {
      title = "应用休眠" + word + ": Cloud Drive";
      desp = "应用 **Cloud Drive** 定时休眠任务执行" + word;
    }
    EXPECT_EQ(body, (nlohmann::json{{"title", title}, {"desp", desp}}));
  }
}

TEST_F(SchedulerTest, NotificationsFollowTheCreatorsSettings) {
  struct Case {
    const char* name;
    std::optional<std::array<bool, 3>> settings;  // enabled, on_success, on_failure
    bool fail;                                    // the execution fails
    bool pushed;
  };
  const Case cases[] = {
      {"no settings", std::nullopt, false, false},
      {"disabled", std::array{false, true, true}, false, false},
      {"success wanted", std::array{true, true, false}, false, true},
      {"success not wanted", std::array{true, false, true}, false, false},
      {"failure wanted", std::array{true, false, true}, true, true},
      {"failure not wanted", std::array{true, true, false}, true, false},
  };
  MakeScheduler("UTC");
  const auto utc = Zone("UTC");
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate user per case, so one case's saved settings never apply to another.
    const std::string user = "user" + std::to_string(i);
    if (c.settings) {
      ASSERT_TRUE(uc_->SaveNotifyConfig(core::Context::Background(), user, "SCTkey" + user,
                                        (*c.settings)[0], (*c.settings)[1], (*c.settings)[2]));
    }
    fake_->ClearFaults();
    // A Pause fault makes this case's only execution fail.
    if (c.fail) fake_->SetFault("Pause", 13, "boom");
    const auto before = push_.Requests().size();
    fake_->PutApp(App("app.n" + std::to_string(i), lzcapi::AppStatus::kInstalled,
                      lzcapi::InstanceStatus::kRunning));
    auto s = Create(fmt::format("n{}", i), "pause", {1}, 10, i, 5, user);
    // Minute i of hour 10 on a Monday matches this schedule alone, since the earlier ones were
    // deleted.
    ASSERT_TRUE(Contains(PassAt(At(utc, {2026, 6, 1, 10, i, 0})), s.ID));
    ASSERT_TRUE(WaitFinished(started_total()));
    ASSERT_TRUE(uc_->DeleteSchedule(core::Context::Background(), s.ID));
    const auto after = push_.Requests();
    EXPECT_EQ(after.size(), before + (c.pushed ? 1 : 0));
    if (c.pushed) {
      EXPECT_EQ(after.back().target, "/SCTkey" + user + ".send");
    }
    ++i;
  }
}

TEST_F(SchedulerTest, SilentPlatformFailsAfterLimitWithoutDelayingPasses) {
  // Each operation gets 300 ms, while the platform waits 3 s before it answers.
  MakeScheduler("UTC", 300ms);
  ASSERT_TRUE(
      uc_->SaveNotifyConfig(core::Context::Background(), "alice", "SCTslow", true, false, true));
  fake_->PutApp(App("app.slow", lzcapi::AppStatus::kInstalled, lzcapi::InstanceStatus::kPaused));
  fake_->SetDelay(3s);
  auto s = Create("slow", "resume", {1}, 7, 0);
  const auto utc = Zone("UTC");

  const auto t0 = std::chrono::steady_clock::now();
  // The second pass at 07:00:30 falls in the same minute, and timed schedules keep no record, so
  // it starts the schedule again.
  ASSERT_TRUE(Contains(PassAt(At(utc, {2026, 6, 1, 7, 0, 0})), s.ID));
  // The pass hands the execution to its own task: both passes come back at
  // once although the platform answers nothing for seconds.
  ASSERT_TRUE(Contains(PassAt(At(utc, {2026, 6, 1, 7, 0, 30})), s.ID));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);

  // The two executions run at once, and each fails at its 300 ms limit.
  ASSERT_TRUE(WaitFinished(2, 2500ms));  // well before the platform's 3 s
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  const auto pushes = push_.Requests();
  ASSERT_EQ(pushes.size(), 2u);
  for (const auto& p : pushes) {
    auto body = nlohmann::json::parse(p.body);
    // Both pushes report failure and use the schedule's own title.
    EXPECT_EQ(body["title"], "应用恢复失败: Title slow");
  }
  fake_->SetDelay(0ms);
}

// Many due executions share a few execution tasks: never more in flight
// than the cap, all of them done in the end, each under its own limit.
TEST_F(SchedulerTest, ExecutionsRunBoundedInParallel) {
  constexpr int kCap = 3;
  constexpr int kDue = 12;
  // With each status query held for 150 ms and three slots, twelve executions need at least four
  // rounds, which gives the 600 ms checked below.
  MakeScheduler("UTC", 2s, [](SchedulerOptions& o) { o.max_concurrent_executions = kCap; });
  ASSERT_TRUE(
      uc_->SaveNotifyConfig(core::Context::Background(), "alice", "SCTmany", true, true, true));
  fakeplatform::Switches slow;
  slow.method_delays["QueryApplication"] = 150ms;
  fake_->SetSwitches(slow);
  for (int i = 0; i < kDue; ++i) {
    const std::string app = "app.m" + std::to_string(i);
    fake_->PutApp(App(app, lzcapi::AppStatus::kInstalled, lzcapi::InstanceStatus::kPaused));
    Create(fmt::format("m{}", i), "keep_running", {}, 0, 0, 5, "alice", app);
  }

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(PassAt(At(Zone("UTC"), {2026, 6, 1, 12, 0, 0})).size(), static_cast<std::size_t>(kDue));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "the pass waits for no execution";
  // An execution is in flight from before its status query arrives until
  // after it has finished, so arrivals minus finished ones bound it below.
  int most_in_flight = 0;
  while (true) {
    int finished;
    {
      std::lock_guard lock(mu_);
      finished = finished_;
    }
    const int arrived = static_cast<int>(CallsOf("QueryApplication").size());
    most_in_flight = std::max(most_in_flight, arrived - finished);
    if (finished == kDue) break;
    // Fails the test if the executions take more than 20 s.
    ASSERT_LT(std::chrono::steady_clock::now() - t0, 20s);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(most_in_flight, kCap);
  EXPECT_GE(most_in_flight, 2) << "executions overlap";
  // Four rounds of three, each waiting 150 ms for its status.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4 * 150ms);
  EXPECT_EQ(CallsOf("Resume").size(), static_cast<std::size_t>(kDue));
  EXPECT_EQ(push_.Requests().size(), static_cast<std::size_t>(kDue));
  fake_->SetSwitches({});
}

// An execution that cannot start within its pass fails without touching the
// platform, and is reported like any failed execution.
TEST_F(SchedulerTest, ExecutionsThatMissTheirPassFail) {
  const fs::path logs = store_.Dir() / "logs";
  // zlog writes into the store's directory, so the test can read app.log.
  zlog::Init(logs.string());
  // One execution at a time and 200 ms to start: the first pause holds the only slot through about
  // 600 ms of platform delay, so the other two miss their start limit.
  MakeScheduler("UTC", 5s, [](SchedulerOptions& o) {
    o.max_concurrent_executions = 1;
    o.execution_start_limit = 200ms;
  });
  ASSERT_TRUE(
      uc_->SaveNotifyConfig(core::Context::Background(), "alice", "SCTlate", true, true, true));
  // The application is running and pause skips the status query, so the one call that arrives is a
  // Pause.
  fake_->PutApp(App("app.p", lzcapi::AppStatus::kInstalled, lzcapi::InstanceStatus::kRunning));
  fake_->SetDelay(600ms);
  std::vector<ent::Schedule> due;
  for (int i = 0; i < 3; ++i) {
    due.push_back(Create("p" + std::to_string(i), "pause", {1}, 8, 0, 5, "alice", "app.p"));
  }
  ASSERT_EQ(PassAt(At(Zone("UTC"), {2026, 6, 1, 8, 0, 0})).size(), 3u);
  ASSERT_TRUE(WaitFinished(3, 10s));
  // Only the first execution reached the platform.
  EXPECT_EQ(CallsOf("Pause").size(), 1u);
  const auto pushes = push_.Requests();
  ASSERT_EQ(pushes.size(), 3u);
  int failed = 0;
  for (const auto& p : pushes) {
    const std::string title = nlohmann::json::parse(p.body)["title"];
    // rfind at position 0 tests the title for the failure prefix.
    if (title.rfind("应用休眠失败: Title p", 0) == 0) ++failed;
  }
  EXPECT_EQ(failed, 2);
  std::ifstream in(logs / "app.log");
  int late = 0;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("message", "") == "Failed to execute scheduled task" &&
        j.value("error", "").find("did not start within its pass") != std::string::npos) {
      ++late;
    }
  }
  EXPECT_EQ(late, 2);
  fake_->SetDelay(0ms);
}

// Stored times anywhere in years 0001 to 9999, the zero time among them, do
// not keep the pass from reading the schedules.
TEST_F(SchedulerTest, PassReadsSchedulesWithTimesAcrossTheWholeRange) {
  MakeScheduler("UTC");
  const char* const times[] = {
      "0001-01-01 00:00:00 +0000 UTC",
      "1600-02-29 12:00:00.000000001 +0100 CET",
      "2300-01-01 00:00:00 +0000 UTC",
      "9999-12-31 23:59:59.999999999 +0000 UTC",
  };
  std::vector<ent::Schedule> made;
  for (int i = 0; i < 4; ++i) {
    made.push_back(Create(fmt::format("r{}", i), "pause", {1}, 8, 15));
    // Row i gets times[i] as created_at and times[3 - i] as updated_at, so each row pairs opposite
    // ends of the range.
    RawExec(
        fmt::format("UPDATE schedules SET created_at = '{}', updated_at = '{}' WHERE name = 'r{}'",
                    times[i], times[3 - i], i));
  }
  auto read = uc_->GetEnabledSchedules(core::Context::Background());
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), 4u);
  for (const auto& s : *read) {
    // The names end in their index digit, r0 to r3.
    const int i = s.Name.back() - '0';
    SCOPED_TRACE(s.Name);
    // The read keeps each stored text exactly, including fractional seconds, offset and zone name.
    EXPECT_EQ(s.CreatedAt.StoredText(), times[i]);
    EXPECT_EQ(s.UpdatedAt.StoredText(), times[3 - i]);
  }
  const auto started = PassAt(At(Zone("UTC"), {2026, 6, 1, 8, 15, 0}));
  for (const auto& s : made) EXPECT_TRUE(Contains(started, s.ID)) << s.Name;
  EXPECT_TRUE(WaitFinished(started_total()));
}

TEST_F(SchedulerTest, StartRunsAPassAtOnceAndStopActsOnce) {
  MakeScheduler("UTC");
  auto s = Create("k", "keep_running", {}, 0, 0, 5);
  clock_->Set(At(Zone("UTC"), {2026, 6, 1, 12, 0, 0}));
  scheduler_->Start();
  ASSERT_TRUE(WaitFinished(1, 10s));
  // Two Stop calls run at the same time and a third follows; only the first acts, and the others
  // wait and return.
  std::thread other([this] { scheduler_->Stop(); });
  scheduler_->Stop();
  other.join();
  scheduler_->Stop();
  // The next pass would come 60 s later, so Start produced exactly one execution.
  EXPECT_EQ(started_total(), 1);
  (void)s;
}

// The lines of app.log with `message` whose error contains `part`.
int ErrorsIn(const fs::path& log, const std::string& message, const std::string& part) {
  int n = 0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("message", "") == message &&
        j.value("error", "").find(part) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

// Stop cancels the executions under way on a platform that never answers
// and returns only once every execution task has ended: none waits for its
// 30 s limit, none is notified, and the one still queued never runs.
TEST_F(SchedulerTest, StopCancelsExecutionsAndWaitsForThem) {
  const fs::path logs = store_.Dir() / "logs";
  zlog::Init(logs.string());
  MakeScheduler("UTC", kAppActionTimeout,
                [](SchedulerOptions& o) { o.max_concurrent_executions = 2; });
  ASSERT_TRUE(
      uc_->SaveNotifyConfig(core::Context::Background(), "alice", "SCTstop", true, true, true));
  fakeplatform::Switches hung;
  // never_answer leaves each platform call pending, so only cancellation can end the executions.
  hung.never_answer = true;
  fake_->SetSwitches(hung);
  for (int i = 0; i < 3; ++i) Create(fmt::format("s{}", i), "resume", {1}, 6, 0);
  ASSERT_EQ(PassAt(At(Zone("UTC"), {2026, 6, 1, 6, 0, 0})).size(), 3u);
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Waits until both running executions are inside the platform before stopping.
  while (CallsOf("QueryApplication").size() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "both executions reach the platform";
    std::this_thread::sleep_for(5ms);
  }

  const auto start = std::chrono::steady_clock::now();
  scheduler_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "well inside the 30 s limit";
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(finished_, 3) << "every execution ended before Stop returned";
  }
  EXPECT_EQ(CallsOf("QueryApplication").size(), 2u);
  EXPECT_TRUE(push_.Requests().empty());
  const fs::path log = logs / "app.log";
  // The two executions under way end with cancellation and the queued one with the stopped
  // message; none of them pushes.
  EXPECT_EQ(ErrorsIn(log, "Failed to execute scheduled task", "Canceled"), 2);
  EXPECT_EQ(ErrorsIn(log, "Failed to execute scheduled task",
                     "the scheduler stopped before the execution started"),
            1);
  fake_->SetSwitches({});
}

// An execution that finds every platform slot taken waits for one within
// its limit instead of failing, and fails at the limit when none comes.
TEST_F(SchedulerTest, ExecutionsWaitForAPlatformSlotWithinTheirLimit) {
  // A single slot, which the test takes so that the execution must wait.
  PlatformAdmission admission(1);
  MakeScheduler("UTC", 3s, [&](SchedulerOptions& o) { o.admission = &admission; });
  ASSERT_TRUE(
      uc_->SaveNotifyConfig(core::Context::Background(), "alice", "SCTslot", true, true, true));
  fake_->PutApp(App("app.w", lzcapi::AppStatus::kInstalled, lzcapi::InstanceStatus::kPaused));
  Create("w", "resume", {1}, 6, 0);
  const auto six = At(Zone("UTC"), {2026, 6, 1, 6, 0, 0});
  auto wait_for_waiter = [&] {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (admission.Waiting() < 1) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };

  auto held = admission.TryAcquire();
  ASSERT_TRUE(held);
  ASSERT_EQ(PassAt(six).size(), 1u);
  ASSERT_TRUE(wait_for_waiter());
  EXPECT_TRUE(fake_->Calls().empty());
  // Replacing held gives the slot back, and the waiting execution goes on to query and resume.
  held = core::Fail("given back");
  ASSERT_TRUE(WaitFinished(1));
  EXPECT_EQ(CallsOf("Resume").size(), 1u);

  // This time the slot stays taken past the 3 s limit, so the second execution fails without a
  // query.
  held = admission.TryAcquire();
  ASSERT_TRUE(held);
  ASSERT_EQ(PassAt(six).size(), 1u);
  ASSERT_TRUE(WaitFinished(2));
  EXPECT_EQ(CallsOf("QueryApplication").size(), 1u) << "the second never reached the platform";
  const auto pushes = push_.Requests();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(pushes[0].body)["title"], "应用恢复成功: Title w");
  EXPECT_EQ(nlohmann::json::parse(pushes[1].body)["title"], "应用恢复失败: Title w");
}

// The named fields of each line of app.log with `message`, in their order.
std::vector<std::vector<std::string>> FieldsOf(const fs::path& log, const std::string& message,
                                               const std::string& app_id = "") {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // ordered_json keeps the keys in the order they appear in the line, which is the order the
    // test compares.
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("message", "") != message) continue;
    if (!app_id.empty() && j.value("app_id", "") != app_id) continue;
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) {
      // Fields that every line carries are left out.
      if (key != "level" && key != "time" && key != "caller" && key != "message") {
        keys.push_back(key);
      }
    }
    out.push_back(keys);
  }
  return out;
}

TEST_F(SchedulerTest, LogLinesCarryTheirFieldsInOrder) {
  const fs::path logs = store_.Dir() / "logs";
  zlog::Init(logs.string());
  // The scheduler is built in Tokyo, so the pass at 09:00 Tokyo time starts both Monday 09:00
  // schedules.
  MakeScheduler("Asia/Tokyo");
  fake_->PutApp(App("app.up", lzcapi::AppStatus::kInstalled, lzcapi::InstanceStatus::kRunning));
  // app.gone is unknown to the platform and fails; app.up is running and succeeds without a
  // Resume.
  auto missing = Create("gone", "resume", {1}, 9, 0);
  auto up = Create("up", "resume", {1}, 9, 0);
  // 09:00 in Tokyo on a Monday.
  ASSERT_EQ(PassAt(At(Zone("Asia/Tokyo"), {2026, 6, 1, 9, 0, 0})).size(), 2u);
  ASSERT_TRUE(WaitFinished(2));
  const fs::path log = logs / "app.log";
  using Keys = std::vector<std::vector<std::string>>;
  // Logged when the scheduler is built and tied to no application.
  EXPECT_EQ(FieldsOf(log, "Scheduler using configured timezone"), (Keys{{"timezone"}}));
  EXPECT_EQ(FieldsOf(log, "Executing scheduled task", "app.gone"),
            (Keys{{"schedule_id", "app_id", "operation"}}));
  EXPECT_EQ(FieldsOf(log, "Application not found", "app.gone"), (Keys{{"app_id"}}));
  EXPECT_EQ(FieldsOf(log, "Failed to execute scheduled task", "app.gone"),
            (Keys{{"error", "schedule_id", "app_id"}}));
  EXPECT_EQ(FieldsOf(log, "Current application status", "app.up"),
            (Keys{{"app_id", "app_status", "instance_status"}}));
  EXPECT_EQ(FieldsOf(log, "Application is already running", "app.up"), (Keys{{"app_id"}}));
  EXPECT_EQ(FieldsOf(log, "Scheduled task executed successfully", "app.up"),
            (Keys{{"schedule_id", "app_id"}}));

  std::ifstream in(log);
  bool saw_error_text = false;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("message", "") == "Failed to execute scheduled task" &&
        j.value("app_id", "") == "app.gone") {
      // The error text names the application, and the schedule id is logged in its string form.
      EXPECT_EQ(j.value("error", ""), "application app.gone not found");
      EXPECT_EQ(j.value("schedule_id", ""), missing.ID.String());
      saw_error_text = true;
    }
  }
  EXPECT_TRUE(saw_error_text);
  (void)up;
}

}  // namespace
}  // namespace velkor::biz
