/*
 * Holds one request's state and writes its reply. Path parameters and per-request values are kept
 * as vectors of pairs and searched in order. Query values are parsed on first use and cached.
 * Every reply writer goes through the private string Write, which sets status, content type and
 * body and then sets committed_, so only the first writer in a request succeeds. BindJSON and the
 * JSON writers use ParseJSON, EncodeJSON and JSONWriter; HasQueryParam("pretty") picks the
 * indented form.
 */
#include "internal/pkg/httpx/context.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/pkg/core/text.hpp"
#include "internal/pkg/httpx/json.hpp"

namespace velkor::httpx {
namespace {

// Each side is stripped on its own, so "[h" becomes "h" too.
std::string_view StripBrackets(std::string_view s) {
  if (s.starts_with('[')) s.remove_prefix(1);
  if (s.ends_with(']')) s.remove_suffix(1);
  return s;
}

}  // namespace

Context::Context(Request request, const ErrorHandler* error_handler)
    : request_(std::move(request)), error_handler_(error_handler) {}

// Linear search over the pairs the router stored; the first pair with the name wins.
std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

const QueryValues& Context::Query() const {
  // The raw query is parsed once and cached in the mutable query_, so later lookups on this
  // context reuse it.
  if (!query_) query_ = ParseQuery(request_.raw_query);
  return *query_;
}

std::string Context::QueryParam(std::string_view name) const {
  for (const auto& [k, v] : Query()) {
    if (k == name) return v;
  }
  return {};
}

// True even for "?pretty" with no value, which the pretty-printing checks depend on.
bool Context::HasQueryParam(std::string_view name) const {
  const auto& q = Query();
  return std::any_of(q.begin(), q.end(), [&](const auto& kv) { return kv.first == name; });
}

std::vector<std::string> Context::QueryParams(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Query()) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::string Context::RealIP() const {
  std::string forwarded = request_.headers.Get("X-Forwarded-For");
  if (!forwarded.empty()) {
    // Only the text before the first comma counts: for "a, b" the result is "a", after trimming.
    std::string_view first = std::string_view(forwarded).substr(0, forwarded.find(','));
    return std::string(StripBrackets(core::TrimHTTPSpace(first)));
  }
  std::string real = request_.headers.Get("X-Real-Ip");
  if (!real.empty()) return std::string(StripBrackets(core::TrimHTTPSpace(real)));
  std::string_view addr = request_.remote_addr;
  // The port follows the last colon, so "[h]:p" first becomes "[h]" and then loses its brackets.
  std::size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos) addr = addr.substr(0, colon);
  return std::string(StripBrackets(addr));
}

// An existing key is overwritten in place and keeps its position; only a new key is appended.
void Context::Set(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

// The pointer refers into values_, so a later Set that appends a key can leave it dangling.
const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Every Cookie header line is scanned. Each ';'-separated part is trimmed, and parts without '='
// are skipped. The first part whose trimmed name matches wins.
std::optional<std::string> Context::Cookie(std::string_view name) const {
  for (const std::string& line : request_.headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = core::TrimHTTPSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (core::TrimHTTPSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // A value quoted at both ends, such as "\"abc\"", is returned as abc.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

void Context::SetCookie(const httpx::Cookie& cookie) {
  response_.headers.Add("Set-Cookie", SerializeCookie(cookie));
}

core::Result<void> Context::Write(int code, std::string_view content_type, std::string body) {
  // Once the reply is committed, every later write fails, and the state already written stays as
  // it was.
  if (committed_) return core::Fail("response already committed");
  response_.status = code;
  if (!content_type.empty()) response_.headers.Set("Content-Type", std::string(content_type));
  response_.body = std::move(body);
  // A string body and a shared body never coexist; here the plain string is the one in force.
  response_.shared_body.reset();
  committed_ = true;
  return {};
}

core::Result<void> Context::Write(int code, std::string_view content_type,
                                  std::shared_ptr<const std::string> body) {
  // The shared body is installed only after the plain Write succeeded, so a rejected call leaves
  // the committed reply untouched.
  auto written = Write(code, content_type, std::string());
  if (written) response_.shared_body = std::move(body);
  return written;
}

core::Result<void> Context::JSON(int code, const nlohmann::ordered_json& value) {
  return Write(code, "application/json", EncodeJSON(value, HasQueryParam("pretty")));
}

core::Result<void> Context::JSON(int code, const nlohmann::json& value) {
  return Write(code, "application/json", EncodeJSON(value, HasQueryParam("pretty")));
}

// The writer already carries its own pretty choice from NewJSONWriter, so the query is not
// consulted again.
core::Result<void> Context::JSON(int code, JSONWriter&& writer) {
  return Write(code, "application/json", std::move(writer).Finish());
}

core::Result<void> Context::JSONBlob(int code, std::string json_text) {
  return Write(code, "application/json", std::move(json_text));
}

core::Result<void> Context::JSONBlob(int code, std::shared_ptr<const std::string> json_text) {
  return Write(code, "application/json", std::move(json_text));
}

core::Result<void> Context::HTML(int code, std::string html) {
  return Write(code, "text/html; charset=UTF-8", std::move(html));
}

core::Result<void> Context::String(int code, std::string text) {
  return Write(code, "text/plain; charset=UTF-8", std::move(text));
}

core::Result<void> Context::Blob(int code, std::string_view content_type, std::string bytes) {
  return Write(code, content_type, std::move(bytes));
}

core::Result<void> Context::Redirect(int code, std::string location) {
  // The committed check comes before the Location header is set, so a rejected redirect never
  // changes the headers of a reply that was already written.
  if (code < 300 || code > 308) return core::Fail("invalid redirect status code");
  if (committed_) return core::Fail("response already committed");
  response_.headers.Set("Location", std::move(location));
  // An empty content type leaves any Content-Type already set as it was.
  return Write(code, "", "");
}

core::Result<void> Context::NoContent(int code) { return Write(code, "", ""); }

void Context::Error(const core::Error& error) {
  // Nothing happens when there is no handler or the handler holds no callable.
  if (error_handler_ != nullptr && *error_handler_) (*error_handler_)(error, *this);
}

core::Result<nlohmann::json> Context::BindJSON() {
  // An empty body returns {} before the content type is looked at, so such a request needs no
  // Content-Type header.
  if (request_.body.empty()) return nlohmann::json::object();
  std::string type = request_.headers.Get("Content-Type");
  if (MediaType(type) != "application/json") return core::Fail(NewHTTPError(415));
  auto document = ParseJSON(request_.body);
  if (!document) return core::Fail(NewHTTPError(400, document.error().Message()));
  return document;
}

core::Result<void> ErrorReply(Context& c, int status, std::string_view text) {
  // Built with NewJSONWriter, so "?pretty" also indents error replies.
  JSONWriter w = c.NewJSONWriter();
  w.BeginObject().Field("error", text).EndObject();
  return c.JSON(status, std::move(w));
}

}  // namespace velkor::httpx
