// The inside of the HTTP server, shared by its parts: the connection task
// (connection.cpp), reply writing (reply.cpp), listening and accepting
// (listener.cpp), and running handlers and the server's life (server.cpp).
// Not for use outside the framework and its tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>

#include "internal/pkg/httpx/reply.hpp"
#include "internal/pkg/httpx/request_body.hpp"
#include "internal/pkg/httpx/router.hpp"
#include "internal/pkg/httpx/server.hpp"
#include "internal/pkg/httpx/worker_pool.hpp"

namespace velkor::httpx {

namespace internal {

/// The steps of serving one request, for reports and for tests that make
/// one of them throw.
enum class Stage { kRead, kHandle, kWrite };

/// Test access to the server's inside.
struct ServerTesting {
  /// Calls `fault` at the start of each stage of every request (before
  /// Listen); a fault that throws stands for a failure of that stage.
  static void SetFault(Server& server, std::function<void(Stage)> fault);
  /// The request body bytes the connections hold now.
  static std::size_t HeldBodyBytes(const Server& server);
  /// Replaces what starts the worker threads (before Listen).
  static void SetWorkerStarter(Server& server, WorkerPool::ThreadStarter starter);
};

}  // namespace internal

/// The routes (internal::RouteTable, group.cpp) and the rest of the server.
struct Server::Impl : internal::RouteTable {
  using tcp = boost::asio::ip::tcp;

  explicit Impl(Options o);

  /// One client connection. Its socket is read, written and closed only on
  /// its own executor (its I/O thread), by its task or by what Shutdown
  /// posts there: one owner, no lock.
  struct Session {
    Session(tcp::socket socket, std::string peer)
        : stream(std::move(socket)), remote(std::move(peer)) {}
    boost::beast::tcp_stream stream;
    std::string remote;  // the peer as "ip:port", taken when it was accepted
    bool open = true;

    void Close();
  };

  /// A request with the handler (global chain included) that answers it.
  struct Job {
    // First, so that it is given back after the body it stands for is gone.
    internal::BodyCharge body_charge;
    Request request;
    const Handler* handler = nullptr;
    internal::Router::Params params;
    unsigned version = 11;
    bool keep_alive = true;
  };

  Options options;
  ErrorHandler error_handler = &Server::DefaultErrorHandler;
  std::function<void(internal::Stage)> fault;  // tests only
  internal::ByteBudget body_budget;

  // One single-threaded context per I/O thread: a connection lives on one of
  // them, so its operations need no strand and no thread hands it over. The
  // first one runs the accept loop alone, so a new connection is taken at
  // once however busy the connections' threads are; first, because it goes
  // first too: an accept still pending then holds a socket of another one.
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      keep_running;
  std::size_t next_context = 0;  // used by the accept loop only
  std::vector<std::thread> io_threads;
  internal::WorkerPool workers;
  tcp::acceptor acceptor;
  core::Context base_context;

  mutable std::mutex mu;  // guards what follows
  std::condition_variable closed_cv;
  bool listening = false;
  bool serving = false;
  bool closed = false;
  std::atomic<bool> closing{false};  // = closed, read by the connections without the lock
  std::string bound;
  int port = 0;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  /// Routes the request (on the I/O thread) and says whether its handler
  /// runs there too.
  internal::Router::RunOn Route(Job& job) const {
    return RouteTable::Route(job.request.method, job.request.raw_path, &job.params, &job.handler);
  }

  // Listening (listener.cpp).
  boost::asio::awaitable<void> AcceptLoop();

  // The connection task (connection.cpp).
  boost::asio::awaitable<void> Serve(std::shared_ptr<Session> session);
  boost::asio::awaitable<void> ServeRequests(Session& session);
  /// The request as handlers see it; the body's charge goes to `job`.
  void Convert(boost::beast::http::request<internal::BudgetedBody>&& message,
               const std::string& remote, Job& job) const;
  /// One line of the framework logger to Options::log about what the
  /// connection caught.
  void Report(const Session& session, internal::Stage stage, std::string_view what) const;

  // Running handlers (server.cpp).
  /// Runs the handler and returns its reply; never throws: what the handler
  /// throws becomes 500, what cannot be answered closes the connection.
  /// `may_block` false: tried on the I/O thread (RouteOptions::inline_first);
  /// the reply says run_on_worker when the handler asked for a worker.
  internal::Outgoing Dispatch(Job job, bool may_block = true) noexcept;
  /// A copy of `job` (without its body charge) for a try on the I/O thread.
  static Job Attempt(const Job& job);

  /// Runs Dispatch on a worker thread; completes on the executor of the
  /// awaiting connection, which then writes the reply itself. When no
  /// worker thread can be started for it, the reply is 503 and the
  /// connection closes.
  template <class Token>
  auto DispatchOnWorker(Job&& job, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<Token, void(internal::Outgoing)>(
        [this](auto handler, Job job) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          workers.Post([this, handler = std::move(handler), work = std::move(work),
                        job = std::move(job)](bool granted) mutable {
            internal::Outgoing out =
                granted ? Dispatch(std::move(job)) : internal::ErrorReplyAndClose(503);
            auto executor = work.get_executor();
            asio::post(executor, [handler = std::move(handler), out = std::move(out)]() mutable {
              handler(std::move(out));
            });
            work.reset();
          });
        },
        token, std::move(job));
  }
};

}  // namespace velkor::httpx
