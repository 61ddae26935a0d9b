/*
 * Runs the fake provider in-process and drives it the way a test in another process would: it
 * steers the provider through POST /control, runs the authorization-code flow over HTTP, and then
 * reads back the requests the provider recorded.
 */
#include "tools/fake-oidc/fake_oidc.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/pkg/core/http_client.hpp"

namespace velkor::fakeoidc {
namespace {

using core::HttpCall;
using core::HttpReply;
using core::PerformHTTP;

// Throws only when the transport fails, so HTTP error statuses come back as replies the test can
// check.
HttpReply Call(const std::string& method, const std::string& url, std::string body = "",
               std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpCall call;
  call.method = method;
  call.url = url;
  call.body = std::move(body);
  call.headers = std::move(headers);
  auto reply = PerformHTTP(call);
  if (!reply) throw std::runtime_error(reply.error().Message());
  return *reply;
}

std::string CodeFrom(const HttpReply& authorize) {
  std::string location = authorize.Header("Location");
  auto at = location.find("code=");
  return location.substr(at + 5, location.find('&', at) - at - 5);
}

// The control endpoint is how a test in another process (node) steers the
// provider; the flow must honour what it sets.
TEST(FakeOIDC, ControlEndpointSteersTheFlow) {
  auto started = Provider::Start();
  ASSERT_TRUE(started) << started.error().Message();
  auto& idp = **started;
  const std::string authorize =
      idp.AuthURL() +
      "?client_id=velkor-test&redirect_uri=http%3A%2F%2Fapp%2Fcb&response_type=code&state=s%3D";

  // Set before /authorize, so the code issued next carries carol's claims.
  auto set = Call("POST", idp.BaseURL() + "/control",
                  R"({"claims":{"sub":"carol","groups":["ADMIN"]},"userinfo_status":401})");
  ASSERT_EQ(set.status, 200) << set.body;
  // An unknown key is refused with 400.
  EXPECT_EQ(Call("POST", idp.BaseURL() + "/control", R"({"bogus":1})").status, 400);

  auto back = Call("GET", authorize);
  ASSERT_EQ(back.status, 302);
  EXPECT_EQ(back.Header("Location").rfind("http://app/cb?code=", 0), 0u);
  EXPECT_NE(back.Header("Location").find("&state=s%3D"), std::string::npos);

  const std::string form = "grant_type=authorization_code&code=" + CodeFrom(back) +
                           "&redirect_uri=http%3A%2F%2Fapp%2Fcb";
  // Credentials in the body with a wrong secret are refused with 401.
  auto wrong = Call("POST", idp.TokenURL(), form + "&client_id=velkor-test&client_secret=nope");
  EXPECT_EQ(wrong.status, 401);
  auto token = Call("POST", idp.TokenURL(),
                    form + "&client_id=velkor-test&client_secret=velkor-test-secret");
  ASSERT_EQ(token.status, 200) << token.body;
  std::string access = nlohmann::json::parse(token.body)["access_token"];
  // A code is good for one exchange only.
  EXPECT_EQ(
      Call("POST", idp.TokenURL(), form + "&client_id=velkor-test&client_secret=velkor-test-secret")
          .status,
      400);

  auto info = Call("GET", idp.UserInfoURL(), "", {{"Authorization", "Bearer " + access}});
  // The forced 401 still carries the claims as its body.
  EXPECT_EQ(info.status, 401);
  EXPECT_EQ(nlohmann::json::parse(info.body),
            nlohmann::json({{"sub", "carol"}, {"groups", {"ADMIN"}}}));
  EXPECT_EQ(Call("GET", idp.UserInfoURL(), "", {{"Authorization", "Bearer other"}}).body,
            "{\"error\":\"invalid_token\"}\n");

  auto requests = nlohmann::json::parse(Call("GET", idp.BaseURL() + "/requests").body);
  ASSERT_TRUE(requests.is_array());
  EXPECT_GE(requests.size(), 6u);
  // Requests come oldest first, so the first /control POST is at index 0.
  EXPECT_EQ(requests[0]["target"], "/control");

  // Reset brings back the default behaviour.
  ASSERT_EQ(Call("POST", idp.BaseURL() + "/control/reset").status, 200);
  EXPECT_EQ(idp.GetBehaviour().userinfo_status, 0);
  EXPECT_EQ(idp.GetBehaviour().claims["sub"], "alice");
}

}  // namespace
}  // namespace velkor::fakeoidc
