// The driver interface of the SQL layer (statements, queries, transactions)
// and the sqlite3 driver behind Open: a pool of SQLite connections that is
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/entsql/value.hpp"

namespace velkor::entsql {

/// The outcome of a statement that returns no rows.
struct ExecResult {
  std::int64_t last_insert_id = 0;
  std::int64_t rows_affected = 0;
};

/// A fully read result set: column names and the rows, row-major.
class Rows {
 public:
  Rows() = default;
  Rows(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);

  const std::vector<std::string>& Columns() const;
  std::size_t ColumnCount() const { return columns_ ? columns_->size() : 0; }
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  /// The value of column `col` in row `row` (both checked by assert only).
  const Value& At(std::size_t row, std::size_t col) const {
    return values_[row * ColumnCount() + col];
  }
  /// Index of the column named `name`, or -1.
  int ColumnIndex(std::string_view name) const;
  /// All values, row-major.
  const std::vector<Value>& Values() const { return values_; }
  /// Row `row` with its values open to moving from.
  std::span<Value> MutableRow(std::size_t row) {
    return std::span<Value>(values_).subspan(row * ColumnCount(), ColumnCount());
  }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

/// Receives a result set one row at a time while it is being read (see
/// ExecQuerier::QueryEach), so that a large result is never held twice.
class RowReceiver {
 public:
  virtual ~RowReceiver() = default;
  /// Called first, with the number of rows the same statement returned the
  /// last time it was read on this connection (0 when unknown): a sizing
  /// hint only, the result may have any number of rows.
  virtual void SizeHint(std::size_t /*rows*/) {}
  /// Called once with the column names, before any row (also when the
  /// result is empty); `columns` stays valid until the read returns. An
  /// error stops the read and is returned.
  virtual core::Result<void> Columns(const std::vector<std::string>& columns) = 0;
  /// One row, its values in column order. The receiver may move the values
  /// out; the span is only valid during the call. An error stops the read
  /// and is returned.
  virtual core::Result<void> Row(std::span<Value> values) = 0;
};

/// Runs statements and queries. Implementations are safe for concurrent use
/// unless they say otherwise (a Tx is used by one task at a time).
class ExecQuerier {
 public:
  virtual ~ExecQuerier() = default;
  /// Runs a statement with bound `args` ("?" placeholders). Fails with the
  /// context's error when `ctx` is or becomes cancelled or past its deadline.
  virtual core::Result<ExecResult> Exec(const core::Context& ctx, std::string_view query,
                                        const Args& args) = 0;
  /// Runs a query and reads every row.
  virtual core::Result<Rows> Query(const core::Context& ctx, std::string_view query,
                                   const Args& args) = 0;
  /// Runs a query and hands every row to `receiver` as it is read; the same
  /// statement, result and errors as Query. The receiver runs while the
  /// statement holds its connection, so it must not use this driver itself.
  /// The default reads the whole result with Query, then hands it over.
  virtual core::Result<void> QueryEach(const core::Context& ctx, std::string_view query,
                                       const Args& args, RowReceiver& receiver) {
    auto rows = Query(ctx, query, args);
    if (!rows) return core::Fail(rows.error());
    return Deliver(*rows, receiver);
  }

 protected:
  /// Hands the rows of a read result to `receiver` (moving the values).
  static core::Result<void> Deliver(Rows& rows, RowReceiver& receiver) {
    receiver.SizeHint(rows.size());
    if (auto ok = receiver.Columns(rows.Columns()); !ok) return ok;
    for (std::size_t i = 0, n = rows.size(); i < n; ++i) {
      if (auto ok = receiver.Row(rows.MutableRow(i)); !ok) return ok;
    }
    return {};
  }
};

/// A database transaction. Exec/Query run inside it; Commit or Rollback ends
/// it (a transaction dropped unended is rolled back).
class Tx : public virtual ExecQuerier {
 public:
  virtual core::Result<void> Commit() = 0;
  virtual core::Result<void> Rollback() = 0;
};

struct TxOptions {
  /// Isolation levels are accepted for interface completeness; SQLite's
  /// transactions are always serializable.
  enum class Isolation {
    kDefault,
    kReadUncommitted,
    kReadCommitted,
    kRepeatableRead,
    kSerializable
  };
  Isolation isolation = Isolation::kDefault;
  /// Read-only transactions begin DEFERRED; all others begin IMMEDIATE, so a
  /// writer waits on the busy timeout instead of failing on lock upgrade.
  bool read_only = false;
};

/// The driver of the entity runtime.
class Driver : public virtual ExecQuerier {
 public:
  /// Begins a transaction with default options.
  core::Result<std::shared_ptr<Tx>> Begin(const core::Context& ctx) {
    return BeginTx(ctx, TxOptions{});
  }
  virtual core::Result<std::shared_ptr<Tx>> BeginTx(const core::Context& ctx,
                                                    const TxOptions& opts) = 0;
  /// Closes the driver; statements afterwards fail ("sql: database is closed").
  virtual core::Result<void> Close() = 0;
  /// The SQL dialect: "sqlite3".
  virtual std::string Dialect() const = 0;
};

/// Drivers that can hand out one dedicated connection: the returned driver
/// runs everything on that connection (connection-level PRAGMAs stick) and
/// gives it back to the pool when the last reference goes (or on Close).
class Connector {
 public:
  virtual ~Connector() = default;
  virtual core::Result<std::shared_ptr<Driver>> Conn(const core::Context& ctx) = 0;
};

inline constexpr std::string_view kSQLite = "sqlite3";

struct OpenOptions {
  /// Most connections open at once; waiting for one respects the context.
  int max_open_conns = 16;
  /// Idle connections kept for reuse.
  int max_idle_conns = 16;
};

/// Opens a database handle for `driver_name` ("sqlite3" only) and the data
/// source `dsn`, e.g. "file:/path/db?_pragma=foreign_keys(1)&_pragma=
/// journal_mode(WAL)". Every "_pragma=X" is run as "PRAGMA X" on every
/// connection the pool opens; "cache=shared" is ignored (each connection
/// has a private cache, see sqlite_driver.cpp). No connection is made yet:
/// the first statement makes one, and its failure shows up there.
/// Errors: "sql: unknown driver <name>", the name in double quotes with
/// fmt's escapes, for another name; a malformed pragma.
core::Result<std::shared_ptr<Driver>> Open(std::string_view driver_name, std::string_view dsn,
                                           OpenOptions options = {});

/// The service's data source for the SQLite file at `path`: "file:<path>
/// ?cache=shared&_pragma=foreign_keys(1)&_pragma=journal_mode(WAL)&_pragma=
/// synchronous(NORMAL)&_pragma=busy_timeout(10000)&_pragma=cache_size(-512)".
/// Open runs the pragmas on every connection and ignores "cache=shared":
/// each connection keeps a private cache (see sqlite_driver.cpp), so writers
/// wait on the busy time-out instead of failing on shared-cache table locks;
/// 512 KiB each (SQLite's default is 2 MiB) bounds all of them at a few MiB,
/// while the file's pages stay in the system's page cache for the others.
std::string SQLiteDataSource(std::string_view path);

/// True when `err` (or an error along its chain) is a constraint failure:
/// its text contains "UNIQUE constraint failed", "FOREIGN KEY constraint
/// failed" or "CHECK constraint failed", or its kind is kConstraint.
bool IsConstraintError(const core::Error& err);

/// The runtime's not-found error ("sql: no rows in result set"), kind
/// kNotFound with an empty detail; IsNotFound tests for it.
core::Error NotFoundError();
bool IsNotFound(const core::Error& err);

}  // namespace velkor::entsql
