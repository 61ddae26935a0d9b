/*
 * Drives the REST routes end to end. Each test gets a fresh SQLite-backed use-case store, the fake
 * platform served over TCP, a local push receiver and the routes on a loopback HTTP server.
 * Requests go through libcurl and carry the platform's caller headers. A global environment
 * creates one temporary directory per process, holding the log file and the certificates that
 * every platform option points at; tests read that log to check what was and was not written.
 * Cases compare status codes, exact JSON bodies and the platform calls the fake recorded.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/biz/test_util.hpp"
#include "internal/biz/usecase.hpp"
#include "internal/handlers/routes.hpp"
#include "internal/handlers/schedule_handler.hpp"
#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/test_util.hpp"
#include "internal/pkg/core/time.hpp"
#include "internal/pkg/core/uuid.hpp"
#include "internal/pkg/httpx/json.hpp"
#include "internal/pkg/httpx/server.hpp"
#include "internal/pkg/serverchan/test_server.hpp"
#include "internal/pkg/zlog/zlog.hpp"
#include "internal/tokens/tokens.hpp"
#include "internal/web/server.hpp"
#include "tools/fake-platform/fake_platform.hpp"

namespace velkor::handlers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Process-wide set-up: a temporary directory with the log file (so tests can
// check what was logged) and the test certificates the platform client reads.

std::unique_ptr<core::testing::TempDir>& Root() {
  // A function-local static gives the environment and every helper the same directory. It stays
  // null until Environment::SetUp runs.
  static std::unique_ptr<core::testing::TempDir> root;
  return root;
}
// Valid only between the environment's SetUp and TearDown, because it dereferences the pointer.
const fs::path& TempRoot() { return Root()->Path(); }

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    Root() = std::make_unique<core::testing::TempDir>("velkor-handlers-test");
    // Logging goes under logs, which LogText reads as logs/app.log. The certificates made next are
    // the files PlatformAt names.
    zlog::Init((TempRoot() / "logs").string());
    auto certs = fakeplatform::MakeTestCerts((TempRoot() / "certs").string());
    ASSERT_TRUE(certs) << certs.error().Message();
  }
  // Resetting the pointer removes the directory, with its log and certificates, after all tests.
  void TearDown() override { Root().reset(); }
};

// Registering during static initialisation makes gtest run SetUp before the first test; gtest
// takes ownership of the object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string LogText() {
  // Reads the whole log as it stands at the moment of the call.
  std::ifstream in(TempRoot() / "logs" / "app.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

lzcapi::Options PlatformAt(const std::string& gateway) {
  lzcapi::Options o;
  const fs::path certs = TempRoot() / "certs";
  // These names match what MakeTestCerts wrote: app.crt and app.key are the client pair and
  // box.crt is the authority. Only the gateway address differs between callers.
  o.cert_file = (certs / "app.crt").string();
  o.key_file = (certs / "app.key").string();
  o.authority_file = (certs / "box.crt").string();
  o.gateway_address = gateway;
  return o;
}

// A TCP port on 127.0.0.1 with nobody listening.
int ClosedPort() {
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
  // never listens and is closed when fd leaves scope, so connections to that port are refused.
  const core::testing::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------
// A small HTTP client over libcurl.

struct Reply {
  long status = 0;
  std::string body;
  std::string content_type;
  // With exceptions off, a body that is not JSON parses to a discarded value instead of throwing,
  // so the comparison that uses it fails and reports the mismatch.
  json Json() const { return json::parse(body, nullptr, /*allow_exceptions=*/false); }
};

struct Call {
  // The defaults make a GET with no body. content_type is only sent when there is a body.
  Call(std::string m, std::string p, std::string b = "", std::string type = "application/json",
       std::map<std::string, std::string> h = {})
      : method(std::move(m)),
        path(std::move(p)),
        body(std::move(b)),
        content_type(std::move(type)),
        headers(std::move(h)) {}

  std::string method;
  std::string path;
  std::string body;
  std::string content_type;
  std::map<std::string, std::string> headers;
};

// libcurl's write callback appends each chunk to the string given as WRITEDATA. It returns the
// byte count, because any other value makes curl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply Send(int port, const Call& call) {
  Reply reply;
  // The deleter releases the handle with curl_easy_cleanup on every return path.
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + call.path;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // CUSTOMREQUEST sets the method text even when POSTFIELDS is set, so PUT and DELETE bodies go
  // out as given.
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // Sixty seconds bounds each request, so a hung server fails the test instead of blocking it.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  std::vector<std::string> lines;
  for (const auto& [name, value] : call.headers) lines.push_back(name + ": " + value);
  if (!call.body.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, call.body.data());
    // An explicit size makes curl send exactly these bytes instead of measuring the data as a C
    // string.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
    lines.push_back("Content-Type: " + call.content_type);
  }
  // An empty Expect header keeps curl from sending Expect: 100-continue and waiting before a large
  // body such as the 2 MiB one.
  lines.push_back("Expect:");
  curl_slist* list = nullptr;
  for (const std::string& line : lines) list = curl_slist_append(list, line.c_str());
  // The header list must outlive curl_easy_perform; it is freed with curl_slist_free_all when the
  // scope ends.
  const std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  CURLcode rc = curl_easy_perform(curl.get());
  // A transport failure is recorded, but the reply is still returned, and without a response its
  // status stays 0.
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  char* type = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
  // curl owns the content-type pointer and gives null when the server sent no such header, so the
  // text is copied here.
  if (type != nullptr) reply.content_type = type;
  return reply;
}

// The shapes of the two reply kinds: {"error":text} and {"message":text}.
json Error(const std::string& text) { return json{{"error", text}}; }
json Message(const std::string& text) { return json{{"message", text}}; }

// ---------------------------------------------------------------------------
// The REST routes on a real HTTP server, in a group without a gate: callers
// are identified by the platform headers, as behind the gate.

class RestServer {
 public:
  RestServer(const biz::UseCase& use_case, Options options) {
    // The group has an empty prefix and no gate, so the caller is whatever the x-hc-user-id header
    // says.
    RegisterRoutes(server_.MakeGroup(""), use_case, std::move(options));
    // Port 0 picks a free port. Listening before the serve thread starts lets the caller use
    // Port() as soon as the constructor returns.
    auto listening = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(listening) << listening.error().Message();
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~RestServer() {
    // Shutdown makes Serve return, and only then can join finish.
    server_.Shutdown();
    thread_.join();
  }
  int Port() const { return server_.Port(); }

 private:
  httpx::Server server_;
  std::thread thread_;
};

lzcapi::AppInfo App(std::string id, lzcapi::AppStatus status, lzcapi::InstanceStatus instance) {
  lzcapi::AppInfo app;
  app.appid = std::move(id);
  app.status = status;
  app.instance_status = instance;
  return app;
}

// Everything real: the use cases on a fresh SQLite file, the fake platform
// over TCP, a local push service, the REST routes on loopback HTTP.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is opened first, since the routes are registered against its use case.
    auto use_case = store_.Open();
    ASSERT_TRUE(use_case) << use_case.error().Message();
    use_case_ = std::move(*use_case);

    fakeplatform::ServerOptions platform_options;
    // Port 0 lets the fake platform pick its own port, which TcpAddress reports.
    platform_options.tcp_port = 0;
    auto platform = fakeplatform::FakePlatform::Start(platform_options, PlatformData());
    ASSERT_TRUE(platform) << platform.error().Message();
    platform_ = std::move(*platform);

