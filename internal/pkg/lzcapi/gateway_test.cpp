/*
 * Runs Gateway end to end against a fake platform. The certificate set is made once per suite and
 * kept in the static certs_. SetUp starts a new FakePlatform with SampleData for each test, so
 * each test starts with the sample app states and call counts such as "3 calls" count only that
 * test's calls. Tests connect in gateway mode (plain address) or in mutual-TLS mode over the Unix
 * socket. They then check both what the call returns and what the fake recorded: method, request
 * JSON and metadata. Timing tests measure with Clock to show that deadlines and cancellation end a
 * call well before the fake's 5-second delay.
 */
#include "internal/pkg/lzcapi/gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tools/fake-platform/fake_platform.hpp"

namespace velkor::lzcapi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sets only the required fields; every optional stays absent unless the caller sets it, which the
// presence tests depend on.
AppInfo App(std::string appid, AppStatus status, InstanceStatus instance) {
  AppInfo app;
  app.appid = std::move(appid);
  app.status = status;
  app.instance_status = instance;
  return app;
}

// The order of data.apps is the order an empty QueryApplication must return (photos, notes,
// files). The "full" app sets every optional, with builtin present but false. "bare" sets none.
// "empty_title" has a title that is present but empty, to tell presence from emptiness.
fakeplatform::Data SampleData() {
  fakeplatform::Data data;
  AppInfo full = App("cloud.lazycat.app.photos", AppStatus::kInstalled, InstanceStatus::kRunning);
  full.title = "Photos";
  full.icon = "https://icons.example/photos.png";
  full.version = "1.2.3";
  full.builtin = false;
  full.multi_instance = true;
  AppInfo bare = App("cloud.lazycat.app.notes", AppStatus::kInstalled, InstanceStatus::kPaused);
  AppInfo empty_title =
      App("cloud.lazycat.app.files", AppStatus::kInstalling, InstanceStatus::kError);
  empty_title.title = "";
  empty_title.builtin = true;
  data.apps = {full, bare, empty_title};
  // QueryUserInfo("alice") expects to read back nickname "Alice" and this avatar.
  data.users = {{"alice", "Alice", "https://avatars.example/alice.png"}};
  return data;
}

// One certificate set for the whole suite (openssl is slow-ish).
class GatewayTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The certificate paths and client options of every test come
  // from certs_.
  static void SetUpTestSuite() {
    auto certs = fakeplatform::TestCerts::Make();
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = std::move(*certs);
  }
  // Releases the shared certificates after the last test of the suite.
  static void TearDownTestSuite() { certs_.reset(); }

  // A new fake for each test, so Calls(), faults, delays and app states never carry over between
  // tests.
  void SetUp() override {
    auto fake = fakeplatform::FakePlatform::Start(certs_->Server(), SampleData());
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
  }

  // Also builds paths for names that no file has ("missing.pem", "nobody-listens.sock").
  static std::string Cert(const std::string& name) { return certs_->Path(name); }
  Options TlsOptions() const { return certs_->TlsClient(*fake_); }
  Options GatewayOptions() const { return certs_->GatewayClient(*fake_); }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that
  // returns a value. On failure it returns nullptr, and each caller checks that with ASSERT_TRUE.
  std::unique_ptr<Gateway> MustConnect(const core::Context& ctx, const Options& o) {
    auto gw = Gateway::Connect(ctx, o);
    EXPECT_TRUE(gw) << gw.error().Message();
    return gw ? std::move(*gw) : nullptr;
  }

  static std::unique_ptr<fakeplatform::TestCerts> certs_;
  std::unique_ptr<fakeplatform::FakePlatform> fake_;
  // A 10-second deadline on every call that uses ctx_, so a hang fails the test instead of
  // blocking it.
  core::Context ctx_ = core::Context::Background().WithTimeout(std::chrono::seconds(10));
};

std::unique_ptr<fakeplatform::TestCerts> GatewayTest::certs_;

// Cancels `ctx` from another thread after `delay`; joined on destruction.
std::jthread CancelAfter(core::Context ctx, milliseconds delay) {
  return std::jthread([ctx, delay] {
    std::this_thread::sleep_for(delay);
    ctx.Cancel();
  });
}

