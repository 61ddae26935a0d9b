// The sign-in settings, read from the environment (an empty value counts as
// unset).
#pragma once

#include <string>

#include "internal/pkg/core/result.hpp"

namespace velkor::auth {

inline constexpr const char* kDefaultOIDCBasePath = "/auth/oidc";
inline constexpr const char* kDefaultOIDCCallbackPath = "/auth/oidc/callback";
inline constexpr const char* kDefaultAppDomain = "localhost:3000";

struct OIDCConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
};

/// The variable's value, or `fallback` when it is unset or empty.
std::string GetEnvOrDefault(const char* name, const std::string& fallback);

/// LAZYCAT_AUTH_OIDC_BASE_PATH or "/auth/oidc".
std::string GetOIDCBasePath();
/// LAZYCAT_AUTH_OIDC_CALLBACK_PATH or "/auth/oidc/callback".
std::string GetOIDCCallbackPath();

/// LAZYCAT_AUTH_OIDC_REDIRECT_URL, else "https://" + LAZYCAT_APP_DOMAIN (default
/// "localhost:3000") + the callback path.
std::string BuildRedirectURL();

/// The settings; "missing required OIDC configuration" when the client id,
/// the client secret, the authorization or the token endpoint is unset.
core::Result<OIDCConfig> LoadOIDCConfig();

}  // namespace velkor::auth
