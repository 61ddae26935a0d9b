/*
 * Serves the schedule routes. Listing uses a cached encoding. Create, update, delete and toggle
 * run as private steps whose refusals Answer turns into error replies. ReadScheduleBody binds,
 * decodes and validates a body, and update, delete and toggle first pass through LoadForChange for
 * the id, the stored row and the ownership check. Replies are written by WriteScheduleResponse.
 * The list cache is keyed by form and by the use case's generation, so encodings made before a
 * store write no longer match.
 */
#include "internal/handlers/schedule_handler.hpp"

#include <nlohmann/json.hpp>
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
using internal::Answer;
using internal::MessageReply;
using internal::Refuse;

// weekDays is always written as an array: a schedule without stored weekdays gives [] rather than
// null.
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

// The bound and checked body; else refused with 400 and the client's text.
core::Result<ScheduleRequest> ReadScheduleBody(httpx::Context& c) {
  // A failed bind leaves req empty, so a body that is not JSON and a wrongly typed one get the
  // same 400 text.
  auto body = c.BindJSON();
  std::optional<ScheduleRequest> req;
  if (body) req = DecodeScheduleRequest(*body);
  if (!req) return Refuse(400, "Invalid request body");
  // Validation may normalise req in place, so the request returned is the normalised one.
  if (auto invalid = ValidateScheduleRequest(*req)) return Refuse(400, *std::move(invalid));
  return *std::move(req);
}

struct Target {
  core::UUID id;
  ent::Schedule schedule;
};

// The common start of update, delete and toggle: the path's id, the stored
// schedule, and the owner-or-admin rule, in that order (so a stranger gets
// 403 whatever the body holds).
core::Result<Target> LoadForChange(const biz::UseCase& use_case, httpx::Context& c) {
  auto id = core::UUID::Parse(c.Param("id"));
  // A malformed id is answered before the store is read.
  if (!id) return Refuse(400, "Invalid schedule ID");
  auto schedule = use_case.GetSchedule(c.Req().context, *id);
  if (!schedule) return Refuse(404, "Schedule not found");
  // The creator compared here is the one stored in the row, not anything from the request body.
  if (!biz::UseCase::IsOwnerOrAdmin(schedule->Creator, auth::GetUserID(c), auth::GetUserRole(c))) {
    return Refuse(403, "Permission denied");
  }
  return Target{*id, std::move(*schedule)};
}

}  // namespace

core::Result<void> ScheduleHandler::ListSchedules(httpx::Context& c) const {
  // The generation is taken before the rows are read: a write that lands
  // meanwhile moves it on, and the next list is encoded afresh.
  const std::uint64_t generation = use_case_->Generation();
  const std::string form = c.HasQueryParam("pretty") ? "pretty" : "plain";
  // A kept encoding for this form and generation is sent as it is. On a miss, a context that may
  // not block is handed to a worker before the store is read.
  if (auto kept = lists_->Find(form, generation)) return c.JSONBlob(200, std::move(kept));
  if (!c.MayBlock()) return c.RunOnWorker();  // the store is read on a worker

  auto schedules = use_case_->ListSchedules(c.Req().context);
  if (!schedules) {
    zlog::Error().Err(schedules.error()).Msg("Failed to list schedules");
    return ErrorReply(c, 500, "Failed to list schedules");
  }
  httpx::JSONWriter w = c.NewJSONWriter();
  // Example: 10 schedules reserve 3200 bytes up front.
  w.Reserve(schedules->size() * kScheduleReplyBytes);
  w.BeginArray();
  for (const ent::Schedule& s : *schedules) WriteScheduleResponse(w, s);
  w.EndArray();
  auto body = std::make_shared<const std::string>(std::move(w).Finish());
  // Only bodies the cache accepts by size are kept; a larger list is still sent, but it is encoded
  // again on each request.
  if (lists_->Takes(body->size())) lists_->Keep(form, generation, body, body->size());
  return c.JSONBlob(200, std::move(body));
}

