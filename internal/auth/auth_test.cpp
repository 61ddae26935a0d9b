/*
 * Tests the sign-in end to end against an in-process fake OpenID provider. SignInServer wires an
 * httpx server the way the web front does and serves it on a thread at a system-chosen port.
 * SignInTest starts a fresh fake provider and server for each test with a fixed 32-byte session
 * key, so the tests can seal cookies the server accepts. Helpers fetch a real code from the
 * provider, call the callback with a matching state cookie and split Set-Cookie headers apart. The
 * cases cover the login redirect, callback refusals, provider failures, where the token request
 * puts the credentials, altered or expired cookies, the gate's routing and which identity wins.
 */
#include "internal/auth/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/core/encoding.hpp"
#include "internal/pkg/core/http_client.hpp"
#include "internal/pkg/core/test_util.hpp"
#include "internal/pkg/httpx/httpx.hpp"
#include "internal/pkg/zlog/zlog.hpp"
#include "tools/fake-oidc/fake_oidc.hpp"

namespace velkor::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The redirect address sent to the provider. The provider only hands it back
// in its redirect, so the test reads the code from there and calls the
// callback route itself.
constexpr const char* kRedirectURL = "http://127.0.0.1:3000/auth/oidc/callback";

// One Set-Cookie header, split into its value and attributes.
struct SetCookie {
  std::string name, value;
  std::vector<std::string> attributes;
  // Attributes are matched as whole strings, such as "Max-Age=300" or "HttpOnly".
  bool Has(const std::string& attribute) const {
    for (const auto& a : attributes) {
      if (a == attribute) return true;
    }
    return false;
  }
};

// Each Set-Cookie header is split on ';' and leading spaces are dropped. The first part is
// name=value, and a part without '=' gives an empty value; the other parts are kept verbatim as
// attributes. A later header with the same name overwrites an earlier one.
std::map<std::string, SetCookie> CookiesOf(const core::HttpReply& reply) {
  std::map<std::string, SetCookie> cookies;
  for (const auto& header : reply.Headers("Set-Cookie")) {
    SetCookie cookie;
    std::string_view rest = header;
    bool first = true;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      if (first) {
        auto eq = part.find('=');
        cookie.name = std::string(part.substr(0, eq));
        cookie.value = eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
        first = false;
      } else {
        cookie.attributes.emplace_back(part);
      }
    }
    cookies[cookie.name] = cookie;
  }
  return cookies;
}

// The parts of a redirect's query, decoded.
std::string QueryValue(const std::string& url, const std::string& key) {
  // Returns "" both for a missing query and for a missing key. Values come back decoded by
  // ParseQuery.
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  for (const auto& [name, value] : httpx::ParseQuery(std::string_view(url).substr(q + 1))) {
    if (name == key) return value;
  }
  return "";
}

// A server with the sign-in wired as the web front wires it:
// the session middleware in the global chain, the sign-in routes and
// "/logout" outside the gate, and a gated group holding "/" and "/api/whoami"
// (which answer the caller's identity) and the group's catch-all.
class SignInServer {
 public:
  SignInServer(std::shared_ptr<const SessionKey> key, std::unique_ptr<OIDCProvider> provider)
      : key_(std::move(key)), provider_(std::move(provider)) {
    // The session middleware is global, so sessions are read on every route. /logout and the
    // sign-in routes sit outside the gated group, which is why /logout answers without an identity
    // even though it is not a public path.
    server_.Use(SessionMiddleware(key_));
    server_.GET("/login", [](httpx::Context& c) { return c.HTML(200, "login page"); });
    server_.GET("/logout", HandleLogout);
    // Without a provider the sign-in routes are not registered, so their paths fall to the gated
    // catch-alls.
    if (provider_) {
      const OIDCProvider* p = provider_.get();
      server_.GET(GetOIDCBasePath() + "/login",
                  [p](httpx::Context& c) { return p->HandleLogin(c); });
      server_.GET(GetOIDCCallbackPath(), [p](httpx::Context& c) { return p->HandleCallback(c); });
    }
    auto whoami = [](httpx::Context& c) {
      return c.JSON(200,
                    nlohmann::ordered_json{{"user_id", GetUserID(c)}, {"role", GetUserRole(c)}});
    };
    httpx::Group& gated = server_.MakeGroup("");
    gated.Use(AuthMiddleware(provider_.get()));
    gated.GET("/", whoami);
    gated.GET("/api/whoami", whoami);
    gated.Any("", httpx::NotFoundHandler());
    gated.Any("/*", httpx::NotFoundHandler());
    // Port 0 lets the system pick a free port, which URL reads back through Port(). Listening
    // before the thread starts means the socket exists before any request is sent.
    auto listened = server_.Listen("127.0.0.1:0");
    if (!listened) throw std::runtime_error(listened.error().Message());
    serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~SignInServer() {
    // Shutdown makes Serve return, and the join finishes the thread before the server member is
    // destroyed.
    server_.Shutdown();
    serving_.join();
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
  }

  // Any transport failure throws, so a test sees only real HTTP replies. Redirects are not
  // followed, which lets tests read the 302 and its Location.
  core::HttpReply Get(const std::string& path,
                      std::vector<std::pair<std::string, std::string>> headers = {}) const {
    core::HttpCall call;
    call.url = URL(path);
    call.headers = std::move(headers);
    auto reply = core::PerformHTTP(call);
    if (!reply) throw std::runtime_error(reply.error().Message());
    return *reply;
  }

  const OIDCProvider* provider() const { return provider_.get(); }

 private:
  std::shared_ptr<const SessionKey> key_;
  std::unique_ptr<OIDCProvider> provider_;
  httpx::Server server_;
  std::thread serving_;
};

class SignInTest : public ::testing::Test {
 protected:
  // A fresh provider for each test keeps recorded requests and behaviour from leaking between
  // tests.
  void SetUp() override {
    auto started = fakeoidc::Provider::Start();
    ASSERT_TRUE(started) << started.error().Message();
    idp_ = std::move(*started);
    // A fixed key of 32 'k' bytes lets the tests seal their own session cookies under it.
    key_ = SessionKey::FromBytes(std::string(32, 'k'));
    server_ = std::make_unique<SignInServer>(
        key_, std::make_unique<OIDCProvider>(Config(), key_, options_));
  }

