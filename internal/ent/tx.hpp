// Transactions of the store: the driver that runs every statement on one
// database transaction, the commit and rollback middleware, and the
// transaction logic that the generated Tx gives its per-record clients.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/ent/config.hpp"
#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/entsql/driver.hpp"

namespace velkor::ent {

class Client;
class Tx;

/// Commit middleware: a committer ends the transaction; a hook wraps one.
using Committer = std::function<core::Result<void>(const core::Context&, Tx&)>;
using CommitFunc = Committer;
using CommitHook = std::function<Committer(Committer)>;
/// Rollback middleware, as for commit.
using Rollbacker = std::function<core::Result<void>(const core::Context&, Tx&)>;
using RollbackFunc = Rollbacker;
using RollbackHook = std::function<Rollbacker(Rollbacker)>;

namespace internal {

/// txDriver: runs every statement on the database transaction; its own
/// Commit, Rollback and Close do nothing (only those of Tx end it), and a
/// transaction asked of it is itself.
class TxDriver : public entsql::Driver,
                 public entsql::Tx,
                 public std::enable_shared_from_this<TxDriver> {
 public:
  TxDriver(std::shared_ptr<entsql::Driver> drv, std::shared_ptr<entsql::Tx> tx)
      : drv_(std::move(drv)), tx_(std::move(tx)) {}

  core::Result<entsql::ExecResult> Exec(const core::Context& ctx, std::string_view query,
                                        const entsql::Args& args) override {
    return tx_->Exec(ctx, query, args);
  }
  core::Result<entsql::Rows> Query(const core::Context& ctx, std::string_view query,
                                   const entsql::Args& args) override {
    return tx_->Query(ctx, query, args);
  }
  core::Result<void> QueryEach(const core::Context& ctx, std::string_view query,
                               const entsql::Args& args, entsql::RowReceiver& receiver) override {
    return tx_->QueryEach(ctx, query, args, receiver);
  }
  core::Result<std::shared_ptr<entsql::Tx>> BeginTx(const core::Context&,
                                                    const entsql::TxOptions&) override {
    return std::static_pointer_cast<entsql::Tx>(shared_from_this());
  }
  core::Result<void> Commit() override { return {}; }
  core::Result<void> Rollback() override { return {}; }
  core::Result<void> Close() override { return {}; }
  std::string Dialect() const override { return drv_->Dialect(); }

  const std::shared_ptr<entsql::Driver>& driver() const { return drv_; }
  const std::shared_ptr<entsql::Tx>& tx() const { return tx_; }

  void OnCommit(CommitHook hook) {
    std::lock_guard lock(mu_);
    on_commit_.push_back(std::move(hook));
  }
  void OnRollback(RollbackHook hook) {
    std::lock_guard lock(mu_);
    on_rollback_.push_back(std::move(hook));
  }
  std::vector<CommitHook> CommitHooks() {
    std::lock_guard lock(mu_);
    return on_commit_;
  }
  std::vector<RollbackHook> RollbackHooks() {
    std::lock_guard lock(mu_);
    return on_rollback_;
  }

 private:
  std::shared_ptr<entsql::Driver> drv_;
  std::shared_ptr<entsql::Tx> tx_;
  std::mutex mu_;
  std::vector<CommitHook> on_commit_;
  std::vector<RollbackHook> on_rollback_;
};

/// The transaction driver of `config`, or nullptr outside a transaction.
inline TxDriver* TxDriverOf(const Config& config) {
  return dynamic_cast<TxDriver*>(config.driver.get());
}

/// The reference through which the builders and records of the owner of
/// `config` (a client or transaction) refer to it: shared for a
/// transaction's configuration or when `share` asks for it, so that what the
/// owner made may outlive it, borrowed otherwise.
ConfigRef OwnerRef(const std::shared_ptr<const Config>& config, bool share = false);

/// Begins a transaction on `config`'s driver: "ent: cannot start a
/// transaction within a transaction", or the driver's error behind "ent:
/// starting a transaction: ".
core::Result<Config> BeginTxConfig(const core::Context& ctx, const Config& config,
                                   const entsql::TxOptions& opts);

/// What a transaction does besides holding its per-record clients (which the
/// generated Tx adds, one named member per record type, on `ref_`).
/// `config_` runs on the transaction's driver; one task uses a Tx at a time.
class TxCore {
 public:
  TxCore(Config config, core::Context ctx);
  TxCore(const TxCore&) = delete;
  TxCore& operator=(const TxCore&) = delete;
  ~TxCore();

  /// The transaction of a configuration bound to one, or "ent: mutation is
  /// not running in a transaction".
  static core::Result<std::unique_ptr<ent::Tx>> FromConfig(const Config& config);

  /// Commits through the commit hooks (the first registered outermost).
  core::Result<void> Commit();
  /// Rolls back through the rollback hooks (the first registered outermost).
  core::Result<void> Rollback();
  void OnCommit(CommitHook hook);
  void OnRollback(RollbackHook hook);
  /// The client of the transaction (made once).
  ent::Client& Client();
  const Config& config() const { return *config_; }

 protected:
  std::shared_ptr<const Config> config_;
  ConfigRef ref_;

 private:
  core::Context ctx_;
  std::once_flag client_once_;
  std::unique_ptr<ent::Client> client_;
};

}  // namespace internal
}  // namespace velkor::ent
