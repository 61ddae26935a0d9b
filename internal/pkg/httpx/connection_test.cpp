// What one connection can do to the server: exceptions at each step of
// serving it, the limits of chunked framing, and the HTTP/1.1 details of
// request targets, Host and the peer's address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "internal/pkg/httpx/httpx.hpp"
#include "internal/pkg/httpx/server_impl.hpp"
#include "internal/pkg/httpx/test_client.hpp"
#include "internal/pkg/httpx/test_server.hpp"

namespace velkor::httpx {
namespace {

using internal::Stage;
using testing::Captured;
using testing::Fetch;
using testing::Running;
using testing::TestClient;
using testing::Text;

// A chunked POST to `target` whose chunks carry `extension` and whose trailer
// is `trailer` (whole field lines, each ending in CRLF).
std::string Chunked(const std::string& target, const std::string& extension,
                    const std::string& trailer) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + "2" +
         extension + "\r\nok\r\n0\r\n" + trailer + "\r\n";
}

TEST(Hardening, AnExceptionAtAnyStageEndsOnlyItsOwnRequest) {
  Captured log;
  Options options;
  options.log = log.Sink();
  Running s(options);
  std::atomic<int> armed{-1};
  internal::ServerTesting::SetFault(*s.server, [&](Stage stage) {
    int expected = static_cast<int>(stage);
    if (armed.compare_exchange_strong(expected, -1)) throw std::length_error("injected");
  });
  s.server->GET("/ok", Text("ok"));
  s.server->GET("/inline", Text("inline"), {}, RouteOptions{.inline_handler = true});
  s.Start();

  struct Case {
    std::string name;
    Stage stage;
    std::string target;
    std::optional<int> status;  // nullopt: closed without a reply
    std::string body;
  } cases[] = {
      {"reading", Stage::kRead, "/ok", 400, "{\"message\":\"Bad Request\"}\n"},
      {"handling on a worker", Stage::kHandle, "/ok", 500,
       "{\"message\":\"Internal Server Error\"}\n"},
      {"handling inline", Stage::kHandle, "/inline", 500,
       "{\"message\":\"Internal Server Error\"}\n"},
      {"writing", Stage::kWrite, "/ok", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t lines_before = log.Lines().size();
    armed = static_cast<int>(c.stage);
    auto res = Fetch(s.Port(), "GET", c.target);
    if (c.status) {
      EXPECT_EQ(res.status, *c.status);
      EXPECT_EQ(res.body, c.body);
    } else {
      EXPECT_TRUE(res.closed);
    }
    // The server goes on, on a new connection and on the old thread.
    EXPECT_EQ(Fetch(s.Port(), "GET", c.target).status, 200);
    // A failure of the server's own steps is logged once; a handler's is
    // the recovery middleware's to report.
    auto lines = log.Lines();
    if (c.stage != Stage::kHandle) {
      ASSERT_EQ(lines.size(), lines_before + 1);
      auto line = nlohmann::json::parse(lines.back());
      EXPECT_EQ(line["level"], "ERROR");
      EXPECT_THAT(line["message"].get<std::string>(), ::testing::HasSubstr("injected"));
      EXPECT_THAT(line["message"].get<std::string>(), ::testing::HasSubstr("127.0.0.1:"));
    }
  }
}

TEST(Hardening, AThrowingErrorHandlerStillGets500) {
  Running s;
  s.server->SetErrorHandler([](const core::Error&, Context&) { throw std::runtime_error("oops"); });
  s.server->GET("/fail", [](Context&) -> core::Result<void> { return core::Fail("failed"); });
  s.server->GET("/ok", Text("ok"));
  s.Start();
  TestClient client(s.Port());
  auto res = client.Do("GET", "/fail");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"message\":\"Internal Server Error\"}\n");
  EXPECT_EQ(client.Do("GET", "/ok").body, "ok");  // and the connection goes on
}

TEST(Limits, TrailersAndChunkExtensionsCountLikeTheRest) {
  Running s;
  s.server->POST("/echo", [](Context& c) { return c.String(200, c.Req().body); });
  s.Start();

  struct Case {
    std::string name, extension, trailer;
    int status;
  } cases[] = {
      {"plain", "", "", 200},
      {"small extension and trailer", ";a=b", "X-Sum: 1\r\n", 200},
      // A field value beyond what the parser's field store takes once
      // ended the process.
      {"one trailer field of 64 KiB", "", "X-Big: " + std::string(65535, 't') + "\r\n", 431},
      {"trailer fields over 16 KiB together", "",
       [] {
         std::string t;
         for (int i = 0; i < 20; ++i)
           t += "X-F" + std::to_string(i) + ": " + std::string(900, 'v') + "\r\n";
         return t;
       }(),
       431},
      {"a chunk extension over the buffer", ";e=" + std::string(200 * 1024, 'e'), "", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(s.Port());
    auto res = client.SendRaw(Chunked("/echo", c.extension, c.trailer));
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, "ok");
    }
    EXPECT_EQ(Fetch(s.Port(), "GET", "/nowhere").status, 404);  // still answering
  }

