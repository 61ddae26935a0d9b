/*
 * Carries out the OpenID Connect sign-in and the session gate around it. HandleLogin puts a random
 * state in a cookie and redirects to the provider. HandleCallback checks that state, exchanges the
 * code at the token endpoint and fetches the user-info claims. It then derives a user id and role
 * and seals each into its own cookie with the shared SessionKey. On later requests
 * SessionMiddleware opens those cookies into the request context, and AuthMiddleware passes a
 * request that has the platform's user-id header, a usable session identity or a public path, and
 * redirects all others to the login page.
 */
#include "internal/auth/auth.hpp"

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

#include "internal/biz/rules.hpp"
#include "internal/pkg/core/encoding.hpp"
#include "internal/pkg/core/http_client.hpp"
#include "internal/pkg/core/random.hpp"
#include "internal/pkg/zlog/zlog.hpp"

namespace velkor::auth {
namespace {

using Clock = std::chrono::steady_clock;

// Replies to the provider's token endpoint are read up to 1 MiB.
constexpr std::size_t kMaxTokenReply = 1 << 20;

// Every cookie here covers the whole site (Path=/) and is SameSite=Lax, which still sends it on
// the top-level redirect from the provider back to the callback; max_age is in seconds.
httpx::Cookie MakeCookie(std::string name, std::string value, int max_age, bool http_only) {
  httpx::Cookie cookie;
  cookie.name = std::move(name);
  cookie.value = std::move(value);
  cookie.path = "/";
  cookie.max_age = max_age;
  cookie.http_only = http_only;
  cookie.same_site = httpx::SameSite::kLax;
  return cookie;
}

// A removal is the same cookie with an empty value and Max-Age 0, and it is not HttpOnly, as the
// logout and missing-code tests expect.
httpx::Cookie RemovalCookie(std::string name) { return MakeCookie(std::move(name), "", 0, false); }

// The access token of a token-endpoint reply (RFC 6749, section 5.1), in
// JSON or, as some providers send it, form-encoded.
core::Result<std::string> ParseTokenReply(const core::HttpReply& reply) {
  // Any status outside 2xx fails here, body included in the message, before the media type is
  // looked at, so a 400 carrying invalid_grant ends as this error.
  if (reply.status < 200 || reply.status > 299) {
    return core::Fail("oauth2: cannot fetch token: " + std::to_string(reply.status) +
                      "\nResponse: " + reply.body);
  }
  std::string token;
  // The media type without its parameters picks the format: form and plain text are read as a
  // query string, and every other type is read as JSON.
  std::string media = httpx::MediaType(reply.Header("Content-Type"));
  if (media == "application/x-www-form-urlencoded" || media == "text/plain") {
    // The first access_token key wins and later duplicates are ignored.
    for (const auto& [key, value] : httpx::ParseQuery(reply.body)) {
      if (key == "access_token") {
        token = value;
        break;
      }
    }
  } else {
    // The false argument parses without exceptions, so malformed input becomes a discarded value,
    // which is_object then rejects.
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    if (!body.is_object()) return core::Fail("oauth2: cannot parse json");
    auto it = body.find("access_token");
    if (it != body.end() && it->is_string()) token = it->get<std::string>();
  }
  // A token that is present but empty, or in JSON not a string, counts as missing.
  if (token.empty()) return core::Fail("oauth2: server response missing access_token");
  return token;
}

// Whether the token endpoint turned the client's authentication away
// (RFC 6749, section 5.2): 401, or the error "invalid_client" in a JSON body.
bool ClientAuthRefused(const core::HttpReply& reply) {
  // A 401 refuses the client whatever its body and a 2xx never does. Other statuses refuse it only
  // with a string error equal to invalid_client: for example 400 {"error":"invalid_client"} does,
  // and 400 {"error":"invalid_grant"} does not.
  if (reply.status == 401) return true;
  if (reply.status >= 200 && reply.status <= 299) return false;
  auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (!body.is_object()) return false;
  auto error = body.find("error");
  return error != body.end() && error->is_string() && *error == "invalid_client";
}

}  // namespace

// The scopes are fixed. A null key throws, so key_ is never null once a handler runs.
OIDCProvider::OIDCProvider(OIDCConfig config, std::shared_ptr<const SessionKey> key,
                           ProviderOptions options)
    : config_(std::move(config)),
      scopes_{"openid", "profile", "email", "groups"},
      key_(std::move(key)),
      options_(options) {
  if (!key_) throw std::invalid_argument("OIDCProvider needs a session key");
}

core::Result<std::unique_ptr<OIDCProvider>> NewOIDCProvider(std::shared_ptr<const SessionKey> key,
                                                            ProviderOptions options) {
  // A missing setting returns the config error and builds no provider. The log line carries the
  // client id and only whether a secret is set, not the secret itself.
  auto config = LoadOIDCConfig();
  if (!config) return core::Fail(config.error());
  zlog::Info()
      .Str("client_id", config->ClientID)
      .Bool("secret_set", !config->ClientSecret.empty())
      .Msg("OIDC configuration loaded");
  return std::make_unique<OIDCProvider>(std::move(*config), std::move(key), options);
}

// 32 bytes encode to 44 URL-safe Base64 characters ending in one '='. A failure of the random
// source throws, and no state is returned.
std::string GenerateState() {
  unsigned char bytes[32];
  if (auto filled = core::RandomFill(bytes, sizeof bytes); !filled) {
    throw std::runtime_error("generate state: " + filled.error().Message());
  }
  std::string state =
      core::Base64UrlEncode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes), true);
  // Wipes the raw bytes from the stack; only the encoded copy leaves the function.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return state;
}