    Options options;
    options.platform = PlatformAt(platform_->TcpAddress());
    options.push.base_url = push_.BaseUrl();
    // Five seconds bounds each push call, so a dead push address fails quickly.
    options.push.timeout = 5s;
    rest_ = std::make_unique<RestServer>(*use_case_, options);
  }

  void TearDown() override {
    // The server goes first, then the platform, then the store, so no request is still running
    // when the things behind it go away.
    rest_.reset();
    platform_.reset();
    (void)store_.Close();
  }

  // One app per listing rule. alpha has every optional field; files is built-in; down is still
  // downloading; held is a paused install; untitled has no title; empty has an explicit empty
  // title and multi_instance set. alice has a nickname and an avatar, bob has neither.
  static fakeplatform::Data PlatformData() {
    using lzcapi::AppStatus;
    using lzcapi::InstanceStatus;
    fakeplatform::Data data;
    auto alpha = App("cloud.lazycat.app.alpha", AppStatus::kInstalled, InstanceStatus::kRunning);
    alpha.title = "Alpha";
    alpha.icon = "/icons/alpha.png";
    alpha.version = "1.2.3";
    auto builtin = App("cloud.lazycat.app.files", AppStatus::kInstalled, InstanceStatus::kRunning);
    builtin.builtin = true;
    builtin.title = "Files";
    auto downloading =
        App("cloud.lazycat.app.down", AppStatus::kDownloading, InstanceStatus::kError);
    auto paused_install =
        App("cloud.lazycat.app.held", AppStatus::kPaused, InstanceStatus::kPaused);
    auto untitled =
        App("cloud.lazycat.app.untitled", AppStatus::kInstalled, InstanceStatus::kPaused);
    auto empty_title =
        App("cloud.lazycat.app.empty", AppStatus::kInstalled, InstanceStatus::kStopping);
    empty_title.title = "";
    empty_title.builtin = false;
    empty_title.multi_instance = true;
    data.apps = {alpha, builtin, downloading, paused_install, untitled, empty_title};
    data.users = {{"alice", "Alice A", "https://avatars/alice.png"}, {"bob", "", ""}};
    return data;
  }

  Reply As(const std::string& user, Call call, const std::string& role = "") {
    // An empty user or role sends no header at all, so a test can act as an unknown caller or as
    // one without a role.
    if (!user.empty()) call.headers["x-hc-user-id"] = user;
    if (!role.empty()) call.headers["x-hc-user-role"] = role;
    return Send(rest_->Port(), call);
  }

  // Creates a schedule through the API and returns its JSON.
  json CreateAs(const std::string& user, const json& body) {
    Reply r = As(user, {"POST", "/api/schedules", body.dump()});
    // Any status other than 201 fails the calling test, but the parsed body is still returned.
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Json();
  }

  // A valid timed body: resume on weekdays 1 to 3 at 08:30. Cases change one key of it to make a
  // failing body.
  static json TimedBody(const std::string& name = "Morning") {
    return {{"name", name},          {"appId", "cloud.lazycat.app.alpha"},
            {"appTitle", "Alpha"},   {"operation", "resume"},
            {"weekDays", {1, 2, 3}}, {"hour", 8},
            {"minute", 30}};
  }

  biz::testing::TestStore store_{"velkor-handlers"};
  std::shared_ptr<biz::UseCase> use_case_;
  std::unique_ptr<fakeplatform::FakePlatform> platform_;
  serverchan::testing::PushStandIn push_;
  std::unique_ptr<RestServer> rest_;
};

// ---------------------------------------------------------------------------
// Applications and user info

TEST_F(HandlersTest, ListAppsKeepsInstalledNonBuiltinAppsInPlatformOrder) {
  Reply r = As("alice", {"GET", "/api/apps"});
  ASSERT_EQ(r.status, 200) << r.body;
  // The content type is exactly application/json, with no charset parameter.
  EXPECT_EQ(r.content_type, "application/json");
  json want = json::parse(R"([
    {"appId":"cloud.lazycat.app.alpha","deployId":"cloud.lazycat.app.alpha","title":"Alpha",
     "icon":"/icons/alpha.png","version":"1.2.3","status":"Installed",
     "instanceStatus":"Status_Running","multiInstance":false},
    {"appId":"cloud.lazycat.app.untitled","deployId":"cloud.lazycat.app.untitled",
     "title":"cloud.lazycat.app.untitled","icon":"","version":"","status":"Installed",
     "instanceStatus":"Status_Paused","multiInstance":false},
    {"appId":"cloud.lazycat.app.empty","deployId":"cloud.lazycat.app.empty","title":"",
     "icon":"","version":"","status":"Installed","instanceStatus":"Status_Stopping",
     "multiInstance":true}])");
  // Only alpha, untitled and empty remain: built-in files and the not-installed down and held are
  // dropped. untitled's title falls back to its id, while empty keeps its empty title.
  EXPECT_EQ(r.Json(), want);
  // Keys in the documented order.
  EXPECT_EQ(r.body.substr(0, 40), R"([{"appId":"cloud.lazycat.app.alpha","dep)");

  auto calls = platform_->Calls();
  // One platform call per listing, carrying the caller's id in the metadata and an empty
  // appid_list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "QueryApplication");
  EXPECT_EQ(calls[0].metadata["x-hc-user-id"], "alice");
  EXPECT_EQ(calls[0].request["appid_list"], json::array());
}

