/*
 * Transactions run on one leased pool connection. BeginTransaction runs BEGIN on that connection,
 * then wraps the shared Lease in an SqliteTx. Exec, Query and QueryEach forward to the connection
 * until Commit, Rollback or destruction moves the lease out. The connection goes back through
 * Pool::Release once the last holder of the lease drops it.
 */
#include "internal/pkg/entsql/sqlite_tx.hpp"

namespace velkor::entsql::internal {
namespace {

core::Error TxDoneError() {
  return core::Error("sql: transaction has already been committed or rolled back");
}

class SqliteTx final : public Tx {
 public:
  explicit SqliteTx(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
  ~SqliteTx() override {
    // A transaction dropped without ending is rolled back here. A destructor cannot report a
    // result, so it is discarded.
    if (lease_) (void)End("ROLLBACK");
  }

  core::Result<ExecResult> Exec(const core::Context& ctx, std::string_view query,
                                const Args& args) override {
    // Once End has run, lease_ is null, so every later call fails with TxDoneError.
    if (!lease_) return core::Fail(TxDoneError());
    return lease_->conn->Exec(ctx, query, args);
  }
  core::Result<Rows> Query(const core::Context& ctx, std::string_view query,
                           const Args& args) override {
    if (!lease_) return core::Fail(TxDoneError());
    return lease_->conn->Query(ctx, query, args);
  }
  core::Result<void> QueryEach(const core::Context& ctx, std::string_view query, const Args& args,
                               RowReceiver& receiver) override {
    if (!lease_) return core::Fail(TxDoneError());
    return lease_->conn->QueryEach(ctx, query, args, receiver);
  }
  core::Result<void> Commit() override { return End("COMMIT"); }
  core::Result<void> Rollback() override { return End("ROLLBACK"); }

 private:
  // Ends the transaction once; the lease goes back with it, and a failed
  // COMMIT still leaves the connection out of the transaction.
  core::Result<void> End(const char* sql) {
    if (!lease_) return core::Fail(TxDoneError());
    // The lease is moved out before COMMIT runs. A second Commit or Rollback then fails with
    // TxDoneError even when this one fails. The local lease is dropped on return, which gives up
    // this transaction's share of the connection.
    auto lease = std::move(lease_);
    auto r = lease->conn->Exec(core::Context::Background(), sql, {});
    if (!r) {
      // After a failed COMMIT, this rolls the connection out of the transaction. Otherwise
      // Pool::Release would find it still InTransaction and close it instead of keeping it idle.
      lease->conn->RollbackIfOpen();
      return core::Fail(r.error());
    }
    return {};
  }

  std::shared_ptr<Lease> lease_;
};

}  // namespace

core::Result<std::shared_ptr<Tx>> BeginTransaction(std::shared_ptr<Lease> lease,
                                                   const core::Context& ctx,
                                                   const TxOptions& opts) {
  // A plain BEGIN is SQLite's deferred kind, which takes no write lock until the first write.
  // IMMEDIATE takes the write lock at the start.
  const char* begin = opts.read_only ? "BEGIN" : "BEGIN IMMEDIATE";
  // When BEGIN fails, no SqliteTx is made, and this function's copy of the lease is dropped on
  // return.
  if (auto r = lease->conn->Exec(ctx, begin, {}); !r) return core::Fail(r.error());
  return std::shared_ptr<Tx>(std::make_shared<SqliteTx>(std::move(lease)));
}

}  // namespace velkor::entsql::internal
