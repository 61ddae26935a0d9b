// A small blocking HTTP client over libcurl for the program's outgoing
// requests (the sign-in's code exchange and user info, the push service);
// TLS peers are always verified.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/core/result.hpp"

namespace velkor::core {

struct HttpCall {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent for POST
  std::chrono::milliseconds timeout{10000};
  /// Body bytes kept at most; the rest of a longer body is dropped.
  std::optional<std::size_t> max_body;
};

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;

  /// The first value of the header `name` (any case), or "".
  std::string Header(std::string_view name) const;
  /// Every value of the header `name` (any case), in order.
  std::vector<std::string> Headers(std::string_view name) const;
};

/// Performs one request (no redirects followed, http and https only). A
/// transport failure, also running out of time, is an error in the form
/// `Get "<url>": <reason>` that wraps the bare reason (kDeadlineExceeded when
/// time ran out, else kUnavailable); any reply, whatever its status, is a
/// success. Thread-safe; every curl resource is released on every path.
Result<HttpReply> PerformHTTP(const HttpCall& call);

}  // namespace velkor::core
