// The store's typed errors, as core::Error values of their own kinds, and
// the exception that the raising X twins throw.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/pkg/core/result.hpp"

namespace velkor::ent {

/// "ent: <label> not found"; kind kNotFound, Detail() the label.
core::Error NotFoundError(std::string_view label);
/// "ent: <label> not singular"; kind kNotSingular, Detail() the label.
core::Error NotSingularError(std::string_view label);
/// The text of `err`, wrapping it; kind kValidation, Detail() the field name.
core::Error ValidationError(std::string_view name, core::Error err);
/// "ent: constraint failed: <msg>" wrapping `wrap`; kind kConstraint,
/// Detail() the message.
core::Error ConstraintError(std::string msg, core::Error wrap);

/// True when the error or any error along its chain is a not-found error.
bool IsNotFound(const core::Error& err);
template <typename T>
bool IsNotFound(const core::Result<T>& r) {
  return !r && IsNotFound(r.error());
}
bool IsNotSingular(const core::Error& err);
bool IsValidationError(const core::Error& err);
bool IsConstraintError(const core::Error& err);

/// Raised by the X twins (SaveX, AllX, ...): carries the store error.
class StoreException : public std::runtime_error {
 public:
  explicit StoreException(core::Error error)
      : std::runtime_error(error.Message()), error_(std::move(error)) {}
  const core::Error& error() const { return error_; }

 private:
  core::Error error_;
};

/// The value of `r`, or a StoreException carrying its error.
template <typename T>
T ValueOrThrow(core::Result<T> r) {
  if (!r) throw StoreException(std::move(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace velkor::ent
