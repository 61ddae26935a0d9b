// The connection pool of the sqlite3 driver: opens connections up to a limit,
// keeps idle ones for reuse and lends them out one task at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/entsql/sqlite_conn.hpp"
#include "internal/pkg/entsql/sqlite_dsn.hpp"

namespace velkor::entsql::internal {

/// "sql: database is closed".
core::Error ClosedError();

/// Thread-safe. Lending and giving back take no lock: an idle connection
/// waits in a slot of its own (one cache line each), taken and refilled by
/// a single atomic exchange; a thread starts looking at the slot it used
/// last, so that it mostly keeps one connection and slots are not fought
/// over. Only callers that must wait for a connection take the lock.
class Pool {
 public:
  explicit Pool(DataSourceConfig cfg);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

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
  struct alignas(64) Slot {
    std::atomic<Conn*> idle{nullptr};
  };

  // An idle connection taken from a slot, or nullptr.
  std::unique_ptr<Conn> TakeIdle();
  // Puts `c` into a free slot; gives it back when every slot is full.
  std::unique_ptr<Conn> PutIdle(std::unique_ptr<Conn> c);
  // Counts a connection about to be opened, unless max_open_conns are.
  bool ReserveOpen();
  // A connection that is not kept: closed, and a waiter told.
  void Drop(std::unique_ptr<Conn> c);
  void WakeWaiter();

  const DataSourceConfig cfg_;
  // max_idle_conns slots, at most max_open_conns.
  const std::size_t slot_count_;
  const std::unique_ptr<Slot[]> slots_;
  std::atomic<int> open_{0};
  std::atomic<bool> closed_{false};
  // Callers waiting for a connection; they wait on cv_ under mu_.
  std::atomic<int> waiters_{0};
  std::mutex mu_;
  std::condition_variable cv_;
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
