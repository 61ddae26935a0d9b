/*
 * Wraps a gRPC channel to the platform's package and user services in a Gateway whose calls take a
 * core::Context. Connect reads the three certificate files, takes a plain-text target from the
 * options or the environment, or else a TLS socket address, and then polls the channel until it is
 * ready. Every RPC goes through Invoke, which checks the context and the metadata, sets the
 * deadline, and links the context's cancellation to that one call for exactly as long as it runs.
 * Replies are copied into plain structs, and the name functions render their enums as text.
 */
#include "internal/pkg/lzcapi/gateway.hpp"

#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <mutex>

#include "internal/pkg/lzcapi/proto/package_manager.grpc.pb.h"
#include "internal/pkg/lzcapi/proto/user_manager.grpc.pb.h"
#include "internal/pkg/lzcapi/support.hpp"

namespace velkor::lzcapi {

namespace pb_sys = cloud::lazycat::apis::sys;
namespace pb_common = cloud::lazycat::apis::common;

// A value the switch does not list falls through to its number, for example 9 gives "9";
// QueryApplication casts the reply's integers unchecked, so such values can reach here.
std::string AppStatusName(AppStatus status) {
  switch (status) {
    case AppStatus::kNotInstalled:
      return "NotInstalled";
    case AppStatus::kDownloading:
      return "Downloading";
    case AppStatus::kPaused:
      return "Paused";
    case AppStatus::kInstalling:
      return "Installing";
    case AppStatus::kInstalled:
      return "Installed";
    case AppStatus::kFailed:
      return "Failed";
  }
  return std::to_string(static_cast<int>(status));
}

// Uses the same fallback as AppStatusName for numbers the reply may carry that no case names.
std::string InstanceStatusName(InstanceStatus status) {
  switch (status) {
    case InstanceStatus::kError:
      return "Status_Error";
    case InstanceStatus::kPaused:
      return "Status_Paused";
    case InstanceStatus::kStopping:
      return "Status_Stopping";
    case InstanceStatus::kStarting:
      return "Status_Starting";
    case InstanceStatus::kRunning:
      return "Status_Running";
  }
  return std::to_string(static_cast<int>(status));
}

namespace {

// An explicit option wins over the environment; when neither gives an address, the empty result
// sends Connect down the TLS socket path.
std::string GatewayAddress(const Options& options) {
  if (options.gateway_address) return *options.gateway_address;
  const char* env = std::getenv(std::string(kGatewayAddressEnv).c_str());
  return env != nullptr ? std::string(env) : std::string();
}

// gRPC takes system_clock deadlines, so only the time left is carried over: a context deadline 2 s
// away becomes wall-clock now plus 2 s, and a deadline already passed gives a time in the past.
std::chrono::system_clock::time_point WallDeadline(core::Context::Clock::time_point d) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             d - core::Context::Clock::now());
}

// Bridges ctx cancellation to one ClientContext. The cancel callback may run on
// another thread after the call ended, so it reaches the ClientContext only
// through a pointer that the call clears under the lock before it returns.
class CallCanceller {
 public:
  // The callback captures the shared block, not this, so it stays valid even if it runs after the
  // canceller is destroyed.
  CallCanceller(const core::Context& ctx, grpc::ClientContext* call)
      : shared_(std::make_shared<Shared>()) {
    shared_->call = call;
    handle_ = ctx.OnCancel([shared = shared_] {
      std::lock_guard lock(shared->mu);
      if (shared->call != nullptr) shared->call->TryCancel();
    });
  }
  // The pointer is cleared under the lock the callback takes, so a late callback on any thread
  // either finishes TryCancel first or finds null, and never touches a ClientContext that Invoke's
  // frame has destroyed.
  ~CallCanceller() {
    handle_.reset();
    std::lock_guard lock(shared_->mu);
    shared_->call = nullptr;
  }
  CallCanceller(const CallCanceller&) = delete;
  CallCanceller& operator=(const CallCanceller&) = delete;

