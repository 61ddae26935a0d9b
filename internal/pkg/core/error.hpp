// The one error type of the program: a message, a typed kind and the wrapped
// cause, so that "is there a not-found error anywhere along this chain" is one
// call along the chain of causes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velkor::core {

/// What kind of failure an error is; callers branch on kinds, never on texts.
enum class ErrorKind {
  kGeneric,
  kNotFound,          // the store's not-found error; Detail() is the label
  kNotSingular,       // the store's not-singular error; Detail() is the label
  kValidation,        // the store's validation error; Detail() is the field
  kConstraint,        // the store's constraint error; Detail() is the db text
  kCanceled,          // the call context was cancelled
  kDeadlineExceeded,  // the call context's deadline passed
  kPermissionDenied,
  kInvalidArgument,
  kUnavailable,
};

/// An immutable error value. Copies share the cause chain.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric,
                 std::string detail = {});

  /// An error with its own text that wraps `cause`: the cause
  /// stays reachable through Cause(), Is() and Find().
  static Error Wrap(std::string message, Error cause, ErrorKind kind = ErrorKind::kGeneric,
                    std::string detail = {});
  /// Shorthand for Wrap(prefix + cause.Message(), cause).
  static Error WithPrefix(std::string_view prefix, Error cause);

  /// The whole text, the causes' included.
  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  /// Kind-specific datum: the record label, the field name, the db message.
  const std::string& Detail() const { return detail_; }
  /// The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  /// True when this error or any error along its chain has `kind`.
  bool Is(ErrorKind kind) const { return Find(kind) != nullptr; }
  /// The first error along the chain (this one included) of `kind`.
  const Error* Find(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::string detail_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace velkor::core
