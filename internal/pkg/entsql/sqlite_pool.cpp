#include "internal/pkg/entsql/sqlite_pool.hpp"

#include <chrono>

namespace velkor::entsql::internal {

core::Error ClosedError() { return core::Error("sql: database is closed"); }

core::Result<std::unique_ptr<Conn>> Pool::Acquire(const core::Context& ctx) {
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return core::Fail(ClosedError());
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    if (open_ < cfg_.options.max_open_conns) {
      ++open_;
      lock.unlock();
      auto c = Conn::Open(cfg_, ctx);
      if (!c) {
        lock.lock();
        --open_;
        cv_.notify_one();
      }
      return c;
    }
    if (auto e = ctx.Err()) return core::Fail(*e);
    // Wake up now and then to notice a cancelled context.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    cv_.wait_until(lock, until);
    if (auto e = ctx.Err()) return core::Fail(*e);
  }
}

void Pool::Release(std::unique_ptr<Conn> c) {
  c->RollbackIfOpen();
  std::unique_lock lock(mu_);
  if (closed_ || c->InTransaction() ||
      static_cast<int>(idle_.size()) >= cfg_.options.max_idle_conns) {
    --open_;
    lock.unlock();
    c.reset();
    cv_.notify_one();
    return;
  }
  idle_.push_back(std::move(c));
  lock.unlock();
  cv_.notify_one();
}

core::Result<void> Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return core::Fail(ClosedError());
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
  }
  cv_.notify_all();
  return {};
}

}  // namespace velkor::entsql::internal
