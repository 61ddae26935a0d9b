// The elastic pool of threads that run handlers. A task never waits for a
// thread that another task holds: when no thread is free, a new one starts
// (up to a generous cap), so a handler blocked on a slow outside call holds
// up nobody but its own request. A thread that has had nothing to do for a
// few seconds ends, so an idle server keeps few threads. Threads that just
// finished a task wait a few microseconds for the next one before they
// sleep, so that under load a task rarely pays for waking a sleeping thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace velkor::httpx::internal {

class WorkerPool {
 public:
  /// A move-only task.
  class Task {
   public:
    Task() = default;
    template <class F>
    explicit Task(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}
    void operator()() { impl_->Run(); }

   private:
    struct Concept {
      virtual ~Concept() = default;
      virtual void Run() = 0;
    };
    template <class F>
    struct Model final : Concept {
      explicit Model(F f) : fn(std::move(f)) {}
      void Run() override { fn(); }
      F fn;
    };
    std::unique_ptr<Concept> impl_;
  };

  /// At most `max_threads` threads at once (at least one); a thread with no
  /// task for `idle_timeout` ends. No thread exists before the first task.
  WorkerPool(int max_threads, std::chrono::milliseconds idle_timeout);
  /// Join()s.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `task`; it runs on a free thread, on a new one when none is free
  /// and the cap allows, else as soon as a thread is done. Tasks must not
  /// throw. After Join, a task is dropped unrun.
  template <class F>
  void Post(F f) {
    Push(Task(std::move(f)));
  }

  /// Runs the tasks already queued, then waits until every thread has
  /// ended. Idempotent.
  void Join();

  /// Threads alive now (for tests and diagnostics).
  int Threads() const;

 private:
  void Push(Task task);
  /// Whether the queue wants one more thread. Under mu_.
  bool NeedsThread() const;
  /// Starts one thread (counted in threads_ and starting_ beforehand).
  void Start();
  void Run();
  /// A burst: starts up to two more threads while the queue needs them.
  void StartBurst(std::unique_lock<std::mutex>& lock);
  /// Runs `task` without the lock and drops it before taking the lock again.
  void RunTask(std::unique_lock<std::mutex>& lock, Task& task);
  /// Waits for a task, spinning first while few threads spin; false when
  /// none came within the idle timeout.
  bool WaitForTask(std::unique_lock<std::mutex>& lock);
  /// Spins a moment without the lock, watching the queue count; true when a
  /// task came or the pool is stopping.
  bool SpinForTask(std::unique_lock<std::mutex>& lock);
  bool TryPop(Task* task);

  const int max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;        // work queued, or stopping
  std::condition_variable ended_cv_;  // a thread ended
  std::deque<Task> queue_;
  std::atomic<std::size_t> queued_{0};
  int threads_ = 0;   // alive; guarded by mu_
  int starting_ = 0;  // started, not yet looking for tasks; guarded by mu_
  int waiting_ = 0;   // alive and not running a task (spinning or asleep); guarded by mu_
  int spinning_ = 0;  // waiting without sleeping; guarded by mu_
  bool stopping_ = false;
};

}  // namespace velkor::httpx::internal
