/*
 * Gives the op kinds their names and supplies Mutation's default edge answers, the shared empty
 * configuration that an empty ConfigRef reads, and the three option makers that NewClient and Open
 * apply to a Config.
 */
#include "internal/ent/config.hpp"

#include <fmt/format.h>

namespace velkor::ent {

std::string OpName(Op op) {
  switch (op) {
    case Op::kCreate:
      return "OpCreate";
    case Op::kUpdate:
      return "OpUpdate";
    case Op::kUpdateOne:
      return "OpUpdateOne";
    case Op::kDelete:
      return "OpDelete";
    case Op::kDeleteOne:
      return "OpDeleteOne";
  }
  // Any value outside the five kinds prints as its number, so 64 gives Op(64).
  return fmt::format("Op({})", static_cast<std::uint32_t>(op));
}

core::Result<void> Mutation::ClearEdge(std::string_view name) const {
  return core::Fail(fmt::format("unknown {} unique edge {}", Type(), name));
}
core::Result<void> Mutation::ResetEdge(std::string_view name) const {
  return core::Fail(fmt::format("unknown {} edge {}", Type(), name));
}

const Config& ConfigRef::Empty() {
  // Built once on first use; every empty ConfigRef reads this one object.
  static const Config kEmpty;
  return kEmpty;
}

Option Driver(std::shared_ptr<entsql::Driver> driver) {
  return [driver = std::move(driver)](Config& c) { c.driver = driver; };
}
Option Debug() {
  return [](Config& c) { c.debug = true; };
}
Option Log(std::function<void(const std::string&)> log) {
  return [log = std::move(log)](Config& c) { c.log = log; };
}

}  // namespace velkor::ent