 private:
  struct Shared {
    std::mutex mu;
    grpc::ClientContext* call = nullptr;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<void> handle_;
};

// gRPC carries text metadata as printable ASCII only and aborts the process
// on anything else, so values that come from callers (user ids from request
// headers) are checked before the call and refused as that call's error.
core::Result<void> CheckMetadata(const Metadata& metadata) {
  // Every byte of every value must lie in 0x20..0x7e; a tab (0x09) or any UTF-8 byte of 0x80 and
  // above fails the whole call before it is sent.
  for (const auto& [key, value] : metadata) {
    for (unsigned char ch : value) {
      if (ch < 0x20 || ch > 0x7e) {
        return core::Fail(StatusError(
            grpc::StatusCode::INTERNAL,
            "header key \"" + key + "\" contains value with non-printable ASCII characters"));
      }
    }
  }
  return {};
}

// Runs one unary call under ctx: its deadline, its cancellation, the metadata.
template <typename Fn>
core::Result<void> Invoke(const core::Context& ctx, const Metadata& metadata, Fn&& fn) {
  // A context that already reports an error fails here, before any ClientContext is built.
  if (auto err = ctx.Err()) return core::Fail(*err);
  if (auto checked = CheckMetadata(metadata); !checked) return checked;
  // A fresh ClientContext for each call lives on this frame, so the canceller must be destroyed
  // before this frame returns.
  grpc::ClientContext call;
  if (auto deadline = ctx.Deadline()) call.set_deadline(WallDeadline(*deadline));
  for (const auto& [key, value] : metadata) call.AddMetadata(key, value);
  grpc::Status status;
  {
    // The inner scope ends the canceller's link right after fn returns, while call is still alive.
    CallCanceller canceller(ctx, &call);
    status = fn(&call);
  }
  // A cancelled or expired call comes back as a non-ok gRPC status and keeps its code in the
  // StatusError.
  if (!status.ok()) return core::Fail(StatusError(status.error_code(), status.error_message()));
  return {};
}

}  // namespace

struct Gateway::Impl {
  std::string target;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb_sys::PackageManager::Stub> packages;
  std::unique_ptr<pb_common::UserManager::Stub> users;
};

Gateway::Gateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Gateway::~Gateway() = default;

const std::string& Gateway::Target() const { return impl_->target; }

// The certificate files are read before anything else, so a missing or unreadable file fails
// Connect even when the plain-text gateway is used.
core::Result<std::unique_ptr<Gateway>> Gateway::Connect(const core::Context& ctx,
                                                        const Options& options) {
  // The platform's files are loaded for every connection, also when the
  // plain-text gateway is used, so a broken certificate set shows up early.
  auto cert = ReadFile(options.cert_file);
  if (!cert) return core::Fail(cert.error());
  auto key = ReadFile(options.key_file);
  if (!key) return core::Fail(key.error());
  auto authority = ReadFile(options.authority_file);
  if (!authority) return core::Fail(authority.error());

  auto impl = std::make_unique<Impl>();
  grpc::ChannelArguments args;
  // A connection of our own per operation: never share a subchannel with
  // another Gateway, so closing one closes its socket.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  // A gateway address selects insecure credentials, and the files just read are then left unused.
  if (std::string gateway = GatewayAddress(options); !gateway.empty()) {
    impl->target = std::move(gateway);
    creds = grpc::InsecureChannelCredentials();
  } else {
    impl->target = options.socket_address;
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = std::move(*authority);
    ssl.pem_private_key = std::move(*key);
    ssl.pem_cert_chain = std::move(*cert);
    creds = grpc::SslCredentials(ssl);
    // The override changes the name checked against the server's certificate, not the address
    // dialled.
    if (!options.server_name.empty()) args.SetSslTargetNameOverride(options.server_name);
  }
  impl->channel = grpc::CreateCustomChannel(impl->target, creds, args);
  if (!impl->channel) return core::Fail("connect " + impl->target + ": cannot create channel");

  // Wait for readiness in short slices so that cancellation is seen as
  // promptly as the deadline.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (;;) {
    // Passing true asks the channel to start connecting. Each pass breaks on READY, fails on
    // SHUTDOWN or on a context error, and otherwise waits for a state change for at most 50 ms, or
    // less when the deadline is closer: with 20 ms left it waits only 20 ms.
    auto state = impl->channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) break;
    if (state == GRPC_CHANNEL_SHUTDOWN) {
      return core::Fail("connect " + impl->target + ": channel shut down",
                        core::ErrorKind::kUnavailable);
    }
    if (auto err = ctx.Err()) {
      return core::Fail(core::Error::WithPrefix("connect " + impl->target + ": ", *err));
    }
    auto until = core::Context::Clock::now() + kSlice;
    if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    impl->channel->WaitForStateChange(state, WallDeadline(until));
  }

  // Both stubs share the one channel and therefore its single connection.
  impl->packages = pb_sys::PackageManager::NewStub(impl->channel);
  impl->users = pb_common::UserManager::NewStub(impl->channel);
  return std::unique_ptr<Gateway>(new Gateway(std::move(impl)));
}