std::vector<std::string> Ids(const std::vector<AppInfo>& apps) {
  std::vector<std::string> ids;
  for (const auto& a : apps) ids.push_back(a.appid);
  return ids;
}

// 9 lies outside the enum, so its name is its decimal text.
TEST(StatusNames, AreThePlatformNames) {
  EXPECT_EQ(AppStatusName(AppStatus::kNotInstalled), "NotInstalled");
  EXPECT_EQ(AppStatusName(AppStatus::kDownloading), "Downloading");
  EXPECT_EQ(AppStatusName(AppStatus::kPaused), "Paused");
  EXPECT_EQ(AppStatusName(AppStatus::kInstalling), "Installing");
  EXPECT_EQ(AppStatusName(AppStatus::kInstalled), "Installed");
  EXPECT_EQ(AppStatusName(AppStatus::kFailed), "Failed");
  EXPECT_EQ(AppStatusName(static_cast<AppStatus>(9)), "9");
  EXPECT_EQ(InstanceStatusName(InstanceStatus::kError), "Status_Error");
  EXPECT_EQ(InstanceStatusName(InstanceStatus::kPaused), "Status_Paused");
  EXPECT_EQ(InstanceStatusName(InstanceStatus::kStopping), "Status_Stopping");
  EXPECT_EQ(InstanceStatusName(InstanceStatus::kStarting), "Status_Starting");
  EXPECT_EQ(InstanceStatusName(InstanceStatus::kRunning), "Status_Running");
}

// The cases run in sequence on one gateway. calls[1] is therefore the request of the second case,
// "one id".
TEST_F(GatewayTest, QueryApplicationSelectsByIds) {
  struct Case {
    const char* name;
    std::vector<std::string> request;
    std::vector<std::string> want;
  } cases[] = {
      {"empty list means all, in the platform's order",
       {},
       {"cloud.lazycat.app.photos", "cloud.lazycat.app.notes", "cloud.lazycat.app.files"}},
      {"one id", {"cloud.lazycat.app.notes"}, {"cloud.lazycat.app.notes"}},
      {"unknown id", {"cloud.lazycat.app.nothing"}, {}},
  };
  auto gw = MustConnect(ctx_, GatewayOptions());
  ASSERT_TRUE(gw);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto apps = gw->QueryApplication(ctx_, {}, c.request);
    ASSERT_TRUE(apps) << apps.error().Message();
    EXPECT_EQ(Ids(*apps), c.want);
  }
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].method, "QueryApplication");
  // The ids travel in the request's appid_list field, here exactly the one id asked for.
  EXPECT_EQ(calls[1].request["appid_list"], nlohmann::json::array({"cloud.lazycat.app.notes"}));
}

TEST_F(GatewayTest, QueryApplicationKeepsPresenceOfOptionalFields) {
  auto gw = MustConnect(ctx_, GatewayOptions());
  ASSERT_TRUE(gw);
  auto apps = gw->QueryApplication(ctx_, {}, {});
  ASSERT_TRUE(apps) << apps.error().Message();
  ASSERT_EQ(apps->size(), 3u);

  const AppInfo& full = (*apps)[0];
  EXPECT_EQ(full.status, AppStatus::kInstalled);
  EXPECT_EQ(full.instance_status, InstanceStatus::kRunning);
  EXPECT_TRUE(full.multi_instance);
  EXPECT_EQ(full.title, "Photos");
  EXPECT_EQ(full.icon, "https://icons.example/photos.png");
  EXPECT_EQ(full.version, "1.2.3");
  EXPECT_EQ(full.builtin, false);  // present and false, not absent

  const AppInfo& bare = (*apps)[1];
  EXPECT_EQ(bare.instance_status, InstanceStatus::kPaused);
  EXPECT_FALSE(bare.multi_instance);
  EXPECT_FALSE(bare.title.has_value());
  EXPECT_FALSE(bare.icon.has_value());
  EXPECT_FALSE(bare.version.has_value());
  EXPECT_FALSE(bare.builtin.has_value());

  const AppInfo& empty_title = (*apps)[2];
  EXPECT_EQ(empty_title.status, AppStatus::kInstalling);
  ASSERT_TRUE(empty_title.title.has_value());  // present although empty
  EXPECT_EQ(*empty_title.title, "");
  EXPECT_EQ(empty_title.builtin, true);
}

