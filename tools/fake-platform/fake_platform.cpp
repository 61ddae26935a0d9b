#include "tools/fake-platform/fake_platform.hpp"

#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/pkg/lzcapi/proto/package_manager.grpc.pb.h"
#include "internal/pkg/lzcapi/proto/user_manager.grpc.pb.h"
#include "internal/pkg/lzcapi/support.hpp"

namespace velkor::fakeplatform {

namespace pb_sys = cloud::lazycat::apis::sys;
namespace pb_common = cloud::lazycat::apis::common;
using nlohmann::json;

namespace {

using lzcapi::ReadFile;

// A status by platform name or number; `name_of` gives the names of 0..count-1.
template <typename Enum, typename NameOf>
core::Result<Enum> ParseStatus(const json& value, int count, NameOf name_of, const char* what) {
  // An integer is taken as the enum value directly; a string is looked up by name.
  if (value.is_number_integer()) return static_cast<Enum>(value.get<int>());
  if (value.is_string()) {
    for (int i = 0; i < count; ++i) {
      // Names are compared for values 0..count-1, e.g. "Installed" returns the first index whose
      // name_of matches.
      if (name_of(static_cast<Enum>(i)) == value.get<std::string>()) return static_cast<Enum>(i);
    }
  }
  return core::Fail(std::string("unknown ") + what + ": " + value.dump());
}

// Wrong JSON types for the optional fields throw json::exception, which ParseData catches and
// reports.
core::Result<lzcapi::AppInfo> ParseApp(const json& j) {
  if (!j.is_object() || !j.contains("appid") || !j["appid"].is_string()) {
    return core::Fail("app without \"appid\": " + j.dump());
  }
  lzcapi::AppInfo app;
  app.appid = j["appid"].get<std::string>();
  // Missing statuses default to "Installed" and "Status_Paused"; 6 and 5 are the number of names
  // tried for each enum.
  auto status = ParseStatus<lzcapi::AppStatus>(j.value("status", json("Installed")), 6,
                                               lzcapi::AppStatusName, "status");
  if (!status) return core::Fail(status.error());
  app.status = *status;
  auto instance =
      ParseStatus<lzcapi::InstanceStatus>(j.value("instance_status", json("Status_Paused")), 5,
                                          lzcapi::InstanceStatusName, "instance_status");
  if (!instance) return core::Fail(instance.error());
  app.instance_status = *instance;
  app.multi_instance = j.value("multi_instance", false);
  if (j.contains("title")) app.title = j["title"].get<std::string>();
  if (j.contains("icon")) app.icon = j["icon"].get<std::string>();
  if (j.contains("version")) app.version = j["version"].get<std::string>();
  if (j.contains("builtin")) app.builtin = j["builtin"].get<bool>();
  return app;
}

// Without "code" the fault keeps its default code of 14; without "message" it keeps the default
// text.
core::Result<Fault> ParseFault(const json& j) {
  Fault fault;
  if (!j.is_object()) return core::Fail("fault is not an object: " + j.dump());
  if (j.contains("code")) {
    const json& code = j["code"];
    auto parsed = code.is_number_integer() ? std::optional<int>(code.get<int>())
                  : code.is_string()       ? lzcapi::ParseCode(code.get<std::string>())
                                           : std::nullopt;
    if (!parsed) return core::Fail("unknown gRPC code: " + code.dump());
    fault.code = *parsed;
  }
  if (j.contains("message")) fault.message = j["message"].get<std::string>();
  return fault;
}

}  // namespace

core::Result<Data> ParseData(const json& j) {
  try {
    Data data;
    // A bare array is the apps list; users are read only from the object form.
    const json& apps = j.is_array() ? j : j.value("apps", json::array());
    for (const auto& a : apps) {
      auto app = ParseApp(a);
      if (!app) return core::Fail(app.error());
      data.apps.push_back(std::move(*app));
    }
    if (j.is_object()) {
      for (const auto& u : j.value("users", json::array())) {
        // A user without "uid" makes at() throw, and the catch below turns that into a failure.
        data.users.push_back(
            User{u.at("uid").get<std::string>(), u.value("nickname", ""), u.value("avatar", "")});
      }
    }
    return data;
  } catch (const json::exception& e) {
    return core::Fail(std::string("bad platform data: ") + e.what());
  }
}

core::Result<Data> LoadData(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return core::Fail(text.error());
  // Parsed without exceptions so that bad JSON becomes a failure naming the path.
  json j = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return core::Fail(path + ": not valid JSON");
  return ParseData(j);
}

core::Result<Switches> ParseSwitches(const json& j) {
  try {
    Switches s;
    if (!j.is_object()) return core::Fail("switches are not an object");
    const json faults = j.value("faults", json::object());
    // Each key under "faults" is a method name; the first bad fault fails the whole parse.
    for (const auto& [method, f] : faults.items()) {
      auto fault = ParseFault(f);
      if (!fault) return core::Fail(fault.error());
      s.faults[method] = *fault;
    }
    s.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
    s.never_answer = j.value("never_answer", false);
    const json delays = j.value("delays_ms", json::object());
    for (const auto& [method, ms] : delays.items()) {
      // A delay that is not a number throws and is reported as bad switches.
      s.method_delays[method] = std::chrono::milliseconds(ms.get<int>());
    }
    return s;
  } catch (const json::exception& e) {
    return core::Fail(std::string("bad switches: ") + e.what());
  }
}

json CallToJson(const Call& call) {
  return json{{"method", call.method}, {"request", call.request}, {"metadata", call.metadata}};
}

struct FakePlatform::Impl {
  ServerOptions options;
  int port = 0;

