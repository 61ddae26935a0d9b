#include "internal/handlers/app_handler.hpp"

#include <memory>
#include <string>
#include <vector>

#include "internal/auth/auth.hpp"
#include "internal/handlers/reply.hpp"
#include "internal/pkg/zlog/zlog.hpp"

namespace velkor::handlers {

using internal::ErrorReply;
using internal::MessageReply;

namespace {

// The platform connection of one operation under `ctx`; null after logging
// the failure and answering 500 "Failed to connect to gateway".
std::unique_ptr<lzcapi::Gateway> ConnectOrReply(httpx::Context& c, const core::Context& ctx,
                                                const lzcapi::Options& platform,
                                                core::Result<void>* replied) {
  auto gateway = lzcapi::Gateway::Connect(ctx, platform);
  if (!gateway) {
    zlog::Error().Err(gateway.error()).Msg("Failed to create API gateway");
    *replied = ErrorReply(c, 500, "Failed to connect to gateway");
    return nullptr;
  }
  return std::move(*gateway);
}

}  // namespace

nlohmann::ordered_json AppInfoJSON(const lzcapi::AppInfo& app) {
  nlohmann::ordered_json j;
  j["appId"] = app.appid;
  j["deployId"] = app.appid;
  j["title"] = app.title.value_or(app.appid);
  j["icon"] = app.icon.value_or("");
  j["version"] = app.version.value_or("");
  j["status"] = lzcapi::AppStatusName(app.status);
  j["instanceStatus"] = lzcapi::InstanceStatusName(app.instance_status);
  j["multiInstance"] = app.multi_instance;
  return j;
}

core::Result<void> AppHandler::ListApps(httpx::Context& c) const {
  const std::string user_id = auth::GetUserID(c);
  const core::Context ctx = c.Req().context.WithTimeout(lzcapi::kListAppsTimeout);

  core::Result<void> replied;
  auto gateway = ConnectOrReply(c, ctx, platform_, &replied);
  if (!gateway) return replied;
  auto apps = gateway->QueryApplication(ctx, {{"x-hc-user-id", user_id}}, {});
  if (!apps) {
    zlog::Error().Err(apps.error()).Msg("Failed to query applications");
    return ErrorReply(c, 500, "Failed to query applications");
  }

  auto list = nlohmann::ordered_json::array();
  for (const lzcapi::AppInfo& app : *apps) {
    if (app.status != lzcapi::AppStatus::kInstalled) continue;
    if (app.builtin.value_or(false)) {
      zlog::Debug().Str("app_id", app.appid).Msg("Skipping builtin/preinstalled app");
      continue;
    }
    zlog::Debug()
        .Str("app_id", app.appid)
        .Str("status", lzcapi::AppStatusName(app.status))
        .Str("instance_status", lzcapi::InstanceStatusName(app.instance_status))
        .Msg("Including app");
    list.push_back(AppInfoJSON(app));
  }
  zlog::Debug()
      .Str("user_id", user_id)
      .Int("count", static_cast<std::int64_t>(list.size()))
      .Msg("Listed applications");
  return c.JSON(200, list);
}

core::Result<void> AppHandler::ResumeApp(httpx::Context& c) const { return Act(c, true); }

core::Result<void> AppHandler::PauseApp(httpx::Context& c) const { return Act(c, false); }

core::Result<void> AppHandler::Act(httpx::Context& c, bool resume) const {
  const std::string app_id = c.Param("appId");
  if (app_id.empty()) return ErrorReply(c, 400, "App ID is required");
  const std::string user_id = auth::GetUserID(c);
  const core::Context ctx = c.Req().context.WithTimeout(lzcapi::kAppActionTimeout);

  core::Result<void> replied;
  auto gateway = ConnectOrReply(c, ctx, platform_, &replied);
  if (!gateway) return replied;
  const lzcapi::Metadata metadata{{"x-hc-user-id", user_id}};
  auto done = resume ? gateway->Resume(ctx, metadata, app_id, user_id)
                     : gateway->Pause(ctx, metadata, app_id, user_id);
  if (!done) {
    const char* text = resume ? "Failed to resume application" : "Failed to pause application";
    zlog::Error().Err(done.error()).Str("app_id", app_id).Msg(text);
    return ErrorReply(c, 500, text);
  }
  const char* text = resume ? "Application resumed" : "Application paused";
  zlog::Info().Str("app_id", app_id).Str("user_id", user_id).Msg(text);
  return MessageReply(c, text);
}

core::Result<void> UserInfoHandler::GetUserInfo(httpx::Context& c) const {
  const std::string user_id = auth::GetUserID(c);
  if (user_id.empty()) return ErrorReply(c, 401, "Not authenticated");

  std::string name = user_id;
  std::string avatar;
  const core::Context ctx = c.Req().context.WithTimeout(lzcapi::kUserInfoTimeout);
  if (auto gateway = lzcapi::Gateway::Connect(ctx, platform_)) {
    auto info = (*gateway)->QueryUserInfo(ctx, {{"x-hc-user-id", user_id}}, user_id);
    if (!info) {
      zlog::Debug()
          .Err(info.error())
          .Str("user_id", user_id)
          .Msg("Failed to query user info from gateway");
    } else {
      if (!info->nickname.empty()) name = info->nickname;
      if (!info->avatar.empty()) avatar = info->avatar;
    }
  }

  nlohmann::ordered_json reply;
  reply["userId"] = user_id;
  reply["userRole"] = auth::GetUserRole(c);
  reply["name"] = name;
  reply["avatar"] = avatar;
  return c.JSON(200, reply);
}

}  // namespace velkor::handlers
