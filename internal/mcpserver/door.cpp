/*
 * Puts caller identification in front of the MCP transport and decides whether a request can be
 * answered on the I/O thread. When trying inline, Door::Serve parses the message once. It then
 * resolves the caller's Principal from a bearer token or from user headers, stores it in the
 * request context and hands over to the transport. During the inline try, a wants_worker flag
 * travels through PrincipalFromRequest and the context (WithInlineTry, WantsWorker); any step that
 * would block sets it, and the route then calls RunOnWorker. NewHTTPHandler always serves with
 * blocking allowed. NewRoute tries inline first when the context may not block.
 */
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/biz/usecase.hpp"
#include "internal/mcpserver/internal.hpp"
#include "internal/mcpserver/mcpserver.hpp"
#include "internal/pkg/core/text.hpp"
#include "internal/pkg/httpx/context.hpp"
#include "internal/pkg/httpx/json.hpp"
#include "internal/pkg/mcp/transport.hpp"
#include "internal/pkg/zlog/zlog.hpp"
#include "internal/tokens/tokens.hpp"

namespace velkor::mcpserver {
namespace internal {
namespace {

const std::string kPrincipalContextKey = "mcpserver.principal";
const std::string kInlineTryContextKey = "mcpserver.inline_try";

// The flag pointer gets its own wrapper type so that WantsWorker can find it in the context with
// any_cast.
struct InlineTry {
  bool* wants_worker;
};

// Whether a message may be answered on the I/O thread: every method but
// tools/call answers from memory, and of the tools only list_schedules
// (while its result is kept). What does not parse is refused from memory.
bool AnswerableInline(const core::Result<nlohmann::json>& parsed) {
  // Unparseable or non-object messages stay inline, and so does every method other than
  // tools/call.
  if (!parsed || !parsed->is_object()) return true;
  auto method = parsed->find("method");
  if (method == parsed->end() || !method->is_string() || *method != "tools/call") return true;
  auto params = parsed->find("params");
  if (params == parsed->end() || !params->is_object()) return true;
  auto name = params->find("name");
  // A tools/call that names any other tool, or no tool at all, needs a worker.
  return name != params->end() && name->is_string() && *name == "list_schedules";
}

// The door in front of the transport, for both ways the server runs it.
struct Door {
  biz::UseCase* use_case;
  std::shared_ptr<const mcp::StreamableHTTPHandler> transport;

