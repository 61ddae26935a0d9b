#include "internal/pkg/mcp/transport.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "internal/pkg/httpx/json.hpp"

namespace velkor::mcp {
namespace {

constexpr std::string_view kJSONType = "application/json";

void Reply(httpx::Response& response, int status, Response body) {
  response.status = status;
  response.headers.Set("Content-Type", std::string(kJSONType));
  response.body = std::move(body.text);
  response.shared_body = std::move(body.shared_text);
}

void Refuse(httpx::Response& response, int status, int code, std::string_view message) {
  Reply(response, status, {ErrorResponse(nullptr, code, message)});
}

// Whether the Accept fields list both JSON and an event stream (the
// transport's rule for POST, even though this server answers JSON only).
bool AcceptsBoth(const httpx::Headers& headers) {
  bool json = false;
  bool stream = false;
  for (const std::string& field : headers.Values("Accept")) {
    std::string_view rest = field;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      const std::string type = httpx::MediaType(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (type == "*/*") {
        json = stream = true;
      } else if (httpx::EqualFold(type, "application/json") ||
                 httpx::EqualFold(type, "application/*")) {
        json = true;
      } else if (httpx::EqualFold(type, "text/event-stream") || httpx::EqualFold(type, "text/*")) {
        stream = true;
      }
    }
  }
  return json && stream;
}

bool IsValidId(const nlohmann::json& id) {
  if (id.is_string() || id.is_number_integer()) return true;
  return id.is_number_float() && std::isfinite(id.get<double>());
}

}  // namespace

StreamableHTTPHandler::StreamableHTTPHandler(std::shared_ptr<const Server> server)
    : server_(std::move(server)) {
  (void)server_->ToolsListResult();
}

void StreamableHTTPHandler::ServeHTTP(const core::Context& ctx, const httpx::Request& request,
                                      httpx::Response& response,
                                      const core::Result<nlohmann::json>* parsed) const {
  if (request.method != "POST") {
    // Stateless: no event stream to open with GET, no session to end with
    // DELETE.
    response.headers.Set("Allow", "POST");
    Refuse(response, 405, kTransportError, "Method not allowed.");
    return;
  }
  if (!AcceptsBoth(request.headers)) {
    Refuse(response, 406, kTransportError,
           "Not Acceptable: Client must accept both application/json and text/event-stream");
    return;
  }
  if (httpx::MediaType(request.headers.Get("Content-Type")) != kJSONType) {
    Refuse(response, 415, kTransportError,
           "Unsupported Media Type: Content-Type must be application/json");
    return;
  }
  if (request.headers.Has("MCP-Protocol-Version")) {
    std::string version = request.headers.Get("MCP-Protocol-Version");
    if (!IsSupportedProtocolVersion(version)) {
      std::string supported;
      for (std::string_view v : kProtocolVersions) {
        supported += supported.empty() ? "" : ", ";
        supported += v;
      }
      // The client's text is quoted as a JSON string by the writer.
      Refuse(response, 400, kTransportError,
             "Bad Request: Unsupported protocol version: " + version +
                 " (supported versions: " + supported + ")");
      return;
    }
  }

  // Malformed text and text beyond the framework's bounds on nesting and
  // size alike are a parse error, found before any tree is built.
  core::Result<nlohmann::json> own;
  if (parsed == nullptr) {
    own = httpx::ParseJSON(request.body);
    parsed = &own;
  }
  if (!*parsed) {
    Refuse(response, 400, kParseError, "Parse error");
    return;
  }
  const nlohmann::json& message = **parsed;
  if (!message.is_object()) {
    // A batch (array) included: this transport takes one message per POST.
    Refuse(response, 400, kInvalidRequest, "Invalid Request");
    return;
  }
  auto jsonrpc = message.find("jsonrpc");
  if (jsonrpc == message.end() || !jsonrpc->is_string() ||
      jsonrpc->get_ref<const std::string&>() != "2.0") {
    Refuse(response, 400, kInvalidRequest, "Invalid Request");
    return;
  }
  auto id = message.find("id");
  auto method = message.find("method");
  auto params = message.find("params");

  if (method == message.end()) {
    // A response to a request of ours (none are sent): taken and ignored.
    bool response_shape = id != message.end() && IsValidId(*id) &&
                          (message.contains("result") || message.contains("error"));
    if (!response_shape) {
      Refuse(response, 400, kInvalidRequest, "Invalid Request");
      return;
    }
    response.status = 202;
    return;
  }
  if (!method->is_string() || (params != message.end() && !params->is_object() &&
                               !params->is_array() && !params->is_null())) {
    Refuse(response, 400, kInvalidRequest, "Invalid Request");
    return;
  }
  if (id == message.end()) {
    // A notification: nothing to answer (cancellations included, as every
    // request is answered within its own POST).
    response.status = 202;
    return;
  }
  if (!IsValidId(*id)) {
    Refuse(response, 400, kInvalidRequest, "Invalid Request");
    return;
  }
  static const nlohmann::json kNull;
  Reply(response, 200,
        server_->Answer(ctx, *id, method->get_ref<const std::string&>(),
                        params == message.end() ? kNull : *params));
}

}  // namespace velkor::mcp
