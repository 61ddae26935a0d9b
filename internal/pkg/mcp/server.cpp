/*
 * Answers the JSON-RPC requests of a tools-only MCP server, writing the response text directly as
 * strings wherever it can. Answer refuses params that are neither null nor an object, then
 * dispatches to initialize, ping, tools/list or tools/call, and every reply begins with the same
 * envelope of version and id. The tools/list result is built once, and building it seals the
 * registry so that Register refuses later tools. A tool call writes its structured result into one
 * reserved buffer, and FinishResult then quotes those same bytes as the text content.
 */
#include "internal/pkg/mcp/server.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/pkg/core/json_string.hpp"
#include "internal/pkg/mcp/json_text.hpp"

namespace velkor::mcp {
namespace {

// Leaves the object open after the id; the caller appends either the result or the error member,
// then the closing brace.
std::string Envelope(const nlohmann::json& id) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += DumpJSON(id);
  return out;
}

// `result` is spliced in as raw JSON, not quoted; for example, ping passes "{}" and the reply ends
// with `"result":{}}`.
std::string ResultResponse(const nlohmann::json& id, std::string_view result) {
  std::string out = Envelope(id);
  out += internal::kResultMember;
  out += result;
  out += '}';
  return out;
}

// An empty object means no hint was set, and the caller then omits the annotations member.
nlohmann::ordered_json Annotations(const ToolAnnotations& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (a.read_only_hint) j["readOnlyHint"] = *a.read_only_hint;
  if (a.destructive_hint) j["destructiveHint"] = *a.destructive_hint;
  if (a.idempotent_hint) j["idempotentHint"] = *a.idempotent_hint;
  if (a.open_world_hint) j["openWorldHint"] = *a.open_world_hint;
  return j;
}

}  // namespace

namespace internal {

// `length` is measured before the text-item prefix is appended, so it covers only the structured
// content written since `start`.
void FinishResult(std::string* out, std::size_t start) {
  const std::size_t length = out->size() - start;
  *out += R"(,"content":[{"type":"text","text":)";
  AppendJSONStringOfTail(out, start, length);
  *out += "}]}";
}

}  // namespace internal

// Compares exact bytes against the fixed list, so a version that differs only in case or
// whitespace is unsupported.
bool IsSupportedProtocolVersion(std::string_view version) {
  for (std::string_view v : kProtocolVersions) {
    if (v == version) return true;
  }
  return false;
}

// The message is quoted through AppendJSONString, so whatever bytes it holds stay inside a JSON
// string.
std::string ErrorResponse(const nlohmann::json& id, int code, std::string_view message) {
  std::string out = Envelope(id);
  out += R"(,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  core::AppendJSONString(out, message);
  out += "}}";
  return out;
}

Server::Server(Implementation implementation, ServerOptions options)
    : implementation_(std::move(implementation)), options_(std::move(options)) {}

// Once ToolsListResult has sealed the list, a new tool would be missing from the list already
// served. Rejecting duplicate names keeps CallTool's lookup by name unambiguous.
void Server::Register(Entry entry) {
  if (sealed_) throw std::logic_error("mcp: tool added after the tool list was served");
  for (const Entry& e : tools_) {
    if (e.tool.name == entry.tool.name) {
      throw std::logic_error("mcp: tool registered twice: " + entry.tool.name);
    }
  }
  tools_.push_back(std::move(entry));
}

const std::string& Server::ToolsListResult() const {
  // call_once builds the text at most once, even with concurrent callers, and every later call
  // returns a reference to the same string.
  std::call_once(tools_list_once_, [this] {
    sealed_ = true;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Entry& e : tools_) {
      nlohmann::ordered_json t;
      t["name"] = e.tool.name;
      if (!e.tool.title.empty()) t["title"] = e.tool.title;
      t["description"] = e.tool.description;
      t["inputSchema"] = e.input_schema.ToJSON();
      t["outputSchema"] = e.output_schema.ToJSON();
      nlohmann::ordered_json annotations = Annotations(e.tool.annotations);
      if (!annotations.empty()) t["annotations"] = std::move(annotations);
      list.push_back(std::move(t));
    }
    nlohmann::ordered_json result;
    result["tools"] = std::move(list);
    tools_list_ = DumpJSON(result);
  });
  return tools_list_;
}

