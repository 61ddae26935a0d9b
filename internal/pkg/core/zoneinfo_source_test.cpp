/*
 * Checks the built-in zone table and the cctz factory that serves it: the table's names are
 * sorted, unique and each maps to TZif data, the factory answers from that data with a fallback
 * that never answers, and it reads the machine's local zone only through the fallback. The last
 * tests load zones through cctz itself, pointing LOCALTIME or TZDIR at temporary paths and
 * unsetting them at the end.
 */
#include "internal/pkg/core/zoneinfo_source.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/pkg/core/test_util.hpp"

namespace velkor::core {
namespace {

using Fallback = std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)>;

// Reads a whole source (what cctz does when it loads a zone).
std::string Drain(cctz::ZoneInfoSource& source) {
  std::string out;
  char buf[512];
  // Reads in 512-byte pieces until Read returns 0, which marks the end of the data.
  for (std::size_t n; (n = source.Read(buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

TEST(BuiltinZones, TableHoldsEveryZoneOnceSortedAsTZif) {
  const auto names = BuiltinZoneNames();
  // More than 300 names guards against a table that was generated nearly empty.
  ASSERT_GT(names.size(), 300u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // On a sorted list a repeated name sits next to its twin, so finding no adjacent pair proves
  // each name appears once.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const char* name : {"Asia/Shanghai", "America/New_York", "Europe/Berlin", "UTC", "Etc/UTC",
                           "Etc/GMT+5", "PRC", "America/Argentina/Buenos_Aires"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name));
    EXPECT_TRUE(BuiltinZoneData(name).starts_with("TZif"));
  }
  for (std::string_view name : names) {
    // Every name is a plain zone, not one from the posix/ or right/ trees.
    ASSERT_FALSE(name.starts_with("posix/") || name.starts_with("right/")) << name;
    ASSERT_TRUE(BuiltinZoneData(name).starts_with("TZif")) << name;
  }
  // Index files, a directory prefix such as "Asia" and the empty name all return empty data rather
  // than TZif bytes.
  for (const char* name : {"zone.tab", "tzdata.zi", "localtime", "Asia", "Mars/Olympus", ""}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(BuiltinZoneData(name).empty());
  }
  // The alias is served with exactly the same bytes as the zone it names.
  EXPECT_EQ(BuiltinZoneData("PRC"), BuiltinZoneData("Asia/Shanghai"));
}

TEST(BuiltinZones, FactoryServesBuiltinDataWithoutTheSystemFiles) {
  // A fallback that never answers, so any source returned here can only come from the built-in
  // data.
  const Fallback none = [](const std::string&) { return nullptr; };

  auto source = BuiltinZoneInfoSource("Asia/Shanghai", none);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(Drain(*source), BuiltinZoneData("Asia/Shanghai"));
  EXPECT_EQ(source->Version(), BuiltinZoneVersion());

  EXPECT_EQ(BuiltinZoneInfoSource("Bogus/Zone", none), nullptr);

  // The machine's own zone is never taken from the built-in table.
  for (const char* name : {"localtime", "Local", "/etc/localtime"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(BuiltinZoneInfoSource(name, none), nullptr);
  }
}

// Without a readable system file the local zone is UTC (cctz's own rule).
TEST(BuiltinZones, LocalZoneWithoutSystemFileIsUtc) {
  ::setenv("LOCALTIME", "/nonexistent/velkor-localtime", 1);
  cctz::time_zone zone;
  // The name equals $LOCALTIME, so it is taken as the local zone; the file is missing, so the load
  // fails and the zone is left as UTC.
  EXPECT_FALSE(cctz::load_time_zone("/nonexistent/velkor-localtime", &zone));
  EXPECT_EQ(zone, cctz::utc_time_zone());
  ::unsetenv("LOCALTIME");

  // With the file present it is read as it is.
  const testing::TempDir dir("velkor-localtime");
  const auto path = dir / "tokyo";
  {
    // Writes Tokyo's built-in TZif bytes to a real file so the local-zone path has something to
    // read.
    const std::string_view data = BuiltinZoneData("Asia/Tokyo");
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.flush()) << path;
  }
  ::setenv("LOCALTIME", path.c_str(), 1);
  ASSERT_TRUE(cctz::load_time_zone(path.string(), &zone));
  const auto noon_utc =
      cctz::convert(cctz::civil_second(2026, 1, 1, 12, 0, 0), cctz::utc_time_zone());
  // Tokyo is UTC+9, so 12:00 UTC on 1 January reads as 21:00.
  EXPECT_EQ(cctz::convert(noon_utc, zone), cctz::civil_second(2026, 1, 1, 21, 0, 0));
  ::unsetenv("LOCALTIME");
}

TEST(BuiltinZones, FactoryAsksTheSystemOnlyForTheLocalZoneAndUnknownNames) {
  std::vector<std::string> asked;
  // Records each name the factory passes on to the fallback.
  const Fallback record = [&](const std::string& name) {
    asked.push_back(name);
    return nullptr;
  };
  BuiltinZoneInfoSource("Europe/Paris", record);
  EXPECT_TRUE(asked.empty());
  BuiltinZoneInfoSource("localtime", record);
  BuiltinZoneInfoSource("Not/Built_In", record);
  // "localtime" reaches the fallback as "/etc/localtime", and the built-in "Europe/Paris" never
  // reaches it.
  EXPECT_EQ(asked, (std::vector<std::string>{"/etc/localtime", "Not/Built_In"}));
}

TEST(BuiltinZones, SourceSkipsLikeAFile) {
  // An empty fallback is enough here because "Etc/UTC" is built in, so the fallback is never
  // called.
  auto source = BuiltinZoneInfoSource("Etc/UTC", nullptr);
  ASSERT_NE(source, nullptr);
  const std::size_t size = BuiltinZoneData("Etc/UTC").size();
  // Skip returns 0 when it can move forward, as fseek does.
  EXPECT_EQ(source->Skip(4), 0);
  char buf[1];
  ASSERT_EQ(source->Read(buf, 1), 1u);
  EXPECT_EQ(buf[0], '2');  // version byte after "TZif" (TZif2 and later)
  // Five bytes are already consumed, so skipping the whole size runs past the end and returns -1;
  // nothing is left to read after that.
  EXPECT_EQ(source->Skip(size), -1);
  EXPECT_EQ(source->Read(buf, 1), 0u);
}

// cctz itself goes through the installed factory: with TZDIR pointing at an
// empty directory the system's reader finds nothing, yet zones still load.
TEST(BuiltinZones, CctzLoadsZonesWithoutSystemZoneFiles) {
  // An empty directory, so the system's reader finds no zone files under TZDIR.
  const testing::TempDir empty("velkor-no-zoneinfo");
  ::setenv("TZDIR", empty.Path().c_str(), 1);

  cctz::time_zone zone;
  ASSERT_TRUE(cctz::load_time_zone("Asia/Kolkata", &zone));
  const auto noon_utc =
      cctz::convert(cctz::civil_second(2026, 6, 1, 12, 0, 0), cctz::utc_time_zone());
  // Kolkata is UTC+5:30, so 12:00 UTC reads as 17:30.
  EXPECT_EQ(cctz::convert(noon_utc, zone), cctz::civil_second(2026, 6, 1, 17, 30, 0));

  ASSERT_TRUE(cctz::load_time_zone("America/Sao_Paulo", &zone));
  // São Paulo is UTC-3 in June, so 12:00 UTC reads as 09:00.
  EXPECT_EQ(cctz::convert(noon_utc, zone), cctz::civil_second(2026, 6, 1, 9, 0, 0));

  EXPECT_FALSE(cctz::load_time_zone("Bogus/Nowhere", &zone));
  ::unsetenv("TZDIR");
}

}  // namespace
}  // namespace velkor::core
