#include "internal/pkg/httpx/server.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/pkg/httpx/json.hpp"
#include "internal/pkg/httpx/router.hpp"
#include "internal/pkg/httpx/worker_pool.hpp"

namespace velkor::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The method list of a route that takes every method, also unknown ones.
const std::vector<std::string> kAnyMethod = {"*"};

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" +
             std::to_string(ep.port());
    }
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The deepest framework HTTP error along the chain of `error`.
const core::Error* InnermostHTTPError(const core::Error& error) {
  const core::Error* found = nullptr;
  for (const core::Error* e = &error; e != nullptr; e = e->Cause()) {
    if (HTTPErrorCode(*e).has_value()) found = e;
  }
  return found;
}

// A reply on its way out: the status line and header fields, then the body
// (kept apart so the body is not copied once more), and how many bytes of
// the two went out already. A worker hands back what it could not send at
// once (all of it when it did not try).
struct Outgoing {
  std::string head;
  std::string body;
  std::size_t sent = 0;
  bool failed = false;  // the connection broke while sending

  std::size_t Size() const { return head.size() + body.size(); }
  // The bytes not sent yet, as at most two buffers (the rest empty);
  // returns their number.
  std::size_t Unsent(std::array<asio::const_buffer, 2>& out) const {
    out = {};
    std::size_t n = 0;
    if (sent < head.size()) {
      out[n++] = asio::const_buffer(head.data() + sent, head.size() - sent);
      if (!body.empty()) out[n++] = asio::const_buffer(body.data(), body.size());
    } else if (sent < Size()) {
      std::size_t offset = sent - head.size();
      out[n++] = asio::const_buffer(body.data() + offset, body.size() - offset);
    }
    return n;
  }
};

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Whether a reply with `status` carries no body at all (no Content-Length).
bool Bodiless(int status) { return status < 200 || status == 204 || status == 304; }