// Pause, QueryApplication and Resume make three recorded calls, which is why the checks look at
// calls[0] and calls[2].
TEST_F(GatewayTest, ResumeAndPauseChangeTheInstanceAndSendTheActingUser) {
  auto gw = MustConnect(ctx_, GatewayOptions());
  ASSERT_TRUE(gw);
  const std::string app = "cloud.lazycat.app.photos";
  Metadata md{{"x-hc-user-id", "alice"}};

  ASSERT_TRUE(gw->Pause(ctx_, md, app, "alice"));
  // Checks the fake's own state first, then checks that the client reads the same state back.
  EXPECT_EQ(fake_->FindApp(app)->instance_status, InstanceStatus::kPaused);
  auto after_pause = gw->QueryApplication(ctx_, md, {app});
  ASSERT_TRUE(after_pause);
  ASSERT_EQ(after_pause->size(), 1u);
  EXPECT_EQ((*after_pause)[0].instance_status, InstanceStatus::kPaused);

  ASSERT_TRUE(gw->Resume(ctx_, md, app, "alice"));
  EXPECT_EQ(fake_->FindApp(app)->instance_status, InstanceStatus::kRunning);

  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "Pause");
  EXPECT_EQ(calls[2].method, "Resume");
  EXPECT_EQ(calls[2].request, (nlohmann::json{{"appid", app}, {"uid", "alice"}}));
  // The metadata must reach the platform on every call, the query included.
  for (const auto& call : calls) EXPECT_EQ(call.metadata.at("x-hc-user-id"), "alice");
}

TEST_F(GatewayTest, ResumeOfAnUnknownApplicationFails) {
  auto gw = MustConnect(ctx_, GatewayOptions());
  ASSERT_TRUE(gw);
  auto r = gw->Resume(ctx_, {}, "cloud.lazycat.app.nothing", "alice");
  ASSERT_FALSE(r);
  // An unknown app is an error reply with code NotFound, not a silent success.
  EXPECT_THAT(r.error().Message(), StartsWith("rpc error: code = NotFound desc = "));
}

TEST_F(GatewayTest, AllMetadataReachesThePlatform) {
  auto gw = MustConnect(ctx_, GatewayOptions());
  ASSERT_TRUE(gw);
  // All three keys must arrive unchanged, so no key is dropped or rewritten on the way.
  Metadata md{{"x-hc-user-id", "bob"}, {"x-hc-user-role", "ADMIN"}, {"x-hc-user-ticket", "t-123"}};
  ASSERT_TRUE(gw->QueryApplication(ctx_, md, {}));
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata.at("x-hc-user-id"), "bob");
  EXPECT_EQ(calls[0].metadata.at("x-hc-user-role"), "ADMIN");
  EXPECT_EQ(calls[0].metadata.at("x-hc-user-ticket"), "t-123");
}

TEST_F(GatewayTest, MetadataThatGrpcCannotCarryFailsTheCallAndSendsNothing) {
  auto gw = MustConnect(ctx_, GatewayOptions());
  ASSERT_TRUE(gw);
  // The expected message says each of these values holds characters gRPC will not carry in
  // metadata.
  for (const char* user : {"zo\xc3\xab", "line\nbreak", "tab\there"}) {
    SCOPED_TRACE(user);
    auto r = gw->Resume(ctx_, {{"x-hc-user-id", user}}, "cloud.lazycat.app.photos", user);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "rpc error: code = Internal desc = header key \"x-hc-user-id\" contains value "
              "with non-printable ASCII characters");
  }
  // Each call was refused before anything was sent, so the fake recorded nothing.
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(GatewayTest, QueryUserInfo) {
  auto gw = MustConnect(ctx_, GatewayOptions());
  ASSERT_TRUE(gw);
  auto alice = gw->QueryUserInfo(ctx_, {{"x-hc-user-id", "alice"}}, "alice");
  ASSERT_TRUE(alice) << alice.error().Message();
  EXPECT_EQ(alice->nickname, "Alice");
  EXPECT_EQ(alice->avatar, "https://avatars.example/alice.png");
  // An unknown uid is not an error: the reply is an empty profile.
  auto nobody = gw->QueryUserInfo(ctx_, {}, "nobody");
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->nickname, "");
  // Calls().at(0) is the "alice" query; the request carries only the uid.
  EXPECT_EQ(fake_->Calls().at(0).request, (nlohmann::json{{"uid", "alice"}}));
}

