/*
 * Tests the fake gateway server both in process and as the spawned executable, checking what a
 * caller of lzcapi::Gateway sees. The fixture makes one TestCerts set per suite, and the data,
 * control and record files the tests write live alongside those certificates via Path. Connect
 * builds a client with the suite's certificates, and StartTcp starts an in-process fake on a free
 * TCP port with per-test options, data and switches. The tests cover data parsing, per-call
 * re-reading of the control file, per-call recording, held calls under never_answer, and the
 * executable's flags and ready line.
 */
#include "tools/fake-platform/fake_platform.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velkor::fakeplatform {
namespace {

namespace fs = std::filesystem;
using lzcapi::AppStatus;
using lzcapi::InstanceStatus;
using nlohmann::json;
using ::testing::HasSubstr;

void WriteFile(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp";
  // The ofstream is a temporary destroyed at the end of this statement, so the text is flushed and
  // the file closed before the rename runs.
  std::ofstream(tmp) << text;
  fs::rename(tmp, path);  // whole files only, as a reader re-reading it expects
}

// Parses each line as its own JSON value; a blank or malformed line makes json::parse throw and
// fails the test, while an empty or absent file gives an empty vector.
std::vector<json> ReadLines(const fs::path& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

class FakePlatformTest : public ::testing::Test {
 protected:
  // Built once and shared by every test in the suite; TearDownTestSuite releases it after the last
  // test.
  static void SetUpTestSuite() {
    auto certs = TestCerts::Make();
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = std::move(*certs);
  }
  static void TearDownTestSuite() { certs_.reset(); }

  // Resolves a name inside the certificate set's location, so it is only usable between
  // SetUpTestSuite and TearDownTestSuite.
  static fs::path Path(const std::string& name) { return certs_->Path(name); }

  // A client of a plain-text address (the fake in-process or the executable).
  std::unique_ptr<lzcapi::Gateway> Connect(const std::string& address) {
    // The client presents app.crt/app.key and trusts box.crt.
    lzcapi::Options o;
    o.gateway_address = address;
    o.cert_file = Path("app.crt");
    o.key_file = Path("app.key");
    o.authority_file = Path("box.crt");
    auto gw = lzcapi::Gateway::Connect(ctx_, o);
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in void functions; a
    // failed connect returns nullptr, which each caller checks with ASSERT_TRUE.
    EXPECT_TRUE(gw) << gw.error().Message();
    return gw ? std::move(*gw) : nullptr;
  }

  // An in-process fake on TCP only, with extra server options set by `adjust`.
  template <typename Adjust>
  std::unique_ptr<FakePlatform> StartTcp(Adjust adjust, Data data = {}, Switches switches = {}) {
    ServerOptions so;
    // 0 asks for a free port; callers learn the real one through TcpAddress, and `adjust` runs
    // afterwards so it can still override any field.
    so.tcp_port = 0;
    adjust(so);
    auto fake = FakePlatform::Start(so, std::move(data), std::move(switches));
    EXPECT_TRUE(fake) << fake.error().Message();
    return fake ? std::move(*fake) : nullptr;
  }

  static std::unique_ptr<TestCerts> certs_;
  // Gives each call a 10-second deadline so a hung call fails the test instead of blocking it.
  core::Context ctx_ = core::Context::Background().WithTimeout(std::chrono::seconds(10));
};

std::unique_ptr<TestCerts> FakePlatformTest::certs_;

// App "a" uses status names and present-but-empty fields, while "b" uses numeric statuses and
// omits title, so an empty title must stay distinct from an absent one.
TEST(ParseData, ReadsPresenceAndStatusNames) {
  auto data = ParseData(json::parse(R"({
    "apps": [
      {"appid": "a", "title": "", "builtin": false, "status": "Installing",
       "instance_status": "Status_Starting", "multi_instance": true},
      {"appid": "b", "status": 4, "instance_status": 1}
    ],
    "users": [{"uid": "alice", "nickname": "Alice"}]})"));
  ASSERT_TRUE(data) << data.error().Message();
  ASSERT_EQ(data->apps.size(), 2u);
  const auto& a = data->apps[0];
  EXPECT_EQ(a.title, "");
  EXPECT_EQ(a.builtin, false);
  EXPECT_FALSE(a.icon.has_value());
  EXPECT_FALSE(a.version.has_value());
  EXPECT_EQ(a.status, AppStatus::kInstalling);
  EXPECT_EQ(a.instance_status, InstanceStatus::kStarting);
  EXPECT_TRUE(a.multi_instance);
  EXPECT_FALSE(data->apps[1].title.has_value());
  EXPECT_EQ(data->apps[1].status, AppStatus::kInstalled);
  EXPECT_EQ(data->apps[1].instance_status, InstanceStatus::kPaused);
  ASSERT_EQ(data->users.size(), 1u);
  // Unlike the apps' optional fields, a missing avatar reads as an empty string.
  EXPECT_EQ(data->users[0].avatar, "");
}

TEST(ParseData, RejectsWhatItCannotServe) {
  // The cases lack an appid, use an unknown status name, give title a wrong type, and lack a uid;
  // each must yield an error value.
  const char* cases[] = {
      R"({"apps": [{"title": "no id"}]})",
      R"({"apps": [{"appid": "a", "status": "Sleeping"}]})",
      R"({"apps": [{"appid": "a", "title": 3}]})",
      R"({"users": [{"nickname": "no uid"}]})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseData(json::parse(text)));
  }
}

TEST_F(FakePlatformTest, ControlFileIsReadOnEveryCall) {
  fs::path control = Path("control.json");
  Data data;
  data.apps = {
      lzcapi::AppInfo{"a", AppStatus::kInstalled, InstanceStatus::kPaused, false, {}, {}, {}, {}}};
  auto fake = StartTcp([&](ServerOptions& so) { so.control_file = control.string(); }, data);
  ASSERT_TRUE(fake);
  auto gw = Connect(fake->TcpAddress());
  ASSERT_TRUE(gw);

  // This call runs before the test writes the control file, so it goes by the start-up data alone.
  ASSERT_TRUE(gw->Resume(ctx_, {}, "a", "u"));

  // The fault takes effect on the next call without restarting the fake, and the error text must
  // match the "rpc error: code = ... desc = ..." form exactly.
  WriteFile(control, R"({"faults": {"Resume": {"code": "PermissionDenied", "message": "no"}}})");
  auto refused = gw->Resume(ctx_, {}, "a", "u");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "rpc error: code = PermissionDenied desc = no");

  // New apps from the file replace the data once; the state they then reach
  // through Resume/Pause is kept while the file's apps stay the same.
  WriteFile(control, R"({"apps": [{"appid": "b", "instance_status": "Status_Paused"}]})");
  // This write drops the fault, so Resume succeeds; "b" started paused and now reports kRunning,
  // and "a" from the start-up data is gone.
  ASSERT_TRUE(gw->Resume(ctx_, {}, "b", "u"));
  auto apps = gw->QueryApplication(ctx_, {}, {});
  ASSERT_TRUE(apps) << apps.error().Message();
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].appid, "b");
  EXPECT_EQ((*apps)[0].instance_status, InstanceStatus::kRunning);
}