  // Extensions count against the body limit, also when each line is short.
  Options small;
  small.max_body_bytes = 64;
  Running limited(small);
  limited.server->POST("/echo", [](Context& c) { return c.String(200, c.Req().body); });
  limited.Start();
  std::string wire = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 10; ++i) wire += "1;" + std::string(20, 'e') + "\r\nx\r\n";
  wire += "0\r\n\r\n";
  TestClient client(limited.Port());
  EXPECT_EQ(client.SendRaw(wire).status, 413);
}

TEST(Requests, AbsoluteFormHostAndVersion) {
  Captured access;
  Running s;
  s.server->Use(AccessLog(access.Sink()));
  s.server->GET("/p", [](Context& c) {
    return c.String(200, c.Req().path + "|" + c.QueryParam("x") + "|" + c.Req().host);
  });
  s.server->GET("/", Text("root"));
  s.Start();

  struct Case {
    std::string name, wire;
    int status;
    std::string body;
  } cases[] = {
      {"absolute form", "GET http://example.com/p?x=1 HTTP/1.1\r\nHost: other\r\n\r\n", 200,
       "/p|1|example.com"},
      {"absolute form, scheme in capitals", "GET HTTPS://h:8/p HTTP/1.1\r\nHost: h\r\n\r\n", 200,
       "/p||h:8"},
      {"absolute form without a path", "GET http://example.com HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "root"},
      {"HTTP/1.1 without Host", "GET /p HTTP/1.1\r\n\r\n", 400, "{\"message\":\"Bad Request\"}\n"},
      {"HTTP/1.1 with an empty Host", "GET /p HTTP/1.1\r\nHost:\r\n\r\n", 200, "/p||"},
      {"HTTP/1.0 without Host", "GET /p HTTP/1.0\r\n\r\n", 200, "/p||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(s.Port());
    auto res = client.SendRaw(c.wire);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  // The access line keeps the target as it came.
  auto first = nlohmann::json::parse(access.Lines().at(0));
  EXPECT_EQ(first["uri"], "http://example.com/p?x=1");
  EXPECT_EQ(first["host"], "example.com");
}

TEST(Requests, BytesInIsTheContentLengthAsANumber) {
  Captured access;
  Running s;
  s.server->Use(AccessLog(access.Sink()));
  s.server->POST("/p", Text("ok"));
  s.Start();
  struct Case {
    std::string length, body;
    int bytes_in;
  } cases[] = {{"0002", "ab", 2}, {"0", "", 0}, {"000", "", 0}, {"10", "0123456789", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    TestClient client(s.Port());
    std::string wire =
        "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + c.length + "\r\n\r\n" + c.body;
    EXPECT_EQ(client.SendRaw(wire).status, 200);
    auto line = nlohmann::json::parse(access.Lines().back());  // throws on invalid JSON
    EXPECT_EQ(line["bytes_in"], c.bytes_in);
  }
}

TEST(Requests, APeerThatResetsAtOnceIsStillLoggedByAddress) {
  Captured access;
  Running s;
  std::atomic<bool> handled{false};
  s.server->Use(AccessLog(access.Sink()));
  s.server->GET("/p", [&](Context& c) {
    handled = true;
    return c.String(200, "ok");
  });
  s.Start();
  {
    TestClient client(s.Port());
    std::string wire = "GET /p HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(client.Socket(), boost::asio::buffer(wire));
    linger reset{1, 0};  // close sends RST
    ::setsockopt(client.Socket().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  for (int i = 0; i < 200 && access.Lines().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!handled) GTEST_SKIP() << "the kernel dropped the request with the reset";
  ASSERT_FALSE(access.Lines().empty());
  EXPECT_EQ(nlohmann::json::parse(access.Lines().back())["remote_ip"], "127.0.0.1");
}

TEST(Concurrency, ManyBlockedHandlersHoldUpNoOtherRequest) {
  Options options;
  options.io_threads = 1;
  Running s(options);
  std::atomic<int> blocked{0};
  std::atomic<bool> release{false};
  s.server->GET("/slow", [&](Context& c) {
    ++blocked;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return c.String(200, "slow");
  });
  s.server->GET("/fast", Text("fast"));
  s.Start();

  constexpr int kSlow = 64;
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&] { EXPECT_EQ(Fetch(s.Port(), "GET", "/slow").body, "slow"); });
  }
  // Every slow handler runs at once: none waits for a thread.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (blocked < kSlow && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(blocked, kSlow);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Fetch(s.Port(), "GET", "/fast").body, "fast");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  release = true;
  for (auto& t : slow) t.join();
}

}  // namespace
}  // namespace velkor::httpx
