// Generic shapes of store middleware: hooks over mutators (saves) and
// interceptors over queriers (reads), with an optional traverse step.
// The store defines its own mutation and query types on these bases.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>

#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"

namespace velkor::entsql {

/// Base of the store's pending changes.
class Mutation {
 public:
  virtual ~Mutation() = default;
  /// The type's name, as type-mismatch messages show it.
  virtual std::string TypeName() const = 0;
};

/// Base of the store's query builders.
class QueryBase {
 public:
  virtual ~QueryBase() = default;
  virtual std::string TypeName() const = 0;
};

/// Mutate(ctx, mutation) -> value of any type. An empty Mutator is "unset".
class Mutator {
 public:
  using Fn = std::function<core::Result<std::any>(const core::Context&, Mutation&)>;
  Mutator() = default;
  explicit Mutator(Fn fn) : fn_(std::move(fn)) {}
  core::Result<std::any> Mutate(const core::Context& ctx, Mutation& m) const { return fn_(ctx, m); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

/// A hook wraps a mutator; an empty std::function is an unset hook.
using Hook = std::function<Mutator(Mutator)>;

/// Query(ctx, query) -> value of any type.
class Querier {
 public:
  using Fn = std::function<core::Result<std::any>(const core::Context&, QueryBase&)>;
  Querier() = default;
  explicit Querier(Fn fn) : fn_(std::move(fn)) {}
  core::Result<std::any> Query(const core::Context& ctx, QueryBase& q) const { return fn_(ctx, q); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

/// Wraps a querier. May also be a traverser (IsTraverser() true), whose
/// Traverse runs while a query is prepared. A null shared_ptr in a list is
/// an unset interceptor.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual Querier Intercept(Querier next) = 0;
  virtual bool IsTraverser() const { return false; }
  virtual core::Result<void> Traverse(const core::Context&, QueryBase&) { return {}; }
};
using InterceptorPtr = std::shared_ptr<Interceptor>;

/// An interceptor from a function.
InterceptorPtr InterceptFunc(std::function<Querier(Querier)> fn);
/// A traverser from a function (its Intercept passes the querier through).
InterceptorPtr TraverseFunc(std::function<core::Result<void>(const core::Context&, QueryBase&)> fn);

}  // namespace velkor::entsql