Response Server::Answer(const core::Context& ctx, const nlohmann::json& id,
                        const std::string& method, const nlohmann::json& params) const {
  // Every method here takes named parameters (or none).
  if (!params.is_null() && !params.is_object()) {
    return {ErrorResponse(id, kInvalidParams, "Invalid params: params must be an object")};
  }
  if (method == "initialize") return {ResultResponse(id, Initialize(params))};
  if (method == "ping") return {ResultResponse(id, "{}")};
  if (method == "tools/list") return {ResultResponse(id, ToolsListResult())};
  if (method == "tools/call") return CallTool(ctx, id, params);
  return {ErrorResponse(id, kMethodNotFound, "Method not found")};
}

std::string Server::Initialize(const nlohmann::json& params) const {
  // The client's protocolVersion is echoed only when it is a supported string. A missing or
  // non-string value, or absent params, gets the newest revision.
  std::string_view version = kLatestProtocolVersion;
  if (params.is_object()) {
    auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string() &&
        IsSupportedProtocolVersion(asked->get_ref<const std::string&>())) {
      version = asked->get_ref<const std::string&>();
    }
  }
  nlohmann::ordered_json result;
  result["protocolVersion"] = version;
  result["capabilities"]["tools"]["listChanged"] = false;
  result["serverInfo"]["name"] = implementation_.name;
  if (!implementation_.title.empty()) result["serverInfo"]["title"] = implementation_.title;
  result["serverInfo"]["version"] = implementation_.version;
  if (!options_.instructions.empty()) result["instructions"] = options_.instructions;
  return DumpJSON(result);
}

Response Server::CallTool(const core::Context& ctx, const nlohmann::json& id,
                          const nlohmann::json& params) const {
  // Absent or null arguments become this empty object, so the input check reports missing
  // properties.
  static const nlohmann::json kNoArguments = nlohmann::json::object();
  if (!params.is_object()) {
    return {ErrorResponse(id, kInvalidParams, "Invalid params: missing name")};
  }
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    return {ErrorResponse(id, kInvalidParams, "Invalid params: name must be a string")};
  }
  const Entry* entry = nullptr;
  for (const Entry& e : tools_) {
    if (e.tool.name == name->get_ref<const std::string&>()) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    return {ErrorResponse(id, kInvalidParams,
                          "unknown tool " + core::JSONString(name->get_ref<const std::string&>()))};
  }
  auto arguments = params.find("arguments");
  const nlohmann::json& args =
      arguments == params.end() || arguments->is_null() ? kNoArguments : *arguments;

  // The reply is written into one buffer: the structured output first, then
  // its text quoted from the same bytes (a list reply is tens of kilobytes).
  // Sized from the tool's last reply, so that the buffer seldom grows.
  // A tool that keeps its results hands them over whole instead: the reply
  // is then its envelope and the kept text.
  std::string reply;
  // Relaxed ordering is enough because the hint only sizes the reservation; a stale value costs at
  // most a reallocation.
  reply.reserve(entry->reply_size_hint->load(std::memory_order_relaxed));
  reply += Envelope(id);
  const std::size_t envelope = reply.size();
  reply += internal::kResultMember;
  CallOutcome outcome;
  try {
    // The tool appends after kResultMember. On an error outcome this buffer is dropped and a fresh
    // response is built.
    outcome = entry->call(ctx, args, &reply);
  } catch (const std::exception&) {
    // The exception's text is not sent; the client sees only "Internal error".
    return {ErrorResponse(id, kInternalError, "Internal error")};
  }
  if (!outcome.internal_error.empty()) {
    return {ErrorResponse(id, kInternalError, outcome.internal_error)};
  }
  // A tool failure is still a JSON-RPC success: its text becomes the one content item, with
  // isError true.
  if (!outcome.ok) {
    std::string result = R"({"content":[{"type":"text","text":)";
    core::AppendJSONString(result, outcome.error);
    result += R"(}],"isError":true})";
    return {ResultResponse(id, result)};
  }
  if (outcome.encoded) {
    // Cuts off the result member appended above, because the shared text already starts with it.
    reply.resize(envelope);
    return {std::move(reply), std::move(outcome.encoded)};
  }
  reply += '}';
  // Stores the size plus an eighth; a 4000-byte reply leaves a hint of 4500. Failed and encoded
  // replies leave the hint unchanged.
  entry->reply_size_hint->store(reply.size() + reply.size() / 8, std::memory_order_relaxed);
  return {std::move(reply)};
}

}  // namespace velkor::mcp
