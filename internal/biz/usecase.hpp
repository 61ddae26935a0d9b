// The application's use cases: the one road from the web and MCP fronts and
// the scheduler to the entity store. Thin calls into the store client plus the
// few application rules (default token role, owner-or-admin revocation,
// create-or-update of notification settings).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/biz/rules.hpp"
#include "internal/ent/client.hpp"
#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/core/uuid.hpp"

namespace velkor::biz {

class UseCase;

/// Opens the SQLite database at `path` (created when absent) and migrates the
/// schema. Errors: "failed to connect to database: <cause>" or "failed to
/// create schema: <cause>" (the store is closed again in that case).
core::Result<std::shared_ptr<UseCase>> NewUseCase(const std::string& path);

/// Holds the one store client of the process. Every operation is safe to call
/// from any number of threads at once; records are returned by value and
/// belong to the caller. Store errors (not found, not singular, validation,
/// constraint) are handed back unchanged, with their kinds.
class UseCase {
 public:
  /// Takes over an opened (and migrated) store client.
  explicit UseCase(std::unique_ptr<ent::Client> client);
  UseCase(const UseCase&) = delete;
  UseCase& operator=(const UseCase&) = delete;

  /// The owner-or-admin rule of every change to a stored schedule or token:
  /// true when `user_id` equals `owner` byte for byte, or `role` is exactly
  /// "ADMIN" (case matters).
  static bool IsOwnerOrAdmin(std::string_view owner, std::string_view user_id,
                             std::string_view role);

  /// Closes the store's database driver and returns its error. Call once,
  /// after every user of the use cases has stopped.
  core::Result<void> Close();

  /// A new enabled schedule; the store adds id, times and validation.
  core::Result<ent::Schedule> CreateSchedule(
      const core::Context& ctx, const std::string& name, const std::string& app_id,
      const std::string& app_title, const std::string& operation, const std::string& creator,
      const std::vector<std::int64_t>& week_days, std::int64_t hour, std::int64_t minute,
      std::int64_t check_interval_minutes) const;
  /// The schedule with `id`; the store's not-found error when absent.
  core::Result<ent::Schedule> GetSchedule(const core::Context& ctx, const core::UUID& id) const;
  /// All schedules of all users, newest created_at first.
  core::Result<std::vector<ent::Schedule>> ListSchedules(const core::Context& ctx) const;
  /// The schedules created by `creator`, newest first.
  core::Result<std::vector<ent::Schedule>> ListSchedulesByUser(const core::Context& ctx,
                                                               const std::string& creator) const;
  /// Replaces every user-editable field; creator and created_at stay.
  core::Result<ent::Schedule> UpdateSchedule(
      const core::Context& ctx, const core::UUID& id, const std::string& name,
      const std::string& app_id, const std::string& app_title, const std::string& operation,
      const std::vector<std::int64_t>& week_days, std::int64_t hour, std::int64_t minute,
      std::int64_t check_interval_minutes, bool enabled) const;
  /// Sets enabled to the given value (it does not flip the stored one).
  core::Result<ent::Schedule> ToggleSchedule(const core::Context& ctx, const core::UUID& id,
                                             bool enabled) const;
  /// Deletes the schedule; the store's not-found error when there is none.
  core::Result<void> DeleteSchedule(const core::Context& ctx, const core::UUID& id) const;
  /// Every enabled schedule of every user, in no particular order.
  core::Result<std::vector<ent::Schedule>> GetEnabledSchedules(const core::Context& ctx) const;

  /// The user's push settings; the store's not-found error when none.
  core::Result<ent::NotifyConfig> GetNotifyConfig(const core::Context& ctx,
                                                  const std::string& user_id) const;
  /// Creates the user's settings, or updates them in place (same id).
  core::Result<ent::NotifyConfig> SaveNotifyConfig(const core::Context& ctx,
                                                   const std::string& user_id,
                                                   const std::string& send_key, bool enabled,
                                                   bool on_success, bool on_failure) const;

  /// A new token record; an empty role is stored as "USER".
  core::Result<ent::MCPToken> CreateMCPToken(const core::Context& ctx, const std::string& name,
                                             const std::string& token_hash,
                                             const std::string& token_prefix,
                                             const std::string& user_id,
                                             const std::string& user_role) const;
  /// The user's tokens, newest first; revoked ones only when asked for.
  core::Result<std::vector<ent::MCPToken>> ListMCPTokens(const core::Context& ctx,
                                                         const std::string& user_id,
                                                         bool include_revoked) const;
  /// The one unrevoked token with this hash: not-found when none, not-singular
  /// when several.
  core::Result<ent::MCPToken> GetActiveMCPTokenByHash(const core::Context& ctx,
                                                      const std::string& token_hash) const;
  /// Stamps last_used_at with the current time; not-found for an unknown id.
  core::Result<void> TouchMCPToken(const core::Context& ctx, const core::UUID& id) const;
  /// Revokes the token when `user_id` owns it or `role` is exactly "ADMIN";
  /// otherwise "permission denied" (kPermissionDenied). Revoking twice keeps
  /// the first revocation time and reports no error.
  core::Result<ent::MCPToken> RevokeMCPToken(const core::Context& ctx, const core::UUID& id,
                                             const std::string& user_id,
                                             const std::string& role) const;

 private:
  std::unique_ptr<ent::Client> client_;
};

}  // namespace velkor::biz
