/*
 * Starts transactions on a configuration and ends them through hook chains. BeginTxConfig copies
 * the configuration with its driver swapped for a TxDriver over the new database transaction.
 * TxCore keeps that configuration, and its Commit and Rollback run the registered hooks around the
 * underlying transaction's own Commit or Rollback, since the TxDriver's versions do nothing.
 */
#include "internal/ent/tx.hpp"

#include <utility>

#include "internal/ent/client.hpp"

namespace velkor::ent::internal {
namespace {

// Wraps `base` in `hooks` so that the first registered runs outermost.
core::Result<void> RunChain(const core::Context& ctx, ent::Tx& tx,
                            const std::vector<CommitHook>& hooks, Committer base) {
  Committer chain = std::move(base);
  // Wrapping from the last hook to the first leaves the first registered outermost: with hooks A
  // then B, the chain is A(B(base)).
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) chain = (*it)(chain);
  return chain(ctx, tx);
}

}  // namespace

core::Result<Config> BeginTxConfig(const core::Context& ctx, const Config& config,
                                   const entsql::TxOptions& opts) {
  // A configuration whose driver is already a TxDriver is refused, so transactions never nest.
  if (TxDriverOf(config) != nullptr) {
    return core::Fail("ent: cannot start a transaction within a transaction");
  }
  auto tx = config.driver->BeginTx(ctx, opts);
  if (!tx) return core::Fail(core::Error::WithPrefix("ent: starting a transaction: ", tx.error()));
  Config c = config;
  c.driver = std::make_shared<TxDriver>(config.driver, std::move(*tx));
  return c;
}

ConfigRef OwnerRef(const std::shared_ptr<const Config>& config, bool share) {
  // A transaction's configuration is always shared, so that what it made may outlive it; a
  // client's is borrowed unless share is set.
  if (share || TxDriverOf(*config) != nullptr) return ConfigRef(config);
  return ConfigRef(*config);
}

TxCore::TxCore(Config config, core::Context ctx)
    : config_(std::make_shared<const Config>(std::move(config))),
      ref_(OwnerRef(config_)),
      ctx_(std::move(ctx)) {}

TxCore::~TxCore() = default;

core::Result<std::unique_ptr<ent::Tx>> TxCore::FromConfig(const Config& config) {
  if (TxDriverOf(config) == nullptr) {
    return core::Fail("ent: mutation is not running in a transaction");
  }
  return std::make_unique<ent::Tx>(config, core::Context::Background());
}

core::Result<void> TxCore::Commit() {
  TxDriver* d = TxDriverOf(*config_);
  // The hooks are copied under the driver's lock before the chain runs, so a hook added during
  // this commit does not join the chain.
  return RunChain(ctx_, static_cast<ent::Tx&>(*this), d->CommitHooks(),
                  [d](const core::Context&, ent::Tx&) { return d->tx()->Commit(); });
}

core::Result<void> TxCore::Rollback() {
  TxDriver* d = TxDriverOf(*config_);
  return RunChain(ctx_, static_cast<ent::Tx&>(*this), d->RollbackHooks(),
                  [d](const core::Context&, ent::Tx&) { return d->tx()->Rollback(); });
}

void TxCore::OnCommit(CommitHook hook) { TxDriverOf(*config_)->OnCommit(std::move(hook)); }

void TxCore::OnRollback(RollbackHook hook) { TxDriverOf(*config_)->OnRollback(std::move(hook)); }

ent::Client& TxCore::Client() {
  // call_once makes the client on the first call only, even when callers race.
  std::call_once(client_once_, [this] { client_ = std::make_unique<ent::Client>(*config_); });
  return *client_;
}

}  // namespace velkor::ent::internal
