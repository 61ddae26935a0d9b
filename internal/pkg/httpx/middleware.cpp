/*
 * Builds the stock middleware and the text they log. Each middleware maps the next Handler to a
 * wrapping Handler: Recover turns an exception from the rest of the chain into an error on the
 * Context plus a framework logger line, RequestID fills X-Request-Id before calling on, and
 * AccessLog times the rest and writes one JSON line to its sink. Lines reach a LogSink whole, and
 * StdoutSink hands them to the shared standard-output writer. DurationText, FixedPoint and
 * ContentLengthNumber shape the numbers in the access line.
 */
#include "internal/pkg/httpx/middleware.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>

#include "internal/pkg/core/clock.hpp"
#include "internal/pkg/core/json_string.hpp"
#include "internal/pkg/core/line_writer.hpp"
#include "internal/pkg/core/random.hpp"
#include "internal/pkg/httpx/context.hpp"

namespace velkor::httpx {
namespace {

// Upper bound in bytes on the stack text in a panic report; StackDump stops adding frames once it
// is reached and trims any overshoot.
constexpr std::size_t kStackLimit = 4096;

using core::AppendJSONString;

// The call stack of the current thread, symbolised, cut at kStackLimit bytes.
std::string StackDump() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // backtrace_symbols returns one malloc'ed block holding every name, so a single free through the
  // unique_ptr releases it; a null result makes the loop below add nothing.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n && symbols; ++i) {
    out += symbols.get()[i];
    out += '\n';
    if (out.size() >= kStackLimit) break;
  }
  // The last frame added can push past the limit, e.g. 4090 bytes plus a 20-byte frame; resize
  // cuts that back to exactly 4096.
  if (out.size() > kStackLimit) out.resize(kStackLimit);
  return out;
}

// Empty text counts as not a number, so a missing Content-Length logs bytes_in as 0.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A Content-Length field as a JSON number: its digits without leading zeros
// ("0002" is 2), any other text 0.
std::string_view ContentLengthNumber(std::string_view field) {
  if (!AllDigits(field)) return "0";
  while (field.size() > 1 && field.front() == '0') field.remove_prefix(1);
  // At least one digit is kept, so "000" becomes "0"; the result is a view into the caller's
  // string and must not outlive it.
  return field;
}

// "<v / 10^digits>.<fraction without trailing zeros>": a value written in a
// unit 10^digits times larger.
std::string FixedPoint(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  // scale is 10^digits, e.g. 1000 for digits 3.
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string text = std::to_string(frac);
    // Restores the leading zeros the integer text lost, then trailing zeros go: v=1003, digits=3
    // gives "003" and "1.003"; v=1500 gives "500", trimmed to "5", so "1.5".
    text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
    while (text.back() == '0') text.pop_back();
    out += '.';
    out += text;
  }
  return out;
}

// Random bytes from the process's secure source, fetched in blocks per
// thread.
unsigned char RandomByte() {
  thread_local unsigned char block[4096];
  // used starts at the block size so the first call on a thread fills the block; if RandomFill
  // fails, used stays there and the next call tries again.
  thread_local std::size_t used = sizeof block;
  if (used == sizeof block) {
    if (auto filled = core::RandomFill(block, sizeof block); !filled) {
      throw std::runtime_error("request id: " + filled.error().Message());
    }
    used = 0;
  }
  return block[used++];
}

// A rejected byte costs one more draw, so making count letters may read more than count bytes.
std::string RandomLetters(std::size_t count) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  out.reserve(count);
  while (out.size() < count) {
    unsigned char b = RandomByte();
    // 208 = 4 * 52: rejecting the rest keeps every letter equally likely.
    if (b < 208) out += kLetters[b % 52];
  }
  return out;
}

}  // namespace

LogSink StdoutSink() {
  // Whole lines, written by the process's one writer of standard output
  // rather than one write per line on the request's own thread.
  return [](std::string_view line) { core::StdoutLines().Write(line); };
}

// Picks the unit from the magnitude: 999 gives "999ns", 1503000 gives "1.503ms", 123500000000
// gives "2m3.5s".
std::string DurationText(std::int64_t ns) {
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negates as -(ns+1)+1 so INT64_MIN, whose negation does not fit in int64, still becomes its
  // magnitude 9223372036854775808.
  std::uint64_t u =
      ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + FixedPoint(u, 3) + "µs";
  if (u < 1000000000) return sign + FixedPoint(u, 6) + "ms";
  // Seconds and larger: hours, minutes, then seconds with their fraction.
  std::uint64_t hours = u / 3600000000000ULL;
  u -= hours * 3600000000000ULL;
  std::uint64_t minutes = u / 60000000000ULL;
  u -= minutes * 60000000000ULL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are written whenever hours are, so 3605 seconds gives "1h0m5s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + FixedPoint(u, 9) + "s";
}

