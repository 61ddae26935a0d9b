/*
 * Defines the eight MCP tools over schedules and LazyCat apps and registers them on a new server.
 * Each tool's JSON input and output are described by an mcp::Record table of names, descriptions
 * and optional flags. Each handler first takes the caller from the call context, then either calls
 * the use cases or opens a platform operation as that caller through LazycatSDKContext. Update,
 * enable and delete share LoadForChange (id, stored schedule, owner-or-admin), and create and
 * update share NormalizeScheduleInput. list_schedules keeps its encoded replies in a cache keyed
 * by caller filter and the use cases' write generation.
 */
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

// list_apps takes no arguments; the empty record gives it an input schema with no fields.
struct ListAppsInput {};

// includeAll is an Optional field, so an absent argument leaves this default of false.
struct ListSchedulesInput {
  bool include_all = false;
};

// The input of create: the use cases' own schedule fields.
using ScheduleInput = biz::ScheduleFields;

// The schedule fields of create, between the id and the enabled state.
struct UpdateScheduleInput : ScheduleInput {
  // Deriving from ScheduleInput lets WithScheduleFields bind the same member pointers here, and
  // lets UpdateSchedule pass the whole input to NormalizeScheduleInput, which takes only the base
  // part by value.
  std::string id;
  bool enabled = false;
};

struct SetScheduleEnabledInput {
  std::string id;
  bool enabled = false;
};

struct IDInput {
  std::string id;
};

struct AppOperationInput {
  std::string app_id;
};

// One app as list_apps shows it; ListApps sets icon and version to "" when the platform gives
// none.
struct ListedApp {
  std::string app_id;
  std::string title;
  std::string icon;
  std::string version;
  std::string status;
  std::string instance_status;
  bool multi_instance = false;
};

struct ListAppsOutput {
  std::vector<ListedApp> apps;
};

