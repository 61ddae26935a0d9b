// The per-record client shared by every record type, the transaction driver
// and the commit/rollback middleware of transactions.
#pragma once

#include <fmt/format.h>

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "internal/ent/builders.hpp"
#include "internal/ent/mutation.hpp"
#include "internal/ent/query.hpp"
#include "internal/pkg/entsql/driver.hpp"

namespace velkor::ent {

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

/// The client of one record type.
template <typename T>
class RecordClient {
 public:
  using Record = typename T::Record;
  using IdType = typename T::ID;
  using MutationType = typename T::Mutation;

  explicit RecordClient(Config config) : config_(std::move(config)) {}

  /// A create builder (hooks as registered now).
  typename T::Create Create() const { return typename T::Create(config_, Hooks()); }
  CreateBulkBuilder<T> CreateBulk(std::vector<typename T::Create> builders) const {
    return CreateBulkBuilder<T>(config_, std::move(builders));
  }
  /// One create builder per element of `list`, handed with its index to
  /// `set`; a `list` that is not a range gives a bulk builder that fails.
  template <typename L, typename F>
  CreateBulkBuilder<T> MapCreateBulk(const L& list, F&& set) const {
    if constexpr (std::ranges::sized_range<L>) {
      std::vector<typename T::Create> builders;
      const std::size_t n = std::ranges::size(list);
      builders.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        builders.push_back(Create());
        set(builders.back(), i);
      }
      return CreateBulk(std::move(builders));
    } else {
      return CreateBulkBuilder<T>(
          config_, {},
          core::Error(
              fmt::format("calling to {}Client.MapCreateBulk with wrong type {}, need slice",
                          MutationType::table().type, TypeNameOf<L>())));
    }
  }
  typename T::Update Update() const {
    return typename T::Update(config_, Hooks(), MutationType(config_, ent::Op::kUpdate));
  }
  /// An update-one builder of `record`'s row; old values come from `record`.
  typename T::UpdateOne UpdateOne(const Record& record) const {
    MutationType m(config_, ent::Op::kUpdateOne);
    m.WithRecord(record);
    return typename T::UpdateOne(config_, Hooks(), std::move(m));
  }
  /// An update-one builder of the row with `id`.
  typename T::UpdateOne UpdateOneID(IdType id) const {
    MutationType m(config_, ent::Op::kUpdateOne);
    m.WithID(id);
    return typename T::UpdateOne(config_, Hooks(), std::move(m));
  }
  DeleteBuilder<T> Delete() const { return DeleteBuilder<T>(config_, Hooks()); }
  DeleteOneBuilder<T> DeleteOne(const Record& record) const { return DeleteOneID(record.ID); }
  /// A delete-one builder of the row with `id`: not-found when none went.
  DeleteOneBuilder<T> DeleteOneID(IdType id) const {
    DeleteBuilder<T> d = Delete();
    d.Mutation().Where(entsql::FieldEQ("id", IDValue(id)));
    d.Mutation().SetID(id);
    d.Mutation().SetOp(ent::Op::kDeleteOne);
    return DeleteOneBuilder<T>(std::move(d));
  }
  /// A query (interceptors as registered now).
  QueryBuilder<T> Query() const { return QueryBuilder<T>(config_, Interceptors()); }
  /// The row with `id`; not-found when none.
  core::Result<Record> Get(const core::Context& ctx, IdType id) const {
    return Query().Where(entsql::FieldEQ("id", IDValue(id))).Only(ctx);
  }
  Record GetX(const core::Context& ctx, IdType id) const { return ValueOrThrow(Get(ctx, id)); }

  std::vector<Hook> Hooks() const { return config_.hooks->lists[T::kIndex]; }
  std::vector<InterceptorPtr> Interceptors() const { return config_.inters->lists[T::kIndex]; }
  /// Registers hooks for this record type (before the store is shared).
  template <typename... H>
  void Use(H&&... hooks) {
    (config_.hooks->lists[T::kIndex].push_back(Hook(std::forward<H>(hooks))), ...);
  }
  template <typename... I>
  void Intercept(I&&... inters) {
    (config_.inters->lists[T::kIndex].push_back(InterceptorPtr(std::forward<I>(inters))), ...);
  }

  /// mutate: runs the change by its kind (the record, or a count).
  core::Result<std::any> Mutate(const core::Context& ctx, MutationType& m) const {
    auto to_any = [](auto r) -> core::Result<std::any> {
      if (!r) return core::Fail(r.error());
      return std::any(std::move(*r));
    };
    switch (m.Op()) {
      case ent::Op::kCreate: {
        typename T::Create b(config_, Hooks());
        b.Mutation() = m;
        return to_any(b.Save(ctx));
      }
      case ent::Op::kUpdate:
        return to_any(typename T::Update(config_, Hooks(), m).Save(ctx));
      case ent::Op::kUpdateOne:
        return to_any(typename T::UpdateOne(config_, Hooks(), m).Save(ctx));
      case ent::Op::kDelete:
      case ent::Op::kDeleteOne: {
        DeleteBuilder<T> d(config_, Hooks());
        d.Mutation() = m;
        return to_any(d.Exec(ctx));
      }
    }
    return core::Fail(fmt::format("ent: unknown {} mutation op: {}", MutationType::table().type,
                                  Quote(OpName(m.Op()))));
  }

  const Config& config() const { return config_; }

 private:
  Config config_;
};

/// The configuration of NewClient: default log, fresh hook and interceptor
/// lists, the options applied in order, the debug driver when asked.
Config NewConfig(const std::vector<Option>& options);
/// A copy of `config` whose driver logs every statement.
Config DebugConfig(const Config& config);
/// Begins a transaction on `config`'s driver: "ent: cannot start a
/// transaction within a transaction", "ent: starting a transaction: %w".
core::Result<Config> BeginTxConfig(const core::Context& ctx, const Config& config,
                                   const entsql::TxOptions& opts);
/// Runs the commit (or rollback) chain of the transaction over `base`.
core::Result<void> RunTxChain(const core::Context& ctx, Tx& tx,
                              const std::vector<CommitHook>& hooks, Committer base);

/// Record::Unwrap: the record's configuration moves off the transaction.
template <typename R>
R& UnwrapRecord(R& r, const std::string& type) {
  auto* tx = TxDriverOf(r.config_);
  if (tx == nullptr) throw std::logic_error("ent: " + type + " is not a transactional entity");
  r.config_.driver = tx->driver();
  return r;
}

}  // namespace internal
}  // namespace velkor::ent
