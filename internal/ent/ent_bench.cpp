// The store client against the same statements on the raw SQLite C API:
// Get of a schedule by id, a schedule create and a toggle (update-one with
// its re-read in one transaction). The raw side builds the same record
// (UUID, times and the weekday list decoded) so that both do the same work.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/ent/client.hpp"
#include "internal/pkg/entsql/driver.hpp"

namespace velkor::ent {
namespace {

// Number of schedules seeded once. The Get and toggle benchmarks cycle through their ids with `i %
// ids.size()`, so with 1000 rows iteration 1003 reads ids[3].
constexpr int kRows = 1000;
// Column order here matches the indexes 0 to 12 that ReadRow reads. LIMIT 2 lets at most two rows
// reach the raw side's output vector for one id.
constexpr char kSelect[] =
    "SELECT `schedules`.`id`, `schedules`.`name`, `schedules`.`app_id`, `schedules`.`app_title`, "
    "`schedules`.`operation`, `schedules`.`week_days`, `schedules`.`hour`, `schedules`.`minute`, "
    "`schedules`.`check_interval_minutes`, `schedules`.`enabled`, `schedules`.`creator`, "
    "`schedules`.`created_at`, `schedules`.`updated_at` FROM `schedules` WHERE `schedules`.`id` = "
    "? "
    "LIMIT 2";
constexpr char kReread[] =
    "SELECT `id`, `name`, `app_id`, `app_title`, `operation`, `week_days`, `hour`, `minute`, "
    "`check_interval_minutes`, `enabled`, `creator`, `created_at`, `updated_at` FROM `schedules` "
    "WHERE `id` = ?";
// `id` is the thirteenth placeholder, last of all. BM_RawCreate binds positions 1 to 13 in exactly
// this column order.
constexpr char kInsert[] =
    "INSERT INTO `schedules` (`name`, `app_id`, `app_title`, `operation`, `week_days`, `hour`, "
    "`minute`, `check_interval_minutes`, `enabled`, `creator`, `created_at`, `updated_at`, `id`) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Placeholders are enabled, updated_at and id, bound as 1, 2 and 3 in BM_RawToggle.
constexpr char kToggle[] = "UPDATE `schedules` SET `enabled` = ?, `updated_at` = ? WHERE `id` = ?";

// Shared fixture: a temporary directory, a store client and a second raw connection to the same
// database file, plus the ids of the seeded rows.
struct Store {
  std::string dir;
  std::unique_ptr<Client> client;
  sqlite3* raw = nullptr;
  std::vector<core::UUID> ids;

  // The client opens the file, creates the schema and seeds kRows schedules first. The raw handle
  // opens afterwards, without SQLITE_OPEN_CREATE, so it needs the file to already exist.
  Store() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/ent-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    const std::string path = dir + "/velkor.db";
    client = std::move(*Open("sqlite3", entsql::SQLiteDataSource(path)));
    (void)client->Schema.Create(core::Context::Background());
    for (int i = 0; i < kRows; ++i) {
      ids.push_back(client->Schedule.Create()
                        .SetName(fmt::format("n{}", i))
                        .SetAppID("app")
                        .SetWeekDays({1, 3, 5})
                        .SetCreator("u")
                        .SaveX(core::Context::Background())
                        .ID);
    }
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    for (const char* p : {"PRAGMA foreign_keys(1)", "PRAGMA journal_mode(WAL)",
                          "PRAGMA synchronous(NORMAL)", "PRAGMA busy_timeout(10000)"}) {
      sqlite3_exec(raw, p, nullptr, nullptr, nullptr);
    }
  }
  // The raw handle closes before the client. Then the whole directory goes, including any WAL side
  // files next to velkor.db.
  ~Store() {
    sqlite3_close(raw);
    (void)client->Close();
    std::filesystem::remove_all(dir);
  }
};

// Function-local static, built on first use and shared by every benchmark. Rows inserted by the
// create benchmarks stay for the benchmarks that run after them.
Store& TheStore() {
  static Store store;
  return store;
}

// Owns one prepared statement for the length of a benchmark function. The persistent hint fits
// statements that are reset and rerun every iteration. It is finalized when the benchmark returns.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  }
  ~Stmt() { sqlite3_finalize(s); }
};

// Copies exactly sqlite3_column_bytes bytes. Text is fetched before bytes, so the length is that
// of the text form of the column.
std::string Text(sqlite3_stmt* s, int col) {
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, col)),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

// The raw read of one row into the same record.
Schedule ReadRow(sqlite3_stmt* s) {
  Schedule r;
  // Decodes each column the way the client's record holds it: id from UUID text, operation from
  // its text, week_days from a JSON array, times from their stored text.
  r.ID = *core::UUID::Parse(Text(s, 0));
  r.Name = Text(s, 1);
  r.AppID = Text(s, 2);
  r.AppTitle = Text(s, 3);
  r.Operation = schedule::Operation(Text(s, 4));
  r.WeekDays = nlohmann::json::parse(Text(s, 5)).get<Ints>();
  r.Hour = sqlite3_column_int64(s, 6);
  r.Minute = sqlite3_column_int64(s, 7);
  r.CheckIntervalMinutes = sqlite3_column_int64(s, 8);
  // Any nonzero integer in `enabled` reads as true.
  r.Enabled = sqlite3_column_int64(s, 9) != 0;
  r.Creator = Text(s, 10);
  r.CreatedAt = *core::Time::ParseStored(Text(s, 11));
  r.UpdatedAt = *core::Time::ParseStored(Text(s, 12));
  return r;
}

