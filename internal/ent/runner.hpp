// The generic runners through which every save (WithHooks) and every read
// (WithInterceptors, ScanWithInterceptors) passes, and the query context
// that the reading steps stamp with their operation name.
#pragma once

#include <fmt/format.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ent/config.hpp"
#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"

namespace velkor::ent::internal {

/// The runtime's per-query record.
struct QueryContext {
  std::string op;    // "All", "Only", ... (stamped by the outermost read)
  std::string type;  // "Schedule"
  std::optional<bool> unique;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::vector<std::string> fields;
};

/// The query context carried by `ctx`, or nullptr.
const QueryContext* QueryContextFrom(const core::Context& ctx);
/// setContextOp: when `ctx` carries no query context, names `qc` after `op`
/// and returns a context that carries it; otherwise returns `ctx` unchanged.
core::Context SetContextOp(const core::Context& ctx, const std::shared_ptr<QueryContext>& qc,
                           std::string_view op);

/// A printable name of the type held by `v`, as error texts name types.
std::string AnyTypeName(const std::any& v);
template <typename R>
std::string TypeNameOf();

/// Wraps `base` in `hooks`, the first hook outermost; an unset hook fails
/// ("ent: uninitialized hook ...") before any mutator runs.
core::Result<Mutator> WrapHooks(Mutator base, const std::vector<Hook>& hooks);

/// withHooks: runs `step` directly without hooks; otherwise through the
/// hook chain (the first hook outermost) over a base mutator that copies
/// the change it is handed over `mutation` and runs the step.
template <typename R, typename M, typename Step>
core::Result<R> WithHooks(const core::Context& ctx, Step&& step, M& mutation,
                          const std::vector<Hook>& hooks) {
  if (hooks.empty()) return step(ctx);
  Mutator mutator([&](const core::Context& c, entsql::Mutation& m) -> core::Result<std::any> {
    auto* typed = dynamic_cast<M*>(&m);
    if (typed == nullptr) return core::Fail("unexpected mutation type " + m.TypeName());
    if (typed != &mutation) mutation = *typed;
    auto r = step(c);
    if (!r) return core::Fail(r.error());
    return std::any(std::move(*r));
  });
  auto chain = WrapHooks(std::move(mutator), hooks);
  if (!chain) return core::Fail(chain.error());
  auto v = chain->Mutate(ctx, mutation);
  if (!v) return core::Fail(v.error());
  auto* out = std::any_cast<R>(&*v);
  if (out == nullptr) {
    return core::Fail(fmt::format("unexpected node type {} returned from {}", AnyTypeName(*v),
                                  mutation.TypeName()));
  }
  return std::move(*out);
}

/// withInterceptors: calls the querier directly without interceptors;
/// otherwise through the chain (the first interceptor outermost).
template <typename R, typename Q>
core::Result<R> WithInterceptors(const core::Context& ctx, Q& query, const Querier& querier,
                                 const std::vector<InterceptorPtr>& inters) {
  Querier chain = querier;
  for (auto it = inters.rbegin(); it != inters.rend(); ++it) chain = (*it)->Intercept(chain);
  auto v = chain.Query(ctx, query);
  if (!v) return core::Fail(v.error());
  auto* out = std::any_cast<R>(&*v);
  if (out == nullptr) {
    return core::Fail(fmt::format("unexpected type {} returned from {}. expected type: {}",
                                  AnyTypeName(*v), query.TypeName(), TypeNameOf<R>()));
  }
  return std::move(*out);
}

/// scanWithInterceptors: runs `scan` (the selection's SQL scan of a query of
/// type Q into `dest`) through the interceptor chain and copies the chain's
/// result back into `dest`.
template <typename Q, typename D, typename Scan>
core::Result<void> ScanWithInterceptors(const core::Context& ctx, Q& root, Scan&& scan,
                                        const std::vector<InterceptorPtr>& inters, D& dest) {
  if (inters.empty()) return scan(ctx, root, dest);
  Querier chain([&](const core::Context& c, entsql::QueryBase& q) -> core::Result<std::any> {
    auto* typed = dynamic_cast<Q*>(&q);
    if (typed == nullptr) return core::Fail("unexpected query type " + q.TypeName());
    auto r = scan(c, *typed, dest);
    if (!r) return core::Fail(r.error());
    return std::any(dest);
  });
  for (auto it = inters.rbegin(); it != inters.rend(); ++it) chain = (*it)->Intercept(chain);
  auto v = chain.Query(ctx, root);
  if (!v) return core::Fail(v.error());
  if (!v->has_value()) return {};
  if (auto* p = std::any_cast<D*>(&*v)) {
    if (*p != nullptr && *p != &dest) dest = **p;
  } else if (auto* d = std::any_cast<D>(&*v)) {
    dest = std::move(*d);
  }
  return {};
}

}  // namespace velkor::ent::internal

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace velkor::ent::internal {

std::string Demangle(const char* name);

template <typename R>
std::string TypeNameOf() {
  return Demangle(typeid(R).name());
}

}  // namespace velkor::ent::internal