TEST_F(GatewayTest, MutualTlsOverTheUnixSocket) {
  auto gw = MustConnect(ctx_, TlsOptions());
  ASSERT_TRUE(gw);
  // In TLS mode, Target reports the Unix socket that was dialled.
  EXPECT_EQ(gw->Target(), fake_->UnixAddress());
  auto apps = gw->QueryApplication(ctx_, {{"x-hc-user-id", "alice"}}, {"cloud.lazycat.app.notes"});
  ASSERT_TRUE(apps) << apps.error().Message();
  EXPECT_THAT(Ids(*apps), ElementsAre("cloud.lazycat.app.notes"));
}

// Each case breaks trust in one way. Connect gets no specific TLS error: it keeps waiting until
// its 500 ms deadline and reports kDeadlineExceeded. The 3000 ms bound shows that it stopped there
// and did not hang.
TEST_F(GatewayTest, TlsRefusesPeersWithoutTrust) {
  struct Case {
    const char* name;
    const char* cert;
    const char* key;
    const char* authority;
    std::string server_name;
  } cases[] = {
      {"client certificate from an authority the server does not trust", "other.crt", "other.key",
       "box.crt", "localhost"},
      {"server certificate not from the box authority", "app.crt", "app.key", "other-ca.crt",
       "localhost"},
      {"server certificate for another name", "app.crt", "app.key", "box.crt", "gateway.elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = TlsOptions();
    o.cert_file = Cert(c.cert);
    o.key_file = Cert(c.key);
    o.authority_file = Cert(c.authority);
    o.server_name = c.server_name;
    auto ctx = core::Context::Background().WithTimeout(milliseconds(500));
    auto start = Clock::now();
    auto gw = Gateway::Connect(ctx, o);
    ASSERT_FALSE(gw);
    EXPECT_TRUE(gw.error().Is(core::ErrorKind::kDeadlineExceeded)) << gw.error().Message();
    EXPECT_LT(Clock::now() - start, milliseconds(3000));
  }
  // No call from an untrusted connection reached the platform.
  EXPECT_THAT(fake_->Calls(), IsEmpty());
}

TEST_F(GatewayTest, UnreadableCertificateFilesFailTheConnectionInBothModes) {
  struct Case {
    const char* name;
    // A pointer to member, so one loop can point each file field at the missing file in turn.
    std::string Options::*field;
  } cases[] = {
      {"certificate", &Options::cert_file},
      {"key", &Options::key_file},
      {"authority", &Options::authority_file},
  };
  // Connect reads all three files in both modes, so gateway mode fails on a missing file just as
  // TLS mode does.
  for (bool gateway_mode : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (gateway_mode ? " (gateway)" : " (socket)"));
      Options o = gateway_mode ? GatewayOptions() : TlsOptions();
      o.*c.field = Cert("missing.pem");
      auto gw = Gateway::Connect(ctx_, o);
      ASSERT_FALSE(gw);
      // The text is ReadFile's "open <path>: <strerror>" for a missing file.
      EXPECT_EQ(gw.error().Message(),
                "open " + Cert("missing.pem") + ": No such file or directory");
    }
  }
}

