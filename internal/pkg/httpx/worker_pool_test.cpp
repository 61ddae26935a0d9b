#include "internal/pkg/httpx/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

namespace velkor::httpx::internal {
namespace {

using std::chrono::milliseconds;

// Waits up to `limit` for `done`.
template <class F>
bool Eventually(F done, milliseconds limit = milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// Starts threads as std::thread does while `fail` is unset, else throws as
// the system does when it has no thread to give. With `hold` set, a thread
// it starts waits for `go` before running, so a test can queue tasks first.
struct Starter {
  std::atomic<bool> fail{false};
  std::atomic<bool> hold{false};
  std::atomic<bool> go{false};
  WorkerPool::ThreadStarter Get() {
    return [this](std::function<void()> body) {
      if (fail) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      bool wait = hold.exchange(false);
      return std::thread([this, wait, body = std::move(body)] {
        while (wait && !go) std::this_thread::sleep_for(milliseconds(1));
        body();
      });
    };
  }
};

// A task that holds its thread until `release`, counting whether it ran or
// was refused.
struct Holder {
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  std::atomic<bool> release{false};
  auto Task() {
    return [this](bool granted) {
      if (!granted) {
        ++refused;
        return;
      }
      ++ran;
      while (!release) std::this_thread::sleep_for(milliseconds(1));
    };
  }
};

TEST(WorkerPool, ATaskNoThreadCanBeStartedForIsRefusedAndThePoolGoesOn) {
  Starter starter;
  Holder tasks;
  WorkerPool pool(8, milliseconds(5000));
  pool.SetThreadStarter(starter.Get());

  // No thread at all: refused at once, on the poster's thread.
  starter.fail = true;
  std::thread::id refused_on;
  pool.Post([&](bool granted) {
    EXPECT_FALSE(granted);
    refused_on = std::this_thread::get_id();
  });
  EXPECT_EQ(refused_on, std::this_thread::get_id());
  EXPECT_EQ(pool.Threads(), 0);

  // One busy thread: the tasks beyond it get none and are refused, not
  // left to wait for it.
  starter.fail = false;
  pool.Post(tasks.Task());
  ASSERT_TRUE(Eventually([&] { return tasks.ran == 1; }, milliseconds(30000)));
  starter.fail = true;
  pool.Post(tasks.Task());
  pool.Post(tasks.Task());
  EXPECT_EQ(tasks.refused, 2);
  EXPECT_EQ(pool.Threads(), 1);

  // Starting works again, and so does growing.
  starter.fail = false;
  pool.Post(tasks.Task());
  EXPECT_TRUE(Eventually([&] { return tasks.ran == 2; }, milliseconds(30000)));
  EXPECT_EQ(pool.Threads(), 2);
  tasks.release = true;
  pool.Join();  // returns: the counts came back
  EXPECT_EQ(pool.Threads(), 0);
  EXPECT_EQ(tasks.refused, 2);
}

TEST(WorkerPool, AThreadThatCannotStartTheRestOfItsBurstRefusesWhatWouldWait) {
  Starter starter;
  Holder tasks;
  WorkerPool pool(8, milliseconds(5000));
  pool.SetThreadStarter(starter.Get());
  // The first thread waits until three tasks are queued; the two more it
  // then starts for them cannot be started.
  starter.hold = true;
  for (int i = 0; i < 3; ++i) pool.Post(tasks.Task());
  EXPECT_EQ(tasks.refused, 0);
  starter.fail = true;
  starter.go = true;
  EXPECT_TRUE(Eventually([&] { return tasks.ran == 1 && tasks.refused == 2; }, milliseconds(30000)))
      << tasks.ran << " ran, " << tasks.refused << " refused";
  EXPECT_EQ(pool.Threads(), 1);
  tasks.release = true;
  pool.Join();
  EXPECT_EQ(pool.Threads(), 0);
}

TEST(WorkerPool, GrowsWhenEveryThreadIsBusyAndShrinksWhenIdle) {
  WorkerPool pool(64, milliseconds(200));
  EXPECT_EQ(pool.Threads(), 0);
  std::atomic<int> running{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 40; ++i) {
    pool.Post([&] {
      ++running;
      while (!release) std::this_thread::sleep_for(milliseconds(1));
      --running;
    });
  }
  // However slowly threads start on a loaded machine, each busy task has
  // its own thread, and no more threads start than there are tasks.
  EXPECT_TRUE(Eventually([&] { return running == 40; }, milliseconds(30000))) << running;
  EXPECT_EQ(pool.Threads(), 40);
  release = true;
  EXPECT_TRUE(Eventually([&] { return running == 0; }, milliseconds(30000)));
  // Short tasks in a row reuse the threads there are: a task posted while a
  // thread waits starts none. Each is posted once the one before is done,
  // so how fast waiting threads wake does not matter; threads that reach
  // their idle timeout meanwhile only make the count smaller.
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) {
    pool.Post([&] { ++done; });
    ASSERT_TRUE(Eventually([&] { return done == i + 1; }, milliseconds(30000))) << i;
    EXPECT_LE(pool.Threads(), 40) << i;
  }
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }, milliseconds(30000)));
}

TEST(WorkerPool, BeyondTheCapTasksWaitForAThread) {
  WorkerPool pool(2, milliseconds(1000));
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 3; ++i) {
    pool.Post([&] {
      ++running;
      while (!release) std::this_thread::sleep_for(milliseconds(1));
      ++finished;
    });
  }
  EXPECT_TRUE(Eventually([&] { return running == 2; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(running, 2);
  EXPECT_EQ(pool.Threads(), 2);
  release = true;
  EXPECT_TRUE(Eventually([&] { return finished == 3; }));
}

TEST(WorkerPool, JoinRunsWhatIsQueuedAndAThrowingTaskCostsOnlyItself) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(1, milliseconds(1000));
    pool.Post([] { throw 1; });
    for (int i = 0; i < 10; ++i) pool.Post([&] { ++done; });
    pool.Join();
    EXPECT_EQ(pool.Threads(), 0);
    pool.Post([&] { ++done; });  // after Join: dropped
  }
  EXPECT_EQ(done, 10);
}

// A thread-local object that takes its time to go, as a statement cache or
// a log buffer may: Join must not return while one is still going, or its
// destructor would run while the process exits.
struct SlowToEnd {
  std::atomic<int>* ended = nullptr;
  ~SlowToEnd() {
    if (ended == nullptr) return;
    std::this_thread::sleep_for(milliseconds(100));
    ++*ended;
  }
};
thread_local SlowToEnd slow_to_end;

TEST(WorkerPool, JoinReturnsOnlyOnceEveryThreadHasEndedEntirely) {
  std::atomic<int> ended{0};
  WorkerPool pool(8, milliseconds(50));
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  for (int i = 0; i < 4; ++i) {
    pool.Post([&] {
      slow_to_end.ended = &ended;
      ++running;
      while (!release) std::this_thread::sleep_for(milliseconds(1));
    });
  }
  // All four running at once, so each holds a thread of its own, however
  // slowly threads start and end on a loaded machine.
  ASSERT_TRUE(Eventually([&] { return running == 4; }, milliseconds(30000)));
  EXPECT_EQ(pool.Threads(), 4);
  // The four end on their own (idle), each joining the ones before it.
  release = true;
  ASSERT_TRUE(Eventually([&] { return pool.Threads() == 0; }, milliseconds(30000)));
  pool.Post([&] { slow_to_end.ended = &ended; });
  pool.Join();
  EXPECT_EQ(ended, 5);
}

}  // namespace
}  // namespace velkor::httpx::internal