TEST_F(HandlersTest, ListAppsWithNothingInstalledIsAnEmptyList) {
  // An empty Data leaves the platform with no apps; the body is [] followed by the writer's
  // trailing newline.
  platform_->SetData({});
  Reply r = As("alice", {"GET", "/api/apps"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]\n");
}

TEST_F(HandlersTest, ListAppsReportsAPlatformFailureWithoutItsText) {
  platform_->SetFault("QueryApplication", 13, "secret platform detail");
  Reply r = As("alice", {"GET", "/api/apps"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Json(), Error("Failed to query applications"));
  // The platform's text reached the log, though the reply above holds only the fixed text.
  EXPECT_NE(LogText().find("secret platform detail"), std::string::npos);
}

TEST_F(HandlersTest, ResumeAndPauseActAsTheCaller) {
  struct Case {
    const char* action;
    const char* method;
    const char* message;
  } cases[] = {{"resume", "Resume", "Application resumed"},
               {"pause", "Pause", "Application paused"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Clearing the recorded calls in each round leaves only that round's own platform call.
    platform_->ClearCalls();
    Reply r = As("bob", {"POST", std::string("/api/apps/cloud.lazycat.app.alpha/") + c.action});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json(), Message(c.message));
    auto calls = platform_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, c.method);
    EXPECT_EQ(calls[0].request["appid"], "cloud.lazycat.app.alpha");
    // The acting user appears twice: as uid in the request and as x-hc-user-id in the metadata.
    EXPECT_EQ(calls[0].request["uid"], "bob");
    EXPECT_EQ(calls[0].metadata["x-hc-user-id"], "bob");
  }
}

TEST_F(HandlersTest, ResumeAndPauseFailures) {
  platform_->SetFault("Resume", 9, "not allowed");
  platform_->SetFault("Pause", 14, "down");
  Reply r = As("bob", {"POST", "/api/apps/x/resume"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Json(), Error("Failed to resume application"));
  r = As("bob", {"POST", "/api/apps/x/pause"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Json(), Error("Failed to pause application"));
}

// An empty "appId" (as "/api/apps//resume" gives where the router lets a
// parameter match an empty segment) is refused before the platform is asked.
TEST_F(HandlersTest, ResumeAndPauseNeedAnAppID) {
  // The handler is called directly, without the router, so that it can be given an empty appId
  // parameter.
  AppHandler handler(PlatformAt(platform_->TcpAddress()));
  const httpx::ErrorHandler error_handler = httpx::Server::DefaultErrorHandler;
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resume" : "pause");
    httpx::Request request;
    request.method = "POST";
    request.headers.Set("x-hc-user-id", "bob");
    httpx::Context c(request, &error_handler);
    c.SetParams({{"appId", ""}});
    // The call itself succeeds: the 400 is written into the context's response, not returned as an
    // error.
    ASSERT_TRUE(resume ? handler.ResumeApp(c) : handler.PauseApp(c));
    EXPECT_EQ(c.Status(), 400);
    EXPECT_EQ(json::parse(c.MutableResponse().body), Error("App ID is required"));
  }
  // Neither refusal reached the platform.
  EXPECT_TRUE(platform_->Calls().empty());
}

TEST_F(HandlersTest, UserInfoTakesNicknameAndAvatarFromThePlatform) {
  // The role header is passed through as sent. The exact bytes also fix the key order: userId,
  // userRole, name, avatar.
  Reply r = As("alice", {"GET", "/api/userinfo"}, "ADMIN");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"userId":"alice","userRole":"ADMIN","name":"Alice A",)"
                    R"("avatar":"https://avatars/alice.png"})"
                    "\n");
  // An empty nickname leaves the id as name; no role header is "USER".
  r = As("bob", {"GET", "/api/userinfo"});
  EXPECT_EQ(r.Json(), json::parse(R"({"userId":"bob","userRole":"USER","name":"bob",
                                      "avatar":""})"));
  // A user the platform does not know, or a failing platform: still 200.
  platform_->SetFault("QueryUserInfo", 5, "no such user");
  // carol is unknown and QueryUserInfo is faulted, yet the reply is 200 with the defaults, and the
  // lower-case role is still echoed unchanged.
  r = As("carol", {"GET", "/api/userinfo"}, "admin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json(), json::parse(R"({"userId":"carol","userRole":"admin","name":"carol",
                                      "avatar":""})"));

  // Without a user header the handler answers 401 itself.
  r = As("", {"GET", "/api/userinfo"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json(), Error("Not authenticated"));
}

TEST_F(HandlersTest, UnreachablePlatform) {
  Options options;
  // The gateway address names a closed port, so every connection attempt is refused.
  options.platform = PlatformAt("127.0.0.1:" + std::to_string(ClosedPort()));
  RestServer rest(*use_case_, options);
  auto call = [&](Call c) {
    c.headers["x-hc-user-id"] = "alice";
    return Send(rest.Port(), c);
  };

  auto started = std::chrono::steady_clock::now();
  // Both requests run at once; user info must answer 200 with its defaults while the listing
  // fails.
  auto apps = std::async(std::launch::async, call, Call{"GET", "/api/apps"});
  auto user = std::async(std::launch::async, call, Call{"GET", "/api/userinfo"});

  Reply u = user.get();
  EXPECT_EQ(u.status, 200);
  EXPECT_EQ(u.Json(), json::parse(R"({"userId":"alice","userRole":"USER","name":"alice",
                                      "avatar":""})"));
  Reply a = apps.get();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Json(), Error("Failed to connect to gateway"));
  // Eleven seconds leaves a margin over the listing's own time limit.
  EXPECT_LE(took, 11s);

  // A connection that cannot even be set up (no client certificate) fails
  // resume and pause at once.
  Options broken;
  broken.platform = PlatformAt(platform_->TcpAddress());
  // A certificate file that does not exist makes opening the connection fail before any network
  // traffic.
  broken.platform.cert_file = (store_.Dir() / "missing.crt").string();
  RestServer rest2(*use_case_, broken);
  for (const char* action : {"resume", "pause"}) {
    SCOPED_TRACE(action);
    Reply r =
        Send(rest2.Port(),
             {"POST", std::string("/api/apps/a/") + action, "", "", {{"x-hc-user-id", "alice"}}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Json(), Error("Failed to connect to gateway"));
  }
  // Neither broken server reached platform_: one points at a closed port, and the other fails
  // before it connects.
  EXPECT_TRUE(platform_->Calls().empty());
}

// ---------------------------------------------------------------------------
// Schedules

TEST_F(HandlersTest, CreateScheduleNormalisesAndStores) {
  // For keep_running the timing fields do not survive. weekDays, hour and minute come back empty
  // or zero, a zero interval comes back as 5, and enabled comes back true although false was sent.
  json keep = CreateAs("alice", {{"name", "Keep"},
                                 {"appId", "cloud.lazycat.app.alpha"},
                                 {"operation", "keep_running"},
                                 {"weekDays", {1, 2}},
                                 {"hour", 9},
                                 {"checkIntervalMinutes", 0},
                                 {"enabled", false}});
  EXPECT_EQ(keep["weekDays"], json::array());
  EXPECT_EQ(keep["hour"], 0);
  EXPECT_EQ(keep["minute"], 0);
  EXPECT_EQ(keep["checkIntervalMinutes"], 5);
  EXPECT_EQ(keep["enabled"], true);
  // creator is the calling user, not a field of the body.
  EXPECT_EQ(keep["creator"], "alice");
  EXPECT_EQ(keep["appTitle"], "");

  json timed = TimedBody();
  timed["checkIntervalMinutes"] = 30;
  timed["weekDays"] = {9, 9};
  json t = CreateAs("bob", timed);
  // For a timed schedule the interval comes back as 5 although 30 was sent, while the weekdays 9
  // and 9 are stored as sent, duplicate included.
  EXPECT_EQ(t["checkIntervalMinutes"], 5);
  EXPECT_EQ(t["weekDays"], json({9, 9}));
  EXPECT_EQ(t["hour"], 8);
  EXPECT_EQ(t["minute"], 30);
  EXPECT_EQ(t["operation"], "resume");

  // The reply is the stored record, keys in order, id in its 36-char form.
  auto id = core::UUID::Parse(t["id"].get<std::string>());
  ASSERT_TRUE(id);
  // Printing the parsed id again gives the reply's text, so the reply used the standard
  // 36-character form.
  EXPECT_EQ(id->String(), t["id"]);
  auto stored = use_case_->GetSchedule(core::Context::Background(), *id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Creator, "bob");
  // The stored instant and offset, read back from the reply's text.
  auto created = core::Time::ParseRFC3339(t["createdAt"].get<std::string>());
  ASSERT_TRUE(created) << t["createdAt"];
  EXPECT_EQ(*created, stored->CreatedAt);
  // Equal instants alone would pass with any zone; the offset check shows that the reply kept the
  // stored offset.
  EXPECT_EQ(created->OffsetSeconds(), stored->CreatedAt.OffsetSeconds());
  Reply list = As("bob", {"GET", "/api/schedules"});
  // The list starts with the id key of its first record.
  EXPECT_EQ(list.body.find(R"([{"id":")"), 0u);
  const std::vector<std::string> order = {
      "\"id\"",       "\"name\"",      "\"appId\"",
      "\"appTitle\"", "\"operation\"", "\"weekDays\"",
      "\"hour\"",     "\"minute\"",    "\"checkIntervalMinutes\"",
      "\"enabled\"",  "\"creator\"",   "\"createdAt\"",
      "\"updatedAt\""};
  std::size_t at = 0;
  for (const std::string& key : order) {
    // Each key is searched from where the previous one was found, so the loop fails if a key comes
    // before one listed earlier.
    std::size_t found = list.body.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

// One body per fault kind (the ranges are the rule's own tests); the
// required texts arrive absent, empty or null.
TEST_F(HandlersTest, CreateScheduleAnswersEveryValidationText) {
  struct Case {
    const char* name;
    json body;
    const char* error;
  };
  // Applies one change to TimedBody, so each case differs from a valid body by a single fault.
  auto timed = [](auto change) {
    json b = TimedBody();
    change(b);
    return b;
  };
  // The interval case uses keep_running, the operation whose interval is kept as sent: 1440 comes
  // back as 1440 below.
  Case cases[] = {
      {"no name", timed([](json& b) { b.erase("name"); }),
       "Name, appId, and operation are required"},
      {"empty appId", timed([](json& b) { b["appId"] = ""; }),
       "Name, appId, and operation are required"},
      {"null operation", timed([](json& b) { b["operation"] = nullptr; }),
       "Name, appId, and operation are required"},
      {"no weekday", timed([](json& b) { b["weekDays"] = json::array(); }),
       "At least one weekday is required"},
      {"hour 24", timed([](json& b) { b["hour"] = 24; }), "Hour must be between 0 and 23"},
      {"minute 60", timed([](json& b) { b["minute"] = 60; }), "Minute must be between 0 and 59"},
      {"operation Resume", timed([](json& b) { b["operation"] = "Resume"; }),
       "Operation must be 'resume', 'pause', or 'keep_running'"},
      {"interval 1441",
       {{"name", "k"},
        {"appId", "a"},
        {"operation", "keep_running"},
        {"checkIntervalMinutes", 1441}},
       "Check interval must be between 1 and 1440 minutes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = As("alice", {"POST", "/api/schedules", c.body.dump()});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json(), Error(c.error));
  }
  json ok = CreateAs("alice", {{"name", "k"},
                               {"appId", "a"},
                               {"operation", "keep_running"},
                               {"checkIntervalMinutes", 1440}});
  EXPECT_EQ(ok["checkIntervalMinutes"], 1440);
  auto all = use_case_->ListSchedules(core::Context::Background());
  ASSERT_TRUE(all);
  // Only the valid body was stored; each refused case left the table as it was.
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(HandlersTest, BadScheduleBodiesAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    long status;
    json reply;
  };
  const json invalid = Error("Invalid request body");
  std::string big = TimedBody().dump();
  // Inserts a padding key before the closing brace. The result is still valid JSON, over 2 MiB,
  // and above the server's body limit.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"");
  // Each malformed case gets the same generic text. 9223372036854775808 is one more than the
  // largest int64. Only the charset parameter is accepted, giving 201, and the oversize body gets
  // 413 with a message key instead of an error key.
  Case cases[] = {
      {"hour 9.5", R"({"name":"n","appId":"a","operation":"resume","weekDays":[1],"hour":9.5})",
       "application/json", 400, invalid},
      {"hour 1e30", R"({"name":"n","appId":"a","operation":"resume","weekDays":[1],"hour":1e30})",
       "application/json", 400, invalid},
      {"minute out of int64",
       R"({"name":"n","appId":"a","operation":"resume","weekDays":[1],"minute":9223372036854775808})",
       "application/json", 400, invalid},
      {"hour as text", R"({"name":"n","appId":"a","operation":"resume","weekDays":[1],"hour":"9"})",
       "application/json", 400, invalid},
      {"weekDays not a list", R"({"name":"n","appId":"a","operation":"resume","weekDays":1})",
       "application/json", 400, invalid},
      {"weekday fraction", R"({"name":"n","appId":"a","operation":"resume","weekDays":[1.5]})",
       "application/json", 400, invalid},
      {"name a number", R"({"name":1,"appId":"a","operation":"resume","weekDays":[1]})",
       "application/json", 400, invalid},
      {"enabled a text",
       R"({"name":"n","appId":"a","operation":"pause","weekDays":[1],"enabled":"no"})",
       "application/json", 400, invalid},
      {"array body", "[1,2]", "application/json", 400, invalid},
      {"deeply nested", std::string(400000, '[') + std::string(400000, ']'), "application/json",
       400, invalid},
      {"deeply nested key",
       R"({"name":"n","appId":"a","operation":"pause","weekDays":[1],"x":)" +
           std::string(200000, '[') + std::string(200000, ']') + "}",
       "application/json", 400, invalid},
      {"string body", "\"schedule\"", "application/json", 400, invalid},
      {"malformed JSON", R"({"name":"n",)", "application/json", 400, invalid},
      {"not JSON at all", "name=n&appId=a", "application/json", 400, invalid},
      {"plain text type", TimedBody().dump(), "text/plain", 400, invalid},
      {"form type", "name=n&appId=a&operation=resume", "application/x-www-form-urlencoded", 400,
       invalid},
      {"json with charset", TimedBody().dump(), "application/json; charset=utf-8", 201, json()},
      {"body over the limit", big, "application/json", 413, Message("Request Entity Too Large")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = As("alice", {"POST", "/api/schedules", c.body, c.content_type});
    EXPECT_EQ(r.status, c.status) << r.body;
    // A null reply marks the cases where only the status is compared.
    if (!c.reply.is_null()) {
      EXPECT_EQ(r.Json(), c.reply);
    }
  }
  auto all = use_case_->ListSchedules(core::Context::Background());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);  // only the well-formed one

  // No body at all binds nothing and fails validation.
  Reply r = As("alice", {"POST", "/api/schedules"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json(), Error("Name, appId, and operation are required"));
}

TEST_F(HandlersTest, ListSchedulesShowsEveryUsersSchedulesNewestFirst) {
  // An empty store lists as [] with a trailing newline.
  EXPECT_EQ(As("alice", {"GET", "/api/schedules"}).body, "[]\n");
  json first = CreateAs("alice", TimedBody("first"));
  json second = CreateAs("bob", TimedBody("second"));
  json third = CreateAs("alice", TimedBody("third"));
  // carol created nothing, yet she sees all three: the list is not filtered by caller.
  Reply r = As("carol", {"GET", "/api/schedules"});
  ASSERT_EQ(r.status, 200);
  json list = r.Json();
  ASSERT_EQ(list.size(), 3u);
  // Newest first: third, second, first, each equal to its create reply.
  EXPECT_EQ(list[0], third);
  EXPECT_EQ(list[1], second);
  EXPECT_EQ(list[2], first);
}

// The list as the handler encodes it from a fresh read of the store.
std::string FreshList(const biz::UseCase& use_case, bool pretty) {
  // Encodes a fresh read of the store with the writer and per-schedule function the handler uses,
  // giving the bytes the handler should send.
  auto schedules = use_case.ListSchedules(core::Context::Background());
  EXPECT_TRUE(schedules);
  httpx::JSONWriter w(pretty);
  w.BeginArray();
  for (const ent::Schedule& s : *schedules) WriteScheduleResponse(w, s);
  w.EndArray();
  return std::move(w).Finish();
}

TEST_F(HandlersTest, ListSchedulesSendsItsLastEncodingUntilTheStoreChanges) {
  // Quotes, a non-ASCII letter and a newline in the name exercise escaping in both layouts.
  CreateAs("alice", TimedBody("first \"quoted\" \u00e9\n"));
  json keep = TimedBody("keep");
  keep["operation"] = "keep_running";
  CreateAs("bob", keep);
  json third = CreateAs("alice", TimedBody("third"));

  for (const char* form : {"", "?pretty"}) {
    SCOPED_TRACE(form);
    const std::string path = std::string("/api/schedules") + form;
    // *form is the query's first character: an empty query means compact, and ?pretty means
    // indented.
    const std::string fresh = FreshList(*use_case_, *form != '\0');
    Reply encoded = As("alice", {"GET", path});
    EXPECT_EQ(encoded.status, 200);
    EXPECT_EQ(encoded.content_type, "application/json");
    EXPECT_EQ(encoded.body, fresh);
    Reply again = As("carol", {"GET", path});
    EXPECT_EQ(again.content_type, "application/json");
    // A second caller receives the same bytes, since the list does not depend on who asks.
    EXPECT_EQ(again.body, fresh) << "the same bytes for every caller";
  }
  // The pretty and compact forms are distinct encodings of the same list.
  EXPECT_NE(As("alice", {"GET", "/api/schedules?pretty"}).body,
            As("alice", {"GET", "/api/schedules"}).body);

  const std::string path = "/api/schedules/" + third["id"].get<std::string>();
  // The toggle changes the store. The next list in either form must match a fresh read, with
  // third, the newest and so at index 0, now disabled.
  ASSERT_EQ(As("alice", {"POST", path + "/toggle"}).status, 200);
  for (bool pretty : {false, true}) {
    Reply r = As("alice", {"GET", pretty ? "/api/schedules?pretty=1" : "/api/schedules"});
    EXPECT_EQ(r.body, FreshList(*use_case_, pretty));
    EXPECT_EQ(r.Json()[0]["enabled"], false);
  }
  ASSERT_EQ(As("alice", {"DELETE", path}).status, 200);
  // After the delete, the list shrinks from three records to two.
  EXPECT_EQ(As("alice", {"GET", "/api/schedules"}).Json().size(), 2u);
}

TEST_F(HandlersTest, AnAcknowledgedWriteIsInEveryListThatStartsAfterIt) {
  // Creates and deletes on connections of their own, while two more keep
  // listing: every list that starts after a write was answered shows it.
  constexpr int kWrites = 40;
  std::vector<std::string> doomed;
  // Forty schedules made in advance, for the deleter to remove one by one.
  for (int i = 0; i < kWrites; ++i) {
    doomed.push_back(CreateAs("alice", TimedBody("doomed"))["id"].get<std::string>());
  }
  std::vector<std::string> created(kWrites);
  // The counters publish how many writes were acknowledged. created[i] is written before its count
  // is stored, so a reader only reads slots that are filled.
  std::atomic<int> creates_done = 0, deletes_done = 0;
  std::atomic<bool> stop = false;
  std::atomic<int> lists = 0, stale = 0;

  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      for (int n = 0; !stop; ++n) {
        // The counts are read before the request starts, so each write they cover was answered
        // before the list began and must show in it.
        const int c = creates_done.load(), d = deletes_done.load();
        Reply listed =
            As("carol", {"GET", (n + r) % 2 ? "/api/schedules?pretty" : "/api/schedules"});
        std::set<std::string> ids;
        for (const json& s : listed.Json()) ids.insert(s["id"].get<std::string>());
        // A created id missing from the list, or a deleted id still present, counts as stale.
        for (int i = 0; i < c; ++i) stale += ids.contains(created[i]) ? 0 : 1;
        for (int i = 0; i < d; ++i) stale += ids.contains(doomed[i]) ? 1 : 0;
        ++lists;
      }
    });
  }
  std::thread deleter([&] {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_EQ(As("alice", {"DELETE", "/api/schedules/" + doomed[i]}).status, 200);
      deletes_done.store(i + 1);
    }
  });
  for (int i = 0; i < kWrites; ++i) {
    Reply r = As("bob", {"POST", "/api/schedules", TimedBody("new").dump()});
    EXPECT_EQ(r.status, 201) << r.body;
    // Stopping at a failed create keeps any empty id out of the slots below creates_done.
    if (r.status != 201) break;
    created[i] = r.Json()["id"].get<std::string>();
    creates_done.store(i + 1);
  }
  deleter.join();
  // stop is set only after both writers finish, so the listing overlaps every write.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale, 0) << "of " << lists << " lists";
  EXPECT_GT(lists, 0);
  // Once nothing is writing, the served list equals a fresh encoding.
  EXPECT_EQ(As("bob", {"GET", "/api/schedules"}).body, FreshList(*use_case_, false));
}

TEST_F(HandlersTest, ChangingAScheduleNeedsOwnerOrAdmin) {
  json mine = CreateAs("alice", TimedBody());
  const std::string path = "/api/schedules/" + mine["id"].get<std::string>();
  // An empty name would fail validation, so a refusal with 403 here shows that ownership is
  // checked before the body.
  const std::string bad_body = R"({"name":""})";

  struct Case {
    const char* name;
    Call call;
    const char* user;
    const char* role;
  } refused[] = {
      {"update by stranger, bad body", {"PUT", path, bad_body}, "bob", ""},
      {"update by stranger, malformed body", {"PUT", path, "{"}, "bob", ""},
      {"update by lower-case admin", {"PUT", path, TimedBody().dump()}, "bob", "admin"},
      {"toggle by stranger", {"POST", path + "/toggle"}, "bob", "USER"},
      {"delete by stranger", {"DELETE", path}, "bob", ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Reply r = As(c.user, c.call, c.role);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Json(), Error("Permission denied"));
  }
  Reply unchanged = As("alice", {"GET", "/api/schedules"});
  // The refused calls left the schedule exactly as it was created.
  EXPECT_EQ(unchanged.Json()[0], mine);

  // An administrator may change another user's schedule; the creator stays.
  json body = TimedBody("renamed by admin");
  // root with the ADMIN role may update alice's schedule; creator and createdAt stay those of the
  // original.
  Reply r = As("root", {"PUT", path, body.dump()}, "ADMIN");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["name"], "renamed by admin");
  EXPECT_EQ(r.Json()["creator"], "alice");
  EXPECT_EQ(r.Json()["createdAt"], mine["createdAt"]);
  r = As("root", {"POST", path + "/toggle"}, "ADMIN");
  EXPECT_EQ(r.status, 200);
  r = As("root", {"DELETE", path}, "ADMIN");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json(), Message("Schedule deleted"));
}

TEST_F(HandlersTest, UpdateSchedule) {
  json mine = CreateAs("alice", TimedBody());
  const std::string id = mine["id"];
  const std::string path = "/api/schedules/" + id;

  // Without "enabled" the stored state stays; every other field is replaced.
  json body = {{"name", "Evening"},
               {"appId", "cloud.lazycat.app.beta"},
               {"operation", "pause"},
               {"weekDays", {0, 6}},
               {"hour", 22},
               {"minute", 5},
               {"checkIntervalMinutes", 99}};
  // appTitle is missing from the body and is cleared to empty, and the interval 99 comes back as 5
  // for the timed pause operation.
  Reply r = As("alice", {"PUT", path, body.dump()});
  ASSERT_EQ(r.status, 200) << r.body;
  json updated = r.Json();
  EXPECT_EQ(updated["name"], "Evening");
  EXPECT_EQ(updated["appId"], "cloud.lazycat.app.beta");
  EXPECT_EQ(updated["appTitle"], "");
  EXPECT_EQ(updated["operation"], "pause");
  EXPECT_EQ(updated["weekDays"], json({0, 6}));
  EXPECT_EQ(updated["hour"], 22);
  EXPECT_EQ(updated["minute"], 5);
  EXPECT_EQ(updated["checkIntervalMinutes"], 5);
  EXPECT_EQ(updated["enabled"], true);
  EXPECT_EQ(updated["creator"], "alice");
  EXPECT_EQ(updated["id"], id);

  // An explicit false is stored, and the next body, without enabled, leaves it false.
  body["enabled"] = false;
  r = As("alice", {"PUT", path, body.dump()});
  EXPECT_EQ(r.Json()["enabled"], false);
  body.erase("enabled");
  r = As("alice", {"PUT", path, body.dump()});
  EXPECT_EQ(r.Json()["enabled"], false);

  // The owner's invalid bodies: 400, and the record stays as it was.
  json before = As("alice", {"GET", "/api/schedules"}).Json()[0];
  // A well-formed body that breaks the hour rule gets that rule's text.
  r = As("alice",
         {"PUT", path, R"({"name":"x","appId":"a","operation":"pause","weekDays":[1],"hour":24})"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json(), Error("Hour must be between 0 and 23"));
  // A fractional hour fails binding before validation runs, so the reply is the generic body text.
  r = As("alice", {"PUT", path, R"({"name":"x","hour":9.5})"});
  EXPECT_EQ(r.Json(), Error("Invalid request body"));
  // A non-JSON content type is refused as a bad body.
  r = As("alice", {"PUT", path, TimedBody().dump(), "text/xml"});
  EXPECT_EQ(r.Json(), Error("Invalid request body"));
  // No body at all fails the required-field check.
  r = As("alice", {"PUT", path});
  EXPECT_EQ(r.Json(), Error("Name, appId, and operation are required"));
  // None of the refused updates changed the stored record.
  EXPECT_EQ(As("alice", {"GET", "/api/schedules"}).Json()[0], before);
}

TEST_F(HandlersTest, ScheduleIdsInThePath) {
  json mine = CreateAs("alice", TimedBody());
  const std::string id = mine["id"];
  std::string upper = id;
  // The cast to unsigned char keeps toupper away from negative values, which it does not accept.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string bare = id;
  std::erase(bare, '-');

  // Every standard text form names the same schedule.
  for (const std::string& form : {id, upper, "{" + id + "}", "urn:uuid:" + id, bare}) {
    SCOPED_TRACE(form);
    // Toggle is used because it needs no body. Each form resolves to the same schedule, and the
    // reply gives its standard id form.
    Reply r = As("alice", {"POST", "/api/schedules/" + form + "/toggle"});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["id"], id);
  }

  const std::string unknown = core::UUID::New().String();
  struct Case {
    Call call;
    long status;
    const char* error;
  } cases[] = {
      {{"PUT", "/api/schedules/not-a-uuid", TimedBody().dump()}, 400, "Invalid schedule ID"},
      {{"DELETE", "/api/schedules/1234"}, 400, "Invalid schedule ID"},
      {{"POST", "/api/schedules/" + id.substr(1) + "x/toggle"}, 400, "Invalid schedule ID"},
      {{"PUT", "/api/schedules/" + unknown, TimedBody().dump()}, 404, "Schedule not found"},
      {{"DELETE", "/api/schedules/" + unknown}, 404, "Schedule not found"},
      {{"POST", "/api/schedules/" + unknown + "/toggle"}, 404, "Schedule not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.path);
    Reply r = As("alice", c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Json(), Error(c.error));
  }
}

TEST_F(HandlersTest, ToggleAndDeleteSchedule) {
  json mine = CreateAs("alice", TimedBody());
  const std::string path = "/api/schedules/" + mine["id"].get<std::string>();
  // Two toggles turn enabled off and back on; updatedAt moves with them.
  Reply r = As("alice", {"POST", path + "/toggle"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["enabled"], false);
  r = As("alice", {"POST", path + "/toggle"});
  EXPECT_EQ(r.Json()["enabled"], true);
  EXPECT_NE(r.Json()["updatedAt"], mine["updatedAt"]);

  r = As("alice", {"DELETE", path});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json(), Message("Schedule deleted"));
  // A second delete of the same id finds nothing and answers 404.
  r = As("alice", {"DELETE", path});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Json(), Error("Schedule not found"));
  EXPECT_EQ(As("alice", {"GET", "/api/schedules"}).body, "[]\n");
}

// ---------------------------------------------------------------------------
// Store failures: fixed texts for the client, nothing of the store's text.

TEST_F(HandlersTest, StoreFailuresAnswerFixedTexts) {
  json mine = CreateAs("alice", TimedBody());
  const std::string path = "/api/schedules/" + mine["id"].get<std::string>();
  // The notify settings are saved before the tables go, so that reads of them also meet the
  // missing table.
  As("alice", {"POST", "/api/notify/config", R"({"sendKey":"SCTk"})"});

  // Another connection drops the tables under the running store.
  ASSERT_TRUE(
      store_.Exec("DROP TABLE schedules; DROP TABLE mcp_tokens; DROP TABLE notify_configs;"));

  // Lookups of one schedule answer not-found rather than 500, and revoke answers 403. Reading
  // notify settings falls back to the defaults, so the test push finds nothing configured.
  struct Case {
    Call call;
    long status;
    json reply;
  } cases[] = {
      {{"GET", "/api/schedules"}, 500, Error("Failed to list schedules")},
      {{"POST", "/api/schedules", TimedBody().dump()}, 500, Error("Failed to create schedule")},
      {{"PUT", path, TimedBody().dump()}, 404, Error("Schedule not found")},
      {{"DELETE", path}, 404, Error("Schedule not found")},
      {{"POST", path + "/toggle"}, 404, Error("Schedule not found")},
      {{"GET", "/api/mcp/tokens"}, 500, Error("Failed to list tokens")},
      {{"POST", "/api/mcp/tokens", R"({"name":"x"})"}, 500, Error("Failed to save token")},
      {{"DELETE", "/api/mcp/tokens/" + core::UUID::New().String()},
       403,
       Error("Failed to revoke token")},
      {{"GET", "/api/notify/config"},
       200,
       json::parse(R"({"sendKey":"","enabled":false,"onSuccess":true,"onFailure":true})")},
      {{"POST", "/api/notify/config", R"({"sendKey":"x"})"},
       500,
       Error("Failed to save configuration")},
      {{"POST", "/api/notify/test"}, 400, Error("Please configure notification settings first")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.path);
    Reply r = As("alice", c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Json(), c.reply);
  }
  // The store's own error text appears only in the log.
  EXPECT_NE(LogText().find("no such table"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The routes as the web server holds them: behind the sign-in gate, with the
// group's catch-all for what no route takes.

TEST_F(HandlersTest, RoutesBehindTheWebServersGate) {
  // The four OIDC variables are unset, so the server starts from the same settings whatever the
  // environment holds.
  for (const char* name : {"LAZYCAT_AUTH_OIDC_CLIENT_ID", "LAZYCAT_AUTH_OIDC_CLIENT_SECRET",
                           "LAZYCAT_AUTH_OIDC_AUTH_URI", "LAZYCAT_AUTH_OIDC_TOKEN_URI"}) {
    ::unsetenv(name);
  }
  Options options;
  options.platform = PlatformAt(platform_->TcpAddress());
  web::ServerDeps deps;
  deps.register_api = [&](httpx::Group& gated) { RegisterRoutes(gated, *use_case_, options); };
  // The server's output is discarded.
  deps.out = [](std::string_view) {};
  auto server = web::Server::NewServer(std::move(deps));
  std::thread serving([&] { (void)server->Start("127.0.0.1:0"); });
  // Start runs on its own thread; the loop waits up to about two seconds, 1000 rounds of 2 ms, for
  // an address before reading the port.
  for (int i = 0; i < 1000 && server->Addr().empty(); ++i) std::this_thread::sleep_for(2ms);
  const int port = server->Engine().Port();

  Reply r = Send(port, {"GET", "/api/schedules"});
  // Without a caller header the gate answers with a 302 redirect.
  EXPECT_EQ(r.status, 302);
  r = Send(port, {"GET", "/api/userinfo", "", "", {{"x-hc-user-id", "alice"}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["name"], "Alice A");
  r = Send(port, {"POST",
                  "/api/schedules",
                  TimedBody().dump(),
                  "application/json",
                  {{"x-hc-user-id", "alice"}}});
  EXPECT_EQ(r.status, 201) << r.body;
  r = Send(port, {"GET", "/api/apps", "", "", {{"x-hc-user-id", "alice"}}});
  EXPECT_EQ(r.status, 200);
  // Behind the gate the listing still shows the same three apps.
  EXPECT_EQ(r.Json().size(), 3u);
  // A method that no route takes falls to the group's catch-all: 404 with a message body.
  r = Send(port, {"DELETE", "/api/apps", "", "", {{"x-hc-user-id", "alice"}}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Json(), Message("Not Found"));
  r = Send(port, {"GET", "/api/mcp/tokens/x", "", "", {{"x-hc-user-id", "alice"}}});
  EXPECT_EQ(r.status, 404);

  (void)server->Shutdown();
  serving.join();
}

// ---------------------------------------------------------------------------
// MCP tokens

TEST_F(HandlersTest, CreateTokenShowsTheTokenOnce) {
  // The name comes back trimmed, and the caller's role is stored with the token.
  Reply r = As("alice", {"POST", "/api/mcp/tokens", R"({"name":"  laptop  "})"}, "ADMIN");
  ASSERT_EQ(r.status, 201) << r.body;
  json created = r.Json();
  const std::string token = created["token"];
  // Fifty characters: the 7-character vk_mcp_ prefix and 43 characters from the URL-safe alphabet
  // checked next.
  EXPECT_EQ(token.size(), 50u);
  EXPECT_EQ(token.substr(0, 7), "vk_mcp_");
  EXPECT_EQ(token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 7),
            std::string::npos);
  // token is the first key of the reply.
  EXPECT_EQ(r.body.find(R"({"token":")"), 0u);

  json item = created["item"];
  EXPECT_EQ(item["name"], "laptop");
  // The item keeps the token's first 15 characters as its prefix; the part after them must appear
  // nowhere else.
  EXPECT_EQ(item["prefix"], token.substr(0, 15));
  EXPECT_EQ(item["userId"], "alice");
  EXPECT_EQ(item["userRole"], "ADMIN");
  // Unset optional times are left out of the item rather than written as null.
  EXPECT_FALSE(item.contains("lastUsedAt"));
  EXPECT_FALSE(item.contains("revokedAt"));
  EXPECT_TRUE(core::Time::ParseRFC3339(item["createdAt"].get<std::string>()));
  EXPECT_NE(r.body.find(R"("item":{"id":")"), std::string::npos);

  // The store holds the standard SHA-256 digest of the token.
  auto stored =
      use_case_->GetActiveMCPTokenByHash(core::Context::Background(), tokens::Hash(token));
  ASSERT_TRUE(stored);
  // A lookup by tokens::Hash of the full token finds the same record.
  EXPECT_EQ(stored->ID.String(), item["id"]);

  // Listing never shows it again; neither does the log.
  Reply list = As("alice", {"GET", "/api/mcp/tokens"});
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.Json(), json::array({item}));
  // Neither the secret part after the prefix nor the hash appears in the list or in the log.
  EXPECT_EQ(list.body.find(token.substr(15)), std::string::npos);
  EXPECT_EQ(list.body.find(tokens::Hash(token)), std::string::npos);
  EXPECT_EQ(LogText().find(token.substr(15)), std::string::npos);

  // Without a role the token is recorded as "USER".
  r = As("bob", {"POST", "/api/mcp/tokens", R"({"name":"b"})"});
  EXPECT_EQ(r.Json()["item"]["userRole"], "USER");
}

TEST_F(HandlersTest, TokenNames) {
  // Posts a body and returns the status with the parsed reply.
  auto name_of = [&](const std::string& body) {
    Reply r = As("alice", {"POST", "/api/mcp/tokens", body});
    return std::make_pair(r.status, r.Json());
  };
  std::string three_byte;
  // This character is three bytes in UTF-8, so 27 of them make 81 bytes and 26 plus ab make 80.
  // The limit is counted in bytes.
  for (int i = 0; i < 27; ++i) three_byte += "汉";
  std::string three_byte_80;
  for (int i = 0; i < 26; ++i) three_byte_80 += "汉";
  three_byte_80 += "ab";

  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string stored;  // name stored, or the error text
  } cases[] = {
      {"spaces only", R"({"name":"   "})", 201, "MCP token"},
      {"unicode spaces", json{{"name", "\u3000\u00a0 x \t\n"}}.dump(), 201, "x"},
      {"no name", "{}", 201, "MCP token"},
      {"no body", "", 201, "MCP token"},
      {"80 ASCII", json{{"name", std::string(80, 'a')}}.dump(), 201, std::string(80, 'a')},
      {"80 bytes of UTF-8", json{{"name", three_byte_80}}.dump(), 201, three_byte_80},
      {"81 ASCII", json{{"name", std::string(81, 'a')}}.dump(), 400, "Token name is too long"},
      {"81 bytes of UTF-8", json{{"name", three_byte}}.dump(), 400, "Token name is too long"},
      {"trimmed to 80", json{{"name", "  " + std::string(80, 'b') + "  "}}.dump(), 201,
       std::string(80, 'b')},
      {"name a number", R"({"name":5})", 400, "Invalid request body"},
      {"array body", R"(["x"])", 400, "Invalid request body"},
      {"malformed", R"({"name":)", 400, "Invalid request body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, reply] = name_of(c.body);
    EXPECT_EQ(status, c.status);
    if (c.status == 201) {
      EXPECT_EQ(reply["item"]["name"], c.stored);
    } else {
      EXPECT_EQ(reply, Error(c.stored));
    }
  }
  // A text/plain body is refused even though it holds a valid JSON name.
  Reply r = As("alice", {"POST", "/api/mcp/tokens", R"({"name":"x"})", "text/plain"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json(), Error("Invalid request body"));
}

TEST_F(HandlersTest, RevokeToken) {
  json mine = As("alice", {"POST", "/api/mcp/tokens", R"({"name":"a"})"}).Json()["item"];
  const std::string id = mine["id"];
  const std::string path = "/api/mcp/tokens/" + id;

  // Strangers, lower-case admins and unknown ids get 403 and change nothing.
  struct Case {
    const char* name;
    std::string user, role, path;
  } refused[] = {
      {"stranger", "bob", "", path},
      {"lower-case admin", "bob", "admin", path},
      {"unknown id", "alice", "", "/api/mcp/tokens/" + core::UUID::New().String()},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Reply r = As(c.user, {"DELETE", c.path}, c.role);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Json(), Error("Failed to revoke token"));
  }
  // None of the refused calls revoked the token.
  EXPECT_FALSE(As("alice", {"GET", "/api/mcp/tokens"}).Json()[0].contains("revokedAt"));

  // A malformed id gets 400.
  Reply r = As("alice", {"DELETE", "/api/mcp/tokens/not-a-uuid"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json(), Error("Invalid token ID"));

  // Revoking twice answers 200 both times with the first revocation time.
  r = As("alice", {"DELETE", path});
  ASSERT_EQ(r.status, 200) << r.body;
  json first = r.Json();
  ASSERT_TRUE(first.contains("revokedAt"));
  EXPECT_EQ(first["id"], id);
  // The pause makes a second revocation time distinguishable, so an equal reply shows the first
  // time was kept.
  std::this_thread::sleep_for(5ms);
  r = As("alice", {"DELETE", path});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json(), first);
  // A stranger is refused also for a revoked token; an admin may revoke.
  EXPECT_EQ(As("bob", {"DELETE", path}).status, 403);
  json other = As("bob", {"POST", "/api/mcp/tokens", R"({"name":"b"})"}).Json()["item"];
  r = As("root", {"DELETE", "/api/mcp/tokens/" + other["id"].get<std::string>()}, "ADMIN");
  EXPECT_EQ(r.status, 200);
}

TEST_F(HandlersTest, ListTokensShowsOwnActiveAndRevokedNewestFirst) {
  EXPECT_EQ(As("alice", {"GET", "/api/mcp/tokens"}).body, "[]\n");
  json used = As("alice", {"POST", "/api/mcp/tokens", R"({"name":"used"})"}).Json()["item"];
  As("bob", {"POST", "/api/mcp/tokens", R"({"name":"bobs"})"});
  json fresh = As("alice", {"POST", "/api/mcp/tokens", R"({"name":"fresh"})"}).Json()["item"];

  auto id = core::UUID::Parse(used["id"].get<std::string>());
  ASSERT_TRUE(id);
  // Touching sets lastUsedAt, so the revoked token then shows both optional times.
  ASSERT_TRUE(use_case_->TouchMCPToken(core::Context::Background(), *id));
  ASSERT_EQ(As("alice", {"DELETE", "/api/mcp/tokens/" + id->String()}).status, 200);

  json list = As("alice", {"GET", "/api/mcp/tokens"}).Json();
  // alice sees her own two tokens, the revoked one included, newest first, and not bob's.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], fresh);
  EXPECT_EQ(list[1]["name"], "used");
  EXPECT_TRUE(list[1].contains("lastUsedAt"));
  EXPECT_TRUE(list[1].contains("revokedAt"));
}

TEST_F(HandlersTest, TokenRoutesNeedACaller) {
  // The DELETE's malformed id shows that the 401 comes before the id is parsed.
  Call calls[] = {{"GET", "/api/mcp/tokens"},
                  {"POST", "/api/mcp/tokens", R"({"name":"x"})"},
                  {"DELETE", "/api/mcp/tokens/not-a-uuid"}};
  for (const Call& call : calls) {
    SCOPED_TRACE(call.method);
    Reply r = As("", call);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Json(), Error("Not authenticated"));
  }
}

// ---------------------------------------------------------------------------
// Bodies of every REST write: one JSON object, within the parser's bounds

// The number of values in `value`, itself included (each scalar, array and
// object counts one), as the parser's bound counts them.
std::size_t CountValues(const json& value) {
  // Each value counts one for itself; arrays and objects add their elements' counts recursively.
  // Iterating an object yields its values, not its keys: {"a":[1,2]} gives 1 + 1 + 2 = 4.
  std::size_t n = 1;
  if (value.is_structured()) {
    for (const json& element : value) n += CountValues(element);
  }
  return n;
}

// `depth` arrays or objects, one inside the other.
std::string NestedArrays(std::size_t depth) {
  // depth 2 gives [[]].
  return std::string(depth, '[') + std::string(depth, ']');
}
std::string NestedObjects(std::size_t depth) {
  // depth 2 gives {"a":{"a":null}}; the innermost null makes depth + 1 values.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "null";
  return text + std::string(depth, '}');
}
std::string Zeros(std::size_t count) {
  // count 3 gives [0,0,0], which with the array itself is count + 1 values.
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
  return text + "]";
}

TEST_F(HandlersTest, EveryBodyIsOneObjectWithinTheJSONBounds) {
  const std::string schedule_id = CreateAs("alice", TimedBody())["id"];
  struct Route {
    const char* name;
    std::string method, path;
    json base;  // a body the route accepts
    long ok;
  } routes[] = {
      {"create schedule", "POST", "/api/schedules", TimedBody("Edge"), 201},
      {"update schedule", "PUT", "/api/schedules/" + schedule_id, TimedBody("Edge"), 200},
      {"create token", "POST", "/api/mcp/tokens", {{"name", "edge"}}, 201},
      {"save notify settings", "POST", "/api/notify/config", {{"sendKey", "SCT1"}}, 200},
  };
  // The base body with one more key "x" holding `value` (JSON text).
  auto with_x = [](const json& base, const std::string& value) {
    // Drops the closing brace of the compact dump and appends ,"x":value}. The base must be a
    // non-empty object for the comma to be valid.
    std::string text = base.dump();
    return text.substr(0, text.size() - 1) + R"(,"x":)" + value + "}";
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    // The base object is one level; "x" holds the rest.
    const std::size_t room = httpx::kMaxJSONValues - CountValues(route.base) - 1;
    struct Case {
      const char* name;
      std::string body;
      bool ok;
    } cases[] = {
        {"arrays at the deepest nesting", with_x(route.base, NestedArrays(63)), true},
        {"arrays one level deeper", with_x(route.base, NestedArrays(64)), false},
        {"objects at the deepest nesting", with_x(route.base, NestedObjects(63)), true},
        {"objects one level deeper", with_x(route.base, NestedObjects(64)), false},
        {"524,000 open arrays", std::string(524000, '['), false},
        {"a list filling the values", with_x(route.base, Zeros(room)), true},
        {"one value more", with_x(route.base, Zeros(room + 1)), false},
        {"524,000 numbers", with_x(route.base, Zeros(524000)), false},
        {"null", "null", false},
        {"empty list", "[]", false},
        {"a number", "1", false},
        {"a text", R"("x")", false},
        {"a boolean", "true", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Reply r = As("alice", {route.method, route.path, c.body});
      if (c.ok) {
        EXPECT_EQ(r.status, route.ok) << r.body.substr(0, 200);
      } else {
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.Json(), Error("Invalid request body"));
      }
    }
  }
  // A weekday list as long as the bounds allow is taken as sent; past them,
  // nothing is stored.
  json body = TimedBody("Long");
  // The values of the body, less the three days it holds, plus the new days.
  const std::size_t days = httpx::kMaxJSONValues - CountValues(body) + 3;
  // The new list still counts once as an array, so days ones keep the body at the bound exactly,
  // and the push_back below goes one value over.
  body["weekDays"] = json::array();
  for (std::size_t i = 0; i < days; ++i) body["weekDays"].push_back(1);
  Reply r = As("alice", {"POST", "/api/schedules", body.dump()});
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 200);
  EXPECT_EQ(r.Json()["weekDays"].size(), days);
  body["weekDays"].push_back(1);
  r = As("alice", {"POST", "/api/schedules", body.dump()});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json(), Error("Invalid request body"));

  auto schedules = use_case_->ListSchedules(core::Context::Background());
  ASSERT_TRUE(schedules);
  EXPECT_EQ(schedules->size(), 1u + 3u + 1u);  // the first, the three accepted creates, "Long"
  auto tokens = use_case_->ListMCPTokens(core::Context::Background(), "alice", true);
  ASSERT_TRUE(tokens);
  // alice's three tokens are the three accepted bodies on the create-token route; the refused
  // bodies stored nothing.
  EXPECT_EQ(tokens->size(), 3u);
}

// ---------------------------------------------------------------------------
// Notification settings and the test push

TEST_F(HandlersTest, NotifyConfigDefaultsAndSaves) {
  Reply r = As("alice", {"GET", "/api/notify/config"});
  ASSERT_EQ(r.status, 200);
  // Before any save the reply is the defaults: no key, disabled, both switches on.
  EXPECT_EQ(r.body, R"({"sendKey":"","enabled":false,"onSuccess":true,"onFailure":true})"
                    "\n");

  // Only a key: the switches are stored false; the key is kept as sent.
  r = As("alice", {"POST", "/api/notify/config", R"({"sendKey":" SCT123abc "})"});
  ASSERT_EQ(r.status, 200) << r.body;
  json want = {
      {"sendKey", " SCT123abc "}, {"enabled", false}, {"onSuccess", false}, {"onFailure", false}};
  // Switches left out of a saved body are stored false, unlike the read defaults, and the key
  // keeps its spaces.
  EXPECT_EQ(r.Json(), want);
  EXPECT_EQ(As("alice", {"GET", "/api/notify/config"}).Json(), want);

  // A second save updates the same record.
  json next = {{"sendKey", "SCT9"}, {"enabled", true}, {"onSuccess", false}, {"onFailure", true}};
  // A second save replaces every field of the same user's record.
  r = As("alice", {"POST", "/api/notify/config", next.dump()});
  EXPECT_EQ(r.Json(), next);
  EXPECT_EQ(As("alice", {"GET", "/api/notify/config"}).Json(), next);
  auto stored = use_case_->GetNotifyConfig(core::Context::Background(), "alice");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->SendKey, "SCT9");

  // Other users still see the defaults.
  EXPECT_EQ(As("bob", {"GET", "/api/notify/config"}).Json()["onSuccess"], true);

  // Bad bodies change nothing.
  for (std::pair<const char*, const char*> bad : {std::pair{"[]", "application/json"},
                                                  {R"({"enabled":"yes"})", "application/json"},
                                                  {"{", "application/json"},
                                                  {R"({"sendKey":"x"})", "text/plain"}}) {
    SCOPED_TRACE(bad.first);
    r = As("alice", {"POST", "/api/notify/config", bad.first, bad.second});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json(), Error("Invalid request body"));
  }
  EXPECT_EQ(As("alice", {"GET", "/api/notify/config"}).Json(), next);
  // The saved key was never written to the log.
  EXPECT_EQ(LogText().find("SCT123abc"), std::string::npos);
}

TEST_F(HandlersTest, TestPushSendsWhateverTheSwitchesSay) {
  Reply r = As("alice", {"POST", "/api/notify/test"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json(), Error("Please configure notification settings first"));

  // An enabled setting with an empty key gets a text of its own, and no push request is made.
  As("alice", {"POST", "/api/notify/config", R"({"sendKey":"","enabled":true})"});
  r = As("alice", {"POST", "/api/notify/test"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json(), Error("SendKey is not configured"));
  EXPECT_TRUE(push_.Requests().empty());

  // Once there is a key, the test push is sent even though enabled is false.
  As("alice", {"POST", "/api/notify/config", R"({"sendKey":"SCTkey42","enabled":false})"});
  r = As("alice", {"POST", "/api/notify/test"});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), Message("Test notification sent"));
  auto pushes = push_.Requests();
  ASSERT_EQ(pushes.size(), 1u);
  // The key becomes the request path, /key.send, and the body is JSON with title and desp.
  EXPECT_EQ(pushes[0].target, "/SCTkey42.send");
  EXPECT_EQ(json::parse(pushes[0].body),
            json({{"title", "测试通知"}, {"desp", "这是来自 **Velkor** 的测试通知"}}));
  EXPECT_EQ(LogText().find("SCTkey42"), std::string::npos);
}

TEST_F(HandlersTest, TestPushFailures) {
  As("alice", {"POST", "/api/notify/config", R"({"sendKey":"SCTfail7","enabled":true})"});

  // The push service answers something that is not JSON.
  push_.SetReply(200, "<html>not json</html>");
  Reply r = As("alice", {"POST", "/api/notify/test"});
  EXPECT_EQ(r.status, 500);
  const std::string prefix = "Failed to send test notification: ";
  ASSERT_TRUE(r.Json()["error"].is_string()) << r.body;
  EXPECT_EQ(r.Json()["error"].get<std::string>().rfind(prefix, 0), 0u) << r.body;
  EXPECT_GT(r.Json()["error"].get<std::string>().size(), prefix.size());

  // Nobody listens at the push address: a transport failure.
  Options options;
  options.platform = PlatformAt(platform_->TcpAddress());
  // A second server points push at a closed port, which gives a connection failure.
  options.push.base_url = "http://127.0.0.1:" + std::to_string(ClosedPort());
  options.push.timeout = 5s;
  RestServer rest(*use_case_, options);
  r = Send(rest.Port(), {"POST", "/api/notify/test", "", "", {{"x-hc-user-id", "alice"}}});
  EXPECT_EQ(r.status, 500);
  ASSERT_TRUE(r.Json()["error"].is_string()) << r.body;
  EXPECT_EQ(r.Json()["error"].get<std::string>().rfind(prefix, 0), 0u) << r.body;
  // The key appears neither in the reply nor in the log.
  EXPECT_EQ(r.body.find("SCTfail7"), std::string::npos);
  EXPECT_EQ(LogText().find("SCTfail7"), std::string::npos);
}

}  // namespace
}  // namespace velkor::handlers