  // Guards data, switches, calls, applied_control_data and stopping.
  mutable std::mutex mu;
  Data data;
  Switches switches;
  std::vector<Call> calls;
  std::string applied_control_data;  // the control file's data last applied

  class Packages;
  class Users;
  // Declared before server, so the server is destroyed first and never outlives the services it
  // dispatches to.
  std::unique_ptr<Packages> packages;
  std::unique_ptr<Users> users;
  std::unique_ptr<grpc::Server> server;
  std::once_flag shutdown_once;
  std::condition_variable stopping_cv;  // notified when `stopping` is set
  bool stopping = false;                // guarded by mu

  // Reads the control file (when there is one) into the state, under mu.
  void ApplyControlLocked() {
    // Called at the start of every call.
    if (options.control_file.empty()) return;
    auto text = ReadFile(options.control_file);
    if (!text) return;
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;  // mid-write: keep the last state
    // An object with no switch keys parses to default switches, so while a control file exists it
    // replaces faults and delays set in-process at the next call.
    if (auto s = ParseSwitches(j)) switches = std::move(*s);
    // The file's data is compared by its dump, so an unchanged file does not undo SetData, PutApp
    // or Pause and Resume changes made since the last apply.
    if (j.contains("apps") || j.contains("users")) {
      json part = json::object();
      if (j.contains("apps")) part["apps"] = j["apps"];
      if (j.contains("users")) part["users"] = j["users"];
      std::string dumped = part.dump();
      if (dumped != applied_control_data) {
        if (auto d = ParseData(part)) {
          // Only the parts present in the file are replaced; a bad apps or users list leaves both
          // unchanged and is retried on the next call.
          if (j.contains("apps")) data.apps = std::move(d->apps);
          if (j.contains("users")) data.users = std::move(d->users);
          applied_control_data = std::move(dumped);
        }
      }
    }
  }