// The appids are sent as one list and the reply's info list is converted in order; optional fields
// are copied only when present, so absent ones keep AppInfo's defaults.
core::Result<std::vector<AppInfo>> Gateway::QueryApplication(
    const core::Context& ctx, const Metadata& metadata, const std::vector<std::string>& appids) {
  pb_sys::QueryApplicationRequest request;
  for (const auto& id : appids) request.add_appid_list(id);
  pb_sys::QueryApplicationResponse reply;
  auto done = Invoke(ctx, metadata, [&](grpc::ClientContext* call) {
    return impl_->packages->QueryApplication(call, request, &reply);
  });
  if (!done) return core::Fail(done.error());

  std::vector<AppInfo> apps;
  apps.reserve(reply.info_list_size());
  for (const auto& in : reply.info_list()) {
    AppInfo out;
    out.appid = in.appid();
    // These casts are unchecked; the name functions above print any value that has no case as its
    // number.
    out.status = static_cast<AppStatus>(in.status());
    out.instance_status = static_cast<InstanceStatus>(in.instance_status());
    out.multi_instance = in.multi_instance();
    if (in.has_title()) out.title = in.title();
    if (in.has_icon()) out.icon = in.icon();
    if (in.has_version()) out.version = in.version();
    if (in.has_builtin()) out.builtin = in.builtin();
    apps.push_back(std::move(out));
  }
  return apps;
}

namespace {

using InstanceMethod = grpc::Status (pb_sys::PackageManager::Stub::*)(grpc::ClientContext*,
                                                                      const pb_sys::AppInstance&,
                                                                      google::protobuf::Empty*);

// Resume and Pause differ only in the stub method, which arrives as a member-function pointer and
// is called through ->*.
core::Result<void> CallOnInstance(pb_sys::PackageManager::Stub* stub, InstanceMethod method,
                                  const core::Context& ctx, const Metadata& metadata,
                                  const std::string& appid, const std::string& uid) {
  pb_sys::AppInstance request;
  request.set_appid(appid);
  request.set_uid(uid);
  google::protobuf::Empty reply;
  return Invoke(ctx, metadata,
                [&](grpc::ClientContext* call) { return (stub->*method)(call, request, &reply); });
}

}  // namespace

core::Result<void> Gateway::Resume(const core::Context& ctx, const Metadata& metadata,
                                   const std::string& appid, const std::string& uid) {
  return CallOnInstance(impl_->packages.get(), &pb_sys::PackageManager::Stub::Resume, ctx, metadata,
                        appid, uid);
}

core::Result<void> Gateway::Pause(const core::Context& ctx, const Metadata& metadata,
                                  const std::string& appid, const std::string& uid) {
  return CallOnInstance(impl_->packages.get(), &pb_sys::PackageManager::Stub::Pause, ctx, metadata,
                        appid, uid);
}

core::Result<UserInfo> Gateway::QueryUserInfo(const core::Context& ctx, const Metadata& metadata,
                                              const std::string& uid) {
  pb_common::UserID request;
  request.set_uid(uid);
  pb_common::UserInfo reply;
  auto done = Invoke(ctx, metadata, [&](grpc::ClientContext* call) {
    return impl_->users->QueryUserInfo(call, request, &reply);
  });
  if (!done) return core::Fail(done.error());
  // Only nickname and avatar are copied from the reply; an unset field comes back as the protobuf
  // default.
  return UserInfo{reply.nickname(), reply.avatar()};
}

}  // namespace velkor::lzcapi
