/*
 * Reads, saves and test-pushes a user's notification settings. Every settings reply goes through
 * WriteConfig, so stored settings and the default set show the same four keys in the same order.
 * GetConfig never answers with an error, because any read failure falls back to the default set.
 * SaveConfig checks the body, persists it and echoes the saved record. TestNotify runs PushToUser
 * with this handler's push options and maps the returned status to an HTTP reply.
 */
#include "internal/handlers/notify_handler.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/auth/auth.hpp"
#include "internal/biz/usecase.hpp"
#include "internal/handlers/reply.hpp"
#include "internal/handlers/requests.hpp"
#include "internal/pkg/zlog/zlog.hpp"

namespace velkor::handlers {

using httpx::ErrorReply;
using internal::MessageReply;

namespace {

// The key order is fixed here, and the tests compare replies byte for byte against it.
void WriteConfig(httpx::JSONWriter& w, std::string_view send_key, bool enabled, bool on_success,
                 bool on_failure) {
  w.BeginObject()
      .Field("sendKey", send_key)
      .Field("enabled", enabled)
      .Field("onSuccess", on_success)
      .Field("onFailure", on_failure)
      .EndObject();
}

// Writes a stored record as the 200 reply that GetConfig and SaveConfig share.
core::Result<void> ConfigReply(httpx::Context& c, const ent::NotifyConfig& config) {
  httpx::JSONWriter w = c.NewJSONWriter();
  WriteNotifyConfigResponse(w, config);
  return c.JSON(200, std::move(w));
}

}  // namespace

void WriteNotifyConfigResponse(httpx::JSONWriter& w, const ent::NotifyConfig& config) {
  WriteConfig(w, config.SendKey, config.Enabled, config.OnSuccess, config.OnFailure);
}

void WriteDefaultNotifyConfigResponse(httpx::JSONWriter& w) {
  // The default set is an empty key, switched off, with both outcome flags on.
  WriteConfig(w, "", false, true, true);
}

core::Result<void> NotifyHandler::GetConfig(httpx::Context& c) const {
  // Any read error becomes the default set with 200, so the client cannot tell a failed read from
  // a user with nothing stored.
  auto config = use_case_->GetNotifyConfig(c.Req().context, auth::GetUserID(c));
  if (!config) {
    httpx::JSONWriter w = c.NewJSONWriter();
    WriteDefaultNotifyConfigResponse(w);
    return c.JSON(200, std::move(w));
  }
  return ConfigReply(c, *config);
}

core::Result<void> NotifyHandler::SaveConfig(httpx::Context& c) const {
  auto body = c.BindJSON();
  std::optional<NotifyConfigRequest> req;
  // A JSON parse failure and a decode failure give the same 400.
  if (body) req = DecodeNotifyConfigRequest(*body);
  if (!req) return ErrorReply(c, 400, "Invalid request body");

  const std::string user_id = auth::GetUserID(c);
  // The reply echoes the record the use case returned, not the request as sent.
  auto saved = use_case_->SaveNotifyConfig(c.Req().context, user_id, req->send_key, req->enabled,
                                           req->on_success, req->on_failure);
  if (!saved) {
    zlog::Error().Err(saved.error()).Msg("Failed to save notify config");
    return ErrorReply(c, 500, "Failed to save configuration");
  }
  zlog::Info().Str("user_id", user_id).Msg("Notify config saved");
  return ConfigReply(c, *saved);
}

core::Result<void> NotifyHandler::TestNotify(httpx::Context& c) const {
  // The fixed title and body go out with reason kTest, and push_ decides where the push is sent.
  const biz::PushResult pushed =
      use_case_->PushToUser(c.Req().context, auth::GetUserID(c), biz::PushReason::kTest,
                            {.title = "测试通知", .desp = "这是来自 **Velkor** 的测试通知"}, push_);
  // Each PushStatus value has a case. kSent and kSwitchedOff both fall through to the success
  // message.
  switch (pushed.status) {
    case biz::PushStatus::kNoSettings:
      return ErrorReply(c, 400, "Please configure notification settings first");
    case biz::PushStatus::kNoSendKey:
      return ErrorReply(c, 400, "SendKey is not configured");
    case biz::PushStatus::kFailed:
      zlog::Error().Err(*pushed.error).Msg("Failed to send test notification");
      // The push error's own message is appended to the 500 text the client sees.
      return ErrorReply(c, 500, "Failed to send test notification: " + pushed.error->Message());
    case biz::PushStatus::kSent:
    case biz::PushStatus::kSwitchedOff:  // never for a test push
      break;
  }
  return MessageReply(c, "Test notification sent");
}

}  // namespace velkor::handlers
