/*
 * Exercises Time end to end: writing and reading the stored text in every accepted form, RFC 3339
 * and ANSIC output, zone lookups, resolution of the local zone, and the zero time. Most tests are
 * tables of text against an expected instant, offset and abbreviation, with instants built by At()
 * from kUnix so each row can be checked by simple arithmetic. Values outside Instant's range
 * (years 1678 to 2262) are checked through UnixSeconds() and Nanosecond() instead. LocalZone() is
 * tested in death-test children because it resolves only once per process.
 */
#include "internal/pkg/core/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace velkor::core {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2026-06-20 01:05:07 UTC.
constexpr std::int64_t kUnix = 1781917507;

// Builds an Instant from seconds plus nanoseconds; only valid inside Instant's range. For example,
// At(kUnix, 250'000'000) is 01:05:07.25 UTC.
Time::Instant At(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return Time::Instant(seconds(unix_seconds)) + nanoseconds(nanos);
}

// EXPECT_TRUE does not abort, so an unknown name fails the test but still returns the
// default-constructed zone, which in cctz is UTC.
cctz::time_zone Zone(const char* name) {
  cctz::time_zone zone;
  EXPECT_TRUE(LoadZone(name, &zone)) << name;
  return zone;
}

TEST(TimeStoredText, FormsWithAndWithoutFraction) {
  struct Case {
    const char* name;
    Time time;
    const char* want;
  };
  // At +8h, 01:05:07 UTC is written as 09:05:07, and the .25 shows that trailing zeros of the
  // fraction are dropped. An empty abbreviation is replaced by the offset itself.
  const Case cases[] = {
      {"quarter second", Time(At(kUnix, 250'000'000), 8 * 3600, "CST"),
       "2026-06-20 09:05:07.25 +0800 CST"},
      {"whole second", Time(At(kUnix), 0, "UTC"), "2026-06-20 01:05:07 +0000 UTC"},
      {"nine digits", Time(At(kUnix, 1), -7 * 3600, "MST"),
       "2026-06-19 18:05:07.000000001 -0700 MST"},
      {"nameless zone prints offset", Time(At(kUnix), 5 * 3600 + 1800, ""),
       "2026-06-20 06:35:07 +0530 +0530"},
      {"zero time", Time(), "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.time.StoredText(), c.want);
  }
}

TEST(TimeStoredText, ClockReadingCarriesMonotonicPart) {
  const Time now = Time::Now();
  ASSERT_TRUE(now.Monotonic().has_value());
  const std::string text = now.StoredText();
  const auto m = text.find(" m=+");
  ASSERT_NE(m, std::string::npos) << text;
  const std::string reading = text.substr(m + 4);
  const auto point = reading.find('.');
  ASSERT_NE(point, std::string::npos) << text;
  // The monotonic reading always carries exactly nine fractional digits, unlike the instant's
  // fraction, which is trimmed.
  EXPECT_EQ(reading.size() - point - 1, 9u) << "exactly nine fractional digits: " << text;
  EXPECT_FALSE(now.StripMonotonic().StoredText().find("m=") != std::string::npos);
  // The reading after m= is the clock and zone of the local zone.
  EXPECT_EQ(now.Abbreviation(),
            LocalZone().lookup(std::chrono::time_point_cast<seconds>(now.AsInstant())).abbr);
}

TEST(TimeParseStored, EveryAcceptedForm) {
  struct Case {
    const char* text;
    Time::Instant want;
    int offset;
    const char* abbr;
  };
  // Sub-minute arithmetic: "01:05" drops 7 seconds (kUnix - 7), and the date alone drops 1h 5m 7s
  // = 3907 seconds. Twelve fractional digits are cut to nine, not rounded. abbr is nullptr where
  // the abbreviation is not checked.
  const Case cases[] = {
      {"2026-06-20 09:05:07.25 +0800 CST m=+12.000000500", At(kUnix, 250'000'000), 28800, "CST"},
      {"2026-06-20 09:05:07.25 +0800 CST", At(kUnix, 250'000'000), 28800, "CST"},
      {"  2026-06-20 09:05:07 +0800 CST  ", At(kUnix), 28800, "CST"},
      {"2026-06-20 01:05:07.123456789123 +0000 UTC", At(kUnix, 123'456'789), 0, "UTC"},
      {"2026-06-20 09:05:07+08:00", At(kUnix), 28800, nullptr},
      {"2026-06-20T09:05:07.5+08:00", At(kUnix, 500'000'000), 28800, nullptr},
      {"2026-06-20 01:05:07", At(kUnix), 0, "UTC"},
      {"2026-06-20T01:05:07.000001Z", At(kUnix, 1000), 0, "UTC"},
      {"2026-06-20 01:05", At(kUnix - 7), 0, "UTC"},
      {"2026-06-20T01:05Z", At(kUnix - 7), 0, "UTC"},
      {"2026-06-20", At(kUnix - 3907), 0, "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Time::ParseStored(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->AsInstant(), c.want);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
    if (c.abbr != nullptr) {
      EXPECT_EQ(t->Abbreviation(), c.abbr);
    }
    // Parsing never restores a monotonic reading, even when the text has an "m=" part.
    EXPECT_FALSE(t->Monotonic().has_value());
  }
}

TEST(TimeParseStored, RefusesOtherTexts) {
  // Each of these fails on a different rule: an unknown word, month 13, February 30, hour 24, an
  // offset without its abbreviation, an abbreviation without its offset, and a date without
  // separators.
  const char* cases[] = {"",
                         "yesterday",
                         "2026-13-01 00:00:00 +0000 UTC",
                         "2026-02-30",
                         "2026-06-20 24:00:00",
                         "2026-06-20 09:05:07 +0800",
                         "2026-06-20 09:05:07 CST",
                         "20260620"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Time::ParseStored(text).has_value());
  }
}

// Texts in exactly the stored form take a quicker path than the other
// forms; near misses must still parse (or fail) as the general reader says.
TEST(TimeParseStored, StoredFormEdges) {
  struct Case {
    const char* text;
    Time::Instant want;
    int offset;
    const char* abbr;
  };
  // 2024-03-01 00:00:00 UTC.
  constexpr std::int64_t kMarch2024 = 1709251200;
  // 23:59:59 at -0130 is 01:29:59 UTC the next day, 5399 seconds after midnight on 2024-03-01. A
  // time half a second before the epoch is held as floor -1 plus 500'000'000 ns. The other rows
  // show loose input that is still accepted: a negative "m=" reading, a one-digit hour, a comma
  // before the fraction, a trailing tab and two blanks before "m=".
  const Case cases[] = {
      {"2024-02-29 23:59:59.999999999 -0130 X1", At(kMarch2024 + 5399, 999'999'999), -5400, "X1"},
      {"1969-12-31 23:59:59.5 +0000 UTC m=+1.000000000", At(-1, 500'000'000), 0, "UTC"},
      {"2026-06-20 09:05:07.1 +0800 CST m=-3.5", At(kUnix, 100'000'000), 28800, "CST"},
      {"2026-06-20 09:05:07.1234567891 +0800 CST", At(kUnix, 123'456'789), 28800, "CST"},
      {"2026-06-20 01:05:07 +0000 +0000", At(kUnix), 0, "+0000"},
      {"2026-06-20 9:05:07 +0800 CST", At(kUnix), 28800, "CST"},
      {"2026-06-20 09:05:07,5 +0800 CST", At(kUnix, 500'000'000), 28800, "CST"},
      {"2026-06-20 09:05:07 +0800 CST\t", At(kUnix), 28800, "CST"},
      {"2026-06-20 09:05:07 +0800 CST  m=+0.5", At(kUnix), 28800, "CST"},
      {"2200-01-01 00:00:00 +0000 UTC", At(7258118400), 0, "UTC"},
      {"1700-03-01 13:00:00 +0100 CET", At(-8515195200), 3600, "CET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Time::ParseStored(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->AsInstant(), c.want);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
    EXPECT_EQ(t->Abbreviation(), c.abbr);
    EXPECT_FALSE(t->Monotonic().has_value());
  }
  struct Bad {
    const char* text;
    const char* error;  // nullptr: any
  };
  // Only the leap-day case fixes its message; the others must simply fail: an offset of 25 hours,
  // trailing text, a decimal point without digits, and second 60.
  const Bad bad[] = {
      {"2025-02-29 00:00:00 +0000 UTC", "parsing time: day out of range"},
      {"2026-06-20 09:05:07 +2500 CST", nullptr},
      {"2026-06-20 09:05:07 +0800 CST x", nullptr},
      {"2026-06-20 09:05:07. +0800 CST", nullptr},
      {"2026-06-20 09:05:60 +0800 CST", nullptr},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto t = Time::ParseStored(b.text);
    ASSERT_FALSE(t.has_value());
    if (b.error != nullptr) {
      EXPECT_EQ(t.error().Message(), b.error);
    }
  }
}

// Every date the stored forms can write, years 0001 to 9999, is read with its
// nanoseconds and written back to the same text.
TEST(TimeParseStored, WholeRangeRoundTrips) {
  struct Case {
    const char* text;
    std::int64_t unix_seconds;
    int nanos;
    bool zero;
  };
  // The 1677 row is one nanosecond below the earliest Instant and the 2262 row one nanosecond
  // above the latest, so both exercise the whole-range path. The +0805 row is the same instant as
  // the zero time, so IsZero() ignores the offset. The -1200 row is 43200 seconds later in UTC
  // than its wall clock, which puts it past year 9999 in UTC.
  const Case cases[] = {
      {"0001-01-01 00:00:00 +0000 UTC", -62135596800, 0, true},
      {"0001-01-01 00:00:00.000000001 +0000 UTC", -62135596800, 1, false},
      {"0001-01-01 08:05:00 +0805 LMT", -62135596800, 0, true},
      {"1677-09-21 00:12:43.145224191 +0000 UTC", -9223372037, 145224191, false},
      {"1500-07-04 12:00:00.5 -0456 LMT", -14815811040, 500'000'000, false},
      {"2262-04-11 23:47:16.854775808 +0000 UTC", 9223372036, 854775808, false},
      {"2300-01-01 00:00:00 +0000 UTC", 10413792000, 0, false},
      {"9999-12-31 23:59:59.999999999 +0000 UTC", 253402300799, 999'999'999, false},
      {"9999-12-31 23:59:59 -1200 X", 253402343999, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Time::ParseStored(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->UnixSeconds(), c.unix_seconds);
    EXPECT_EQ(t->Nanosecond(), c.nanos);
    EXPECT_EQ(t->IsZero(), c.zero);
    EXPECT_EQ(t->StoredText(), c.text);
    // The same instant through the general reader (blanks around it).
    auto general = Time::ParseStored(std::string(" ") + c.text + " ");
    ASSERT_TRUE(general.has_value()) << general.error().Message();
    // operator== compares instants only, so this holds even though the two values came through
    // different readers.
    EXPECT_EQ(*general, *t);
    EXPECT_EQ(general->StoredText(), c.text);
  }

  // The other read forms and RFC 3339 reach the ends of the range too.
  auto last = Time::ParseStored("9999-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->RFC3339Nano(), "9999-12-31T23:59:59.999999999Z");
  auto first_day = Time::ParseStored("0001-01-01");
  ASSERT_TRUE(first_day.has_value());
  EXPECT_TRUE(first_day->IsZero());
  EXPECT_EQ(first_day->RFC3339Nano(), "0001-01-01T00:00:00Z");
  auto rfc = Time::ParseRFC3339("2300-01-01T08:00:00.25+08:00");
  ASSERT_TRUE(rfc.has_value());
  EXPECT_EQ(rfc->UnixSeconds(), 10413792000);
  EXPECT_EQ(rfc->RFC3339Nano(), "2300-01-01T08:00:00.25+08:00");

  // Order and distance hold across the whole range.
  EXPECT_LT(*first_day, *Time::ParseStored("1677-09-21 00:12:43 +0000 UTC"));
  EXPECT_LT(*Time::ParseStored("2300-01-01 00:00:00 +0000 UTC"), *last);
  // a is exactly one second minus one nanosecond before last, which gives the 999'999'999 ns
  // difference below.
  const Time a = Time::FromUnix(253402300799, 0, 0, "UTC");
  EXPECT_EQ(last->Sub(a), std::chrono::nanoseconds(999'999'999));
  // Moving 23:59:59 back by 1.5 s gives 23:59:57.5, crossing a whole second.
  EXPECT_EQ(a.Add(std::chrono::nanoseconds(-1'500'000'000)).StoredText(),
            "9999-12-31 23:59:57.5 +0000 UTC");
  // About 10000 years apart exceeds the roughly 292 years that Nanos can hold, so the difference
  // saturates in each direction.
  EXPECT_EQ(last->Sub(*first_day), Time::Nanos::max());
  EXPECT_EQ(first_day->Sub(*last), Time::Nanos::min());
  EXPECT_EQ(a.ANSIC(), "Fri Dec 31 23:59:59 9999");
  EXPECT_EQ(Time().ANSIC(), "Mon Jan  1 00:00:00 0001");
}

TEST(TimeParseStored, RoundTripsStoredTextWithAndWithoutReading) {
  const Time now = Time::Now();
  auto with = Time::ParseStored(now.StoredText());
  auto without = Time::ParseStored(now.StripMonotonic().StoredText());
  ASSERT_TRUE(with.has_value());
  ASSERT_TRUE(without.has_value());
  // now still has its monotonic reading, but == ignores it, so the parsed value compares equal.
  EXPECT_EQ(*with, now);
  EXPECT_EQ(*with, *without);
  EXPECT_EQ(with->StoredText(), now.StripMonotonic().StoredText());
}

TEST(TimeRFC3339, FormatsAndParses) {
  const Time shanghai(At(kUnix, 120'000'000), 8 * 3600, "CST");
  EXPECT_EQ(shanghai.RFC3339(), "2026-06-20T09:05:07+08:00");
  EXPECT_EQ(shanghai.RFC3339Nano(), "2026-06-20T09:05:07.12+08:00");
  const Time utc(At(kUnix), 0, "UTC");
  EXPECT_EQ(utc.RFC3339(), "2026-06-20T01:05:07Z");
  EXPECT_EQ(utc.RFC3339Nano(), "2026-06-20T01:05:07Z");
  // The zone's name plays no part in RFC 3339, which writes only the numeric offset.
  EXPECT_EQ(Time(At(kUnix), -(3 * 3600 + 1800), "").RFC3339(), "2026-06-19T21:35:07-03:30");

  struct Case {
    const char* text;
    bool ok;
    Time::Instant want;
    int offset;
  };
  // The parser requires a "T" separator, an explicit offset, and a colon within the offset.
  const Case cases[] = {
      {"2026-06-20T09:05:07+08:00", true, At(kUnix), 28800},
      {"2026-06-20T01:05:07.999999999Z", true, At(kUnix, 999'999'999), 0},
      {"2026-06-19T21:35:07-03:30", true, At(kUnix), -12600},
      {"2026-06-20 01:05:07Z", false, {}, 0},
      {"2026-06-20T01:05:07", false, {}, 0},
      {"2026-06-20T01:05:07+0800", false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Time::ParseRFC3339(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->AsInstant(), c.want);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
  }
}

TEST(TimeRFC3339Nano, FormatsEveryFractionOffsetAndTheEdgesOfTheRange) {
  struct Case {
    const char* name;
    Time time;
    const char* want;
  } cases[] = {
      {"zero time", Time(), "0001-01-01T00:00:00Z"},
      {"epoch", Time(Time::Instant{}, 0, "UTC"), "1970-01-01T00:00:00Z"},
      {"one nanosecond, half-hour offset west", Time(At(kUnix, 1), -(3 * 3600 + 1800), "NST"),
       "2026-06-19T21:35:07.000000001-03:30"},
      {"all nine digits", Time(At(kUnix, 123'456'789), 5 * 3600 + 2700, ""),
       "2026-06-20T06:50:07.123456789+05:45"},
      {"trailing zeros dropped", Time(At(kUnix, 500'000'000), 14 * 3600, ""),
       "2026-06-20T15:05:07.5+14:00"},
      {"latest instant", Time(Time::Instant::max(), 0, "UTC"), "2262-04-11T23:47:16.854775807Z"},
      {"before 1970", Time(Time::Instant(std::chrono::seconds(-1)), 0, "UTC"),
       "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.time.RFC3339Nano(), c.want);
    char text[Time::kRFC3339NanoMax];
    // The buffer has exactly kRFC3339NanoMax bytes, and the returned length bounds the string,
    // since no terminator is promised.
    EXPECT_EQ(std::string(text, c.time.FormatRFC3339Nano(text)), c.want);
  }
}

TEST(TimeANSIC, PadsTheDayWithABlank) {
  // A single-digit day is padded with a blank, so both outputs keep the same width.
  EXPECT_EQ(Time(At(1780736707), 0, "UTC").ANSIC(), "Sat Jun  6 09:05:07 2026");
  EXPECT_EQ(Time(At(kUnix), 0, "UTC").ANSIC(), "Sat Jun 20 01:05:07 2026");
}

TEST(TimeZones, DaylightSavingChangesOffsetAndAbbreviation) {
  const auto ny = Zone("America/New_York");
  // 12:00 UTC falls under EST (-5h), which shows as 07:00. kUnix falls under EDT (-4h), which
  // shows as 21:05:07 the previous evening.
  const Time winter = Time(At(1767268800), cctz::utc_time_zone()).In(ny);  // 2026-01-01 12:00 UTC
  const Time summer = Time(At(kUnix), ny);
  EXPECT_EQ(winter.OffsetSeconds(), -5 * 3600);
  EXPECT_EQ(winter.Abbreviation(), "EST");
  EXPECT_EQ(winter.StoredText(), "2026-01-01 07:00:00 -0500 EST");
  EXPECT_EQ(summer.OffsetSeconds(), -4 * 3600);
  EXPECT_EQ(summer.Abbreviation(), "EDT");
  EXPECT_EQ(summer.StoredText(), "2026-06-19 21:05:07 -0400 EDT");
  // Weekday() uses the time's own offset, so the same instant is Friday in New York and Saturday
  // in UTC.
  EXPECT_EQ(summer.Weekday(), 5);  // Friday there, Saturday in UTC
  EXPECT_EQ(summer.UTC().Weekday(), 6);
  EXPECT_EQ(summer.Civil(), cctz::civil_second(2026, 6, 19, 21, 5, 7));
}

TEST(TimeZones, LoadZoneRefusesUnknownAndMalformedNames) {
  cctz::time_zone zone;
  // Only zone names are accepted; relative and absolute file paths are refused even when the file
  // exists.
  EXPECT_FALSE(LoadZone("Mars/Olympus_Mons", &zone));
  EXPECT_FALSE(LoadZone("../etc/passwd", &zone));
  EXPECT_FALSE(LoadZone("/etc/localtime", &zone));
  EXPECT_TRUE(LoadZone("UTC", &zone));
  EXPECT_EQ(zone, cctz::utc_time_zone());
  EXPECT_TRUE(LoadZone("Local", &zone));
  EXPECT_EQ(zone, LocalZone());
}

// LocalZone() is resolved once per process, so each case runs in a fresh
// process (a "threadsafe" death test re-executes the test binary).
TEST(TimeLocalZone, FollowsTZThenTheSystemFileThenUTC) {
  // Each child process must run LocalZone() for the first time after setting TZ, which requires
  // the threadsafe style.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cctz::time_zone system = cctz::utc_time_zone();
  // The expected fallback mirrors LocalZone(): "Local" when the system file loads, else "UTC",
  // with the offset taken from that same zone at kUnix.
  const char* system_name = cctz::load_time_zone("/etc/localtime", &system) ? "Local" : "UTC";
  const int system_offset = system.lookup(std::chrono::time_point_cast<seconds>(At(kUnix))).offset;
  struct Case {
    const char* name;
    const char* tz;  // nullptr: unset
    const char* want_name;
    int want_offset;  // at kUnix
  };
  // A colon prefix is stripped, an unknown name falls back to UTC rather than the system file, and
  // an empty TZ counts as unset.
  const Case cases[] = {
      {"zone name", "Asia/Shanghai", "Asia/Shanghai", 8 * 3600},
      {"colon prefix", ":America/New_York", "America/New_York", -4 * 3600},
      {"unknown name", "Nowhere/Zone", "UTC", 0},
      {"empty counts as unset", "", system_name, system_offset},
      {"unset", nullptr, system_name, system_offset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child reports its result through its exit code, since expectations checked inside the
    // child do not reach the parent.
    EXPECT_EXIT(
        {
          if (c.tz != nullptr) {
            setenv("TZ", c.tz, 1);
          } else {
            unsetenv("TZ");
          }
          const int offset =
              LocalZone().lookup(std::chrono::time_point_cast<seconds>(At(kUnix))).offset;
          std::exit(LocalZoneName() == c.want_name && offset == c.want_offset ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(TimeZero, IsZeroAndOrdersFirst) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  // -62135596800 is 0001-01-01 00:00:00 UTC in Unix seconds.
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  EXPECT_LT(zero, Time(At(0), 0, "UTC"));
  EXPECT_FALSE(Time::Now().IsZero());
  EXPECT_EQ(Time(At(kUnix, 5), 0, "UTC").UnixSeconds(), kUnix);
  // Seconds are floored, so a time just after -1 s stays at -1.
  EXPECT_EQ(Time(At(-1, 5), 0, "UTC").UnixSeconds(), -1);
}

}  // namespace
}  // namespace velkor::core
