/*
 * Reads the sign-in settings from environment variables, treating a variable set to an empty
 * string the same as an unset one so that every getter falls back to its default. LoadOIDCConfig
 * collects the fields and rejects the result unless the client id, secret, authorization endpoint
 * and token endpoint are all present. Only after that check does it build the redirect address,
 * from an explicit value or else from the domain plus the callback path.
 */
#include "internal/auth/config.hpp"

#include <cstdlib>

namespace velkor::auth {

std::string GetEnvOrDefault(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  // std::getenv gives null for an unset variable, and the first-byte check makes "NAME=" fall back
  // as well.
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

std::string GetOIDCBasePath() {
  return GetEnvOrDefault("LAZYCAT_AUTH_OIDC_BASE_PATH", kDefaultOIDCBasePath);
}

std::string GetOIDCCallbackPath() {
  return GetEnvOrDefault("LAZYCAT_AUTH_OIDC_CALLBACK_PATH", kDefaultOIDCCallbackPath);
}

std::string BuildRedirectURL() {
  std::string url = GetEnvOrDefault("LAZYCAT_AUTH_OIDC_REDIRECT_URL", "");
  // An explicit redirect address is used as is, even when the domain or the callback path is also
  // set.
  if (!url.empty()) return url;
  return "https://" + GetEnvOrDefault("LAZYCAT_APP_DOMAIN", kDefaultAppDomain) +
         GetOIDCCallbackPath();
}

core::Result<OIDCConfig> LoadOIDCConfig() {
  OIDCConfig config;
  config.ClientID = GetEnvOrDefault("LAZYCAT_AUTH_OIDC_CLIENT_ID", "");
  config.ClientSecret = GetEnvOrDefault("LAZYCAT_AUTH_OIDC_CLIENT_SECRET", "");
  config.AuthURL = GetEnvOrDefault("LAZYCAT_AUTH_OIDC_AUTH_URI", "");
  config.TokenURL = GetEnvOrDefault("LAZYCAT_AUTH_OIDC_TOKEN_URI", "");
  config.UserInfoURL = GetEnvOrDefault("LAZYCAT_AUTH_OIDC_USERINFO_URI", "");
  // The userinfo endpoint is not part of this check and may stay empty.
  if (config.ClientID.empty() || config.ClientSecret.empty() || config.AuthURL.empty() ||
      config.TokenURL.empty()) {
    return core::Fail("missing required OIDC configuration");
  }
  config.RedirectURL = BuildRedirectURL();
  return config;
}

}  // namespace velkor::auth