// The fields are written in a fixed order; the line number goes in as a JSON string, and the time
// is taken when the line is built.
std::string LoggerLine(std::string_view level, std::string_view file, int line,
                       std::string_view message) {
  std::string out = "{\"time\":";
  AppendJSONString(out, core::NowRFC3339());
  out += ",\"level\":";
  AppendJSONString(out, level);
  out += ",\"prefix\":\"httpx\",\"file\":";
  AppendJSONString(out, file);
  out += ",\"line\":";
  AppendJSONString(out, std::to_string(line));
  out += ",\"message\":";
  AppendJSONString(out, message);
  out += "}\n";
  return out;
}

Middleware Recover(LogSink sink) {
  return [sink = std::move(sink)](Handler next) -> Handler {
    return [sink, next = std::move(next)](Context& c) -> core::Result<void> {
      // Set only by a catch block; a normal return or an error Result from next leaves through the
      // try and skips the report.
      std::string value;
      try {
        return next(c);
      } catch (const std::exception& e) {
        value = e.what();
      } catch (...) {
        value = "unknown panic";
      }
      // __LINE__ names this line, so the report shows where the exception was caught, not where it
      // was thrown.
      sink(LoggerLine("ERROR", "middleware.cpp", __LINE__,
                      "[PANIC RECOVER] " + value + " " + StackDump() + "\n"));
      // The failure goes to the Context as an error and the handler then returns success, so
      // callers further out see no error Result for a crashed request.
      c.Error(core::Error(value));
      return {};
    };
  };
}

Middleware RequestID() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Context& c) -> core::Result<void> {
      std::string id = c.Req().headers.Get("X-Request-Id");
      // A missing or empty header gets a fresh 32-letter id; an id the client sent is passed
      // through as it is.
      if (id.empty()) id = RandomLetters(32);
      c.ResponseHeaders().Set("X-Request-Id", std::move(id));
      return next(c);
    };
  };
}

Middleware AccessLog(LogSink sink) {
  return [sink = std::move(sink)](Handler next) -> Handler {
    return [sink, next = std::move(next)](Context& c) -> core::Result<void> {
      auto start = std::chrono::steady_clock::now();
      // An exception from next leaves before any line is written, so a crashed request gets no
      // access line here.
      core::Result<void> result = next(c);
      if (c.RunsOnWorker()) return result;  // the run on the worker is logged
      // The returned error is handed to the Context before the status is read below, so the logged
      // status reflects the error reply.
      if (!result) c.Error(result.error());
      auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
      const Request& req = c.Req();
      std::string id = req.headers.Get("X-Request-Id");
      // Falls back to the id RequestID put on the reply when the request carried none.
      if (id.empty()) id = c.ResponseHeaders().Get("X-Request-Id");
      std::string bytes_in = req.headers.Get("Content-Length");

      std::string line;
      line.reserve(384);
      line += "{\"time\":";
      AppendJSONString(line, core::NowRFC3339Nano());
      line += ",\"id\":";
      AppendJSONString(line, id);
      line += ",\"remote_ip\":";
      AppendJSONString(line, c.RealIP());
      line += ",\"host\":";
      AppendJSONString(line, req.host);
      line += ",\"method\":";
      AppendJSONString(line, req.method);
      line += ",\"uri\":";
      AppendJSONString(line, req.target);
      line += ",\"user_agent\":";
      AppendJSONString(line, req.headers.Get("User-Agent"));
      line += ",\"status\":";
      line += std::to_string(c.Status());
      line += ",\"error\":";
      // A successful result logs an empty error string.
      AppendJSONString(line,
                       result ? std::string_view() : std::string_view(result.error().Message()));
      line += ",\"latency\":";
      // latency is whole nanoseconds from the steady clock; latency_human is the same value
      // through DurationText.
      line += std::to_string(latency);
      line += ",\"latency_human\":";
      AppendJSONString(line, DurationText(latency));
      line += ",\"bytes_in\":";
      // Written unquoted, which holds because ContentLengthNumber returns digits only.
      line += ContentLengthNumber(bytes_in);
      line += ",\"bytes_out\":";
      line += std::to_string(c.BytesOut());
      line += "}\n";
      sink(line);
      return result;
    };
  };
}

}  // namespace velkor::httpx