  // Records the call, then applies the delay and the fault for the method.
  grpc::Status Enter(grpc::ServerContext* context, const std::string& method, json request) {
    Call call{method, std::move(request), {}};
    // Metadata is copied before taking the lock, since it belongs to this call alone.
    for (const auto& [key, value] : context->client_metadata()) {
      call.metadata[std::string(key.data(), key.size())] = std::string(value.data(), value.size());
    }
    std::chrono::milliseconds delay{0};
    std::optional<Fault> fault;
    {
      std::unique_lock lock(mu);
      ApplyControlLocked();
      if (!options.record_file.empty()) {
        // Opened in append mode for each call, under the lock, so concurrent calls write whole
        // lines.
        std::ofstream out(options.record_file, std::ios::app);
        out << CallToJson(call).dump() << '\n';
      }
      // Recorded before any delay or fault, so failed and held calls show up too.
      calls.push_back(std::move(call));
      delay = switches.delay;
      if (auto it = switches.method_delays.find(method); it != switches.method_delays.end()) {
        // A per-method delay replaces the global one instead of adding to it, e.g. delay 100 ms
        // with Pause at 3000 ms gives Pause 3000 ms.
        delay = it->second;
      }
      if (auto it = switches.faults.find(method); it != switches.faults.end()) fault = it->second;
      // Hold keeps the lock object and releases it while waiting.
      if (switches.never_answer) return Hold(lock, context);
    }
    auto until = std::chrono::steady_clock::now() + delay;
    // Sleeps in 10 ms steps so that a caller that gives up during, say, a 3000 ms delay gets
    // CANCELLED within about 10 ms.
    while (std::chrono::steady_clock::now() < until) {
      if (context->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The fault is returned only after the delay, and its code is cast by number to a gRPC status
    // code.
    if (fault) return grpc::Status(static_cast<grpc::StatusCode>(fault->code), fault->message);
    return grpc::Status::OK;
  }

  // Holds the call without an answer until its caller gives up or the fake
  // stops, looking at the call's cancellation every few milliseconds (the
  // synchronous server has no way to be told of it).
  grpc::Status Hold(std::unique_lock<std::mutex>& lock, grpc::ServerContext* context) {
    // wait_for releases mu while waiting, so other calls and Shutdown can take it; Shutdown sets
    // stopping under mu and notifies.
    while (!stopping && !context->IsCancelled()) {
      stopping_cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
  }

  grpc::Status SetInstance(grpc::ServerContext* context, const std::string& method,
                           const pb_sys::AppInstance& request, lzcapi::InstanceStatus to) {
    // The uid is recorded but does not affect which app is changed.
    auto status = Enter(context, method, json{{"appid", request.appid()}, {"uid", request.uid()}});
    if (!status.ok()) return status;
    std::lock_guard lock(mu);
    for (auto& app : data.apps) {
      // Only the first app with the appid is changed.
      if (app.appid == request.appid()) {
        app.instance_status = to;
        return grpc::Status::OK;
      }
    }
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        "application " + request.appid() + " not found");
  }
};

class FakePlatform::Impl::Packages final : public pb_sys::PackageManager::Service {
 public:
  explicit Packages(Impl* impl) : impl_(impl) {}

  grpc::Status QueryApplication(grpc::ServerContext* context,
                                const pb_sys::QueryApplicationRequest* request,
                                pb_sys::QueryApplicationResponse* reply) override {
    json ids = json::array();
    for (const auto& id : request->appid_list()) ids.push_back(id);
    auto status = impl_->Enter(context, "QueryApplication", json{{"appid_list", ids}});
    if (!status.ok()) return status;
    std::lock_guard lock(impl_->mu);
    for (const auto& app : impl_->data.apps) {
      // An empty appid_list selects every app.
      bool wanted = request->appid_list().empty();
      // The output follows the data's order, not the request's, and an appid repeated in the
      // request appears once.
      for (const auto& id : request->appid_list()) wanted = wanted || id == app.appid;
      if (!wanted) continue;
      auto* out = reply->add_info_list();
      out->set_appid(app.appid);
      // Statuses are passed to the proto enums by number.
      out->set_status(static_cast<pb_sys::AppStatus>(app.status));
      out->set_instance_status(static_cast<pb_sys::InstanceStatus>(app.instance_status));
      out->set_multi_instance(app.multi_instance);
      if (app.title) out->set_title(*app.title);
      if (app.icon) out->set_icon(*app.icon);
      if (app.version) out->set_version(*app.version);
      // Optional fields that are absent are left unset in the reply.
      if (app.builtin) out->set_builtin(*app.builtin);
    }
    return grpc::Status::OK;
  }

  grpc::Status Resume(grpc::ServerContext* context, const pb_sys::AppInstance* request,
                      google::protobuf::Empty*) override {
    return impl_->SetInstance(context, "Resume", *request, lzcapi::InstanceStatus::kRunning);
  }

  grpc::Status Pause(grpc::ServerContext* context, const pb_sys::AppInstance* request,
                     google::protobuf::Empty*) override {
    return impl_->SetInstance(context, "Pause", *request, lzcapi::InstanceStatus::kPaused);
  }

 private:
  Impl* impl_;
};

class FakePlatform::Impl::Users final : public pb_common::UserManager::Service {
 public:
  explicit Users(Impl* impl) : impl_(impl) {}

  // An unknown user gets an empty profile, as a user without one would.
  grpc::Status QueryUserInfo(grpc::ServerContext* context, const pb_common::UserID* request,
                             pb_common::UserInfo* reply) override {
    auto status = impl_->Enter(context, "QueryUserInfo", json{{"uid", request->uid()}});
    if (!status.ok()) return status;
    std::lock_guard lock(impl_->mu);
    // The loop does not stop at a match, so with duplicate uids the last one wins.
    for (const auto& user : impl_->data.users) {
      if (user.uid == request->uid()) {
        reply->set_nickname(user.nickname);
        reply->set_avatar(user.avatar);
      }
    }
    return grpc::Status::OK;
  }

 private:
  Impl* impl_;
};

core::Result<std::unique_ptr<FakePlatform>> FakePlatform::Start(const ServerOptions& options,
                                                                Data data, Switches switches) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->data = std::move(data);
  impl->switches = std::move(switches);
  // The services keep a raw pointer to Impl, which owns them and outlives them.
  impl->packages = std::make_unique<Impl::Packages>(impl.get());
  impl->users = std::make_unique<Impl::Users>(impl.get());

  grpc::ServerBuilder builder;
  if (options.tcp_port) {
    // With port 0, gRPC writes the chosen port into impl->port once the server has started.
    builder.AddListeningPort("127.0.0.1:" + std::to_string(*options.tcp_port),
                             grpc::InsecureServerCredentials(), &impl->port);
  }
  if (!options.unix_socket.empty()) {
    auto cert = ReadFile(options.server_cert_file);
    if (!cert) return core::Fail(cert.error());
    auto key = ReadFile(options.server_key_file);
    if (!key) return core::Fail(key.error());
    auto ca = ReadFile(options.client_ca_file);
    if (!ca) return core::Fail(ca.error());
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = *ca;
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    ::unlink(options.unix_socket.c_str());
    builder.AddListeningPort("unix://" + options.unix_socket, grpc::SslServerCredentials(ssl));
  }
  if (!options.tcp_port && options.unix_socket.empty()) {
    return core::Fail("fake platform: no listening address");
  }
  builder.RegisterService(impl->packages.get());
  builder.RegisterService(impl->users.get());
  impl->server = builder.BuildAndStart();
  // impl->port stays 0 when the TCP bind failed, even if the Unix socket started.
  if (!impl->server || (options.tcp_port && impl->port == 0)) {
    return core::Fail("fake platform: cannot listen");
  }
  return std::unique_ptr<FakePlatform>(new FakePlatform(std::move(impl)));
}

FakePlatform::FakePlatform(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakePlatform::~FakePlatform() { Shutdown(); }

void FakePlatform::Shutdown() {
  // call_once lets both the destructor and an explicit call reach here while shutting down only
  // once.
  std::call_once(impl_->shutdown_once, [this] {
    {
      std::lock_guard lock(impl_->mu);
      // Set before the server shutdown so that held calls return CANCELLED instead of waiting out
      // the deadline.
      impl_->stopping = true;
    }
    impl_->stopping_cv.notify_all();
    // In-flight calls get 200 ms before they are cancelled; Wait then blocks until every handler
    // has returned.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    impl_->server->Wait();
    if (!impl_->options.unix_socket.empty()) ::unlink(impl_->options.unix_socket.c_str());
  });
}

// 0 when there is no TCP listener.
int FakePlatform::Port() const { return impl_->port; }
std::string FakePlatform::TcpAddress() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::string FakePlatform::UnixAddress() const { return "unix://" + impl_->options.unix_socket; }

void FakePlatform::SetData(Data data) {
  std::lock_guard lock(impl_->mu);
  // Takes effect at the next call; a control file whose data changes later still replaces it.
  impl_->data = std::move(data);
}

void FakePlatform::PutApp(lzcapi::AppInfo app) {
  std::lock_guard lock(impl_->mu);
  for (auto& existing : impl_->data.apps) {
    if (existing.appid == app.appid) {
      // Replaced in place, so the app keeps its position in the list.
      existing = std::move(app);
      return;
    }
  }
  impl_->data.apps.push_back(std::move(app));
}

std::optional<lzcapi::AppInfo> FakePlatform::FindApp(const std::string& appid) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& app : impl_->data.apps) {
    // Returns a copy, so later changes to the fake do not affect it.
    if (app.appid == appid) return app;
  }
  return std::nullopt;
}

void FakePlatform::SetSwitches(Switches switches) {
  std::lock_guard lock(impl_->mu);
  impl_->switches = std::move(switches);
}

void FakePlatform::SetFault(const std::string& method, int code, std::string message) {
  std::lock_guard lock(impl_->mu);
  // Adds or replaces the fault for this method only; other methods keep theirs.
  impl_->switches.faults[method] = Fault{code, std::move(message)};
}

void FakePlatform::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->switches.faults.clear();
}

