// An MCP server that offers tools: registration of a tool with its input and
// output records, and the JSON-RPC 2.0 methods a tools-only server answers
// (initialize, ping, tools/list, tools/call).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/mcp/record.hpp"

namespace velkor::mcp {

/// The protocol revisions this server speaks, oldest first; the last is the
/// one offered to a client that asks for another.
inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                         "2025-11-25"};
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
bool IsSupportedProtocolVersion(std::string_view version);

/// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
/// The transport's own refusals (406, 405, ...).
inline constexpr int kTransportError = -32000;

/// A JSON-RPC error response with a null id, as a JSON text.
std::string ErrorResponse(const nlohmann::json& id, int code, std::string_view message);

/// Who the server is: serverInfo of the initialize result.
struct Implementation {
  std::string name;
  std::string title;
  std::string version;
};

struct ServerOptions {
  /// The initialize result's "instructions"; left out when empty.
  std::string instructions;
};

/// Hints about a tool's behaviour; only those set are listed.
struct ToolAnnotations {
  std::optional<bool> read_only_hint = std::nullopt;
  std::optional<bool> destructive_hint = std::nullopt;
  std::optional<bool> idempotent_hint = std::nullopt;
  std::optional<bool> open_world_hint = std::nullopt;
};

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  ToolAnnotations annotations;
};

/// The function behind a tool: the call's context (it carries the values of
/// the HTTP request that delivered the call and ends when the request does)
/// and the checked arguments in; the output record, or an error whose text
/// the client gets as the tool's error result.
template <class In, class Out>
using ToolFunction = std::function<core::Result<Out>(const core::Context&, const In&)>;

namespace internal {
/// The response's member that follows its id when it succeeds.
inline constexpr std::string_view kResultMember = R"(,"result":)";
/// The start of a success result, before its structured content.
inline constexpr std::string_view kResultStart = R"({"structuredContent":)";
/// Appends the end of a success result whose structured content is the text
/// of `out` from `start` on: the one text item quoting it, and the brace.
void FinishResult(std::string* out, std::size_t start);
}  // namespace internal