  // Answers `request`. With `wants_worker`, as a try on the I/O thread: a
  // request that would block sets it instead, and what it answered is void.
  void Serve(const httpx::Request& request, httpx::Response& response, bool* wants_worker) const {
    // The try reads the message once, for itself and for the transport.
    std::optional<core::Result<nlohmann::json>> parsed;
    // Only the inline try parses here. With wants_worker null, the transport is given nullptr
    // instead of a parsed message.
    if (wants_worker != nullptr) {
      parsed = httpx::ParseJSON(request.body);
      if (!AnswerableInline(*parsed)) {
        *wants_worker = true;
        return;
      }
    }
    auto caller = PrincipalFromRequest(*use_case, request, wants_worker);
    // A bearer token that is not kept in memory sets the flag. The response is left untouched and
    // the route does not commit it.
    if (wants_worker != nullptr && *wants_worker) return;
    if (!caller) {
      // Replies 401 with a Bearer challenge and the reason as plain text.
      response.status = 401;
      response.headers.Set("WWW-Authenticate", "Bearer");
      response.headers.Set("Content-Type", "text/plain; charset=utf-8");
      response.body = caller.error().Message() + "\n";
      return;
    }
    core::Context ctx = WithPrincipal(request.context, std::move(*caller));
    // Carries the flag down so that tool code can ask for a worker through WantsWorker.
    if (wants_worker != nullptr) ctx = WithInlineTry(ctx, wants_worker);
    transport->ServeHTTP(ctx, request, response, parsed ? &*parsed : nullptr);
  }
};

// Each door gets its own ToolHost and transport. The use case is held by pointer and must outlive
// both.
std::shared_ptr<const Door> NewDoor(biz::UseCase& use_case, lzcapi::Options platform) {
  auto host = std::make_shared<const ToolHost>(
      ToolHost{.use_case = &use_case, .platform = std::move(platform)});
  return std::make_shared<const Door>(
      Door{&use_case, std::make_shared<const mcp::StreamableHTTPHandler>(NewMCPServer(host))});
}

}  // namespace

std::optional<std::string> BearerToken(std::string_view authorization) {
  std::vector<std::string_view> parts = core::SplitASCIISpace(authorization);
  // There must be exactly two whitespace-separated parts with a case-insensitive Bearer scheme.
  // For example, "bearer abc" gives abc, while "Bearer a b" gives nullopt.
  if (parts.size() != 2 || !httpx::EqualFold(parts[0], "Bearer")) return std::nullopt;
  return std::string(parts[1]);
}

bool IsAdminHeader(std::string_view value) {
  std::vector<std::string_view> parts = core::SplitASCIISpace(value);
  if (parts.size() != 1) return false;
  // The value must be a single word, compared case-insensitively: "Yes" and "TRUE" count, while
  // "0" or no word does not.
  std::string v = core::Lower(parts[0]);
  return v == "1" || v == "y" || v == "yes" || v == "true";
}

core::Result<Principal> PrincipalFromRequest(const biz::UseCase& use_case,
                                             const httpx::Request& request, bool* wants_worker) {
  if (auto token = BearerToken(request.headers.Get("Authorization"))) {
    // Only the token's hash is used for the lookup.
    const std::string hash = tokens::Hash(*token);
    // Starts as a failure so that each branch below either assigns a result or returns.
    core::Result<ent::MCPToken> stored = core::Fail("not kept");
    // The blocking path reads the store. The inline try accepts only a token the use case already
    // keeps, and otherwise asks for a worker.
    if (wants_worker == nullptr) {
      stored = use_case.GetActiveMCPTokenByHash(request.context, hash);
    } else if (auto kept = use_case.KeptActiveMCPToken(hash)) {
      stored = std::move(*kept);
    } else {
      *wants_worker = true;
      return core::Fail("the token is looked up on a worker");
    }
    // A bearer token that fails here is refused without falling back to the user headers.
    if (!stored) return core::Fail("invalid bearer token");
    // A failure to record the last use is only logged; the request still proceeds with this
    // principal.
    if (auto touched = use_case.TouchMCPToken(request.context, stored->ID); !touched) {
      zlog::Warn()
          .Err(touched.error())
          .Str("token_id", stored->ID.String())
          .Msg("Failed to update MCP token last used time");
    }
    // Token callers carry an empty ticket, and their role comes from the stored token.
    return Principal{.user_id = stored->UserID, .role = stored->UserRole, .ticket = ""};
  }
  std::string ticket = request.headers.Get("X-HC-USER-TICKET");
  std::string user_id = request.headers.Get("X-HC-USER-ID");
  // Both the ticket and the user id header must be non-empty. Admin comes from either the is-admin
  // flag or a role header that matches the admin role case-insensitively.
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

core::Context WithInlineTry(const core::Context& ctx, bool* wants_worker) {
  return ctx.WithValue(kInlineTryContextKey, InlineTry{wants_worker});
}

bool WantsWorker(const core::Context& ctx) {
  const std::any* value = ctx.Value(kInlineTryContextKey);
  const InlineTry* inline_try = value != nullptr ? std::any_cast<InlineTry>(value) : nullptr;
  // Outside an inline try, the context holds no flag and this returns false. Inside one, the call
  // both sets the flag and returns true.
  if (inline_try == nullptr) return false;
  *inline_try->wants_worker = true;
  return true;
}

core::Result<Principal> PrincipalFromContext(const core::Context& ctx) {
  const std::any* value = ctx.Value(kPrincipalContextKey);
  const Principal* p = value != nullptr ? std::any_cast<Principal>(value) : nullptr;
  // An empty user id is treated as a missing identity.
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
  auto door = internal::NewDoor(use_case, std::move(platform));
  return [door](const httpx::Request& request, httpx::Response& response) {
    door->Serve(request, response, nullptr);
  };
}

httpx::Handler NewRoute(biz::UseCase& use_case, lzcapi::Options platform) {
  auto door = internal::NewDoor(use_case, std::move(platform));
  return [door](httpx::Context& c) -> core::Result<void> {
    bool wants_worker = false;
    // The flag is passed only when the context may not block, so a run that may block serves the
    // request fully.
    door->Serve(c.Req(), c.MutableResponse(), c.MayBlock() ? nullptr : &wants_worker);
    if (wants_worker) return c.RunOnWorker();
    // The response Serve filled in is committed only when no worker was asked for, so an abandoned
    // inline answer is never sent.
    c.Commit();
    return {};
  };
}

}  // namespace velkor::mcpserver
