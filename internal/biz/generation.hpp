// The store's generation: a count of the writes the store client has run,
// so that a reply encoded from a read of the store is known to be current for
// as long as the count stays where it was before the read. Every write to the
// database goes through this process's one store client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "internal/ent/client.hpp"

namespace velkor::biz {

/// A count that grows with every write to the store and never goes down.
/// Thread-safe; readers only load it.
class StoreGeneration {
 public:
  /// The count now. A read of the store started after this returned `g`
  /// sees every write that was counted up to `g`.
  std::uint64_t Current() const { return count_.load(std::memory_order_acquire); }
  /// Counts one write; called once the write is committed (or has failed),
  /// before its caller is answered.
  void Bump() { count_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

/// A client over the same database, hooks and interceptors as `client`,
/// whose writes are counted in `generation` after they ran: a statement run
/// outside a transaction (anything but a SELECT), and the commit of a
/// transaction. Statements inside a transaction are counted by its commit.
std::unique_ptr<ent::Client> CountWrites(std::unique_ptr<ent::Client> client,
                                         std::shared_ptr<StoreGeneration> generation);

}  // namespace velkor::biz
