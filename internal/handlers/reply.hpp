// The two REST bodies every handler answers with besides its records: the
// error body {"error": text} and the message body {"message": text}.
#pragma once

#include <string>

#include "internal/pkg/core/result.hpp"
#include "internal/pkg/httpx/context.hpp"

namespace velkor::handlers::internal {

inline core::Result<void> ErrorReply(httpx::Context& c, int status, const std::string& text) {
  return c.JSON(status, nlohmann::ordered_json{{"error", text}});
}

inline core::Result<void> MessageReply(httpx::Context& c, const std::string& text) {
  return c.JSON(200, nlohmann::ordered_json{{"message", text}});
}

}  // namespace velkor::handlers::internal
