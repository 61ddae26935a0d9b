// The HTTP/1.1 server: routes with path parameters, route groups with their
// own middleware, a global middleware chain and the error handler. Connections
// are served asynchronously on a few I/O threads, each by a task of its own
// that alone reads and writes its socket; handlers run on an elastic pool of
// worker threads that grows when every thread is busy, so a handler may block
// (on the database, the platform, an outside HTTP call) without stalling any
// other request. Routes marked inline (RouteOptions) skip the hand-off to a
// worker and run on the connection's I/O thread; so do the server's own
// replies (404/405 for a request that no route takes, 400, 413, 431, 503).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/core/result.hpp"
#include "internal/pkg/httpx/context.hpp"
#include "internal/pkg/httpx/middleware.hpp"
#include "internal/pkg/httpx/types.hpp"

namespace velkor::httpx {

struct Options {
  /// The head as it came (request line, header fields, their line breaks
  /// and the empty line after them) counted whole, and the trailer of a
  /// chunked body (its field lines and the empty line) on its own; 431
  /// beyond.
  std::size_t max_header_bytes = 16 * 1024;
  /// Request body, chunk extensions included; 413
  /// {"message":"Request Entity Too Large"} beyond.
  std::size_t max_body_bytes = 1024 * 1024;
  /// The request body bytes all connections may hold at once, from the
  /// moment a body is admitted until its request is done: a declared length
  /// is taken whole before any of it is read, a chunked body as it grows.
  /// A body that does not fit is answered 503 {"message":"Service
  /// Unavailable"} at once, and the connection closes.
  std::size_t body_budget_bytes = 64 * 1024 * 1024;
  /// Time for a whole request to arrive, from its first byte.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  /// Time a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  /// Time for a reply to be written.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  /// Threads that read and write the connections; one more accepts them.
  int io_threads = 2;
  /// The most threads that run handlers at once. A handler that finds no
  /// thread free gets a new one, so up to this many handlers may block at
  /// once without any request waiting for a thread; beyond it, handlers wait
  /// for the next thread to be done.
  int worker_threads = 512;
  /// A handler thread with nothing to do for this long ends.
  std::chrono::milliseconds worker_idle_timeout{std::chrono::seconds(5)};
  /// Where the server reports what it caught itself (an exception that
  /// escaped the handling of one connection): one framework logger line.
  LogSink log = StdoutSink();
};

class Server;

namespace internal {
struct ServerTesting;
}  // namespace internal

/// A handler that answers 404 "Not Found" through the error handler: the
/// body of a catch-all route.
Handler NotFoundHandler();

/// The largest body a request may have to be tried on the I/O thread first.
inline constexpr std::size_t kInlineTryBodyBytes = 4096;

/// How a route is run.
struct RouteOptions {
  /// Runs the route on the connection's I/O thread instead of a worker, which
  /// saves the hand-off between threads. Contract: the handler and the whole
  /// middleware chain it passes (route, group and global middleware) never
  /// block: no database, no outside call, no sleeping, no waiting for a lock
  /// held for long. While it runs, the other connections of that I/O thread
  /// wait. Meant for replies computed from memory (built-in files, constant
  /// records).
  bool inline_handler = false;
  /// Tries the route on the I/O thread first, with Context::MayBlock()
  /// false: a handler that can answer from memory does so there, and one
  /// that would block returns Context::RunOnWorker(), after which the
  /// request runs again from the start of its middleware chain on a worker.
  /// Contract: the middleware chain never blocks, and running it a second
  /// time for the same request changes nothing (the access line is written
  /// only for the run that answers). Meant for replies that are usually
  /// kept in memory (a list encoded while the store is unchanged). A request
  /// with a body of more than kInlineTryBodyBytes goes to a worker at once:
  /// copying and reading it would hold the I/O thread.
  bool inline_first = false;
};

/// Routes under a common path prefix that share middleware. Owned by the
/// Server (or the parent group); references stay valid for its life.
class Group {
 public:
  /// Adds group middleware; it wraps the routes registered on the group (and
  /// its subgroups) afterwards. Requests that no route takes pass only the
  /// global middleware, unless the group registers a catch-all of its own,
  /// e.g. Any("/*", NotFoundHandler()).
  void Use(Middleware middleware);
  Group& MakeGroup(const std::string& prefix, std::vector<Middleware> middleware = {});

