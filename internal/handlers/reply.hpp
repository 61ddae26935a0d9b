// The message body {"message": text} that handlers answer with besides their
// records; the error body {"error": text} is httpx::ErrorReply.
#pragma once

#include <string_view>

#include "internal/pkg/core/result.hpp"
#include "internal/pkg/httpx/context.hpp"

namespace velkor::handlers::internal {

inline core::Result<void> MessageReply(httpx::Context& c, std::string_view text) {
  httpx::JSONWriter w = c.NewJSONWriter();
  w.BeginObject().Field("message", text).EndObject();
  return c.JSON(200, std::move(w));
}

}  // namespace velkor::handlers::internal
