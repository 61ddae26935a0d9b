// The REST API's routes and the one set of handlers that serves them.
#pragma once

#include "internal/handlers/app_handler.hpp"
#include "internal/handlers/mcp_token_handler.hpp"
#include "internal/handlers/notify_handler.hpp"
#include "internal/handlers/schedule_handler.hpp"
#include "internal/pkg/httpx/server.hpp"
#include "internal/pkg/lzcapi/gateway.hpp"
#include "internal/pkg/serverchan/serverchan.hpp"

namespace velkor::handlers {

/// Where the handlers reach their peers; the defaults are the production ones
/// (the platform's system API, ServerChan). Tests point them at local fakes.
struct Options {
  lzcapi::Options platform;
  serverchan::Options push;
};

/// Adds the REST routes to `group` in the order of the route table, from
/// GET /api/userinfo to DELETE /api/mcp/tokens/:id (paths as written, so the
/// group's prefix must be ""; its middleware, the sign-in gate, wraps them):
///   GET  /api/userinfo, GET /api/apps, POST /api/apps/:appId/resume|pause,
///   GET|POST /api/schedules, PUT|DELETE /api/schedules/:id,
///   POST /api/schedules/:id/toggle, GET|POST /api/notify/config,
///   POST /api/notify/test, GET|POST /api/mcp/tokens, DELETE /api/mcp/tokens/:id.
/// One handler of each kind is made here and kept alive by the routes;
/// `use_case` must outlive the server.
void RegisterRoutes(httpx::Group& group, const biz::UseCase& use_case, Options options = {});

}  // namespace velkor::handlers