void FakePlatform::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->switches.delay = delay;
}

std::vector<Call> FakePlatform::Calls() const {
  std::lock_guard lock(impl_->mu);
  // A copy taken under the lock, so calls that arrive later do not change it.
  return impl_->calls;
}

void FakePlatform::ClearCalls() {
  std::lock_guard lock(impl_->mu);
  impl_->calls.clear();
}

core::Result<void> MakeTestCerts(const std::string& dir) {
  // The script path is fixed at build time; dir is handed over as an argument,
  // never through a shell command line.
  std::string script = VELKOR_FAKE_PLATFORM_DIR "/make-test-certs.sh";
  std::string shell = "/bin/sh";
  std::string target = dir;
  // The strings are copied so argv gets non-const char pointers, as posix_spawn requires.
  char* argv[] = {shell.data(), script.data(), target.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno.
  if (int rc = ::posix_spawn(&pid, shell.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    return core::Fail(std::string("spawn make-test-certs.sh: ") + std::strerror(rc));
  }
  int status = 0;
  // Retries when interrupted by a signal, since the child's status must still be collected.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::Fail(std::string("waitpid: ") + std::strerror(errno));
  }
  // Fails when the script is killed by a signal or exits non-zero; the raw wait status is
  // reported.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return core::Fail("make-test-certs.sh failed with status " + std::to_string(status));
  }
  return {};
}

