#include "internal/pkg/httpx/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace velkor::httpx::internal {
namespace {

// At most this many idle threads wait without sleeping, for about kSpinTime.
constexpr int kMaxSpinning = 2;
constexpr auto kSpinTime = std::chrono::microseconds(50);

std::thread StartThread(std::function<void()> body) { return std::thread(std::move(body)); }

void JoinAll(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) t.join();
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

WorkerPool::WorkerPool(int max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max(1, max_threads)), idle_timeout_(idle_timeout), starter_(&StartThread) {}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Join() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    ended_cv_.wait(lock, [this] { return threads_ == 0 && registering_ == 0; });
    for (auto& [id, t] : threads_by_id_) threads.push_back(std::move(t));
    threads_by_id_.clear();
    ended_.clear();
  }
  JoinAll(threads);
}

std::vector<std::thread> WorkerPool::TakeEnded() {
  std::vector<std::thread> ended;
  auto registered = [&](std::thread::id id) {
    auto it = threads_by_id_.find(id);
    if (it == threads_by_id_.end()) return false;  // its start has not registered it yet
    ended.push_back(std::move(it->second));
    threads_by_id_.erase(it);
    return true;
  };
  std::erase_if(ended_, registered);
  return ended;
}

int WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::SetThreadStarter(ThreadStarter starter) { starter_ = std::move(starter); }

bool WorkerPool::NeedsThread() const {
  // Every queued task needs a thread that is not busy: the waiting ones
  // and the ones starting take one each.
  return queue_.size() > static_cast<std::size_t>(waiting_ + starting_) && threads_ < max_threads_;
}

bool WorkerPool::Start() {
  // Kept joinable, so that Join can wait for a thread to end entirely; a
  // thread that ends on its own is joined by the next one that does (see
  // Run), never by a poster.
  try {
    std::thread thread = starter_([this] { Run(); });
    std::lock_guard lock(mu_);
    threads_by_id_.emplace(thread.get_id(), std::move(thread));
    --registering_;
    ended_cv_.notify_all();  // Join may be waiting for this count
    return true;
  } catch (const std::exception&) {
  }
  // The tasks beyond what the free and starting threads take would wait
  // for a busy thread, which may be held for as long as a handler likes:
  // they are refused, the newest first.
  std::vector<Task> refused;
  {
    std::lock_guard lock(mu_);
    --threads_;
    --starting_;
    --registering_;
    while (queue_.size() > static_cast<std::size_t>(waiting_ + starting_)) {
      refused.push_back(std::move(queue_.back()));
      queue_.pop_back();
    }
    queued_.store(queue_.size(), std::memory_order_release);
    ended_cv_.notify_all();  // Join may be waiting for this count
  }
  for (Task& task : refused) {
    try {
      task.Refuse();
    } catch (...) {
      // As in RunTask: a throwing task loses only its own work.
    }
    task = Task();
  }
  return false;
}

void WorkerPool::Push(Task task) {
  bool start = false;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    if (NeedsThread()) {
      // While a thread is starting, it starts the further ones a burst
      // needs (see Run): the poster, often an I/O thread, pays for at
      // most one thread start at a time.
      if (starting_ == 0) {
        ++threads_;
        ++starting_;
        ++registering_;
        start = true;
      }
    } else {
      // A spinning thread takes one task; more tasks than spinners need a
      // sleeping thread woken.
      wake = queue_.size() > static_cast<std::size_t>(spinning_);
    }
  }
  if (start) {
    Start();
  } else if (wake) {
    cv_.notify_one();
  }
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
  StartBurst(lock);
  for (;;) {
    Task task;
    if (TryPop(&task)) {
      RunTask(lock, task);
      continue;
    }
    if (stopping_) break;
    if (!WaitForTask(lock)) break;  // idle for the whole timeout: this thread ends
  }
  // The threads that ended before this one are joined here, by a thread
  // that nobody waits for; this one is still counted, so Join waits.
  std::vector<std::thread> ended = TakeEnded();
  if (!ended.empty()) {
    lock.unlock();
    JoinAll(ended);
    lock.lock();
  }
  --threads_;
  ended_.push_back(std::this_thread::get_id());
  // Notified under the lock: Join cannot return (and the pool go away)
  // before this thread has let go of the mutex.
  ended_cv_.notify_all();
}

void WorkerPool::StartBurst(std::unique_lock<std::mutex>& lock) {
  // Up to two more threads before taking a task, so the pool grows in a
  // tree rather than one thread start after another. This thread stays
  // counted as starting meanwhile: it takes a task next.
  for (int i = 0; i < 2 && NeedsThread(); ++i) {
    ++threads_;
    ++starting_;
    ++registering_;
    lock.unlock();
    bool started = Start();
    lock.lock();
    if (!started) break;
  }
  --starting_;
}

void WorkerPool::RunTask(std::unique_lock<std::mutex>& lock, Task& task) {
  lock.unlock();
  try {
    task();
  } catch (...) {
    // A task that breaks its promise not to throw loses its own work
    // only; the thread goes on.
  }
  task = Task();  // what the task holds goes before the lock is taken
  lock.lock();
}

bool WorkerPool::WaitForTask(std::unique_lock<std::mutex>& lock) {
  ++waiting_;
  if (spinning_ < kMaxSpinning && SpinForTask(lock)) {
    --waiting_;
    return true;
  }
  bool woken = cv_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty() || stopping_; });
  --waiting_;
  return woken;
}

bool WorkerPool::SpinForTask(std::unique_lock<std::mutex>& lock) {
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
  return !queue_.empty() || stopping_;
}

}  // namespace velkor::httpx::internal
