// The store configuration that every client, builder, record and pending
// change refers to, and the shapes of the store's middleware: hooks around
// saves, interceptors around queries.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ent/schema/schema.hpp"
#include "internal/ent/value.hpp"
#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/entsql/builder.hpp"
#include "internal/pkg/entsql/driver.hpp"
#include "internal/pkg/entsql/middleware.hpp"

namespace velkor::ent {

/// Operation kinds of a pending change, numbered as the runtime numbers them.
enum class Op : std::uint32_t {
  kCreate = 1,
  kUpdate = 2,
  kUpdateOne = 4,
  kDelete = 8,
  kDeleteOne = 16,
};
/// "OpCreate", "OpUpdate", "OpUpdateOne", "OpDelete", "OpDeleteOne".
std::string OpName(Op op);

/// The generic, name-based interface of every pending change (what hooks
/// see through entsql::Mutation).
class Mutation : public entsql::Mutation {
 public:
  virtual ent::Op Op() const = 0;
  virtual void SetOp(ent::Op op) = 0;
  /// The record type name, "Schedule".
  virtual std::string Type() const = 0;
  virtual std::vector<std::string> Fields() const = 0;
  virtual std::pair<Value, bool> Field(std::string_view name) const = 0;
  virtual core::Result<Value> OldField(const core::Context& ctx, std::string_view name) = 0;
  virtual core::Result<void> SetField(std::string_view name, Value value) = 0;
  virtual std::vector<std::string> AddedFields() const = 0;
  virtual std::pair<Value, bool> AddedField(std::string_view name) const = 0;
  virtual core::Result<void> AddField(std::string_view name, Value value) = 0;
  virtual std::vector<std::string> ClearedFields() const = 0;
  virtual bool FieldCleared(std::string_view name) const = 0;
  virtual core::Result<void> ClearField(std::string_view name) = 0;
  virtual core::Result<void> ResetField(std::string_view name) = 0;
  // The records have no edges: these answer empty lists, false or errors.
  std::vector<std::string> AddedEdges() const { return {}; }
  std::vector<std::string> RemovedEdges() const { return {}; }
  std::vector<std::string> ClearedEdges() const { return {}; }
  std::vector<Value> AddedIDs(std::string_view) const { return {}; }
  std::vector<Value> RemovedIDs(std::string_view) const { return {}; }
  bool EdgeCleared(std::string_view) const { return false; }
  core::Result<void> ClearEdge(std::string_view name) const;
  core::Result<void> ResetEdge(std::string_view name) const;
};

using entsql::Hook;
using entsql::InterceptorPtr;
using entsql::Mutator;
using entsql::Querier;

/// Registered hooks and interceptors, one list per record type of the schema
/// (indexed by the record's place in it); shared by every copy of a
/// configuration.
struct HookLists {
  std::vector<std::vector<Hook>> lists = std::vector<std::vector<Hook>>(schema::Records().size());
};
struct InterLists {
  std::vector<std::vector<InterceptorPtr>> lists =
      std::vector<std::vector<InterceptorPtr>>(schema::Records().size());
};

/// The store configuration (the hook and interceptor lists and the driver
/// are shared by its copies). A client or transaction owns one; what they
/// make refers to it through a ConfigRef.
struct Config {
  std::shared_ptr<entsql::Driver> driver;
  bool debug = false;
  std::function<void(const std::string&)> log;
  std::shared_ptr<HookLists> hooks;
  std::shared_ptr<InterLists> inters;
};

/// How builders, queries, records and pending changes refer to the
/// configuration of the client or transaction that made them. A client's is
/// borrowed: copying the reference touches no shared counter, which every
/// read does once per record, on every thread; it stays valid while the
/// client (or a copy of it) lives. A transaction's is shared, so that its
/// records may outlive it (see Unwrap). An empty reference reads as an empty
/// configuration (no driver).
class ConfigRef {
 public:
  ConfigRef() = default;
  /// Borrows `config`, which must outlive the reference and its copies.
  ConfigRef(const Config& config) : ptr_(&config) {}  // NOLINT: implicit by design
  ConfigRef(Config&&) = delete;
  /// Shares `config`.
  explicit ConfigRef(std::shared_ptr<const Config> config)
      : ptr_(config.get()), owner_(std::move(config)) {}

  const Config& operator*() const { return ptr_ != nullptr ? *ptr_ : Empty(); }
  const Config* operator->() const { return &**this; }

 private:
  static const Config& Empty();

  const Config* ptr_ = nullptr;
  std::shared_ptr<const Config> owner_;
};

/// Asks a client made on the fly (a debug client, a change's client) to
/// share its configuration with what it makes, which may outlive it.
struct ShareConfig {};

/// An option of NewClient/Open: changes a configuration.
using Option = std::function<void(Config&)>;
/// Sets the driver.
Option Driver(std::shared_ptr<entsql::Driver> driver);
/// Sets the debug flag (statements go to the log function).
Option Debug();
/// Sets the log function.
Option Log(std::function<void(const std::string&)> log);

}  // namespace velkor::ent
