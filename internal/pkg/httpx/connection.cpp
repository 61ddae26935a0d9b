// The connection task: reads each request within the limits, hands it to
// its handler (inline or on a worker), and writes the reply itself, the one
// writer of its socket. Whatever one of its steps throws stays here: the
// client gets a 4xx/5xx where a reply can still go out, the connection is
// closed otherwise, one line is logged, and the server goes on.
#include "internal/pkg/httpx/server_impl.hpp"

// After server_impl.hpp, which brings <utility>: Boost 1.74's awaitable.hpp
// uses std::exchange without including it.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>

namespace velkor::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using internal::Outgoing;
using internal::Stage;

namespace {

// Room in the read buffer beyond the header limit: the buffer holds only
// what the parser has not taken yet (the header, a chunk line, the
// trailer), so its size bounds each of them; the limits themselves decide
// the reply before the buffer is full.
constexpr std::size_t kBufferSlack = 1024;

// What reading one request came to.
enum class ReadOutcome {
  kRequest,         // a whole request
  kClose,           // the client went away or fell silent: close without a reply
  kBadRequest,      // 400
  kTooLarge,        // 413
  kHeaderTooLarge,  // 431
  kUnavailable,     // 503: the body budget cannot take the body
};

std::string_view StageName(Stage stage) {
  switch (stage) {
    case Stage::kRead:
      return "reading the request";
    case Stage::kHandle:
      return "handling the request";
    case Stage::kWrite:
      return "writing the reply";
  }
  return "serving";
}

// Bytes of the header fields as they came (name, ": ", value, CRLF).
std::size_t FieldBytes(const http::fields& fields) {
  std::size_t n = 0;
  for (const auto& field : fields) n += field.name_string().size() + field.value().size() + 4;
  return n;
}

// Whether the unparsed bytes of a chunked body begin with the last chunk
// (size 0), whose line the trailer follows. The parser reports that chunk
// only once the whole trailer is in the buffer.
bool AtLastChunk(const beast::flat_buffer& buffer) {
  std::string_view rest(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);  // the end of the chunk before
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] == '0') ++digits;
  if (digits == 0 || digits == rest.size()) return false;
  char next = rest[digits];
  return next == ';' || next == '\r' || next == ' ' || next == '\t';
}

