/*
 * A Time holds Unix seconds, nanoseconds in 0 to 999999999, a UTC offset, a zone abbreviation and
 * an optional monotonic reading, and this file formats and parses it in several text forms. Civil
 * adds the offset to the seconds and counts from the 1970 epoch with cctz, and every formatter
 * reads its fields from there. Parsers move a Cursor over the text to fill Fields; ToInstant
 * checks the fields and turns them into a Split of seconds and nanoseconds, and FromUnix builds
 * the Time. ParseStored tries a one-pass reader of StoredText's exact output first, then the
 * general forms in a fixed order. The local zone is read once, from TZ or a zone file, and cached.
 */
#include "internal/pkg/core/time.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "internal/pkg/core/text.hpp"

namespace velkor::core {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Seconds from 0001-01-01 to 1970-01-01: the zero time's Unix seconds.
constexpr std::int64_t kZeroUnixSeconds = -62135596800;

// Subtracting this from a civil second gives that moment's seconds since 1970 in the same frame;
// adding seconds to it gives a civil time (ToInstant, Civil).
const cctz::civil_second kEpoch(1970, 1, 1, 0, 0, 0);

// The function-local static is set on the first call. The namespace-scope call below makes that
// call happen during static initialisation, so Now's monotonic readings count from near process
// start rather than from first use.
std::chrono::steady_clock::time_point ProcessStart() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}
// Fix the monotonic origin as early as static initialisation allows.
[[maybe_unused]] const auto kProcessStartInit = ProcessStart();

// C++ division truncates toward zero; this rounds toward negative infinity instead. FloorDiv(-1,
// 1000000000) gives -1, not 0, so SplitNanos never gets a negative remainder.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Split {
  std::int64_t secs;   // Unix seconds (floor)
  std::int64_t nanos;  // 0..999999999
};

// For ns = -1 this gives seconds -1 and nanos 999999999.
Split SplitNanos(std::int64_t ns) {
  const std::int64_t s = FloorDiv(ns, kNanosPerSecond);
  return {s, ns - s * kNanosPerSecond};
}

std::chrono::sys_seconds SysSeconds(std::int64_t secs) {
  return std::chrono::sys_seconds(seconds(secs));
}

// Seconds within the offset are dropped by the division by 60. An offset of -19800 gives 330
// minutes and so "-05:30" or "-0530".
std::string OffsetText(int offset, bool colon) {
  const char sign = offset < 0 ? '-' : '+';
  const int abs_min = (offset < 0 ? -offset : offset) / 60;
  return colon ? fmt::format("{}{:02}:{:02}", sign, abs_min / 60, abs_min % 60)
               : fmt::format("{}{:02}{:02}", sign, abs_min / 60, abs_min % 60);
}

