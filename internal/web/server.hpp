// The web front's HTTP server: the middleware chain, the route table (pages,
// REST API, sign-in, "/mcp", static files, version) and its life cycle.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/auth/auth.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/httpx/httpx.hpp"

namespace velkor::web {

/// What the server is built from. Every field may stay empty.
struct ServerDeps {
  /// Seals the session cookies; null: a fresh key in memory, so sessions end
  /// when the process does.
  std::shared_ptr<const auth::SessionKey> session_key{};
  /// The "/mcp" handler (mounted for every method, outside the sign-in gate,
  /// tried on the I/O thread first: it answers there only what it can from
  /// memory, see RouteOptions::inline_first); empty: "/mcp" is not mounted.
  httpx::Handler mcp_handler{};
  /// Adds the REST routes to the page-and-API group (prefix "", behind the
  /// sign-in gate), after the pages and before "/api/version".
  std::function<void(httpx::Group& gated)> register_api{};
  /// Limits and threads of the HTTP framework.
  httpx::Options http{};
  /// Where the start line, the access log and crash reports go; empty:
  /// standard output.
  httpx::LogSink out{};
};

class Server {
 public:
  /// Builds the server; never fails. Logs a warning when sign-in is not
  /// configured.
  static std::unique_ptr<Server> NewServer(ServerDeps deps);
  ~Server();

  /// Logs "Starting HTTP server", binds `addr` (":8080" = every interface),
  /// writes "⇨ http server started on <bound address>" and serves until
  /// Shutdown. Returns the bind error, or after Shutdown "http: Server closed".
  core::Result<void> Start(const std::string& addr);
  /// Closes the listener and every connection at once. Thread-safe.
  core::Result<void> Shutdown();
  /// The bound address, "" before Start has bound it.
  std::string Addr() const;

  /// The framework instance (tests).
  httpx::Server& Engine() { return *engine_; }

 private:
  explicit Server(ServerDeps deps);
  void SetupMiddleware();
  void SetupRoutes();

  ServerDeps deps_;
  httpx::LogSink out_;
  std::shared_ptr<const auth::SessionKey> session_key_;
  std::unique_ptr<auth::OIDCProvider> oidc_provider_;
  const httpx::FileTree* public_content_;
  std::unique_ptr<httpx::Server> engine_;
};

}  // namespace velkor::web
