// The Streamable HTTP transport of an MCP server in its stateless form with
// plain JSON replies: every POST carries one JSON-RPC message and gets its
// answer in the reply body; there is no session and no event stream.
#pragma once

#include <memory>

#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/httpx/types.hpp"
#include "internal/pkg/mcp/server.hpp"

namespace velkor::mcp {

/// Answers HTTP requests for one Server. Shared by every request; safe to
/// call from any number of threads at once.
class StreamableHTTPHandler {
 public:
  /// Builds the server's tool list once, here, for every later tools/list.
  explicit StreamableHTTPHandler(std::shared_ptr<const Server> server);

  /// Answers one request: POST with a JSON-RPC request -> 200 and the
  /// response; a notification or a response -> 202; other methods -> 405
  /// (Allow: POST); a wrong Accept -> 406, Content-Type -> 415, unknown
  /// MCP-Protocol-Version -> 400; a body that is not JSON, or JSON beyond
  /// httpx::ParseJSON's bounds on nesting and values -> 400 with -32700;
  /// not one JSON-RPC 2.0 message (a batch included) -> 400 with -32600.
  /// Tool calls run under `ctx`, which should carry the request's values and
  /// end with it.
  /// `parsed`, when given, is httpx::ParseJSON of the request's body, read
  /// already by whoever looked at the message first.
  void ServeHTTP(const core::Context& ctx, const httpx::Request& request, httpx::Response& response,
                 const core::Result<nlohmann::json>* parsed = nullptr) const;

  /// ServeHTTP under the request's own context.
  void operator()(const httpx::Request& request, httpx::Response& response) const {
    ServeHTTP(request.context, request, response);
  }

 private:
  std::shared_ptr<const Server> server_;
};

}  // namespace velkor::mcp
