// The connection pool of the sqlite3 driver: opens connections up to a limit,
// keeps idle ones for reuse and lends them out one task at a time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/entsql/sqlite_conn.hpp"
#include "internal/pkg/entsql/sqlite_dsn.hpp"

namespace velkor::entsql::internal {

/// "sql: database is closed".
core::Error ClosedError();

/// Thread-safe.
class Pool {
 public:
  explicit Pool(DataSourceConfig cfg) : cfg_(std::move(cfg)) {}

  /// An idle connection, a new one while fewer than max_open_conns are open,
  /// or else the next one given back. Fails with the context's error when it
  /// ends while waiting, with ClosedError once closed, or with the failure
  /// to open a connection.
  core::Result<std::unique_ptr<Conn>> Acquire(const core::Context& ctx);
  /// Gives a connection back: kept idle, or closed when the pool is closed or
  /// has enough idle ones. A transaction left open on it is rolled back.
  void Release(std::unique_ptr<Conn> c);
  /// Closes the idle connections; those lent out close when given back.
  /// Fails with ClosedError when already closed.
  core::Result<void> Close();

 private:
  DataSourceConfig cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

/// Owns one connection taken from the pool and gives it back when dropped.
struct Lease {
  Lease(std::shared_ptr<Pool> p, std::unique_ptr<Conn> c)
      : pool(std::move(p)), conn(std::move(c)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (conn) pool->Release(std::move(conn));
  }
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Conn> conn;
};

}  // namespace velkor::entsql::internal
