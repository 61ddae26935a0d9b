// The current time as RFC 3339 text in the process's local zone, for log
// lines: the text up to the seconds and the zone's offset are formatted once
// per second and thread, not once per line.
#pragma once

#include <string>

namespace velkor::core {

/// "2006-01-02T15:04:05+08:00" ("Z" for a zero offset), whole seconds.
/// Thread-safe; also usable from static destructors.
std::string NowRFC3339();
/// The same with the fraction of the second as Time::RFC3339Nano writes it
/// (trailing zeros dropped, no fraction when it is zero).
std::string NowRFC3339Nano();

}  // namespace velkor::core
