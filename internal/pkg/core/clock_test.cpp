/*
 * Checks, three times over, that NowRFC3339 and NowRFC3339Nano produce text that
 * Time::ParseRFC3339 accepts, and that the parsed instant falls between clock readings taken just
 * before and just after the calls.
 */
#include "internal/pkg/core/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/pkg/core/time.hpp"

namespace velkor::core {
namespace {

TEST(Clock, TextsParseBackToNow) {
  for (int round = 0; round < 3; ++round) {
    const auto before = std::chrono::system_clock::now();
    const std::string whole = NowRFC3339();
    const std::string nano = NowRFC3339Nano();
    const auto after = std::chrono::system_clock::now();
    SCOPED_TRACE(whole + " " + nano);

    auto w = Time::ParseRFC3339(whole);
    ASSERT_TRUE(w) << w.error().Message();
    auto n = Time::ParseRFC3339(nano);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(whole.find('.'), std::string::npos);
    // The whole-second text truncates, so its instant may be up to a second before `before`; only
    // the floored reading bounds it from below.
    EXPECT_LE(std::chrono::floor<std::chrono::seconds>(before), w->AsInstant());
    EXPECT_LE(w->AsInstant(), after);
    EXPECT_LE(before, n->AsInstant() + std::chrono::microseconds(1));
    EXPECT_LE(n->AsInstant(), after);
    EXPECT_EQ(nano.back() == 'Z', whole.back() == 'Z');
  }
}

}  // namespace
}  // namespace velkor::core
