#include "internal/auth/config.hpp"

#include <cstdlib>

namespace velkor::auth {

std::string getEnvOrDefault(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

std::string GetOIDCBasePath() {
  return getEnvOrDefault("LAZYCAT_AUTH_OIDC_BASE_PATH", kDefaultOIDCBasePath);
}

std::string GetOIDCCallbackPath() {
  return getEnvOrDefault("LAZYCAT_AUTH_OIDC_CALLBACK_PATH", kDefaultOIDCCallbackPath);
}

std::string buildRedirectURL() {
  std::string url = getEnvOrDefault("LAZYCAT_AUTH_OIDC_REDIRECT_URL", "");
  if (!url.empty()) return url;
  return "https://" + getEnvOrDefault("LAZYCAT_APP_DOMAIN", kDefaultAppDomain) +
         GetOIDCCallbackPath();
}

core::Result<OIDCConfig> loadOIDCConfig() {
  OIDCConfig config;
  config.ClientID = getEnvOrDefault("LAZYCAT_AUTH_OIDC_CLIENT_ID", "");
  config.ClientSecret = getEnvOrDefault("LAZYCAT_AUTH_OIDC_CLIENT_SECRET", "");
  config.AuthURL = getEnvOrDefault("LAZYCAT_AUTH_OIDC_AUTH_URI", "");
  config.TokenURL = getEnvOrDefault("LAZYCAT_AUTH_OIDC_TOKEN_URI", "");
  config.UserInfoURL = getEnvOrDefault("LAZYCAT_AUTH_OIDC_USERINFO_URI", "");
  if (config.ClientID.empty() || config.ClientSecret.empty() || config.AuthURL.empty() ||
      config.TokenURL.empty()) {
    return core::Fail("missing required OIDC configuration");
  }
  config.RedirectURL = buildRedirectURL();
  return config;
}

}  // namespace velkor::auth
