/*
 * Implements the use cases over one store client. Schedule and notification-settings calls go
 * straight to the entity store. Token lookups and token uses add two in-memory layers. The
 * constructor hands generation_ to CountWrites, and GetActiveMCPTokenByHash tags the tokens it
 * keeps in active_tokens_ with generation_->Current(). TouchMCPToken passes uses to token_uses_,
 * which writes last_used_at through the same client, and WithLatestUse merges uses not yet written
 * into each token returned. Close and the destructor stop token_uses_ before the client is closed
 * or destroyed.
 */
#include "internal/biz/usecase.hpp"

#include <utility>

#include "internal/biz/generation.hpp"
#include "internal/biz/generation_cache.hpp"
#include "internal/biz/token_uses.hpp"
#include "internal/pkg/core/time.hpp"
#include "internal/pkg/entsql/driver.hpp"
#include "internal/pkg/zlog/zlog.hpp"

namespace velkor::biz {
namespace {

// The fields a user edits, shared by the create and the update-one builder.
template <typename Builder>
Builder& SetEditable(Builder& b, const std::string& name, const std::string& app_id,
                     const std::string& app_title, const std::string& operation,
                     const std::vector<std::int64_t>& week_days, std::int64_t hour,
                     std::int64_t minute, std::int64_t check_interval_minutes) {
  // The create builder and the update-one builder expose the same setters, so one template keeps
  // both calls in step. The operation string is only converted here; checking it is left to Save,
  // which reports a validation error.
  return b.SetName(name)
      .SetAppID(app_id)
      .SetAppTitle(app_title)
      .SetOperation(ent::schedule::Operation(operation))
      .SetWeekDays(week_days)
      .SetHour(hour)
      .SetMinute(minute)
      .SetCheckIntervalMinutes(check_interval_minutes);
}

}  // namespace

bool WantsPush(const ent::NotifyConfig& settings, PushReason reason) {
  switch (reason) {
    case PushReason::kTest:
      return true;
    case PushReason::kSuccess:
      return settings.Enabled && settings.OnSuccess;
    case PushReason::kFailure:
      return settings.Enabled && settings.OnFailure;
  }
  // Reached only for a PushReason value outside the three enumerators, such as one cast from an
  // integer.
  return false;
}

bool UseCase::IsOwnerOrAdmin(std::string_view owner, std::string_view user_id,
                             std::string_view role) {
  // Both sides are compared as given, so an empty owner matches an empty user_id.
  return owner == user_id || role == kRoleAdmin;
}

core::Result<std::shared_ptr<UseCase>> NewUseCase(const std::string& path) {
  auto client = ent::Open("sqlite3", entsql::SQLiteDataSource(path));
  if (!client) {
    return core::Fail(core::Error::WithPrefix("failed to connect to database: ", client.error()));
  }
  // When migration fails, the client is closed before returning. Its close result is discarded
  // with (void), so the caller sees only the schema error.
  if (auto migrated = (*client)->Schema.Create(core::Context::Background()); !migrated) {
    (void)(*client)->Close();
    return core::Fail(core::Error::WithPrefix("failed to create schema: ", migrated.error()));
  }
  zlog::Info().Str("path", path).Msg("Database initialized");
  return std::make_shared<UseCase>(std::move(*client));
}

// Members initialize in declaration order: generation_ exists before CountWrites receives it, and
// client_ holds the wrapped client before its pointer is taken below.
UseCase::UseCase(std::unique_ptr<ent::Client> client)
    : generation_(std::make_shared<StoreGeneration>()),
      client_(CountWrites(std::move(client), generation_)),
      active_tokens_(std::make_unique<GenerationCache<ent::MCPToken>>(256, 1u << 20)) {
  // A raw pointer is captured instead of client_. token_uses_ is declared after client_, so it is
  // stopped and destroyed first, while this pointer still points at a live client.
  ent::Client* store = client_.get();
  token_uses_ = std::make_unique<TokenUses>(
      [store](const core::UUID& id, const core::Time& at) {
        // Each use becomes one UpdateOneID write of last_used_at. It uses a background context,
        // independent of the request that recorded the use.
        return store->MCPToken.UpdateOneID(id).SetLastUsedAt(at).Exec(core::Context::Background());
      },
      [](const core::Error& error, const core::UUID& id) {
        // A failed write is only logged: TouchMCPToken has already returned success to its caller.
        zlog::Warn()
            .Err(error)
            .Str("token_id", id.String())
            .Msg("Failed to update MCP token last used time");
      });
}

// Covers a UseCase dropped without Close. After Close, Stop is called here a second time.
UseCase::~UseCase() { token_uses_->Stop(); }

core::Result<void> UseCase::Close() {
  // Stop comes before client_->Close() so the writer's UpdateOneID calls are made while the client
  // is still open.
  token_uses_->Stop();
  return client_->Close();
}

std::uint64_t UseCase::Generation() const { return generation_->Current(); }

core::Result<ent::Schedule> UseCase::CreateSchedule(
    const core::Context& ctx, const std::string& name, const std::string& app_id,
    const std::string& app_title, const std::string& operation, const std::string& creator,
    const std::vector<std::int64_t>& week_days, std::int64_t hour, std::int64_t minute,
    std::int64_t check_interval_minutes) const {
  // Creator and enabled are set only on create. UpdateSchedule sets the same editable fields but
  // never creator, so the original creator stays.
  auto create = client_->Schedule.Create();
  return SetEditable(create, name, app_id, app_title, operation, week_days, hour, minute,
                     check_interval_minutes)
      .SetCreator(creator)
      .SetEnabled(true)
      .Save(ctx);
}

core::Result<ent::Schedule> UseCase::GetSchedule(const core::Context& ctx,
                                                 const core::UUID& id) const {
  return client_->Schedule.Get(ctx, id);
}

core::Result<std::vector<ent::Schedule>> UseCase::ListSchedules(const core::Context& ctx) const {
  // The store sorts on created_at descending; rows with equal created_at have no defined order
  // between them.
  return client_->Schedule.Query().Order(ent::Desc(ent::schedule::FieldCreatedAt)).All(ctx);
}

core::Result<std::vector<ent::Schedule>> UseCase::ListSchedulesByUser(
    const core::Context& ctx, const std::string& creator) const {
  return client_->Schedule.Query()
      .Where(ent::schedule::Creator(creator))
      .Order(ent::Desc(ent::schedule::FieldCreatedAt))
      .All(ctx);
}

core::Result<ent::Schedule> UseCase::UpdateSchedule(
    const core::Context& ctx, const core::UUID& id, const std::string& name,
    const std::string& app_id, const std::string& app_title, const std::string& operation,
    const std::vector<std::int64_t>& week_days, std::int64_t hour, std::int64_t minute,
    std::int64_t check_interval_minutes, bool enabled) const {
  // An unknown id surfaces from Save as the store's not-found error.
  auto update = client_->Schedule.UpdateOneID(id);
  return SetEditable(update, name, app_id, app_title, operation, week_days, hour, minute,
                     check_interval_minutes)
      .SetEnabled(enabled)
      .Save(ctx);
}

core::Result<ent::Schedule> UseCase::ToggleSchedule(const core::Context& ctx, const core::UUID& id,
                                                    bool enabled) const {
  // Writes even when the stored value is already `enabled`, so updated_at moves forward on every
  // call.
  return client_->Schedule.UpdateOneID(id).SetEnabled(enabled).Save(ctx);
}

core::Result<void> UseCase::DeleteSchedule(const core::Context& ctx, const core::UUID& id) const {
  return client_->Schedule.DeleteOneID(id).Exec(ctx);
}

core::Result<std::vector<ent::Schedule>> UseCase::GetEnabledSchedules(
    const core::Context& ctx) const {
  return client_->Schedule.Query().Where(ent::schedule::Enabled(true)).All(ctx);
}

core::Result<ent::NotifyConfig> UseCase::GetNotifyConfig(const core::Context& ctx,
                                                         const std::string& user_id) const {
  // Only returns not-found when the user has no row, and not-singular when more than one row
  // matches.
  return client_->NotifyConfig.Query().Where(ent::notifyconfig::UserID(user_id)).Only(ctx);
}

// On a user_id conflict, UpdateNewValues overwrites the existing row's set columns and keeps its
// id. A second save therefore returns the first save's ID. The conflict target needs user_id to be
// unique in the schema.
core::Result<ent::NotifyConfig> UseCase::SaveNotifyConfig(const core::Context& ctx,
                                                          const std::string& user_id,
                                                          const std::string& send_key, bool enabled,
                                                          bool on_success, bool on_failure) const {
  // One statement whether or not the user has settings yet: two first saves
  // at once both succeed, the later one's values staying.
  return client_->NotifyConfig.Create()
      .SetUserID(user_id)
      .SetSendKey(send_key)
      .SetEnabled(enabled)
      .SetOnSuccess(on_success)
      .SetOnFailure(on_failure)
      .OnConflictColumns(ent::notifyconfig::FieldUserID)
      .UpdateNewValues()
      .Save(ctx);
}

core::Result<ent::MCPToken> UseCase::CreateMCPToken(const core::Context& ctx,
                                                    const std::string& name,
                                                    const std::string& token_hash,
                                                    const std::string& token_prefix,
                                                    const std::string& user_id,
                                                    const std::string& user_role) const {
  // Any non-empty role is stored as given, including lower-case "admin". IsOwnerOrAdmin later
  // compares it exactly.
  return client_->MCPToken.Create()
      .SetName(name)
      .SetTokenHash(token_hash)
      .SetTokenPrefix(token_prefix)
      .SetUserID(user_id)
      .SetUserRole(user_role.empty() ? std::string(kRoleUser) : user_role)
      .Save(ctx);
}

core::Result<std::vector<ent::MCPToken>> UseCase::ListMCPTokens(const core::Context& ctx,
                                                                const std::string& user_id,
                                                                bool include_revoked) const {
  auto query = client_->MCPToken.Query();
  // Where and Order change query in place, so the revoked filter can be added on a condition
  // before All runs.
  query.Where(ent::mcptoken::UserID(user_id)).Order(ent::Desc(ent::mcptoken::FieldCreatedAt));
  if (!include_revoked) query.Where(ent::mcptoken::RevokedAtIsNil());
  auto tokens = query.All(ctx);
  if (tokens) {
    // Each listed token gets any later pending use merged in, replacing the element in place.
    for (ent::MCPToken& token : *tokens) token = WithLatestUse(std::move(token));
  }
  return tokens;
}

core::Result<ent::MCPToken> UseCase::GetActiveMCPTokenByHash(const core::Context& ctx,
                                                             const std::string& token_hash) const {
  // Every bearer call looks its token up: the record stays in memory until
  // the next write to the store (a revocation included).
  const std::uint64_t generation = generation_->Current();
  // A hit is a shared const record. It is copied out and passed through WithLatestUse, so the kept
  // record never needs changing when the token is touched.
  if (auto kept = active_tokens_->Find(token_hash, generation)) return WithLatestUse(*kept);
  // Both conditions go to the store, so a revoked row with the same hash is not returned.
  auto token = client_->MCPToken.Query()
                   .Where(ent::mcptoken::TokenHash(token_hash), ent::mcptoken::RevokedAtIsNil())
                   .Only(ctx);
  // Errors, not-found included, are never kept, so an unknown hash reaches the store on every
  // call.
  if (!token) return token;
  // The tag is the generation read before the query, never a later one, so a write landing between
  // query and Keep leaves the entry behind Current(). The charged size is the struct plus the
  // name's bytes; the name "abc" adds 3.
  active_tokens_->Keep(token_hash, generation, std::make_shared<const ent::MCPToken>(*token),
                       sizeof(ent::MCPToken) + token->Name.size());
  return WithLatestUse(std::move(*token));
}

std::optional<ent::MCPToken> UseCase::KeptActiveMCPToken(const std::string& token_hash) const {
  // Same lookup as the first step of GetActiveMCPTokenByHash, with the current generation, but
  // with no store query on a miss.
  auto kept = active_tokens_->Find(token_hash, generation_->Current());
  if (!kept) return std::nullopt;
  return WithLatestUse(*kept);
}

core::Result<void> UseCase::TouchMCPToken(const core::Context&, const core::UUID& id) const {
  // The context is unused and the result is always success. The time is recorded with its
  // monotonic reading stripped, leaving the wall-clock value later written to last_used_at.
  token_uses_->Record(id, core::Time::Now().StripMonotonic());
  return {};
}

ent::MCPToken UseCase::WithLatestUse(ent::MCPToken token) const {
  auto latest = token_uses_->Latest(token.ID);
  // Keeps the later of the two times. With stored 10:00:05 and pending 10:00:03, 10:00:05 stays.
  // With no stored time, the pending one is taken.
  if (latest && (!token.LastUsedAt || *token.LastUsedAt < *latest)) token.LastUsedAt = *latest;
  return token;
}

core::Result<ent::MCPToken> UseCase::RevokeMCPToken(const core::Context& ctx, const core::UUID& id,
                                                    const std::string& user_id,
                                                    const std::string& role) const {
  // The token is read before the permission check, so an unknown id gives not-found to every
  // caller, admin or not.
  auto token = client_->MCPToken.Get(ctx, id);
  if (!token) return token;
  if (!IsOwnerOrAdmin(token->UserID, user_id, role)) {
    return core::Fail("permission denied", core::ErrorKind::kPermissionDenied);
  }
  // Already revoked: returns without writing, so RevokedAt keeps its first time. The owner check
  // above still applies.
  if (token->RevokedAt) return WithLatestUse(std::move(*token));
  // Only RevokedAt is set and the row stays, so ListMCPTokens with include_revoked still returns
  // it.
  auto revoked = client_->MCPToken.UpdateOneID(id).SetRevokedAt(core::Time::Now()).Save(ctx);
  if (!revoked) return revoked;
  return WithLatestUse(std::move(*revoked));
}

PushResult UseCase::PushToUser(const core::Context& ctx, const std::string& user_id,
                               PushReason reason, const serverchan::Message& message,
                               const serverchan::Options& push) const {
  auto settings = GetNotifyConfig(ctx, user_id);
  // Any read error, not only not-found, ends as kNoSettings with no error attached.
  if (!settings) return {PushStatus::kNoSettings, std::nullopt};
  if (!WantsPush(*settings, reason)) return {PushStatus::kSwitchedOff, std::nullopt};
  // The client checks the key before anything goes out, an empty one too.
  const serverchan::Client client(settings->SendKey, push);
  if (auto sent = client.Send(message.title, message.desp); !sent) {
    // The status is picked from the stored key only after a failed send: an empty key gives
    // kNoSendKey, anything else kFailed. Both carry the client's error.
    const bool no_key = settings->SendKey.empty();
    return {no_key ? PushStatus::kNoSendKey : PushStatus::kFailed, sent.error()};
  }
  return {PushStatus::kSent, std::nullopt};
}

}  // namespace velkor::biz