core::Result<void> ScheduleHandler::CreateSchedule(httpx::Context& c) const {
  // Each public method only wraps its step in Answer, so a Refuse at any depth becomes an
  // {"error"} reply with its own status.
  return Answer(c, Create(c));
}

core::Result<void> ScheduleHandler::UpdateSchedule(httpx::Context& c) const {
  return Answer(c, Update(c));
}

core::Result<void> ScheduleHandler::DeleteSchedule(httpx::Context& c) const {
  return Answer(c, Delete(c));
}

core::Result<void> ScheduleHandler::ToggleSchedule(httpx::Context& c) const {
  return Answer(c, Toggle(c));
}

core::Result<void> ScheduleHandler::Create(httpx::Context& c) const {
  auto req = ReadScheduleBody(c);
  // The refusal is passed on unchanged, keeping the 400 status and text for Answer.
  if (!req) return core::Fail(req.error());

  // The caller's user id becomes the schedule's creator.
  const std::string user_id = auth::GetUserID(c);
  auto schedule = use_case_->CreateSchedule(c.Req().context, req->name, req->app_id, req->app_title,
                                            req->operation, user_id, req->week_days, req->hour,
                                            req->minute, req->check_interval_minutes);
  if (!schedule) {
    zlog::Error().Err(schedule.error()).Msg("Failed to create schedule");
    return Refuse(500, "Failed to create schedule");
  }
  zlog::Info()
      .Str("schedule_id", schedule->ID.String())
      .Str("user_id", user_id)
      .Msg("Schedule created");
  return ScheduleReply(c, 201, *schedule);
}

core::Result<void> ScheduleHandler::Update(httpx::Context& c) const {
  // The target is loaded before the body is read, so a stranger gets 403 even when the body is
  // malformed.
  auto target = LoadForChange(*use_case_, c);
  if (!target) return core::Fail(target.error());
  auto req = ReadScheduleBody(c);
  if (!req) return core::Fail(req.error());

  // Without "enabled", an update keeps the stored state; for example, stored true with the key
  // absent stays true.
  const bool enabled = req->enabled.value_or(target->schedule.Enabled);
  auto schedule = use_case_->UpdateSchedule(
      c.Req().context, target->id, req->name, req->app_id, req->app_title, req->operation,
      req->week_days, req->hour, req->minute, req->check_interval_minutes, enabled);
  if (!schedule) {
    zlog::Error().Err(schedule.error()).Msg("Failed to update schedule");
    return Refuse(500, "Failed to update schedule");
  }
  zlog::Info()
      .Str("schedule_id", target->id.String())
      .Str("user_id", auth::GetUserID(c))
      .Msg("Schedule updated");
  return ScheduleReply(c, 200, *schedule);
}

core::Result<void> ScheduleHandler::Delete(httpx::Context& c) const {
  auto target = LoadForChange(*use_case_, c);
  if (!target) return core::Fail(target.error());

  if (auto done = use_case_->DeleteSchedule(c.Req().context, target->id); !done) {
    zlog::Error().Err(done.error()).Msg("Failed to delete schedule");
    return Refuse(500, "Failed to delete schedule");
  }
  zlog::Info()
      .Str("schedule_id", target->id.String())
      .Str("user_id", auth::GetUserID(c))
      .Msg("Schedule deleted");
  return MessageReply(c, "Schedule deleted");
}

core::Result<void> ScheduleHandler::Toggle(httpx::Context& c) const {
  auto target = LoadForChange(*use_case_, c);
  if (!target) return core::Fail(target.error());

  // The new state is the negation of the state read in LoadForChange.
  auto schedule = use_case_->ToggleSchedule(c.Req().context, target->id, !target->schedule.Enabled);
  if (!schedule) {
    zlog::Error().Err(schedule.error()).Msg("Failed to toggle schedule");
    return Refuse(500, "Failed to toggle schedule");
  }
  // The log shows the enabled state that the store returned.
  zlog::Info()
      .Str("schedule_id", target->id.String())
      .Bool("enabled", schedule->Enabled)
      .Msg("Schedule toggled");
  return ScheduleReply(c, 200, *schedule);
}

}  // namespace velkor::handlers
