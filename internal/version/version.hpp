// The build's version record: the release, the source revision and the build
// time stamped when the program is built, and the toolchain and platform.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace velkor::version {

/// The release of this build.
extern const char kVersion[];
/// The short hash of the source revision, "" when the source was no checkout.
extern const char kGitCommit[];
/// The build time in RFC 3339, UTC, whole seconds ("" when not stamped).
extern const char kBuildTime[];

struct Info {
  std::string Version;
  std::string GitCommit;
  std::string BuildTime;
  std::string RuntimeVersion;  // the compiler that built the program, "gcc 12.2.0"
  std::string Platform;        // "linux/amd64"
};

/// A fresh record of this build. Thread-safe.
Info Get();

/// {"version", "gitCommit", "buildTime", "runtimeVersion", "platform"} in
/// that order; "gitCommit" and "buildTime" are left out when empty.
nlohmann::ordered_json ToJson(const Info& info);

}  // namespace velkor::version
