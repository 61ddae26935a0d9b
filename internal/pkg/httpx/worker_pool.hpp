// The elastic pool of threads that run handlers. A task never waits for a
// thread that another task holds: when no thread is free, a new one starts
// (up to a generous cap), so a handler blocked on a slow outside call holds
// up nobody but its own request. A thread that has had nothing to do for a
// few seconds ends, so an idle server keeps few threads. Threads that just
// finished a task wait a few microseconds for the next one before they
// sleep (two threads at most), so that under load a task rarely pays for
// waking a sleeping thread. When a thread cannot be started, the tasks that
// it was to take are refused instead of waiting behind busy threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velkor::httpx::internal {

class WorkerPool {
 public:
  /// A move-only task: a callable taking nothing, or one taking a bool that
  /// says whether it got a thread (true) or was refused (false).
  class Task {
   public:
    Task() = default;
    template <class F>
    explicit Task(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}
    void operator()() { impl_->Run(true); }
    /// No thread will run it: a task that takes a bool hears so, any other
    /// is dropped unrun.
    void Refuse() { impl_->Run(false); }

   private:
    struct Concept {
      virtual ~Concept() = default;
      virtual void Run(bool granted) = 0;
    };
    template <class F>
    struct Model final : Concept {
      explicit Model(F f) : fn(std::move(f)) {}
      void Run(bool granted) override {
        if constexpr (std::is_invocable_v<F&, bool>) {
          fn(granted);
        } else if (granted) {
          fn();
        }
      }
      F fn;
    };
    std::unique_ptr<Concept> impl_;
  };

  /// Starts a thread that runs `body` and hands it over, or throws
  /// (std::system_error when the system has no thread to give).
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  /// At most `max_threads` threads at once (at least one); a thread with no
  /// task for `idle_timeout` ends. No thread exists before the first task.
  WorkerPool(int max_threads, std::chrono::milliseconds idle_timeout);
  /// Join()s.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `task`; it runs on a free thread, on a new one when none is free
  /// and the cap allows, else as soon as a thread is done. When the new
  /// thread cannot be started, the tasks no free thread takes are refused
  /// (Task::Refuse), on the thread that found it so: the caller's, or a
  /// worker's. Tasks must not throw. After Join, a task is dropped unrun.
  template <class F>
  void Post(F f) {
    Push(Task(std::move(f)));
  }

  /// Runs the tasks already queued, then joins every thread, so that none
  /// is still ending (its thread-local objects going) once this returns.
  /// Idempotent.
  void Join();

  /// Threads alive now (for tests and diagnostics).
  int Threads() const;

  /// Replaces what starts the threads (a plain std::thread), for tests
  /// that make starting fail. Before the first task only.
  void SetThreadStarter(ThreadStarter starter);

 private:
  void Push(Task task);
  /// Whether the queue wants one more thread. Under mu_.
  bool NeedsThread() const;
  /// Starts one thread (counted in threads_, starting_ and registering_
  /// beforehand),
  /// without the lock. When it cannot, takes the counts back, refuses the
  /// tasks left without a thread and returns false.
  bool Start();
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
  /// Takes the threads that have left Run out of threads_by_id_, to be
  /// joined without the lock. Under mu_.
  std::vector<std::thread> TakeEnded();

  const int max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  ThreadStarter starter_;
  mutable std::mutex mu_;
  std::condition_variable cv_;        // work queued, or stopping
  std::condition_variable ended_cv_;  // a thread ended
  std::deque<Task> queue_;
  std::atomic<std::size_t> queued_{0};
  int threads_ = 0;   // alive; guarded by mu_
  int starting_ = 0;  // started, not yet looking for tasks; guarded by mu_
  int waiting_ = 0;   // alive and not running a task (spinning or asleep); guarded by mu_
  int spinning_ = 0;  // waiting without sleeping; guarded by mu_
  int registering_ = 0;  // started, not yet in threads_by_id_; guarded by mu_
  // Every thread not yet joined, and those of them that have left Run (a
  // thread cannot join itself: the next one to end, or Join, does). Guarded
  // by mu_.
  std::unordered_map<std::thread::id, std::thread> threads_by_id_;
  std::vector<std::thread::id> ended_;
  bool stopping_ = false;
};

}  // namespace velkor::httpx::internal