std::string UnreachableTcpAddress() {
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back before the
  // socket is closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return "127.0.0.1:1";  // a privileged port nothing of a test listens on
  }
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

core::Result<std::unique_ptr<TestCerts>> TestCerts::Make() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velkor-certs.XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in the string in place, so tmpl becomes the new directory's path.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return core::Fail(std::string("mkdtemp: ") + std::strerror(errno));
  }
  // Created before the script runs, so a failed script still has its directory removed by the
  // destructor.
  std::unique_ptr<TestCerts> certs(new TestCerts(tmpl));
  if (auto made = MakeTestCerts(tmpl); !made) return core::Fail(made.error());
  return certs;
}

TestCerts::~TestCerts() {
  std::error_code ignored;
  // Errors are ignored so the destructor never throws.
  std::filesystem::remove_all(dir_, ignored);
}

std::string TestCerts::Path(const std::string& name) const { return dir_ + "/" + name; }

ServerOptions TestCerts::Server() const {
  ServerOptions options;
  // 0 makes the fake pick a free TCP port next to the socket.
  options.tcp_port = 0;
  options.unix_socket = Path("gateway.sock");
  options.server_cert_file = Path("server.crt");
  options.server_key_file = Path("server.key");
  options.client_ca_file = Path("ca.crt");
  return options;
}

lzcapi::Options TestCerts::TlsClient(const FakePlatform& fake) const {
  lzcapi::Options options;
  options.socket_address = fake.UnixAddress();
  options.cert_file = Path("app.crt");
  options.key_file = Path("app.key");
  options.authority_file = Path("box.crt");
  options.gateway_address = std::string();  // the socket, whatever the environment says
  return options;
}

lzcapi::Options TestCerts::GatewayClient(const FakePlatform& fake) const {
  // Same certificate files as TlsClient, but sent to the plain-text TCP address.
  lzcapi::Options options = TlsClient(fake);
  options.gateway_address = fake.TcpAddress();
  return options;
}

}  // namespace velkor::fakeplatform
