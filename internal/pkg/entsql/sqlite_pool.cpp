#include "internal/pkg/entsql/sqlite_pool.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace velkor::entsql::internal {
namespace {

// The slot at which this thread starts looking: the one it last took a
// connection from (any pool), first a spread of the thread's id.
std::size_t& StartSlot() {
  thread_local std::size_t start = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return start;
}

}  // namespace

core::Error ClosedError() { return core::Error("sql: database is closed"); }

Pool::Pool(DataSourceConfig cfg)
    : cfg_(std::move(cfg)),
      slot_count_(static_cast<std::size_t>(
          std::clamp(cfg_.options.max_idle_conns, 0, cfg_.options.max_open_conns))),
      slots_(std::make_unique<Slot[]>(slot_count_)) {}

Pool::~Pool() {
  for (std::size_t i = 0; i < slot_count_; ++i) delete slots_[i].idle.exchange(nullptr);
}

std::unique_ptr<Conn> Pool::TakeIdle() {
  const std::size_t n = slot_count_;
  if (n == 0) return nullptr;
  std::size_t& start = StartSlot();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    Slot& slot = slots_[i];
    // A look first: an empty slot's line stays shared among the threads.
    if (slot.idle.load() == nullptr) continue;
    if (Conn* c = slot.idle.exchange(nullptr)) {
      start = i;
      return std::unique_ptr<Conn>(c);
    }
  }
  return nullptr;
}

std::unique_ptr<Conn> Pool::PutIdle(std::unique_ptr<Conn> c) {
  const std::size_t n = slot_count_;
  if (n == 0) return c;
  const std::size_t start = StartSlot();
  for (std::size_t k = 0; k < n; ++k) {
    Slot& slot = slots_[(start + k) % n];
    Conn* empty = nullptr;
    // Sequentially consistent, as the reading of the waiters count after it
    // (see WakeWaiter).
    if (slot.idle.load() == nullptr && slot.idle.compare_exchange_strong(empty, c.get())) {
      c.release();
      return nullptr;
    }
  }
  return c;
}

bool Pool::ReserveOpen() {
  int open = open_.load();
  while (open < cfg_.options.max_open_conns) {
    if (open_.compare_exchange_weak(open, open + 1)) return true;
  }
  return false;
}

void Pool::Drop(std::unique_ptr<Conn> c) {
  c.reset();
  open_.fetch_sub(1);
  WakeWaiter();
}

// A waiter counts itself before it looks at the slots, and looks and starts
// waiting under mu_; a giver fills its slot (or lowers open_) before it reads
// the count. So either the giver sees the waiter and wakes it under mu_, or
// the waiter's look sees the connection.
void Pool::WakeWaiter() {
  if (waiters_.load() == 0) return;
  { std::lock_guard lock(mu_); }
  cv_.notify_one();
}

core::Result<std::unique_ptr<Conn>> Pool::Acquire(const core::Context& ctx) {
  bool counted = false;
  struct Uncount {
    std::atomic<int>& waiters;
    bool& counted;
    ~Uncount() {
      if (counted) waiters.fetch_sub(1);
    }
  } uncount{waiters_, counted};
  std::unique_lock<std::mutex> lock;
  while (true) {
    if (closed_.load()) return core::Fail(ClosedError());
    if (auto c = TakeIdle()) return c;
    if (ReserveOpen()) {
      if (lock.owns_lock()) lock.unlock();
      auto c = Conn::Open(cfg_, ctx);
      if (!c) {
        open_.fetch_sub(1);
        WakeWaiter();
      }
      return c;
    }
    if (!counted) {
      // Counted, then looked at again under the lock before waiting.
      waiters_.fetch_add(1);
      counted = true;
      lock = std::unique_lock(mu_);
      continue;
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
  if (closed_.load() || c->InTransaction()) return Drop(std::move(c));
  if (auto full = PutIdle(std::move(c))) return Drop(std::move(full));
  // A Close that swept the slots before this one was filled does not see
  // the connection: take it back.
  if (closed_.load()) {
    if (auto late = TakeIdle()) Drop(std::move(late));
    return;
  }
  WakeWaiter();
}

core::Result<void> Pool::Close() {
  if (closed_.exchange(true)) return core::Fail(ClosedError());
  for (std::size_t i = 0; i < slot_count_; ++i) {
    if (Conn* c = slots_[i].idle.exchange(nullptr)) {
      delete c;
      open_.fetch_sub(1);
    }
  }
  std::lock_guard lock(mu_);
  cv_.notify_all();
  return {};
}

}  // namespace velkor::entsql::internal
