// The pieces of the MCP endpoint that its tests reach: the caller
// (Principal), its authentication and the call context of the platform.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/biz/platform.hpp"
#include "internal/biz/rules.hpp"
#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/httpx/types.hpp"
#include "internal/pkg/lzcapi/gateway.hpp"
#include "internal/pkg/mcp/server.hpp"

namespace velkor::biz {
class UseCase;
}

namespace velkor::mcpserver::internal {

/// The authenticated caller; it travels in the call context only.
struct Principal {
  std::string user_id;  // never empty once authenticated
  std::string role;     // the token's stored role, or "ADMIN" / "USER"
  std::string ticket;   // the platform ticket; empty for token callers
};

/// The tool host: the use cases every tool goes through.
struct ToolHost {
  biz::UseCase* use_case;
  lzcapi::Options platform;
};

/// The token of an "Authorization" value: exactly two parts separated by
/// white space, the first "Bearer" in any case.
std::optional<std::string> BearerToken(std::string_view authorization);

/// True for "1", "y", "yes" or "true", in any case and between white space.
bool IsAdminHeader(std::string_view value);

/// The caller of `request`: a bearer token (looked up by digest, its last
/// use stamped), else both ticket headers; "invalid bearer token" or
/// "missing bearer token or LazyCat user ticket" otherwise. With
/// `wants_worker` (a try on the I/O thread), a token that is not kept in
/// memory is not looked up: *wants_worker is set and the result is an error.
core::Result<Principal> PrincipalFromRequest(const biz::UseCase& use_case,
                                             const httpx::Request& request,
                                             bool* wants_worker = nullptr);

/// `ctx` for a call tried on the connection's I/O thread, where no tool may
/// block: a tool that would calls WantsWorker(ctx) and fails, and the call
/// runs again on a worker.
core::Context WithInlineTry(const core::Context& ctx, bool* wants_worker);
/// True (and the call marked to run again on a worker) when `ctx` is such
/// a try; false when the tool may block.
bool WantsWorker(const core::Context& ctx);

/// `ctx` carrying `p` for the tools.
core::Context WithPrincipal(const core::Context& ctx, Principal p);

/// The caller a tool call carries; "missing MCP identity" when none (or one
/// with an empty user id).
core::Result<Principal> PrincipalFromContext(const core::Context& ctx);

/// One platform operation as the caller: its context ends after `limit` (or
/// with `ctx`), and every call carries "x-hc-user-id" = the user id,
/// "x-hc-user-role" = the role and, for ticket callers, "x-hc-user-ticket".
/// Connects at once; the connection's error as it is. Destroying the result
/// closes the connection and releases the context.
core::Result<biz::PlatformOperation> LazycatSDKContext(const core::Context& ctx, const Principal& p,
                                                       std::chrono::milliseconds limit,
                                                       const lzcapi::Options& platform);

/// The schedule fields checked and normalised in the tools' order: required
/// texts, an empty title made the app id, then the use cases' schedule rules
/// (weekday values checked); the first failure is the tool's error text.
core::Result<biz::ScheduleFields> NormalizeScheduleInput(biz::ScheduleFields fields);

/// The MCP server with its identity, instructions and the eight tools.
std::shared_ptr<mcp::Server> NewMCPServer(std::shared_ptr<const ToolHost> s);

}  // namespace velkor::mcpserver::internal