// Fraction digits (without the point), trailing zeros removed; empty for 0.
std::string FractionText(std::int64_t nanos) {
  if (nanos == 0) return {};
  // Padding to nine digits comes before trimming: 5000000 ns gives "005000000", then "005".
  std::string digits = fmt::format("{:09}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

const char* const kWeekdayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// `m` must be 1 to 12; every caller checks the month before asking for the day count.
int DaysIn(std::int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A small cursor over the text being parsed.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool Done() const { return i >= s.size(); }
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Reads exactly `n` digits or nothing. On a short text or a non-digit, neither the cursor nor
  // *out changes.
  bool Digits(int n, int* out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    *out = v;
    return true;
  }
  // One or two digits (the hour of a stored text may have either).
  bool Digits12(int* out) {
    if (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Takes two digits whenever two follow, so "15" is never read as "1".
      if (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') return Digits(2, out);
      return Digits(1, out);
    }
    return false;
  }
};

struct Fields {
  // The time-of-day fields stay zero for a date-only text, and nanos stays zero when no fraction
  // is given.
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};

bool ParseDate(Cursor& c, Fields& f) {
  return c.Digits(4, &f.year) && c.Eat('-') && c.Digits(2, &f.month) && c.Eat('-') &&
         c.Digits(2, &f.day);
}

// "15:04" then, when `with_seconds`, ":05" and an optional fraction of any
// length (digits past the ninth are ignored).
bool ParseClock(Cursor& c, Fields& f, bool with_seconds) {
  if (!(c.Digits12(&f.hour) && c.Eat(':') && c.Digits(2, &f.minute))) return false;
  if (!with_seconds) return true;
  if (!(c.Eat(':') && c.Digits(2, &f.second))) return false;
  // A fraction needs '.' or ',' followed by a digit. A bare point is left unread, so the caller's
  // next check fails on it.
  if (c.i + 1 < c.s.size() && (c.s[c.i] == '.' || c.s[c.i] == ',') && c.s[c.i + 1] >= '0' &&
      c.s[c.i + 1] <= '9') {
    ++c.i;
    std::int64_t nanos = 0;
    int n = 0;
    while (c.i < c.s.size() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
      if (n < 9) {
        nanos = nanos * 10 + (c.s[c.i] - '0');
        ++n;
      }
      ++c.i;
    }
    // Scales the digits read up to nanoseconds: ".5" gives 5, then 500000000.
    while (n < 9) {
      nanos *= 10;
      ++n;
    }
    f.nanos = nanos;
  }
  return true;
}

// "-0700" (colon = false) or "-07:00" (colon = true); seconds east of UTC.
bool ParseOffset(Cursor& c, bool colon, int* offset) {
  int sign;
  if (c.Eat('+')) {
    sign = 1;
  } else if (c.Eat('-')) {
    sign = -1;
  } else {
    return false;
  }
  int hh, mm;
  if (!c.Digits(2, &hh)) return false;
  if (colon && !c.Eat(':')) return false;
  if (!c.Digits(2, &mm)) return false;
  // Accepts offsets up to ±24:59, that is up to 89940 seconds either way.
  if (hh > 24 || mm > 59) return false;
  *offset = sign * (hh * 3600 + mm * 60);
  return true;
}

// A leap second (60) is rejected. The year is not range-checked beyond what its four digits allow.
Result<Split> ToInstant(const Fields& f, int offset) {
  if (f.month < 1 || f.month > 12) return Fail("parsing time: month out of range");
  if (f.day < 1 || f.day > DaysIn(f.year, f.month)) return Fail("parsing time: day out of range");
  if (f.hour > 23) return Fail("parsing time: hour out of range");
  if (f.minute > 59) return Fail("parsing time: minute out of range");
  if (f.second > 59) return Fail("parsing time: second out of range");
  const cctz::civil_second cs(f.year, f.month, f.day, f.hour, f.minute, f.second);
  // cs - kEpoch reads the fields as if they were UTC; subtracting the offset gives true Unix
  // seconds. 1970-01-01 01:00:00 at +3600 gives 3600 - 3600 = 0.
  return Split{(cs - kEpoch) - offset, f.nanos};
}

// A parsed time with a numeric offset and no name: the local zone when it
// has that offset at that instant (its abbreviation), else a nameless zone.
Time WithOffset(Split t, int offset) {
  // The local zone's offset at that instant decides whether its abbreviation fits this offset.
  const auto lookup = LocalZone().lookup(SysSeconds(t.secs));
  if (lookup.offset == offset) return Time::FromUnix(t.secs, t.nanos, offset, lookup.abbr);
  return Time::FromUnix(t.secs, t.nanos, offset, "");
}

bool IsAbbrChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-';
}

// The stored form: "2006-01-02 15:04:05[.fraction] -0700 MST".
std::optional<Time> ParseStoredForm(std::string_view text, std::string* err) {
  // The caller has already cut off any " m=..." part and trimmed the text, so the abbreviation
  // must run to the end.
  Cursor c{text};
  Fields f;
  if (!ParseDate(c, f) || !c.Eat(' ') || !ParseClock(c, f, true) || !c.Eat(' '))
    return std::nullopt;
  int offset;
  if (!ParseOffset(c, false, &offset) || !c.Eat(' ')) return std::nullopt;
  const std::size_t start = c.i;
  while (c.i < text.size() && IsAbbrChar(text[c.i])) ++c.i;
  // An empty abbreviation, or any byte after it that is not a letter, digit, '+' or '-', rejects
  // the form.
  if (c.i == start || !c.Done()) return std::nullopt;
  auto instant = ToInstant(f, offset);
  // `err` is set only when the layout matched but a field was out of range, so ParseStored can
  // report that instead of a generic message.
  if (!instant) {
    *err = instant.error().Message();
    return std::nullopt;
  }
  return Time::FromUnix(instant->secs, instant->nanos, offset, std::string(text.substr(start)));
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  // Floor division for negative years, so each era starts on a multiple of 400.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::int64_t>(y - era * 400);
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(2000, 3, 1) == 11017);

inline int Digit(char c) { return static_cast<unsigned char>(c) - '0'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text exactly as StoredText writes it, "2006-01-02 15:04:05[.frac]
// -0700 MST", optionally followed by " m=...": read in one pass. Anything
// else (blanks around it, one-digit hours, a date out of range, ...) is
// left to the general parser, which gives the same result for these texts.
std::optional<Time> ParseExactStored(std::string_view s) {
  // "2006-01-02 15:04:05" is 19 characters, " -0700 X" at least 8 more.
  if (s.size() < 27) return std::nullopt;
  const char* p = s.data();
  // The digit positions of "2006-01-02 15:04:05"; the separators at 4, 7, 10, 13 and 16 are
  // checked next.
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!IsDigit(p[i])) return std::nullopt;
  }
  if (p[4] != '-' || p[7] != '-' || p[10] != ' ' || p[13] != ':' || p[16] != ':') {
    return std::nullopt;
  }
  const int year = Digit(p[0]) * 1000 + Digit(p[1]) * 100 + Digit(p[2]) * 10 + Digit(p[3]);
  const int month = Digit(p[5]) * 10 + Digit(p[6]);
  const int day = Digit(p[8]) * 10 + Digit(p[9]);
  const int hour = Digit(p[11]) * 10 + Digit(p[12]);
  const int minute = Digit(p[14]) * 10 + Digit(p[15]);
  const int second = Digit(p[17]) * 10 + Digit(p[18]);
  // The month is tested before DaysIn is called, so DaysIn never indexes its table with a bad
  // month; any range failure falls through to the general parser.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t nanos = 0;
  // s[19] exists because the size is at least 27. Only '.' starts a fraction here, while
  // ParseClock also takes ','.
  if (s[i] == '.' && i + 1 < s.size() && IsDigit(s[i + 1])) {
    ++i;
    int n = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (n < 9) {
        nanos = nanos * 10 + Digit(s[i]);
        ++n;
      }
    }
    for (; n < 9; ++n) nanos *= 10;
  }
  // " -0700 " then the abbreviation.
  if (i + 7 > s.size() || s[i] != ' ' || (s[i + 1] != '+' && s[i + 1] != '-') ||
      !IsDigit(s[i + 2]) || !IsDigit(s[i + 3]) || !IsDigit(s[i + 4]) || !IsDigit(s[i + 5]) ||
      s[i + 6] != ' ') {
    return std::nullopt;
  }
  const int hh = Digit(s[i + 2]) * 10 + Digit(s[i + 3]);
  const int mm = Digit(s[i + 4]) * 10 + Digit(s[i + 5]);
  // The same offset limits as ParseOffset, so both parsers accept the same offsets.
  if (hh > 24 || mm > 59) return std::nullopt;
  const int offset = (s[i + 1] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
  i += 7;
  const std::size_t start = i;
  while (i < s.size() && IsAbbrChar(s[i])) ++i;
  if (i == start) return std::nullopt;
  const std::string_view abbr = s.substr(start, i - start);
  // Nothing after the abbreviation but the monotonic reading.
  if (i != s.size() && !(s.substr(i, 3) == " m=")) return std::nullopt;
  // This is the arithmetic form of ToInstant's cctz subtraction: 1970-01-02 00:00:00 +0000 gives 1
  // * 86400 = 86400.
  const std::int64_t secs =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Time::FromUnix(secs, nanos, offset, std::string(abbr));
}

// kOffset is a date, a clock with seconds and ±hh:mm; kNoOffset is the same without the offset;
// kMinutes is a date and hh:mm; kDate is the date alone.
enum class Form { kOffset, kNoOffset, kMinutes, kDate };

// Every form must consume the whole text; a text with no offset is taken as UTC.
std::optional<Time> ParseForm(std::string_view text, Form form, char sep, std::string* err) {
  Cursor c{text};
  Fields f;
  if (!ParseDate(c, f)) return std::nullopt;
  int offset = 0;
  bool has_offset = false;
  if (form != Form::kDate) {
    if (!c.Eat(sep) || !ParseClock(c, f, form != Form::kMinutes)) return std::nullopt;
    if (form == Form::kOffset) {
      if (!ParseOffset(c, true, &offset)) return std::nullopt;
      has_offset = true;
    }
  }
  if (!c.Done()) return std::nullopt;
  auto instant = ToInstant(f, offset);
  if (!instant) {
    *err = instant.error().Message();
    return std::nullopt;
  }
  if (has_offset) return WithOffset(*instant, offset);
  // Forms without an offset, including a trailing 'Z' that ParseStored removed, are read as UTC.
  return Time::FromUnix(instant->secs, instant->nanos, 0, "UTC");
}

struct LocalInfo {
  cctz::time_zone zone;
  std::string name;
};

// A function-local static, built once even when first calls come at the same time. When TZ is set
// and non-empty, the zone comes only from it.
const LocalInfo& Local() {
  static const LocalInfo info = [] {
    LocalInfo li{cctz::utc_time_zone(), "UTC"};
    const char* tz = std::getenv("TZ");
    if (tz != nullptr && *tz != '\0') {
      std::string_view name(tz);
      // A leading ':' in TZ is dropped before the zone name is loaded.
      if (name.front() == ':') name.remove_prefix(1);
      cctz::time_zone zone;
      if (!name.empty() && cctz::load_time_zone(std::string(name), &zone)) {
        li = {zone, std::string(name)};
      }
      // A TZ that cannot be loaded leaves UTC named "UTC", without falling back to the LOCALTIME
      // file.
      return li;
    }
    const char* file = std::getenv("LOCALTIME");
    cctz::time_zone zone;
    if (cctz::load_time_zone(file != nullptr && *file != '\0' ? file : "/etc/localtime", &zone)) {
      li = {zone, "Local"};
    }
    return li;
  }();
  return info;
}

}  // namespace