std::string OIDCProvider::AuthCodeURL(std::string_view state) const {
  std::string scope;
  // Scopes are joined with single spaces, which FormEscape turns into '+', giving
  // openid+profile+email+groups.
  for (const auto& s : scopes_) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  // RFC 6749, section 4.1.1, keys in this order.
  std::string url = config_.AuthURL;
  url += config_.AuthURL.find('?') == std::string::npos ? '?' : '&';
  url += "client_id=" + core::FormEscape(config_.ClientID);
  url += "&redirect_uri=" + core::FormEscape(config_.RedirectURL);
  url += "&response_type=code";
  url += "&scope=" + core::FormEscape(scope);
  url += "&state=" + core::FormEscape(state);
  return url;
}

core::Result<void> OIDCProvider::HandleLogin(httpx::Context& c) const {
  std::string state = GenerateState();
  // The state cookie is HttpOnly and lives 300 seconds, so the callback has to arrive within that
  // window. Each new login replaces the earlier state cookie.
  c.SetCookie(MakeCookie(kStateCookie, state, kStateMaxAge, true));
  return c.Redirect(302, AuthCodeURL(state));
}

core::Result<std::string> OIDCProvider::Exchange(std::string_view code) const {
  // RFC 6749, section 4.1.3. The client credentials go first in HTTP Basic
  // (client_secret_basic): section 2.3.1 has every authorization server take
  // that form, and OpenID Connect makes it the default token endpoint
  // authentication. Only when the provider refuses the client's
  // authentication (401, or the error "invalid_client") are they sent again
  // in the body (client_secret_post); any other answer, a refused code
  // included, is final, so a code reaches the provider twice only when its
  // first request was turned away for the client's sake.
  const auto deadline = Clock::now() + options_.exchange_timeout;
  std::string form = "grant_type=authorization_code&code=" + core::FormEscape(code) +
                     "&redirect_uri=" + core::FormEscape(config_.RedirectURL);
  // Each attempt gets only what is left of the one deadline, so the retry cannot push the total
  // past exchange_timeout. An attempt that starts with no time left fails without sending.
  auto post = [&](bool basic) -> core::Result<core::HttpReply> {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return core::Fail("oauth2: token request timed out");
    core::HttpCall call;
    call.method = "POST";
    call.url = config_.TokenURL;
    call.timeout = left;
    // The reply is read up to kMaxTokenReply bytes.
    call.max_body = kMaxTokenReply;
    call.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                    {"Accept", "application/json"}};
    call.body = form;
    if (basic) {
      // Id and secret are form-escaped before being joined with ':', so a colon inside either one
      // does not split the pair.
      std::string credentials =
          core::FormEscape(config_.ClientID) + ":" + core::FormEscape(config_.ClientSecret);
      call.headers.emplace_back("Authorization", "Basic " + core::Base64Encode(credentials));
      // The plain credentials are wiped once they are encoded into the header.
      OPENSSL_cleanse(credentials.data(), credentials.size());
    } else {
      call.body += "&client_id=" + core::FormEscape(config_.ClientID) +
                   "&client_secret=" + core::FormEscape(config_.ClientSecret);
    }
    auto reply = core::PerformHTTP(call);
    // The body is wiped after sending because in the retry it holds the client secret.
    OPENSSL_cleanse(call.body.data(), call.body.size());
    return reply;
  };
  auto reply = post(true);
  // A transport failure of the first attempt, such as a timeout, is final. Only a reply that
  // refuses the client leads to the second attempt.
  if (!reply) return core::Fail(reply.error());
  if (ClientAuthRefused(*reply)) {
    reply = post(false);
    if (!reply) return core::Fail(reply.error());
  }
  return ParseTokenReply(*reply);
}

