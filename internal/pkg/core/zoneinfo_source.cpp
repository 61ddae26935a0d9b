#include "internal/pkg/core/zoneinfo_source.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velkor::core {
namespace {

using zoneinfo_internal::BuiltinZone;
using zoneinfo_internal::kZoneCount;
using zoneinfo_internal::kZones;

class MemoryZoneInfoSource : public cctz::ZoneInfoSource {
 public:
  explicit MemoryZoneInfoSource(std::string_view data) : data_(data) {}

  std::size_t Read(void* ptr, std::size_t size) override {
    size = std::min(size, data_.size() - pos_);
    std::memcpy(ptr, data_.data() + pos_, size);
    pos_ += size;
    return size;
  }
  int Skip(std::size_t offset) override {
    if (offset > data_.size() - pos_) {
      pos_ = data_.size();
      return -1;
    }
    pos_ += offset;
    return 0;
  }
  std::string Version() const override { return std::string(BuiltinZoneVersion()); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

const BuiltinZone* FindZone(std::string_view name) {
  const BuiltinZone* end = kZones + kZoneCount;
  const BuiltinZone* it = std::lower_bound(
      kZones, end, name, [](const BuiltinZone& z, std::string_view n) { return z.name < n; });
  if (it == end || it->name != name) return nullptr;
  return it;
}

std::unique_ptr<cctz::ZoneInfoSource> FromBuiltin(std::string_view name) {
  const std::string_view data = BuiltinZoneData(name);
  if (data.empty()) return nullptr;
  return std::make_unique<MemoryZoneInfoSource>(data);
}

// The names under which cctz and the program ask for the machine's own zone.
bool IsLocalName(const std::string& name) {
  if (name == "localtime" || name == "Local" || name == "/etc/localtime") return true;
  const char* localtime_env = std::getenv("LOCALTIME");
  return localtime_env != nullptr && *localtime_env != '\0' && name == localtime_env;
}

}  // namespace

std::vector<std::string_view> BuiltinZoneNames() {
  std::vector<std::string_view> names;
  names.reserve(kZoneCount);
  for (std::size_t i = 0; i < kZoneCount; ++i) names.emplace_back(kZones[i].name);
  return names;
}

std::string_view BuiltinZoneData(std::string_view name) {
  const BuiltinZone* zone = FindZone(name);
  if (zone == nullptr) return {};
  return {reinterpret_cast<const char*>(zone->begin),
          static_cast<std::size_t>(zone->end - zone->begin)};
}

std::string_view BuiltinZoneVersion() { return zoneinfo_internal::kDataVersion; }

std::unique_ptr<cctz::ZoneInfoSource> BuiltinZoneInfoSource(
    const std::string& name,
    const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)>& fallback) {
  if (IsLocalName(name)) {
    // No system file: null makes cctz use UTC and report the zone as not
    // loaded, so callers can name it "UTC" rather than the machine's zone.
    const std::string path = name.starts_with('/') ? name : "/etc/localtime";
    return fallback ? fallback(path) : nullptr;
  }
  if (auto source = FromBuiltin(name)) return source;
  if (fallback) return fallback(name);
  return nullptr;
}

}  // namespace velkor::core

// cctz picks its zone data through this hook; the definition here replaces
// the library's default (the system's files only). Every program linking
// velkor_core gets it: the CMake target forces this object into the link.
extern "C" {
extern const char velkor_builtin_zoneinfo_anchor;
const char velkor_builtin_zoneinfo_anchor = 0;
}

namespace cctz_extension {
ZoneInfoSourceFactory zone_info_source_factory = velkor::core::BuiltinZoneInfoSource;
}  // namespace cctz_extension
