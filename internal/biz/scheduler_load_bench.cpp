// One scheduler pass in which every schedule is due: N keep-running
// schedules (default 10,000) of paused applications against the fake
// platform, run as its own process so that only the scheduler's threads and
// descriptors are counted here. Reports the pass's wall time (until the last
// execution has ended), the peak threads and descriptors above the idle
// process, and the failed executions.
//
//   scheduler_load_bench <fake-platform binary> [schedules]
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/biz/fixed_clock.hpp"
#include "internal/biz/scheduler.hpp"
#include "internal/biz/usecase.hpp"
#include "internal/pkg/zlog/zlog.hpp"
#include "tools/fake-platform/fake_platform.hpp"

// The child gets this process's environment through posix_spawn.
extern char** environ;

namespace velkor::biz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts a directory's entries that do not start with a dot, which skips . and ..; returns -1 when
// the directory cannot be opened.
int CountEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // opendir's own
}

int Threads() { return CountEntries("/proc/self/task"); }
int Descriptors() { return CountEntries("/proc/self/fd"); }

// The fake platform as a child process; its announce line gives the port.
struct Platform {
  // -1 means there is no child to kill.
  pid_t pid = -1;
  std::string tcp;

  // Terminates and reaps the child on every exit path of Run, including after a failed announce
  // parse.
  ~Platform() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Spawns the binary with an OS-chosen port and stdout on a pipe, reads its first line up to a
// newline and takes the "tcp" field of that JSON. Returns false on pipe or spawn failure, on an
// unparsable line or on a missing field.
bool StartPlatform(const std::string& binary, const fs::path& data, Platform* p) {
  int out[2];
  if (::pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string data_text = data.string();
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()),
                             const_cast<char*>("--port"),
                             const_cast<char*>("0"),
                             const_cast<char*>("--data"),
                             const_cast<char*>(data_text.c_str()),
                             nullptr};
  const int rc = posix_spawn(&p->pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    p->pid = -1;
    return false;
  }
  // The write end was closed above, so the read ends at EOF if the child dies before announcing,
  // instead of blocking.
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  auto hello = nlohmann::json::parse(line, nullptr, false);
  if (hello.is_discarded() || !hello.contains("tcp")) return false;
  p->tcp = hello["tcp"];
  return true;
}

