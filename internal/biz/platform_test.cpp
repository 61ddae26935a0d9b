/*
 * Tests ActingMetadata's key order and omissions, and PlatformAdmission's refusals, slot moves,
 * priority for waiters, and waits that end by deadline or cancellation. It also runs
 * PlatformOperation against a fake platform started fresh for each test, checking the user
 * metadata on each call, the one limit over connecting and calling, and that every way an
 * operation ends gives its slot back. Admission tests build their own small PlatformAdmission. The
 * last test passes one through Admission, so the process-wide admission is never filled.
 */
#include "internal/biz/platform.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "tools/fake-platform/fake_platform.hpp"

namespace velkor::biz {
namespace {

using namespace std::chrono_literals;

TEST(ActingMetadata, UserThenRoleThenTicketWhenGiven) {
  using M = lzcapi::Metadata;
  // Metadata is built with emplace_back in order, so these comparisons also check the order id,
  // role, ticket.
  EXPECT_EQ(ActingMetadata(ActingUser("alice")), (M{{"x-hc-user-id", "alice"}}));
  EXPECT_EQ(ActingMetadata(ActingUser("alice", "USER", "")),
            (M{{"x-hc-user-id", "alice"}, {"x-hc-user-role", "USER"}}));
  EXPECT_EQ(
      ActingMetadata(ActingUser("alice", "ADMIN", "t-1")),
      (M{{"x-hc-user-id", "alice"}, {"x-hc-user-role", "ADMIN"}, {"x-hc-user-ticket", "t-1"}}));
  // A present but empty role is still sent; an empty ticket never is.
  EXPECT_EQ(ActingMetadata(ActingUser("alice", "", "")),
            (M{{"x-hc-user-id", "alice"}, {"x-hc-user-role", ""}}));
}

// Waits (briefly) until `admission` has `n` waiters.
bool WaitForWaiters(const PlatformAdmission& admission, int n) {
  // Polls Waiting every millisecond for up to 10 s. Returning false lets the caller fail instead
  // of hanging.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (admission.Waiting() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PlatformAdmission, RefusesAtOnceWhenFullAndTakesSlotsBack) {
  PlatformAdmission admission(2);
  auto a = admission.TryAcquire();
  auto b = admission.TryAcquire();
  ASSERT_TRUE(a && b);
  auto refused = admission.TryAcquire();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(core::ErrorKind::kUnavailable));
  EXPECT_EQ(refused.error().Message(), "too many platform operations in flight (limit 2)");
  EXPECT_EQ(admission.InFlight(), 2);