// The zero Time is 0001-01-01 00:00:00 in Unix seconds; IsZero tests for exactly this value with
// zero nanoseconds.
Time::Time() : secs_(kZeroUnixSeconds) {}

Time::Time(Instant instant, const cctz::time_zone& zone) {
  // The instant's count is split with floor division, so an instant before 1970 still gets nanos
  // in 0 to 999999999.
  const Split split = SplitNanos(instant.time_since_epoch().count());
  secs_ = split.secs;
  nanos_ = static_cast<std::int32_t>(split.nanos);
  const auto lookup = zone.lookup(SysSeconds(secs_));
  offset_ = lookup.offset;
  abbr_ = lookup.abbr;
}

Time::Time(Instant instant, int offset_seconds, std::string abbreviation)
    : offset_(offset_seconds), abbr_(std::move(abbreviation)) {
  const Split split = SplitNanos(instant.time_since_epoch().count());
  secs_ = split.secs;
  nanos_ = static_cast<std::int32_t>(split.nanos);
}

// `nanos` may fall outside one second; Add passes up to 1999999998. The carry moves whole seconds
// into secs_: 1500000000 adds 1 second and leaves 500000000.
Time Time::FromUnix(std::int64_t unix_seconds, std::int64_t nanos, int offset_seconds,
                    std::string abbreviation) {
  Time t;
  const Split carry = SplitNanos(nanos);
  t.secs_ = unix_seconds + carry.secs;
  t.nanos_ = static_cast<std::int32_t>(carry.nanos);
  t.offset_ = offset_seconds;
  t.abbr_ = std::move(abbreviation);
  return t;
}