  OIDCConfig Config() const {
    // Uses the fake provider's own client id and secret, so its token endpoint accepts the client.
    return OIDCConfig{idp_->options().client_id,
                      idp_->options().client_secret,
                      kRedirectURL,
                      idp_->AuthURL(),
                      idp_->TokenURL(),
                      idp_->UserInfoURL()};
  }

  // A code from the provider's authorization endpoint, as the browser would
  // bring it back.
  std::string NewCode() {
    core::HttpCall call;
    // A throwaway provider serves only to build the address, and its state "s" plays no part. The
    // provider's 302 carries the code in its Location, which is read but not followed.
    call.url = OIDCProvider(Config(), key_).AuthCodeURL("s");
    auto reply = core::PerformHTTP(call);
    if (!reply || reply->status != 302) throw std::runtime_error("authorize failed");
    return QueryValue(reply->Header("Location"), "code");
  }

  // The callback with a matching state cookie and `code`.
  core::HttpReply Callback(const std::string& code) {
    // State "st" in both the query and the cookie passes ValidateState; the code is form-escaped.
    return server_->Get("/auth/oidc/callback?state=st&code=" + core::FormEscape(code),
                        {{"Cookie", "oidc_state=st"}});
  }

  static std::string Error(const core::HttpReply& reply) {
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    // "?" marks a body that is not a JSON object with an error member, so the comparison fails
    // visibly instead of throwing.
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "?";
  }

  std::string SessionCookies(const std::string& user, const std::string& role) const {
    // The role is sealed bound to the user, as HandleCallback seals it.
    return "user_id=" + key_->Seal("user_id", user) +
           "; user_role=" + key_->Seal("user_role", role, user);
  }

