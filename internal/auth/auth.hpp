// Who is calling the pages and the REST API: the OpenID Connect sign-in
// (login, callback, logout), the session cookies, the session middleware, the
// sign-in gate and the caller's user id and role.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/config.hpp"
#include "internal/auth/session.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/httpx/httpx.hpp"

namespace velkor::auth {

inline constexpr const char* kStateCookie = "oidc_state";
inline constexpr const char* kUserIDCookie = "user_id";
inline constexpr const char* kUserRoleCookie = "user_role";
/// Request-context keys of the session's identity (std::string values).
inline constexpr const char* kUserIDKey = "user_id";
inline constexpr const char* kUserRoleKey = "user_role";
inline constexpr int kStateMaxAge = 300;
/// The browser keeps the session cookies as long as their seal is accepted.
inline constexpr int kSessionMaxAge = static_cast<int>(kSessionLifetime.count());

/// Time limits of the provider's outgoing requests.
struct ProviderOptions {
  std::chrono::milliseconds exchange_timeout{10000};
  std::chrono::milliseconds userinfo_timeout{10000};
};

/// Whether `id` can serve as a caller's user id or role: non-empty and fit to
/// stand in a header field value, as the gate hands it on in the reply.
bool UsableIdentity(std::string_view id);

/// The caller that a claim set names.
struct UserIdentity {
  std::string user_id;
  std::string role;
};

/// The sign-in with the platform's provider. Read-only after construction;
/// its handlers may run on any number of threads at once.
class OIDCProvider {
 public:
  OIDCProvider(OIDCConfig config, std::shared_ptr<const SessionKey> key,
               ProviderOptions options = {});

  /// GET base path + "/login": sets the state cookie and redirects (302) to
  /// the provider's authorization endpoint.
  core::Result<void> HandleLogin(httpx::Context& c) const;
  /// GET callback path: checks the state, exchanges the code, asks for the
  /// user's claims, sets the session cookies and redirects (302) to "/".
  /// Refusals are answered with the REST error body.
  core::Result<void> HandleCallback(httpx::Context& c) const;

  /// The authorization request's address for `state`.
  std::string AuthCodeURL(std::string_view state) const;
  /// The code exchange at the token endpoint: the access token, or an error.
  core::Result<std::string> Exchange(std::string_view code) const;
  /// The user's claims from the user-info endpoint (a JSON object).
  core::Result<nlohmann::json> FetchUserInfo(std::string_view access_token) const;

  const OIDCConfig& Config() const { return config_; }
  const std::vector<std::string>& Scopes() const { return scopes_; }

 private:
  OIDCConfig config_;
  std::vector<std::string> scopes_;
  std::shared_ptr<const SessionKey> key_;
  ProviderOptions options_;
};

/// The provider from the environment's settings, or the error of
/// LoadOIDCConfig ("missing required OIDC configuration"). Logs "OIDC
/// configuration loaded" on success. `key` seals the session cookies.
core::Result<std::unique_ptr<OIDCProvider>> NewOIDCProvider(std::shared_ptr<const SessionKey> key,
                                                            ProviderOptions options = {});

/// 32 secure random bytes in URL-safe Base64 with padding (44 characters).
std::string GenerateState();
/// The state check of a callback: "missing state cookie" or "invalid state".
core::Result<void> ValidateState(const httpx::Context& c);
/// The caller that `claims` names (nullptr: no claims): "sub" when it is a
/// string, else "preferred_username" when it is a string; the role "ADMIN"
/// when "groups" is an array holding exactly "ADMIN", else "USER".
UserIdentity ExtractUserIdentity(const nlohmann::json* claims);

/// GET "/logout": removes both session cookies and redirects (302) to "/login".
core::Result<void> HandleLogout(httpx::Context& c);

/// Chain step: takes the user id (and then the role) of session cookies whose
/// check holds under `key` into the request context; always continues.
httpx::Middleware SessionMiddleware(std::shared_ptr<const SessionKey> key);
/// The sign-in gate; `provider` may be null (sign-in not configured) and must
/// outlive the middleware.
httpx::Middleware AuthMiddleware(const OIDCProvider* provider);

/// Public paths: those beginning with "/login", the sign-in base path or
/// "/static" (plain text prefixes).
bool IsPublicPath(std::string_view path);
/// 302 to "/login", or to "/login?error=oidc_not_configured" without provider.
core::Result<void> RedirectToLogin(httpx::Context& c, const OIDCProvider* provider);

/// The caller's user id: header "x-hc-user-id", else the session's; may be "".
std::string GetUserID(const httpx::Context& c);
/// The caller's role: header "x-hc-user-role", else the session's, else "USER".
std::string GetUserRole(const httpx::Context& c);

}  // namespace velkor::auth
