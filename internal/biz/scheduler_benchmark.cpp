// One scheduler pass over 10,000 enabled schedules of which none is due,
// against the bare SQLite read of the same rows with the same statement.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/biz/fixed_clock.hpp"
#include "internal/biz/scheduler.hpp"
#include "internal/biz/usecase.hpp"
#include "internal/pkg/core/time.hpp"
#include "internal/pkg/core/uuid.hpp"

namespace velkor::biz {
namespace {

namespace fs = std::filesystem;

// Each pass reads every enabled row; the store read and the raw read treat any other row count as
// an error.
constexpr int kSchedules = 10000;

// The statement GetEnabledSchedules sends.
constexpr const char* kEnabledSelect =
    "SELECT `schedules`.`id`, `schedules`.`name`, `schedules`.`app_id`, `schedules`.`app_title`, "
    "`schedules`.`operation`, `schedules`.`week_days`, `schedules`.`hour`, `schedules`.`minute`, "
    "`schedules`.`check_interval_minutes`, `schedules`.`enabled`, `schedules`.`creator`, "
    "`schedules`.`created_at`, `schedules`.`updated_at` FROM `schedules` WHERE "
    "`schedules`.`enabled` = ?";

// Built once per process and shared by the three benchmarks, so the ten thousand inserts are never
// timed; the directory name carries the process id, so runs in parallel keep separate databases.
struct Fixture {
  fs::path dir;
  std::shared_ptr<UseCase> use_case;
  std::unique_ptr<Scheduler> scheduler;

  // TZ is set before the Scheduler is built because its constructor picks the zone from TZ; UTC
  // makes the fixed clock's hour the hour the pass compares.
  Fixture() {
    ::setenv("TZ", "UTC", 1);
    dir = fs::temp_directory_path() / ("velkor-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    use_case = NewUseCase((dir / "velkor.db").string()).value();
    const auto ctx = core::Context::Background();
    // Weekday schedules at 03:xx; the pass runs on a Sunday at noon.
    for (int i = 0; i < kSchedules; ++i) {
      // Operations alternate, applications cycle over 50 and creators over 7, so the rows carry
      // varied text columns.
      const auto op = (i % 2 == 0) ? "resume" : "pause";
      (void)use_case
          ->CreateSchedule(ctx, "schedule " + std::to_string(i), "app." + std::to_string(i % 50),
                           "Application " + std::to_string(i % 50), op,
                           "user" + std::to_string(i % 7), {1, 2, 3, 4, 5}, 3, i % 60, 5)
          .value();
    }
    cctz::time_zone utc;
    core::LoadZone("UTC", &utc);
    // Sunday is weekday 0 and noon is hour 12, so every row fails both the weekday list and the
    // hour-3 test; the pass reads and checks all rows and starts none.
    const auto sunday_noon = cctz::convert(cctz::civil_second(2026, 6, 7, 12, 0, 0), utc);
    SchedulerOptions o;
    o.clock = std::make_shared<FixedClock>(
        core::Time(std::chrono::time_point_cast<core::Time::Nanos>(sunday_noon), utc));
    // Any execution handed off aborts the process, so a clock or zone mistake cannot slip platform
    // calls into the timing.
    o.on_execution_started = [](const ent::Schedule&) { std::abort(); };  // none is due
    scheduler = NewScheduler(use_case, std::move(o));
  }
  // The scheduler is reset first, since its destructor stops it while the use case is still open;
  // only then is the store closed and its directory removed, with removal errors ignored.
  ~Fixture() {
    scheduler.reset();
    (void)use_case->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Torn down at the end of main, while logging still works.
std::unique_ptr<Fixture> g_fixture;

Fixture& Shared() {
  // Created by whichever benchmark runs first, after benchmark::Initialize, and reset in main.
  if (!g_fixture) g_fixture = std::make_unique<Fixture>();
  return *g_fixture;
}

void BM_SchedulerPass(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) f.scheduler->CheckAndExecute();
  // Items are passes times rows, so the reported rate is schedules checked per second.
  state.SetItemsProcessed(state.iterations() * kSchedules);
}
BENCHMARK(BM_SchedulerPass)->Unit(benchmark::kMillisecond);

// The store read alone, to tell the pass's own work from the store's.
void BM_GetEnabledSchedules(benchmark::State& state) {
  Fixture& f = Shared();
  const auto ctx = core::Context::Background();
  for (auto _ : state) {
    auto all = f.use_case->GetEnabledSchedules(ctx);
    if (!all || all->size() != kSchedules) state.SkipWithError("unexpected read");
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * kSchedules);
}
BENCHMARK(BM_GetEnabledSchedules)->Unit(benchmark::kMillisecond);

// Its own connection and one prepared statement, reset and rebound on each iteration, measure what
// SQLite alone costs for the same rows.
void BM_RawSelect(benchmark::State& state) {
  Fixture& f = Shared();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((f.dir / "velkor.db").string().c_str(), &db, SQLITE_OPEN_READWRITE,
                      nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  sqlite3_exec(db, "PRAGMA foreign_keys(1); PRAGMA busy_timeout(10000)", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kEnabledSelect, -1, &stmt, nullptr);
  for (auto _ : state) {
    sqlite3_reset(stmt);
    sqlite3_bind_int(stmt, 1, 1);
    std::size_t bytes = 0;
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Read every column in its stored form, as a driver would.
      for (int c = 0; c < 13; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER:
            // Adding only the low bit forces each integer to be fetched while the running total
            // cannot overflow.
            bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt, c) & 1);
            break;
          case SQLITE_BLOB:
            benchmark::DoNotOptimize(sqlite3_column_blob(stmt, c));
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
            break;
          default:
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
        }
      }
      ++rows;
    }
    if (rows != kSchedules) state.SkipWithError("unexpected row count");
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kSchedules);
}
BENCHMARK(BM_RawSelect)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::biz

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Reset explicitly, so that teardown happens here in this order rather than during static
  // destruction.
  velkor::biz::g_fixture.reset();
  benchmark::Shutdown();
  return 0;
}
