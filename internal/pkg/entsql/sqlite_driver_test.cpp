#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "internal/pkg/entsql/driver.hpp"
#include "internal/pkg/entsql/test_util.hpp"

namespace velkor::entsql {
namespace {

using core::Context;
using testing::TempDB;

// Adds nothing to TempDB; every TEST_F below uses its db_, logged_ and log_ members and its
// helpers.
class SQLiteDriver : public TempDB {};

// Binds one value of each kind into columns of differing declared types and checks each read-back
// form: numbers, text and blobs unchanged, a bool as an integer, the datetime column as a
// core::Time, a UUID as its text, null as null.
TEST_F(SQLiteDriver, BindsAndReadsEveryValueKind) {
  MustExec(
      "CREATE TABLE `v` (`i` integer, `d` real, `t` text, `b` blob, `f` bool, `at` datetime, `u` "
      "uuid, `n` text)");
  const core::UUID id = core::UUID::New();
  const core::Time at = core::Time::Now();
  MustExec("INSERT INTO `v` VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
           {Value(42), Value(2.5), Value("it's"), Value::Bytes("[1,3,5]"), Value(true), Value(at),
            Value(id), Value()});
  // `at` is selected twice, the second time under the alias `raw`, so ColumnIndex must find an
  // aliased name at index 9.
  Rows rows = MustQuery(
      "SELECT `i`, `d`, `t`, `b`, `f`, `at`, `u`, `n`, typeof(`b`), `at` AS `raw` FROM `v`");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.Columns()[0], "i");
  EXPECT_EQ(rows.ColumnIndex("raw"), 9);
  EXPECT_EQ(rows.At(0, 0), Value(42));
  EXPECT_EQ(rows.At(0, 1), Value(2.5));
  EXPECT_EQ(rows.At(0, 2), Value("it's"));
  EXPECT_EQ(rows.At(0, 3), Value::Bytes("[1,3,5]"));
  // typeof reports SQLite's storage class, so "blob" shows Value::Bytes was bound as a blob even
  // though its content looks like text.
  EXPECT_EQ(rows.At(0, 8), Value("blob"));
  EXPECT_EQ(rows.At(0, 4), Value(1)) << "booleans are stored as 1 and 0";
  ASSERT_TRUE(rows.At(0, 5).Is<core::Time>()) << "a datetime column reads back as a time";
  EXPECT_EQ(*rows.At(0, 5).Get<core::Time>(), at);
  EXPECT_EQ(rows.At(0, 6), Value(id.String())) << "UUIDs are stored as their 36-character text";
  EXPECT_EQ(rows.At(0, 6).AsUUID().value(), id);
  EXPECT_TRUE(rows.At(0, 7).IsNull());

