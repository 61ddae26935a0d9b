/*
 * Decides whether a write request came from a browser page of another origin, and as middleware
 * answers such a request with 403 before its handler runs. IsCrossOriginWrite trusts
 * "Sec-Fetch-Site" first. Otherwise it parses the "Origin" header and the request's own host into
 * Origin values and compares them, counting any parse failure as cross-origin.
 */
#include "internal/pkg/httpx/same_origin.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/pkg/core/text.hpp"
#include "internal/pkg/httpx/context.hpp"

namespace velkor::httpx {
namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::uint32_t port = 0;
  bool operator==(const Origin&) const = default;
};

// Only these four exact spellings count as writes; every other method passes untouched.
bool IsWrite(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::optional<std::uint32_t> DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// A port of one to five digits, at most 65535.
std::optional<std::uint32_t> ParsePort(std::string_view text) {
  if (text.size() > 5) return std::nullopt;
  return core::ParsePort(text);
}

// "host", "host:port", "[v6]" or "[v6]:port" with the scheme's default port
// when none is given; the host in lower case.
std::optional<Origin> ParseAuthority(std::string scheme, std::string_view authority) {
  std::string_view host = authority;
  std::string_view port_text;
  bool has_port = false;
  // A bracketed IPv6 host keeps its brackets, and only text after "]" may hold a port:
  // "[::1]:8080" gives host "[::1]" and port 8080, where rfind(':') would split inside the
  // address.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    has_port = true;
  }
  // An empty Host or one like ":8080" gives no origin, which the caller treats as a mismatch.
  if (host.empty()) return std::nullopt;
  std::optional<std::uint32_t> port = has_port ? ParsePort(port_text) : DefaultPort(scheme);
  if (!port) return std::nullopt;
  return Origin{std::move(scheme), core::Lower(host), *port};
}

// An Origin header value: "scheme://authority", nothing after it. "null" and
// anything else unreadable give nullopt.
std::optional<Origin> ParseOriginHeader(std::string_view value) {
  std::size_t sep = value.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view authority = value.substr(sep + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return ParseAuthority(core::Lower(value.substr(0, sep)), authority);
}

// The scheme the client used: told by a proxy in front, else plain HTTP.
std::string RequestScheme(const Request& request) {
  std::string forwarded = request.headers.Get("X-Forwarded-Proto");
  // Only the first listed value counts: " HTTPS , http" gives " HTTPS ", which trims and folds to
  // "https".
  std::string_view first = std::string_view(forwarded).substr(0, forwarded.find(','));
  return core::EqualFold(core::TrimHTTPSpace(first), "https") ? "https" : "http";
}

}  // namespace

bool IsCrossOriginWrite(const Request& request) {
  if (!IsWrite(request.method)) return false;
  // Lowered so "Cross-Site" matches; any value not named below falls through to the Origin check.
  std::string site = core::Lower(core::TrimHTTPSpace(request.headers.Get("Sec-Fetch-Site")));
  if (site == "cross-site" || site == "same-site") return true;
  if (site == "same-origin" || site == "none") return false;
  if (!request.headers.Has("Origin")) return false;
  std::optional<Origin> origin =
      ParseOriginHeader(core::TrimHTTPSpace(request.headers.Get("Origin")));
  std::optional<Origin> own = ParseAuthority(RequestScheme(request), request.host);
  // Fails closed: an unreadable Origin ("null", "") or an unparsable own host refuses the write.
  return !origin || !own || *origin != *own;
}

Middleware SameOrigin() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Context& c) -> core::Result<void> {
      // The refusal goes through core::Fail, so the installed error handler shapes the 403 reply
      // and next is never called.
      if (IsCrossOriginWrite(c.Req())) return core::Fail(NewHTTPError(403));
      return next(c);
    };
  };
}

}  // namespace velkor::httpx