// The wall clock and the monotonic clock are read separately, and the monotonic reading counts
// from ProcessStart.
Time Time::Now() {
  const auto now = std::chrono::system_clock::now();
  const auto mono = std::chrono::steady_clock::now() - ProcessStart();
  Time t(std::chrono::time_point_cast<Nanos>(now), LocalZone());
  t.mono_ = std::chrono::duration_cast<Nanos>(mono);
  return t;
}

// The order is: the one-pass exact reader, then the stored form on text trimmed and cut at "m=",
// then the forms in kAttempts after dropping a trailing 'Z'.
Result<Time> Time::ParseStored(std::string_view text) {
  if (auto t = ParseExactStored(text)) return *std::move(t);
  std::string_view s = text;
  // Everything from the first "m=" onward is ignored.
  if (const auto m = s.find("m="); m != std::string_view::npos) s = s.substr(0, m);
  s = TrimASCIISpace(s);
  std::string err;
  if (auto t = ParseStoredForm(s, &err)) return *t;
  // Dropping the 'Z' lets "2006-01-02T15:04:05Z" match kNoOffset with 'T' and be read as UTC.
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  struct Attempt {
    Form form;
    char sep;
  };
  // ParseForm demands the whole text and each entry has a distinct separator or ending, so the
  // entries do not compete for the same text.
  static constexpr Attempt kAttempts[] = {
      {Form::kOffset, ' '},  {Form::kOffset, 'T'},  {Form::kNoOffset, ' '}, {Form::kNoOffset, 'T'},
      {Form::kMinutes, ' '}, {Form::kMinutes, 'T'}, {Form::kDate, ' '},
  };
  for (const auto& a : kAttempts) {
    if (auto t = ParseForm(s, a.form, a.sep, &err)) return *t;
  }
  // A range error from a form whose layout matched wins over the generic message; a later such
  // error overwrites an earlier one.
  if (!err.empty()) return Fail(err);
  return Fail(fmt::format("parsing time {:?}: no stored time form fits", std::string(text)));
}

