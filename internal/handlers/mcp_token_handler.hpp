// REST operations on the caller's MCP access tokens under /api/mcp/tokens:
// list, create (the only reply that ever holds the full token) and revoke.
#pragma once

#include <string>
#include <string_view>

#include "internal/ent/client.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/httpx/context.hpp"

namespace velkor::biz {
class UseCase;
}

namespace velkor::handlers {

/// Writes the REST form of a stored token: "id", "name", "prefix", "userId",
/// "userRole", "createdAt", and "lastUsedAt" / "revokedAt" only when set.
/// Never the token or its digest.
void MCPTokenResponse(httpx::JSONWriter& w, const ent::MCPToken& token);

/// Holds the shared use cases (not owned). Immutable; safe for concurrent
/// requests. Every operation answers 401 "Not authenticated" without a caller.
class MCPTokenHandler {
 public:
  explicit MCPTokenHandler(const biz::UseCase& use_case) : use_case_(&use_case) {}

  /// 200, the caller's active and revoked tokens, newest first; 500 "Failed
  /// to list tokens".
  core::Result<void> ListTokens(httpx::Context& c) const;
  /// 201 {"token","item"}; 400 "Invalid request body" / "Token name is too
  /// long"; 500 "Failed to generate token" / "Failed to save token".
  core::Result<void> CreateToken(httpx::Context& c) const;
  /// 200 with the revoked token (revoking twice keeps the first time); 400
  /// "Invalid token ID"; 403 "Failed to revoke token" for any failure.
  core::Result<void> RevokeToken(httpx::Context& c) const;

 private:
  const biz::UseCase* use_case_;
};

}  // namespace velkor::handlers
