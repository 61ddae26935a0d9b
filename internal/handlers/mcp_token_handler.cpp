/*
 * Serves the REST operations on a caller's MCP tokens. Each handler takes the caller's user id
 * from the request context and answers 401 when it is empty. It then delegates to the shared
 * use-case object and streams the reply through a JSONWriter, with MCPTokenResponse shaping every
 * stored record. Creation generates a fresh token and hands storage only its hash and display
 * prefix, so the plaintext appears in that one 201 reply and nowhere else. Use-case failures are
 * logged with the user id and turned into fixed client messages.
 */
#include "internal/handlers/mcp_token_handler.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/auth/auth.hpp"
#include "internal/biz/usecase.hpp"
#include "internal/handlers/reply.hpp"
#include "internal/handlers/requests.hpp"
#include "internal/pkg/core/text.hpp"
#include "internal/pkg/core/uuid.hpp"
#include "internal/pkg/zlog/zlog.hpp"
#include "internal/tokens/tokens.hpp"

namespace velkor::handlers {

using httpx::ErrorReply;

// The writer must be at a spot that accepts a value: top level, an array element, or right after
// Key. That is how ListTokens and CreateToken both reuse this function.
void MCPTokenResponse(httpx::JSONWriter& w, const ent::MCPToken& t) {
  w.BeginObject()
      .Field("id", t.ID)
      .Field("name", t.Name)
      .Field("prefix", t.TokenPrefix)
      .Field("userId", t.UserID)
      .Field("userRole", t.UserRole)
      .Field("createdAt", t.CreatedAt);
  // Unset timestamps drop the key entirely rather than writing null.
  if (t.LastUsedAt) w.Field("lastUsedAt", *t.LastUsedAt);
  if (t.RevokedAt) w.Field("revokedAt", *t.RevokedAt);
  w.EndObject();
}

core::Result<void> MCPTokenHandler::ListTokens(httpx::Context& c) const {
  const std::string user_id = auth::GetUserID(c);
  if (user_id.empty()) return ErrorReply(c, 401, "Not authenticated");

  // include_revoked is true, so revoked tokens are listed next to active ones; their order is
  // whatever the use case returns.
  auto tokens = use_case_->ListMCPTokens(c.Req().context, user_id, /*include_revoked=*/true);
  if (!tokens) {
    zlog::Error().Err(tokens.error()).Str("user_id", user_id).Msg("Failed to list MCP tokens");
    return ErrorReply(c, 500, "Failed to list tokens");
  }
  httpx::JSONWriter w = c.NewJSONWriter();
  w.BeginArray();
  // An empty result still produces a valid reply, the empty array [].
  for (const ent::MCPToken& t : *tokens) MCPTokenResponse(w, t);
  w.EndArray();
  return c.JSON(200, std::move(w));
}

core::Result<void> MCPTokenHandler::CreateToken(httpx::Context& c) const {
  const std::string user_id = auth::GetUserID(c);
  if (user_id.empty()) return ErrorReply(c, 401, "Not authenticated");

  auto body = c.BindJSON();
  std::optional<MCPTokenCreateRequest> req;
  // Decoding is tried only when the body parsed as JSON; a parse failure and a decode failure both
  // end in the same 400.
  if (body) req = DecodeMCPTokenCreateRequest(*body);
  if (!req) return ErrorReply(c, 400, "Invalid request body");

  // Surrounding Unicode whitespace is trimmed first, so a name of only spaces gets the default
  // name. The length limit is checked after that default is applied, and it counts bytes, so
  // multibyte names reach it in fewer characters.
  std::string name(core::TrimUnicodeSpace(req->name));
  if (name.empty()) name = "MCP token";
  if (name.size() > internal::kMaxTokenNameBytes) {
    return ErrorReply(c, 400, "Token name is too long");
  }

  auto token = tokens::Generate();
  if (!token) {
    zlog::Error().Err(token.error()).Msg("Failed to generate MCP token");
    return ErrorReply(c, 500, "Failed to generate token");
  }
  // Only the hash and the display prefix are persisted. The caller's current role is stored with
  // the record.
  auto stored =
      use_case_->CreateMCPToken(c.Req().context, name, tokens::Hash(*token),
                                tokens::DisplayPrefix(*token), user_id, auth::GetUserRole(c));
  if (!stored) {
    zlog::Error().Err(stored.error()).Str("user_id", user_id).Msg("Failed to save MCP token");
    return ErrorReply(c, 500, "Failed to save token");
  }
  httpx::JSONWriter w = c.NewJSONWriter();
  // The plaintext goes under "token" and the saved record under "item".
  w.BeginObject().Field("token", *token).Key("item");
  MCPTokenResponse(w, *stored);
  w.EndObject();
  return c.JSON(201, std::move(w));
}

core::Result<void> MCPTokenHandler::RevokeToken(httpx::Context& c) const {
  const std::string user_id = auth::GetUserID(c);
  if (user_id.empty()) return ErrorReply(c, 401, "Not authenticated");

  // A malformed id is rejected before the use case is called.
  auto id = core::UUID::Parse(c.Param("id"));
  if (!id) return ErrorReply(c, 400, "Invalid token ID");

  // Every use-case error here, whatever its cause, becomes the same 403.
  auto token = use_case_->RevokeMCPToken(c.Req().context, *id, user_id, auth::GetUserRole(c));
  if (!token) {
    zlog::Error()
        .Err(token.error())
        .Str("token_id", id->String())
        .Str("user_id", user_id)
        .Msg("Failed to revoke MCP token");
    return ErrorReply(c, 403, "Failed to revoke token");
  }
  httpx::JSONWriter w = c.NewJSONWriter();
  MCPTokenResponse(w, *token);
  return c.JSON(200, std::move(w));
}

}  // namespace velkor::handlers
