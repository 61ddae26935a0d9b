// The two REST bodies every handler answers with besides its records: the
// error body {"error": text} and the message body {"message": text}.
#pragma once

#include <string_view>

#include "internal/pkg/core/result.hpp"
#include "internal/pkg/httpx/context.hpp"

namespace velkor::handlers::internal {

inline core::Result<void> ErrorReply(httpx::Context& c, int status, std::string_view text) {
  httpx::JSONWriter w = c.NewJSONWriter();
  w.BeginObject().Field("error", text).EndObject();
  return c.JSON(status, std::move(w));
}

inline core::Result<void> MessageReply(httpx::Context& c, std::string_view text) {
  httpx::JSONWriter w = c.NewJSONWriter();
  w.BeginObject().Field("message", text).EndObject();
  return c.JSON(200, std::move(w));
}

}  // namespace velkor::handlers::internal
