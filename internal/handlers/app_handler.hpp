// REST operations that reach the LazyCat platform directly: the caller's
// installed applications, resuming or pausing one, and the caller's profile.
#pragma once

#include "internal/pkg/core/result.hpp"
#include "internal/pkg/httpx/context.hpp"
#include "internal/pkg/lzcapi/gateway.hpp"

namespace velkor::handlers {

/// Writes the REST form of one application ("appId", "deployId", "title",
/// "icon", "version", "status", "instanceStatus", "multiInstance", in this
/// order).
void WriteAppInfo(httpx::JSONWriter& w, const lzcapi::AppInfo& app);

/// GET /api/apps, POST /api/apps/:appId/resume and /pause. Each request opens
/// its own platform connection, acting as the caller, and closes it when done.
/// Immutable; safe for concurrent requests.
class AppHandler {
 public:
  /// `platform` says where the system API is; the default is the platform's.
  explicit AppHandler(lzcapi::Options platform = {}) : platform_(std::move(platform)) {}

  /// 200 with the installed, not built-in applications; 500 "Failed to
  /// connect to gateway" / "Failed to query applications" (within 10 s).
  core::Result<void> ListApps(httpx::Context& c) const;
  /// 200 {"message":"Application resumed"}; 400 "App ID is required"; 500
  /// "Failed to connect to gateway" / "Failed to resume application".
  core::Result<void> ResumeApp(httpx::Context& c) const;
  /// As ResumeApp, with "Application paused" / "Failed to pause application".
  core::Result<void> PauseApp(httpx::Context& c) const;

 private:
  // The steps of listing and of resume or pause; a refusal on the way
  // (internal::Refuse) is answered by the public method.
  core::Result<void> List(httpx::Context& c) const;
  core::Result<void> Act(httpx::Context& c, bool resume) const;

  lzcapi::Options platform_;
};

/// GET /api/userinfo: the caller's id and role with the platform's nickname
/// and avatar. Platform failures leave the name as the id, never an error.
class UserInfoHandler {
 public:
  explicit UserInfoHandler(lzcapi::Options platform = {}) : platform_(std::move(platform)) {}

  /// 200 {"userId","userRole","name","avatar"}; 401 "Not authenticated".
  core::Result<void> GetUserInfo(httpx::Context& c) const;

 private:
  lzcapi::Options platform_;
};

}  // namespace velkor::handlers
