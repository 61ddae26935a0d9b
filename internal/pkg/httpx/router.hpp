// The route tree: static segments before ":param" segments before a "*"
// wildcard, with backtracking, so that the most specific route that has a
// handler for the method wins; a GET handler also takes HEAD. A ":param" segment also matches an
// empty segment ("/api/apps//resume" gives appId "").
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/httpx/types.hpp"

namespace velkor::httpx::internal {

class Router {
 public:
  using Params = std::vector<std::pair<std::string, std::string>>;

  /// Where a route's handler runs (RouteOptions).
  enum class RunOn {
    kWorker,
    kIOThread,       // inline_handler
    kIOThreadFirst,  // inline_first: on a worker when the handler asks
  };

  /// A registered handler and how the server runs it.
  struct Route {
    Handler handler;
    RunOn run_on = RunOn::kWorker;
  };

  /// Registers `route` for `methods` ("*" for every method) on `path`.
  void Add(const std::vector<std::string>& methods, const std::string& path, Route route);

  /// Wraps every registered handler once more (the global middleware).
  void WrapAll(const std::vector<Middleware>& middleware);

  enum class Outcome { kFound, kNotFound, kMethodNotAllowed };
  /// The route for `method` on `raw_path`, with the path parameters
  /// (decoded). nullptr unless kFound.
  const Route* Find(std::string_view method, std::string_view raw_path, Params* params,
                    Outcome* outcome) const;

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::unique_ptr<Node> wildcard;
    std::vector<std::pair<std::string, Route>> handlers;  // by method
    Route any;
    bool HasHandlers() const { return !handlers.empty() || static_cast<bool>(any.handler); }
    const Route* For(std::string_view method) const;
  };

  static void Wrap(Node* node, const std::vector<Middleware>& middleware);
  const Node* Match(const Node* node, const std::vector<std::string_view>& segments,
                    std::size_t index, std::string_view method, Params* params, bool* path_matched,
                    const Route** route) const;

  Node root_;
};

/// The server's routes and the global middleware around them. Filled before
/// the server serves, from one thread; Finalize then wraps every route and
/// the server's own 404/405 replies in the global chain, after which the
/// table is only read (from any thread).
struct RouteTable {
  Router router;
  std::vector<Middleware> global;
  Handler not_found;
  Handler method_not_allowed;
  bool finalized = false;

  /// Registers `handler` wrapped in its route's and then its group's
  /// middleware ("" is "/").
  void Add(const std::vector<std::string>& methods, const std::string& path, Handler handler,
           const std::vector<Middleware>& group_middleware, std::vector<Middleware> middleware,
           Router::RunOn run_on);
  /// Wraps every route and the server's own replies in the global chain, once.
  void Finalize();
  /// The handler (global chain included) for `method` on `raw_path`, with the
  /// path parameters: a route's, or else the server's 404 or 405 reply.
  /// Where that handler runs.
  Router::RunOn Route(std::string_view method, std::string_view raw_path, Router::Params* params,
                      const Handler** handler) const;
};

/// "/a/b/" -> {"a", "b", ""}; "/" and "" -> {""}.
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace velkor::httpx::internal
