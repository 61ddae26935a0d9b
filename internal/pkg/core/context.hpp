// The call context handed down every call chain: cancellation, a deadline and
// per-request values; a derived context ends no later than its parent.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/pkg/core/error.hpp"

namespace velkor::core {

/// A cheap, copyable handle. Derived contexts see their parent's cancellation
/// and deadline; cancelling a child never reaches the parent. Thread-safe.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  /// The root: never cancelled, no deadline, no values.
  static Context Background();

  /// A child that Cancel() (or the parent's cancellation) ends.
  Context WithCancel() const;
  /// A child that ends at `deadline` (the earlier of it and the parent's).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  /// A child that carries `value` under `key` (shadowing the parent's).
  Context WithValue(std::string key, std::any value) const;

  /// Ends this context and every context derived from it. Idempotent.
  void Cancel() const;

  /// No error while live; "context canceled" (kCanceled) or "context deadline
  /// exceeded" (kDeadlineExceeded) once ended.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  /// The effective deadline, if any.
  std::optional<Clock::time_point> Deadline() const;
  /// The value under `key` here or in an ancestor, or nullptr.
  const std::any* Value(const std::string& key) const;

  /// Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;

  /// Runs `fn` once when the context is cancelled (at once if it already
  /// is). Deadlines do not trigger it; poll Err() or use WaitFor for those.
  /// The returned handle unregisters `fn` when destroyed.
  std::shared_ptr<void> OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velkor::core
