// Acting on the platform as a user: one platform operation is one connection
// to the system API, its calls with the acting user's metadata, and one time
// limit over both.
//
// Use: Open a PlatformOperation with the caller's context, the operation's
// limit (kListAppsTimeout, kAppActionTimeout, kUserInfoTimeout) and the
// acting user; a failed Open is the connection's error. Make the calls on it;
// each runs under the same limit. Destroying it closes the connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/lzcapi/gateway.hpp"

namespace velkor::biz {

/// Time limits of the platform operations (connecting and its calls).
inline constexpr std::chrono::seconds kListAppsTimeout{10};
/// Resuming or pausing one application, a status query before it included.
inline constexpr std::chrono::seconds kAppActionTimeout{30};
inline constexpr std::chrono::seconds kUserInfoTimeout{5};

/// Metadata keys of the acting user on platform calls.
inline constexpr const char* kUserIDMetadata = "x-hc-user-id";
inline constexpr const char* kUserRoleMetadata = "x-hc-user-role";
inline constexpr const char* kUserTicketMetadata = "x-hc-user-ticket";

/// The user on whose behalf the platform acts.
struct ActingUser {
  /// The REST front and the scheduler act by the user id alone.
  explicit ActingUser(std::string id) : user_id(std::move(id)) {}
  /// MCP callers also send their role, and their ticket when they have one.
  ActingUser(std::string id, std::string role_text, std::string ticket_text)
      : user_id(std::move(id)), role(std::move(role_text)), ticket(std::move(ticket_text)) {}

  std::string user_id;
  /// Sent when present (MCP callers); the REST front and the scheduler send
  /// only the user id.
  std::optional<std::string> role;
  /// The platform ticket of an MCP caller; sent only when not empty.
  std::string ticket;
};

/// "x-hc-user-id", then "x-hc-user-role" and "x-hc-user-ticket" when given.
lzcapi::Metadata ActingMetadata(const ActingUser& user);

/// One platform operation as one user. Not copyable; movable. Calls may
/// come from one thread at a time.
class PlatformOperation {
 public:
  /// Connects under `limit` (counted from now, within `parent`'s own
  /// deadline and cancellation). The error is the connection's (Gateway::
  /// Connect), unchanged.
  static core::Result<PlatformOperation> Open(const core::Context& parent,
                                              std::chrono::milliseconds limit, ActingUser user,
                                              const lzcapi::Options& platform = {});

  PlatformOperation(PlatformOperation&&) noexcept;
  PlatformOperation& operator=(PlatformOperation&&) noexcept;
  ~PlatformOperation();

  /// The listed applications (an empty list asks for all of them).
  core::Result<std::vector<lzcapi::AppInfo>> QueryApplication(
      const std::vector<std::string>& app_ids = {}) const;
  /// Resumes or pauses `app_id` for the acting user.
  core::Result<void> Resume(const std::string& app_id) const;
  core::Result<void> Pause(const std::string& app_id) const;
  /// The acting user's own profile.
  core::Result<lzcapi::UserInfo> QueryUserInfo() const;

 private:
  PlatformOperation(core::Context ctx, ActingUser user, std::unique_ptr<lzcapi::Gateway> gateway);

  core::Context ctx_;
  ActingUser user_;
  lzcapi::Metadata metadata_;
  std::unique_ptr<lzcapi::Gateway> gateway_;
};

}  // namespace velkor::biz
