/*
 * Turns a handler's Response, or the framework's own error, into an Outgoing: a serialized status
 * line and header block with the body kept apart. SerializeHead filters header fields and adds
 * Content-Length and Connection itself; TakeReply and ErrorReplyAndClose both build on it.
 */
#include "internal/pkg/httpx/reply.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/pkg/httpx/json.hpp"

namespace velkor::httpx::internal {
namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool IsFramingField(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Connection") ||
         EqualFold(name, "Transfer-Encoding");
}

}  // namespace

bool Bodiless(int status) { return status < 200 || status == 204 || status == 304; }

std::string SerializeHead(int status, const Headers& headers, std::size_t body_size,
                          unsigned version, bool keep_alive) {
  std::string out;
  out.reserve(128 + headers.All().size() * 48);
  // Any version other than 10 is answered as HTTP/1.1.
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string reason = StatusText(status);
  // A status with no known text still gets a reason phrase, "Status".
  out += reason.empty() ? "Status" : reason;
  out += "\r\n";
  for (const auto& [name, value] : headers.All()) {
    if (name.empty() || HasLineBreak(name) || !IsFieldValue(value) || IsFramingField(name))
      continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!Bodiless(status)) {
    out += "Content-Length: ";
    out += std::to_string(body_size);
    out += "\r\n";
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

Outgoing TakeReply(Context& c, unsigned version, bool keep_alive, bool head) {
  Response& response = c.MutableResponse();
  Outgoing out;
  // The head is built before the body is moved out, so a HEAD reply still carries the
  // Content-Length of the full body.
  out.head =
      SerializeHead(response.status, response.headers, response.BodySize(), version, keep_alive);
  if (!head && !Bodiless(response.status)) {
    out.body = std::move(response.body);
    out.shared_body = std::move(response.shared_body);
  }
  out.close = !keep_alive;
  return out;
}

Outgoing ErrorReplyAndClose(int status) {
  Headers headers;
  headers.Set("Content-Type", "application/json");
  Outgoing out;
  out.body = EncodeJSON(nlohmann::ordered_json{{"message", StatusText(status)}}, false);
  // Always HTTP/1.1 with Connection: close, whatever version the request used.
  out.head = SerializeHead(status, headers, out.body.size(), 11, false);
  out.close = true;
  return out;
}

}  // namespace velkor::httpx::internal
