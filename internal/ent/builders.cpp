/*
 * Maps SQL-layer write errors onto the store's error kinds and builds the id column spec for the
 * write builders.
 */
#include "internal/ent/builders.hpp"

namespace velkor::ent::internal {

core::Error MapWriteError(core::Error err) {
  if (entsql::IsConstraintError(err)) {
    // The message is read before err is moved into the result as its cause.
    std::string msg = err.Message();
    return ConstraintError(std::move(msg), std::move(err));
  }
  return err;
}

core::Error MapUpdateError(core::Error err, const std::string& label) {
  if (entsql::IsNotFound(err)) return NotFoundError(label);
  return MapWriteError(std::move(err));
}

core::Error ValidatorError(const Table& t, const Column& c, const core::Error& err) {
  return ValidationError(
      c.name(), core::Error::Wrap(fmt::format("ent: validator failed for field \"{}.{}\": {}",
                                              t.type, c.name(), err.Message()),
                                  err));
}

entsql::FieldSpec IDSpec(const Table& t, entsql::Value id) {
  // The id's SQL type comes from the table's first column, so the id must be column 0.
  return {"id", SQLType(t.columns.front()), std::move(id)};
}

}  // namespace velkor::ent::internal