// Only an uppercase 'T' and 'Z' are accepted. 'Z' gives the abbreviation "UTC", and a numeric
// offset goes through WithOffset.
Result<Time> Time::ParseRFC3339(std::string_view text) {
  Cursor c{text};
  Fields f;
  if (!ParseDate(c, f) || !c.Eat('T') || !ParseClock(c, f, true)) {
    return Fail(fmt::format("parsing time {:?} as RFC 3339: bad format", std::string(text)));
  }
  int offset = 0;
  bool utc = false;
  if (c.Eat('Z')) {
    utc = true;
  } else if (!ParseOffset(c, true, &offset)) {
    return Fail(fmt::format("parsing time {:?} as RFC 3339: bad offset", std::string(text)));
  }
  if (!c.Done()) {
    return Fail(fmt::format("parsing time {:?} as RFC 3339: extra text", std::string(text)));
  }
  auto instant = ToInstant(f, offset);
  if (!instant) return Fail(instant.error());
  if (utc) return Time::FromUnix(instant->secs, instant->nanos, 0, "UTC");
  return WithOffset(*instant, offset);
}

bool Time::IsZero() const { return secs_ == kZeroUnixSeconds && nanos_ == 0; }

// Instant holds int64 nanoseconds, so seconds at or beyond about ±9223372036 saturate to
// Instant::max() or min() instead of overflowing.
Time::Instant Time::AsInstant() const {
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond;
  if (secs_ >= kMaxSecs) return Instant::max();
  if (secs_ < -kMaxSecs) return Instant::min();
  return Instant(nanoseconds(secs_ * kNanosPerSecond + nanos_));
}

Time::Nanos Time::Sub(const Time& other) const {
  // Whole seconds first: the difference of two dates of years 1 to 9999 fits
  // in int64 seconds, its nanoseconds only within about 292 years.
  const std::int64_t ds = secs_ - other.secs_;
  const std::int64_t dn = std::int64_t{nanos_} - other.nanos_;
  // One second less than the int64 limit leaves room to add dn, whose size is below one second.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (ds > kLimit) return Nanos::max();
  if (ds < -kLimit) return Nanos::min();
  return Nanos(ds * kNanosPerSecond + dn);
}

// The floor split keeps split.nanos in 0 to 999999999; FromUnix carries any overflow of the sum
// into seconds. The offset and abbreviation are kept as they are.
Time Time::Add(Nanos d) const {
  const Split split = SplitNanos(d.count());
  return FromUnix(secs_ + split.secs, nanos_ + split.nanos, offset_, abbr_);
}

Time Time::In(const cctz::time_zone& zone) const {
  // The zero Time is not moved into the zone; only its monotonic reading carries over.
  if (IsZero()) {
    Time t;
    t.mono_ = mono_;
    return t;
  }
  Time t = *this;
  const auto lookup = zone.lookup(SysSeconds(secs_));
  t.offset_ = lookup.offset;
  t.abbr_ = lookup.abbr;
  return t;
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  t.abbr_ = "UTC";
  return t;
}

Time Time::StripMonotonic() const {
  Time t = *this;
  t.mono_.reset();
  return t;
}

// The offset is added before counting from the epoch, so the civil fields are wall-clock time at
// that offset.
cctz::civil_second Time::Civil() const { return kEpoch + (secs_ + offset_); }

// 0 is Sunday, matching the order of kWeekdayNames.
int Time::Weekday() const {
  switch (cctz::get_weekday(cctz::civil_day(Civil()))) {
    case cctz::weekday::sunday:
      return 0;
    case cctz::weekday::monday:
      return 1;
    case cctz::weekday::tuesday:
      return 2;
    case cctz::weekday::wednesday:
      return 3;
    case cctz::weekday::thursday:
      return 4;
    case cctz::weekday::friday:
      return 5;
    case cctz::weekday::saturday:
      return 6;
  }
  return 0;
}

