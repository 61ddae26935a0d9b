#include "internal/pkg/httpx/types.hpp"

#include <algorithm>
#include <charconv>

#include "internal/pkg/httpx/context.hpp"

namespace velkor::httpx {
namespace {

// Framework HTTP errors are core::Errors whose detail carries this marker
// followed by the status code.
constexpr std::string_view kHTTPErrorMarker = "httpx.HTTPError:";

}  // namespace

std::string MediaType(std::string_view content_type) {
  std::string_view s = content_type.substr(0, content_type.find(';'));
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return core::Lower(s);
}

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

Handler WrapRawHandler(RawHandler handler) {
  return [handler = std::move(handler)](Context& c) -> core::Result<void> {
    Response& response = c.MutableResponse();
    handler(c.Req(), response);
    c.Commit();
    return {};
  };
}

std::string SerializeCookie(const Cookie& cookie) {
  std::string out = cookie.name + "=";
  // Values with spaces or commas are quoted, as Go's net/http does.
  bool quote = cookie.value.find_first_of(" ,") != std::string::npos;
  if (quote) out += '"';
  out += cookie.value;
  if (quote) out += '"';
  if (!cookie.path.empty()) out += "; Path=" + cookie.path;
  if (!cookie.domain.empty()) out += "; Domain=" + cookie.domain;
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
  if (message.empty()) message = StatusText(code);
  return core::Error(std::move(message), core::ErrorKind::kGeneric,
                     std::string(kHTTPErrorMarker) + std::to_string(code));
}

std::optional<int> HTTPErrorCode(const core::Error& error) {
  for (const core::Error* e = &error; e != nullptr; e = e->Cause()) {
    std::string_view detail = e->Detail();
    if (detail.starts_with(kHTTPErrorMarker)) {
      detail.remove_prefix(kHTTPErrorMarker.size());
      int code = 0;
      std::from_chars(detail.data(), detail.data() + detail.size(), code);
      return code;
    }
  }
  return std::nullopt;
}

bool IsFieldValue(std::string_view value) {
  for (unsigned char ch : value) {
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return false;
  }
  return true;
}

std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Like Go, a pair holding ";" is malformed and dropped.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(PercentDecode(key, true), PercentDecode(value, true));
  }
  return out;
}

}  // namespace velkor::httpx
