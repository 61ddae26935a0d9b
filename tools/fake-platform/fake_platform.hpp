// A stand-in for the LazyCat system API, for tests only: the package manager
// and user manager over gRPC, serving applications and users from data the
// test gives, recording every call and failing on request.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/core/result.hpp"
#include "internal/pkg/lzcapi/gateway.hpp"

namespace velkor::fakeplatform {

struct User {
  std::string uid;
  std::string nickname;
  std::string avatar;
};

/// What the fake serves. Applications keep their order.
struct Data {
  std::vector<lzcapi::AppInfo> apps;
  std::vector<User> users;
};

/// Data from its JSON form: {"apps": [{"appid", "title", "icon", "version",
/// "builtin", "multi_instance", "status", "instance_status"}], "users":
/// [{"uid", "nickname", "avatar"}]} (a bare list is the apps). Absent
/// title/icon/version/builtin stay absent; statuses by platform name or number.
core::Result<Data> ParseData(const nlohmann::json& json);
core::Result<Data> LoadData(const std::string& path);

/// A failure reply: the gRPC code (by number) and its message.
struct Fault {
  int code = 14;
  std::string message = "injected failure";
};

/// Failure switches. Method names as in the services ("QueryApplication",
/// "Resume", "Pause", "QueryUserInfo").
struct Switches {
  std::map<std::string, Fault> faults;
  std::chrono::milliseconds delay{0};                              // before every reply
  std::map<std::string, std::chrono::milliseconds> method_delays;  // overrides
  /// A platform that has stopped answering: every call is recorded, then
  /// held without a reply until the caller gives up or the fake stops.
  bool never_answer = false;
};

/// Switches from JSON: {"faults": {"Resume": {"code": "Unavailable",
/// "message": "..."}}, "delay_ms": 0, "delays_ms": {"Pause": 3000},
/// "never_answer": false}.
core::Result<Switches> ParseSwitches(const nlohmann::json& json);

/// One call as it arrived (recorded before any fault or delay applies).
struct Call {
  std::string method;
  nlohmann::json request;  // {"appid_list": [...]}, {"appid", "uid"}, {"uid"}
  std::map<std::string, std::string> metadata;
};
/// {"method": ..., "request": {...}, "metadata": {...}}: one line of the record file.
nlohmann::json CallToJson(const Call& call);

struct ServerOptions {
  /// Listen on 127.0.0.1:port without TLS (0 picks a free port).
  std::optional<int> tcp_port;
  /// Listen on this Unix socket with mutual TLS: the server's certificate
  /// and key, and the authority that client certificates must chain to.
  std::string unix_socket;
  std::string server_cert_file;
  std::string server_key_file;
  std::string client_ca_file;
  /// When set, every call is appended to it as one JSON line.
  std::string record_file;
  /// When set and the file exists, it is re-read on every call: its
  /// switches replace the in-process ones, and its "apps"/"users" (when
  /// present and changed since last applied) replace the data.
  std::string control_file;
};

/// A running fake. Thread-safe; destroying it stops the server.
class FakePlatform {
 public:
  static core::Result<std::unique_ptr<FakePlatform>> Start(const ServerOptions& options,
                                                           Data data = {}, Switches switches = {});
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  /// The bound TCP port (0 without TCP), "127.0.0.1:<port>", "unix://<path>".
  int Port() const;
  std::string TcpAddress() const;
  std::string UnixAddress() const;

  void SetData(Data data);
  /// Adds the application, or replaces the one with the same appid.
  void PutApp(lzcapi::AppInfo app);
  std::optional<lzcapi::AppInfo> FindApp(const std::string& appid) const;

  void SetSwitches(Switches switches);
  void SetFault(const std::string& method, int code, std::string message);
  void ClearFaults();
  void SetDelay(std::chrono::milliseconds delay);

  std::vector<Call> Calls() const;
  void ClearCalls();

  /// Stops serving; calls in flight are cancelled. Idempotent.
  void Shutdown();

  struct Impl;

 private:
  explicit FakePlatform(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Makes test certificates in `dir` with make-test-certs.sh (openssl): ca.crt,
/// ca.key, server.crt/key (names "localhost" and 127.0.0.1), app.crt/app.key
/// (client), box.crt (= ca.crt), and other-ca.crt with other.crt/key (a
/// client from an authority the server does not trust).
core::Result<void> MakeTestCerts(const std::string& dir);

/// "127.0.0.1:<port>" of a port nobody listens on (bound, then closed): an
/// unreachable platform.
std::string UnreachableTcpAddress();

/// A fresh temporary directory holding the test certificates; removed with
/// everything in it on destruction. The glue between a fake and a client.
class TestCerts {
 public:
  static core::Result<std::unique_ptr<TestCerts>> Make();
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  /// A file in the directory ("app.crt", or a name of the test's own).
  std::string Path(const std::string& name) const;
  /// A fake listening on 127.0.0.1 port 0 and, with mutual TLS, on a Unix
  /// socket in the directory.
  ServerOptions Server() const;
  /// A client of `fake` through its plain-text TCP address (gateway mode),
  /// with the client certificate files of this directory.
  lzcapi::Options GatewayClient(const FakePlatform& fake) const;
  /// A client of `fake` through its mutual-TLS Unix socket.
  lzcapi::Options TlsClient(const FakePlatform& fake) const;

 private:
  explicit TestCerts(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace velkor::fakeplatform
