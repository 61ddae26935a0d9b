// REST operations on the caller's push-notification settings under
// /api/notify: read, save, and a test push with the stored SendKey.
#pragma once

#include "internal/ent/client.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/httpx/context.hpp"
#include "internal/pkg/serverchan/serverchan.hpp"

namespace velkor::biz {
class UseCase;
}

namespace velkor::handlers {

/// Writes the REST form of a user's settings: "sendKey", "enabled",
/// "onSuccess", "onFailure".
void WriteNotifyConfigResponse(httpx::JSONWriter& w, const ent::NotifyConfig& config);
/// Writes the settings of a user who saved none: no key, off, both outcomes on.
void WriteDefaultNotifyConfigResponse(httpx::JSONWriter& w);

/// Holds the shared use cases (not owned). Immutable; safe for concurrent
/// requests. The SendKey is never logged.
class NotifyHandler {
 public:
  /// `push` says where pushes go; the default is ServerChan itself.
  explicit NotifyHandler(const biz::UseCase& use_case, serverchan::Options push = {})
      : use_case_(&use_case), push_(std::move(push)) {}

  /// 200 with the stored settings, or the default set on any read error.
  core::Result<void> GetConfig(httpx::Context& c) const;
  /// 200 with the stored settings; 400 "Invalid request body"; 500 "Failed
  /// to save configuration".
  core::Result<void> SaveConfig(httpx::Context& c) const;
  /// 200 {"message":"Test notification sent"}, whatever the switches say;
  /// 400 "Please configure notification settings first" / "SendKey is not
  /// configured"; 500 "Failed to send test notification: <push error>".
  core::Result<void> TestNotify(httpx::Context& c) const;

 private:
  const biz::UseCase* use_case_;
  serverchan::Options push_;
};

}  // namespace velkor::handlers
