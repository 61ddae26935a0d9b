/*
 * Builds the store's typed errors as core::Error values, each carrying its own kind and the label
 * or field name as detail. The Is functions test only for that kind through core::Error::Is, so
 * callers branch on kind rather than on message text.
 */
#include "internal/ent/errors.hpp"

#include <fmt/format.h>

namespace velkor::ent {

core::Error NotFoundError(std::string_view label) {
  return core::Error(fmt::format("ent: {} not found", label), core::ErrorKind::kNotFound,
                     std::string(label));
}

core::Error NotSingularError(std::string_view label) {
  return core::Error(fmt::format("ent: {} not singular", label), core::ErrorKind::kNotSingular,
                     std::string(label));
}

// The wrapped error's message is reused unchanged as the text, so a validation error reads the
// same as its cause while adding the kind and field name.
core::Error ValidationError(std::string_view name, core::Error err) {
  std::string text = err.Message();
  return core::Error::Wrap(std::move(text), std::move(err), core::ErrorKind::kValidation,
                           std::string(name));
}

core::Error ConstraintError(std::string msg, core::Error wrap) {
  // `msg` is copied into the text here, before it is moved into the detail argument below.
  std::string text = "ent: constraint failed: " + msg;
  return core::Error::Wrap(std::move(text), std::move(wrap), core::ErrorKind::kConstraint,
                           std::move(msg));
}

bool IsNotFound(const core::Error& err) { return err.Is(core::ErrorKind::kNotFound); }
bool IsNotSingular(const core::Error& err) { return err.Is(core::ErrorKind::kNotSingular); }
bool IsValidationError(const core::Error& err) { return err.Is(core::ErrorKind::kValidation); }
bool IsConstraintError(const core::Error& err) { return err.Is(core::ErrorKind::kConstraint); }

}  // namespace velkor::ent
