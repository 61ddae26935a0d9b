#include "internal/handlers/schedule_handler.hpp"

#include <optional>
#include <string>

#include "internal/auth/auth.hpp"
#include "internal/biz/usecase.hpp"
#include "internal/handlers/reply.hpp"
#include "internal/handlers/requests.hpp"
#include "internal/pkg/core/uuid.hpp"
#include "internal/pkg/zlog/zlog.hpp"

namespace velkor::handlers {

using httpx::ErrorReply;
using internal::MessageReply;

void WriteScheduleResponse(httpx::JSONWriter& w, const ent::Schedule& s) {
  w.BeginObject()
      .Field("id", s.ID)
      .Field("name", s.Name)
      .Field("appId", s.AppID)
      .Field("appTitle", s.AppTitle)
      .Field("operation", s.Operation.String());
  w.Key("weekDays").BeginArray();
  if (s.WeekDays) {
    for (std::int64_t day : *s.WeekDays) w.Int(day);
  }
  w.EndArray()
      .Field("hour", s.Hour)
      .Field("minute", s.Minute)
      .Field("checkIntervalMinutes", s.CheckIntervalMinutes)
      .Field("enabled", s.Enabled)
      .Field("creator", s.Creator)
      .Field("createdAt", s.CreatedAt)
      .Field("updatedAt", s.UpdatedAt)
      .EndObject();
}

namespace {

// The reply holding one schedule.
core::Result<void> ScheduleReply(httpx::Context& c, int status, const ent::Schedule& s) {
  httpx::JSONWriter w = c.NewJSONWriter();
  WriteScheduleResponse(w, s);
  return c.JSON(status, std::move(w));
}

// About what one schedule takes in the reply, so the list grows its buffer
// once or twice rather than a dozen times.
constexpr std::size_t kScheduleReplyBytes = 320;

}  // namespace

namespace {

// The bound and checked body, or nullopt after answering the failure.
std::optional<ScheduleRequest> ReadScheduleBody(httpx::Context& c, core::Result<void>* replied) {
  auto body = c.BindJSON();
  std::optional<ScheduleRequest> req;
  if (body) req = DecodeScheduleRequest(*body);
  if (!req) {
    *replied = ErrorReply(c, 400, "Invalid request body");
    return std::nullopt;
  }
  if (auto invalid = validateScheduleRequest(*req)) {
    *replied = ErrorReply(c, 400, *invalid);
    return std::nullopt;
  }
  return req;
}

struct Target {
  core::UUID id;
  ent::Schedule schedule;
};

// The common start of update, delete and toggle: the path's id, the stored
// schedule, and the owner-or-admin rule, in that order (so a stranger gets
// 403 whatever the body holds).
std::optional<Target> LoadForChange(const biz::UseCase& use_case, httpx::Context& c,
                                    core::Result<void>* replied) {
  auto id = core::UUID::Parse(c.Param("id"));
  if (!id) {
    *replied = ErrorReply(c, 400, "Invalid schedule ID");
    return std::nullopt;
  }
  auto schedule = use_case.GetSchedule(c.Req().context, *id);
  if (!schedule) {
    *replied = ErrorReply(c, 404, "Schedule not found");
    return std::nullopt;
  }
  if (!biz::UseCase::IsOwnerOrAdmin(schedule->Creator, auth::GetUserID(c), auth::GetUserRole(c))) {
    *replied = ErrorReply(c, 403, "Permission denied");
    return std::nullopt;
  }
  return Target{*id, std::move(*schedule)};
}

}  // namespace

core::Result<void> ScheduleHandler::ListSchedules(httpx::Context& c) const {
  auto schedules = use_case_->ListSchedules(c.Req().context);
  if (!schedules) {
    zlog::Error().Err(schedules.error()).Msg("Failed to list schedules");
    return ErrorReply(c, 500, "Failed to list schedules");
  }
  httpx::JSONWriter w = c.NewJSONWriter();
  w.Reserve(schedules->size() * kScheduleReplyBytes);
  w.BeginArray();
  for (const ent::Schedule& s : *schedules) WriteScheduleResponse(w, s);
  w.EndArray();
  return c.JSON(200, std::move(w));
}

core::Result<void> ScheduleHandler::CreateSchedule(httpx::Context& c) const {
  core::Result<void> replied;
  auto req = ReadScheduleBody(c, &replied);
  if (!req) return replied;

  const std::string user_id = auth::GetUserID(c);
  auto schedule = use_case_->CreateSchedule(c.Req().context, req->name, req->app_id, req->app_title,
                                            req->operation, user_id, req->week_days, req->hour,
                                            req->minute, req->check_interval_minutes);
  if (!schedule) {
    zlog::Error().Err(schedule.error()).Msg("Failed to create schedule");
    return ErrorReply(c, 500, "Failed to create schedule");
  }
  zlog::Info()
      .Str("schedule_id", schedule->ID.String())
      .Str("user_id", user_id)
      .Msg("Schedule created");
  return ScheduleReply(c, 201, *schedule);
}

core::Result<void> ScheduleHandler::UpdateSchedule(httpx::Context& c) const {
  core::Result<void> replied;
  auto target = LoadForChange(*use_case_, c, &replied);
  if (!target) return replied;
  auto req = ReadScheduleBody(c, &replied);
  if (!req) return replied;

  const bool enabled = req->enabled.value_or(target->schedule.Enabled);
  auto schedule = use_case_->UpdateSchedule(
      c.Req().context, target->id, req->name, req->app_id, req->app_title, req->operation,
      req->week_days, req->hour, req->minute, req->check_interval_minutes, enabled);
  if (!schedule) {
    zlog::Error().Err(schedule.error()).Msg("Failed to update schedule");
    return ErrorReply(c, 500, "Failed to update schedule");
  }
  zlog::Info()
      .Str("schedule_id", target->id.String())
      .Str("user_id", auth::GetUserID(c))
      .Msg("Schedule updated");
  return ScheduleReply(c, 200, *schedule);
}

core::Result<void> ScheduleHandler::DeleteSchedule(httpx::Context& c) const {
  core::Result<void> replied;
  auto target = LoadForChange(*use_case_, c, &replied);
  if (!target) return replied;

  if (auto done = use_case_->DeleteSchedule(c.Req().context, target->id); !done) {
    zlog::Error().Err(done.error()).Msg("Failed to delete schedule");
    return ErrorReply(c, 500, "Failed to delete schedule");
  }
  zlog::Info()
      .Str("schedule_id", target->id.String())
      .Str("user_id", auth::GetUserID(c))
      .Msg("Schedule deleted");
  return MessageReply(c, "Schedule deleted");
}

core::Result<void> ScheduleHandler::ToggleSchedule(httpx::Context& c) const {
  core::Result<void> replied;
  auto target = LoadForChange(*use_case_, c, &replied);
  if (!target) return replied;

  auto schedule = use_case_->ToggleSchedule(c.Req().context, target->id, !target->schedule.Enabled);
  if (!schedule) {
    zlog::Error().Err(schedule.error()).Msg("Failed to toggle schedule");
    return ErrorReply(c, 500, "Failed to toggle schedule");
  }
  zlog::Info()
      .Str("schedule_id", target->id.String())
      .Bool("enabled", schedule->Enabled)
      .Msg("Schedule toggled");
  return ScheduleReply(c, 200, *schedule);
}

}  // namespace velkor::handlers