  // A moved slot is given back once, by its last holder.
  std::optional<PlatformAdmission::Slot> moved(std::move(*a));
  // Reassigning a destroys the moved-from slot, which releases nothing. Both slots are still held,
  // so a now holds the refusal.
  a = admission.TryAcquire();
  EXPECT_FALSE(a);
  // Destroying the last holder gives the slot back, and the count goes from 2 to 1.
  moved.reset();
  EXPECT_EQ(admission.InFlight(), 1);
  auto again = admission.TryAcquire();
  ASSERT_TRUE(again);
  *again = std::move(*b);  // assigning over a held slot gives that one back
  EXPECT_EQ(admission.InFlight(), 1);
}

TEST(PlatformAdmission, WaitersAreServedFirstAndGiveUpWithTheirContext) {
  PlatformAdmission admission(1);
  std::optional<PlatformAdmission::Slot> held(*admission.TryAcquire());

  // The deadline and the cancellation of the waiter's context end its wait.
  const auto start = std::chrono::steady_clock::now();
  // The only slot is held, so this wait can end only at the 200 ms deadline. The 5 s bound just
  // catches a wait that never ended.
  auto late = admission.Acquire(core::Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(core::ErrorKind::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  core::Context cancelled = core::Context::Background().WithCancel();
  // Cancels only once Acquire is counted as a waiter, so the cancellation lands during the wait
  // and not before it.
  std::thread canceller([&] {
    ASSERT_TRUE(WaitForWaiters(admission, 1));
    cancelled.Cancel();
  });
  auto gave_up = admission.Acquire(cancelled);
  canceller.join();
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(gave_up.error().Is(core::ErrorKind::kCanceled));
  // A waiter that gives up must uncount itself; otherwise every later TryAcquire would be refused.
  EXPECT_EQ(admission.Waiting(), 0);

  // A freed slot goes to the waiter, not to a caller that does not wait.
  std::optional<core::Result<PlatformAdmission::Slot>> waited;
  // A background context has no deadline, so only a released slot ends this wait.
  std::thread waiter([&] { waited = admission.Acquire(core::Context::Background()); });
  ASSERT_TRUE(WaitForWaiters(admission, 1));
  held.reset();
  // Refused whether or not the waiter has woken yet: before, it is still counted as waiting;
  // after, it holds the only slot.
  EXPECT_FALSE(admission.TryAcquire());
  waiter.join();
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ(admission.InFlight(), 1);
  // Destroying the Result destroys the slot inside it, bringing the count to zero.
  waited.reset();
  EXPECT_EQ(admission.InFlight(), 0);
}

class PlatformOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = fakeplatform::TestCerts::Make();
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = std::move(*certs);
    fakeplatform::ServerOptions so;
    // Port 0 lets the fake platform bind any free port.
    so.tcp_port = 0;
    auto fake = fakeplatform::FakePlatform::Start(so);
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    lzcapi::AppInfo app;
    app.appid = "cloud.lazycat.app.x";
    app.status = lzcapi::AppStatus::kInstalled;
    app.instance_status = lzcapi::InstanceStatus::kPaused;
    fake_->PutApp(app);
  }

  std::unique_ptr<fakeplatform::TestCerts> certs_;
  std::unique_ptr<fakeplatform::FakePlatform> fake_;
};

TEST_F(PlatformOperationTest, CallsCarryTheActingUser) {
  auto op = PlatformOperation::Open(core::Context::Background(), kAppActionTimeout,
                                    ActingUser("alice", "ADMIN", "ticket-1"),
                                    certs_->GatewayClient(*fake_));
  ASSERT_TRUE(op) << op.error().Message();
  auto apps = op->QueryApplication({"cloud.lazycat.app.x"});
  ASSERT_TRUE(apps) << apps.error().Message();
  ASSERT_EQ(apps->size(), 1u);
  ASSERT_TRUE(op->Resume("cloud.lazycat.app.x"));
  ASSERT_TRUE(op->Pause("cloud.lazycat.app.x"));

  const std::map<std::string, std::string> want{
      {"x-hc-user-id", "alice"}, {"x-hc-user-role", "ADMIN"}, {"x-hc-user-ticket", "ticket-1"}};
  auto calls = fake_->Calls();
  // Exactly three: opening the connection adds no call to the fake's record.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    SCOPED_TRACE(call.method);
    for (const auto& [key, value] : want) {
      auto it = call.metadata.find(key);
      ASSERT_NE(it, call.metadata.end()) << key;
      EXPECT_EQ(it->second, value) << key;
    }
  }
  EXPECT_EQ(calls[1].method, "Resume");
  // Resume sends the acting user's id as uid in the request, as well as in the metadata.
  EXPECT_EQ(calls[1].request.value("uid", ""), "alice");
  EXPECT_EQ(calls[2].method, "Pause");
  EXPECT_EQ(calls[2].request.value("appid", ""), "cloud.lazycat.app.x");
}

TEST_F(PlatformOperationTest, RestCallersSendOnlyTheUserID) {
  auto op = PlatformOperation::Open(core::Context::Background(), kListAppsTimeout,
                                    ActingUser("bob"), certs_->GatewayClient(*fake_));
  ASSERT_TRUE(op) << op.error().Message();
  ASSERT_TRUE(op->QueryApplication());
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata["x-hc-user-id"], "bob");
  EXPECT_EQ(calls[0].metadata.count("x-hc-user-role"), 0u);
  EXPECT_EQ(calls[0].metadata.count("x-hc-user-ticket"), 0u);
}

