#include "internal/biz/platform.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "tools/fake-platform/fake_platform.hpp"

namespace velkor::biz {
namespace {

using namespace std::chrono_literals;

TEST(ActingMetadata, UserThenRoleThenTicketWhenGiven) {
  using M = lzcapi::Metadata;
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

class PlatformOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = fakeplatform::TestCerts::Make();
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = std::move(*certs);
    fakeplatform::ServerOptions so;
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
  fake_->SetDelay(2s);
  auto done = op->Resume("cloud.lazycat.app.x");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(core::ErrorKind::kDeadlineExceeded)) << done.error().Message();
}

}  // namespace
}  // namespace velkor::biz