  // 2.5-second limits, shorter than the 5-second delays of the slow-endpoint cases, so those cases
  // time out.
  ProviderOptions options_{std::chrono::milliseconds(2500), std::chrono::milliseconds(2500)};
  std::unique_ptr<fakeoidc::Provider> idp_;
  std::shared_ptr<const SessionKey> key_;
  std::unique_ptr<SignInServer> server_;
};

TEST_F(SignInTest, LoginRedirectsToTheProviderWithTheParametersInOrder) {
  auto reply = server_->Get("/auth/oidc/login");
  ASSERT_EQ(reply.status, 302);
  EXPECT_EQ(reply.body, "");

  auto cookies = CookiesOf(reply);
  ASSERT_TRUE(cookies.count("oidc_state"));
  const SetCookie& state = cookies["oidc_state"];
  // 32 random bytes make 44 URL-safe Base64 characters ending in one '='.
  EXPECT_EQ(state.value.size(), 44u);
  EXPECT_EQ(state.value.back(), '=');
  EXPECT_EQ(state.value.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  EXPECT_TRUE(state.Has("Path=/"));
  EXPECT_TRUE(state.Has("Max-Age=300"));
  EXPECT_TRUE(state.Has("HttpOnly"));
  EXPECT_TRUE(state.Has("SameSite=Lax"));

  // The exact query in AuthCodeURL's order. The state is form-escaped, so its trailing '=' appears
  // as %3D.
  EXPECT_EQ(reply.Header("Location"),
            idp_->AuthURL() +
                "?client_id=velkor-test"
                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A3000%2Fauth%2Foidc%2Fcallback"
                "&response_type=code&scope=openid+profile+email+groups&state=" +
                core::FormEscape(state.value));

  // Each attempt has its own state.
  auto again = CookiesOf(server_->Get("/auth/oidc/login"));
  EXPECT_NE(again["oidc_state"].value, state.value);
}

TEST(AuthCodeURL, JoinsAnExistingQueryWithAmpersand) {
  OIDCProvider provider(
      {"id", "secret", "https://app/cb", "https://idp/auth?tenant=home", "https://idp/token", ""},
      SessionKey::FromBytes(std::string(32, 'k')));
  // The state "x=" shows that escaping: it arrives as x%3D.
  EXPECT_EQ(provider.AuthCodeURL("x="),
            "https://idp/auth?tenant=home&client_id=id&redirect_uri=https%3A%2F%2Fapp%2Fcb"
            "&response_type=code&scope=openid+profile+email+groups&state=x%3D");
}

TEST_F(SignInTest, SignsInEndToEnd) {
  // sub wins over preferred_username, and ADMIN sits among other groups, so the session should be
  // u-42 with the role ADMIN.
  idp_->SetBehaviour(fakeoidc::Behaviour{.claims = {{"sub", "u-42"},
                                                    {"preferred_username", "alice"},
                                                    {"groups", {"users", "ADMIN"}}}});

  auto login = server_->Get("/auth/oidc/login");
  std::string state = CookiesOf(login)["oidc_state"].value;

  // The browser at the provider: it returns to the redirect address.
  core::HttpCall authorize;
  // Fetches the provider's authorization address by hand, as the browser would.
  authorize.url = login.Header("Location");
  auto back = core::PerformHTTP(authorize);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->status, 302);
  std::string location = back->Header("Location");
  ASSERT_THAT(location, StartsWith(std::string(kRedirectURL) + "?"));
  EXPECT_EQ(QueryValue(location, "state"), state);

  // Hands the provider's query, code and state, straight to the callback together with the login's
  // state cookie.
  auto callback = server_->Get("/auth/oidc/callback" + location.substr(location.find('?')),
                               {{"Cookie", "oidc_state=" + state}});
  ASSERT_EQ(callback.status, 302) << callback.body;
  EXPECT_EQ(callback.Header("Location"), "/");
  auto cookies = CookiesOf(callback);
  // The state cookie comes back empty with Max-Age=0, so it is removed on success.
  EXPECT_EQ(cookies["oidc_state"].value, "");
  EXPECT_TRUE(cookies["oidc_state"].Has("Max-Age=0"));
  for (const char* name : {"user_id", "user_role"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(cookies.count(name));
    EXPECT_TRUE(cookies[name].Has("Path=/"));
    // 86400 is kSessionMaxAge, the session lifetime in seconds.
    EXPECT_TRUE(cookies[name].Has("Max-Age=86400"));
    EXPECT_TRUE(cookies[name].Has("HttpOnly"));
    EXPECT_TRUE(cookies[name].Has("SameSite=Lax"));
  }
  EXPECT_EQ(key_->Open("user_id", cookies["user_id"].value), "u-42");
  EXPECT_EQ(key_->Open("user_role", cookies["user_role"].value, "u-42"), "ADMIN");

  // The token request carried the client's credentials and the code; the
  // user-info request the access token.
  auto requests = idp_->Requests();
  // Three recorded requests: authorize, token and user info, in that order.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_THAT(requests[1].authorization, StartsWith("Basic "));
  EXPECT_THAT(requests[1].body, HasSubstr("grant_type=authorization_code"));
  EXPECT_THAT(requests[1].body,
              HasSubstr("redirect_uri=http%3A%2F%2F127.0.0.1%3A3000%2Fauth%2Foidc%2Fcallback"));
  EXPECT_THAT(requests[2].authorization, StartsWith("Bearer "));

  // The session now identifies the caller behind the gate.
  std::string session =
      "user_id=" + cookies["user_id"].value + "; user_role=" + cookies["user_role"].value;
  // The sealed cookies alone identify the caller to the gated route, which echoes the identity in
  // the reply headers.
  auto home = server_->Get("/", {{"Cookie", session}});
  ASSERT_EQ(home.status, 200);
  EXPECT_EQ(nlohmann::json::parse(home.body),
            nlohmann::json({{"user_id", "u-42"}, {"role", "ADMIN"}}));
  EXPECT_EQ(home.Header("x-hc-user-id"), "u-42");
  EXPECT_EQ(home.Header("x-hc-user-role"), "ADMIN");
}

TEST_F(SignInTest, CallbackRefusesABadState) {
  struct Case {
    const char* name;
    std::string query;
    std::string cookie;
    const char* error;
  } cases[] = {
      {"no state cookie", "?state=abc&code=c", "", "missing state cookie"},
      {"empty state cookie", "?code=c", "oidc_state=", "missing state cookie"},
      {"no state parameter", "?code=c", "oidc_state=abc", "invalid state"},
      {"other state", "?state=abd&code=c", "oidc_state=abc", "invalid state"},
      {"state differs in case", "?state=ABC&code=c", "oidc_state=abc", "invalid state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty cookie string sends no Cookie header at all, unlike "oidc_state=", which sends an
    // empty value.
    if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
    auto reply = server_->Get("/auth/oidc/callback" + c.query, headers);
    EXPECT_EQ(reply.status, 400);
    EXPECT_THAT(reply.Header("Content-Type"), StartsWith("application/json"));
    // Refusals use the REST error body, a JSON object with one error member followed by a newline.
    EXPECT_EQ(reply.body, std::string("{\"error\":\"") + c.error + "\"}\n");
    // The state cookie stays.
    EXPECT_TRUE(reply.Headers("Set-Cookie").empty());
  }
  // No refused state reached the provider.
  EXPECT_TRUE(idp_->Requests().empty());
}

TEST_F(SignInTest, CallbackWithoutCodeRemovesTheStateAndRefuses) {
  // The state matches, so the state cookie is cleared even though the missing or empty code is
  // refused; the removal cookie is not HttpOnly.
  for (const char* query : {"?state=st", "?state=st&code="}) {
    SCOPED_TRACE(query);
    auto reply =
        server_->Get(std::string("/auth/oidc/callback") + query, {{"Cookie", "oidc_state=st"}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(Error(reply), "Missing authorization code");
    auto cookies = CookiesOf(reply);
    ASSERT_TRUE(cookies.count("oidc_state"));
    EXPECT_TRUE(cookies["oidc_state"].Has("Max-Age=0"));
    EXPECT_FALSE(cookies["oidc_state"].Has("HttpOnly"));
  }
}

TEST_F(SignInTest, CallbackFailuresOfTheProvider) {
  struct Case {
    const char* name;
    fakeoidc::Behaviour behaviour;
    bool valid_code;
    int status;
    const char* error;  // nullptr: signed in
  } cases[] = {
      {"token endpoint fails", {.token_error_status = 500}, true, 500, "Failed to exchange token"},
      {"unknown code", {}, false, 500, "Failed to exchange token"},
      {"token endpoint too slow", {.token_delay_ms = 5000}, true, 500, "Failed to exchange token"},
      {"user info is no JSON",
       {.userinfo_body = "<html>oops</html>"},
       true,
       500,
       "Failed to get user ID"},
      {"user info is a JSON array",
       {.userinfo_body = "[\"sub\"]"},
       true,
       500,
       "Failed to get user ID"},
      {"user info too slow", {.userinfo_delay_ms = 5000}, true, 500, "Failed to get user ID"},
      {"claims without user",
       {.claims = {{"groups", {"ADMIN"}}}},
       true,
       500,
       "Failed to get user ID"},
      {"empty sub wins over the name",
       {.claims = {{"sub", ""}, {"preferred_username", "alice"}}},
       true,
       500,
       "Failed to get user ID"},
      {"sub with a NUL byte",
       {.claims = {{"sub", std::string("a\0b", 3)}}},
       true,
       500,
       "Failed to get user ID"},
      {"sub with a control byte",
       {.claims = {{"sub", "a\x1b"}}},
       true,
       500,
       "Failed to get user ID"},
      {"sub with DEL", {.claims = {{"sub", "a\x7f"}}}, true, 500, "Failed to get user ID"},
      {"claims sent with status 401", {.userinfo_status = 401}, true, 302, nullptr},
      {"credentials only in the body", {.refuse_basic_auth = true}, true, 302, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idp_->SetBehaviour(c.behaviour);
    // An unknown code makes the provider refuse the grant, and that refusal is final.
    std::string code = c.valid_code ? NewCode() : "no-such-code";
    auto reply = Callback(code);
    // A slow or broken user-info reply does not fail the exchange. It leaves no claims, so those
    // cases end as "Failed to get user ID".
    EXPECT_EQ(reply.status, c.status) << reply.body;
    auto cookies = CookiesOf(reply);
    if (c.error != nullptr) {
      EXPECT_EQ(Error(reply), c.error);
      EXPECT_FALSE(cookies.count("user_id"));
      EXPECT_FALSE(cookies.count("user_role"));
    } else {
      // The successful cases expect the default claims of the fake provider to name the user
      // alice.
      EXPECT_EQ(key_->Open("user_id", cookies["user_id"].value), "alice");
    }
  }
}

TEST_F(SignInTest, TokenRequestMovesCredentialsToTheBodyOnlyWhenTheClientIsRefused) {
  struct Case {
    const char* name;
    fakeoidc::Behaviour behaviour;
    bool valid_code;
    bool signed_in;
    std::vector<bool> basic;  // per token request: credentials in HTTP Basic
  } cases[] = {
      {"Basic accepted", {}, true, true, {true}},
      {"Basic refused with 401", {.refuse_basic_auth = true}, true, true, {true, false}},
      {"Basic refused with 400 invalid_client",
       {.refuse_basic_auth = true, .refuse_basic_status = 400},
       true,
       true,
       {true, false}},
      {"code refused (invalid_grant)", {}, false, false, {true}},
      {"provider error", {.token_error_status = 500}, true, false, {true}},
      {"provider error with 400", {.token_error_status = 400}, true, false, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idp_->SetBehaviour(c.behaviour);
    std::string code = c.valid_code ? NewCode() : "no-such-code";
    // Counted after NewCode, so only this callback's requests are checked and the authorization
    // request is left out.
    const auto before = idp_->Requests().size();
    auto reply = Callback(code);
    EXPECT_EQ(reply.status, c.signed_in ? 302 : 500) << reply.body;
    std::vector<fakeoidc::RecordedRequest> token_requests;
    auto requests = idp_->Requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].target == "/token") token_requests.push_back(requests[i]);
    }
    ASSERT_EQ(token_requests.size(), c.basic.size());
    for (std::size_t i = 0; i < token_requests.size(); ++i) {
      SCOPED_TRACE(i);
      // For each request the credentials sit in exactly one place, the Basic header or the body.
      EXPECT_EQ(token_requests[i].authorization.rfind("Basic ", 0) == 0, c.basic[i]);
      EXPECT_EQ(token_requests[i].body.find("client_secret=") != std::string::npos, !c.basic[i]);
      // A retry sends the same code again.
      EXPECT_THAT(token_requests[i].body, HasSubstr("code=" + core::FormEscape(code)));
    }
  }
}

TEST_F(SignInTest, CallbackWithoutUserInfoURLCannotIdentifyTheUser) {
  OIDCConfig config = Config();
  config.UserInfoURL = "";
  // A server of its own, whose provider has no user-info address.
  SignInServer server(key_, std::make_unique<OIDCProvider>(config, key_, options_));
  auto reply =
      server.Get("/auth/oidc/callback?state=st&code=" + NewCode(), {{"Cookie", "oidc_state=st"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(Error(reply), "Failed to get user ID");
}

TEST_F(SignInTest, LogsTheUserInfoFailureButNoSecret) {
  const core::testing::TempDir dir("velkor-auth-log");
  zlog::Init(dir.Path().string());
  ::setenv("LAZYCAT_AUTH_OIDC_CLIENT_ID", "velkor-test", 1);
  ::setenv("LAZYCAT_AUTH_OIDC_CLIENT_SECRET", "velkor-test-secret", 1);
  ::setenv("LAZYCAT_AUTH_OIDC_AUTH_URI", idp_->AuthURL().c_str(), 1);
  ::setenv("LAZYCAT_AUTH_OIDC_TOKEN_URI", idp_->TokenURL().c_str(), 1);
  // All four required settings are set, so NewOIDCProvider succeeds and writes its configuration
  // line to the temporary log.
  ASSERT_TRUE(NewOIDCProvider(key_));

  idp_->SetBehaviour(fakeoidc::Behaviour{.userinfo_body = "not json"});
  auto reply = Callback(NewCode());
  EXPECT_EQ(Error(reply), "Failed to get user ID");
  // The access token from the user-info request's header, after "Bearer " (7 characters).
  std::string access_token = idp_->Requests().back().authorization.substr(7);
  ASSERT_FALSE(access_token.empty());

  // Moves logging away from the temporary directory before its app.log is read.
  zlog::Init("/proc/no-such-dir");  // back to the console alone
  std::ifstream file(dir / "app.log");
  std::stringstream log;
  log << file.rdbuf();
  for (const char* name : {"LAZYCAT_AUTH_OIDC_CLIENT_ID", "LAZYCAT_AUTH_OIDC_CLIENT_SECRET",
                           "LAZYCAT_AUTH_OIDC_AUTH_URI", "LAZYCAT_AUTH_OIDC_TOKEN_URI"}) {
    ::unsetenv(name);
  }

  EXPECT_THAT(log.str(), HasSubstr("OIDC configuration loaded"));
  EXPECT_THAT(log.str(), HasSubstr("\"secret_set\":true"));
  EXPECT_THAT(log.str(), HasSubstr("Failed to fetch user info"));
  EXPECT_THAT(log.str(), HasSubstr("failed to decode user info"));
  // Neither the client secret nor the access token appears anywhere in the log.
  EXPECT_EQ(log.str().find("velkor-test-secret"), std::string::npos);
  EXPECT_EQ(log.str().find(access_token), std::string::npos);
}

TEST(ExtractUserIdentity, ReadsSubNameAndGroups) {
  struct Case {
    const char* name;
    const char* claims;  // nullptr: no claims
    const char* user_id;
    const char* role;
  } cases[] = {
      {"no claims", nullptr, "", "USER"},
      {"sub", R"({"sub":"u1","preferred_username":"alice"})", "u1", "USER"},
      {"empty sub wins", R"({"sub":"","preferred_username":"alice"})", "", "USER"},
      {"no sub", R"({"preferred_username":"alice"})", "alice", "USER"},
      {"sub not a string", R"({"sub":42,"preferred_username":"alice"})", "alice", "USER"},
      {"name not a string", R"({"preferred_username":7})", "", "USER"},
      {"admin among groups", R"({"sub":"u","groups":["admin","ADMIN"]})", "u", "ADMIN"},
      {"mixed case only", R"({"sub":"u","groups":["Admin","admin"]})", "u", "USER"},
      {"groups a string", R"({"sub":"u","groups":"ADMIN"})", "u", "USER"},
      {"non-strings skipped", R"({"sub":"u","groups":[1,null,{"a":"ADMIN"},"ADMIN"]})", "u",
       "ADMIN"},
      {"empty groups", R"({"sub":"u","groups":[]})", "u", "USER"},
  };
  // Each case parses its claims text; nullptr stands for a callback that has no claims at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json claims = c.claims ? nlohmann::json::parse(c.claims) : nlohmann::json();
    UserIdentity identity = ExtractUserIdentity(c.claims ? &claims : nullptr);
    EXPECT_EQ(identity.user_id, c.user_id);
    EXPECT_EQ(identity.role, c.role);
  }
}

TEST_F(SignInTest, AlteredSessionCookiesCountAsAbsent) {
  const std::string alice_id = key_->Seal("user_id", "alice");
  // The test treats a sealed value as encoded text followed by '.' and its MAC, and reuses that
  // tail to build forged cookies.
  const std::string mac = alice_id.substr(alice_id.find('.'));
  std::string bad_mac = alice_id;
  // Flips the last character to a value it surely differs from, so the MAC no longer matches.
  bad_mac.back() = bad_mac.back() == 'A' ? 'B' : 'A';
  const std::string bob_admin_role = key_->Seal("user_role", "ADMIN", "bob");
  // Issue times in the past, used to seal cookies near or beyond kSessionLifetime.
  auto ago = [](std::chrono::seconds age) { return SessionKey::Clock::now() - age; };

  struct Case {
    const char* name;
    std::string cookies;
    const char* user_id;  // nullptr: no session, the gate redirects
    const char* role;
  } cases[] = {
      {"valid session", SessionCookies("alice", "ADMIN"), "alice", "ADMIN"},
      {"user id swapped, MAC kept", "user_id=" + core::Base64UrlEncode("bob", false) + mac, nullptr,
       nullptr},
      {"MAC altered", "user_id=" + bad_mac, nullptr, nullptr},
      {"plain user id", "user_id=alice", nullptr, nullptr},
      {"sealed under another key",
       "user_id=" + SessionKey::FromBytes(std::string(32, 'z'))->Seal("user_id", "alice"), nullptr,
       nullptr},
      {"another user's role cookie", "user_id=" + alice_id + "; user_role=" + bob_admin_role,
       "alice", "USER"},
      {"altered role cookie", "user_id=" + alice_id + "; user_role=QURNSU4" + mac, "alice", "USER"},
      {"role cookie alone", "user_role=" + key_->Seal("user_role", "ADMIN", "alice"), nullptr,
       nullptr},
      {"session near the end of its lifetime",
       "user_id=" + key_->Seal("user_id", "alice", {}, ago(kSessionLifetime - 60s)) +
           "; user_role=" + key_->Seal("user_role", "ADMIN", "alice", ago(kSessionLifetime - 60s)),
       "alice", "ADMIN"},
      {"user id sealed longer ago than the lifetime",
       "user_id=" + key_->Seal("user_id", "alice", {}, ago(kSessionLifetime + 1s)), nullptr,
       nullptr},
      {"role sealed longer ago than the lifetime",
       "user_id=" + alice_id +
           "; user_role=" + key_->Seal("user_role", "ADMIN", "alice", ago(kSessionLifetime + 1s)),
       "alice", "USER"},
      {"user id with a NUL byte", "user_id=" + key_->Seal("user_id", std::string("a\0b", 3)),
       nullptr, nullptr},
      {"user id with a control byte", "user_id=" + key_->Seal("user_id", "a\x01"), nullptr,
       nullptr},
      {"role with DEL",
       "user_id=" + alice_id + "; user_role=" + key_->Seal("user_role", "A\x7f", "alice"), "alice",
       "USER"},
  };
  // A role that fails to open, sealed for another user, altered, expired or unusable, drops only
  // the role, which then reads as USER. A user id that fails drops the whole session.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = server_->Get("/api/whoami", {{"Cookie", c.cookies}});
    // Without a usable id the gate redirects to /login, because /api/whoami is not a public path.
    if (c.user_id == nullptr) {
      EXPECT_EQ(reply.status, 302);
      EXPECT_EQ(reply.Header("Location"), "/login");
      continue;
    }
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply.body),
              nlohmann::json({{"user_id", c.user_id}, {"role", c.role}}));
  }
}

TEST_F(SignInTest, LogoutRemovesTheSessionCookies) {
  // With or without a session cookie, logout answers the same way.
  for (const char* cookie : {"", "user_id=x"}) {
    SCOPED_TRACE(cookie);
    std::vector<std::pair<std::string, std::string>> headers;
    if (*cookie != '\0') headers.emplace_back("Cookie", cookie);
    auto reply = server_->Get("/logout", headers);
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.Header("Location"), "/login");
    EXPECT_EQ(reply.body, "");
    auto cookies = CookiesOf(reply);
    for (const char* name : {"user_id", "user_role"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(cookies.count(name));
      EXPECT_EQ(cookies[name].value, "");
      EXPECT_TRUE(cookies[name].Has("Path=/"));
      EXPECT_TRUE(cookies[name].Has("Max-Age=0"));
      EXPECT_FALSE(cookies[name].Has("HttpOnly"));
    }
  }
}

struct GateCase {
  const char* name;
  const char* path;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  const char* location;  // for 302
};

// Each 302 must have an empty body and the given Location; each 404 must be the group's JSON
// not-found body.
void CheckGate(const SignInServer& server, const std::vector<GateCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = server.Get(c.path, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 302) {
      EXPECT_EQ(reply.Header("Location"), c.location);
      EXPECT_EQ(reply.body, "");
    }
    if (c.status == 404) {
      EXPECT_EQ(reply.body, "{\"message\":\"Not Found\"}\n");
    }
  }
}

TEST_F(SignInTest, GateWithSignInConfigured) {
  // Public paths with no route pass the gate and reach the catch-all's 404, not the login
  // redirect. The percent-encoded path counting as public shows the gate sees the decoded path. An
  // empty platform header counts as no header.
  CheckGate(*server_,
            {
                {"page without identity", "/", {}, 302, "/login"},
                {"api without identity", "/api/whoami", {}, 302, "/login"},
                {"unknown path without identity", "/nowhere", {}, 302, "/login"},
                {"empty platform header", "/", {{"x-hc-user-id", ""}}, 302, "/login"},
                {"platform header", "/", {{"x-hc-user-id", "bob"}}, 200, nullptr},
                {"unknown path with platform header",
                 "/nowhere",
                 {{"x-hc-user-id", "bob"}},
                 404,
                 nullptr},
                {"session", "/", {{"Cookie", SessionCookies("alice", "USER")}}, 200, nullptr},
                {"login page", "/login", {}, 200, nullptr},
                {"public by prefix: /loginx", "/loginx", {}, 404, nullptr},
                {"public by prefix: /staticky", "/staticky", {}, 404, nullptr},
                {"public by prefix: base path", "/auth/oidc/other", {}, 404, nullptr},
                {"public when decoded", "/%6Cogin-help", {}, 404, nullptr},
                {"not public: /api/login", "/api/login", {}, 302, "/login"},
            });
}

TEST_F(SignInTest, GateWithoutSignIn) {
  // Without a provider there are no sign-in routes, yet sessions and the platform header still
  // pass the gate, and the redirect names the missing configuration.
  SignInServer server(key_, nullptr);
  CheckGate(
      server,
      {
          {"page without identity", "/", {}, 302, "/login?error=oidc_not_configured"},
          {"api without identity", "/api/whoami", {}, 302, "/login?error=oidc_not_configured"},
          {"no sign-in route: a public path nothing takes", "/auth/oidc/login", {}, 404, nullptr},
          {"no callback route either", "/auth/oidc/callback?state=x", {}, 404, nullptr},
          {"platform header", "/api/whoami", {{"x-hc-user-id", "bob"}}, 200, nullptr},
          {"session still honoured",
           "/",
           {{"Cookie", SessionCookies("alice", "USER")}},
           200,
           nullptr},
          {"logout needs no sign-in", "/logout", {}, 302, "/login"},
      });
}

TEST_F(SignInTest, GateSendsTheSessionIdentityOnlyForSessions) {
  // A session identity is echoed in the reply headers; platform headers are not copied back.
  auto session = server_->Get("/", {{"Cookie", SessionCookies("alice", "USER")}});
  EXPECT_EQ(session.Header("x-hc-user-id"), "alice");
  EXPECT_EQ(session.Header("x-hc-user-role"), "USER");

  auto platform = server_->Get("/", {{"x-hc-user-id", "bob"}, {"x-hc-user-role", "ADMIN"}});
  EXPECT_TRUE(platform.Headers("x-hc-user-id").empty());
  EXPECT_TRUE(platform.Headers("x-hc-user-role").empty());
}

TEST_F(SignInTest, IdentityPrecedence) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* user_id;
    const char* role;
  } cases[] = {
      {"platform headers", {{"x-hc-user-id", "bob"}, {"x-hc-user-role", "ADMIN"}}, "bob", "ADMIN"},
      {"platform user without role", {{"x-hc-user-id", "bob"}}, "bob", "USER"},
      {"lower-case role kept as given",
       {{"x-hc-user-id", "bob"}, {"x-hc-user-role", "admin"}},
       "bob",
       "admin"},
      {"session", {{"Cookie", SessionCookies("alice", "ADMIN")}}, "alice", "ADMIN"},
      {"header user over another user's session",
       {{"x-hc-user-id", "bob"}, {"Cookie", SessionCookies("alice", "USER")}},
       "bob",
       "USER"},
      {"role header over the session's role",
       {{"x-hc-user-role", "ADMIN"}, {"Cookie", SessionCookies("alice", "USER")}},
       "alice",
       "ADMIN"},
      {"empty role header ignored",
       {{"x-hc-user-role", ""}, {"Cookie", SessionCookies("alice", "ADMIN")}},
       "alice",
       "ADMIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Header and session are consulted separately for user and role, and a role header is taken as
    // given, lower case included.
    auto reply = server_->Get("/api/whoami", c.headers);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply.body),
              nlohmann::json({{"user_id", c.user_id}, {"role", c.role}}));
  }
}

