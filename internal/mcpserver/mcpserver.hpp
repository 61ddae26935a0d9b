// The MCP endpoint behind "/mcp": caller authentication by bearer token or
// platform ticket in front of the stateless Streamable HTTP transport, and
// the eight tools over schedules and applications.
#pragma once

#include "internal/pkg/httpx/types.hpp"
#include "internal/pkg/lzcapi/gateway.hpp"

namespace velkor::biz {
class UseCase;
}

namespace velkor::mcpserver {

/// The "/mcp" handler: every request is authenticated first (a refusal is
/// 401 with "WWW-Authenticate: Bearer" and a plain-text reason), then
/// answered by the MCP transport. `use_case` is not owned and must outlive
/// the handler; `platform` says how the tools reach the platform. Built once;
/// safe for any number of concurrent requests.
httpx::RawHandler NewHTTPHandler(biz::UseCase& use_case, lzcapi::Options platform = {});

/// The same as a route tried on the I/O thread first (RouteOptions::
/// inline_first): a call answered from memory (a kept list_schedules result,
/// a kept token, any method but tools/call) is answered there; any other
/// runs on a worker.
httpx::Handler NewRoute(biz::UseCase& use_case, lzcapi::Options platform = {});

}  // namespace velkor::mcpserver
