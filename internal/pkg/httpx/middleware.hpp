// The stock middleware: crash recovery, request ids and the access log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/pkg/httpx/types.hpp"

namespace velkor::httpx {

/// Where a middleware writes its lines; called from worker threads, once per
/// whole line (the line ends in "\n").
using LogSink = std::function<void(std::string_view line)>;
/// Writes each line to standard output with one write call.
LogSink StdoutSink();

/// Turns an exception escaping the rest of the chain into the error handler's
/// 500 "Internal Server Error" and writes a "[PANIC RECOVER]" report (one JSON
/// line of the framework logger) to `sink`.
Middleware Recover(LogSink sink = StdoutSink());

/// Takes "X-Request-Id" from the request, or makes 32 random letters, and sets
/// it on the reply before running the rest.
Middleware RequestID();

/// Runs the rest, lets the error handler answer a returned error at once, then
/// writes one JSON line per request to `sink`: time, id, remote_ip, host,
/// method, uri, user_agent, status, error, latency, latency_human, bytes_in,
/// bytes_out. A request whose handling crashed gets no line.
Middleware AccessLog(LogSink sink = StdoutSink());

/// `nanoseconds` in the largest fitting unit, fraction without trailing zeros
/// ("1.503ms", "12µs", "2m3.5s").
std::string DurationText(std::int64_t nanoseconds);

/// A logger line of the framework's own: {"time","level","prefix","file",
/// "line","message"}, newline-terminated.
std::string LoggerLine(std::string_view level, std::string_view file, int line,
                       std::string_view message);

}  // namespace velkor::httpx
