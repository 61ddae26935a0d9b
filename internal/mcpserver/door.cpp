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

const std::string principalContextKey = "mcpserver.principal";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The parts of `text` between runs of white space.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) parts.push_back(text.substr(start, i - start));
  }
  return parts;
}

}  // namespace

std::optional<std::string> bearerToken(std::string_view authorization) {
  std::vector<std::string_view> parts = Fields(authorization);
  if (parts.size() != 2 || !httpx::EqualFold(parts[0], "Bearer")) return std::nullopt;
  return std::string(parts[1]);
}

bool isAdminHeader(std::string_view value) {
  std::vector<std::string_view> parts = Fields(value);
  if (parts.size() != 1) return false;
  std::string v = core::Lower(parts[0]);
  return v == "1" || v == "y" || v == "yes" || v == "true";
}

core::Result<principal> principalFromRequest(const biz::UseCase& use_case,
                                             const httpx::Request& request) {
  if (auto token = bearerToken(request.headers.Get("Authorization"))) {
    auto stored = use_case.GetActiveMCPTokenByHash(request.context, tokens::Hash(*token));
    if (!stored) return core::Fail("invalid bearer token");
    if (auto touched = use_case.TouchMCPToken(request.context, stored->ID); !touched) {
      zlog::Warn()
          .Err(touched.error())
          .Str("token_id", stored->ID.String())
          .Msg("Failed to update MCP token last used time");
    }
    return principal{.userID = stored->UserID, .role = stored->UserRole, .ticket = ""};
  }
  std::string ticket = request.headers.Get("X-HC-USER-TICKET");
  std::string user_id = request.headers.Get("X-HC-USER-ID");
  if (!ticket.empty() && !user_id.empty()) {
    bool admin = isAdminHeader(request.headers.Get("X-HC-USER-IS-ADMIN")) ||
                 httpx::EqualFold(request.headers.Get("X-HC-USER-ROLE"), biz::kRoleAdmin);
    return principal{.userID = std::move(user_id),
                     .role = std::string(admin ? biz::kRoleAdmin : biz::kRoleUser),
                     .ticket = std::move(ticket)};
  }
  return core::Fail("missing bearer token or LazyCat user ticket");
}

core::Context withPrincipal(const core::Context& ctx, principal p) {
  return ctx.WithValue(principalContextKey, std::move(p));
}

core::Result<principal> principalFromContext(const core::Context& ctx) {
  const std::any* value = ctx.Value(principalContextKey);
  const principal* p = value != nullptr ? std::any_cast<principal>(value) : nullptr;
  if (p == nullptr || p->userID.empty()) return core::Fail("missing MCP identity");
  return *p;
}

core::Result<biz::PlatformOperation> lazycatSDKContext(const core::Context& ctx, const principal& p,
                                                       std::chrono::milliseconds limit,
                                                       const lzcapi::Options& platform) {
  return biz::PlatformOperation::Open(ctx, limit, biz::ActingUser(p.userID, p.role, p.ticket),
                                      platform);
}

}  // namespace internal

httpx::RawHandler NewHTTPHandler(biz::UseCase& use_case, lzcapi::Options platform) {
  auto host = std::make_shared<const internal::server>(
      internal::server{.useCase = &use_case, .platform = std::move(platform)});
  auto transport = std::make_shared<const mcp::StreamableHTTPHandler>(internal::newMCPServer(host));
  // authenticate: no request reaches the transport without a caller.
  return [&use_case, transport](const httpx::Request& request, httpx::Response& response) {
    auto caller = internal::principalFromRequest(use_case, request);
    if (!caller) {
      response.status = 401;
      response.headers.Set("WWW-Authenticate", "Bearer");
      response.headers.Set("Content-Type", "text/plain; charset=utf-8");
      response.body = caller.error().Message() + "\n";
      return;
    }
    transport->ServeHTTP(internal::withPrincipal(request.context, std::move(*caller)), request,
                         response);
  };
}

}  // namespace velkor::mcpserver
