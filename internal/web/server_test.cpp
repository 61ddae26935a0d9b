#include "internal/web/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/pkg/httpx/test_client.hpp"
#include "internal/version/version.hpp"
#include "internal/web/public_content.hpp"

namespace velkor::web {
namespace {

using httpx::testing::Fetch;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Requests carrying this header pass the sign-in gate. Those without it are redirected to the
// login page, as the 302 cases below show.
const HeaderList kIdentity = {{"x-hc-user-id", "alice"}};

// The variables the server reads its sign-in settings from. Setting the first four is enough for
// the sign-in routes to appear, as SignInRoutesExistOnlyWhenConfigured shows.
const char* const kOIDCVariables[] = {
    "LAZYCAT_AUTH_OIDC_CLIENT_ID",    "LAZYCAT_AUTH_OIDC_CLIENT_SECRET",
    "LAZYCAT_AUTH_OIDC_AUTH_URI",     "LAZYCAT_AUTH_OIDC_TOKEN_URI",
    "LAZYCAT_AUTH_OIDC_USERINFO_URI", "LAZYCAT_AUTH_OIDC_BASE_PATH",
    "LAZYCAT_AUTH_OIDC_CALLBACK_PATH"};

// The web server on 127.0.0.1 at a free port, its standard output captured.
class WebServer {
 public:
  // The capturing sink replaces any sink the caller gave, because Out and AccessLines depend on
  // seeing every line. It is called from server threads, hence the mutex.
  explicit WebServer(ServerDeps deps = {}) {
    deps.out = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      out_.emplace_back(line);
    };
    // Filled in only when the test gives none. A test's own register_api therefore replaces both
    // routes, and /api/crash exists only in this default.
    if (!deps.register_api) {
      // Stand-ins of the REST routes, as the group holds them.
      deps.register_api = [](httpx::Group& g) {
        g.GET("/api/apps", [](httpx::Context& c) { return c.JSON(200, nlohmann::json::array()); });
        // Throws instead of returning an error. This exercises the chain's recovery: a 500 with a
        // JSON message, a "[PANIC RECOVER]" report and no access line.
        g.GET("/api/crash", [](httpx::Context&) -> core::Result<void> {
          throw std::runtime_error("handler fault");
        });
      };
    }
    server_ = Server::NewServer(std::move(deps));
    // Port 0 lets the system pick a free port. Start blocks until Shutdown, so it runs on its own
    // thread and keeps its result in result_.
    thread_ = std::thread([this] { result_ = server_->Start("127.0.0.1:0"); });
    // A loaded machine may take a while to start the thread; wait for the
    // address rather than a fixed time.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_->Addr().empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // If the address never appears, the test is marked failed but goes on, and Port below reads
    // whatever the engine reports.
    EXPECT_FALSE(server_->Addr().empty()) << "the web server did not start";
    // The numeric port comes from the engine, since Addr gives the bound address only as text.
    port_ = server_->Engine().Port();
  }
  // Shutdown has to come first: Start returns only after it, so joining first would never finish.
  ~WebServer() {
    (void)server_->Shutdown();
    thread_.join();
  }

  int Port() const { return port_; }
  Server& server() { return *server_; }
  // Returns a copy taken under the lock, so callers can iterate while the server keeps writing.
  std::vector<std::string> Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // The access lines only (JSON with a "uri").
  std::vector<nlohmann::json> AccessLines() {
    std::vector<nlohmann::json> lines;
    for (const auto& line : Out()) {
      // Parsing with exceptions off turns bad input into a discarded value. Lines that don't
      // parse, or that lack "uri" (such as the start line and crash reports), are dropped.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("uri")) lines.push_back(j);
    }
    return lines;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  // Written by the Start thread. The join in the destructor orders that write before the member is
  // destroyed.
  core::Result<void> result_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> out_;
};

// Clearing the variables both before and after each test keeps one test's setenv from leaking into
// the next.
class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kOIDCVariables) unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kOIDCVariables) unsetenv(name);
  }
};

