// A clock that always reads the same time, for the scheduler's benchmarks.
#pragma once

#include <utility>

#include "internal/biz/scheduler.hpp"

namespace velkor::biz {

/// Hands out `t` on every reading; thread-safe (immutable).
class FixedClock final : public Clock {
 public:
  explicit FixedClock(core::Time t) : t_(std::move(t)) {}
  core::Time Now() const override { return t_; }

 private:
  core::Time t_;
};

}  // namespace velkor::biz