TEST_F(PlatformOperationTest, TheLimitCoversConnectAndCalls) {
  // An unreachable platform fails the connection once the limit is over.
  lzcapi::Options unreachable = certs_->GatewayClient(*fake_);
  // The limit is 300 ms, so connecting to this address must fail with the limit's deadline error
  // well before 5 s.
  unreachable.gateway_address = fakeplatform::UnreachableTcpAddress();
  const auto start = std::chrono::steady_clock::now();
  auto refused =
      PlatformOperation::Open(core::Context::Background(), 300ms, ActingUser("alice"), unreachable);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(core::ErrorKind::kDeadlineExceeded)) << refused.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A slow platform fails the call under the same limit.
  auto op = PlatformOperation::Open(core::Context::Background(), 300ms, ActingUser("alice"),
                                    certs_->GatewayClient(*fake_));
  ASSERT_TRUE(op) << op.error().Message();
  // The 2 s delay outlasts the rest of the 300 ms limit, which the call shares with Open.
  fake_->SetDelay(2s);
  auto done = op->Resume("cloud.lazycat.app.x");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(core::ErrorKind::kDeadlineExceeded)) << done.error().Message();
}

// Operations beyond the admission fail at once, before any connection, and
// every way an operation ends gives its slot back: destruction after a call
// that timed out, a connection that timed out or could not be made, a
// parent already cancelled.
TEST_F(PlatformOperationTest, BusyAdmissionFailsAtOnceAndEveryEndGivesTheSlotBack) {
  fakeplatform::Switches hung;
  hung.never_answer = true;
  fake_->SetSwitches(hung);
  PlatformAdmission admission(2);
  const lzcapi::Options platform = certs_->GatewayClient(*fake_);
  auto open = [&](std::chrono::milliseconds limit, const lzcapi::Options& where,
                  const core::Context& parent = core::Context::Background()) {
    // {&admission} leaves wait false, so each Open uses TryAcquire on this two-slot admission.
    return PlatformOperation::Open(parent, limit, ActingUser("alice"), where, {&admission});
  };

  auto first = open(kAppActionTimeout, platform);
  ASSERT_TRUE(first) << first.error().Message();
  {
    // The shorter limit lets its call time out quickly on the platform that never answers.
    auto second = open(1500ms, platform);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(admission.InFlight(), 2);

    const auto start = std::chrono::steady_clock::now();
    auto refused = open(kAppActionTimeout, platform);
    ASSERT_FALSE(refused);
    // Under a second, because TryAcquire refuses without waiting, unlike the 30 s limit given.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "refused without waiting";
    EXPECT_TRUE(refused.error().Is(core::ErrorKind::kUnavailable)) << refused.error().Message();
    EXPECT_TRUE(fake_->Calls().empty()) << "nothing reached the platform";

    // The call runs out of time on the silent platform; the slot is held
    // until the operation goes.
    auto timed_out = second->Resume("cloud.lazycat.app.x");
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().Is(core::ErrorKind::kDeadlineExceeded));
    // A failed call does not free the slot; only destroying the operation does.
    EXPECT_EQ(admission.InFlight(), 2);
  }
  EXPECT_EQ(admission.InFlight(), 1);

  lzcapi::Options unreachable = platform;
  unreachable.gateway_address = fakeplatform::UnreachableTcpAddress();
  lzcapi::Options no_cert = platform;
  no_cert.cert_file = certs_->Path("missing.crt");
  core::Context cancelled = core::Context::Background().WithCancel();
  cancelled.Cancel();
  // where is a reference; the Options objects it refers to are declared above and outlive the
  // loop.
  struct Case {
    const char* name;
    const lzcapi::Options& where;
    core::Context parent;
  };
  // TryAcquire does not look at the context, so each case takes the slot, fails afterwards, and
  // must hand the slot back.
  for (const Case& c : {Case{"connection timed out", unreachable, core::Context::Background()},
                        Case{"certificate missing", no_cert, core::Context::Background()},
                        Case{"parent cancelled", platform, cancelled}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(open(300ms, c.where, c.parent));
    EXPECT_EQ(admission.InFlight(), 1);
  }

  {
    PlatformOperation moved = std::move(*first);
    // Assigning an error destroys the moved-from operation in first, whose empty slot gives
    // nothing back.
    first = core::Fail("moved away");
    EXPECT_EQ(admission.InFlight(), 1) << "the slot moved with the operation";
  }
  EXPECT_EQ(admission.InFlight(), 0);
  // Puts the fake's switches back to their defaults before the fixture is torn down.
  fake_->SetSwitches({});
}

}  // namespace
}  // namespace velkor::biz
