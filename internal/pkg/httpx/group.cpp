// Route groups and the route table: where routes, group middleware and the
// global chain are put together.
#include <utility>

#include "internal/pkg/httpx/router.hpp"
#include "internal/pkg/httpx/server.hpp"

namespace velkor::httpx {
namespace {

// The method list of a route that takes every method, also unknown ones.
const std::vector<std::string> kAnyMethod = {"*"};

}  // namespace

// Returns a handler that fails every request with HTTP error 404. The route table uses it as the
// reply for paths that match no route.
Handler NotFoundHandler() {
  return [](Context&) -> core::Result<void> { return core::Fail(NewHTTPError(404)); };
}

Group::Group(Server* server, std::string prefix, std::vector<Middleware> middleware)
    : server_(server), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

void Group::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

// The child copies the parent's middleware as it is now, so a later Use on the parent does not
// reach it. The prefixes are concatenated, so "/api" then "/v1" gives "/api/v1". Children are held
// by unique_ptr, so the returned reference stays valid as more groups are added.
Group& Group::MakeGroup(const std::string& prefix, std::vector<Middleware> middleware) {
  std::vector<Middleware> all = middleware_;
  all.insert(all.end(), middleware.begin(), middleware.end());
  // Constructed with new because the constructor may not be reachable through make_unique.
  children_.push_back(std::unique_ptr<Group>(new Group(server_, prefix_ + prefix, std::move(all))));
  return *children_.back();
}

void Group::Add(const std::string& method, const std::string& path, Handler handler,
                std::vector<Middleware> middleware, RouteOptions options) {
  // The group's middleware is passed separately from the route's own, so RouteTable::Add can chain
  // the two in its own order.
  server_->AddRoute({method}, prefix_ + path, std::move(handler), middleware_,
                    std::move(middleware), options);
}

void Group::Match(const std::vector<std::string>& methods, const std::string& path, Handler handler,
                  std::vector<Middleware> middleware, RouteOptions options) {
  server_->AddRoute(methods, prefix_ + path, std::move(handler), middleware_, std::move(middleware),
                    options);
}

void Group::Any(const std::string& path, Handler handler, std::vector<Middleware> middleware,
                RouteOptions options) {
  // kAnyMethod holds "*", which makes the route take every method.
  server_->AddRoute(kAnyMethod, prefix_ + path, std::move(handler), middleware_,
                    std::move(middleware), options);
}

namespace internal {

void RouteTable::Add(const std::vector<std::string>& methods, const std::string& path,
                     Handler handler, const std::vector<Middleware>& group_middleware,
                     std::vector<Middleware> middleware, Router::RunOn run_on) {
  // The route's own middleware is chained onto the handler first, and the group middleware is
  // chained onto that result.
  handler = Chain(Chain(std::move(handler), middleware), group_middleware);
  // An empty path becomes "/", so a route added at a group's bare prefix of "" still gets a path.
  router.Add(methods, path.empty() ? "/" : path, {std::move(handler), run_on});
}

// Calling it more than once has no effect. The global chain wraps the 404 and 405 handlers and,
// through WrapAll, every route handler.
void RouteTable::Finalize() {
  if (finalized) return;
  finalized = true;
  not_found = NotFoundHandler();
  method_not_allowed = [](Context&) -> core::Result<void> { return core::Fail(NewHTTPError(405)); };
  not_found = Chain(std::move(not_found), global);
  method_not_allowed = Chain(std::move(method_not_allowed), global);
  router.WrapAll(global);
}

Router::RunOn RouteTable::Route(std::string_view method, std::string_view raw_path,
                                Router::Params* params, const Handler** handler) const {
  Router::Outcome outcome;
  // Find fills outcome when nothing matches, which tells a wrong method apart from an unknown
  // path.
  const Router::Route* route = router.Find(method, raw_path, params, &outcome);
  if (route != nullptr) {
    *handler = &route->handler;
    return route->run_on;
  }
  // The server's own reply passes the global chain only, which never blocks.
  *handler = outcome == Router::Outcome::kMethodNotAllowed ? &method_not_allowed : &not_found;
  return Router::RunOn::kIOThread;
}

}  // namespace internal
}  // namespace velkor::httpx
