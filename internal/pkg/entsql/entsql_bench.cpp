// Point read by primary key and single-row insert through the SQL layer,
// against the same statements on the raw SQLite C API (same pragmas, WAL,
// a file under /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/entsql/driver.hpp"
#include "internal/pkg/entsql/graph.hpp"

namespace velkor::entsql {
namespace {

// Rows preloaded by the fixture, so reads hit a table of realistic size.
constexpr int kRows = 1000;

const std::vector<std::string> kColumns = {"id",        "name",      "app_id",
                                           "app_title", "operation", "week_days",
                                           "hour",      "minute",    "check_interval_minutes",
                                           "enabled",   "creator",   "created_at",
                                           "updated_at"};

const char* kDDL =
    "CREATE TABLE IF NOT EXISTS `schedules` (`id` uuid NOT NULL, `name` text NOT NULL, `app_id` "
    "text NOT NULL, "
    "`app_title` text NOT NULL DEFAULT (''), `operation` text NOT NULL DEFAULT ('pause'), "
    "`week_days` json NOT NULL, "
    "`hour` integer NOT NULL DEFAULT (0), `minute` integer NOT NULL DEFAULT (0), "
    "`check_interval_minutes` integer "
    "NOT NULL DEFAULT (5), `enabled` bool NOT NULL DEFAULT (true), `creator` text NOT NULL, "
    "`created_at` datetime "
    "NOT NULL, `updated_at` datetime NOT NULL, PRIMARY KEY (`id`))";

// Run on the raw connection at open, in this order.
const char* kPragmas[] = {"PRAGMA foreign_keys(1)", "PRAGMA journal_mode(WAL)",
                          "PRAGMA synchronous(NORMAL)", "PRAGMA busy_timeout(10000)"};

// Shared setup: a fresh temporary directory and database opened through SQLiteDataSource, the
// schedules table, and kRows rows whose ids are kept for the read benchmarks.
struct Fixture {
  std::string dir;
  std::string path;
  std::shared_ptr<Driver> db;
  std::vector<core::UUID> ids;

  Fixture() {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable.
    char tmpl[] = "/tmp/entsql-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/bench.db";
    db = *Open("sqlite3", SQLiteDataSource(path));
    const auto ctx = core::Context::Background();
    if (!db->Exec(ctx, kDDL, {})) std::abort();
    // All seed rows go in one transaction, so the thousand inserts commit once.
    auto tx = db->Begin(ctx);
    for (int i = 0; i < kRows; ++i) {
      CreateSpec spec = Row(core::UUID::New(), i);
      // The id is read back from the spec, so reads look up exactly what was inserted.
      ids.push_back(*spec.id.value.Get<core::UUID>());
      if (!CreateNode(ctx, **tx, spec)) std::abort();
    }
    if (!(*tx)->Commit()) std::abort();
  }
  // Closes the driver before deleting the directory that holds the database file.
  ~Fixture() {
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }

  // One row's spec. The modulos keep hour and minute in range, e.g. i = 75 gives hour 3 and minute
  // 15, and both timestamps come from one Now call.
  static CreateSpec Row(const core::UUID& id, int i) {
    const core::Time now = core::Time::Now();
    return CreateSpec{.table = "schedules",
                      .id = {"id", FieldType::kUUID, Value(id)},
                      .fields = {{"name", FieldType::kText, Value("schedule " + std::to_string(i))},
                                 {"app_id", FieldType::kText, Value("cloud.lazycat.app.demo")},
                                 {"app_title", FieldType::kText, Value("Demo")},
                                 {"operation", FieldType::kEnum, Value("resume")},
                                 {"week_days", FieldType::kJSON, Value::Bytes("[1,3,5]")},
                                 {"hour", FieldType::kInt, Value(i % 24)},
                                 {"minute", FieldType::kInt, Value(i % 60)},
                                 {"check_interval_minutes", FieldType::kInt, Value(5)},
                                 {"enabled", FieldType::kBool, Value(true)},
                                 {"creator", FieldType::kText, Value("user-1")},
                                 {"created_at", FieldType::kTime, Value(now)},
                                 {"updated_at", FieldType::kTime, Value(now)}}};
  }
};

// Function-local static: built on first use, outside every timed loop, and reused by all
// benchmarks until program exit.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// The raw side: one connection with the same pragmas and one cached
// prepared statement per shape.
struct Raw {
  struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  struct StmtFinalizer {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
  };
  // Declared before the statements, so that they are finalized first.
  std::unique_ptr<sqlite3, DbCloser> db;
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> read;
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> insert;