// The text of what a catch (...) caught.
std::string Describe(const std::exception_ptr& caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// An absolute-form target ("http://host/path?q", RFC 9112 3.2.2) split into
// its authority and the origin form ("/path?q"); false for any other form.
bool SplitAbsoluteForm(std::string_view target, std::string_view* authority,
                       std::string_view* origin) {
  std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  std::string_view scheme = target.substr(0, scheme_end);
  if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return false;
  std::string_view rest = target.substr(scheme_end + 3);
  std::size_t path = rest.find_first_of("/?");
  *authority = rest.substr(0, path);
  *origin = path == std::string_view::npos ? std::string_view() : rest.substr(path);
  return true;
}

// One request as it is read: the parser, and what its chunk callback has
// counted. Chunk extensions count against the body limit; a chunk of size 0
// is the last one, and the trailer fields follow it. The body is charged to
// the server's body budget. Stays where it was made (the callback points to
// it).
struct PendingRequest {
  PendingRequest(const Options& options, internal::ByteBudget& budget)
      : on_chunk_header([this, limit = options.max_body_bytes](std::uint64_t size,
                                                               beast::string_view extensions,
                                                               error_code& chunk_ec) {
          chunked_bytes += size + extensions.size();
          if (chunked_bytes > limit) {
            chunk_ec = http::error::body_limit;
            return;
          }
          if (size == 0) in_trailer = true;
        }) {
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    parser.body_limit(options.max_body_bytes);
    parser.on_chunk_header(on_chunk_header);
    internal::BudgetedBody::value_type& body = parser.get().body();
    body.charge = internal::BodyCharge(&budget);
    body.limit = options.max_body_bytes;
  }
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  std::uint64_t chunked_bytes = 0;
  bool in_trailer = false;
  /// Takes a declared body length from the budget whole, before any of it
  /// is read; false when the budget cannot take it.
  bool Admit() {
    auto length = parser.content_length();
    if (!length || parser.get().body().charge.RaiseTo(static_cast<std::size_t>(*length)))
      return true;
    parser.get().body().refused = true;
    return false;
  }
  /// Lets go of the body read so far and of its charge.
  void DropBody() {
    internal::BudgetedBody::value_type& body = parser.get().body();
    body.data = std::string();
    body.charge = internal::BodyCharge();
  }
  bool Refused() const { return parser.get().body().refused; }

  std::function<void(std::uint64_t, beast::string_view, error_code&)> on_chunk_header;
  http::request_parser<internal::BudgetedBody> parser;  // calls on_chunk_header
};

// An idle connection waits for the first byte of its next request without
// holding any thread; false when the client went away or stayed silent.
asio::awaitable<bool> AwaitRequest(Server::Impl& impl, Server::Impl::Session& session,
                                   beast::flat_buffer& buffer) {
  if (buffer.size() != 0) co_return true;
  error_code ec;
  session.stream.expires_after(impl.options.idle_timeout);
  std::size_t n = co_await session.stream.async_read_some(
      buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

// Reads the head (request line, header fields and the empty line after
// them) into the parser, `ec` the error it ended with. The parser takes the
// fields one by one as they come and limits only the bytes it has not
// taken yet, so the head is counted here as a whole: what the parser took,
// and until the head ends, what waits in the buffer too.
asio::awaitable<void> ReadHead(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               PendingRequest& pending, std::size_t limit, error_code& ec) {
  auto& parser = pending.parser;
  parser.eager(false);  // stop at the end of the head
  std::size_t taken = 0;
  for (;;) {
    if (buffer.size() != 0) {
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      taken += used;
      if (parser.is_header_done()) {
        if (taken > limit) ec = http::error::header_limit;
        co_return;
      }
      if (ec != http::error::need_more) co_return;
      if (taken + buffer.size() > limit) {
        ec = http::error::header_limit;
        co_return;
      }
    }
    std::size_t room = beast::read_size(buffer, 64 * 1024);
    if (room == 0) {
      ec = http::error::buffer_overflow;
      co_return;
    }
    std::size_t n = co_await stream.async_read_some(buffer.prepare(room),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      ec = parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) co_return;
    buffer.commit(n);
  }
}

// Reads the head, answers "Expect: 100-continue", then reads the body.
// Leaves in `ec` the error the read ended with; kBadRequest for an HTTP/1.1
// request without Host, kHeaderTooLarge for an oversized trailer.
asio::awaitable<ReadOutcome> ReadMessage(Server::Impl& impl, Server::Impl::Session& session,
                                         beast::flat_buffer& buffer, PendingRequest& pending,
                                         error_code& ec) {
  beast::tcp_stream& stream = session.stream;
  auto& parser = pending.parser;
  stream.expires_after(impl.options.read_timeout);
  co_await ReadHead(stream, buffer, pending, impl.options.max_header_bytes, ec);
  if (impl.fault) impl.fault(Stage::kRead);
  if (ec) co_return ReadOutcome::kRequest;
  const auto& header = parser.get();
  if (header.version() == 11 && header.find(http::field::host) == header.end()) {
    co_return ReadOutcome::kBadRequest;  // RFC 9112 3.2: HTTP/1.1 needs a Host
  }
  if (parser.is_done()) co_return ReadOutcome::kRequest;
  if (!pending.Admit()) co_return ReadOutcome::kUnavailable;
  // Measured only for a request with a body: trailer fields can follow a chunked one.
  const std::size_t header_field_bytes = FieldBytes(header);
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec) {
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
  }
  // The trailer on its own against the header limit: its field lines and
  // the empty line that ends the message.
  if (!ec && pending.in_trailer &&
      FieldBytes(parser.get()) - header_field_bytes + 2 > impl.options.max_header_bytes) {
    co_return ReadOutcome::kHeaderTooLarge;
  }
  co_return ReadOutcome::kRequest;
}

// What the error a read ended with means for the reply.
ReadOutcome OutcomeOf(const error_code& ec, const PendingRequest& pending,
                      const beast::flat_buffer& buffer) {
  if (pending.Refused()) return ReadOutcome::kUnavailable;
  if (ec == http::error::body_limit) return ReadOutcome::kTooLarge;
  if (ec == http::error::header_limit) return ReadOutcome::kHeaderTooLarge;
  if (ec == http::error::buffer_overflow) {
    // Only the trailer or a chunk line can outgrow the buffer: the header
    // meets its own limit first, and a chunk line is long only by its
    // extensions.
    return pending.in_trailer || !pending.parser.is_header_done() || AtLastChunk(buffer)
               ? ReadOutcome::kHeaderTooLarge
               : ReadOutcome::kTooLarge;
  }
  bool malformed = ec.category() == make_error_code(http::error::end_of_stream).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message;
  return malformed ? ReadOutcome::kBadRequest : ReadOutcome::kClose;
}

// Reading: a whole request, or why there is none.
asio::awaitable<ReadOutcome> ReadRequest(Server::Impl& impl, Server::Impl::Session& session,
                                         beast::flat_buffer& buffer, PendingRequest& pending) {
  error_code ec;
  ReadOutcome outcome = ReadOutcome::kRequest;
  std::exception_ptr failure;
  try {
    outcome = co_await ReadMessage(impl, session, buffer, pending, ec);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    impl.Report(session, Stage::kRead, Describe(failure));
    co_return ReadOutcome::kBadRequest;
  }
  if (ec) co_return OutcomeOf(ec, pending, buffer);
  co_return outcome;
}

// Answers a request that could not be read with 400, 413, 431 or 503, then reads
// what the client still sends for a moment, so that closing does not reset
// the connection before it has read the reply.
asio::awaitable<void> RefuseRequest(Server::Impl& impl, Server::Impl::Session& session,
                                    ReadOutcome outcome) {
  beast::tcp_stream& stream = session.stream;
  int status = outcome == ReadOutcome::kTooLarge         ? 413
               : outcome == ReadOutcome::kHeaderTooLarge ? 431
               : outcome == ReadOutcome::kUnavailable    ? 503
                                                         : 400;
  Outgoing reply = internal::ErrorReplyAndClose(status);
  error_code ec;
  stream.expires_after(impl.options.write_timeout);
  co_await asio::async_write(stream, reply.Buffers(),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(1));
  char sink[16 * 1024];
  for (std::size_t drained = 0; drained < impl.options.max_body_bytes * 2;) {
    std::size_t n = co_await stream.async_read_some(asio::buffer(sink),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
}

// Handling: an inline route runs here, any other on a worker; either way the
// reply comes back to this task. (No temporaries with destructors in a
// co_await expression: GCC 12 destroys them twice.)
asio::awaitable<Outgoing> HandleRequest(Server::Impl& impl, Server::Impl::Session& session,
                                        PendingRequest& pending) {
  session.stream.expires_never();
  Outgoing out;
  std::exception_ptr failure;
  try {
    http::request<internal::BudgetedBody> message = pending.parser.release();
    Server::Impl::Job job;
    job.keep_alive = message.keep_alive();
    job.version = message.version();
    impl.Convert(std::move(message), session.remote, job);
    using RunOn = internal::Router::RunOn;
    const RunOn run_on = impl.Route(job);
    if (run_on == RunOn::kIOThread) {
      out = impl.Dispatch(std::move(job));
    } else {
      const bool try_inline =
          run_on == RunOn::kIOThreadFirst && job.request.body.size() <= kInlineTryBodyBytes;
      if (try_inline) out = impl.Dispatch(Server::Impl::Attempt(job), /*may_block=*/false);
      if (!try_inline || out.run_on_worker) {
        out = co_await impl.DispatchOnWorker(std::move(job), asio::use_awaitable);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    impl.Report(session, Stage::kHandle, Describe(failure));
    out = internal::ErrorReplyAndClose(500);
  }
  co_return out;
}

// Writing: whether the connection goes on to its next request.
asio::awaitable<bool> WriteReply(Server::Impl& impl, Server::Impl::Session& session,
                                 const Outgoing& out) {
  error_code ec;
  std::exception_ptr failure;
  try {
    if (impl.fault) impl.fault(Stage::kWrite);
    session.stream.expires_after(impl.options.write_timeout);
    co_await asio::async_write(session.stream, out.Buffers(),
                               asio::redirect_error(asio::use_awaitable, ec));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    impl.Report(session, Stage::kWrite, Describe(failure));
    co_return false;
  }
  co_return !ec && !out.close;
}
}  // namespace

void Server::Impl::Session::Close() {
  if (!open) return;
  open = false;
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

void Server::Impl::Report(const Session& session, Stage stage, std::string_view what) const {
  if (!options.log) return;
  std::string message = "httpx: ";
  message += StageName(stage);
  message += " for ";
  message += session.remote;
  message += ": ";
  message += what;
  options.log(LoggerLine("ERROR", "connection.cpp", __LINE__, message));
}

void Server::Impl::Convert(http::request<internal::BudgetedBody>&& message,
                           const std::string& remote, Job& job) const {
  Request& request = job.request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.host = std::string(message[http::field::host]);
  std::string_view target = request.target;
  std::string_view authority;
  std::string_view origin;
  bool absolute = SplitAbsoluteForm(target, &authority, &origin);
  if (absolute) {
    // Routed by its path; the host is the target's, not the Host field's.
    request.host = std::string(authority);
    target = origin;
  }
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (absolute && path.empty()) path = "/";
  request.raw_path = std::string(path);
  if (question != std::string_view::npos)
    request.raw_query = std::string(target.substr(question + 1));
  request.path = PercentDecode(request.raw_path, false);
  for (const auto& field : message) {
    request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body().data);
  job.body_charge = std::move(message.body().charge);
  request.remote_addr = remote;
  request.context = base_context;
}

asio::awaitable<void> Server::Impl::Serve(std::shared_ptr<Session> session) {
  try {
    co_await ServeRequests(*session);
  } catch (...) {
    // Each step catches its own; this is the last line of defence.
    Report(*session, Stage::kHandle, Describe(std::current_exception()));
  }
  session->Close();
  std::lock_guard lock(mu);
  sessions.erase(session.get());
}

asio::awaitable<void> Server::Impl::ServeRequests(Session& session) {
  beast::flat_buffer buffer(options.max_header_bytes + kBufferSlack);
  for (;;) {
    if (!co_await AwaitRequest(*this, session, buffer)) co_return;
    PendingRequest pending(options, body_budget);
    ReadOutcome outcome = co_await ReadRequest(*this, session, buffer, pending);
    if (outcome == ReadOutcome::kClose) co_return;
    if (outcome != ReadOutcome::kRequest) {
      pending.DropBody();  // held no longer than the refusal's wait
      co_await RefuseRequest(*this, session, outcome);
      co_return;
    }
    Outgoing out = co_await HandleRequest(*this, session, pending);
    if (closing.load(std::memory_order_acquire) || out.failed || !session.open) co_return;
    if (!co_await WriteReply(*this, session, out)) co_return;
  }
}

}  // namespace velkor::httpx