// The status line and header fields of the reply as they go on the wire. A
// HEAD reply and 1xx/204/304 carry no body; header fields with line breaks
// (no reply splitting) or other bytes no field value may hold are dropped.
std::string SerializeHead(int status, const Headers& headers, std::size_t body_size,
                          unsigned version, bool keep_alive) {
  std::string out;
  out.reserve(128 + headers.All().size() * 48);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string reason = StatusText(status);
  out += reason.empty() ? "Status" : reason;
  out += "\r\n";
  for (const auto& [name, value] : headers.All()) {
    if (HasLineBreak(name) || !IsFieldValue(value) || name.empty()) continue;
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
        beast::iequals(name, "Transfer-Encoding")) {
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!Bodiless(status)) {
    out += "Content-Length: ";
    out += std::to_string(body_size);
    out += "\r\n";
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

struct Server::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        iocs(MakeContexts(std::max(1, options.io_threads))),
        workers(MakePools(static_cast<int>(iocs.size()), std::max(1, options.worker_threads))),
        acceptor(*iocs[0]),
        base_context(core::Context::Background().WithCancel()) {}

  // One single-threaded context per I/O thread: a connection lives on one of
  // them, so its operations need no strand and no thread hands it over.
  // One pool of workers per I/O thread (the threads split evenly), so that
  // the I/O threads do not contend for one queue.
  static std::vector<std::unique_ptr<internal::WorkerPool>> MakePools(int n, int threads) {
    std::vector<std::unique_ptr<internal::WorkerPool>> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(std::make_unique<internal::WorkerPool>(std::max(1, (threads + n - 1) / n)));
    }
    return out;
  }
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  struct Session {
    Session(tcp::socket socket, std::size_t context_index)
        : stream(std::move(socket)), context(context_index) {}
    beast::tcp_stream stream;
    std::size_t context;  // index of its I/O context (and worker pool)
    // Held by a worker while it writes a reply to the socket itself, and by
    // whoever closes the socket, so that a write never meets a closed (and
    // perhaps reused) descriptor.
    std::mutex write_mu;
    bool open = true;      // guarded by write_mu
    bool writable = true;  // guarded by write_mu; false from Shutdown on

    void Close() {
      std::lock_guard lock(write_mu);
      if (!open) return;
      open = false;
      error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.close();
    }
  };

  // The parts of a request a worker needs besides the request itself.
  struct ReplyTo {
    std::shared_ptr<Session> session;
    unsigned version = 11;
    bool keep_alive = true;
  };

  // A request with the handler (global chain included) that answers it.
  struct Job {
    Request request;
    const Handler* handler = nullptr;
    internal::Router::Params params;
    ReplyTo to;
  };

  Options options;
  internal::Router router;
  std::vector<Middleware> global;
  ErrorHandler error_handler = &Server::DefaultErrorHandler;
  Handler not_found;
  Handler method_not_allowed;

  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::size_t next_context = 0;                                // used by the accept loop only
  std::vector<std::unique_ptr<internal::WorkerPool>> workers;  // by context
  tcp::acceptor acceptor;
  core::Context base_context;
  std::vector<std::thread> io_threads;

  std::mutex mu;  // guards the fields below
  std::condition_variable closed_cv;
  bool listening = false;
  bool serving = false;
  bool closed = false;
  std::atomic<bool> closing{false};  // = closed, read by the connections without the lock
  bool finalized = false;
  std::string bound;
  int port = 0;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  void Finalize();
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(std::shared_ptr<Session> session);
  // A framework error reply written by the connection itself, before or
  // instead of a handler.
  asio::awaitable<void> WriteSimple(Session& session, int status);
  // Routes the request (on the I/O thread) and says whether its handler
  // runs there too.
  bool Route(Job& job) const;
  // Runs the handler and sends what the socket takes at once.
  Outgoing Dispatch(Job job);

  // Runs Dispatch on a worker thread and completes on the caller's executor.
  template <class Token>
  auto DispatchOnWorker(Job&& job, Token&& token) {
    return asio::async_initiate<Token, void(Outgoing)>(
        [this](auto handler, Job job) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          std::size_t pool = job.to.session->context;
          workers[pool]->Post([this, handler = std::move(handler), work = std::move(work),
                               job = std::move(job)]() mutable {
            Outgoing out = Dispatch(std::move(job));
            auto executor = work.get_executor();
            asio::post(executor, [handler = std::move(handler), out = std::move(out)]() mutable {
              handler(std::move(out));
            });
            work.reset();
          });
        },
        token, std::move(job));
  }
  Request Convert(http::request<http::string_body>&& message, const std::string& remote);
};

