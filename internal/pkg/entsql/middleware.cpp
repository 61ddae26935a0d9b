/*
 * Turns plain functions into interceptors. InterceptFunc's result applies its function to the next
 * querier to build the wrapping querier. TraverseFunc's result reports itself as a traverser, runs
 * its function on Traverse, and hands the next querier back untouched. Each is returned as a
 * shared pointer that owns its function.
 */
#include "internal/pkg/entsql/middleware.hpp"

namespace velkor::entsql {
namespace {

class FuncInterceptor final : public Interceptor {
 public:
  explicit FuncInterceptor(std::function<Querier(Querier)> fn) : fn_(std::move(fn)) {}
  Querier Intercept(Querier next) override { return fn_(std::move(next)); }

 private:
  std::function<Querier(Querier)> fn_;
};

class FuncTraverser final : public Interceptor {
 public:
  explicit FuncTraverser(std::function<core::Result<void>(const core::Context&, QueryBase&)> fn)
      : fn_(std::move(fn)) {}
  // Passing next through unchanged means that putting this traverser in an interceptor chain
  // alters no reads.
  Querier Intercept(Querier next) override { return next; }
  bool IsTraverser() const override { return true; }
  core::Result<void> Traverse(const core::Context& ctx, QueryBase& q) override {
    return fn_(ctx, q);
  }

 private:
  std::function<core::Result<void>(const core::Context&, QueryBase&)> fn_;
};

}  // namespace

InterceptorPtr InterceptFunc(std::function<Querier(Querier)> fn) {
  return std::make_shared<FuncInterceptor>(std::move(fn));
}

InterceptorPtr TraverseFunc(
    std::function<core::Result<void>(const core::Context&, QueryBase&)> fn) {
  return std::make_shared<FuncTraverser>(std::move(fn));
}

}  // namespace velkor::entsql