// The fake delays for 5000 ms while the deadline is 300 ms. The elapsed time must lie between 250
// ms (slack below 300) and 3000 ms, which shows the call ended at the deadline and not after the
// delay.
TEST_F(GatewayTest, SlowPlatformFailsAtTheDeadline) {
  auto gw = MustConnect(ctx_, GatewayOptions());
  ASSERT_TRUE(gw);
  fake_->SetDelay(milliseconds(5000));
  auto ctx = core::Context::Background().WithTimeout(milliseconds(300));
  auto start = Clock::now();
  auto apps = gw->QueryApplication(ctx, {}, {});
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(apps);
  EXPECT_TRUE(apps.error().Is(core::ErrorKind::kDeadlineExceeded)) << apps.error().Message();
  EXPECT_THAT(apps.error().Message(), StartsWith("rpc error: code = DeadlineExceeded desc = "));
  EXPECT_GE(elapsed, milliseconds(250));
  EXPECT_LT(elapsed, milliseconds(3000));
}

TEST_F(GatewayTest, CancellingTheContextCancelsTheCall) {
  auto gw = MustConnect(ctx_, GatewayOptions());
  ASSERT_TRUE(gw);
  fake_->SetDelay(milliseconds(5000));
  // A child of ctx_ that can be cancelled; ctx_ itself stays usable for the other calls.
  auto ctx = ctx_.WithCancel();
  auto canceller = CancelAfter(ctx, milliseconds(200));
  auto start = Clock::now();
  auto r = gw->Pause(ctx, {}, "cloud.lazycat.app.photos", "alice");
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrorKind::kCanceled)) << r.error().Message();
  EXPECT_LT(elapsed, milliseconds(3000));
  // A context already cancelled does not reach the platform at all.
  fake_->ClearCalls();
  EXPECT_FALSE(gw->Pause(ctx, {}, "cloud.lazycat.app.photos", "alice"));
  EXPECT_THAT(fake_->Calls(), IsEmpty());
}

TEST_F(GatewayTest, UnreachablePlatformFailsWithinTheDeadline) {
  struct Case {
    const char* name;
    Options options;
  } cases[] = {
      {"gateway port without a server", GatewayOptions()},
      {"socket path without a server", TlsOptions()},
  };
  // The targets are filled in after the cases are built: no server listens at either one.
  cases[0].options.gateway_address = fakeplatform::UnreachableTcpAddress();
  cases[1].options.socket_address = "unix://" + Cert("nobody-listens.sock");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = core::Context::Background().WithTimeout(milliseconds(400));
    auto start = Clock::now();
    auto gw = Gateway::Connect(ctx, c.options);
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(gw);
    EXPECT_TRUE(gw.error().Is(core::ErrorKind::kDeadlineExceeded)) << gw.error().Message();
    EXPECT_THAT(gw.error().Message(), HasSubstr("context deadline exceeded"));
    // At least 350 ms of the 400 ms deadline passed, so failure came from the deadline and not
    // from an early refusal.
    EXPECT_GE(elapsed, milliseconds(350));
    EXPECT_LT(elapsed, milliseconds(3000));
  }
}

// Connecting to an address where nothing answers would run to the 10-second deadline of ctx_. The
// cancel at 200 ms must end it sooner, with kCanceled rather than kDeadlineExceeded.
TEST_F(GatewayTest, CancellingTheContextEndsConnecting) {
  Options o = GatewayOptions();
  o.gateway_address = fakeplatform::UnreachableTcpAddress();
  auto ctx = ctx_.WithCancel();
  auto canceller = CancelAfter(ctx, milliseconds(200));
  auto start = Clock::now();
  auto gw = Gateway::Connect(ctx, o);
  ASSERT_FALSE(gw);
  EXPECT_TRUE(gw.error().Is(core::ErrorKind::kCanceled)) << gw.error().Message();
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
}

