#include "internal/pkg/httpx/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
  EXPECT_TRUE(Eventually([&] { return running == 40; })) << running;
  EXPECT_EQ(pool.Threads(), 40);
  release = true;
  EXPECT_TRUE(Eventually([&] { return running == 0; }));
  // Short tasks in a row reuse the threads there are.
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) pool.Post([&] { ++done; });
  EXPECT_TRUE(Eventually([&] { return done == 100; }));
  EXPECT_LE(pool.Threads(), 40);
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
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

}  // namespace
}  // namespace velkor::httpx::internal
