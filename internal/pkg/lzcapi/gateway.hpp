// Client of the LazyCat system API (package manager and user manager over
// gRPC). One Gateway is one connection for one platform operation; it is
// closed when the Gateway is destroyed. No gRPC or protobuf types leak here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"

namespace velkor::lzcapi {

/// Install status of an application, numbered as the platform numbers it.
enum class AppStatus {
  kNotInstalled = 0,
  kDownloading = 1,
  kPaused = 2,
  kInstalling = 3,
  kInstalled = 4,
  kFailed = 5,
};

/// Run state of an application's instance, numbered as the platform does.
enum class InstanceStatus {
  kError = 0,
  kPaused = 1,
  kStopping = 2,
  kStarting = 3,
  kRunning = 4,
};

/// The platform's name of a status ("Installed", "Status_Running"); a number
/// the platform added later than this client prints as its decimal text.
std::string AppStatusName(AppStatus status);
std::string InstanceStatusName(InstanceStatus status);

/// One application as the package manager reports it. The optional fields
/// are the ones the platform may leave out: test presence, not emptiness.
struct AppInfo {
  std::string appid;
  AppStatus status = AppStatus::kNotInstalled;
  InstanceStatus instance_status = InstanceStatus::kError;
  bool multi_instance = false;
  std::optional<std::string> title;
  std::optional<std::string> icon;
  std::optional<std::string> version;
  std::optional<bool> builtin;
};

/// A user's profile as the user manager keeps it.
struct UserInfo {
  std::string nickname;
  std::string avatar;
};

/// gRPC metadata sent with a call, e.g. {{"x-hc-user-id", uid}}. Keys must be
/// lower case (gRPC's rule).
using Metadata = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kDefaultSocketAddress = "unix:///lzcapp/run/sys/lzc-apis.socket";
inline constexpr std::string_view kDefaultCertFile = "/lzcapp/run/certs/app.crt";
inline constexpr std::string_view kDefaultKeyFile = "/lzcapp/run/certs/app.key";
inline constexpr std::string_view kDefaultAuthorityFile = "/lzcapp/run/certs/box.crt";
/// The name the gateway's certificate is checked against on the TLS socket:
/// gRPC's own default authority for a Unix-socket target.
inline constexpr std::string_view kDefaultServerName = "localhost";
/// The environment variable that names a gateway reached without TLS.
inline constexpr std::string_view kGatewayAddressEnv = "LZCAPP_API_GATEWAY_ADDRESS";

/// Where and how to connect. The defaults are the platform's; tests replace
/// the fields, never the environment.
struct Options {
  /// The mutual-TLS address (a gRPC target, "unix:///path" or "host:port").
  std::string socket_address{kDefaultSocketAddress};
  std::string cert_file{kDefaultCertFile};
  std::string key_file{kDefaultKeyFile};
  std::string authority_file{kDefaultAuthorityFile};
  std::string server_name{kDefaultServerName};
  /// The plain-text gateway address. nullopt: LZCAPP_API_GATEWAY_ADDRESS,
  /// read at every Connect (empty or unset = use the TLS socket). A value
  /// (even an empty one, meaning "the TLS socket") ignores the environment.
  std::optional<std::string> gateway_address;
};

/// One connection to the system API. Not copyable; calls on one Gateway may
/// come from several threads. Destroying it closes the connection.
class Gateway {
 public:
  /// Reads the certificate, key and authority files (always, also in gateway
  /// mode: failing to read one fails here), dials, and waits until the
  /// connection is ready or `ctx` ends (its deadline or cancellation).
  /// Errors: "open <path>: <reason>", "connect <target>: context deadline
  /// exceeded" (kDeadlineExceeded) or "... context canceled" (kCanceled).
  /// Give `ctx` a deadline: without one, an unreachable platform makes this
  /// wait until `ctx` is cancelled.
  static core::Result<std::unique_ptr<Gateway>> Connect(const core::Context& ctx,
                                                        const Options& options = {});

  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  /// PackageManager.QueryApplication: the listed applications (empty list:
  /// all). An unknown id is simply absent from the reply.
  core::Result<std::vector<AppInfo>> QueryApplication(const core::Context& ctx,
                                                      const Metadata& metadata,
                                                      const std::vector<std::string>& appids);
  /// PackageManager.Resume / Pause of `appid` for user `uid`.
  core::Result<void> Resume(const core::Context& ctx, const Metadata& metadata,
                            const std::string& appid, const std::string& uid);
  core::Result<void> Pause(const core::Context& ctx, const Metadata& metadata,
                           const std::string& appid, const std::string& uid);
  /// UserManager.QueryUserInfo of user `uid`.
  core::Result<UserInfo> QueryUserInfo(const core::Context& ctx, const Metadata& metadata,
                                       const std::string& uid);

  /// The target actually dialled (for logs).
  const std::string& Target() const;

  struct Impl;

 private:
  explicit Gateway(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Call errors are core::Error with gRPC's status in this text:
//   "rpc error: code = Unavailable desc = <message>"
// Detail() holds the code name ("Unavailable"); the kind maps the code:
// DeadlineExceeded -> kDeadlineExceeded, Cancelled -> kCanceled,
// Unavailable -> kUnavailable, PermissionDenied -> kPermissionDenied,
// InvalidArgument -> kInvalidArgument, else kGeneric.
// Each call is bounded by ctx's deadline and cancelled with ctx.

}  // namespace velkor::lzcapi
