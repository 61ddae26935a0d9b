// A small tool server for the tests of the MCP layer: "echo" repeats its
// text and reports the caller value found in the call's context, "fail"
// fails with the text it is given, "broken" throws.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/pkg/mcp/server.hpp"

namespace velkor::mcp::testing {

// Only text is required. The echo tool reads times but never tags, which are only checked as a
// list of integers.
struct EchoInput {
  std::string text;
  std::int64_t times = 0;
  std::vector<std::int64_t> tags;
};
struct EchoOutput {
  std::string text;
  std::string caller;
};
struct FailInput {
  std::string reason;
};
// An empty record; "broken" uses it, so any argument object with members fails its check.
struct NoInput {};

// Key under which a test puts a std::string in the context; echo copies it into caller.
inline constexpr char kCallerKey[] = "test.caller";

inline std::shared_ptr<Server> MakeTestServer() {
  static const auto echo_in = Record<EchoInput>()
                                  .Field("text", &EchoInput::text, "what to echo")
                                  .Optional("times", &EchoInput::times, "repeats")
                                  .Optional("tags", &EchoInput::tags);
  static const auto echo_out =
      Record<EchoOutput>().Field("text", &EchoOutput::text).Optional("caller", &EchoOutput::caller);
  static const auto fail_in = Record<FailInput>().Field("reason", &FailInput::reason);
  static const auto none = Record<NoInput>();

  auto server = std::make_shared<Server>(Implementation{"tester", "Tester", "1.2.3"},
                                         ServerOptions{.instructions = "Test tools."});
  server->AddTool<EchoInput, EchoOutput>(
      Tool{.name = "echo",
           .title = "Echo",
           .description = "Echo the text.",
           .annotations = {.read_only_hint = true, .open_world_hint = false}},
      echo_in, echo_out,
      [](const core::Context& ctx, const EchoInput& in) -> core::Result<EchoOutput> {
        EchoOutput out;
        // A times of 0 means once, and the count is capped at 10; a negative times gives empty
        // text.
        for (std::int64_t i = 0; i < (in.times == 0 ? 1 : in.times) && i < 10; ++i)
          out.text += in.text;
        // A value of another type makes any_cast throw, which the server reports as an internal
        // error.
        if (const std::any* v = ctx.Value(kCallerKey)) out.caller = std::any_cast<std::string>(*v);
        return out;
      });
  server->AddTool<FailInput, EchoOutput>(
      Tool{.name = "fail",
           .title = "Fail",
           .description = "Fail.",
           .annotations = {.destructive_hint = true}},
      fail_in, echo_out, [](const core::Context&, const FailInput& in) -> core::Result<EchoOutput> {
        // The prefix gives the message "fail: <reason>", as the tool-error case expects.
        return core::Fail(core::Error::WithPrefix("fail: ", core::Error(in.reason)));
      });
  server->AddTool<NoInput, EchoOutput>(
      Tool{.name = "broken", .title = "", .description = "Throws.", .annotations = {}}, none,
      echo_out, [](const core::Context&, const NoInput&) -> core::Result<EchoOutput> {
        // Throwing instead of returning makes CallTool answer with a JSON-RPC internal error.
        throw std::runtime_error("boom");
      });
  return server;
}

}  // namespace velkor::mcp::testing
