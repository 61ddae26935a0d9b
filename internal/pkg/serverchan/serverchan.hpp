// Push notifications through ServerChan: one HTTPS POST of a title and a
// Markdown body, addressed by the user's SendKey. A client is made per push
// and keeps no state besides the key; it neither logs nor retries.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/pkg/core/result.hpp"

namespace velkor::serverchan {

/// Where and how long a client posts. The defaults are ServerChan's own
/// hosts and a 15-second bound on the whole exchange.
struct Options {
  /// Replaces scheme and host of both endpoint forms (the paths stay), e.g.
  /// "http://127.0.0.1:8081"; empty means ServerChan's HTTPS hosts.
  std::string base_url;
  std::chrono::milliseconds timeout{15000};
};

/// The title and the Markdown body of one push.
struct Message {
  std::string title;
  std::string desp;
};

/// The push texts for the outcome of an application operation ("resume",
/// "keep_running", "pause"; any other text gets the generic wording).
Message AppOperationMessage(std::string_view app_title, std::string_view operation, bool success);

class Client {
 public:
  /// Takes the key as stored; its form is checked when sending.
  explicit Client(std::string send_key, Options options = {});

  /// One push. Errors: "send key is empty"; a key that is not made only of
  /// ASCII letters and digits (nothing is sent); the transport's failure; a
  /// reply body that is not JSON. A JSON reply reporting a refusal by the
  /// service is not an error. Blocks up to the time bound; thread-safe.
  core::Result<void> Send(std::string_view title, std::string_view desp) const;

  /// Send with the texts of AppOperationMessage.
  core::Result<void> SendAppOperation(std::string_view app_title, std::string_view operation,
                                      bool success) const;

  /// The address a push goes to, or the key's error (for callers' checks).
  core::Result<std::string> Endpoint() const;

 private:
  std::string send_key_;
  Options options_;
};

/// A client for `send_key` with the default options.
Client NewClient(std::string send_key);

}  // namespace velkor::serverchan
