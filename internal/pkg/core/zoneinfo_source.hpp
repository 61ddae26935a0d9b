// The IANA zone database built into the program, and the cctz zone-data
// factory that serves it, so that every zone loads on a machine without
// /usr/share/zoneinfo. Linking velkor_core installs the factory.
#pragma once

#include <cctz/zone_info_source.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::core {

/// The built-in zone names ("Asia/Shanghai", "UTC", ...), sorted.
std::vector<std::string_view> BuiltinZoneNames();
/// The TZif data of a built-in zone; empty when the name is not built in.
std::string_view BuiltinZoneData(std::string_view name);
/// The release of the built-in zone database ("2025b"), or "".
std::string_view BuiltinZoneVersion();

/// The factory behind cctz_extension::zone_info_source_factory: the local
/// zone ("localtime", "Local", "/etc/localtime", $LOCALTIME) from the
/// system's file through `fallback`; any other name from the built-in data,
/// then from `fallback`. Null when neither has the zone (for the local zone
/// cctz then uses UTC, and load_time_zone reports false).
std::unique_ptr<cctz::ZoneInfoSource> BuiltinZoneInfoSource(
    const std::string& name,
    const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)>& fallback);

namespace zoneinfo_internal {

struct BuiltinZone {
  const char* name;
  const unsigned char* begin;
  const unsigned char* end;
};

// Defined by the source generated at build time.
extern const char kDataVersion[];
extern const BuiltinZone kZones[];
extern const std::size_t kZoneCount;

}  // namespace zoneinfo_internal
}  // namespace velkor::core
