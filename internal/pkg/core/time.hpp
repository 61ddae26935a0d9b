// Time values as the program stores, shows and logs them: an instant with the
// UTC offset and abbreviation of its zone, and for readings of the clock the
// monotonic reading since process start (the "m=" part of the stored text).
// Instants are whole seconds since 1970 plus nanoseconds, so every date the
// stored forms can write (years 0001 to 9999) is held exactly. Zones come
// from cctz, with the zone data built into the binary.
#pragma once

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/core/result.hpp"

namespace velkor::core {

class Time {
 public:
  using Nanos = std::chrono::nanoseconds;
  /// Nanoseconds since 1970: holds years 1678 to 2262 only. Convenient for
  /// the clock's readings; whole-range values go through FromUnix.
  using Instant = std::chrono::sys_time<Nanos>;

  /// The zero time: 0001-01-01 00:00:00 UTC (IsZero() is true).
  Time();
  /// `instant` seen in `zone`; no monotonic reading.
  Time(Instant instant, const cctz::time_zone& zone);
  /// `instant` with a fixed offset (seconds east of UTC) and abbreviation.
  Time(Instant instant, int offset_seconds, std::string abbreviation);
  /// Unix seconds plus `nanos` (any value; carried into the seconds), with a
  /// fixed offset and abbreviation.
  static Time FromUnix(std::int64_t unix_seconds, std::int64_t nanos, int offset_seconds,
                       std::string abbreviation);

  /// The current time in the local zone, with the monotonic reading.
  static Time Now();

  /// Parses a stored datetime text in every form the store accepts: the
  /// stored text (the "m=" part ignored), then with one trailing "Z" dropped:
  /// "2006-01-02 15:04:05.999999999-07:00", the same with "T", without offset
  /// (blank, then "T"), hours and minutes only (blank, then "T"), date alone.
  /// Forms without offset are read as UTC.
  static Result<Time> ParseStored(std::string_view text);
  /// Parses RFC 3339 (with optional fraction; "Z" or a numeric offset).
  static Result<Time> ParseRFC3339(std::string_view text);

  /// The instant as nanoseconds since 1970, saturated to Instant's range
  /// (exact for years 1678 to 2262).
  Instant AsInstant() const;
  /// Whole seconds since 1970 (floor) and the nanoseconds within the second.
  std::int64_t UnixSeconds() const { return secs_; }
  int Nanosecond() const { return nanos_; }
  int OffsetSeconds() const { return offset_; }
  const std::string& Abbreviation() const { return abbr_; }
  /// The monotonic reading, set only for values taken from Now().
  std::optional<Nanos> Monotonic() const { return mono_; }
  bool IsZero() const;

  /// The duration a - b, saturated to the range of Nanos (about 292 years).
  Nanos Sub(const Time& other) const;
  /// This time moved by `d` (zone kept, monotonic reading dropped).
  Time Add(Nanos d) const;

  /// The same instant seen in another zone (the monotonic reading kept).
  Time In(const cctz::time_zone& zone) const;
  Time UTC() const;
  /// The same time without its monotonic reading.
  Time StripMonotonic() const;
  /// Civil (wall-clock) fields in this time's own offset.
  cctz::civil_second Civil() const;
  /// Day of week 0..6, 0 being Sunday, in this time's own offset.
  int Weekday() const;

  /// "2006-01-02 15:04:05.999999999 -0700 MST m=+0.000000001", the stored form.
  std::string StoredText() const;
  /// "2006-01-02T15:04:05Z07:00", whole seconds.
  std::string RFC3339() const;
  /// RFC 3339 with up to nine fractional digits, trailing zeros removed.
  std::string RFC3339Nano() const;
  /// Room that FormatRFC3339Nano needs, whatever the year.
  static constexpr std::size_t kRFC3339NanoMax = 64;
  /// Writes RFC3339Nano() into `out` (kRFC3339NanoMax bytes) without
  /// allocating; returns its length.
  std::size_t FormatRFC3339Nano(char* out) const;
  /// "Mon Jan  2 15:04:05 2006" in this time's own offset.
  std::string ANSIC() const;

  /// Compares instants only (zone and monotonic reading ignored).
  friend bool operator==(const Time& a, const Time& b) {
    return a.secs_ == b.secs_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.secs_ <=> b.secs_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  std::int64_t secs_;       // Unix seconds (floor)
  std::int32_t nanos_ = 0;  // 0..999999999
  int offset_ = 0;
  std::string abbr_ = "UTC";
  std::optional<Nanos> mono_;
};

/// The process's local zone: `TZ` when set (":" prefix allowed), else the
/// system's /etc/localtime, else UTC; loaded once.
const cctz::time_zone& LocalZone();
/// The name of the local zone as LocalZone() resolved it ("Local" when it
/// came from the system's file).
std::string LocalZoneName();
/// Loads a zone by IANA name ("UTC" and "Local" included) from the built-in
/// zone data; false when the name is unknown or malformed.
bool LoadZone(std::string_view name, cctz::time_zone* zone);

}  // namespace velkor::core
