#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/biz/generation_cache.hpp"
#include "internal/biz/usecase.hpp"
#include "internal/mcpserver/internal.hpp"
#include "internal/pkg/core/uuid.hpp"
#include "internal/pkg/mcp/record.hpp"
#include "internal/version/version.hpp"

namespace velkor::mcpserver::internal {
namespace {

using mcp::Record;

struct listAppsInput {};

struct listSchedulesInput {
  bool include_all = false;
};

// The input of create: the use cases' own schedule fields.
using scheduleInput = biz::ScheduleFields;

// The schedule fields of create, between the id and the enabled state.
struct updateScheduleInput : scheduleInput {
  std::string id;
  bool enabled = false;
};

struct setScheduleEnabledInput {
  std::string id;
  bool enabled = false;
};

struct idInput {
  std::string id;
};

struct appOperationInput {
  std::string app_id;
};

struct appInfo {
  std::string app_id;
  std::string title;
  std::string icon;
  std::string version;
  std::string status;
  std::string instance_status;
  bool multi_instance = false;
};

struct listAppsOutput {
  std::vector<appInfo> apps;
};

struct scheduleInfo {
  std::string id;
  std::string name;
  std::string app_id;
  std::string app_title;
  std::string operation;
  std::vector<std::int64_t> week_days;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t check_interval_minutes = 0;
  bool enabled = false;
  std::string creator;
  std::string created_at;
  std::string updated_at;
};

struct schedulesOutput {
  std::vector<scheduleInfo> schedules;
};

struct scheduleOutputWrapper {
  scheduleInfo schedule;
};

struct deleteScheduleOutput {
  bool deleted = false;
  std::string id;
};

struct appOperationOutput {
  std::string app_id;
  std::string message;
};

// The eight schedule fields of create and update, in their order (T is
// scheduleInput or derives from it).
template <class T>
Record<T> WithScheduleFields(Record<T> r) {
  using S = scheduleInput;
  using Days = std::vector<std::int64_t>;
  return r.template Field<std::string>("name", &S::name, "schedule name")
      .template Field<std::string>("appId", &S::app_id, "LazyCat app package ID")
      .template Optional<std::string>("appTitle", &S::app_title, "human-readable app title")
      .template Field<std::string>("operation", &S::operation,
                                   "one of: resume, pause, keep_running")
      .template Optional<Days>("weekDays", &S::week_days,
                               "weekdays for timed tasks, 0=Sunday through 6=Saturday")
      .template Optional<std::int64_t>("hour", &S::hour, "hour for timed tasks, 0-23")
      .template Optional<std::int64_t>("minute", &S::minute, "minute for timed tasks, 0-59")
      .template Optional<std::int64_t>("checkIntervalMinutes", &S::check_interval_minutes,
                                       "keep_running check interval, 1-1440 minutes");
}

const Record<scheduleInfo>& scheduleInfoRecord() {
  static const auto r = Record<scheduleInfo>()
                            .Field("id", &scheduleInfo::id)
                            .Field("name", &scheduleInfo::name)
                            .Field("appId", &scheduleInfo::app_id)
                            .Field("appTitle", &scheduleInfo::app_title)
                            .Field("operation", &scheduleInfo::operation)
                            .Field("weekDays", &scheduleInfo::week_days)
                            .Field("hour", &scheduleInfo::hour)
                            .Field("minute", &scheduleInfo::minute)
                            .Field("checkIntervalMinutes", &scheduleInfo::check_interval_minutes)
                            .Field("enabled", &scheduleInfo::enabled)
                            .Field("creator", &scheduleInfo::creator)
                            .Field("createdAt", &scheduleInfo::created_at)
                            .Field("updatedAt", &scheduleInfo::updated_at);
  return r;
}

const Record<appInfo>& appInfoRecord() {
  static const auto r =
      Record<appInfo>()
          .Field("appId", &appInfo::app_id, "LazyCat application package ID")
          .Field("title", &appInfo::title, "display title")
          .Optional("icon", &appInfo::icon, "icon URL")
          .Optional("version", &appInfo::version, "installed version")
          .Field("status", &appInfo::status, "install status")
          .Field("instanceStatus", &appInfo::instance_status, "runtime instance status")
          .Field("multiInstance", &appInfo::multi_instance, "whether this is a multi-instance app");
  return r;
}

const Record<scheduleOutputWrapper>& scheduleOutputWrapperRecord() {
  static const auto r = Record<scheduleOutputWrapper>().Field(
      "schedule", &scheduleOutputWrapper::schedule, scheduleInfoRecord());
  return r;
}

const Record<idInput>& idInputRecord() {
  static const auto r = Record<idInput>().Field("id", &idInput::id, "schedule UUID");
  return r;
}

const Record<appOperationInput>& appOperationInputRecord() {
  static const auto r = Record<appOperationInput>().Field("appId", &appOperationInput::app_id,
                                                          "LazyCat app package ID");
  return r;
}

const Record<appOperationOutput>& appOperationOutputRecord() {
  static const auto r = Record<appOperationOutput>()
                            .Field("appId", &appOperationOutput::app_id)
                            .Field("message", &appOperationOutput::message);
  return r;
}

// The tools' own texts for the schedule checks of the use cases.
const char* FaultText(biz::ScheduleFault fault) {
  switch (fault) {
    case biz::ScheduleFault::kMissingRequired:
      return "name, appId, and operation are required";
    case biz::ScheduleFault::kNoWeekday:
      return "at least one weekday is required";
    case biz::ScheduleFault::kWeekdayOutOfRange:
      return "weekDays values must be between 0 and 6";
    case biz::ScheduleFault::kHourOutOfRange:
      return "hour must be between 0 and 23";
    case biz::ScheduleFault::kMinuteOutOfRange:
      return "minute must be between 0 and 59";
    case biz::ScheduleFault::kIntervalOutOfRange:
      return "checkIntervalMinutes must be between 1 and 1440";
    case biz::ScheduleFault::kUnknownOperation:
      return "operation must be 'resume', 'pause', or 'keep_running'";
  }
  return "operation must be 'resume', 'pause', or 'keep_running'";
}

}  // namespace

core::Result<biz::ScheduleFields> NormalizeScheduleInput(biz::ScheduleFields fields) {
  // The required texts come first, so a missing appId is reported as such
  // rather than copied into the title.
  if (fields.name.empty() || fields.app_id.empty() || fields.operation.empty()) {
    return core::Fail(FaultText(biz::ScheduleFault::kMissingRequired));
  }
  if (fields.app_title.empty()) fields.app_title = fields.app_id;
  if (auto fault = biz::NormalizeSchedule(fields, biz::WeekdayValues::kChecked)) {
    return core::Fail(FaultText(*fault));
  }
  return fields;
}

namespace {

// A stored schedule as the tools show it; takes over the record's texts.
scheduleInfo scheduleOutput(ent::Schedule s) {
  scheduleInfo out;
  out.id = s.ID.String();
  out.name = std::move(s.Name);
  out.app_id = std::move(s.AppID);
  out.app_title = std::move(s.AppTitle);
  out.operation = s.Operation.String();
  if (s.WeekDays) out.week_days = std::move(*s.WeekDays);
  out.hour = s.Hour;
  out.minute = s.Minute;
  out.check_interval_minutes = s.CheckIntervalMinutes;
  out.enabled = s.Enabled;
  out.creator = std::move(s.Creator);
  out.created_at = s.CreatedAt.RFC3339Nano();
  out.updated_at = s.UpdatedAt.RFC3339Nano();
  return out;
}

bool isAdmin(const Principal& p) { return p.role == biz::kRoleAdmin; }

core::Error Wrap(std::string_view prefix, const core::Error& cause) {
  return core::Error::WithPrefix(prefix, cause);
}

// The common start of update, enable and delete: the id, the stored
// schedule and the owner-or-admin rule, in that order.
struct target {
  Principal caller;
  core::UUID id;
  ent::Schedule schedule;
};

core::Result<target> loadForChange(const ToolHost& s, const core::Context& ctx,
                                   const std::string& id_text) {
  auto caller = PrincipalFromContext(ctx);
  if (!caller) return core::Fail(caller.error());
  auto id = core::UUID::Parse(id_text);
  if (!id) return core::Fail("invalid schedule id");
  auto schedule = s.use_case->GetSchedule(ctx, *id);
  if (!schedule) return core::Fail(Wrap("schedule not found: ", schedule.error()));
  if (!biz::UseCase::IsOwnerOrAdmin(schedule->Creator, caller->user_id, caller->role)) {
    return core::Fail("permission denied");
  }
  return target{std::move(*caller), *id, std::move(*schedule)};
}

core::Result<listAppsOutput> listApps(const ToolHost& s, const core::Context& ctx) {
  auto caller = PrincipalFromContext(ctx);
  if (!caller) return core::Fail(caller.error());
  auto platform = LazycatSDKContext(ctx, *caller, biz::kListAppsTimeout, s.platform);
  if (!platform) return core::Fail(Wrap("connect LazyCat gateway: ", platform.error()));
  auto apps = platform->QueryApplication();
  if (!apps) return core::Fail(Wrap("query applications: ", apps.error()));
  listAppsOutput out;
  for (const lzcapi::AppInfo& app : *apps) {
    if (biz::ListingOf(app) != biz::AppListing::kListed) continue;
    out.apps.push_back(appInfo{.app_id = app.appid,
                               .title = app.title.value_or(app.appid),
                               .icon = app.icon.value_or(""),
                               .version = app.version.value_or(""),
                               .status = lzcapi::AppStatusName(app.status),
                               .instance_status = lzcapi::InstanceStatusName(app.instance_status),
                               .multi_instance = app.multi_instance});
  }
  return out;
}

// The encoded results of list_schedules, one per caller filter: every
// user's schedules (an admin asking for all), or one user's own.
using ListCache = biz::GenerationCache<std::string>;

core::Result<mcp::EncodedResult> listSchedules(const ToolHost& s, const core::Context& ctx,
                                               const listSchedulesInput& in,
                                               const mcp::Record<schedulesOutput>& output,
                                               ListCache& cache) {
  auto caller = PrincipalFromContext(ctx);
  if (!caller) return core::Fail(caller.error());
  const bool all = in.include_all && isAdmin(*caller);
  const std::string key = all ? "all" : "user:" + caller->user_id;
  // Taken before the rows are read, so that a write landing meanwhile makes
  // the next call encode afresh.
  const std::uint64_t generation = s.use_case->Generation();
  if (auto kept = cache.Find(key, generation)) return mcp::EncodedResult(std::move(kept));

  auto schedules =
      all ? s.use_case->ListSchedules(ctx) : s.use_case->ListSchedulesByUser(ctx, caller->user_id);
  if (!schedules) return core::Fail(Wrap("list schedules: ", schedules.error()));
  schedulesOutput out;
  out.schedules.reserve(schedules->size());
  for (ent::Schedule& schedule : *schedules) {
    out.schedules.push_back(scheduleOutput(std::move(schedule)));
  }
  mcp::EncodedResult result = mcp::EncodedResult::Of(output, out);
  cache.Keep(key, generation, result.Text(), result.Text()->size());
  return result;
}

core::Result<scheduleOutputWrapper> createSchedule(const ToolHost& s, const core::Context& ctx,
                                                   const scheduleInput& in) {
  auto caller = PrincipalFromContext(ctx);
  if (!caller) return core::Fail(caller.error());
  auto fields = NormalizeScheduleInput(in);
  if (!fields) return core::Fail(fields.error());
  auto created = s.use_case->CreateSchedule(
      ctx, fields->name, fields->app_id, fields->app_title, fields->operation, caller->user_id,
      fields->week_days, fields->hour, fields->minute, fields->check_interval_minutes);
  if (!created) return core::Fail(Wrap("create schedule: ", created.error()));
  return scheduleOutputWrapper{scheduleOutput(std::move(*created))};
}

core::Result<scheduleOutputWrapper> updateSchedule(const ToolHost& s, const core::Context& ctx,
                                                   const updateScheduleInput& in) {
  auto t = loadForChange(s, ctx, in.id);
  if (!t) return core::Fail(t.error());
  auto fields = NormalizeScheduleInput(in);
  if (!fields) return core::Fail(fields.error());
  auto updated = s.use_case->UpdateSchedule(
      ctx, t->id, fields->name, fields->app_id, fields->app_title, fields->operation,
      fields->week_days, fields->hour, fields->minute, fields->check_interval_minutes, in.enabled);
  if (!updated) return core::Fail(Wrap("update schedule: ", updated.error()));
  return scheduleOutputWrapper{scheduleOutput(std::move(*updated))};
}

core::Result<scheduleOutputWrapper> setScheduleEnabled(const ToolHost& s, const core::Context& ctx,
                                                       const setScheduleEnabledInput& in) {
  auto t = loadForChange(s, ctx, in.id);
  if (!t) return core::Fail(t.error());
  auto toggled = s.use_case->ToggleSchedule(ctx, t->id, in.enabled);
  if (!toggled) return core::Fail(Wrap("set schedule enabled: ", toggled.error()));
  return scheduleOutputWrapper{scheduleOutput(std::move(*toggled))};
}

core::Result<deleteScheduleOutput> deleteSchedule(const ToolHost& s, const core::Context& ctx,
                                                  const idInput& in) {
  auto t = loadForChange(s, ctx, in.id);
  if (!t) return core::Fail(t.error());
  if (auto deleted = s.use_case->DeleteSchedule(ctx, t->id); !deleted) {
    return core::Fail(Wrap("delete schedule: ", deleted.error()));
  }
  return deleteScheduleOutput{.deleted = true, .id = t->id.String()};
}

core::Result<appOperationOutput> actOnApp(const ToolHost& s, const core::Context& ctx,
                                          const appOperationInput& in, bool resume) {
  auto caller = PrincipalFromContext(ctx);
  if (!caller) return core::Fail(caller.error());
  if (in.app_id.empty()) return core::Fail("appId is required");
  auto platform = LazycatSDKContext(ctx, *caller, biz::kAppActionTimeout, s.platform);
  if (!platform) return core::Fail(Wrap("connect LazyCat gateway: ", platform.error()));
  auto done = resume ? platform->Resume(in.app_id) : platform->Pause(in.app_id);
  if (!done) return core::Fail(Wrap(resume ? "resume app: " : "pause app: ", done.error()));
  return appOperationOutput{
      .app_id = in.app_id,
      .message = resume ? "Application resume requested" : "Application pause requested"};
}

// The tool listing the applications that schedules and operations can name.
void AddListAppsTool(mcp::Server& m, const std::shared_ptr<const ToolHost>& s) {
  static const auto list_apps_in = Record<listAppsInput>();
  static const auto list_apps_out = Record<listAppsOutput>().Field(
      "apps", &listAppsOutput::apps, appInfoRecord(), "installed non-built-in apps");

  m.AddTool<listAppsInput, listAppsOutput>(
      {.name = "list_apps",
       .title = "List LazyCat apps",
       .description = "List installed non-built-in LazyCat apps that can be scheduled or operated.",
       .annotations = {.read_only_hint = true, .open_world_hint = true}},
      list_apps_in, list_apps_out,
      [s](const core::Context& ctx, const listAppsInput&) { return listApps(*s, ctx); });
}

// The tools over schedules: listing, creating, updating, enabling, deleting.
void AddScheduleTools(mcp::Server& m, const std::shared_ptr<const ToolHost>& s) {
  static const auto list_schedules_in =
      Record<listSchedulesInput>().Optional("includeAll", &listSchedulesInput::include_all,
                                            "admin tokens only: include schedules from every user");
  static const auto schedules_out = Record<schedulesOutput>().Field(
      "schedules", &schedulesOutput::schedules, scheduleInfoRecord());
  static const auto schedule_in = WithScheduleFields(Record<scheduleInput>());
  static const auto update_in =
      WithScheduleFields(
          Record<updateScheduleInput>().Field("id", &updateScheduleInput::id, "schedule UUID"))
          .Field("enabled", &updateScheduleInput::enabled, "whether the schedule is enabled");
  static const auto set_enabled_in =
      Record<setScheduleEnabledInput>()
          .Field("id", &setScheduleEnabledInput::id, "schedule UUID")
          .Field("enabled", &setScheduleEnabledInput::enabled, "desired enabled state");
  static const auto delete_out = Record<deleteScheduleOutput>()
                                     .Field("deleted", &deleteScheduleOutput::deleted)
                                     .Field("id", &deleteScheduleOutput::id);

  // Bounded: a few hundred callers' lists, 8 MiB in all.
  auto lists = std::make_shared<ListCache>(256, 8u << 20);
  m.AddEncodedTool<listSchedulesInput, schedulesOutput>(
      {.name = "list_schedules",
       .title = "List schedules",
       .description = "List app automation schedules visible to the authenticated user.",
       .annotations = {.read_only_hint = true, .open_world_hint = false}},
      list_schedules_in, schedules_out,
      [s, lists](const core::Context& ctx, const listSchedulesInput& in) {
        return listSchedules(*s, ctx, in, schedules_out, *lists);
      });
  m.AddTool<scheduleInput, scheduleOutputWrapper>(
      {.name = "create_schedule",
       .title = "Create schedule",
       .description = "Create a resume, pause, or keep-running schedule for an app.",
       .annotations = {.destructive_hint = false, .open_world_hint = false}},
      schedule_in, scheduleOutputWrapperRecord(),
      [s](const core::Context& ctx, const scheduleInput& in) {
        return createSchedule(*s, ctx, in);
      });
  m.AddTool<updateScheduleInput, scheduleOutputWrapper>(
      {.name = "update_schedule",
       .title = "Update schedule",
       .description = "Replace the editable fields of an existing schedule.",
       .annotations = {.destructive_hint = true, .open_world_hint = false}},
      update_in, scheduleOutputWrapperRecord(),
      [s](const core::Context& ctx, const updateScheduleInput& in) {
        return updateSchedule(*s, ctx, in);
      });
  m.AddTool<setScheduleEnabledInput, scheduleOutputWrapper>(
      {.name = "set_schedule_enabled",
       .title = "Enable or disable schedule",
       .description = "Set whether a schedule is enabled.",
       .annotations = {.destructive_hint = true,
                       .idempotent_hint = true,
                       .open_world_hint = false}},
      set_enabled_in, scheduleOutputWrapperRecord(),
      [s](const core::Context& ctx, const setScheduleEnabledInput& in) {
        return setScheduleEnabled(*s, ctx, in);
      });
  m.AddTool<idInput, deleteScheduleOutput>(
      {.name = "delete_schedule",
       .title = "Delete schedule",
       .description = "Delete an existing schedule owned by the token user, or any schedule for "
                      "admin tokens.",
       .annotations = {.destructive_hint = true, .open_world_hint = false}},
      idInputRecord(), delete_out,
      [s](const core::Context& ctx, const idInput& in) { return deleteSchedule(*s, ctx, in); });
}

// The tools acting on an application as the caller: resume and pause.
void AddAppOperationTools(mcp::Server& m, const std::shared_ptr<const ToolHost>& s) {
  m.AddTool<appOperationInput, appOperationOutput>(
      {.name = "resume_app",
       .title = "Resume app",
       .description = "Resume an installed LazyCat app for the authenticated user.",
       .annotations = {.destructive_hint = false, .open_world_hint = true}},
      appOperationInputRecord(), appOperationOutputRecord(),
      [s](const core::Context& ctx, const appOperationInput& in) {
        return actOnApp(*s, ctx, in, true);
      });
  m.AddTool<appOperationInput, appOperationOutput>(
      {.name = "pause_app",
       .title = "Pause app",
       .description = "Pause an installed LazyCat app for the authenticated user.",
       .annotations = {.destructive_hint = true, .open_world_hint = true}},
      appOperationInputRecord(), appOperationOutputRecord(),
      [s](const core::Context& ctx, const appOperationInput& in) {
        return actOnApp(*s, ctx, in, false);
      });
}

}  // namespace

std::shared_ptr<mcp::Server> NewMCPServer(std::shared_ptr<const ToolHost> s) {
  auto m = std::make_shared<mcp::Server>(
      mcp::Implementation{.name = "velkor", .title = "Velkor", .version = version::Get().Version},
      mcp::ServerOptions{.instructions = "Manage LazyCat app schedules. Mutating tools operate as "
                                         "the authenticated LazyCat user."});
  // Listed in this order by tools/list.
  AddListAppsTool(*m, s);
  AddScheduleTools(*m, s);
  AddAppOperationTools(*m, s);
  return m;
}

}  // namespace velkor::mcpserver::internal