  void Add(const std::string& method, const std::string& path, Handler handler,
           std::vector<Middleware> middleware = {}, RouteOptions options = {});
  void Match(const std::vector<std::string>& methods, const std::string& path, Handler handler,
             std::vector<Middleware> middleware = {}, RouteOptions options = {});
  /// Every method, also ones the framework does not know.
  void Any(const std::string& path, Handler handler, std::vector<Middleware> middleware = {},
           RouteOptions options = {});
  void GET(const std::string& path, Handler h, std::vector<Middleware> m = {},
           RouteOptions o = {}) {
    Add("GET", path, std::move(h), std::move(m), o);
  }
  /// GET on the I/O thread: RouteOptions::inline_handler (the handler and
  /// its middleware never block).
  void GETInline(const std::string& path, Handler h, std::vector<Middleware> m = {}) {
    Add("GET", path, std::move(h), std::move(m), RouteOptions{.inline_handler = true});
  }
  void POST(const std::string& path, Handler h, std::vector<Middleware> m = {},
            RouteOptions o = {}) {
    Add("POST", path, std::move(h), std::move(m), o);
  }
  void PUT(const std::string& path, Handler h, std::vector<Middleware> m = {},
           RouteOptions o = {}) {
    Add("PUT", path, std::move(h), std::move(m), o);
  }
  void DELETE(const std::string& path, Handler h, std::vector<Middleware> m = {},
              RouteOptions o = {}) {
    Add("DELETE", path, std::move(h), std::move(m), o);
  }
  void PATCH(const std::string& path, Handler h, std::vector<Middleware> m = {},
             RouteOptions o = {}) {
    Add("PATCH", path, std::move(h), std::move(m), o);
  }
  void HEAD(const std::string& path, Handler h, std::vector<Middleware> m = {},
            RouteOptions o = {}) {
    Add("HEAD", path, std::move(h), std::move(m), o);
  }
  void OPTIONS(const std::string& path, Handler h, std::vector<Middleware> m = {},
               RouteOptions o = {}) {
    Add("OPTIONS", path, std::move(h), std::move(m), o);
  }

 protected:
  Group(Server* server, std::string prefix, std::vector<Middleware> middleware);

 private:
  friend class Server;

  Server* server_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
  std::vector<std::unique_ptr<Group>> children_;
};

/// Route set-up (Use, routes, groups, SetErrorHandler) happens before Listen,
/// from one thread. Listen, Serve, Addr and Shutdown may be called from any
/// thread; Shutdown is idempotent.
/// The server is its own root group (prefix ""): GET, POST, ..., Add, Match,
/// Any and MakeGroup register routes on it directly.
class Server : public Group {
 public:
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Global middleware, first added = outermost; runs for every request,
  /// whether a route matches it or not. (Hides Group::Use.)
  /// It runs on the I/O thread for inline routes and for the server's own
  /// 404/405 replies (no route takes the request), so it must never block.
  void Use(Middleware middleware);
  /// Replaces the default error handler (DefaultErrorHandler).
  void SetErrorHandler(ErrorHandler handler);

  /// Binds a TCP listener: "host:port", ":port" (all interfaces), port 0 (or
  /// none) for any free port. Fails with the bind error, and as an address
  /// that cannot be bound when the port is no decimal number from 0 to 65535.
  core::Result<void> Listen(const std::string& address);
  /// The bound address ("127.0.0.1:8080", "[::]:8080"); "" before Listen.
  std::string Addr() const;
  int Port() const;
  /// Serves until Shutdown, then returns the error "http: Server closed".
  /// Fails at once when not listening.
  core::Result<void> Serve();
  /// Listen, then Serve.
  core::Result<void> Start(const std::string& address);
  /// Closes the listener and every open connection at once, without waiting
  /// for requests under way, and cancels Request::context.
  void Shutdown();

  /// The framework's error handler: nothing when the reply is committed; a
  /// framework HTTP error with its status and {"message": text}; any other
  /// error 500 "Internal Server Error"; HEAD gets the status alone.
  static void DefaultErrorHandler(const core::Error& error, Context& c);

  struct Impl;

 private:
  friend class Group;
  friend struct internal::ServerTesting;
  void AddRoute(const std::vector<std::string>& methods, const std::string& path, Handler handler,
                const std::vector<Middleware>& group_middleware, std::vector<Middleware> middleware,
                RouteOptions options);

  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::httpx