// A stored schedule in JSON-ready form: the id as UUID text, the operation by name, and both times
// as RFC 3339 text with nanoseconds.
struct ScheduleInfo {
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

struct SchedulesOutput {
  std::vector<ScheduleInfo> schedules;
};

// Puts a schedule under a "schedule" key in the create, update and enable replies.
struct ScheduleOutputWrapper {
  ScheduleInfo schedule;
};

struct DeleteScheduleOutput {
  bool deleted = false;
  std::string id;
};

struct AppOperationOutput {
  std::string app_id;
  std::string message;
};

// The eight schedule fields of create and update, in their order (T is
// ScheduleInput or derives from it).
template <class T>
Record<T> WithScheduleFields(Record<T> r) {
  using S = ScheduleInput;
  using Days = std::vector<std::int64_t>;
  // The template keyword is needed because Record<T> depends on T. Name, appId and operation are
  // Field, the rest Optional, so an absent appTitle reaches NormalizeScheduleInput empty and
  // becomes the app id there.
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

// Built once, on first use, as a function-local static (initialisation is thread-safe in C++11).
// It is shared by every record that nests a schedule; its fields carry no descriptions.
const Record<ScheduleInfo>& ScheduleInfoRecord() {
  static const auto r = Record<ScheduleInfo>()
                            .Field("id", &ScheduleInfo::id)
                            .Field("name", &ScheduleInfo::name)
                            .Field("appId", &ScheduleInfo::app_id)
                            .Field("appTitle", &ScheduleInfo::app_title)
                            .Field("operation", &ScheduleInfo::operation)
                            .Field("weekDays", &ScheduleInfo::week_days)
                            .Field("hour", &ScheduleInfo::hour)
                            .Field("minute", &ScheduleInfo::minute)
                            .Field("checkIntervalMinutes", &ScheduleInfo::check_interval_minutes)
                            .Field("enabled", &ScheduleInfo::enabled)
                            .Field("creator", &ScheduleInfo::creator)
                            .Field("createdAt", &ScheduleInfo::created_at)
                            .Field("updatedAt", &ScheduleInfo::updated_at);
  return r;
}

const Record<ListedApp>& ListedAppRecord() {
  static const auto r =
      Record<ListedApp>()
          .Field("appId", &ListedApp::app_id, "LazyCat application package ID")
          .Field("title", &ListedApp::title, "display title")
          .Optional("icon", &ListedApp::icon, "icon URL")
          .Optional("version", &ListedApp::version, "installed version")
          .Field("status", &ListedApp::status, "install status")
          .Field("instanceStatus", &ListedApp::instance_status, "runtime instance status")
          .Field("multiInstance", &ListedApp::multi_instance,
                 "whether this is a multi-instance app");
  return r;
}

// Reuses ScheduleInfoRecord for the nested "schedule" object, so all three single-schedule replies
// have the same shape.
const Record<ScheduleOutputWrapper>& ScheduleOutputWrapperRecord() {
  static const auto r = Record<ScheduleOutputWrapper>().Field(
      "schedule", &ScheduleOutputWrapper::schedule, ScheduleInfoRecord());
  return r;
}

const Record<IDInput>& IDInputRecord() {
  static const auto r = Record<IDInput>().Field("id", &IDInput::id, "schedule UUID");
  return r;
}

const Record<AppOperationInput>& AppOperationInputRecord() {
  static const auto r = Record<AppOperationInput>().Field("appId", &AppOperationInput::app_id,
                                                          "LazyCat app package ID");
  return r;
}

const Record<AppOperationOutput>& AppOperationOutputRecord() {
  static const auto r = Record<AppOperationOutput>()
                            .Field("appId", &AppOperationOutput::app_id)
                            .Field("message", &AppOperationOutput::message);
  return r;
}

// The tools' own texts for the schedule checks of the use cases.
const char* FaultText(biz::ScheduleFault fault) {
  // The switch names every enumerator, and each maps to one tool error text that the tests compare
  // word for word.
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
  // Reached only for a value that is none of the enumerators, which falls back to the operation
  // text.
  return "operation must be 'resume', 'pause', or 'keep_running'";
}

}  // namespace

core::Result<biz::ScheduleFields> NormalizeScheduleInput(biz::ScheduleFields fields) {
  // The required texts come first, so a missing appId is reported as such
  // rather than copied into the title.
  if (fields.name.empty() || fields.app_id.empty() || fields.operation.empty()) {
    return core::Fail(FaultText(biz::ScheduleFault::kMissingRequired));
  }
  // For example, appId "app" with no title gives the title "app". An empty appId was already
  // refused above, so the title is never set to empty this way.
  if (fields.app_title.empty()) fields.app_title = fields.app_id;
  // With kChecked, weekday values are range-checked, so {1, 7} gives kWeekdayOutOfRange. As the
  // tests show, these rules also rewrite fields: keep_running clears the weekdays and zeroes hour
  // and minute, and both operations tested get an interval of 5.
  if (auto fault = biz::NormalizeSchedule(fields, biz::WeekdayValues::kChecked)) {
    return core::Fail(FaultText(*fault));
  }
  return fields;
}

namespace {

// A stored schedule as the tools show it; takes over the record's texts.
ScheduleInfo ScheduleOutput(ent::Schedule s) {
  // Takes the schedule by value so its texts are moved, not copied; an absent WeekDays leaves an
  // empty list.
  ScheduleInfo out;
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

// Only an exact match with the admin role constant counts; any other role, including an empty one,
// is a plain user.
bool IsAdmin(const Principal& p) { return p.role == biz::kRoleAdmin; }

core::Error Wrap(std::string_view prefix, const core::Error& cause) {
  // Puts the tool's step in front of the cause's message, e.g. "schedule not found: " followed by
  // the store's error.
  return core::Error::WithPrefix(prefix, cause);
}

// The common start of update, enable and delete: the id, the stored
// schedule and the owner-or-admin rule, in that order.
struct Target {
  // The caller, the parsed id that later store calls use, and the stored schedule as loaded.
  Principal caller;
  core::UUID id;
  ent::Schedule schedule;
};

// The order fixes which error a bad call gets. A call without a caller fails with "missing MCP
// identity" before the id is read. A malformed id fails before any store read. A missing schedule
// is reported as not found before ownership is considered.
core::Result<Target> LoadForChange(const ToolHost& s, const core::Context& ctx,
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
  return Target{std::move(*caller), *id, std::move(*schedule)};
}

// Connects as the caller within the list-apps timeout and keeps only apps the use cases class as
// listed. A missing title becomes the app id, and a missing icon or version becomes "".
core::Result<ListAppsOutput> ListApps(const ToolHost& s, const core::Context& ctx) {
  auto caller = PrincipalFromContext(ctx);
  if (!caller) return core::Fail(caller.error());
  // The operation ends on every return path below; destroying it closes the connection and
  // releases its context.
  auto platform = LazycatSDKContext(ctx, *caller, biz::kListAppsTimeout, s.platform);
  if (!platform) return core::Fail(Wrap("connect LazyCat gateway: ", platform.error()));
  auto apps = platform->QueryApplication();
  if (!apps) return core::Fail(Wrap("query applications: ", apps.error()));
  ListAppsOutput out;
  for (const lzcapi::AppInfo& app : *apps) {
    if (biz::ListingOf(app) != biz::AppListing::kListed) continue;
    out.apps.push_back(ListedApp{.app_id = app.appid,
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

core::Result<mcp::EncodedResult> ListSchedules(const ToolHost& s, const core::Context& ctx,
                                               const ListSchedulesInput& in,
                                               const mcp::Record<SchedulesOutput>& output,
                                               ListCache& cache) {
  auto caller = PrincipalFromContext(ctx);
  if (!caller) return core::Fail(caller.error());
  // A non-admin's includeAll is ignored: ann asking for all gets key "user:ann", as she would
  // without it, while an admin asking for all gets "all".
  const bool all = in.include_all && IsAdmin(*caller);
  const std::string key = all ? "all" : "user:" + caller->user_id;
  // Taken before the rows are read, so that a write landing meanwhile makes
  // the next call encode afresh.
  const std::uint64_t generation = s.use_case->Generation();
  // A hit returns the bytes kept for this key at the current generation, with no store read and no
  // encoding.
  if (auto kept = cache.Find(key, generation)) return mcp::EncodedResult(std::move(kept));
  // On the I/O-thread try, a cache miss must not read the store. WantsWorker marks the call to run
  // again on a worker, where the same check returns false and the rows are read.
  if (WantsWorker(ctx)) return core::Fail("list schedules: read on a worker");

  // Admins asking for all read every user's schedules; everyone else reads only the rows they
  // created.
  auto schedules =
      all ? s.use_case->ListSchedules(ctx) : s.use_case->ListSchedulesByUser(ctx, caller->user_id);
  if (!schedules) return core::Fail(Wrap("list schedules: ", schedules.error()));
  SchedulesOutput out;
  out.schedules.reserve(schedules->size());
  for (ent::Schedule& schedule : *schedules) {
    out.schedules.push_back(ScheduleOutput(std::move(schedule)));
  }
  // Encoded once; the same text is both the reply and the kept entry, which is sized by its byte
  // length.
  mcp::EncodedResult result = mcp::EncodedResult::Of(output, out);
  // Kept under the generation read before the rows. If a write landed in between, the current
  // generation is already higher, so this entry is never found.
  cache.Keep(key, generation, result.Text(), result.Text()->size());
  return result;
}

// Normalisation runs before any store call; the creator is always the caller's user id, never a
// value from the input.
core::Result<ScheduleOutputWrapper> CreateSchedule(const ToolHost& s, const core::Context& ctx,
                                                   const ScheduleInput& in) {
  auto caller = PrincipalFromContext(ctx);
  if (!caller) return core::Fail(caller.error());
  auto fields = NormalizeScheduleInput(in);
  if (!fields) return core::Fail(fields.error());
  auto created = s.use_case->CreateSchedule(
      ctx, fields->name, fields->app_id, fields->app_title, fields->operation, caller->user_id,
      fields->week_days, fields->hour, fields->minute, fields->check_interval_minutes);
  if (!created) return core::Fail(Wrap("create schedule: ", created.error()));
  return ScheduleOutputWrapper{ScheduleOutput(std::move(*created))};
}

// Loads and authorises before normalising, so an unknown id or a non-owner fails even when the
// fields are also bad. The enabled flag is passed with the fields, so every update also sets the
// enabled state.
core::Result<ScheduleOutputWrapper> UpdateSchedule(const ToolHost& s, const core::Context& ctx,
                                                   const UpdateScheduleInput& in) {
  auto t = LoadForChange(s, ctx, in.id);
  if (!t) return core::Fail(t.error());
  auto fields = NormalizeScheduleInput(in);
  if (!fields) return core::Fail(fields.error());
  auto updated = s.use_case->UpdateSchedule(
      ctx, t->id, fields->name, fields->app_id, fields->app_title, fields->operation,
      fields->week_days, fields->hour, fields->minute, fields->check_interval_minutes, in.enabled);
  if (!updated) return core::Fail(Wrap("update schedule: ", updated.error()));
  return ScheduleOutputWrapper{ScheduleOutput(std::move(*updated))};
}

core::Result<ScheduleOutputWrapper> SetScheduleEnabled(const ToolHost& s, const core::Context& ctx,
                                                       const SetScheduleEnabledInput& in) {
  // Shares the load and owner-or-admin check with update and delete, then changes only the enabled
  // state.
  auto t = LoadForChange(s, ctx, in.id);
  if (!t) return core::Fail(t.error());
  auto toggled = s.use_case->ToggleSchedule(ctx, t->id, in.enabled);
  if (!toggled) return core::Fail(Wrap("set schedule enabled: ", toggled.error()));
  return ScheduleOutputWrapper{ScheduleOutput(std::move(*toggled))};
}

core::Result<DeleteScheduleOutput> DeleteSchedule(const ToolHost& s, const core::Context& ctx,
                                                  const IDInput& in) {
  auto t = LoadForChange(s, ctx, in.id);
  if (!t) return core::Fail(t.error());
  // The reply echoes the id in its canonical UUID text, not as the caller typed it.
  if (auto deleted = s.use_case->DeleteSchedule(ctx, t->id); !deleted) {
    return core::Fail(Wrap("delete schedule: ", deleted.error()));
  }
  return DeleteScheduleOutput{.deleted = true, .id = t->id.String()};
}

// The resume flag picks the platform call, the error prefix and the reply text. An empty appId
// fails before any connection is opened.
core::Result<AppOperationOutput> ActOnApp(const ToolHost& s, const core::Context& ctx,
                                          const AppOperationInput& in, bool resume) {
  auto caller = PrincipalFromContext(ctx);
  if (!caller) return core::Fail(caller.error());
  if (in.app_id.empty()) return core::Fail("appId is required");
  auto platform = LazycatSDKContext(ctx, *caller, biz::kAppActionTimeout, s.platform);
  if (!platform) return core::Fail(Wrap("connect LazyCat gateway: ", platform.error()));
  auto done = resume ? platform->Resume(in.app_id) : platform->Pause(in.app_id);
  if (!done) return core::Fail(Wrap(resume ? "resume app: " : "pause app: ", done.error()));
  return AppOperationOutput{
      .app_id = in.app_id,
      .message = resume ? "Application resume requested" : "Application pause requested"};
}

// The tool listing the applications that schedules and operations can name.
void AddListAppsTool(mcp::Server& m, const std::shared_ptr<const ToolHost>& s) {
  // These static records are built once per process and shared by every server NewMCPServer makes.
  static const auto list_apps_in = Record<ListAppsInput>();
  static const auto list_apps_out = Record<ListAppsOutput>().Field(
      "apps", &ListAppsOutput::apps, ListedAppRecord(), "installed non-built-in apps");

  m.AddTool<ListAppsInput, ListAppsOutput>(
      {.name = "list_apps",
       .title = "List LazyCat apps",
       .description = "List installed non-built-in LazyCat apps that can be scheduled or operated.",
       .annotations = {.read_only_hint = true, .open_world_hint = true}},
      list_apps_in, list_apps_out,
      [s](const core::Context& ctx, const ListAppsInput&) { return ListApps(*s, ctx); });
}

// The tools over schedules: listing, creating, updating, enabling, deleting.
void AddScheduleTools(mcp::Server& m, const std::shared_ptr<const ToolHost>& s) {
  static const auto list_schedules_in =
      Record<ListSchedulesInput>().Optional("includeAll", &ListSchedulesInput::include_all,
                                            "admin tokens only: include schedules from every user");
  static const auto schedules_out = Record<SchedulesOutput>().Field(
      "schedules", &SchedulesOutput::schedules, ScheduleInfoRecord());
  static const auto schedule_in = WithScheduleFields(Record<ScheduleInput>());
  // The update input is the create fields wrapped by "id" before them and "enabled" after them.
  static const auto update_in =
      WithScheduleFields(
          Record<UpdateScheduleInput>().Field("id", &UpdateScheduleInput::id, "schedule UUID"))
          .Field("enabled", &UpdateScheduleInput::enabled, "whether the schedule is enabled");
  static const auto set_enabled_in =
      Record<SetScheduleEnabledInput>()
          .Field("id", &SetScheduleEnabledInput::id, "schedule UUID")
          .Field("enabled", &SetScheduleEnabledInput::enabled, "desired enabled state");
  static const auto delete_out = Record<DeleteScheduleOutput>()
                                     .Field("deleted", &DeleteScheduleOutput::deleted)
                                     .Field("id", &DeleteScheduleOutput::id);

  // Bounded: a few hundred callers' lists, 8 MiB in all.
  auto lists = std::make_shared<ListCache>(256, 8u << 20);
  // An encoded tool returns a ready EncodedResult instead of a struct, which is what lets
  // ListSchedules answer with kept bytes.
  m.AddEncodedTool<ListSchedulesInput, SchedulesOutput>(
      {.name = "list_schedules",
       .title = "List schedules",
       .description = "List app automation schedules visible to the authenticated user.",
       .annotations = {.read_only_hint = true, .open_world_hint = false}},
      list_schedules_in, schedules_out,
      [s, lists](const core::Context& ctx, const ListSchedulesInput& in) {
        return ListSchedules(*s, ctx, in, schedules_out, *lists);
      });
  m.AddTool<ScheduleInput, ScheduleOutputWrapper>(
      {.name = "create_schedule",
       .title = "Create schedule",
       .description = "Create a resume, pause, or keep-running schedule for an app.",
       .annotations = {.destructive_hint = false, .open_world_hint = false}},
      schedule_in, ScheduleOutputWrapperRecord(),
      [s](const core::Context& ctx, const ScheduleInput& in) {
        return CreateSchedule(*s, ctx, in);
      });
  m.AddTool<UpdateScheduleInput, ScheduleOutputWrapper>(
      {.name = "update_schedule",
       .title = "Update schedule",
       .description = "Replace the editable fields of an existing schedule.",
       .annotations = {.destructive_hint = true, .open_world_hint = false}},
      update_in, ScheduleOutputWrapperRecord(),
      [s](const core::Context& ctx, const UpdateScheduleInput& in) {
        return UpdateSchedule(*s, ctx, in);
      });
  m.AddTool<SetScheduleEnabledInput, ScheduleOutputWrapper>(
      {.name = "set_schedule_enabled",
       .title = "Enable or disable schedule",
       .description = "Set whether a schedule is enabled.",
       .annotations = {.destructive_hint = true,
                       .idempotent_hint = true,
                       .open_world_hint = false}},
      set_enabled_in, ScheduleOutputWrapperRecord(),
      [s](const core::Context& ctx, const SetScheduleEnabledInput& in) {
        return SetScheduleEnabled(*s, ctx, in);
      });
  m.AddTool<IDInput, DeleteScheduleOutput>(
      {.name = "delete_schedule",
       .title = "Delete schedule",
       .description = "Delete an existing schedule owned by the token user, or any schedule for "
                      "admin tokens.",
       .annotations = {.destructive_hint = true, .open_world_hint = false}},
      IDInputRecord(), delete_out,
      [s](const core::Context& ctx, const IDInput& in) { return DeleteSchedule(*s, ctx, in); });
}

// The tools acting on an application as the caller: resume and pause.
void AddAppOperationTools(mcp::Server& m, const std::shared_ptr<const ToolHost>& s) {
  // Resume is marked non-destructive and pause destructive; both are open-world because they act
  // on the platform.
  m.AddTool<AppOperationInput, AppOperationOutput>(
      {.name = "resume_app",
       .title = "Resume app",
       .description = "Resume an installed LazyCat app for the authenticated user.",
       .annotations = {.destructive_hint = false, .open_world_hint = true}},
      AppOperationInputRecord(), AppOperationOutputRecord(),
      [s](const core::Context& ctx, const AppOperationInput& in) {
        return ActOnApp(*s, ctx, in, true);
      });
  m.AddTool<AppOperationInput, AppOperationOutput>(
      {.name = "pause_app",
       .title = "Pause app",
       .description = "Pause an installed LazyCat app for the authenticated user.",
       .annotations = {.destructive_hint = true, .open_world_hint = true}},
      AppOperationInputRecord(), AppOperationOutputRecord(),
      [s](const core::Context& ctx, const AppOperationInput& in) {
        return ActOnApp(*s, ctx, in, false);
      });
}

}  // namespace

// Each call builds a separate server with its own list_schedules cache; the one ToolHost is shared
// by all its tools.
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