TEST_F(FakePlatformTest, RecordFileGetsOneJsonLinePerCall) {
  fs::path record = Path("record.jsonl");
  Switches switches;
  switches.faults["Pause"] = Fault{14, "down"};
  auto fake = StartTcp([&](ServerOptions& so) { so.record_file = record.string(); }, {}, switches);
  ASSERT_TRUE(fake);
  auto gw = Connect(fake->TcpAddress());
  ASSERT_TRUE(gw);
  lzcapi::Metadata md{{"x-hc-user-id", "alice"}};
  ASSERT_TRUE(gw->QueryApplication(ctx_, md, {"x", "y"}));
  ASSERT_FALSE(gw->Pause(ctx_, md, "x", "alice"));  // failed calls are recorded too

  // Calls are recorded in order, one line each, with the method name, the request fields as JSON
  // and the call's metadata.
  auto lines = ReadLines(record);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["method"], "QueryApplication");
  EXPECT_EQ(lines[0]["request"], (json{{"appid_list", {"x", "y"}}}));
  EXPECT_EQ(lines[0]["metadata"]["x-hc-user-id"], "alice");
  EXPECT_EQ(lines[1]["method"], "Pause");
  EXPECT_EQ(lines[1]["request"], (json{{"appid", "x"}, {"uid", "alice"}}));
}

