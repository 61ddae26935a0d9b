// A stand-in for the platform's OpenID Connect provider, for tests and local
// runs: authorization, token and user-info endpoints on 127.0.0.1, with
// switches for the provider's failures. Runs on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/core/result.hpp"

namespace velkor::fakeoidc {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string client_id = "velkor-test";
  std::string client_secret = "velkor-test-secret";
};

/// What the endpoints do; changeable at run time (SetBehaviour, or POST
/// /control for a provider in another process).
struct Behaviour {
  /// Claims that the user-info endpoint returns for tokens of codes issued
  /// from now on (a code keeps the claims of its authorization).
  nlohmann::json claims = {{"sub", "alice"},
                           {"preferred_username", "alice"},
                           {"groups", nlohmann::json::array({"USER"})}};
  /// Non-zero: the token endpoint answers this status with
  /// {"error":"server_error"} instead of a token.
  int token_error_status = 0;
  /// The token endpoint refuses client credentials in HTTP Basic (with
  /// `refuse_basic_status` and {"error":"invalid_client"}), so only
  /// credentials in the request body pass.
  bool refuse_basic_auth = false;
  int refuse_basic_status = 401;
  /// Non-zero: the user-info endpoint answers this status (body unchanged).
  int userinfo_status = 0;
  /// Set: the user-info endpoint answers these bytes instead of the claims.
  std::optional<std::string> userinfo_body = std::nullopt;
  /// Delays before the token and user-info replies, in milliseconds.
  int token_delay_ms = 0;
  int userinfo_delay_ms = 0;
};

/// One request as the provider received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string authorization;
  std::string content_type;
  std::string body;
};

class Provider {
 public:
  /// Binds, starts serving and returns; an error when the address is taken.
  static core::Result<std::unique_ptr<Provider>> Start(Options options = {});
  /// Stops serving (also on destruction).
  ~Provider();
  void Stop();

  std::string BaseURL() const;  // "http://127.0.0.1:<port>"
  std::uint16_t Port() const;
  std::string AuthURL() const { return BaseURL() + "/authorize"; }
  std::string TokenURL() const { return BaseURL() + "/token"; }
  std::string UserInfoURL() const { return BaseURL() + "/userinfo"; }
  const Options& options() const { return options_; }

  void SetBehaviour(Behaviour behaviour);
  Behaviour GetBehaviour() const;
  /// Every request received so far, oldest first.
  std::vector<RecordedRequest> Requests() const;

  struct Impl;

 private:
  Provider(Options options, std::unique_ptr<Impl> impl);
  Options options_;
  std::unique_ptr<Impl> impl_;
};

/// Applies the keys of a /control body ("claims", "token_error_status",
/// "refuse_basic_auth", "refuse_basic_status", "userinfo_status", "userinfo_body" (null: the
/// claims), "token_delay_ms", "userinfo_delay_ms") to `behaviour`; an error for a wrong type.
core::Result<void> ApplyControl(const nlohmann::json& body, Behaviour& behaviour);

}  // namespace velkor::fakeoidc