// Each case makes one method fail with a gRPC code by number (14, 7, 13, 5). Internal (13) and
// NotFound (5) have no kind of their own, so they map to kGeneric.
TEST_F(GatewayTest, ErrorRepliesAreSurfacedWithTheirCode) {
  struct Case {
    const char* method;
    int code;
    const char* text;
    core::ErrorKind kind;
  } cases[] = {
      {"QueryApplication", 14, "rpc error: code = Unavailable desc = boom",
       core::ErrorKind::kUnavailable},
      {"Resume", 7, "rpc error: code = PermissionDenied desc = boom",
       core::ErrorKind::kPermissionDenied},
      {"Pause", 13, "rpc error: code = Internal desc = boom", core::ErrorKind::kGeneric},
      {"QueryUserInfo", 5, "rpc error: code = NotFound desc = boom", core::ErrorKind::kGeneric},
  };
  auto gw = MustConnect(ctx_, GatewayOptions());
  ASSERT_TRUE(gw);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Only the method under test fails, so a fault set for an earlier case cannot affect this one.
    fake_->ClearFaults();
    fake_->SetFault(c.method, c.code, "boom");
    // A placeholder that each branch overwrites with the call's error.
    core::Error error("none");
    std::string method = c.method;
    if (method == "QueryApplication") {
      error = gw->QueryApplication(ctx_, {}, {}).error();
    } else if (method == "Resume") {
      error = gw->Resume(ctx_, {}, "cloud.lazycat.app.notes", "alice").error();
    } else if (method == "Pause") {
      error = gw->Pause(ctx_, {}, "cloud.lazycat.app.notes", "alice").error();
    } else {
      error = gw->QueryUserInfo(ctx_, {}, "alice").error();
    }
    EXPECT_EQ(error.Message(), c.text);
    EXPECT_EQ(error.Kind(), c.kind);
  }
  // The failing Resume and Pause left the instance as it was.
  EXPECT_EQ(fake_->FindApp("cloud.lazycat.app.notes")->instance_status, InstanceStatus::kPaused);
}

// EnvGuard unsets the variable when the scope ends, including after an early ASSERT return, so no
// other test inherits it. Resetting gateway_address makes Connect read the environment.
TEST_F(GatewayTest, GatewayAddressComesFromTheEnvironmentWhenNotGiven) {
  struct EnvGuard {
    ~EnvGuard() { ::unsetenv("LZCAPP_API_GATEWAY_ADDRESS"); }
  } guard;
  Options o = TlsOptions();
  o.gateway_address.reset();

  ::setenv("LZCAPP_API_GATEWAY_ADDRESS", fake_->TcpAddress().c_str(), 1);
  auto via_env = MustConnect(ctx_, o);
  ASSERT_TRUE(via_env);
  EXPECT_EQ(via_env->Target(), fake_->TcpAddress());

  ::setenv("LZCAPP_API_GATEWAY_ADDRESS", "", 1);  // empty counts as unset
  // With the variable set but empty, Connect falls back to the TLS socket, and the query over it
  // must still succeed.
  auto via_socket = MustConnect(ctx_, o);
  ASSERT_TRUE(via_socket);
  EXPECT_EQ(via_socket->Target(), fake_->UnixAddress());
  EXPECT_TRUE(via_socket->QueryApplication(ctx_, {}, {}));
}

// Counts this process's open descriptors through Linux's /proc/self/fd.
int OpenDescriptors() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The first Gateway is a temporary, destroyed at the end of its statement. The 200 ms pause lets
// gRPC's own descriptors settle before the baseline is taken. Each loop gateway, gateway mode on
// even i and TLS on odd i, is used once and destroyed at the end of its iteration. The count is
// then polled every 50 ms for up to 3 s. It must end within 4 of the baseline, well below the 20 a
// leak of one descriptor per gateway would add.
TEST_F(GatewayTest, DestroyingTheGatewayClosesItsConnection) {
  // Warm up gRPC's own long-lived descriptors first.
  MustConnect(ctx_, TlsOptions());
  std::this_thread::sleep_for(milliseconds(200));
  int before = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    auto gw = MustConnect(ctx_, i % 2 ? TlsOptions() : GatewayOptions());
    ASSERT_TRUE(gw);
    ASSERT_TRUE(gw->QueryApplication(ctx_, {}, {}));
  }
  auto settled = Clock::now() + std::chrono::seconds(3);
  while (OpenDescriptors() > before + 4 && Clock::now() < settled) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_LE(OpenDescriptors(), before + 4);
}

}  // namespace
}  // namespace velkor::lzcapi
