/*
 * Builds error values and walks their cause chains; Wrap keeps the cause behind a shared pointer,
 * so copies of a wrapped error share one chain, and Find checks this error first, then each cause
 * in turn.
 */
#include "internal/pkg/core/error.hpp"

namespace velkor::core {

Error::Error(std::string message, ErrorKind kind, std::string detail)
    : message_(std::move(message)), kind_(kind), detail_(std::move(detail)) {}

Error Error::Wrap(std::string message, Error cause, ErrorKind kind, std::string detail) {
  Error e(std::move(message), kind, std::move(detail));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithPrefix(std::string_view prefix, Error cause) {
  std::string message(prefix);
  message += cause.Message();
  return Wrap(std::move(message), std::move(cause));
}

const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

}  // namespace velkor::core
