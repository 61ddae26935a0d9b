// Transactions of the sqlite3 driver, each on one connection it holds until
// it ends.
#pragma once

#include <memory>

#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/entsql/driver.hpp"
#include "internal/pkg/entsql/sqlite_pool.hpp"

namespace velkor::entsql::internal {

/// Begins a transaction on the connection of `lease` (DEFERRED when
/// read-only, IMMEDIATE otherwise, see TxOptions). The transaction shares
/// the lease; it is rolled back if dropped unended. Errors: those of BEGIN.
core::Result<std::shared_ptr<Tx>> BeginTransaction(std::shared_ptr<Lease> lease,
                                                   const core::Context& ctx, const TxOptions& opts);

}  // namespace velkor::entsql::internal