int Run(const std::string& platform_binary, int count) {
  ::setenv("TZ", "UTC", 1);
  // A per-process temporary directory; Cleanup is declared before platform, so the child is killed
  // before the directory holding its data is removed.
  const fs::path dir = fs::temp_directory_path() / ("velkor-load-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  if (auto made = fakeplatform::MakeTestCerts((dir / "certs").string()); !made) {
    std::fprintf(stderr, "certificates: %s\n", made.error().Message().c_str());
    return 1;
  }
  // All 100 applications start paused, and schedules map to them by i % 100, so 10,000 schedules
  // give 100 per application.
  constexpr int kApps = 100;
  nlohmann::json apps = nlohmann::json::array();
  for (int i = 0; i < kApps; ++i) {
    apps.push_back({{"appid", "app." + std::to_string(i)},
                    {"title", "App " + std::to_string(i)},
                    {"status", "Installed"},
                    {"instance_status", "Status_Paused"}});
  }
  std::ofstream(dir / "data.json") << nlohmann::json{{"apps", apps}}.dump();
  Platform platform;
  if (!StartPlatform(platform_binary, dir / "data.json", &platform)) {
    std::fprintf(stderr, "cannot start %s\n", platform_binary.c_str());
    return 1;
  }

  // Logs go to a file in the temporary directory, so failures and resumes can be counted from
  // app.log afterwards.
  zlog::Init((dir / "logs").string());
  auto use_case = NewUseCase((dir / "velkor.db").string());
  if (!use_case) {
    std::fprintf(stderr, "store: %s\n", use_case.error().Message().c_str());
    return 1;
  }
  const auto ctx = core::Context::Background();
  // keep_running with no weekdays and a 5-minute interval: a new scheduler has no keep-running
  // records, so each schedule is due in the single pass whatever the clock says.
  for (int i = 0; i < count; ++i) {
    auto made = (*use_case)->CreateSchedule(
        ctx, "keep " + std::to_string(i), "app." + std::to_string(i % kApps), "App", "keep_running",
        "user" + std::to_string(i % 7), {}, 0, 0, 5);
    if (!made) {
      std::fprintf(stderr, "create: %s\n", made.error().Message().c_str());
      return 1;
    }
  }

  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  SchedulerOptions o;
  o.clock = std::make_shared<FixedClock>(core::Time::Now());
  o.platform.gateway_address = platform.tcp;
  o.platform.cert_file = (dir / "certs" / "app.crt").string();
  o.platform.key_file = (dir / "certs" / "app.key").string();
  o.platform.authority_file = (dir / "certs" / "box.crt").string();
  // Runs on execution threads and wakes the main thread only when the last execution ends.
  o.on_execution_finished = [&](const ent::Schedule&) {
    std::lock_guard lock(mu);
    if (++finished == count) cv.notify_all();
  };
  auto scheduler = NewScheduler(*use_case, std::move(o));

  // The sampler runs before the idle reading, so it counts as idle.
  std::atomic<bool> sampling{true};
  std::atomic<int> peak_threads{0};
  std::atomic<int> peak_fds{0};
  std::thread sampler([&] {
    while (sampling) {
      peak_threads = std::max(peak_threads.load(), Threads());
      peak_fds = std::max(peak_fds.load(), Descriptors());
      std::this_thread::sleep_for(1ms);
    }
  });
  // The pause lets the sampler's thread exist before the idle reading; the peaks are then reset to
  // idle, so only the pass raises them.
  std::this_thread::sleep_for(100ms);
  const int idle_threads = Threads();
  const int idle_fds = Descriptors();
  peak_threads = idle_threads;
  peak_fds = idle_fds;

  const auto t0 = std::chrono::steady_clock::now();
  scheduler->CheckAndExecute();
  // queued covers CheckAndExecute alone, which returns once every due schedule is handed off; t1
  // covers the wait until the last one finishes.
  const auto queued = std::chrono::steady_clock::now();
  bool all = false;
  {
    std::unique_lock lock(mu);
    // Gives up after five minutes; all then stays false and the report flags it.
    all = cv.wait_for(lock, 5min, [&] { return finished == count; });
  }
  const auto t1 = std::chrono::steady_clock::now();
  // Sampling stops before Stop, so the teardown of execution threads is not counted.
  sampling = false;
  sampler.join();
  scheduler->Stop();

  int failures = 0;
  int resumed = 0;
  std::ifstream log(dir / "logs" / "app.log");
  // Each app.log line is a JSON object; error-level lines count as failures and resume success
  // messages as resumed.
  for (std::string line; std::getline(log, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.value("level", "") == "error") ++failures;
    if (j.value("message", "") == "Successfully called Resume for application") ++resumed;
  }
  (void)(*use_case)->Close();

  using ms = std::chrono::duration<double, std::milli>;
  std::printf("schedules due          %d\n", count);
  std::printf("pass read and queued   %.0f ms\n", ms(queued - t0).count());
  std::printf("pass wall time         %.0f ms%s\n", ms(t1 - t0).count(),
              all ? "" : " (NOT all finished)");
  std::printf("threads  idle %d, peak %d, above idle %d\n", idle_threads, peak_threads.load(),
              peak_threads.load() - idle_threads);
  std::printf("fds      idle %d, peak %d, above idle %d\n", idle_fds, peak_fds.load(),
              peak_fds.load() - idle_fds);
  // The fake marks a resumed application running, so later checks of the
  // same application find it running and end quietly.
  std::printf("finished %d (resumed %d, found running %d), failures %d\n", finished, resumed,
              finished - resumed - failures, failures);
  // Exit code 1 when not all executions finished or any error was logged.
  return all && failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace velkor::biz

int main(int argc, char** argv) {
  // A missing binary argument exits with 2, apart from the 1 of a failed run.
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <fake-platform binary> [schedules]\n", argv[0]);
    return 2;
  }
  // Without a second argument 10,000 schedules are made; std::atoi turns a non-numeric argument
  // into 0.
  const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
  return velkor::biz::Run(argv[1], count);
}
