#include "internal/pkg/serverchan/serverchan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "internal/pkg/core/http_client.hpp"

namespace velkor::serverchan {
namespace {

// ServerChan's per-user push keys ("SendKey" of its push service) start with
// this prefix; they are posted to a host named after the key.
constexpr std::string_view kPushKeyPrefix = "sctp";
constexpr std::string_view kPushHostSuffix = ".push.ft07.com";
constexpr std::string_view kClassicBase = "https://sctapi.ftqq.com";

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The key becomes part of the address, so it must never be able to change the
// host, the path or the query of it.
core::Result<void> CheckKey(std::string_view key) {
  if (key.empty()) return core::Fail("send key is empty");
  if (!std::all_of(key.begin(), key.end(), IsAsciiAlnum)) {
    return core::Fail("send key is invalid: only ASCII letters and digits are allowed",
                      core::ErrorKind::kInvalidArgument);
  }
  return {};
}

// Transport messages may name the host, which holds the key of a push key.
std::string Redact(std::string text, std::string_view key) {
  if (key.empty()) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "***");
    at += 3;
  }
  return text;
}

std::string_view ResultWord(bool success) { return success ? "成功" : "失败"; }

}  // namespace

Message AppOperationMessage(std::string_view app_title, std::string_view operation, bool success) {
  const std::string_view word = ResultWord(success);
  if (operation == "resume") {
    return {fmt::format("应用恢复{}: {}", word, app_title),
            fmt::format("应用 **{}** 定时恢复任务执行{}", app_title, word)};
  }
  if (operation == "keep_running") {
    return {fmt::format("应用保持运行{}: {}", word, app_title),
            fmt::format("应用 **{}** 保持运行任务执行{}", app_title, word)};
  }
  if (operation == "pause") {
    return {fmt::format("应用休眠{}: {}", word, app_title),
            fmt::format("应用 **{}** 定时休眠任务执行{}", app_title, word)};
  }
  return {fmt::format("应用操作{}: {}", word, app_title),
          fmt::format("应用 **{}** 操作执行{}", app_title, word)};
}

Client::Client(std::string send_key, Options options)
    : send_key_(std::move(send_key)), options_(std::move(options)) {}

Client NewClient(std::string send_key) { return Client(std::move(send_key)); }

core::Result<std::string> Client::Endpoint() const {
  if (auto ok = CheckKey(send_key_); !ok) return core::Fail(ok.error());
  const bool push_key = std::string_view(send_key_).starts_with(kPushKeyPrefix);
  if (push_key) {
    if (!options_.base_url.empty()) return options_.base_url + "/send";
    return fmt::format("https://{}{}/send", send_key_, kPushHostSuffix);
  }
  const std::string_view base =
      options_.base_url.empty() ? kClassicBase : std::string_view(options_.base_url);
  return fmt::format("{}/{}.send", base, send_key_);
}

core::Result<void> Client::Send(std::string_view title, std::string_view desp) const {
  auto url = Endpoint();
  if (!url) return core::Fail(url.error());

  core::HttpCall call;
  call.method = "POST";
  call.url = *url;
  call.headers = {{"Content-Type", "application/json;charset=utf-8"}};
  call.body = nlohmann::ordered_json{{"title", title}, {"desp", desp}}.dump();
  call.timeout = options_.timeout;
  auto sent = core::PerformHTTP(call);
  if (!sent) {
    // The transport's own reason, without the address: the address holds the
    // key, and a push key also names the host that the reason may show.
    const core::Error& reason =
        sent.error().Cause() != nullptr ? *sent.error().Cause() : sent.error();
    return core::Fail(Redact(reason.Message(), send_key_), reason.Kind());
  }
  const std::string& reply = sent->body;

  // Only that the reply is JSON matters; the service's own code is not read.
  std::istringstream in(reply);
  try {
    nlohmann::json value;
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(e.what());
  }
  return {};
}

core::Result<void> Client::SendAppOperation(std::string_view app_title, std::string_view operation,
                                            bool success) const {
  const Message message = AppOperationMessage(app_title, operation, success);
  return Send(message.title, message.desp);
}

}  // namespace velkor::serverchan
