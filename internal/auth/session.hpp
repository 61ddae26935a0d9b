// The integrity check of the session cookies: an HMAC-SHA256 keyed by a
// secret that only the server holds, kept in a file so that a restart keeps
// the sessions.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/core/result.hpp"

namespace velkor::auth {

/// Length of a newly made key, in bytes (also the least a key file may hold).
inline constexpr std::size_t kSessionKeyBytes = 32;
/// How long a sealed value is accepted after it was sealed.
inline constexpr std::chrono::seconds kSessionLifetime{86400};
/// How far in the future an issue time may lie (the clock was set back).
inline constexpr std::chrono::seconds kSessionClockSkew{300};

/// The server's secret for the session cookies. Immutable; thread-safe.
class SessionKey {
 public:
  /// Reads the key from `path`, or, when the file does not exist, makes 32
  /// random bytes and writes them there first (mode 0600, created atomically
  /// so that a concurrent start never sees a partial key). Fails when the file
  /// cannot be read or written, or holds fewer than 32 bytes.
  static core::Result<std::shared_ptr<const SessionKey>> LoadOrCreate(const std::string& path);
  /// A new random key that lives only in memory (sessions end at restart).
  static std::shared_ptr<const SessionKey> Generate();
  /// A key with the given bytes (at least 32), for tests.
  static std::shared_ptr<const SessionKey> FromBytes(std::string bytes);

  ~SessionKey();
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;

  using Clock = std::chrono::system_clock;

  /// The cookie value that carries `value` with its check: the URL-safe
  /// Base64 of the value, ".", the issue time in Unix seconds, ".", and the
  /// URL-safe Base64 of the HMAC over the cookie's `name`, the value,
  /// `bound_user` (the session's user id for "user_role", empty for
  /// "user_id") and the issue time.
  std::string Seal(std::string_view name, std::string_view value, std::string_view bound_user = {},
                   Clock::time_point issued = Clock::now()) const;
  /// The value inside `cookie_value` when its check holds for `name` and
  /// `bound_user` and it was issued at most kSessionLifetime before `now`
  /// (and not more than kSessionClockSkew after it); nullopt for anything
  /// else (altered, forged, malformed, expired).
  std::optional<std::string> Open(std::string_view name, std::string_view cookie_value,
                                  std::string_view bound_user = {},
                                  Clock::time_point now = Clock::now()) const;

  explicit SessionKey(std::string bytes);

 private:
  std::string Mac(std::string_view name, std::string_view value, std::string_view bound_user,
                  std::string_view issued) const;

  std::string bytes_;
};

}  // namespace velkor::auth
