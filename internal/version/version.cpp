/*
 * Builds the version record from compile-time facts: the release constant, the two build stamps
 * declared in the header, the compiler's version macro, and a platform text joined from OS and
 * architecture names during preprocessing. ToJson writes a record with a fixed key order and
 * leaves out empty stamps.
 */
#include "internal/version/version.hpp"

#include <nlohmann/json.hpp>

namespace velkor::version {
namespace {

#if defined(__clang__)
// The compiler's version macro is itself a string literal, so adjacent-literal joining builds this
// text at compile time.
constexpr const char* kRuntime = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kRuntime = "gcc " __VERSION__;
#else
constexpr const char* kRuntime = "unknown";
#endif

// Operating system and architecture as the version text names them
// ("linux", "amd64", "arm64", "386").
#if defined(__linux__)
#define VELKOR_OS "linux"
#elif defined(__APPLE__)
#define VELKOR_OS "darwin"
#elif defined(__FreeBSD__)
#define VELKOR_OS "freebsd"
#else
#define VELKOR_OS "unknown"
#endif

#if defined(__x86_64__)
#define VELKOR_ARCH "amd64"
#elif defined(__aarch64__)
#define VELKOR_ARCH "arm64"
#elif defined(__i386__)
#define VELKOR_ARCH "386"
#elif defined(__arm__)
#define VELKOR_ARCH "arm"
#elif defined(__riscv) && __riscv_xlen == 64
#define VELKOR_ARCH "riscv64"
#elif defined(__loongarch64)
#define VELKOR_ARCH "loong64"
#else
#define VELKOR_ARCH "unknown"
#endif

// Adjacent literals join at compile time, so "linux" and "amd64" give "linux/amd64".
constexpr const char* kPlatform = VELKOR_OS "/" VELKOR_ARCH;

}  // namespace

const char kVersion[] = "1.0.3";

Info Get() { return Info{kVersion, kGitCommit, kBuildTime, kRuntime, kPlatform}; }

nlohmann::ordered_json ToJson(const Info& info) {
  // ordered_json keeps insertion order, so the keys come out in the order they are set below.
  nlohmann::ordered_json out;
  out["version"] = info.Version;
  if (!info.GitCommit.empty()) out["gitCommit"] = info.GitCommit;
  if (!info.BuildTime.empty()) out["buildTime"] = info.BuildTime;
  out["runtimeVersion"] = info.RuntimeVersion;
  out["platform"] = info.Platform;
  return out;
}

}  // namespace velkor::version