core::Result<nlohmann::json> OIDCProvider::FetchUserInfo(std::string_view access_token) const {
  // Without a user-info URL there are no claims, so HandleCallback finds no user id and answers
  // 500.
  if (config_.UserInfoURL.empty()) return core::Fail("user info URL not configured");
  core::HttpCall call;
  call.url = config_.UserInfoURL;
  call.timeout = options_.userinfo_timeout;
  call.headers = {{"Authorization", "Bearer " + std::string(access_token)},
                  {"Accept", "application/json"}};
  auto reply = core::PerformHTTP(call);
  if (!reply)
    return core::Fail(core::Error::WithPrefix("failed to fetch user info: ", reply.error()));
  // The claims are read whatever the status: some providers answer them with
  // a non-2xx status.
  nlohmann::json claims;
  // Unlike the token reply, this parse throws, and a malformed body becomes an error carrying the
  // parser's message. The access token is not put into that error.
  try {
    claims = nlohmann::json::parse(reply->body);
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(std::string("failed to decode user info: ") + e.what());
  }
  if (!claims.is_object()) {
    return core::Fail("failed to decode user info: the reply is not a JSON object");
  }
  return claims;
}

// Rejects the empty string and any value with bytes a header field cannot carry, such as NUL,
// other control bytes or DEL.
bool UsableIdentity(std::string_view id) { return !id.empty() && httpx::IsFieldValue(id); }

UserIdentity ExtractUserIdentity(const nlohmann::json* claims) {
  // The role starts as USER and becomes ADMIN only on an exact, case-sensitive string match among
  // the groups.
  UserIdentity identity{"", std::string(biz::kRoleUser)};
  if (claims == nullptr || !claims->is_object()) return identity;
  // A string sub is taken even when empty and preferred_username is then not read, so an empty sub
  // yields an empty id that UsableIdentity later rejects.
  if (auto sub = claims->find("sub"); sub != claims->end() && sub->is_string()) {
    identity.user_id = sub->get<std::string>();
  } else if (auto name = claims->find("preferred_username");
             name != claims->end() && name->is_string()) {
    identity.user_id = name->get<std::string>();
  }
  if (auto groups = claims->find("groups"); groups != claims->end() && groups->is_array()) {
    for (const auto& group : *groups) {
      if (group.is_string() && group.get<std::string>() == biz::kRoleAdmin) {
        identity.role = biz::kRoleAdmin;
        break;
      }
    }
  }
  return identity;
}

core::Result<void> ValidateState(const httpx::Context& c) {
  auto cookie = c.Cookie(kStateCookie);
  // An empty cookie would match a callback without state; it is no state.
  if (!cookie || cookie->empty()) return core::Fail("missing state cookie");
  // The comparison is exact, case included. A missing state parameter compares as empty against
  // the non-empty cookie and fails.
  if (c.QueryParam("state") != *cookie) return core::Fail("invalid state");
  return {};
}

core::Result<void> OIDCProvider::HandleCallback(httpx::Context& c) const {
  if (auto state = ValidateState(c); !state) {
    return httpx::ErrorReply(c, 400, state.error().Message());
  }
  // The cookie is removed only after the state check passes, so a refused state leaves it in
  // place. Past this point every outcome, failures included, clears it.
  c.SetCookie(RemovalCookie(kStateCookie));

  std::string code = c.QueryParam("code");
  if (code.empty()) return httpx::ErrorReply(c, 400, "Missing authorization code");

  auto token = Exchange(code);
  // The provider's error detail stays out of the reply; the browser gets only a generic 500.
  if (!token) return httpx::ErrorReply(c, 500, "Failed to exchange token");

  std::optional<nlohmann::json> claims;
  auto info = FetchUserInfo(*token);
  // The access token is wiped straight after its single use, whether or not the claims came back.
  OPENSSL_cleanse(token->data(), token->size());
  if (info) {
    claims = std::move(*info);
  } else {
    // A failed fetch is only logged and leaves no claims, so the caller sees "Failed to get user
    // ID", not the fetch error.
    zlog::Warn().Err(info.error()).Msg("Failed to fetch user info");
  }

  // An id that no header can carry (a control byte) could never be handed
  // on by the gate, so it signs nobody in.
  UserIdentity identity = ExtractUserIdentity(claims ? &*claims : nullptr);
  if (!UsableIdentity(identity.user_id)) return httpx::ErrorReply(c, 500, "Failed to get user ID");

  // Both seals share one issue time. The role is sealed bound to the user id, so a role cookie
  // opens only next to the id it was issued with.
  const auto issued = SessionKey::Clock::now();
  c.SetCookie(MakeCookie(kUserIDCookie, key_->Seal(kUserIDCookie, identity.user_id, {}, issued),
                         kSessionMaxAge, true));
  c.SetCookie(MakeCookie(kUserRoleCookie,
                         key_->Seal(kUserRoleCookie, identity.role, identity.user_id, issued),
                         kSessionMaxAge, true));
  return c.Redirect(302, "/");
}

