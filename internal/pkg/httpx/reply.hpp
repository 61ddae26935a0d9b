// Replies as they go on the wire: the status line and header fields of a
// reply that a handler made, and the framework's own error replies. Used by
// the connection task, which alone writes them to its socket.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/pkg/httpx/context.hpp"

namespace velkor::httpx::internal {

/// A reply on its way out: the head (status line and header fields) and the
/// body, kept apart so the body is not copied once more.
struct Outgoing {
  std::string head;
  std::string body;
  /// Sent after `body` when set (Response::shared_body).
  std::shared_ptr<const std::string> shared_body;
  /// The connection cannot carry this reply (it is closing): nothing is sent.
  bool failed = false;
  /// The connection ends after this reply.
  bool close = false;
  /// No reply: the handler, tried on the I/O thread, asked for a worker.
  bool run_on_worker = false;

  /// The parts as one buffer sequence for a gathering write.
  std::array<boost::asio::const_buffer, 3> Buffers() const {
    return {boost::asio::const_buffer(head.data(), head.size()),
            boost::asio::const_buffer(body.data(), body.size()),
            shared_body ? boost::asio::const_buffer(shared_body->data(), shared_body->size())
                        : boost::asio::const_buffer()};
  }
};

/// Whether a reply with `status` carries no body at all (no Content-Length).
bool Bodiless(int status);

/// The status line and header fields of a reply as they go on the wire,
/// with Content-Length and the connection header the server decides on.
/// Header fields with line breaks (no reply splitting) or other bytes no
/// field value may hold, and the framing fields a handler set itself, are
/// dropped.
std::string SerializeHead(int status, const Headers& headers, std::size_t body_size,
                          unsigned version, bool keep_alive);

/// The reply that `c` holds, for a request of `version`; a HEAD reply and
/// 1xx/204/304 carry no body.
Outgoing TakeReply(Context& c, unsigned version, bool keep_alive, bool head);

/// The framework's own error reply with `status`: {"message": status text},
/// then the connection closes.
Outgoing ErrorReplyAndClose(int status);

}  // namespace velkor::httpx::internal
