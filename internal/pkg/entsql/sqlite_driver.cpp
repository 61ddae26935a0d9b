// The sqlite3 driver: a pool of SQLite connections behind the Driver
// interface, and one connection pinned for a caller (Connector).
//
// Locking choice: every connection has a private page cache, whatever the
// data source says about "cache=shared". In shared-cache mode SQLite
// serialises writers with table locks that fail at once with SQLITE_LOCKED
// ("database table is locked") and never consult the busy handler, so
// concurrent writers would fail instead of waiting. With private caches and
// WAL, readers never block writers, writers queue on the busy handler, and
// write transactions begin IMMEDIATE so that a writer takes the write lock
// up front rather than failing with SQLITE_BUSY when it upgrades a read.
#include <fmt/format.h>
#include <sqlite3.h>

#include <mutex>

#include "internal/pkg/entsql/driver.hpp"
#include "internal/pkg/entsql/sqlite_conn.hpp"
#include "internal/pkg/entsql/sqlite_dsn.hpp"
#include "internal/pkg/entsql/sqlite_pool.hpp"
#include "internal/pkg/entsql/sqlite_tx.hpp"

namespace velkor::entsql {
namespace {

using internal::ClosedError;
using internal::Lease;
using internal::Pool;

// A driver bound to one connection (see Connector).
class PinnedDriver final : public Driver {
 public:
  explicit PinnedDriver(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}

  core::Result<ExecResult> Exec(const core::Context& ctx, std::string_view query,
                                const Args& args) override {
    return OnConn([&](internal::Conn& c) { return c.Exec(ctx, query, args); });
  }
  core::Result<Rows> Query(const core::Context& ctx, std::string_view query,
                           const Args& args) override {
    return OnConn([&](internal::Conn& c) { return c.Query(ctx, query, args); });
  }
  core::Result<void> QueryEach(const core::Context& ctx, std::string_view query, const Args& args,
                               RowReceiver& receiver) override {
    return OnConn([&](internal::Conn& c) { return c.QueryEach(ctx, query, args, receiver); });
  }
  core::Result<std::shared_ptr<Tx>> BeginTx(const core::Context& ctx,
                                            const TxOptions& opts) override {
    std::lock_guard lock(mu_);
    if (!lease_) return core::Fail(ClosedError());
    return internal::BeginTransaction(lease_, ctx, opts);
  }
  core::Result<void> Close() override {
    std::lock_guard lock(mu_);
    if (!lease_) return core::Fail(ClosedError());
    lease_.reset();
    return {};
  }
  std::string Dialect() const override { return std::string(kSQLite); }

 private:
  // Runs `run` on the pinned connection, one caller at a time.
  template <typename Run>
  auto OnConn(Run run) -> decltype(run(std::declval<internal::Conn&>())) {
    std::lock_guard lock(mu_);
    if (!lease_) return core::Fail(ClosedError());
    return run(*lease_->conn);
  }

  std::mutex mu_;
  std::shared_ptr<Lease> lease_;
};

class SqliteDB final : public Driver, public Connector {
 public:
  explicit SqliteDB(internal::DataSourceConfig cfg)
      : pool_(std::make_shared<Pool>(std::move(cfg))) {}
  ~SqliteDB() override { (void)pool_->Close(); }

  // The connection checks the context before it starts the statement.
  core::Result<ExecResult> Exec(const core::Context& ctx, std::string_view query,
                                const Args& args) override {
    return OnConn(ctx, [&](internal::Conn& c) { return c.Exec(ctx, query, args); });
  }
  core::Result<Rows> Query(const core::Context& ctx, std::string_view query,
                           const Args& args) override {
    return OnConn(ctx, [&](internal::Conn& c) { return c.Query(ctx, query, args); });
  }
  core::Result<void> QueryEach(const core::Context& ctx, std::string_view query, const Args& args,
                               RowReceiver& receiver) override {
    return OnConn(ctx, [&](internal::Conn& c) { return c.QueryEach(ctx, query, args, receiver); });
  }

  core::Result<std::shared_ptr<Tx>> BeginTx(const core::Context& ctx,
                                            const TxOptions& opts) override {
    auto lease = Borrow(ctx);
    if (!lease) return core::Fail(lease.error());
    return internal::BeginTransaction(std::move(*lease), ctx, opts);
  }

  core::Result<std::shared_ptr<Driver>> Conn(const core::Context& ctx) override {
    auto lease = Borrow(ctx);
    if (!lease) return core::Fail(lease.error());
    return std::shared_ptr<Driver>(std::make_shared<PinnedDriver>(std::move(*lease)));
  }

  core::Result<void> Close() override { return pool_->Close(); }
  std::string Dialect() const override { return std::string(kSQLite); }

 private:
  // Runs `run` on a connection lent by the pool for the one call (given back
  // without a Lease, whose copy of pool_ would count a reference that every
  // thread shares).
  template <typename Run>
  auto OnConn(const core::Context& ctx, Run run) -> decltype(run(std::declval<internal::Conn&>())) {
    auto c = pool_->Acquire(ctx);
    if (!c) return core::Fail(c.error());
    struct GiveBack {
      Pool& pool;
      std::unique_ptr<internal::Conn>& conn;
      ~GiveBack() { pool.Release(std::move(conn)); }
    } give_back{*pool_, *c};
    return run(**c);
  }

  // A connection held past the call (a transaction, a pinned driver); an
  // ended context is refused before the pool is asked.
  core::Result<std::shared_ptr<Lease>> Borrow(const core::Context& ctx) {
    if (auto e = ctx.Err()) return core::Fail(*e);
    auto c = pool_->Acquire(ctx);
    if (!c) return core::Fail(c.error());
    return std::make_shared<Lease>(pool_, std::move(*c));
  }

  std::shared_ptr<Pool> pool_;
};

// SQLite's process-wide settings, made once before its first use (it takes
// them only before it initialises itself). Its memory statistics, on by
// default, count every allocation under one global mutex that all threads
// contend for; the process reads none of them (sqlite3_memory_used and
// sqlite3_status would answer 0).
void ConfigureSQLite() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

core::Result<std::shared_ptr<Driver>> Open(std::string_view driver_name, std::string_view dsn,
                                           OpenOptions options) {
  if (driver_name != kSQLite)
    return core::Fail(fmt::format("sql: unknown driver {:?}", std::string(driver_name)));
  ConfigureSQLite();
  auto cfg = internal::ParseDataSource(dsn, options);
  if (!cfg) return core::Fail(cfg.error());
  return std::shared_ptr<Driver>(std::make_shared<SqliteDB>(std::move(*cfg)));
}

}  // namespace velkor::entsql