core::Result<void> HandleLogout(httpx::Context& c) {
  c.SetCookie(RemovalCookie(kUserIDCookie));
  c.SetCookie(RemovalCookie(kUserRoleCookie));
  return c.Redirect(302, "/login");
}

httpx::Middleware SessionMiddleware(std::shared_ptr<const SessionKey> key) {
  if (!key) throw std::invalid_argument("SessionMiddleware needs a session key");
  return [key](httpx::Handler next) -> httpx::Handler {
    return [key, next = std::move(next)](httpx::Context& c) -> core::Result<void> {
      auto id_cookie = c.Cookie(kUserIDCookie);
      if (id_cookie && !id_cookie->empty()) {
        // Each cookie is opened under its own name. A failed or unusable id leaves the context
        // empty and the role cookie unread. The role is opened bound to the opened id, so another
        // user's role cookie fails and the role falls back later to USER.
        auto user_id = key->Open(kUserIDCookie, *id_cookie);
        if (user_id && UsableIdentity(*user_id)) {
          auto role_cookie = c.Cookie(kUserRoleCookie);
          c.Set(kUserIDKey, *user_id);
          if (role_cookie && !role_cookie->empty()) {
            auto role = key->Open(kUserRoleCookie, *role_cookie, *user_id);
            if (role && UsableIdentity(*role)) c.Set(kUserRoleKey, std::move(*role));
          }
        }
      }
      // Always continues; whether an anonymous request may pass is decided by AuthMiddleware.
      return next(c);
    };
  };
}

bool IsPublicPath(std::string_view path) {
  const std::string base = GetOIDCBasePath();
  // These are plain prefix checks, so /loginx and /staticky count as public too. The base path is
  // read anew on each call.
  return path.starts_with("/login") || path.starts_with(base) || path.starts_with("/static");
}

core::Result<void> RedirectToLogin(httpx::Context& c, const OIDCProvider* provider) {
  return c.Redirect(302, provider != nullptr ? "/login" : "/login?error=oidc_not_configured");
}

httpx::Middleware AuthMiddleware(const OIDCProvider* provider) {
  return [provider](httpx::Handler next) -> httpx::Handler {
    return [provider, next = std::move(next)](httpx::Context& c) -> core::Result<void> {
      // A non-empty x-hc-user-id request header passes straight through and nothing is copied into
      // the reply. Only a session identity is echoed in the x-hc-user-id and x-hc-user-role reply
      // headers.
      if (!c.Req().headers.Get("x-hc-user-id").empty()) return next(c);
      const auto* user_id = c.GetAs<std::string>(kUserIDKey);
      if (user_id != nullptr && UsableIdentity(*user_id)) {
        c.ResponseHeaders().Set("x-hc-user-id", *user_id);
        const auto* role = c.GetAs<std::string>(kUserRoleKey);
        if (role != nullptr && UsableIdentity(*role)) {
          c.ResponseHeaders().Set("x-hc-user-role", *role);
        }
        return next(c);
      }
      // A public path passes only when no identity is known; if no route takes it, it ends at the
      // group's catch-all 404.
      if (IsPublicPath(c.Req().path)) return next(c);
      return RedirectToLogin(c, provider);
    };
  };
}

std::string GetUserID(const httpx::Context& c) {
  std::string header = c.Req().headers.Get("x-hc-user-id");
  if (!header.empty()) return header;
  const auto* user_id = c.GetAs<std::string>(kUserIDKey);
  return user_id != nullptr ? *user_id : std::string();
}

std::string GetUserRole(const httpx::Context& c) {
  // Header and session are consulted separately for each value, so a role header can pair with a
  // session's user id. With neither, the role is USER.
  std::string header = c.Req().headers.Get("x-hc-user-role");
  if (!header.empty()) return header;
  const auto* role = c.GetAs<std::string>(kUserRoleKey);
  if (role != nullptr && !role->empty()) return *role;
  return std::string(biz::kRoleUser);
}

}  // namespace velkor::auth