  // One connection per benchmark that uses it, opened without SQLite's mutex since only this
  // thread touches it. Both statements are prepared once and reused every iteration.
  explicit Raw(const std::string& path) {
    sqlite3* conn = nullptr;
    sqlite3_open_v2(path.c_str(), &conn,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    db.reset(conn);
    for (const char* p : kPragmas) sqlite3_exec(conn, p, nullptr, nullptr, nullptr);
    // Same shape the builder renders for a get by id: every column qualified, id bound, LIMIT 2.
    const std::string read_sql =
        "SELECT `schedules`.`id`, `schedules`.`name`, `schedules`.`app_id`, "
        "`schedules`.`app_title`, "
        "`schedules`.`operation`, `schedules`.`week_days`, `schedules`.`hour`, "
        "`schedules`.`minute`, "
        "`schedules`.`check_interval_minutes`, `schedules`.`enabled`, `schedules`.`creator`, "
        "`schedules`.`created_at`, "
        "`schedules`.`updated_at` FROM `schedules` WHERE `schedules`.`id` = ? LIMIT 2";
    read.reset(Prepare(conn, read_sql.c_str()));
    // The id comes last, matching BM_InsertRaw, which binds the spec's fields and then its id.
    const char* insert_sql =
        "INSERT INTO `schedules` (`name`, `app_id`, `app_title`, `operation`, `week_days`, `hour`, "
        "`minute`, "
        "`check_interval_minutes`, `enabled`, `creator`, `created_at`, `updated_at`, `id`) VALUES "
        "(?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?)";
    insert.reset(Prepare(conn, insert_sql));
  }

  // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be reused many times. A failed
  // prepare aborts the run.
  static sqlite3_stmt* Prepare(sqlite3* conn, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(conn, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      std::abort();
    return st;
  }
};

// LIMIT 2 lets a duplicate id show up as a second row; every read benchmark requires exactly one.
QuerySpec PointRead(const core::UUID& id) {
  return QuerySpec{.node = NodeSpec{.table = "schedules",
                                    .columns = ColumnNames::Fixed(kColumns),
                                    .id = {"id", FieldType::kUUID, {}}},
                   .limit = 2,
                   .predicate = FieldEQ("id", Value(id))};
}

void BM_PointReadEntSQL(benchmark::State& state) {
  Fixture& f = Shared();
  const auto ctx = core::Context::Background();
  std::size_t i = 0;
  for (auto _ : state) {
    // Ids cycle with i modulo their count, e.g. with 1000 ids iteration 1000 reads ids[0] again.
    // Each iteration builds the statement, runs it and decodes the row.
    auto rows = QueryNodes(ctx, *f.db, PointRead(f.ids[i++ % f.ids.size()]));
    if (!rows || rows->size() != 1) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_PointReadEntSQL);

// The parts of the layer's read: building the statement, and running a
// statement whose text is already built.
void BM_PointReadBuildOnly(benchmark::State& state) {
  Fixture& f = Shared();
  std::size_t i = 0;
  for (auto _ : state) {
    // Only statement building is timed here; nothing touches the database.
    Statement st = QuerySelector(PointRead(f.ids[i++ % f.ids.size()])).Build();
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_PointReadBuildOnly);

void BM_PointReadPrebuilt(benchmark::State& state) {
  Fixture& f = Shared();
  const auto ctx = core::Context::Background();
  // The text is built once from ids[0]; each iteration binds a different id to the same text, so
  // building is excluded.
  const Statement st = QuerySelector(PointRead(f.ids[0])).Build();
  std::size_t i = 0;
  for (auto _ : state) {
    auto rows = f.db->Query(ctx, st.text, {Value(f.ids[i++ % f.ids.size()])});
    if (!rows || rows->size() != 1) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_PointReadPrebuilt);

void BM_PointReadRaw(benchmark::State& state) {
  Fixture& f = Shared();
  // Opened outside the loop, so connection setup and preparing are not timed.
  Raw raw(f.path);
  sqlite3_stmt* read = raw.read.get();
  std::size_t i = 0;
  for (auto _ : state) {
    // Same work as the layer's read: bind the id text, step, copy every
    // column out, parse the two times, reset.
    const std::string id = f.ids[i++ % f.ids.size()].String();
    // SQLITE_STATIC: id lives until after the reset below, so SQLite is told not to copy it.
    sqlite3_bind_text(read, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    std::vector<std::string> texts;
    std::vector<std::int64_t> ints;
    std::vector<core::Time> times;
    int rc;
    int rows = 0;
    while ((rc = sqlite3_step(read)) == SQLITE_ROW) {
      ++rows;
      // 13 is the number of selected columns, the size of kColumns.
      for (int c = 0; c < 13; ++c) {
        const int type = sqlite3_column_type(read, c);
        if (type == SQLITE_INTEGER) {
          ints.push_back(sqlite3_column_int64(read, c));
        } else {
          std::string_view text(reinterpret_cast<const char*>(sqlite3_column_text(read, c)),
                                static_cast<std::size_t>(sqlite3_column_bytes(read, c)));
          // Columns 11 and 12 are created_at and updated_at, stored as text and parsed back to
          // times like the layer does.
          if (c >= 11) {
            times.push_back(*core::Time::ParseStored(text));
          } else {
            texts.emplace_back(text);
          }
        }
      }
    }
    // Reset and clear the bindings so the cached statement can run again with the next id.
    sqlite3_reset(read);
    sqlite3_clear_bindings(read);
    if (rc != SQLITE_DONE || rows != 1) state.SkipWithError("raw read failed");
    benchmark::DoNotOptimize(texts);
    benchmark::DoNotOptimize(times);
  }
}
BENCHMARK(BM_PointReadRaw);

void BM_InsertEntSQL(benchmark::State& state) {
  Fixture& f = Shared();
  const auto ctx = core::Context::Background();
  int i = 0;
  for (auto _ : state) {
    // A new UUID each iteration avoids primary-key conflicts; the table grows past kRows as the
    // benchmark runs.
    CreateSpec spec = Fixture::Row(core::UUID::New(), i++);
    if (!CreateNode(ctx, *f.db, spec)) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_InsertEntSQL);

void BM_InsertRaw(benchmark::State& state) {
  Fixture& f = Shared();
  Raw raw(f.path);
  int i = 0;
  for (auto _ : state) {
    // The same values the layer binds, made the same way.
    CreateSpec spec = Fixture::Row(core::UUID::New(), i++);
    sqlite3_stmt* st = raw.insert.get();
    std::vector<std::string> keep;
    keep.reserve(16);
    int idx = 1;
    // Binds each Value by its held type, in order. Strings and blobs point into spec, which
    // outlives the step, so SQLITE_STATIC is used. Times and UUIDs are first turned into text in
    // keep and bound with SQLITE_TRANSIENT, so SQLite copies them.
    auto bind = [&](const Value& v) {
      if (const auto* s = v.Get<std::string>()) {
        sqlite3_bind_text(st, idx, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
      } else if (const auto* b = v.Get<Blob>()) {
        sqlite3_bind_blob(st, idx, b->bytes.data(), static_cast<int>(b->bytes.size()),
                          SQLITE_STATIC);
      } else if (const auto* n = v.Get<std::int64_t>()) {
        sqlite3_bind_int64(st, idx, *n);
      } else if (const auto* t = v.Get<bool>()) {
        sqlite3_bind_int64(st, idx, *t ? 1 : 0);
      } else if (const auto* tm = v.Get<core::Time>()) {
        keep.push_back(tm->StoredText());
        sqlite3_bind_text(st, idx, keep.back().data(), static_cast<int>(keep.back().size()),
                          SQLITE_TRANSIENT);
      } else if (const auto* u = v.Get<core::UUID>()) {
        keep.push_back(u->String());
        sqlite3_bind_text(st, idx, keep.back().data(), static_cast<int>(keep.back().size()),
                          SQLITE_TRANSIENT);
      }
      ++idx;
    };
    // Fields first, then the id, matching the column order of insert_sql.
    for (const auto& fld : spec.fields) bind(fld.value);
    bind(spec.id.value);
    const int rc = sqlite3_step(st);
    // Reset and clear the bindings so the next iteration starts from a fresh statement.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE) state.SkipWithError("raw insert failed");
  }
}
BENCHMARK(BM_InsertRaw);

}  // namespace
}  // namespace velkor::entsql

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
