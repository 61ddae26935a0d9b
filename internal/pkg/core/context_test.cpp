/*
 * Exercises Context: cancellation reaching descendants but not ancestors, the earlier deadline
 * winning, value shadowing, and WaitFor waking on Cancel while an OnCancel callback runs once
 * despite a repeated Cancel.
 */
#include "internal/pkg/core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace velkor::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithValue("k", std::string("v"));
  Context grandchild = child.WithCancel();

  grandchild.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done());

  // Derived from the still-live `child`, so it ends only through the later cancel of its ancestor
  // `parent`.
  Context other = child.WithCancel();
  parent.Cancel();
  ASSERT_TRUE(other.Err().has_value());
  EXPECT_EQ(other.Err()->Message(), "context canceled");
  EXPECT_EQ(other.Err()->Kind(), ErrorKind::kCanceled);
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineIsTheEarlierOfParentAndChild) {
  Context parent = Context::Background().WithTimeout(20ms);
  Context child = parent.WithTimeout(1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_FALSE(child.Done());
  // 30ms passes the parent's 20ms, so the child ends through the deadline it inherited.
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
  EXPECT_EQ(child.Err()->Kind(), ErrorKind::kDeadlineExceeded);
}

TEST(Context, ValuesShadowAncestors) {
  Context a = Context::Background().WithValue("user", std::string("alice"));
  Context b = a.WithValue("user", std::string("bob"));
  EXPECT_EQ(std::any_cast<std::string>(*b.Value("user")), "bob");
  EXPECT_EQ(std::any_cast<std::string>(*a.Value("user")), "alice");
  EXPECT_EQ(b.Value("missing"), nullptr);
}

TEST(Context, WaitForWakesOnCancelAndCallbacksRunOnce) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> calls{0};
  auto handle = ctx.OnCancel([&] { ++calls; });
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
    // The repeated Cancel must not run the callback again, so `calls` stays at 1.
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  canceller.join();
  EXPECT_EQ(calls.load(), 1);
  // A live context with no deadline only times out, so WaitFor returns false.
  EXPECT_FALSE(Context::Background().WithCancel().WaitFor(1ms));
}

}  // namespace
}  // namespace velkor::core