// Output: "2006-01-02 15:04:05[.fraction] -0700 MST", then " m=±seconds.nanoseconds" when a
// monotonic reading is present.
std::string Time::StoredText() const {
  const cctz::civil_second cs = Civil();
  const std::int64_t nanos = nanos_;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", cs.year(), cs.month(),
                                cs.day(), cs.hour(), cs.minute(), cs.second());
  if (nanos != 0) {
    out += '.';
    out += FractionText(nanos);
  }
  out += ' ';
  out += OffsetText(offset_, false);
  out += ' ';
  // Without an abbreviation the numeric offset is written twice, e.g. "+0530 +0530"; IsAbbrChar
  // accepts '+' and digits, so the text parses back.
  out += abbr_.empty() ? OffsetText(offset_, false) : abbr_;
  if (mono_) {
    const std::int64_t m = mono_->count();
    // Negating in unsigned arithmetic gives the magnitude even for the most negative int64, where
    // -m would overflow.
    const std::uint64_t abs =
        m < 0 ? 0 - static_cast<std::uint64_t>(m) : static_cast<std::uint64_t>(m);
    out += fmt::format(" m={}{}.{:09}", m < 0 ? '-' : '+', abs / kNanosPerSecond,
                       abs % kNanosPerSecond);
  }
  return out;
}

std::string Time::RFC3339() const {
  const cctz::civil_second cs = Civil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", cs.year(), cs.month(), cs.day(),
                     cs.hour(), cs.minute(), cs.second(),
                     offset_ == 0 ? "Z" : OffsetText(offset_, true));
}

std::string Time::RFC3339Nano() const {
  char text[kRFC3339NanoMax];
  return std::string(text, FormatRFC3339Nano(text));
}

// Replies write two times per record, so the digits are placed by hand
// rather than through a format string.
std::size_t Time::FormatRFC3339Nano(char* out) const {
  const cctz::civil_second cs = Civil();
  char* p = out;
  const auto two = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  // Years 0 to 9999 are written as two digit pairs; any other year goes through fmt.
  if (cs.year() >= 0 && cs.year() <= 9999) {
    const int y = static_cast<int>(cs.year());
    two(y / 100);
    two(y % 100);
  } else {
    p = fmt::format_to(p, "{:04}", cs.year());
  }
  *p++ = '-';
  two(cs.month());
  *p++ = '-';
  two(cs.day());
  *p++ = 'T';
  two(cs.hour());
  *p++ = ':';
  two(cs.minute());
  *p++ = ':';
  two(cs.second());
  if (std::int64_t nanos = nanos_; nanos != 0) {
    char digits[9];
    for (int i = 8; i >= 0; --i, nanos /= 10) digits[i] = static_cast<char>('0' + nanos % 10);
    // nanos is non-zero here, so at least one digit is not '0' and the trailing-zero trim stops
    // before n reaches 0.
    int n = 9;
    while (digits[n - 1] == '0') --n;
    *p++ = '.';
    std::memcpy(p, digits, static_cast<std::size_t>(n));
    p += n;
  }
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    const int abs_min = (offset_ < 0 ? -offset_ : offset_) / 60;
    *p++ = offset_ < 0 ? '-' : '+';
    // Offsets of 100 hours or more cannot fit two digits and are written with fmt.
    if (abs_min / 60 < 100) {
      two(abs_min / 60);
    } else {
      p = fmt::format_to(p, "{}", abs_min / 60);
    }
    *p++ = ':';
    two(abs_min % 60);
  }
  return static_cast<std::size_t>(p - out);
}

std::string Time::ANSIC() const {
  const cctz::civil_second cs = Civil();
  // {:.3} cuts the names to three letters and {:>2} pads the day with a space, as in "Mon Jan  2
  // 15:04:05 2006".
  return fmt::format("{:.3} {:.3} {:>2} {:02}:{:02}:{:02} {:04}", kWeekdayNames[Weekday()],
                     kMonthNames[cs.month() - 1], cs.day(), cs.hour(), cs.minute(), cs.second(),
                     cs.year());
}

const cctz::time_zone& LocalZone() { return Local().zone; }

std::string LocalZoneName() { return Local().name; }

// An empty name or "UTC" gives UTC, and "Local" gives the cached local zone. Any other name is
// passed to cctz only if it has no ".." and does not start with '/' or '\'.
bool LoadZone(std::string_view name, cctz::time_zone* zone) {
  if (name.empty() || name == "UTC") {
    *zone = cctz::utc_time_zone();
    return true;
  }
  if (name == "Local") {
    *zone = LocalZone();
    return true;
  }
  if (name.find("..") != std::string_view::npos || name.front() == '/' || name.front() == '\\') {
    return false;
  }
  return cctz::load_time_zone(std::string(name), zone);
}

}  // namespace velkor::core
