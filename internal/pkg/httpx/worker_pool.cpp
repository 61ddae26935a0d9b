#include "internal/pkg/httpx/worker_pool.hpp"

#include <chrono>

namespace velkor::httpx::internal {
namespace {

// At most this many idle threads wait without sleeping, for about kSpinTime.
constexpr int kMaxSpinning = 2;
constexpr auto kSpinTime = std::chrono::microseconds(50);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Push(Task task) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    // A spinning thread takes one task; more tasks than spinners need a
    // sleeping thread woken, so that no task waits behind a slow one.
    wake = queue_.size() > static_cast<std::size_t>(spinning_);
  }
  if (wake) cv_.notify_one();
}

bool WorkerPool::TryPop(Task* task) {
  if (queue_.empty()) return false;
  *task = std::move(queue_.front());
  queue_.pop_front();
  queued_.store(queue_.size(), std::memory_order_release);
  return true;
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    Task task;
    if (TryPop(&task)) {
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    if (spinning_ < kMaxSpinning) {
      ++spinning_;
      lock.unlock();
      auto until = std::chrono::steady_clock::now() + kSpinTime;
      int rounds = 0;
      while (queued_.load(std::memory_order_acquire) == 0) {
        CpuRelax();
        if ((++rounds & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      lock.lock();
      --spinning_;
      if (!queue_.empty() || stopping_) continue;
    }
    cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
  }
}

}  // namespace velkor::httpx::internal