/// A tool's success result encoded once, to be sent again as it is (by a
/// tool that keeps its results): the same bytes as AddTool's tools answer
/// for the same output. The text is the whole response after its id (the
/// result member and the closing brace), so that every response sends it
/// from where it is kept, without a copy; copies share it.
class EncodedResult {
 public:
  /// The result of `value`. Throws std::logic_error "validating tool output:
  /// <rule>" when `value` does not match `output`'s schema (a server fault).
  template <class Out>
  static EncodedResult Of(const Record<Out>& output, const Out& value) {
    std::string text(internal::kResultMember);
    text += internal::kResultStart;
    const std::size_t start = text.size();
    if (auto invalid = output.WriteTo(value, &text)) {
      throw std::logic_error("validating tool output: " + *invalid);
    }
    internal::FinishResult(&text, start);
    text += '}';
    return EncodedResult(std::make_shared<const std::string>(std::move(text)));
  }
  /// A result encoded before, as Text() gave it.
  explicit EncodedResult(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  /// The response's text after its id: `,"result":`, the result object, `}`.
  const std::shared_ptr<const std::string>& Text() const { return text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

/// A JSON-RPC response as it is sent: `text`, then `shared_text` (kept and
/// shared by whoever encoded it) when there is one.
struct Response {
  Response(std::string text, std::shared_ptr<const std::string> shared_text = nullptr)
      : text(std::move(text)), shared_text(std::move(shared_text)) {}

  std::string text;
  std::shared_ptr<const std::string> shared_text;

  /// The whole response as one text (a copy when it is in two parts).
  std::string Joined() const { return shared_text ? text + *shared_text : text; }
};

/// The function behind a tool that encodes its own results (EncodedResult::Of
/// with the tool's output record).
template <class In>
using EncodedToolFunction =
    std::function<core::Result<EncodedResult>(const core::Context&, const In&)>;

/// The tool host. Tools are added before the server serves, from one thread;
/// afterwards every method is safe to call from any number of threads.
class Server {
 public:
  Server(Implementation implementation, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Registers a tool; tools are listed in the order of registration. The
  /// arguments are checked against `input`'s schema before `fn` runs (a
  /// failure is the tool error "validating \"arguments\": <message>"), the
  /// output against `output`'s schema before it is sent. Throws
  /// std::logic_error for a name registered twice or once the tool list has
  /// been served.
  template <class In, class Out>
  void AddTool(Tool tool, const Record<In>& input, const Record<Out>& output,
               ToolFunction<In, Out> fn) {
    AddChecked(std::move(tool), input, output.GetSchema(),
               [output, fn = std::move(fn)](const core::Context& ctx, const In& arguments,
                                            std::string* out) {
                 CallOutcome outcome;
                 core::Result<Out> result = fn(ctx, arguments);
                 if (!result) {
                   outcome.error = result.error().Message();
                   return outcome;
                 }
                 out->append(internal::kResultStart);
                 const std::size_t start = out->size();
                 if (auto invalid = output.WriteTo(*result, out)) {
                   outcome.internal_error = "validating tool output: " + *invalid;
                   return outcome;
                 }
                 internal::FinishResult(out, start);
                 outcome.ok = true;
                 return outcome;
               });
  }

  /// As AddTool, for a tool whose function answers with results it encoded
  /// itself with `output` (so that it can keep them and send them again).
  template <class In, class Out>
  void AddEncodedTool(Tool tool, const Record<In>& input, const Record<Out>& output,
                      EncodedToolFunction<In> fn) {
    AddChecked(std::move(tool), input, output.GetSchema(),
               [fn = std::move(fn)](const core::Context& ctx, const In& arguments, std::string*) {
                 CallOutcome outcome;
                 core::Result<EncodedResult> result = fn(ctx, arguments);
                 if (!result) {
                   outcome.error = result.error().Message();
                   return outcome;
                 }
                 outcome.encoded = result->Text();
                 outcome.ok = true;
                 return outcome;
               });
  }

  /// The response (a JSON text) to one JSON-RPC request: `method` with
  /// `params` (null when absent) and `id` (a string or a number). Tool calls
  /// run under `ctx`.
  std::string HandleRequest(const core::Context& ctx, const nlohmann::json& id,
                            const std::string& method, const nlohmann::json& params) const {
    return Answer(ctx, id, method, params).Joined();
  }
  /// The same response, in the parts it is sent in.
  Response Answer(const core::Context& ctx, const nlohmann::json& id, const std::string& method,
                  const nlohmann::json& params) const;

  /// The tools/list result as a JSON text, built on its first use.
  const std::string& ToolsListResult() const;

 private:
  struct CallOutcome {
    bool ok = false;  // the whole result's JSON text was appended, or is `encoded`
    std::shared_ptr<const std::string> encoded;  // EncodedResult::Text of the result
    std::string error;                           // the tool's error text
    std::string internal_error;                  // a fault of the server: a JSON-RPC error
  };
  struct Entry {
    Tool tool;
    // As they were at registration; listed through Schema::ToJSON.
    Schema input_schema;
    Schema output_schema;
    std::function<CallOutcome(const core::Context&, const nlohmann::json&, std::string*)> call;
    /// The size of the tool's last success reply, and some.
    std::shared_ptr<std::atomic<std::size_t>> reply_size_hint =
        std::make_shared<std::atomic<std::size_t>>(256);
  };

  void Register(Entry entry);

  /// Registers `tool`: its calls check their arguments against `input`'s
  /// schema (a failure is a tool error) and hand what `input` reads from them
  /// to `answer`, which runs the tool and appends its result.
  template <class In, class Answer>
  void AddChecked(Tool tool, const Record<In>& input, Schema output_schema, Answer answer) {
    Entry entry{.tool = std::move(tool),
                .input_schema = input.GetSchema(),
                .output_schema = std::move(output_schema),
                .call = {}};
    entry.call = [input, answer = std::move(answer)](
                     const core::Context& ctx, const nlohmann::json& arguments, std::string* out) {
      if (auto invalid = input.Check(arguments)) {
        CallOutcome outcome;
        outcome.error = "validating \"arguments\": " + *invalid;
        return outcome;
      }
      return answer(ctx, input.Read(arguments), out);
    };
    Register(std::move(entry));
  }
  std::string Initialize(const nlohmann::json& params) const;
  Response CallTool(const core::Context& ctx, const nlohmann::json& id,
                    const nlohmann::json& params) const;

  Implementation implementation_;
  ServerOptions options_;
  std::vector<Entry> tools_;
  mutable std::once_flag tools_list_once_;
  mutable std::string tools_list_;
  mutable bool sealed_ = false;
};

}  // namespace velkor::mcp