// The version reply as it goes on the wire: the build's values under fixed
// keys, the empty stamps left out, one key a line when pretty.
std::string VersionReply(bool pretty) {
  const version::Info info = version::Get();
  std::vector<std::pair<std::string, std::string>> fields = {{"version", info.Version}};
  if (!info.GitCommit.empty()) fields.emplace_back("gitCommit", info.GitCommit);
  if (!info.BuildTime.empty()) fields.emplace_back("buildTime", info.BuildTime);
  fields.emplace_back("runtimeVersion", info.RuntimeVersion);
  fields.emplace_back("platform", info.Platform);
  // The text is built by hand rather than with a JSON dump, so key order and whitespace are
  // pinned. Pretty gives "{\n  \"version\": …,\n  …\n}\n"; compact gives "{\"version\":…,…}\n".
  std::string text = pretty ? "{\n" : "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += pretty ? ",\n" : ",";
    text += (pretty ? "  \"" : "\"") + fields[i].first + (pretty ? "\": \"" : "\":\"") +
            fields[i].second + "\"";
  }
  return text + (pretty ? "\n}\n" : "}\n");
}

// /api/version sits outside the gate: it returns 200 with no identity header, and the bare
// "pretty" query flag switches to indented output.
TEST_F(WebTest, VersionIsServedWithoutIdentity) {
  WebServer s;
  auto res = Fetch(s.Port(), "GET", "/api/version");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, VersionReply(false));
  auto pretty = Fetch(s.Port(), "GET", "/api/version?pretty");
  EXPECT_EQ(pretty.body, VersionReply(true));
  EXPECT_THAT(pretty.body, StartsWith("{\n  \"version\": "));
}

