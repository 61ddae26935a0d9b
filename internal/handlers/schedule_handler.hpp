// REST operations on schedules under /api/schedules: list, create, update,
// delete and toggle, through the shared use cases.
#pragma once

#include <memory>
#include <string>

#include "internal/biz/generation_cache.hpp"
#include "internal/ent/client.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/httpx/context.hpp"

namespace velkor::biz {
class UseCase;
}

namespace velkor::handlers {

/// Writes the REST (and MCP) form of one stored schedule: "id", "name",
/// "appId", "appTitle", "operation", "weekDays", "hour", "minute",
/// "checkIntervalMinutes", "enabled", "creator", "createdAt", "updatedAt".
void WriteScheduleResponse(httpx::JSONWriter& w, const ent::Schedule& schedule);

/// Holds the shared use cases (not owned; they outlive the handler) and the
/// last encoded list. Safe for concurrent requests. Update, delete and toggle
/// are allowed to the schedule's creator and to callers with the role "ADMIN".
class ScheduleHandler {
 public:
  explicit ScheduleHandler(const biz::UseCase& use_case)
      : use_case_(&use_case),
        lists_(std::make_shared<biz::GenerationCache<std::string>>(2, 4u << 20)) {}

  /// 200, every user's schedules newest first; 500 "Failed to list schedules".
  /// The list is the same for every caller: its encoding (plain or pretty,
  /// up to 1 MiB each) is sent again until the store changes.
  core::Result<void> ListSchedules(httpx::Context& c) const;
  /// 201 with the new schedule; 400 "Invalid request body" or the validation
  /// text; 500 "Failed to create schedule".
  core::Result<void> CreateSchedule(httpx::Context& c) const;
  /// 200 with the stored schedule; 400 "Invalid schedule ID", 404 "Schedule
  /// not found", 403 "Permission denied" (before the body is read), 400 body
  /// errors, 500 "Failed to update schedule".
  core::Result<void> UpdateSchedule(httpx::Context& c) const;
  /// 200 {"message":"Schedule deleted"}; errors as UpdateSchedule's first
  /// three, 500 "Failed to delete schedule".
  core::Result<void> DeleteSchedule(httpx::Context& c) const;
  /// 200 with the schedule after flipping its enabled state; errors as
  /// DeleteSchedule, 500 "Failed to toggle schedule".
  core::Result<void> ToggleSchedule(httpx::Context& c) const;

 private:
  // The steps of create, update, delete and toggle; a refusal on the way
  // (internal::Refuse) is answered by the public method.
  core::Result<void> Create(httpx::Context& c) const;
  core::Result<void> Update(httpx::Context& c) const;
  core::Result<void> Delete(httpx::Context& c) const;
  core::Result<void> Toggle(httpx::Context& c) const;

  const biz::UseCase* use_case_;
  std::shared_ptr<biz::GenerationCache<std::string>> lists_;
};

}  // namespace velkor::handlers
