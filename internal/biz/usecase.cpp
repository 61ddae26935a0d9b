#include "internal/biz/usecase.hpp"

#include <utility>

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

bool UseCase::IsOwnerOrAdmin(std::string_view owner, std::string_view user_id,
                             std::string_view role) {
  return owner == user_id || role == kRoleAdmin;
}

core::Result<std::shared_ptr<UseCase>> NewUseCase(const std::string& path) {
  auto client = ent::Open("sqlite3", entsql::SQLiteDataSource(path));
  if (!client) {
    return core::Fail(core::Error::WithPrefix("failed to connect to database: ", client.error()));
  }
  if (auto migrated = (*client)->Schema.Create(core::Context::Background()); !migrated) {
    (void)(*client)->Close();
    return core::Fail(core::Error::WithPrefix("failed to create schema: ", migrated.error()));
  }
  zlog::Info().Str("path", path).Msg("Database initialized");
  return std::make_shared<UseCase>(std::move(*client));
}

UseCase::UseCase(std::unique_ptr<ent::Client> client) : client_(std::move(client)) {}

core::Result<void> UseCase::Close() { return client_->Close(); }

core::Result<ent::Schedule> UseCase::CreateSchedule(
    const core::Context& ctx, const std::string& name, const std::string& app_id,
    const std::string& app_title, const std::string& operation, const std::string& creator,
    const std::vector<std::int64_t>& week_days, std::int64_t hour, std::int64_t minute,
    std::int64_t check_interval_minutes) const {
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
  auto update = client_->Schedule.UpdateOneID(id);
  return SetEditable(update, name, app_id, app_title, operation, week_days, hour, minute,
                     check_interval_minutes)
      .SetEnabled(enabled)
      .Save(ctx);
}

core::Result<ent::Schedule> UseCase::ToggleSchedule(const core::Context& ctx, const core::UUID& id,
                                                    bool enabled) const {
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
  return client_->NotifyConfig.Query().Where(ent::notifyconfig::UserID(user_id)).Only(ctx);
}

core::Result<ent::NotifyConfig> UseCase::SaveNotifyConfig(const core::Context& ctx,
                                                          const std::string& user_id,
                                                          const std::string& send_key, bool enabled,
                                                          bool on_success, bool on_failure) const {
  auto existing = GetNotifyConfig(ctx, user_id);
  if (!existing) {
    return client_->NotifyConfig.Create()
        .SetUserID(user_id)
        .SetSendKey(send_key)
        .SetEnabled(enabled)
        .SetOnSuccess(on_success)
        .SetOnFailure(on_failure)
        .Save(ctx);
  }
  return client_->NotifyConfig.UpdateOne(*existing)
      .SetSendKey(send_key)
      .SetEnabled(enabled)
      .SetOnSuccess(on_success)
      .SetOnFailure(on_failure)
      .Save(ctx);
}

core::Result<ent::MCPToken> UseCase::CreateMCPToken(const core::Context& ctx,
                                                    const std::string& name,
                                                    const std::string& token_hash,
                                                    const std::string& token_prefix,
                                                    const std::string& user_id,
                                                    const std::string& user_role) const {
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
  query.Where(ent::mcptoken::UserID(user_id)).Order(ent::Desc(ent::mcptoken::FieldCreatedAt));
  if (!include_revoked) query.Where(ent::mcptoken::RevokedAtIsNil());
  return query.All(ctx);
}

core::Result<ent::MCPToken> UseCase::GetActiveMCPTokenByHash(const core::Context& ctx,
                                                             const std::string& token_hash) const {
  return client_->MCPToken.Query()
      .Where(ent::mcptoken::TokenHash(token_hash), ent::mcptoken::RevokedAtIsNil())
      .Only(ctx);
}

core::Result<void> UseCase::TouchMCPToken(const core::Context& ctx, const core::UUID& id) const {
  return client_->MCPToken.UpdateOneID(id).SetLastUsedAt(core::Time::Now()).Exec(ctx);
}

core::Result<ent::MCPToken> UseCase::RevokeMCPToken(const core::Context& ctx, const core::UUID& id,
                                                    const std::string& user_id,
                                                    const std::string& role) const {
  auto token = client_->MCPToken.Get(ctx, id);
  if (!token) return token;
  if (!IsOwnerOrAdmin(token->UserID, user_id, role)) {
    return core::Fail("permission denied", core::ErrorKind::kPermissionDenied);
  }
  if (token->RevokedAt) return token;
  return client_->MCPToken.UpdateOneID(id).SetRevokedAt(core::Time::Now()).Save(ctx);
}

}  // namespace velkor::biz