// A platform that has stopped answering: calls arrive and are recorded, and
// each ends only when its caller gives up (deadline or cancellation) or the
// fake stops.
TEST_F(FakePlatformTest, NeverAnswerHoldsCallsUntilTheCallerGivesUp) {
  using namespace std::chrono_literals;
  Switches switches;
  switches.never_answer = true;
  auto fake = StartTcp([](ServerOptions&) {}, {}, switches);
  ASSERT_TRUE(fake);
  auto gw = Connect(fake->TcpAddress());
  ASSERT_TRUE(gw);

  // With no answer coming, the 300 ms deadline is what ends the call, giving kDeadlineExceeded.
  auto timed_out = gw->Resume(core::Context::Background().WithTimeout(300ms), {}, "a", "u");
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(core::ErrorKind::kDeadlineExceeded))
      << timed_out.error().Message();

  core::Context cancelled = core::Context::Background().WithCancel();
  // The Pause call blocks this thread, so cancellation has to come from another thread after it
  // has started.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelled.Cancel();
  });
  auto gave_up = gw->Pause(cancelled, {}, "a", "u");
  canceller.join();
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(gave_up.error().Is(core::ErrorKind::kCanceled)) << gave_up.error().Message();

  // QueryApplication carries ctx_'s 10-second deadline, so finishing within 5 s shows that
  // Shutdown, not the deadline, ended the held call.
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    fake->Shutdown();
  });
  EXPECT_FALSE(gw->QueryApplication(ctx_, {}, {}));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the fake's stop ends held calls";

  // All three calls were recorded although none was answered, with Pause second in call order.
  ASSERT_EQ(fake->Calls().size(), 3u);
  EXPECT_EQ(fake->Calls()[1].method, "Pause");
}

// The executable as the black-box tests drive it.
TEST_F(FakePlatformTest, ExecutableServesDataFromFlags) {
  fs::path data = Path("data.json");
  fs::path record = Path("exe-record.jsonl");
  WriteFile(data, R"({"apps": [{"appid": "p", "title": "Photos"}],
                      "users": [{"uid": "alice", "nickname": "Alice"}]})");
  // A pipe for the child's stdout lets the test read the ready line; the child gets the write end
  // as stdout and closes its copy of the read end.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {VELKOR_FAKE_PLATFORM_EXE,
                                   "--port",
                                   "0",
                                   "--data",
                                   data.string(),
                                   "--record",
                                   record.string(),
                                   "--fail",
                                   "Pause=FailedPrecondition:not now"};
  // posix_spawn needs a null-terminated array of mutable char pointers, which point into `args`,
  // so `args` must outlive the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // On every exit path, including a failed ASSERT, the destructor sends SIGTERM and waits, so the
  // child is stopped and reaped before the test ends.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reaper{pid};

  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // Parsing with exceptions off yields a discarded value on bad input, so a garbled line fails the
  // is_object check with the line printed.
  json ready = json::parse(line, nullptr, false);
  ASSERT_TRUE(ready.is_object()) << line;
  ASSERT_TRUE(ready.contains("tcp")) << line;
  EXPECT_EQ(ready["tcp"], "127.0.0.1:" + std::to_string(ready["port"].get<int>()));

  auto gw = Connect(ready["tcp"].get<std::string>());
  ASSERT_TRUE(gw);
  auto apps = gw->QueryApplication(ctx_, {{"x-hc-user-id", "alice"}}, {});
  ASSERT_TRUE(apps) << apps.error().Message();
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].title, "Photos");
  auto user = gw->QueryUserInfo(ctx_, {}, "alice");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->nickname, "Alice");
  auto paused = gw->Pause(ctx_, {}, "p", "alice");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().Message(), "rpc error: code = FailedPrecondition desc = not now");

  // The failed Pause from --fail is recorded too, making three lines in call order.
  auto lines = ReadLines(record);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["metadata"]["x-hc-user-id"], "alice");
  EXPECT_EQ(lines[2]["method"], "Pause");
}

}  // namespace
}  // namespace velkor::fakeplatform
