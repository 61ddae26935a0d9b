#include "internal/pkg/core/clock.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal/pkg/core/time.hpp"

namespace velkor::core {
namespace {

// The parts of the current second's text. Trivially destructible, so that
// lines written from static destructors (after the thread's other
// thread-locals are gone) still find it intact.
struct SecondText {
  std::int64_t second;
  std::size_t head_size;  // "2006-01-02T15:04:05"
  std::size_t zone_size;  // "Z" or "+08:00"
  char head[24];
  char zone[16];
};

const SecondText& TextOf(std::chrono::sys_seconds second) {
  thread_local SecondText cached{INT64_MIN, 0, 0, {}, {}};
  const std::int64_t count = second.time_since_epoch().count();
  if (count != cached.second) {
    const std::string text = Time(second, LocalZone()).RFC3339();
    // The head has a fixed width for years 0-9999; the zone follows it.
    const std::size_t head = text.size() >= 20 ? 19 : text.size();
    const std::size_t zone = text.size() - head;
    if (head > sizeof cached.head || zone > sizeof cached.zone) {
      cached.head_size = cached.zone_size = 0;
    } else {
      std::memcpy(cached.head, text.data(), head);
      std::memcpy(cached.zone, text.data() + head, zone);
      cached.head_size = head;
      cached.zone_size = zone;
    }
    cached.second = count;
  }
  return cached;
}

}  // namespace

std::string NowRFC3339() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const SecondText& text = TextOf(now);
  std::string out(text.head, text.head_size);
  out.append(text.zone, text.zone_size);
  return out;
}

std::string NowRFC3339Nano() {
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  const std::int64_t nanos = (now - second).count();
  const SecondText& text = TextOf(second);
  std::string out(text.head, text.head_size);
  if (nanos != 0) {
    char frac[10];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::size_t len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  out.append(text.zone, text.zone_size);
  return out;
}

}  // namespace velkor::core