void Server::Impl::Finalize() {
  if (finalized) return;
  finalized = true;
  not_found = [](Context&) -> core::Result<void> { return core::Fail(NewHTTPError(404)); };
  method_not_allowed = [](Context&) -> core::Result<void> { return core::Fail(NewHTTPError(405)); };
  auto wrap = [this](Handler h) {
    for (auto it = global.rbegin(); it != global.rend(); ++it) h = (*it)(std::move(h));
    return h;
  };
  not_found = wrap(std::move(not_found));
  method_not_allowed = wrap(std::move(method_not_allowed));
  router.WrapAll(global);
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  for (;;) {
    error_code ec;
    std::size_t index = next_context++ % iocs.size();
    tcp::socket socket =
        co_await acceptor.async_accept(*iocs[index], asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;  // a failed accept (out of descriptors, reset) leaves the listener up
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>(std::move(socket), index);
    {
      std::lock_guard lock(mu);
      if (closed) continue;
      sessions.emplace(session.get(), session);
    }
    auto executor = session->stream.get_executor();
    asio::co_spawn(executor, Serve(std::move(session)), asio::detached);
  }
}

Request Server::Impl::Convert(http::request<http::string_body>&& message,
                              const std::string& remote) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  std::string_view target = request.target;
  std::size_t question = target.find('?');
  request.raw_path = std::string(target.substr(0, question));
  if (question != std::string_view::npos)
    request.raw_query = std::string(target.substr(question + 1));
  request.path = PercentDecode(request.raw_path, false);
  for (const auto& field : message) {
    request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  request.host = std::string(message[http::field::host]);
  request.body = std::move(message.body());
  request.remote_addr = remote;
  request.context = base_context;
  return request;
}

bool Server::Impl::Route(Job& job) const {
  internal::Router::Outcome outcome;
  const internal::Router::Route* route =
      router.Find(job.request.method, job.request.raw_path, &job.params, &outcome);
  if (route != nullptr) {
    job.handler = &route->handler;
    return route->inline_handler;
  }
  // The server's own reply passes the global chain only, which never blocks.
  job.handler =
      outcome == internal::Router::Outcome::kMethodNotAllowed ? &method_not_allowed : &not_found;
  return true;
}

Outgoing Server::Impl::Dispatch(Job job) {
  const ReplyTo& to = job.to;
  bool head = job.request.method == "HEAD";
  Context c(std::move(job.request), &error_handler);
  c.SetParams(std::move(job.params));
  try {
    core::Result<void> result = (*job.handler)(c);
    if (!result) c.Error(result.error());
  } catch (...) {
    // Only reached without the recovery middleware: the connection still
    // gets an answer.
    if (!c.Committed()) {
      c.MutableResponse().headers = Headers();
      (void)c.JSON(500, nlohmann::ordered_json{{"message", StatusText(500)}});
    }
  }
  Response& response = c.MutableResponse();
  Outgoing out;
  out.head = SerializeHead(response.status, response.headers, response.body.size(), to.version,
                           to.keep_alive);
  if (!head && !Bodiless(response.status)) out.body = std::move(response.body);
  // Send at once from here when the socket takes it: the reply does not wait
  // for the connection's thread. What does not fit is left to that thread.
  std::lock_guard lock(to.session->write_mu);
  if (!to.session->open || !to.session->writable) {
    out.failed = true;
    return out;
  }
  int fd = to.session->stream.socket().native_handle();
  while (out.sent < out.Size()) {
    std::array<asio::const_buffer, 2> unsent;
    iovec iov[2];
    std::size_t count = out.Unsent(unsent);
    for (std::size_t i = 0; i < count; ++i) {
      iov[i].iov_base = const_cast<void*>(unsent[i].data());
      iov[i].iov_len = unsent[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) out.failed = true;
      break;
    }
  }
  return out;
}

asio::awaitable<void> Server::Impl::WriteSimple(Session& session, int status) {
  const std::string message = StatusText(status);
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::connection, "close");
  res.body() = EncodeJSON(nlohmann::ordered_json{{"message", message}}, false);
  res.prepare_payload();
  error_code ec;
  session.stream.expires_after(options.write_timeout);
  co_await http::async_write(session.stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> Server::Impl::Serve(std::shared_ptr<Session> session) {
  beast::tcp_stream& stream = session->stream;
  error_code ec;
  std::string remote;
  {
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) remote = EndpointText(ep);
  }
  beast::flat_buffer buffer;
  for (;;) {
    // An idle connection waits for the first byte of its next request
    // without holding any thread.
    if (buffer.size() == 0) {
      stream.expires_after(options.idle_timeout);
      std::size_t n = co_await stream.async_read_some(
          buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
    }
    stream.expires_after(options.read_timeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    parser.body_limit(options.max_body_bytes);
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !parser.is_done()) {
      auto& header = parser.get();
      if (beast::iequals(header[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) {
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    if (ec == http::error::body_limit) {
      co_await WriteSimple(*session, 413);
      // Read what the client still sends for a moment, so that closing does
      // not reset the connection before it has read the reply.
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream.expires_after(std::chrono::seconds(1));
      char sink[16 * 1024];
      for (std::size_t drained = 0; drained < options.max_body_bytes * 2;) {
        std::size_t n = co_await stream.async_read_some(
            asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        drained += n;
      }
      break;
    }
    if (ec == http::error::header_limit) {
      co_await WriteSimple(*session, 431);
      break;
    }
    if (ec) {
      if (ec.category() == make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await WriteSimple(*session, 400);
      }
      break;
    }
    stream.expires_never();
    http::request<http::string_body> message = parser.release();
    bool keep_alive = message.keep_alive();
    unsigned version = message.version();
    Request request = Convert(std::move(message), remote);

    // An inline route runs here. Any other handler runs on a worker, which
    // also sends the reply when the socket takes it at once; this coroutine
    // resumes on its own thread. (No temporaries with destructors in a
    // co_await expression: GCC 12 destroys them twice.)
    Job job{std::move(request), nullptr, {}, ReplyTo{session, version, keep_alive}};
    Outgoing out;
    if (Route(job)) {
      out = Dispatch(std::move(job));
    } else {
      out = co_await DispatchOnWorker(std::move(job), asio::use_awaitable);
    }
    if (closing.load(std::memory_order_acquire)) break;
    if (out.failed) break;
    if (out.sent < out.Size()) {
      std::array<asio::const_buffer, 2> unsent;
      out.Unsent(unsent);
      stream.expires_after(options.write_timeout);
      co_await asio::async_write(stream, unsent, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !keep_alive) break;
  }
  session->Close();
  std::lock_guard lock(mu);
  sessions.erase(session.get());
}

// ---------------------------------------------------------------------------

Group::Group(Server* server, std::string prefix, std::vector<Middleware> middleware)
    : server_(server), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

void Group::Use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  auto not_found = [](Context&) -> core::Result<void> { return core::Fail(NewHTTPError(404)); };
  Any("", not_found);
  Any("/*", not_found);
}

Group& Group::MakeGroup(const std::string& prefix, std::vector<Middleware> middleware) {
  std::vector<Middleware> all = middleware_;
  all.insert(all.end(), middleware.begin(), middleware.end());
  children_.push_back(std::unique_ptr<Group>(new Group(server_, prefix_ + prefix, std::move(all))));
  return *children_.back();
}

void Group::Add(const std::string& method, const std::string& path, Handler handler,
                std::vector<Middleware> middleware, RouteOptions options) {
  server_->AddRoute({method}, prefix_ + path, std::move(handler), middleware_,
                    std::move(middleware), options);
}

void Group::Match(const std::vector<std::string>& methods, const std::string& path, Handler handler,
                  std::vector<Middleware> middleware, RouteOptions options) {
  server_->AddRoute(methods, prefix_ + path, std::move(handler), middleware_,
                    std::move(middleware), options);
}

void Group::Any(const std::string& path, Handler handler, std::vector<Middleware> middleware,
                RouteOptions options) {
  server_->AddRoute(kAnyMethod, prefix_ + path, std::move(handler), middleware_,
                    std::move(middleware), options);
}

// ---------------------------------------------------------------------------

Server::Server(Options options)
    : Group(this, "", {}), impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  Shutdown();
  // Handlers under way finish (Request::context tells them to hurry); then
  // the I/O threads stop, and what is left of the closed connections goes
  // with their contexts.
  for (auto& pool : impl_->workers) pool->Join();
  for (auto& ioc : impl_->iocs) ioc->stop();
  for (auto& t : impl_->io_threads) t.join();
}

void Server::Use(Middleware middleware) { impl_->global.push_back(std::move(middleware)); }

void Server::SetErrorHandler(ErrorHandler handler) { impl_->error_handler = std::move(handler); }

void Server::AddRoute(const std::vector<std::string>& methods, const std::string& path,
                      Handler handler, const std::vector<Middleware>& group_middleware,
                      std::vector<Middleware> middleware, RouteOptions options) {
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it)
    handler = (*it)(std::move(handler));
  for (auto it = group_middleware.rbegin(); it != group_middleware.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  impl_->router.Add(methods, path.empty() ? "/" : path,
                    {std::move(handler), options.inline_handler});
}

core::Result<void> Server::Listen(const std::string& address) {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return core::Fail("http: Server closed");
  if (impl_->listening) return core::Fail("httpx: already listening");
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return core::Fail("listen tcp " + address + ": address " + address +
                      ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto fail = [&](const error_code& ec, std::string_view step) {
    return core::Fail("listen tcp " + address + ": " + std::string(step) + ": " +
                      LowerFirst(ec.message()));
  };

  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    unsigned long port = std::strtoul(port_text.c_str(), nullptr, 10);
    endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
    endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(*impl_->iocs[0]);
    auto results = resolver.resolve(host, port_text, tcp::resolver::passive, ec);
    if (ec) return fail(ec, "lookup " + host);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  error_code last;
  for (const auto& endpoint : endpoints) {
    tcp::acceptor& acceptor = impl_->acceptor;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(endpoint.protocol(), last);
    if (last) continue;
    if (endpoint.protocol() == tcp::v6() && host.empty()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, last);
    if (last) {
      // The address in use is the same on every protocol: report it at once.
      if (last == asio::error::address_in_use) break;
      continue;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, last);
    if (last) continue;
    auto local = acceptor.local_endpoint(ec);
    impl_->port = local.port();
    impl_->bound = EndpointText(local);
    if (host.empty() && local.protocol() == tcp::v6())
      impl_->bound = "[::]:" + std::to_string(local.port());
    impl_->listening = true;
    impl_->Finalize();
    return {};
  }
  if (impl_->acceptor.is_open()) impl_->acceptor.close(ec);
  return fail(last ? last : make_error_code(boost::system::errc::address_not_available), "bind");
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound;
}

int Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

core::Result<void> Server::Serve() {
  std::unique_lock lock(impl_->mu);
  if (impl_->closed) return core::Fail("http: Server closed");
  if (!impl_->listening) return core::Fail("httpx: not listening");
  if (impl_->serving) return core::Fail("httpx: already serving");
  impl_->serving = true;
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->AcceptLoop(), asio::detached);
  for (auto& ioc : impl_->iocs) {
    impl_->keep_running.push_back(asio::make_work_guard(*ioc));
    impl_->io_threads.emplace_back([ioc = ioc.get()] { ioc->run(); });
  }
  impl_->closed_cv.wait(lock, [this] { return impl_->closed; });
  return core::Fail("http: Server closed");
}

core::Result<void> Server::Start(const std::string& address) {
  if (auto r = Listen(address); !r) return r;
  return Serve();
}

void Server::Shutdown() {
  std::vector<std::shared_ptr<Impl::Session>> open;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->closing.store(true, std::memory_order_release);
    for (auto& [_, weak] : impl_->sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    error_code ec;
    impl->acceptor.close(ec);
  });
  for (auto& session : open) {
    {
      // No reply goes out after this point, also not from a worker that is
      // about to send one.
      std::lock_guard lock(session->write_mu);
      session->writable = false;
    }
    asio::post(session->stream.get_executor(), [session] { session->Close(); });
  }
  impl_->base_context.Cancel();
  impl_->closed_cv.notify_all();
  std::lock_guard lock(impl_->mu);
  if (impl_->io_threads.empty()) {
    // Never served: run the closes posted above here.
    for (auto& ioc : impl_->iocs) ioc->poll();
  }
  // The contexts end once their connections have wound down.
  for (auto& guard : impl_->keep_running) guard.reset();
}

void Server::DefaultErrorHandler(const core::Error& error, Context& c) {
  if (c.Committed()) return;
  int code = 500;
  std::string message = StatusText(500);
  if (const core::Error* http_error = InnermostHTTPError(error)) {
    code = *HTTPErrorCode(*http_error);
    message = http_error->Message();
  }
  if (c.Req().method == "HEAD") {
    (void)c.NoContent(code);
  } else {
    (void)c.JSON(code, nlohmann::ordered_json{{"message", message}});
  }
}

}  // namespace velkor::httpx
