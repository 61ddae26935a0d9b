/*
 * Builds and searches the route tree. Add walks SplitPath's segments down static, parameter and
 * wildcard children, creating nodes, and stores the route per method; WrapAll recursively wraps
 * every stored handler in middleware. Find splits a raw path and calls Match, which tries a static
 * child, then the parameter child, then the wildcard, backtracking on failure. Match also reports
 * whether the path matched at all, so a missing method becomes a 405 rather than a 404.
 */
#include "internal/pkg/httpx/router.hpp"

#include <stdexcept>

namespace velkor::httpx::internal {

// The views point into path, and Match rebuilds a wildcard's remainder from them by pointer
// arithmetic, so the string must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> out;
  while (true) {
    std::size_t slash = path.find('/');
    // substr with npos takes the remainder, so a trailing slash yields a final empty segment.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

const Router::Route* Router::Node::For(std::string_view method) const {
  for (const auto& [m, r] : handlers) {
    if (m == method) return &r;
  }
  // HEAD is GET without the body (RFC 9110 9.3.2): a GET route answers it
  // unless the path has a HEAD route of its own. The reply writer drops the
  // body.
  if (method == "HEAD") {
    for (const auto& [m, r] : handlers) {
      if (m == "GET") return &r;
    }
  }
  return any.handler ? &any : nullptr;
}

void Router::Add(const std::vector<std::string>& methods, const std::string& path, Route route) {
  Node* node = &root_;
  for (std::string_view segment : SplitPath(path)) {
    if (segment == "*") {
      if (!node->wildcard) node->wildcard = std::make_unique<Node>();
      node = node->wildcard.get();
      break;  // a wildcard takes the rest of the path
    }
    if (segment.starts_with(':')) {
      std::string name(segment.substr(1));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        throw std::logic_error("httpx: conflicting parameter names in route " + path);
      }
      node = node->param.get();
      continue;
    }
    auto it = node->statics.find(segment);
    if (it == node->statics.end()) {
      it = node->statics.emplace(std::string(segment), std::make_unique<Node>()).first;
    }
    node = it->second.get();
  }
  for (const std::string& method : methods) {
    if (method == "*") {
      node->any = route;
      continue;
    }
    // A method listed again for the same path overwrites the earlier route instead of adding a
    // second entry.
    bool replaced = false;
    for (auto& [m, r] : node->handlers) {
      if (m == method) {
        r = route;
        replaced = true;
      }
    }
    if (!replaced) node->handlers.emplace_back(method, route);
  }
}

void Router::Wrap(Node* node, const std::vector<Middleware>& middleware) {
  // Each call wraps once more, so calling WrapAll twice nests the chain twice.
  auto wrap = [&](Handler& h) { h = Chain(std::move(h), middleware); };
  for (auto& entry : node->handlers) wrap(entry.second.handler);
  if (node->any.handler) wrap(node->any.handler);
  for (auto& entry : node->statics) Wrap(entry.second.get(), middleware);
  if (node->param) Wrap(node->param.get(), middleware);
  if (node->wildcard) Wrap(node->wildcard.get(), middleware);
}

void Router::WrapAll(const std::vector<Middleware>& middleware) { Wrap(&root_, middleware); }

const Router::Node* Router::Match(const Node* node, const std::vector<std::string_view>& segments,
                                  std::size_t index, std::string_view method, Params* params,
                                  bool* path_matched, const Route** route) const {
  if (index == segments.size()) {
    // path_matched is set even when this node has no route for the method; Find turns that into
    // kMethodNotAllowed.
    if (node->HasHandlers()) {
      *path_matched = true;
      if ((*route = node->For(method)) != nullptr) return node;
    }
    return nullptr;
  }
  std::string_view segment = segments[index];
  if (auto it = node->statics.find(segment); it != node->statics.end()) {
    if (const Node* found =
            Match(it->second.get(), segments, index + 1, method, params, path_matched, route)) {
      return found;
    }
  }
  // A parameter takes any one segment, also an empty one.
  if (node->param) {
    // The value is pushed before descending and popped if that branch fails, so params holds only
    // the matched path's values.
    params->emplace_back(node->param_name, PercentDecode(segment, false));
    if (const Node* found =
            Match(node->param.get(), segments, index + 1, method, params, path_matched, route)) {
      return found;
    }
    params->pop_back();
  }
  if (node->wildcard && node->wildcard->HasHandlers()) {
    *path_matched = true;
    if ((*route = node->wildcard->For(method)) != nullptr) {
      // The rest of the path, from this segment on, as one value.
      std::string_view first = segments[index];
      std::string_view last = segments.back();
      std::string_view rest(first.data(),
                            static_cast<std::size_t>(last.data() + last.size() - first.data()));
      params->emplace_back("*", PercentDecode(rest, false));
      return node->wildcard.get();
    }
  }
  return nullptr;
}

const Router::Route* Router::Find(std::string_view method, std::string_view raw_path,
                                  Params* params, Outcome* outcome) const {
  std::vector<std::string_view> segments = SplitPath(raw_path);
  bool path_matched = false;
  const Route* route = nullptr;
  params->clear();
  if (Match(&root_, segments, 0, method, params, &path_matched, &route) != nullptr) {
    *outcome = Outcome::kFound;
    return route;
  }
  // params is left empty whenever no route is found.
  params->clear();
  *outcome = path_matched ? Outcome::kMethodNotAllowed : Outcome::kNotFound;
  return nullptr;
}

}  // namespace velkor::httpx::internal
