/*
 * Keeps a per-query QueryContext in a core::Context under a fixed key, wraps mutation hooks around
 * a base mutator, and names the dynamic type of std::any values for messages.
 */
#include "internal/ent/runner.hpp"

namespace velkor::ent::internal {
namespace {
constexpr char kQueryContextKey[] = "ent.query_context";
}  // namespace

// Null when the key is absent or holds anything other than a shared_ptr<QueryContext>.
const QueryContext* QueryContextFrom(const core::Context& ctx) {
  const std::any* v = ctx.Value(kQueryContextKey);
  if (v == nullptr) return nullptr;
  auto* qc = std::any_cast<std::shared_ptr<QueryContext>>(v);
  return qc == nullptr ? nullptr : qc->get();
}

core::Context SetContextOp(const core::Context& ctx, const std::shared_ptr<QueryContext>& qc,
                           std::string_view op) {
  // The first operation set wins, and qc is left untouched.
  if (QueryContextFrom(ctx) != nullptr) return ctx;
  qc->op = std::string(op);
  return ctx.WithValue(kQueryContextKey, qc);
}

core::Result<Mutator> WrapHooks(Mutator base, const std::vector<Hook>& hooks) {
  // Wrapping from the last hook back makes hooks[0] the outermost, so it runs first; one empty
  // hook fails the whole chain.
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    if (!*it) return core::Fail("ent: uninitialized hook (forgotten import ent/runtime?)");
    base = (*it)(base);
  }
  return base;
}

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, which is freed below; on failure the mangled name is
  // returned as is.
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (out == nullptr) return name;
  std::string text(out);
  std::free(out);
  return text;
}

std::string AnyTypeName(const std::any& v) {
  if (!v.has_value()) return "<nil>";
  if (v.type() == typeid(std::int64_t)) return "int";
  if (v.type() == typeid(std::string)) return "string";
  return Demangle(v.type().name());
}

}  // namespace velkor::ent::internal