  // The stored text is the time's stored form, m= part included.
  Rows text = MustQuery("SELECT CAST(`at` AS TEXT) FROM `v`");
  // The CAST expression's column comes back as plain text rather than a time, so this compares the
  // raw stored string with StoredText exactly.
  EXPECT_EQ(text.At(0, 0), Value(at.StoredText()));
}

// A datetime column's text turns into a time only when it parses; other text stays a string and
// AsTime on it yields nothing.
TEST_F(SQLiteDriver, DatetimeTextThatFitsNoFormStaysText) {
  MustExec("CREATE TABLE `t` (`at` datetime)");
  MustExec("INSERT INTO `t` VALUES ('not a time'), ('2026-06-20T01:05:07Z')");
  // Ordering by rowid fixes row 0 as the unparsable text and row 1 as the timestamp.
  Rows rows = MustQuery("SELECT `at` FROM `t` ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.At(0, 0), Value("not a time"));
  EXPECT_FALSE(rows.At(0, 0).AsTime().has_value());
  ASSERT_TRUE(rows.At(1, 0).Is<core::Time>());
  EXPECT_EQ(rows.At(1, 0).Get<core::Time>()->UnixSeconds(), 1781917507);
}

TEST_F(SQLiteDriver, AppliesEveryPragmaOnEveryConnection) {
  // Hold one connection in a transaction so that the next statement needs a
  // second connection.
  auto tx = db_->BeginTx(Context::Background(), TxOptions{.read_only = true});
  ASSERT_TRUE(tx.has_value());
  for (auto* q : {"PRAGMA foreign_keys", "PRAGMA journal_mode", "PRAGMA synchronous"}) {
    SCOPED_TRACE(q);
    auto in_tx = (*tx)->Query(Context::Background(), q, {});
    auto outside = db_->Query(Context::Background(), q, {});
    ASSERT_TRUE(in_tx && outside);
    EXPECT_EQ(in_tx->At(0, 0), outside->At(0, 0));
  }
  // The fixture's data source is expected to turn on foreign keys, the WAL journal and synchronous
  // level 1.
  EXPECT_EQ(MustQuery("PRAGMA foreign_keys").At(0, 0), Value(1));
  EXPECT_EQ(MustQuery("PRAGMA journal_mode").At(0, 0), Value("wal"));
  EXPECT_EQ(MustQuery("PRAGMA synchronous").At(0, 0), Value(1));  // NORMAL
  // Ending the transaction hands its connection back to the pool.
  ASSERT_TRUE((*tx)->Rollback().has_value());
}

// SQLite counts its allocations under one global mutex unless told before
// its first use not to; the driver tells it when the first database opens.
TEST_F(SQLiteDriver, SQLiteKeepsNoMemoryStatistics) {
  MustExec("CREATE TABLE `s` (`x` text)");
  // A 100000-byte text forces real allocations, so zero current and peak counters below show the
  // statistics are off, not merely idle.
  MustExec("INSERT INTO `s` VALUES (?)", {Value(std::string(100000, 'x'))});
  EXPECT_EQ(MustQuery("SELECT length(`x`) FROM `s`").At(0, 0), Value(100000));
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

TEST(SQLiteOpen, RefusesUnknownDriversAndUnsafePragmas) {
  // Only "sqlite3" is accepted; the error quotes the given name, as the {:?} format in Open does.
  auto bad_driver = Open("sqlite", "file:/tmp/x.db");
  ASSERT_FALSE(bad_driver.has_value());
  EXPECT_EQ(bad_driver.error().Message(), "sql: unknown driver \"sqlite\"");
  for (const char* dsn : {"file:/tmp/x.db?_pragma=foreign_keys(1);DROP TABLE x",
                          "file:/tmp/x.db?_pragma=key('secret')", "file:/tmp/x.db?_pragma="}) {
    SCOPED_TRACE(dsn);
    EXPECT_FALSE(Open("sqlite3", dsn).has_value());
  }
}

TEST(SQLiteOpen, MissingDirectoryFailsAtFirstStatement) {
  // Open only parses the data source, so the missing directory is not noticed until the first
  // statement opens a connection.
  auto db = Open("sqlite3", testing::Dsn("/nonexistent-dir-entsql/x.db"));
  ASSERT_TRUE(db.has_value()) << "opening makes no connection yet";
  auto r = (*db)->Exec(Context::Background(), "CREATE TABLE t (x)", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("unable to open database file"), std::string::npos)
      << r.error().Message();
}

// Each connection to ":memory:" would be a database of its own, so the pool
// holds one: a second statement waits for it instead of seeing an empty
// database.
TEST(SQLiteOpen, AnInMemoryDatabaseIsOneSharedConnection) {
  // A ":memory:" data source leaves the pool a single connection.
  auto db = Open("sqlite3", "file::memory:?_pragma=foreign_keys(1)");
  ASSERT_TRUE(db.has_value());
  const auto ctx = Context::Background();
  ASSERT_TRUE((*db)->Exec(ctx, "CREATE TABLE `m` (`x` integer)", {}).has_value());
  auto tx = (*db)->Begin(ctx);
  ASSERT_TRUE(tx.has_value());
  // The transaction now holds that only connection.
  ASSERT_TRUE((*tx)->Exec(ctx, "INSERT INTO `m` VALUES (1)", {}).has_value());
  // The query therefore waits on the pool and fails at its 50 ms deadline instead of running
  // against a second, empty database.
  auto waiting = (*db)->Query(ctx.WithTimeout(std::chrono::milliseconds(50)), "SELECT 1", {});
  ASSERT_FALSE(waiting.has_value());
  EXPECT_TRUE(waiting.error().Is(core::ErrorKind::kDeadlineExceeded));
  // Committing returns the connection, and the count then sees the row the transaction inserted.
  ASSERT_TRUE((*tx)->Commit().has_value());
  auto rows = (*db)->Query(ctx, "SELECT COUNT(*) FROM `m`", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_EQ(rows->At(0, 0), Value(1));
}

// Constraint failures keep SQLite's message text and are recognised by IsConstraintError, even
// after WithPrefix wraps them; a missing table fails without being a constraint error.
TEST_F(SQLiteDriver, ReportsConstraintFailures) {
  MustExec("CREATE TABLE `p` (`id` integer PRIMARY KEY)");
  MustExec(
      "CREATE TABLE `c` (`id` integer, `p` integer REFERENCES `p`(`id`), `u` text UNIQUE, CHECK "
      "(`id` > 0))");
  // Parent 1 and a child with `u` = 'a' are in place, so each case breaks exactly one rule: a
  // duplicate `u`, a missing parent 9, and id -1 failing the CHECK.
  MustExec("INSERT INTO `p` VALUES (1)");
  MustExec("INSERT INTO `c` VALUES (1, 1, 'a')");
  struct Case {
    const char* name;
    const char* sql;
    const char* text;
  };
  const Case cases[] = {
      {"unique", "INSERT INTO `c` VALUES (2, 1, 'a')", "UNIQUE constraint failed: c.u"},
      {"foreign key", "INSERT INTO `c` VALUES (3, 9, 'b')", "FOREIGN KEY constraint failed"},
      {"check", "INSERT INTO `c` VALUES (-1, 1, 'c')", "CHECK constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db_->Exec(Context::Background(), c.sql, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(c.text), std::string::npos) << r.error().Message();
    EXPECT_TRUE(IsConstraintError(r.error()));
    EXPECT_TRUE(IsConstraintError(core::Error::WithPrefix("create: ", r.error())))
        << "found along the chain";
  }
  auto syntax = db_->Exec(Context::Background(), "INSERT INTO `nowhere` VALUES (1)", {});
  ASSERT_FALSE(syntax.has_value());
  // The message is SQLite's own text, with no driver prefix added.
  EXPECT_EQ(syntax.error().Message(), "no such table: nowhere");
  EXPECT_FALSE(IsConstraintError(syntax.error()));
}

TEST_F(SQLiteDriver, CancellationStopsALongStatement) {
  // The recursive CTE never ends by itself, so only the context can stop it.
  const char* endless =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT COUNT(*) FROM n";
  struct Case {
    const char* name;
    core::ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"cancel", core::ErrorKind::kCanceled, "context canceled"},
      {"deadline", core::ErrorKind::kDeadlineExceeded, "context deadline exceeded"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the cancel case a thread cancels after 100 ms; in the deadline case a 100 ms timeout runs
    // out. Either way the query must stop well within 2 s, with the context's kind and message.
    Context ctx = c.kind == core::ErrorKind::kCanceled
                      ? Context::Background().WithCancel()
                      : Context::Background().WithTimeout(std::chrono::milliseconds(100));
    std::thread canceller;
    if (c.kind == core::ErrorKind::kCanceled) {
      // The thread's copy of ctx ends the same context the query watches, as the expected
      // kCanceled shows.
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctx.Cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = db_->Query(ctx, endless, {});
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before any ASSERT can return, since destroying a joinable std::thread calls
    // std::terminate.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(c.kind));
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_LT(took, std::chrono::seconds(2));
  }
  // The connection is usable afterwards, and an ended context stops a
  // statement before it starts.
  EXPECT_EQ(MustQuery("SELECT 1").At(0, 0), Value(1));
  // Cancelled before the call: Exec must fail with kCanceled, and the sqlite_master count proves
  // the table was never created.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  auto r = db_->Exec(done, "CREATE TABLE `never` (x)", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::ErrorKind::kCanceled));
  EXPECT_EQ(MustQuery("SELECT COUNT(*) FROM sqlite_master WHERE name = 'never'").At(0, 0),
            Value(0));
}

// With max_open_conns = 1 the transaction holds the only connection, so the query times out
// waiting; after Commit the connection is back, and after Close every call fails with the
// closed-database message.
TEST(SQLitePool, WaitingForAConnectionRespectsTheContext) {
  const testing::TempDir dir;
  auto db = Open("sqlite3", testing::Dsn(dir.File("pool.db")),
                 OpenOptions{.max_open_conns = 1, .max_idle_conns = 1});
  ASSERT_TRUE(db.has_value());
  auto tx = (*db)->Begin(Context::Background());
  ASSERT_TRUE(tx.has_value());
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(50));
  auto r = (*db)->Query(ctx, "SELECT 1", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::ErrorKind::kDeadlineExceeded));
  ASSERT_TRUE((*tx)->Commit().has_value());
  EXPECT_TRUE((*db)->Query(Context::Background(), "SELECT 1", {}).has_value())
      << "the connection came back";
  ASSERT_TRUE((*db)->Close().has_value());
  auto closed = (*db)->Query(Context::Background(), "SELECT 1", {});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "sql: database is closed");
}

TEST_F(SQLiteDriver, TransactionsCommitRollBackAndEndOnce) {
  MustExec("CREATE TABLE `t` (`x` integer)");
  // After Rollback the same transaction refuses Commit, and the inserted row is gone.
  auto tx = db_->Begin(Context::Background());
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->Exec(Context::Background(), "INSERT INTO `t` VALUES (1)", {}).has_value());
  ASSERT_TRUE((*tx)->Rollback().has_value());
  EXPECT_FALSE((*tx)->Commit().has_value()) << "a transaction ends once";
  EXPECT_EQ(MustQuery("SELECT COUNT(*) FROM `t`").At(0, 0), Value(0));

  {
    // The last reference to a transaction that was never ended is dropped at the closing brace,
    // which rolls it back; the count stays 0.
    auto dropped = db_->Begin(Context::Background());
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE(
        (*dropped)->Exec(Context::Background(), "INSERT INTO `t` VALUES (2)", {}).has_value());
  }  // dropped without an end: rolled back
  EXPECT_EQ(MustQuery("SELECT COUNT(*) FROM `t`").At(0, 0), Value(0));

  auto ok = db_->Begin(Context::Background());
  ASSERT_TRUE(ok.has_value());
  auto ins = (*ok)->Exec(Context::Background(), "INSERT INTO `t` VALUES (3)", {});
  ASSERT_TRUE(ins.has_value());
  // One inserted row, so rows_affected is 1.
  EXPECT_EQ(ins->rows_affected, 1);
  ASSERT_TRUE((*ok)->Commit().has_value());
  EXPECT_EQ(MustQuery("SELECT `x` FROM `t`").At(0, 0), Value(3));
}

// Many threads writing (single statements and transactions) and reading at
// once must never see a locking failure within the busy timeout.
TEST_F(SQLiteDriver, ConcurrentWritersAndReadersNeverFailOnLocks) {
  MustExec(
      "CREATE TABLE `w` (`id` integer PRIMARY KEY AUTOINCREMENT, `thread` integer NOT NULL, `n` "
      "integer NOT NULL)");
  // Each thread runs i % 4 in turn: 0 inserts, 1 reads and then writes in a transaction, 2 and 3
  // only read. Inserts therefore number 8 * 200 / 4 = 400, the final count.
  constexpr int kThreads = 8;
  constexpr int kOps = 200;
  std::atomic<int> failures{0};
  // Slot t is written only by thread t, so the vector needs no lock; the total goes through the
  // atomic.
  std::vector<std::string> errors(kThreads);
  // Half the threads go through a second handle, as another process would.
  auto other = OpenAgain();
  ASSERT_TRUE(other.has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Context ctx = Context::Background();
      // Even threads use db_ and odd ones the second handle, so two pools contend for the same
      // file.
      Driver* db = t % 2 == 0 ? db_.get() : other->get();
      for (int i = 0; i < kOps; ++i) {
        core::Result<void> r;
        switch (i % 4) {
          case 0: {
            auto e = db->Exec(ctx, "INSERT INTO `w` (`thread`, `n`) VALUES (?, ?)",
                              {Value(t), Value(i)});
            if (!e) r = core::Fail(e.error());
            break;
          }
          case 1: {
            // Read, then write, in one transaction (the update-one shape).
            auto tx = db->Begin(ctx);
            if (!tx) {
              r = core::Fail(tx.error());
              break;
            }
            auto q = (*tx)->Query(ctx, "SELECT COUNT(*) FROM `w` WHERE `thread` = ?", {Value(t)});
            auto u =
                (*tx)->Exec(ctx, "UPDATE `w` SET `n` = `n` + 1 WHERE `thread` = ?", {Value(t)});
            // Both statements run before either result is looked at; the first failure is kept,
            // and an uncommitted transaction is rolled back when tx goes out of scope.
            if (!q)
              r = core::Fail(q.error());
            else if (!u)
              r = core::Fail(u.error());
            else
              r = (*tx)->Commit();
            break;
          }
          default: {
            auto q = db->Query(
                ctx, "SELECT `id`, `n` FROM `w` WHERE `thread` = ? ORDER BY `id` DESC LIMIT 5",
                {Value(t)});
            if (!q) r = core::Fail(q.error());
          }
        }
        if (!r) {
          failures.fetch_add(1);
          errors[t] = r.error().Message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  EXPECT_EQ(failures.load(), 0);
  // Every insert must have succeeded, giving kThreads * kOps / 4 rows.
  EXPECT_EQ(MustQuery("SELECT COUNT(*) FROM `w`").At(0, 0), Value(kThreads * kOps / 4));
}

// The steps run in order on one table, and each count must be that statement's own.
TEST_F(SQLiteDriver, ExecCountsOnlyTheRowsOfItsOwnStatement) {
  MustExec("CREATE TABLE `t` (`id` integer PRIMARY KEY AUTOINCREMENT, `x` integer)");
  // Run in order: each count is that statement's own, never the count of
  // the INSERT, UPDATE or DELETE before it.
  struct Step {
    const char* sql;
    Args args;
    std::int64_t rows_affected;
    std::optional<std::int64_t> last_insert_id;
  };
  // Worked: the insert adds ids 1 to 3, so 3 rows and last id 3; CREATE reports 0, not the 3
  // before it; no x of 1, 2 or 3 exceeds 5, so UPDATE gives 0; x < 3 matches 1 and 2, so DELETE
  // gives 2.
  const Step steps[] = {
      {"INSERT INTO `t` (`x`) VALUES (1), (2), (3)", {}, 3, 3},
      {"CREATE TABLE `u` (`y` integer)", {}, 0, std::nullopt},
      {"UPDATE `t` SET `x` = 9 WHERE `x` > ?", {Value(5)}, 0, std::nullopt},
      {"DELETE FROM `t` WHERE `x` < ?", {Value(3)}, 2, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sql);
    auto r = db_->Exec(Context::Background(), step.sql, step.args);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->rows_affected, step.rows_affected);
    if (step.last_insert_id) {
      EXPECT_EQ(r->last_insert_id, *step.last_insert_id);
    }
  }
}

TEST_F(SQLiteDriver, ReadsSeeColumnsAddedAfterTheStatementWasCached) {
  MustExec("CREATE TABLE `t` (`a` integer)");
  MustExec("INSERT INTO `t` VALUES (1)");
  // This first run caches the "SELECT *" statement with one column.
  EXPECT_EQ(MustQuery("SELECT * FROM `t`").ColumnCount(), 1u);
  // Adding a column changes what the cached statement returns; the next read must reread its names
  // and datetime flags, which the CachedStmt keeps together with the reprepare count it saw.
  MustExec("ALTER TABLE `t` ADD COLUMN `b` datetime");
  MustExec("UPDATE `t` SET `b` = '2026-06-20 01:05:07 +0000 UTC'");
  Rows rows = MustQuery("SELECT * FROM `t`");
  ASSERT_EQ(rows.ColumnCount(), 2u);
  EXPECT_EQ(rows.Columns()[1], "b");
  // The new `b` column is declared datetime, so its text must read as a time.
  EXPECT_TRUE(rows.At(0, 1).Is<core::Time>());
}

// Keeps what a receiver is handed: moved out of the row, or copied (which
// leaves the driver's row buffer holding the previous row's values).
struct Collect final : RowReceiver {
  // fail_at starts at the largest size_t, so Row never fails unless a test lowers it.
  explicit Collect(bool move = true) : move_values(move) {}
  void SizeHint(std::size_t rows) override { hints.push_back(rows); }
  core::Result<void> Columns(const std::vector<std::string>& names) override {
    ++columns_calls;
    columns = names;
    return {};
  }
  core::Result<void> Row(std::span<Value> values) override {
    // Fails on the call after fail_at rows were kept; with fail_at = 2 it keeps two rows and
    // refuses the third.
    if (rows.size() == fail_at) return core::Fail("receiver gave up");
    if (move_values) {
      rows.emplace_back(std::make_move_iterator(values.begin()),
                        std::make_move_iterator(values.end()));
    } else {
      rows.emplace_back(values.begin(), values.end());
    }
    return {};
  }
  bool move_values;
  std::size_t fail_at = std::numeric_limits<std::size_t>::max();
  int columns_calls = 0;
  std::vector<std::size_t> hints;
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// Runs only Exec and Query, so QueryEach is the interface's default.
class QueryOnly final : public ExecQuerier {
 public:
  // Driver derives from ExecQuerier, so this wrapper can forward to any driver while leaving
  // QueryEach to the base class.
  explicit QueryOnly(std::shared_ptr<Driver> inner) : inner_(std::move(inner)) {}
  core::Result<ExecResult> Exec(const Context& ctx, std::string_view q, const Args& a) override {
    return inner_->Exec(ctx, q, a);
  }
  core::Result<Rows> Query(const Context& ctx, std::string_view q, const Args& a) override {
    return inner_->Query(ctx, q, a);
  }

 private:
  std::shared_ptr<Driver> inner_;
};

// The rows vary in kind and length from one to the next, so a value left over in the driver's
// reused row buffer would show as a mismatch.
TEST_F(SQLiteDriver, QueryEachHandsOverTheRowsQueryReads) {
  // Every row changes the kind of each column, so a value left in the
  // reused row buffer never shows through, and texts shrink and grow.
  MustExec("CREATE TABLE `m` (`k` integer, `t` text, `b` blob, `at` datetime)");
  const core::Time at = core::Time::Now();
  for (int i = 0; i < 300; ++i) {
    const std::string text = i % 3 == 0 ? std::string(40 + i % 7, 'x') : std::to_string(i);
    // Worked: i = 0 gives `t` null, then a real 0.0 since 0 % 7 == 0, with `b` and `at` null; i =
    // 1 gives `t` "1", a one-byte blob and "not a time"; i = 2 gives a time in `at`.
    Args row = {Value(i), i % 5 == 0 ? Value() : Value(text),
                i % 4 == 0 ? Value() : Value::Bytes(std::string(i % 30, 'b')),
                i % 3 == 1 ? Value("not a time") : (i % 3 == 2 ? Value(at) : Value())};
    if (i % 7 == 0) row[1] = Value(0.5 * i);
    MustExec("INSERT INTO `m` VALUES (?, ?, ?, ?)", row);
  }
  const std::string query = "SELECT `k`, `t`, `b`, `at` FROM `m` WHERE `k` >= ? ORDER BY `k`";
  // Query's result is what every QueryEach path below must reproduce.
  const Rows want = MustQuery(query, {Value(0)});
  ASSERT_EQ(want.size(), 300u);
  ASSERT_TRUE(want.At(2, 3).Is<core::Time>());
  ASSERT_EQ(want.At(1, 3), Value("not a time"));

  auto tx = db_->Begin(Context::Background());
  ASSERT_TRUE(tx.has_value());
  // SqliteDB is also a Connector; while tx holds one connection, Conn pins a second, and the pool
  // cases run on the rest.
  auto* connector = dynamic_cast<Connector*>(db_.get());
  ASSERT_NE(connector, nullptr);
  auto pinned = connector->Conn(Context::Background());
  ASSERT_TRUE(pinned.has_value());
  QueryOnly query_only(db_);
  struct Case {
    const char* name;
    ExecQuerier* drv;
    bool move;
  };
  const Case cases[] = {
      {"pool, moving", db_.get(), true},     {"pool, copying", db_.get(), false},
      {"transaction", tx->get(), true},      {"pinned connection", pinned->get(), false},
      {"debug driver", logged_.get(), true}, {"default of the interface", &query_only, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collect got(c.move);
    auto ok = c.drv->QueryEach(Context::Background(), query, {Value(0)}, got);
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    EXPECT_EQ(got.columns_calls, 1);
    EXPECT_EQ(got.columns, want.Columns());
    ASSERT_EQ(got.rows.size(), want.size());
    for (std::size_t r = 0; r < want.size(); ++r) {
      for (std::size_t col = 0; col < want.ColumnCount(); ++col) {
        ASSERT_EQ(got.rows[r][col], want.At(r, col)) << "row " << r << " column " << col;
        // Besides equality, each value must hold the same alternative of its variant as Query's.
        ASSERT_EQ(got.rows[r][col].data().index(), want.At(r, col).data().index());
      }
    }
  }
  // Of the six cases only the debug driver logs, and its QueryEach is recorded as a single
  // driver.Query line with the query and its arguments.
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"driver.Query: query=" + query + " args=[0]"});
  ASSERT_TRUE((*tx)->Commit().has_value());
}

TEST_F(SQLiteDriver, QueryEachFailsAsQueryDoesAndStopsAtTheReceiversError) {
  MustExec("CREATE TABLE `n` (`x` integer)");
  MustExec("INSERT INTO `n` VALUES (1), (2), (3), (4)");
  const auto ctx = Context::Background();
  // An empty result still names its columns.
  Collect none;
  // A result with no rows still calls Columns exactly once, with the names.
  ASSERT_TRUE(db_->QueryEach(ctx, "SELECT `x` FROM `n` WHERE `x` > 9", {}, none).has_value());
  EXPECT_EQ(none.columns_calls, 1);
  EXPECT_EQ(none.columns, std::vector<std::string>{"x"});
  EXPECT_TRUE(none.rows.empty());

  struct Case {
    const char* query;
    Args args;
  };
  // An unknown column, a placeholder left without an argument, and two statements in one string:
  // each must fail with the same message as Query, before Columns is called.
  const Case failing[] = {
      {"SELECT `nope` FROM `n`", {}},
      {"SELECT `x` FROM `n` WHERE `x` = ?", {}},
      {"SELECT 1; SELECT 2", {}},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.query);
    Collect got;
    auto each = db_->QueryEach(ctx, c.query, c.args, got);
    auto rows = db_->Query(ctx, c.query, c.args);
    ASSERT_FALSE(each.has_value());
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(each.error().Message(), rows.error().Message());
    EXPECT_EQ(got.columns_calls, 0);
  }
  Context done = Context::Background().WithCancel();
  done.Cancel();
  Collect cancelled;
  // The context was cancelled before the call, so the read must not start.
  auto r = db_->QueryEach(done, "SELECT `x` FROM `n`", {}, cancelled);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::ErrorKind::kCanceled));

  // With one connection, a read stopped by its receiver must leave the
  // connection reset and back in the pool, inside and outside a transaction.
  auto one = OpenAgain({.max_open_conns = 1});
  ASSERT_TRUE(one.has_value());
  // The receiver keeps rows 1 and 2 and refuses the third. The second read, limited to 5 s, needs
  // the single connection, so it succeeds only if the stopped read reset its statement and gave
  // the connection back, or in the transaction case left it usable.
  for (bool in_tx : {false, true}) {
    SCOPED_TRACE(in_tx ? "transaction" : "pool");
    std::shared_ptr<Tx> tx;
    ExecQuerier* drv = one->get();
    if (in_tx) {
      auto begun = (*one)->Begin(ctx);
      ASSERT_TRUE(begun.has_value());
      tx = *begun;
      drv = tx.get();
    }
    Collect stopped;
    stopped.fail_at = 2;
    auto stop = drv->QueryEach(ctx, "SELECT `x` FROM `n` ORDER BY `x`", {}, stopped);
    ASSERT_FALSE(stop.has_value());
    EXPECT_EQ(stop.error().Message(), "receiver gave up");
    EXPECT_EQ(stopped.rows.size(), 2u);
    Collect again;
    Context soon = ctx.WithTimeout(std::chrono::seconds(5));
    ASSERT_TRUE(drv->QueryEach(soon, "SELECT `x` FROM `n` ORDER BY `x`", {}, again).has_value());
    ASSERT_EQ(again.rows.size(), 4u);
    EXPECT_EQ(again.rows[0][0], Value(1));
    if (tx) {
      ASSERT_TRUE(tx->Commit().has_value());
    }
  }
  ASSERT_TRUE((*one)->Close().has_value());
}

// The one connection keeps the statement cached between reads. Worked: limits 5, 2, 0 and 3 return
// 5, 2, 0 and 3 rows; the first read hints 0, and each later one hints the row count before it, so
// the hints are 0, 5, 2, 0 and the rows total 10.
TEST_F(SQLiteDriver, QueryEachHintsTheSizeOfTheStatementsLastResult) {
  MustExec("CREATE TABLE `h` (`x` integer)");
  MustExec("INSERT INTO `h` VALUES (1), (2), (3), (4), (5)");
  auto one = OpenAgain({.max_open_conns = 1});
  ASSERT_TRUE(one.has_value());
  const auto ctx = Context::Background();
  const std::string query = "SELECT `x` FROM `h` WHERE `x` <= ?";
  Collect got;
  for (int upto : {5, 2, 0, 3}) {
    ASSERT_TRUE((*one)->QueryEach(ctx, query, {Value(upto)}, got).has_value());
  }
  EXPECT_EQ(got.hints, (std::vector<std::size_t>{0, 5, 2, 0})) << "unknown, then the last count";
  EXPECT_EQ(got.rows.size(), 10u);
  // Query's reads count as well; the interface's default knows the size.
  ASSERT_TRUE((*one)->Query(ctx, query, {Value(4)}).has_value());
  Collect after;
  ASSERT_TRUE((*one)->QueryEach(ctx, query, {Value(1)}, after).has_value());
  QueryOnly query_only(*one);
  ASSERT_TRUE(query_only.QueryEach(ctx, query, {Value(2)}, after).has_value());
  EXPECT_EQ(after.hints, (std::vector<std::size_t>{4, 2}));
  ASSERT_TRUE((*one)->Close().has_value());
}

// Inside a read, the receiver's Exec and QueryEach on the same transaction must both fail with the
// busy-reading error: two errors for each of the 3 rows, 6 in all.
TEST_F(SQLiteDriver, AReceiverCannotRunStatementsOnTheConnectionItReads) {
  MustExec("CREATE TABLE `n` (`x` integer)");
  MustExec("INSERT INTO `n` VALUES (1), (2), (3)");
  struct Reentrant final : RowReceiver {
    core::Result<void> Columns(const std::vector<std::string>&) override { return {}; }
    core::Result<void> Row(std::span<Value> values) override {
      seen.push_back(values[0]);
      auto exec = tx->Exec(Context::Background(), "UPDATE `n` SET `x` = `x` + 10", {});
      errors.push_back(exec ? "" : exec.error().Message());
      Collect inner;
      auto each = tx->QueryEach(Context::Background(), "SELECT 1", {}, inner);
      errors.push_back(each ? "" : each.error().Message());
      return {};
    }
    Tx* tx = nullptr;
    std::vector<Value> seen;
    std::vector<std::string> errors;
  };
  auto tx = db_->Begin(Context::Background());
  ASSERT_TRUE(tx.has_value());
  Reentrant r;
  r.tx = tx->get();
  ASSERT_TRUE((*tx)
                  ->QueryEach(Context::Background(), "SELECT `x` FROM `n` ORDER BY `x`", {}, r)
                  .has_value());
  EXPECT_EQ(r.seen, (std::vector<Value>{Value(1), Value(2), Value(3)}));
  ASSERT_EQ(r.errors.size(), 6u);
  for (const auto& e : r.errors) {
    EXPECT_EQ(e, "sql: the connection is busy reading another result");
  }
  // Once the read is over the transaction works as before.
  ASSERT_TRUE((*tx)->Exec(Context::Background(), "UPDATE `n` SET `x` = `x` + 10", {}).has_value());
  ASSERT_TRUE((*tx)->Commit().has_value());
  // Worked: the values 1, 2 and 3 plus one update of 10 each after the read sum to 36, so none of
  // the updates attempted during the read ever ran.
  EXPECT_EQ(MustQuery("SELECT SUM(`x`) FROM `n`").At(0, 0), Value(36));
}

}  // namespace
}  // namespace velkor::entsql
