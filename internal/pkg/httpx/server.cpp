// The server's life (construction, shutdown, the default error handler) and
// the running of handlers. The connection task, reply writing, route groups
// and listening live in connection.cpp, reply.cpp, group.cpp and
// listener.cpp.
#include "internal/pkg/httpx/server.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "internal/pkg/httpx/server_impl.hpp"

namespace velkor::httpx {

namespace asio = boost::asio;
using boost::system::error_code;
using internal::Outgoing;

namespace {

// The deepest framework HTTP error along the chain of `error`.
const core::Error* InnermostHTTPError(const core::Error& error) {
  const core::Error* found = nullptr;
  for (const core::Error* e = &error; e != nullptr; e = e->Cause()) {
    if (HTTPErrorCode(*e).has_value()) found = e;
  }
  return found;
}

std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int n) {
  std::vector<std::unique_ptr<asio::io_context>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
  return out;
}

}  // namespace

Server::Impl::Impl(Options o)
    : options(std::move(o)),
      body_budget(options.body_budget_bytes),
      iocs(MakeContexts(std::max(1, options.io_threads) + 1)),
      workers(options.worker_threads, options.worker_idle_timeout),
      acceptor(*iocs[0]),
      base_context(core::Context::Background().WithCancel()) {}

void internal::ServerTesting::SetFault(Server& server, std::function<void(Stage)> fault) {
  server.impl_->fault = std::move(fault);
}

std::size_t internal::ServerTesting::HeldBodyBytes(const Server& server) {
  return server.impl_->body_budget.Held();
}

void internal::ServerTesting::SetWorkerStarter(Server& server,
                                               WorkerPool::ThreadStarter starter) {
  server.impl_->workers.SetThreadStarter(std::move(starter));
}

Server::Impl::Job Server::Impl::Attempt(const Job& job) {
  Job attempt;
  attempt.request = job.request;
  attempt.handler = job.handler;
  attempt.params = job.params;
  attempt.version = job.version;
  attempt.keep_alive = job.keep_alive;
  return attempt;
}

Outgoing Server::Impl::Dispatch(Job job, bool may_block) noexcept {
  try {
    bool head = job.request.method == "HEAD";
    Context c(std::move(job.request), &error_handler);
    c.SetParams(std::move(job.params));
    c.SetMayBlock(may_block);
    try {
      if (fault) fault(internal::Stage::kHandle);
      core::Result<void> result = (*job.handler)(c);
      if (c.RunsOnWorker()) {
        Outgoing out;
        out.run_on_worker = true;
        return out;
      }
      if (!result) c.Error(result.error());
    } catch (...) {
      // Only reached without the recovery middleware, or when the error
      // handler itself throws: the connection still gets an answer.
      if (!c.Committed()) {
        c.MutableResponse().headers = Headers();
        (void)c.JSON(500, nlohmann::ordered_json{{"message", StatusText(500)}});
      }
    }
    return internal::TakeReply(c, job.version, job.keep_alive, head);
  } catch (...) {
    // Not even the reply could be made (out of memory): the connection
    // closes without one.
    Outgoing out;
    out.failed = true;
    return out;
  }
}

Server::Server(Options options)
    : Group(this, "", {}), impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  Shutdown();
  // Handlers under way finish (Request::context tells them to hurry); then
  // the I/O threads stop, and what is left of the closed connections goes
  // with their contexts.
  impl_->workers.Join();
  for (auto& ioc : impl_->iocs) ioc->stop();
  for (auto& t : impl_->io_threads) t.join();
}

void Server::Use(Middleware middleware) { impl_->global.push_back(std::move(middleware)); }

void Server::SetErrorHandler(ErrorHandler handler) { impl_->error_handler = std::move(handler); }

void Server::AddRoute(const std::vector<std::string>& methods, const std::string& path,
                      Handler handler, const std::vector<Middleware>& group_middleware,
                      std::vector<Middleware> middleware, RouteOptions options) {
  using RunOn = internal::Router::RunOn;
  RunOn run_on = options.inline_handler ? RunOn::kIOThread
                 : options.inline_first ? RunOn::kIOThreadFirst
                                        : RunOn::kWorker;
  impl_->Add(methods, path, std::move(handler), group_middleware, std::move(middleware), run_on);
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
  // Each connection is closed by its own thread; a reply that a worker
  // finishes afterwards is never written (the task sees `closing`).
  for (auto& session : open) {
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
