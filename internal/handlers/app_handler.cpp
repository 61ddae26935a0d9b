/*
 * Serves the application and user-info REST requests. Each request opens one platform operation as
 * the calling user, bounded by a timeout that depends on the request, and writes its answer as
 * JSON. A public method passes the result of a private step to Answer. When the step fails, Answer
 * sends the refusal that the step built with Refuse. Steps log the platform's error but reply with
 * fixed texts only. User info never refuses because of platform trouble: it falls back to the id
 * as name and an empty avatar.
 */
#include "internal/handlers/app_handler.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "internal/auth/auth.hpp"
#include "internal/biz/platform.hpp"
#include "internal/biz/rules.hpp"
#include "internal/handlers/reply.hpp"
#include "internal/pkg/zlog/zlog.hpp"

namespace velkor::handlers {

using httpx::ErrorReply;
using internal::Answer;
using internal::MessageReply;
using internal::Refuse;

namespace {

// One platform operation as the caller under `limit`; after logging the
// connection's failure, refused with 500 "Failed to connect to gateway".
core::Result<biz::PlatformOperation> Connect(httpx::Context& c, std::chrono::milliseconds limit,
                                             const std::string& user_id,
                                             const lzcapi::Options& platform) {
  // The operation uses the request's context and acts for the caller, so the platform call carries
  // the caller's id.
  auto op =
      biz::PlatformOperation::Open(c.Req().context, limit, biz::ActingUser(user_id), platform);
  if (!op) {
    zlog::Error().Err(op.error()).Msg("Failed to create API gateway");
    // The platform's error text goes only to the log; the client gets the fixed text.
    return Refuse(500, "Failed to connect to gateway");
  }
  return op;
}

}  // namespace

void WriteAppInfo(httpx::JSONWriter& w, const lzcapi::AppInfo& app) {
  // deployId repeats appid. A missing title falls back to the appid, but a present empty title
  // stays empty. A missing icon or version is written as an empty string.
  w.BeginObject()
      .Field("appId", app.appid)
      .Field("deployId", app.appid)
      .Field("title", app.title ? *app.title : app.appid)
      .Field("icon", app.icon ? std::string_view(*app.icon) : std::string_view())
      .Field("version", app.version ? std::string_view(*app.version) : std::string_view())
      .Field("status", lzcapi::AppStatusName(app.status))
      .Field("instanceStatus", lzcapi::InstanceStatusName(app.instance_status))
      .Field("multiInstance", app.multi_instance)
      .EndObject();
}

core::Result<void> AppHandler::ListApps(httpx::Context& c) const { return Answer(c, List(c)); }

core::Result<void> AppHandler::ResumeApp(httpx::Context& c) const {
  return Answer(c, Act(c, true));
}

core::Result<void> AppHandler::PauseApp(httpx::Context& c) const {
  return Answer(c, Act(c, false));
}

core::Result<void> AppHandler::List(httpx::Context& c) const {
  const std::string user_id = auth::GetUserID(c);
  auto op = Connect(c, biz::kListAppsTimeout, user_id, platform_);
  // Connect has already built the refusal; Fail passes its error up unchanged.
  if (!op) return core::Fail(op.error());
  auto apps = op->QueryApplication();
  if (!apps) {
    zlog::Error().Err(apps.error()).Msg("Failed to query applications");
    return Refuse(500, "Failed to query applications");
  }

  httpx::JSONWriter w = c.NewJSONWriter();
  w.BeginArray();
  // count feeds only the closing debug line.
  std::int64_t count = 0;
  for (const lzcapi::AppInfo& app : *apps) {
    const biz::AppListing listing = biz::ListingOf(app);
    // A built-in app gets a debug line before it is skipped. Any listing other than kListed is
    // skipped, the others without a log line.
    if (listing == biz::AppListing::kBuiltin) {
      zlog::Debug().Str("app_id", app.appid).Msg("Skipping builtin/preinstalled app");
    }
    if (listing != biz::AppListing::kListed) continue;
    zlog::Debug()
        .Str("app_id", app.appid)
        .Str("status", lzcapi::AppStatusName(app.status))
        .Str("instance_status", lzcapi::InstanceStatusName(app.instance_status))
        .Msg("Including app");
    WriteAppInfo(w, app);
    ++count;
  }
  w.EndArray();
  zlog::Debug().Str("user_id", user_id).Int("count", count).Msg("Listed applications");
  // The array keeps the platform's order; with nothing listed the body is [].
  return c.JSON(200, std::move(w));
}

core::Result<void> AppHandler::Act(httpx::Context& c, bool resume) const {
  const std::string app_id = c.Param("appId");
  // An empty id is refused before a connection is opened, so the platform sees no call.
  if (app_id.empty()) return Refuse(400, "App ID is required");
  const std::string user_id = auth::GetUserID(c);
  auto op = Connect(c, biz::kAppActionTimeout, user_id, platform_);
  if (!op) return core::Fail(op.error());
  // Only the platform operation differs between resume and pause; both texts are chosen by the
  // same flag.
  auto done = resume ? op->Resume(app_id) : op->Pause(app_id);
  if (!done) {
    const char* text = resume ? "Failed to resume application" : "Failed to pause application";
    zlog::Error().Err(done.error()).Str("app_id", app_id).Msg(text);
    return Refuse(500, text);
  }
  const char* text = resume ? "Application resumed" : "Application paused";
  zlog::Info().Str("app_id", app_id).Str("user_id", user_id).Msg(text);
  return MessageReply(c, text);
}

core::Result<void> UserInfoHandler::GetUserInfo(httpx::Context& c) const {
  const std::string user_id = auth::GetUserID(c);
  // Without a caller id the method answers 401 itself rather than through Refuse.
  if (user_id.empty()) return ErrorReply(c, 401, "Not authenticated");

  std::string name = user_id;
  std::string avatar;
  // A failed Open is neither logged nor reported; the id and the empty avatar stand.
  if (auto op = biz::PlatformOperation::Open(c.Req().context, biz::kUserInfoTimeout,
                                             biz::ActingUser(user_id), platform_)) {
    auto info = op->QueryUserInfo();
    if (!info) {
      zlog::Debug()
          .Err(info.error())
          .Str("user_id", user_id)
          .Msg("Failed to query user info from gateway");
    } else {
      // An empty nickname or avatar from the platform keeps the default, so a user without a
      // nickname is named by id.
      if (!info->nickname.empty()) name = info->nickname;
      if (!info->avatar.empty()) avatar = info->avatar;
    }
  }

  httpx::JSONWriter w = c.NewJSONWriter();
  w.BeginObject()
      .Field("userId", user_id)
      .Field("userRole", auth::GetUserRole(c))
      .Field("name", name)
      .Field("avatar", avatar)
      .EndObject();
  return c.JSON(200, std::move(w));
}

}  // namespace velkor::handlers
