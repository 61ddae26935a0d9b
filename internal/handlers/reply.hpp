// What the REST handlers answer with besides their records: the message body
// {"message": text}, and for a refused request the error body {"error": text}
// (httpx::ErrorReply), written in one place (Answer) from the refusal that a
// handler's step returns (Refuse).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/core/result.hpp"
#include "internal/pkg/httpx/context.hpp"
#include "internal/pkg/httpx/types.hpp"

namespace velkor::handlers::internal {

inline core::Result<void> MessageReply(httpx::Context& c, std::string_view text) {
  httpx::JSONWriter w = c.NewJSONWriter();
  w.BeginObject().Field("message", text).EndObject();
  return c.JSON(200, std::move(w));
}

/// A step's refusal of the request: an error that carries the reply's
/// `status` and REST error `text`, for Answer to write.
inline tl::unexpected<core::Error> Refuse(int status, std::string text) {
  return core::Fail(httpx::NewHTTPError(status, std::move(text)));
}

/// The reply of a handler whose steps may refuse: a refusal (Refuse) becomes
/// {"error": text} with its status; any other result is `done` as it is.
inline core::Result<void> Answer(httpx::Context& c, core::Result<void> done) {
  if (done) return done;
  const std::optional<int> status = httpx::HTTPErrorCode(done.error());
  if (!status) return done;
  return httpx::ErrorReply(c, *status, done.error().Message());
}

}  // namespace velkor::handlers::internal
