// The velkor process: reads the environment, sets up logging, opens the
// store, runs the scheduler and serves HTTP until SIGINT or SIGTERM.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/auth/auth.hpp"
#include "internal/biz/scheduler.hpp"
#include "internal/biz/usecase.hpp"
#include "internal/handlers/routes.hpp"
#include "internal/mcpserver/mcpserver.hpp"
#include "internal/pkg/core/time.hpp"
#include "internal/pkg/memory/memory.hpp"
#include "internal/pkg/zlog/rotating_file.hpp"
#include "internal/pkg/zlog/zlog.hpp"
#include "internal/version/version.hpp"
#include "internal/web/server.hpp"

namespace {

using namespace velkor;

// An empty value counts as unset.
std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Mode 0755 for every directory made (std::filesystem would give 0777 less
// the umask); a failure shows later, when the directory is used.
void MakeDirectories(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  (void)zlog::MakeDirs(dir.string());
}

void LogTimezone() {
  std::string tz = EnvOr("TZ", "not set (using system default)");
  cctz::time_zone zone;
  std::string zone_name;
  if (core::LoadZone(tz, &zone)) {
    zone_name = tz;
  } else {
    zone = core::LocalZone();
    zone_name = core::LocalZoneName();
  }
  zlog::Info()
      .Str("TZ_env", tz)
      .Str("current_time", core::Time::Now().In(zone).RFC3339())
      .Str("timezone", zone_name)
      .Msg("Timezone configuration");
}

// The key that seals the session cookies lives beside the database, so a
// restart keeps sessions; without it (null) the server makes one in memory
// and sessions last as long as the process.
std::shared_ptr<const auth::SessionKey> LoadSessionKey(const std::filesystem::path& path) {
  auto key = auth::SessionKey::LoadOrCreate(path.string());
  if (key) return *key;
  zlog::Warn().Err(key.error()).Msg("Failed to load session key, sessions end with the process");
  return nullptr;
}

// SIGINT and SIGTERM are blocked in every thread and taken by one task with
// sigtimedwait; after the first, later signals stay blocked and so are
// ignored.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The signal task: on the first stop signal it stops the scheduler, then
// the server. While it waits, it hands memory freed after a burst of
// requests back to the system every few seconds. Destroying it ends and
// joins the task, so it must go before the scheduler and the server.
class SignalTask {
 public:
  SignalTask(biz::Scheduler& scheduler, web::Server& server)
      : thread_([this, &scheduler, &server] { Run(scheduler, server); }) {}
  ~SignalTask() {
    // Still waiting (the server ended on its own): a signal of our own,
    // aimed at this thread alone, wakes it without a stop of its own.
    leaving_.store(true);
    (void)pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

 private:
  void Run(biz::Scheduler& scheduler, web::Server& server) {
    const sigset_t set = StopSignals();
    const timespec every{.tv_sec = 10, .tv_nsec = 0};
    while (sigtimedwait(&set, nullptr, &every) < 0) {
      if (errno == EAGAIN) memory::ReturnFree();
    }
    if (leaving_.load()) return;
    zlog::Info().Msg("Shutting down...");
    scheduler.Stop();
    (void)server.Shutdown();
  }

  std::atomic<bool> leaving_{false};
  std::thread thread_;  // last: starts once the flag exists
};

}  // namespace

int main() {
  // Before any thread exists: the allocator's arenas, and the signal mask
  // that every thread inherits.
  memory::Tune();
  sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string log_dir = EnvOr("LOG_DIR", "/lzcapp/var/data/logs");
  MakeDirectories(log_dir);
  zlog::Init(log_dir);

  version::Info info = version::Get();
  zlog::Info()
      .Str("version", info.Version)
      .Str("git_commit", info.GitCommit)
      .Str("build_time", info.BuildTime)
      .Msg("Starting velkor");
  LogTimezone();

  std::string db_path = EnvOr("DB_PATH", "/lzcapp/var/data/velkor.db");
  MakeDirectories(std::filesystem::path(db_path).parent_path());
  auto use_case = biz::NewUseCase(db_path);
  if (!use_case) {
    zlog::Fatal().Err(use_case.error()).Msg("Failed to initialize database");
  }

  std::unique_ptr<biz::Scheduler> scheduler = biz::NewScheduler(*use_case);
  scheduler->Start();

  std::string addr = EnvOr("LISTEN_ADDR", ":8080");
  std::unique_ptr<web::Server> server = web::Server::NewServer(web::ServerDeps{
      .session_key = LoadSessionKey(std::filesystem::path(db_path).parent_path() / "session.key"),
      .mcp_handler = mcpserver::NewRoute(**use_case),
      .register_api =
          [uc = *use_case](httpx::Group& gated) { handlers::RegisterRoutes(gated, *uc); },
  });

  // Everything is torn down here, on this thread, in order: the signal task
  // (after it has stopped what it stops), the scheduler with its execution
  // tasks, the server with its handlers (their requests cancelled), then the
  // store. No task of ours is left when main returns.
  {
    SignalTask signals(*scheduler, *server);
    if (auto served = server->Start(addr); !served) {
      zlog::Info().Msg("Server stopped");
    }
  }
  scheduler->Stop();
  scheduler.reset();
  server.reset();
  (void)(*use_case)->Close();
  return 0;
}
