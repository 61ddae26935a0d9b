#include <string>
#include <utility>
#include <vector>

#include "internal/biz/usecase.hpp"
#include "internal/mcpserver/internal.hpp"
#include "internal/mcpserver/mcpserver.hpp"
#include "internal/pkg/core/text.hpp"
#include "internal/pkg/mcp/transport.hpp"
#include "internal/pkg/zlog/zlog.hpp"
#include "internal/tokens/tokens.hpp"

namespace velkor::mcpserver {
namespace internal {
namespace {

const std::string kPrincipalContextKey = "mcpserver.principal";

}  // namespace

std::optional<std::string> BearerToken(std::string_view authorization) {
  std::vector<std::string_view> parts = core::SplitASCIISpace(authorization);
  if (parts.size() != 2 || !httpx::EqualFold(parts[0], "Bearer")) return std::nullopt;
  return std::string(parts[1]);
}

bool IsAdminHeader(std::string_view value) {
  std::vector<std::string_view> parts = core::SplitASCIISpace(value);
  if (parts.size() != 1) return false;
  std::string v = core::Lower(parts[0]);
  return v == "1" || v == "y" || v == "yes" || v == "true";
}

core::Result<Principal> PrincipalFromRequest(const biz::UseCase& use_case,
                                             const httpx::Request& request) {
  if (auto token = BearerToken(request.headers.Get("Authorization"))) {
    auto stored = use_case.GetActiveMCPTokenByHash(request.context, tokens::Hash(*token));
    if (!stored) return core::Fail("invalid bearer token");
    if (auto touched = use_case.TouchMCPToken(request.context, stored->ID); !touched) {
      zlog::Warn()
          .Err(touched.error())
          .Str("token_id", stored->ID.String())
          .Msg("Failed to update MCP token last used time");
    }
    return Principal{.user_id = stored->UserID, .role = stored->UserRole, .ticket = ""};
  }
  std::string ticket = request.headers.Get("X-HC-USER-TICKET");
  std::string user_id = request.headers.Get("X-HC-USER-ID");
  if (!ticket.empty() && !user_id.empty()) {
    bool admin = IsAdminHeader(request.headers.Get("X-HC-USER-IS-ADMIN")) ||
                 httpx::EqualFold(request.headers.Get("X-HC-USER-ROLE"), biz::kRoleAdmin);
    return Principal{.user_id = std::move(user_id),
                     .role = std::string(admin ? biz::kRoleAdmin : biz::kRoleUser),
                     .ticket = std::move(ticket)};
  }
  return core::Fail("missing bearer token or LazyCat user ticket");
}

core::Context WithPrincipal(const core::Context& ctx, Principal p) {
  return ctx.WithValue(kPrincipalContextKey, std::move(p));
}

core::Result<Principal> PrincipalFromContext(const core::Context& ctx) {
  const std::any* value = ctx.Value(kPrincipalContextKey);
  const Principal* p = value != nullptr ? std::any_cast<Principal>(value) : nullptr;
  if (p == nullptr || p->user_id.empty()) return core::Fail("missing MCP identity");
  return *p;
}

core::Result<biz::PlatformOperation> LazycatSDKContext(const core::Context& ctx, const Principal& p,
                                                       std::chrono::milliseconds limit,
                                                       const lzcapi::Options& platform) {
  return biz::PlatformOperation::Open(ctx, limit, biz::ActingUser(p.user_id, p.role, p.ticket),
                                      platform);
}

}  // namespace internal

httpx::RawHandler NewHTTPHandler(biz::UseCase& use_case, lzcapi::Options platform) {
  auto host = std::make_shared<const internal::ToolHost>(
      internal::ToolHost{.use_case = &use_case, .platform = std::move(platform)});
  auto transport = std::make_shared<const mcp::StreamableHTTPHandler>(internal::NewMCPServer(host));
  // authenticate: no request reaches the transport without a caller.
  return [&use_case, transport](const httpx::Request& request, httpx::Response& response) {
    auto caller = internal::PrincipalFromRequest(use_case, request);
    if (!caller) {
      response.status = 401;
      response.headers.Set("WWW-Authenticate", "Bearer");
      response.headers.Set("Content-Type", "text/plain; charset=utf-8");
      response.body = caller.error().Message() + "\n";
      return;
    }
    transport->ServeHTTP(internal::WithPrincipal(request.context, std::move(*caller)), request,
                         response);
  };
}

}  // namespace velkor::mcpserver