TEST(IsPublicPath, UsesPlainPrefixesAndTheBasePathOfTheMoment) {
  ::unsetenv("LAZYCAT_AUTH_OIDC_BASE_PATH");
  struct Case {
    const char* path;
    bool is_public;
  } cases[] = {
      {"/login", true},     {"/loginx", true},          {"/static/js/app.js", true},
      {"/staticky", true},  {"/auth/oidc/login", true}, {"/auth/oidcx", true},
      {"/", false},         {"/api/login", false},      {"/settings", false},
      {"/auth/oid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsPublicPath(c.path), c.is_public);
  }
  ::setenv("LAZYCAT_AUTH_OIDC_BASE_PATH", "/sso", 1);
  EXPECT_TRUE(IsPublicPath("/sso/login"));
  EXPECT_FALSE(IsPublicPath("/auth/oidc/login"));
  ::unsetenv("LAZYCAT_AUTH_OIDC_BASE_PATH");
}

TEST(NewOIDCProvider, NeedsTheRequiredSettings) {
  for (const char* name : {"LAZYCAT_AUTH_OIDC_CLIENT_ID", "LAZYCAT_AUTH_OIDC_CLIENT_SECRET",
                           "LAZYCAT_AUTH_OIDC_AUTH_URI", "LAZYCAT_AUTH_OIDC_TOKEN_URI"}) {
    ::setenv(name, "x", 1);
  }
  ::setenv("LAZYCAT_AUTH_OIDC_TOKEN_URI", "", 1);
  // A generated key is enough here, since no cookie is sealed.
  auto key = SessionKey::Generate();
  // An empty token URI counts as missing, like an unset one.
  auto missing = NewOIDCProvider(key);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing required OIDC configuration");

  ::setenv("LAZYCAT_AUTH_OIDC_TOKEN_URI", "http://127.0.0.1:1/token", 1);
  auto provider = NewOIDCProvider(key);
  ASSERT_TRUE(provider) << provider.error().Message();
  EXPECT_EQ((*provider)->Config().TokenURL, "http://127.0.0.1:1/token");
  EXPECT_EQ((*provider)->Scopes(),
            (std::vector<std::string>{"openid", "profile", "email", "groups"}));
  for (const char* name : {"LAZYCAT_AUTH_OIDC_CLIENT_ID", "LAZYCAT_AUTH_OIDC_CLIENT_SECRET",
                           "LAZYCAT_AUTH_OIDC_AUTH_URI", "LAZYCAT_AUTH_OIDC_TOKEN_URI"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace velkor::auth
