/*
 * Builds one set of REST handlers per registration and binds every route to a const method of one
 * member of that set. RegisterRoutes makes the set through a shared_ptr that each route closure
 * copies, so the handlers live as long as any registered route. Route turns a pointer to a handler
 * member and a pointer to its method into an httpx::Handler.
 */
#include "internal/handlers/routes.hpp"

#include <memory>

namespace velkor::handlers {
namespace {

struct Handlers {
  // The app and user-info handlers both receive options.platform. push is moved into the notify
  // handler, and that does not touch platform. Schedules, notify and tokens share use_case.
  Handlers(const biz::UseCase& use_case, Options options)
      : apps(options.platform),
        user_info(options.platform),
        schedules(use_case),
        notify(use_case, std::move(options.push)),
        tokens(use_case) {}

  AppHandler apps;
  UserInfoHandler user_info;
  ScheduleHandler schedules;
  NotifyHandler notify;
  MCPTokenHandler tokens;
};

// A route handler calling `method` of the handler `member` of the shared set.
template <typename H>
httpx::Handler Route(const std::shared_ptr<const Handlers>& handlers, H Handlers::*member,
                     core::Result<void> (H::*method)(httpx::Context&) const) {
  // The closure keeps the set alive. Because the same const handler serves every call on this
  // route, the handler methods must cope with concurrent requests.
  return [handlers, member, method](httpx::Context& c) {
    const H& handler = (*handlers).*member;
    return (handler.*method)(c);
  };
}

}  // namespace

void RegisterRoutes(httpx::Group& group, const biz::UseCase& use_case, Options options) {
  // The set is made const once and shared by all routes, so every route reaches the same handler
  // instance of its kind.
  auto h = std::make_shared<const Handlers>(use_case, std::move(options));
  group.GET("/api/userinfo", Route(h, &Handlers::user_info, &UserInfoHandler::GetUserInfo));
  group.GET("/api/apps", Route(h, &Handlers::apps, &AppHandler::ListApps));
  group.POST("/api/apps/:appId/resume", Route(h, &Handlers::apps, &AppHandler::ResumeApp));
  group.POST("/api/apps/:appId/pause", Route(h, &Handlers::apps, &AppHandler::PauseApp));
  // A list kept from the last read is sent from the I/O thread; only a
  // list the store must be read for takes a worker.
  group.GET("/api/schedules", Route(h, &Handlers::schedules, &ScheduleHandler::ListSchedules), {},
            httpx::RouteOptions{.inline_first = true});
  group.POST("/api/schedules", Route(h, &Handlers::schedules, &ScheduleHandler::CreateSchedule));
  group.PUT("/api/schedules/:id", Route(h, &Handlers::schedules, &ScheduleHandler::UpdateSchedule));
  group.DELETE("/api/schedules/:id",
               Route(h, &Handlers::schedules, &ScheduleHandler::DeleteSchedule));
  group.POST("/api/schedules/:id/toggle",
             Route(h, &Handlers::schedules, &ScheduleHandler::ToggleSchedule));
  group.GET("/api/notify/config", Route(h, &Handlers::notify, &NotifyHandler::GetConfig));
  group.POST("/api/notify/config", Route(h, &Handlers::notify, &NotifyHandler::SaveConfig));
  group.POST("/api/notify/test", Route(h, &Handlers::notify, &NotifyHandler::TestNotify));
  group.GET("/api/mcp/tokens", Route(h, &Handlers::tokens, &MCPTokenHandler::ListTokens));
  group.POST("/api/mcp/tokens", Route(h, &Handlers::tokens, &MCPTokenHandler::CreateToken));
  group.DELETE("/api/mcp/tokens/:id", Route(h, &Handlers::tokens, &MCPTokenHandler::RevokeToken));
}

}  // namespace velkor::handlers
