// The pool of threads that run handlers. Threads that just finished a task
// wait a few microseconds for the next one before they sleep, so that under
// load a task rarely pays for waking a sleeping thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

  explicit WorkerPool(int threads);
  /// Join()s.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `task`; it runs on one of the threads. Tasks must not throw.
  template <class F>
  void Post(F f) {
    Push(Task(std::move(f)));
  }

  /// Runs the tasks already queued, then ends the threads. Idempotent.
  void Join();

 private:
  void Push(Task task);
  void Run();
  bool TryPop(Task* task);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::atomic<std::size_t> queued_{0};
  int spinning_ = 0;  // threads waiting without sleeping; guarded by mu_
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velkor::httpx::internal
