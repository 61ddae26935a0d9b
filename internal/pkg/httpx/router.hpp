// The route tree: static segments before ":param" segments before a "*"
// wildcard, with backtracking, so that the most specific route that has a
// handler for the method wins. A ":param" segment also matches an empty
// segment ("/api/apps//resume" gives appId "").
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

  /// A registered handler and how the server runs it.
  struct Route {
    Handler handler;
    /// Run on the connection's I/O thread (RouteOptions::inline_handler).
    bool inline_handler = false;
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

/// "/a/b/" -> {"a", "b", ""}; "/" and "" -> {""}.
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace velkor::httpx::internal
