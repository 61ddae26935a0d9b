// The per-request context that handlers and middleware see: the request, its
// parameters, per-request values, cookies, the binder and the reply writers.
#pragma once

#include <any>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/httpx/json.hpp"
#include "internal/pkg/httpx/types.hpp"

namespace velkor::httpx {

/// One per request; used by one thread at a time; lives until the reply is
/// sent. Reply writers write the whole reply at once: the first one commits
/// it, later ones fail with "response already committed".
class Context {
 public:
  Context(Request request, const ErrorHandler* error_handler);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request& Req() { return request_; }
  const Request& Req() const { return request_; }

  /// Path parameter (":id" -> "id", "*" for a wildcard), decoded; "" when absent.
  std::string Param(std::string_view name) const;
  /// First value of the query parameter, "" when absent.
  std::string QueryParam(std::string_view name) const;
  /// Whether the query has the parameter at all (any value, also empty).
  bool HasQueryParam(std::string_view name) const;
  std::vector<std::string> QueryParams(std::string_view name) const;
  /// First entry of X-Forwarded-For, else X-Real-Ip, else the peer address,
  /// without port and enclosing brackets.
  std::string RealIP() const;

  /// Per-request values, shadowed by a later Set of the same key.
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v != nullptr ? std::any_cast<T>(v) : nullptr;
  }

  /// The value of the request cookie `name` (first one), nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
  /// Adds a Set-Cookie header to the reply.
  void SetCookie(const httpx::Cookie& cookie);

  /// Headers of the reply (set before writing it).
  Headers& ResponseHeaders() { return response_.headers; }
  const Headers& ResponseHeaders() const { return response_.headers; }

  /// JSON reply: "application/json", one value and a newline, in the
  /// encoding of JSONWriter; indented when the query has "pretty".
  core::Result<void> JSON(int code, const nlohmann::ordered_json& value);
  core::Result<void> JSON(int code, const nlohmann::json& value);
  /// A writer for the JSON reply, indented when the query has "pretty".
  JSONWriter NewJSONWriter() const { return JSONWriter(HasQueryParam("pretty")); }
  /// Sends the value `writer` holds as the JSON reply.
  core::Result<void> JSON(int code, JSONWriter&& writer);
  /// JSON text sent as given.
  core::Result<void> JSONBlob(int code, std::string json_text);
  /// JSON text kept elsewhere, sent as given without a copy.
  core::Result<void> JSONBlob(int code, std::shared_ptr<const std::string> json_text);
  /// "text/html; charset=UTF-8".
  core::Result<void> HTML(int code, std::string html);
  /// "text/plain; charset=UTF-8".
  core::Result<void> String(int code, std::string text);
  core::Result<void> Blob(int code, std::string_view content_type, std::string bytes);
  /// The "Location" header only, no body.
  core::Result<void> Redirect(int code, std::string location);
  core::Result<void> NoContent(int code);

  bool Committed() const { return committed_; }
  int Status() const { return response_.status; }
  /// Body bytes of the reply written so far.
  std::size_t BytesOut() const { return response_.BodySize(); }

  /// Runs the server's error handler for `error` now.
  void Error(const core::Error& error);

  /// Binder, JSON only. No body: an empty object, so that a record bound
  /// from it keeps its zero values. Content type "application/json"
  /// (parameters ignored): the value parsed by ParseJSON, or HTTP error 400
  /// with ParseJSON's text for malformed JSON and for JSON beyond its bounds.
  /// Any other content type: HTTP error 415.
  core::Result<nlohmann::json> BindJSON();

  // Used by the server and the router.
  void SetParams(std::vector<std::pair<std::string, std::string>> params) {
    params_ = std::move(params);
  }
  Response& MutableResponse() { return response_; }

  /// False while a route is tried on the I/O thread (RouteOptions::
  /// inline_first): the handler must not block then.
  bool MayBlock() const { return may_block_; }
  void SetMayBlock(bool may_block) { may_block_ = may_block; }
  /// For a handler that would block while MayBlock() is false: this run
  /// sends no reply, and the request runs again on a worker.
  core::Result<void> RunOnWorker() {
    runs_on_worker_ = true;
    return {};
  }
  bool RunsOnWorker() const { return runs_on_worker_; }
  /// Marks the reply written (for writers outside this class).
  void Commit() { committed_ = true; }

 private:
  core::Result<void> Write(int code, std::string_view content_type, std::string body);
  core::Result<void> Write(int code, std::string_view content_type,
                           std::shared_ptr<const std::string> body);
  const QueryValues& Query() const;

  Request request_;
  const ErrorHandler* error_handler_;
  std::vector<std::pair<std::string, std::string>> params_;
  mutable std::optional<QueryValues> query_;
  std::vector<std::pair<std::string, std::any>> values_;
  Response response_;
  bool committed_ = false;
  bool may_block_ = true;
  bool runs_on_worker_ = false;
};

/// The JSON error reply {"error": text} with `status`, as Context::JSON writes it.
core::Result<void> ErrorReply(Context& c, int status, std::string_view text);

}  // namespace velkor::httpx
