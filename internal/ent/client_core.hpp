// The client logic shared by every record type: the client of one record
// type, and the store client over all of them that the generated Client
// gives one named member per record type.
#pragma once

#include <fmt/format.h>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "internal/ent/builders.hpp"
#include "internal/ent/migrate/migrate.hpp"
#include "internal/ent/mutation.hpp"
#include "internal/ent/query.hpp"
#include "internal/ent/tx.hpp"
#include "internal/pkg/entsql/driver.hpp"

namespace velkor::ent::internal {

/// The client of one record type.
template <typename T>
class RecordClient {
 public:
  using Record = typename T::Record;
  using IdType = typename T::ID;
  using MutationType = typename T::Mutation;

  explicit RecordClient(ConfigRef config) : config_(std::move(config)) {}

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

  std::vector<Hook> Hooks() const { return config_->hooks->lists[T::kIndex]; }
  std::vector<InterceptorPtr> Interceptors() const { return config_->inters->lists[T::kIndex]; }
  /// Registers hooks for this record type (before the store is shared).
  template <typename... H>
  void Use(H&&... hooks) {
    (config_->hooks->lists[T::kIndex].push_back(Hook(std::forward<H>(hooks))), ...);
  }
  template <typename... I>
  void Intercept(I&&... inters) {
    (config_->inters->lists[T::kIndex].push_back(InterceptorPtr(std::forward<I>(inters))), ...);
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

  const Config& config() const { return *config_; }

 private:
  ConfigRef config_;
};

/// The record types of the store, in the schema's order.
template <typename... Ts>
struct RecordList {};

/// Mutate of the store client: the change runs on the client of its record
/// type, found by its dynamic type among `Ts`.
template <typename T, typename... Ts>
core::Result<std::any> MutateAny(const ConfigRef& config, const core::Context& ctx,
                                 ent::Mutation& m) {
  if (auto* typed = dynamic_cast<typename T::Mutation*>(&m)) {
    return RecordClient<T>(config).Mutate(ctx, *typed);
  }
  if constexpr (sizeof...(Ts) > 0) {
    return MutateAny<Ts...>(config, ctx, m);
  } else {
    return core::Fail("ent: unknown mutation type " + m.TypeName());
  }
}

/// The configuration of NewClient: default log, fresh hook and interceptor
/// lists, the options applied in order, the debug driver when asked.
Config NewConfig(const std::vector<Option>& options);
/// A copy of `config` whose driver logs every statement.
Config DebugConfig(const Config& config);

template <typename C, typename X, typename L>
class ClientCore;

/// What the store client does over the record types `Ts`; `C` is the
/// generated Client (which adds one named RecordClient per record type on
/// `ref_`) and `X` its transaction. Shared by every task; nothing in it
/// changes after construction but the hook and interceptor lists. The
/// configuration lives on the heap, shared by copies of the client, so that
/// what the client made keeps referring to it when the client is moved;
/// builders and records borrow it (see ConfigRef) unless the client was
/// made with ShareConfig.
template <typename C, typename X, typename... Ts>
class ClientCore<C, X, RecordList<Ts...>> {
 protected:
  std::shared_ptr<const Config> config_;
  ConfigRef ref_;

 public:
  explicit ClientCore(Config config) : ClientCore(std::move(config), false) {}
  ClientCore(Config config, ShareConfig) : ClientCore(std::move(config), true) {}

  migrate::Schema Schema;

  const Config& config() const { return *config_; }
  /// Closes the driver (the database handle and its connections).
  core::Result<void> Close() { return config_->driver->Close(); }
  /// Registers hooks for every record type.
  template <typename... H>
  void Use(const H&... hooks) {
    (RecordClient<Ts>(ref_).Use(hooks...), ...);
  }
  /// Registers interceptors for every record type.
  template <typename... I>
  void Intercept(const I&... inters) {
    (RecordClient<Ts>(ref_).Intercept(inters...), ...);
  }
  /// Runs a pending change of any record type: "ent: unknown mutation type
  /// <the change's type name>" for a change of none of them.
  core::Result<std::any> Mutate(const core::Context& ctx, ent::Mutation& m) const {
    return MutateAny<Ts...>(ref_, ctx, m);
  }
  /// A client whose driver logs every statement (itself when debugging).
  C Debug() const {
    return config_->debug ? static_cast<const C&>(*this) : C(DebugConfig(*config_), ShareConfig{});
  }
  core::Result<std::unique_ptr<X>> Tx(const core::Context& ctx) const {
    return BeginTx(ctx, entsql::TxOptions{});
  }
  /// A transaction with its own per-record clients; errors as BeginTxConfig.
  core::Result<std::unique_ptr<X>> BeginTx(const core::Context& ctx,
                                           const entsql::TxOptions& opts) const {
    auto config = BeginTxConfig(ctx, *config_, opts);
    if (!config) return core::Fail(config.error());
    return std::make_unique<X>(std::move(*config), ctx);
  }

 private:
  ClientCore(Config config, bool share)
      : config_(std::make_shared<const Config>(std::move(config))),
        ref_(OwnerRef(config_, share)),
        Schema(config_->driver) {}
};

/// Record::Unwrap: the record's configuration moves off the transaction
/// (to a copy of its own on the transaction's base driver).
template <typename R>
R& UnwrapRecord(R& r, const std::string& type) {
  auto* tx = TxDriverOf(*r.config_);
  if (tx == nullptr) throw std::logic_error("ent: " + type + " is not a transactional entity");
  auto config = std::make_shared<Config>(*r.config_);
  config->driver = tx->driver();
  r.config_ = ConfigRef(std::shared_ptr<const Config>(std::move(config)));
  return r;
}

}  // namespace velkor::ent::internal