// One I/O thread and two workers: the two /api/slow calls occupy every worker. Ten version and
// script requests must still finish within two seconds, so they are answered without waiting for a
// worker.
TEST_F(WebTest, VersionAndStaticFilesAnswerWhileSlowHandlersHoldEveryWorker) {
  std::atomic<int> running{0};
  std::atomic<bool> release{false};
  ServerDeps deps;
  deps.http.io_threads = 1;
  deps.http.worker_threads = 2;
  deps.register_api = [&](httpx::Group& g) {
    // Each handler polls release for at most 500 × 10 ms = 5 s, so a stuck test still ends.
    g.GET("/api/slow", [&](httpx::Context& c) {
      ++running;
      for (int i = 0; i < 500 && !release; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return c.String(200, "slow");
    });
  };
  WebServer s(std::move(deps));
  std::vector<std::thread> slow;
  for (int i = 0; i < 2; ++i) {
    // These calls carry kIdentity because /api/slow sits behind the gate.
    slow.emplace_back(
        [&] { EXPECT_EQ(Fetch(s.Port(), "GET", "/api/slow", kIdentity).body, "slow"); });
  }
  while (running < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Timing starts only once both slow handlers are running.
  auto start = std::chrono::steady_clock::now();
  httpx::testing::TestClient client(s.Port());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(client.Do("GET", "/api/version").status, 200);
    auto script = client.Do("GET", "/static/js/main-page.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.body, std::string(*PublicContent().ReadFile("js/main-page.js")));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Each of them still passed the chain: an access line apiece.
  std::size_t quick = 0;
  for (const auto& line : s.AccessLines()) {
    if (line["uri"] == "/api/version" || line["uri"] == "/static/js/main-page.js") ++quick;
  }
  // 5 rounds × 2 paths = 10 access lines.
  EXPECT_EQ(quick, 10u);
  // Lets the slow handlers return so their threads can be joined before the server is torn down.
  release = true;
  for (auto& t : slow) t.join();
}

// Without identity, every gated path redirects to the login page with oidc_not_configured. With
// identity, an unknown path or a method no route takes (DELETE /api/apps, POST /api/version) gets
// a JSON 404, never a 405, and HEAD gets the 404 with an empty body.
TEST_F(WebTest, UnmatchedRequestsPassTheGateThenGet404NeverA405) {
  WebServer s;
  struct Case {
    std::string method, target;
    HeaderList headers;
    int status;
    std::string body, location;
  } cases[] = {
      {"GET", "/nowhere", {}, 302, "", "/login?error=oidc_not_configured"},
      {"GET", "/", {}, 302, "", "/login?error=oidc_not_configured"},
      {"GET", "/api/apps", {}, 302, "", "/login?error=oidc_not_configured"},
      {"GET", "/nowhere", kIdentity, 404, "{\"message\":\"Not Found\"}\n", ""},
      {"DELETE", "/api/apps", kIdentity, 404, "{\"message\":\"Not Found\"}\n", ""},
      {"PATCH", "/", kIdentity, 404, "{\"message\":\"Not Found\"}\n", ""},
      {"POST", "/api/version", kIdentity, 404, "{\"message\":\"Not Found\"}\n", ""},
      {"HEAD", "/nowhere", kIdentity, 404, "", ""},
      // Public paths that no route takes pass the gate without identity.
      {"GET", "/auth/oidc/login", {}, 404, "{\"message\":\"Not Found\"}\n", ""},
      {"GET", "/static", {}, 404, "{\"message\":\"Not Found\"}\n", ""},
      {"GET", "/loginx", {}, 404, "{\"message\":\"Not Found\"}\n", ""},
      {"GET", "/api/apps", kIdentity, 200, "[]\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = Fetch(s.Port(), c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("Location"), c.location);
  }
}

// Each page must be its tree file byte for byte, with the HTML content type. /login needs no
// identity.
TEST_F(WebTest, PagesComeFromTheBuiltInTree) {
  WebServer s;
  const auto& tree = PublicContent();
  struct Case {
    std::string target;
    HeaderList headers;
    std::string file;
  } cases[] = {
      {"/", kIdentity, "index.html"},
      {"/settings", kIdentity, "settings.html"},
      {"/login", {}, "login.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Fetch(s.Port(), "GET", c.target, c.headers);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(res.body, std::string(tree.ReadFile(c.file).value()));
  }
}

// Static files need no identity. A directory yields its index.html. "/static/index.html" and
// "/static/css" redirect with the relative Locations "./" and "css/". A missing file gets a
// plain-text 404, and "/static/css/" gets a listing.
TEST_F(WebTest, StaticFilesWithoutTheGate) {
  WebServer s;
  const auto& tree = PublicContent();
  struct Case {
    std::string target;
    int status;
    std::string content_type, body, location;
  } cases[] = {
      {"/static/css/style.css", 200, "text/css; charset=utf-8",
       std::string(tree.ReadFile("css/style.css").value()), ""},
      // The icon and monospace fonts are built in beside the pages.
      {"/static/fonts/remixicon.css", 200, "text/css; charset=utf-8",
       std::string(tree.ReadFile("fonts/remixicon.css").value()), ""},
      {"/static/fonts/remixicon.woff2", 200, "font/woff2",
       std::string(tree.ReadFile("fonts/remixicon.woff2").value()), ""},
      {"/static/fonts/jetbrains-mono-latin-400-normal.woff2", 200, "font/woff2",
       std::string(tree.ReadFile("fonts/jetbrains-mono-latin-400-normal.woff2").value()), ""},
      {"/static/", 200, "text/html; charset=utf-8",
       std::string(tree.ReadFile("index.html").value()), ""},
      {"/static/none.txt", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/static/index.html", 301, "", "", "./"},
      {"/static/css", 301, "", "", "css/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Fetch(s.Port(), "GET", c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("Content-Type"), c.content_type);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("Location"), c.location);
  }
  // The pages' scripts are modules: a browser runs one only when it comes as
  // JavaScript. The page modules and those they import are all built in.
  std::vector<std::string> modules;
  // Every js file the tree lists is fetched, not just the seven named, so any module served with
  // another content type fails the test.
  for (const std::string& name : tree.List("js")) modules.push_back("js/" + name);
  EXPECT_THAT(modules, ::testing::IsSupersetOf({"js/api.js", "js/i18n.js", "js/login-page.js",
                                                "js/main-page.js", "js/markup.js",
                                                "js/settings-page.js", "js/shell.js"}));
  for (const std::string& module : modules) {
    SCOPED_TRACE(module);
    auto res = Fetch(s.Port(), "GET", "/static/" + module);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(res.body, std::string(tree.ReadFile(module).value()));
  }
  auto listing = Fetch(s.Port(), "GET", "/static/css/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_THAT(listing.body, HasSubstr("<a href=\"style.css\">style.css</a>"));
}

// A given X-Request-Id is echoed back; otherwise a 32-letter one is generated. A throwing handler
// produces a 500 JSON reply and a "[PANIC RECOVER]" line, but no access line.
TEST_F(WebTest, ChainGivesRequestIdsAccessLinesAndRecovery) {
  WebServer s;
  auto given = Fetch(s.Port(), "GET", "/api/version", {{"X-Request-Id", "abc"}});
  EXPECT_EQ(given.headers.Get("X-Request-Id"), "abc");
  auto fresh = Fetch(s.Port(), "GET", "/nowhere");
  EXPECT_THAT(fresh.headers.Get("X-Request-Id"), ::testing::MatchesRegex("[A-Za-z]{32}"));

  auto crash = Fetch(s.Port(), "GET", "/api/crash", kIdentity);
  EXPECT_EQ(crash.status, 500);
  EXPECT_EQ(crash.body, "{\"message\":\"Internal Server Error\"}\n");

  auto lines = s.AccessLines();
  ASSERT_EQ(lines.size(), 2u);  // none for the crash
  // lines[0] is the /api/version call carrying "abc". lines[1] is the /nowhere redirect, whose id
  // matches the header sent back.
  EXPECT_EQ(lines[0]["id"], "abc");
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[1]["id"], fresh.headers.Get("X-Request-Id"));
  EXPECT_EQ(lines[1]["status"], 302);
  bool reported = false;
  for (const auto& line : s.Out()) {
    if (line.find("[PANIC RECOVER] handler fault") != std::string::npos) reported = true;
  }
  EXPECT_TRUE(reported);
  // The start line comes before any other output and names the port picked at bind time.
  EXPECT_EQ(s.Out().front(),
            "⇨ http server started on 127.0.0.1:" + std::to_string(s.Port()) + "\n");
}

// The handler echoes the method and body. Every listed method reaches it without identity,
// including PROPFIND and REPORT, while BREW falls through to the gate and gets a 302.
TEST_F(WebTest, McpIsMountedForEveryMethodOutsideTheGate) {
  ServerDeps deps;
  deps.mcp_handler = httpx::WrapRawHandler([](const httpx::Request& req, httpx::Response& res) {
    res.status = 202;
    res.headers.Set("Content-Type", "application/json");
    res.body = "{\"method\":\"" + req.method + "\",\"body\":\"" + req.body + "\"}";
  });
  WebServer s(std::move(deps));
  for (std::string method : {"GET", "POST", "DELETE", "PROPFIND", "REPORT"}) {
    SCOPED_TRACE(method);
    auto res = Fetch(s.Port(), method, "/mcp", {}, method == "POST" ? "ping" : "");
    EXPECT_EQ(res.status, 202);
    EXPECT_EQ(res.body, "{\"method\":\"" + method + "\",\"body\":\"" +
                            (method == "POST" ? "ping" : "") + "\"}");
  }
  EXPECT_EQ(Fetch(s.Port(), "BREW", "/mcp").status, 302);  // not a method of the mount: the gate
}

// With the client id, secret and both URIs set, /auth/oidc/login redirects to the authorize URI
// starting with client_id. The gate then sends requests without identity to plain "/login", with
// no error query.
TEST_F(WebTest, SignInRoutesExistOnlyWhenConfigured) {
  setenv("LAZYCAT_AUTH_OIDC_CLIENT_ID", "client", 1);
  setenv("LAZYCAT_AUTH_OIDC_CLIENT_SECRET", "secret", 1);
  setenv("LAZYCAT_AUTH_OIDC_AUTH_URI", "http://127.0.0.1:1/authorize", 1);
  setenv("LAZYCAT_AUTH_OIDC_TOKEN_URI", "http://127.0.0.1:1/token", 1);
  WebServer s;
  auto login = Fetch(s.Port(), "GET", "/auth/oidc/login");
  EXPECT_EQ(login.status, 302);
  EXPECT_THAT(login.headers.Get("Location"),
              StartsWith("http://127.0.0.1:1/authorize?client_id=client"));
  EXPECT_EQ(Fetch(s.Port(), "GET", "/nowhere").headers.Get("Location"), "/login");
}

// Start on a port already held by the first server must return the bind error within a second
// instead of blocking.
TEST_F(WebTest, StartReportsAnAddressInUseAtOnce) {
  WebServer first;
  auto second = Server::NewServer({});
  auto start = std::chrono::steady_clock::now();
  auto result = second->Start("127.0.0.1:" + std::to_string(first.Port()));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Message(), HasSubstr("address already in use"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(WebTest, ShutdownEndsStart) {
  // Output is discarded here, so nothing goes to standard output.
  auto server = Server::NewServer({.out = [](std::string_view) {}});
  core::Result<void> result;
  std::thread t([&] { result = server->Start("127.0.0.1:0"); });
  while (server->Addr().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // An idle open connection. Shutdown must close it as well, and Start must then return "http:
  // Server closed".
  httpx::testing::TestClient idle(server->Engine().Port());
  EXPECT_EQ(idle.Do("GET", "/api/version").status, 200);
  EXPECT_TRUE(server->Shutdown());
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "http: Server closed");
  EXPECT_TRUE(idle.ClosedWithin(std::chrono::seconds(1)));
}

}  // namespace
}  // namespace velkor::web
