/*
 * Provides the header collection, middleware chaining, cookie serialization, framework HTTP
 * errors, status reason phrases and query parsing. An HTTP error keeps its status in the error's
 * detail as a marker followed by the code, and HTTPErrorCode reads it back by walking the cause
 * chain.
 */
#include "internal/pkg/httpx/types.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "internal/pkg/httpx/context.hpp"

namespace velkor::httpx {
namespace {

// Framework HTTP errors are core::Errors whose detail carries this marker
// followed by the status code.
constexpr std::string_view kHTTPErrorMarker = "httpx.HTTPError:";

struct StatusEntry {
  int code;
  std::string_view text;
};

// Reason phrases of the codes the server sends, sorted by code for the binary search.
constexpr StatusEntry kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {422, "Unprocessable Entity"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};
// StatusText's binary search relies on this order; adding an entry out of order fails at compile
// time.
static_assert(std::is_sorted(std::begin(kStatusTexts), std::end(kStatusTexts),
                             [](const StatusEntry& a, const StatusEntry& b) {
                               return a.code < b.code;
                             }));

}  // namespace

// E.g. "Text/HTML ; charset=utf-8" gives "text/html"; a value with no ";" is used whole.
std::string MediaType(std::string_view content_type) {
  return core::Lower(core::TrimHTTPSpace(content_type.substr(0, content_type.find(';'))));
}

// Linear scan: the first field with a matching name, in insertion order, wins.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Every field with that name, in any case, is removed before the append, so the field moves to the
// end.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

Handler Chain(Handler handler, const std::vector<Middleware>& middleware) {
  // Wrapping from the last middleware inward makes the first one outermost, e.g. [A, B] gives
  // A(B(handler)).
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  return handler;
}

Handler WrapRawHandler(RawHandler handler) {
  return [handler = std::move(handler)](Context& c) -> core::Result<void> {
    Response& response = c.MutableResponse();
    // The plain handler writes straight into the context's response, and Commit then sends it; the
    // result is always success.
    handler(c.Req(), response);
    c.Commit();
    return {};
  };
}

std::string SerializeCookie(const Cookie& cookie) {
  std::string out = cookie.name + "=";
  // A value holding a space or comma is sent quoted so the cookie header stays one token.
  bool quote = cookie.value.find_first_of(" ,") != std::string::npos;
  if (quote) out += '"';
  out += cookie.value;
  if (quote) out += '"';
  if (!cookie.path.empty()) out += "; Path=" + cookie.path;
  if (!cookie.domain.empty()) out += "; Domain=" + cookie.domain;
  // An engaged value is always written, with negatives clamped, e.g. -5 gives "Max-Age=0".
  if (cookie.max_age) out += "; Max-Age=" + std::to_string(std::max(*cookie.max_age, 0));
  if (cookie.http_only) out += "; HttpOnly";
  if (cookie.secure) out += "; Secure";
  switch (cookie.same_site) {
    case SameSite::kUnset:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

core::Error NewHTTPError(int code, std::string message) {
  // An unknown code with no message leaves the message "".
  if (message.empty()) message = StatusText(code);
  return core::Error(std::move(message), core::ErrorKind::kGeneric,
                     std::string(kHTTPErrorMarker) + std::to_string(code));
}

std::optional<int> HTTPErrorCode(const core::Error& error) {
  // The first marked error from the outside in wins, so an outer HTTP error overrides one in its
  // causes.
  for (const core::Error* e = &error; e != nullptr; e = e->Cause()) {
    std::string_view detail = e->Detail();
    if (detail.starts_with(kHTTPErrorMarker)) {
      detail.remove_prefix(kHTTPErrorMarker.size());
      int code = 0;
      // The parse result is not checked; code stays 0 if no digits follow the marker.
      std::from_chars(detail.data(), detail.data() + detail.size(), code);
      return code;
    }
  }
  return std::nullopt;
}

bool IsFieldValue(std::string_view value) {
  for (unsigned char ch : value) {
    // Tab is the one control byte allowed below 0x20; DEL is also refused.
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return false;
  }
  return true;
}

std::string StatusText(int code) {
  const auto* it = std::lower_bound(std::begin(kStatusTexts), std::end(kStatusTexts), code,
                                    [](const StatusEntry& e, int c) { return e.code < c; });
  // lower_bound yields the first entry not below the code, so an exact match is needed; e.g. 418
  // lands on 422 and gives "".
  if (it == std::end(kStatusTexts) || it->code != code) return {};
  return std::string(it->text);
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair holding ";" is malformed and dropped.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c"; a pair without "=" gets
    // an empty value.
    std::size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(PercentDecode(key, true), PercentDecode(value, true));
  }
  return out;
}

}  // namespace velkor::httpx
