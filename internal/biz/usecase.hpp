// The application's use cases: the one road from the web and MCP fronts and
// the scheduler to the entity store. Thin calls into the store client plus the
// few application rules (default token role, owner-or-admin revocation,
// create-or-update of notification settings, when a user's push goes out).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/biz/rules.hpp"
#include "internal/ent/client.hpp"
#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/core/uuid.hpp"
#include "internal/pkg/serverchan/serverchan.hpp"

namespace velkor::biz {

/// What a push to a user is about.
enum class PushReason {
  kTest,     // the user asked for a test push
  kSuccess,  // a scheduled operation succeeded
  kFailure,  // a scheduled operation failed
};

/// Whether a user's stored settings want a push for `reason`: a test push
/// whatever the switches say; a success or a failure only when the settings
/// are enabled and that outcome's switch is on.
bool WantsPush(const ent::NotifyConfig& settings, PushReason reason);

/// What became of a push to a user (UseCase::PushToUser).
enum class PushStatus {
  kSent,
  kNoSettings,   // none stored, or reading them failed: nothing sent
  kSwitchedOff,  // the settings want no push for the reason: nothing sent
  kNoSendKey,    // the stored SendKey is empty: the push client refused it
  kFailed,       // the push client failed
};

struct PushResult {
  PushStatus status = PushStatus::kSent;
  /// The push client's error, for kNoSendKey and kFailed.
  std::optional<core::Error> error;
};

class StoreGeneration;
class TokenUses;
template <class V>
class GenerationCache;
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
  /// Takes over an opened (and migrated) store client; its writes from here
  /// on are counted in Generation().
  explicit UseCase(std::unique_ptr<ent::Client> client);
  /// Writes the token uses not written yet (see TouchMCPToken).
  ~UseCase();
  UseCase(const UseCase&) = delete;
  UseCase& operator=(const UseCase&) = delete;

  /// The owner-or-admin rule of every change to a stored schedule or token:
  /// true when `user_id` equals `owner` byte for byte, or `role` is exactly
  /// "ADMIN" (case matters).
  static bool IsOwnerOrAdmin(std::string_view owner, std::string_view user_id,
                             std::string_view role);

  /// Writes the token uses not written yet, then closes the store's
  /// database driver and returns its error. Call once, after every user of
  /// the use cases has stopped.
  core::Result<void> Close();

  /// The store's generation: it grows with every write through these use
  /// cases, before the write's caller is answered. A reply built from a read
  /// that began after Generation() returned `g` is current while
  /// Generation() still returns `g`.
  std::uint64_t Generation() const;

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
  /// Creates the user's settings, or updates them in place (same id), in one
  /// statement: saves at the same time all succeed, the last one's values
  /// staying.
  core::Result<ent::NotifyConfig> SaveNotifyConfig(const core::Context& ctx,
                                                   const std::string& user_id,
                                                   const std::string& send_key, bool enabled,
                                                   bool on_success, bool on_failure) const;
  /// Sends `message` to the user with their stored SendKey, through `push`,
  /// when their settings want a push for `reason` (WantsPush). Blocks for up
  /// to the push's time bound; nothing is retried or logged.
  PushResult PushToUser(const core::Context& ctx, const std::string& user_id, PushReason reason,
                        const serverchan::Message& message, const serverchan::Options& push) const;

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
  /// when several. Answered from memory while the store has not changed.
  core::Result<ent::MCPToken> GetActiveMCPTokenByHash(const core::Context& ctx,
                                                      const std::string& token_hash) const;
  /// The same token as kept in memory since the last write to the store;
  /// nullopt when it is not kept. Never reads the store.
  std::optional<ent::MCPToken> KeptActiveMCPToken(const std::string& token_hash) const;
  /// Stamps last_used_at with the current time without waiting for the store:
  /// the use is kept in memory and written by a writer thread, at once when
  /// the token was quiet for a second, else at most once a second, and on
  /// Close. Every token read of these use cases shows it at once. Never
  /// fails here; a failed write is logged at warn level ("Failed to update
  /// MCP token last used time").
  core::Result<void> TouchMCPToken(const core::Context& ctx, const core::UUID& id) const;
  /// Revokes the token when `user_id` owns it or `role` is exactly "ADMIN";
  /// otherwise "permission denied" (kPermissionDenied). Revoking twice keeps
  /// the first revocation time and reports no error.
  core::Result<ent::MCPToken> RevokeMCPToken(const core::Context& ctx, const core::UUID& id,
                                             const std::string& user_id,
                                             const std::string& role) const;

 private:
  // The token with its latest use in memory, when that is later.
  ent::MCPToken WithLatestUse(ent::MCPToken token) const;

  std::shared_ptr<StoreGeneration> generation_;
  std::unique_ptr<ent::Client> client_;
  std::unique_ptr<GenerationCache<ent::MCPToken>> active_tokens_;
  // Declared after the client: it writes through it until it stops.
  std::unique_ptr<TokenUses> token_uses_;
};

}  // namespace velkor::biz
