// A server of the framework running on 127.0.0.1 for the tests, and a sink
// that keeps what middleware writes. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/pkg/httpx/context.hpp"
#include "internal/pkg/httpx/middleware.hpp"
#include "internal/pkg/httpx/server.hpp"

namespace velkor::httpx::testing {

// A handler that answers 200 with `text`.
inline Handler Text(std::string text) {
  return [text](Context& c) { return c.String(200, text); };
}

// Lines that a middleware wrote, kept for inspection.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  LogSink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Waits up to `limit` for `done`; whether it came.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A server on 127.0.0.1 at a free port, serving on its own thread.
class Running {
 public:
  explicit Running(Options options = {}) : server(std::make_unique<Server>(options)) {}
  ~Running() { Stop(); }

  void Start() {
    auto listened = server->Listen("127.0.0.1:0");
    ASSERT_TRUE(listened) << listened.error().Message();
    thread_ = std::thread([this] { serve_result = server->Serve(); });
  }
  void Stop() {
    if (server) server->Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return server->Port(); }

  std::unique_ptr<Server> server;
  core::Result<void> serve_result;

 private:
  std::thread thread_;
};

}  // namespace velkor::httpx::testing