void BindText(sqlite3_stmt* s, int i, const std::string& v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as the result of
  // `id.String()` can be bound and destroyed right after.
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void BM_ClientGet(benchmark::State& state) {
  Store& st = TheStore();
  const auto ctx = core::Context::Background();
  std::size_t i = 0;
  for (auto _ : state) {
    // Post-increment then modulo walks the ids in order and wraps around.
    auto r = st.client->Schedule.Get(ctx, st.ids[i++ % st.ids.size()]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ClientGet);

void BM_RawGet(benchmark::State& state) {
  Store& st = TheStore();
  // Prepared once, outside the timed loop, so only bind, step, decode and reset are measured.
  Stmt q(st.raw, kSelect);
  std::size_t i = 0;
  for (auto _ : state) {
    // Rebinding parameter 1 replaces the previous iteration's value; the other bindings need no
    // clearing.
    BindText(q.s, 1, st.ids[i++ % st.ids.size()].String());
    std::vector<Schedule> out;
    while (sqlite3_step(q.s) == SQLITE_ROW) out.push_back(ReadRow(q.s));
    // Reset returns the statement to its start so it can run again next iteration; bindings
    // survive the reset.
    sqlite3_reset(q.s);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawGet);

// Each iteration inserts a new row, so the shared table keeps growing for as long as this
// benchmark runs.
void BM_ClientCreate(benchmark::State& state) {
  Store& st = TheStore();
  const auto ctx = core::Context::Background();
  for (auto _ : state) {
    auto r = st.client->Schedule.Create()
                 .SetName("bench")
                 .SetAppID("app")
                 .SetAppTitle("App")
                 .SetOperation(schedule::OperationResume)
                 .SetWeekDays({1, 2, 3})
                 .SetHour(7)
                 .SetMinute(30)
                 .SetCheckIntervalMinutes(5)
                 .SetCreator("u")
                 .SetEnabled(true)
                 .Save(ctx);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ClientCreate);

void BM_RawCreate(benchmark::State& state) {
  Store& st = TheStore();
  Stmt ins(st.raw, kInsert);
  for (auto _ : state) {
    const core::Time created = core::Time::Now();
    const core::Time updated = core::Time::Now();
    const core::UUID id = core::UUID::New();
    BindText(ins.s, 1, "bench");
    BindText(ins.s, 2, "app");
    BindText(ins.s, 3, "App");
    BindText(ins.s, 4, "resume");
    // The weekday JSON is encoded inside the loop so the raw side pays the same encoding cost per
    // insert as the client.
    const std::string days = IntsJSON({1, 2, 3});
    // The weekday list is bound as a blob, not as text.
    sqlite3_bind_blob(ins.s, 5, days.data(), static_cast<int>(days.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins.s, 6, 7);
    sqlite3_bind_int64(ins.s, 7, 30);
    sqlite3_bind_int64(ins.s, 8, 5);
    sqlite3_bind_int64(ins.s, 9, 1);
    BindText(ins.s, 10, "u");
    BindText(ins.s, 11, created.StoredText());
    BindText(ins.s, 12, updated.StoredText());
    BindText(ins.s, 13, id.String());
    // A failed step marks the benchmark as errored, but the reset below still runs so the
    // statement is left reusable.
    if (sqlite3_step(ins.s) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(ins.s);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_RawCreate);

// Alternates the flag: even i sets enabled, odd i clears it. i is only incremented after use, so
// iteration 0 enables ids[0].
void BM_ClientToggle(benchmark::State& state) {
  Store& st = TheStore();
  const auto ctx = core::Context::Background();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r =
        st.client->Schedule.UpdateOneID(st.ids[i % st.ids.size()]).SetEnabled(i % 2 == 0).Save(ctx);
    ++i;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ClientToggle);

void BM_RawToggle(benchmark::State& state) {
  Store& st = TheStore();
  // BEGIN IMMEDIATE takes the write lock at the start, so the update and the re-read run inside
  // one write transaction.
  Stmt begin(st.raw, "BEGIN IMMEDIATE");
  Stmt commit(st.raw, "COMMIT");
  Stmt upd(st.raw, kToggle);
  Stmt reread(st.raw, kReread);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string id = st.ids[i % st.ids.size()].String();
    sqlite3_step(begin.s);
    sqlite3_reset(begin.s);
    sqlite3_bind_int64(upd.s, 1, i % 2 == 0 ? 1 : 0);
    BindText(upd.s, 2, core::Time::Now().StoredText());
    BindText(upd.s, 3, id);
    sqlite3_step(upd.s);
    sqlite3_reset(upd.s);
    BindText(reread.s, 1, id);
    // Stays default-constructed when the re-read returns no row.
    Schedule r;
    if (sqlite3_step(reread.s) == SQLITE_ROW) r = ReadRow(reread.s);
    sqlite3_reset(reread.s);
    // The re-read is reset before COMMIT, which closes the transaction that both the update and
    // the read ran in.
    sqlite3_step(commit.s);
    sqlite3_reset(commit.s);
    ++i;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RawToggle);

}  // namespace
}  // namespace velkor::ent

// Supplies main(), which runs every benchmark registered above.
BENCHMARK_MAIN();
