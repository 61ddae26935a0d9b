// Result<T>: a value or an Error, over tl::expected.
#pragma once

#include <tl/expected.hpp>

#include "internal/pkg/core/error.hpp"

namespace velkor::core {

template <typename T = void>
using Result = tl::expected<T, Error>;

/// The failing side of a Result: `return core::Fail(err);`.
inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}

/// The text of a Result's error, or "" for success (for logs and tests).
template <typename T>
std::string ErrorText(const Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

}  // namespace velkor::core
