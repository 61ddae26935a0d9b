/*
 * Checks that Get reports this build's constants with well-formed stamps, toolchain and platform,
 * and that ToJson writes its keys in a fixed order and drops empty stamps.
 */
#include "internal/version/version.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

namespace velkor::version {
namespace {

TEST(Version, RecordOfThisBuild) {
  const Info info = Get();
  EXPECT_EQ(info.Version, "1.0.3");
  EXPECT_EQ(info.GitCommit, kGitCommit);
  EXPECT_EQ(info.BuildTime, kBuildTime);
  if (!info.GitCommit.empty()) {
    EXPECT_TRUE(std::regex_match(info.GitCommit, std::regex("[0-9a-f]{4,40}"))) << info.GitCommit;
  }
  // BuildTime is checked unconditionally, unlike GitCommit, so a build left unstamped fails here.
  EXPECT_TRUE(std::regex_match(info.BuildTime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << info.BuildTime;
  EXPECT_TRUE(std::regex_match(info.RuntimeVersion, std::regex(R"((gcc|clang) \d+\.\d+.*)")))
      << info.RuntimeVersion;
  EXPECT_TRUE(std::regex_match(info.Platform, std::regex(R"([a-z]+/(amd64|arm64|[a-z0-9]+))")))
      << info.Platform;
#if defined(__linux__) && defined(__x86_64__)
  // Only on a Linux x86-64 host is the exact platform text known.
  EXPECT_EQ(info.Platform, "linux/amd64");
#endif
}

TEST(Version, JsonKeysInOrderAndEmptyStampsLeftOut) {
  const Info full{"1.0.3", "abc1234", "2026-01-02T03:04:05Z", "gcc 12.2.0", "linux/amd64"};
  // Comparing whole dump() texts checks the key order as well as the values.
  EXPECT_EQ(ToJson(full).dump(),
            R"({"version":"1.0.3","gitCommit":"abc1234","buildTime":"2026-01-02T03:04:05Z",)"
            R"("runtimeVersion":"gcc 12.2.0","platform":"linux/amd64"})");
  const Info bare{"1.0.3", "", "", "gcc 12.2.0", "linux/arm64"};
  EXPECT_EQ(ToJson(bare).dump(),
            R"({"version":"1.0.3","runtimeVersion":"gcc 12.2.0","platform":"linux/arm64"})");
}

}  // namespace
}  // namespace velkor::version
