/*
 * Tests the environment-driven sign-in settings. Each test sets exactly the variables it needs
 * through an Environment guard, which clears every listed variable on entry and restores the
 * earlier values on exit, so tests do not see each other's settings or the shell's.
 */
#include "internal/auth/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace velkor::auth {
namespace {

// Every variable the guard clears and restores; a variable missing from this list would leak
// between tests.
const char* const kVariables[] = {
    "LAZYCAT_AUTH_OIDC_CLIENT_ID",
    "LAZYCAT_AUTH_OIDC_CLIENT_SECRET",
    "LAZYCAT_AUTH_OIDC_AUTH_URI",
    "LAZYCAT_AUTH_OIDC_TOKEN_URI",
    "LAZYCAT_AUTH_OIDC_USERINFO_URI",
    "LAZYCAT_AUTH_OIDC_REDIRECT_URL",
    "LAZYCAT_AUTH_OIDC_BASE_PATH",
    "LAZYCAT_AUTH_OIDC_CALLBACK_PATH",
    "LAZYCAT_APP_DOMAIN",
};

// Sets exactly `values` among the sign-in variables for one test.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      // The value is copied into a std::string before unsetenv, since the pointer returned by
      // getenv may not stay valid after the environment changes.
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Clearing every listed variable first removes what the test set, then only the variables that
  // existed before are put back.
  ~Environment() {
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// The four variables LoadOIDCConfig refuses to run without; tests copy this map and change one
// entry.
const std::map<std::string, std::string> kRequired = {
    {"LAZYCAT_AUTH_OIDC_CLIENT_ID", "velkor"},
    {"LAZYCAT_AUTH_OIDC_CLIENT_SECRET", "s3cret"},
    {"LAZYCAT_AUTH_OIDC_AUTH_URI", "https://id.example/auth"},
    {"LAZYCAT_AUTH_OIDC_TOKEN_URI", "https://id.example/token"},
};

TEST(LoadOIDCConfig, NeedsAllFourRequiredSettings) {
  for (const auto& [missing, unused] : kRequired) {
    // Each required variable is tried both absent and set to an empty string, giving 4 × 2 = 8
    // failing cases.
    for (bool empty : {false, true}) {
      SCOPED_TRACE(missing + (empty ? " empty" : " unset"));
      auto values = kRequired;
      if (empty) {
        values[missing] = "";
      } else {
        values.erase(missing);
      }
      // Userinfo is filled so that the failure can only come from the one required variable that
      // was removed or emptied.
      values["LAZYCAT_AUTH_OIDC_USERINFO_URI"] = "https://id.example/userinfo";
      Environment env(values);
      auto config = LoadOIDCConfig();
      // ASSERT stops the case on an unexpected success, before error() would be read from a value
      // that holds none.
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().Message(), "missing required OIDC configuration");
    }
  }
}

TEST(LoadOIDCConfig, ReadsTheSettings) {
  auto values = kRequired;
  values["LAZYCAT_AUTH_OIDC_USERINFO_URI"] = "https://id.example/userinfo";
  values["LAZYCAT_AUTH_OIDC_REDIRECT_URL"] = "https://velkor.box/cb";
  Environment env(values);
  auto config = LoadOIDCConfig();
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->ClientID, "velkor");
  EXPECT_EQ(config->ClientSecret, "s3cret");
  EXPECT_EQ(config->AuthURL, "https://id.example/auth");
  EXPECT_EQ(config->TokenURL, "https://id.example/token");
  EXPECT_EQ(config->UserInfoURL, "https://id.example/userinfo");
  EXPECT_EQ(config->RedirectURL, "https://velkor.box/cb");
}

TEST(LoadOIDCConfig, UserInfoURLMayBeUnset) {
  Environment env(kRequired);
  auto config = LoadOIDCConfig();
  ASSERT_TRUE(config);
  // An unset optional endpoint comes back as an empty string rather than failing the load.
  EXPECT_EQ(config->UserInfoURL, "");
}

TEST(BuildRedirectURL, DefaultsFromDomainAndCallbackPath) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
  } cases[] = {
      {"all defaults", {}, "https://localhost:3000/auth/oidc/callback"},
      {"domain",
       {{"LAZYCAT_APP_DOMAIN", "velkor.alice.heiyu.space"}},
       "https://velkor.alice.heiyu.space/auth/oidc/callback"},
      {"domain and callback path",
       {{"LAZYCAT_APP_DOMAIN", "box:8443"}, {"LAZYCAT_AUTH_OIDC_CALLBACK_PATH", "/sso/back"}},
       "https://box:8443/sso/back"},
      {"empty values count as unset",
       {{"LAZYCAT_APP_DOMAIN", ""},
        {"LAZYCAT_AUTH_OIDC_CALLBACK_PATH", ""},
        {"LAZYCAT_AUTH_OIDC_REDIRECT_URL", ""}},
       "https://localhost:3000/auth/oidc/callback"},
      {"explicit address wins",
       {{"LAZYCAT_APP_DOMAIN", "box"}, {"LAZYCAT_AUTH_OIDC_REDIRECT_URL", "http://127.0.0.1:9/x"}},
       "http://127.0.0.1:9/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env(c.env);
    EXPECT_EQ(BuildRedirectURL(), c.url);
  }
}

TEST(OIDCPaths, DefaultWhenUnsetOrEmpty) {
  {
    // Only the base path is set, and to "", while the callback path stays unset, so both defaults
    // are exercised in one block.
    Environment env(std::map<std::string, std::string>{{"LAZYCAT_AUTH_OIDC_BASE_PATH", ""}});
    EXPECT_EQ(GetOIDCBasePath(), "/auth/oidc");
    EXPECT_EQ(GetOIDCCallbackPath(), "/auth/oidc/callback");
  }
  {
    Environment env(std::map<std::string, std::string>{
        {"LAZYCAT_AUTH_OIDC_BASE_PATH", "/sso"}, {"LAZYCAT_AUTH_OIDC_CALLBACK_PATH", "/sso/cb"}});
    EXPECT_EQ(GetOIDCBasePath(), "/sso");
    EXPECT_EQ(GetOIDCCallbackPath(), "/sso/cb");
  }
}

}  // namespace
}  // namespace velkor::auth
