// The light request, reply, header and cookie types of the HTTP framework,
// the handler and middleware shapes, and the framework's HTTP errors.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/encoding.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/core/text.hpp"

namespace velkor::httpx {

class Context;

/// Header fields: names compared without regard to ASCII case, order kept,
/// repeated names allowed.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  /// The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  /// Replaces every field of `name` by one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<Field>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

/// One HTTP request as the server read it.
struct Request {
  std::string method;     // "GET", "POST", ... as received
  std::string target;     // request target as received: path and query
  std::string path;       // the path, percent-decoded
  std::string raw_path;   // the path as received
  std::string raw_query;  // after "?", as received ("" when none)
  Headers headers;
  std::string body;
  std::string remote_addr;  // the peer as "ip:port" ("[::1]:port" for IPv6)
  std::string host;         // the Host header
  /// The server-wide context; cancelled when the server shuts down.
  core::Context context = core::Context::Background();
};

/// A reply as a plain handler writes it.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  /// The rest of the body, kept and shared (an encoding reused while it is
  /// current): sent after `body` as it is, without a copy.
  std::shared_ptr<const std::string> shared_body;

  std::size_t BodySize() const { return body.size() + (shared_body ? shared_body->size() : 0); }
  /// The whole body as one text (a copy).
  std::string BodyText() const { return shared_body ? body + *shared_body : body; }
};

/// Route handler: writes the reply through the Context, or returns an error
/// that the server's error handler answers.
using Handler = std::function<core::Result<void>(Context&)>;
/// Wraps the rest of the chain.
using Middleware = std::function<Handler(Handler next)>;
/// `handler` wrapped in `middleware`, the first of which runs outermost.
Handler Chain(Handler handler, const std::vector<Middleware>& middleware);
/// A plain handler: the request as it stands in, a whole reply out.
using RawHandler = std::function<void(const Request&, Response&)>;
/// Answers an error that a handler returned (or a crash turned into one).
using ErrorHandler = std::function<void(const core::Error&, Context&)>;

/// A route handler that runs a plain handler and sends its reply.
Handler WrapRawHandler(RawHandler handler);

enum class SameSite { kUnset, kLax, kStrict, kNone };

/// A cookie to set on the reply.
struct Cookie {
  std::string name{};
  std::string value{};
  std::string path{};
  std::string domain{};
  /// Absent: no Max-Age (a session cookie); zero or negative: "Max-Age=0",
  /// which removes the cookie at once.
  std::optional<int> max_age{};
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kUnset;
};

/// The Set-Cookie header value of `cookie`.
std::string SerializeCookie(const Cookie& cookie);

/// A framework HTTP error: the reply status and its text ("" -> the status
/// text, as "Not Found" for 404).
core::Error NewHTTPError(int code, std::string message = "");
/// The status of the first framework HTTP error along the chain of `error`.
std::optional<int> HTTPErrorCode(const core::Error& error);
/// The standard reason phrase of `code` ("" when unknown).
std::string StatusText(int code);

/// Whether `value` may stand as a header field value (RFC 9110, section 5.5):
/// visible ASCII, bytes from 0x80, space and horizontal tab; no NUL, no other
/// control byte, no DEL.
bool IsFieldValue(std::string_view value);

/// ASCII case folding and percent-decoding of header names, paths and
/// queries (core's helpers).
using core::EqualFold;
using core::PercentDecode;

/// The media type of a Content-Type value: the part before any ";"
/// parameters, without surrounding spaces and tabs, in lower case.
std::string MediaType(std::string_view content_type);

/// A parsed query string: names and values decoded, order kept.
using QueryValues = std::vector<std::pair<std::string, std::string>>;
QueryValues ParseQuery(std::string_view raw_query);

}  // namespace velkor::httpx
