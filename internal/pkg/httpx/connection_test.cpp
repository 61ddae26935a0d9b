// What one connection can do to the server: exceptions at each step of
// serving it, a worker thread that cannot be started, the limits of chunked framing, the body budget that all
// connections share, and the HTTP/1.1 details of request targets, Host and
// the peer's address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// Trailer field lines of `total` bytes together with the empty line that
// ends the message: fields of about a kibibyte and one that makes up the rest.
std::string TrailerOf(std::size_t total) {
  std::string fields;
  std::size_t rest = total - 2;
  for (int i = 0; rest > 2000; ++i) {
    std::string line = "X-T" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    fields += line;
    rest -= line.size();
  }
  return fields + "X-Last: " + std::string(rest - 10, 'w') + "\r\n";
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

TEST(Hardening, ARequestNoWorkerThreadCanBeStartedForIs503AndTheServerGoesOn) {
  Running s;
  std::atomic<bool> fail{false};
  internal::ServerTesting::SetWorkerStarter(*s.server, [&](std::function<void()> body) {
    if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  s.server->GET("/slow", [&](Context& c) {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return c.String(200, "slow");
  });
  s.server->GET("/work", Text("done"));
  s.Start();

  // The one worker there is stays busy; no other can be started.
  std::thread slow([&] { EXPECT_EQ(Fetch(s.Port(), "GET", "/slow").body, "slow"); });
  ASSERT_TRUE(testing::Eventually([&] { return started.load(); }, std::chrono::seconds(30)));
  fail = true;
  for (int i = 0; i < 3; ++i) {
    auto refused = Fetch(s.Port(), "GET", "/work");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "{\"message\":\"Service Unavailable\"}\n");
  }
  // Once threads start again, so do requests; the busy one finishes.
  fail = false;
  EXPECT_EQ(Fetch(s.Port(), "GET", "/work").body, "done");
  release = true;
  slow.join();
  // Shutdown and the pool's join find every count back where it belongs.
  s.Stop();
  EXPECT_FALSE(s.serve_result);
  s.server.reset();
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
      // Each within the buffer: the header limit decides, on its own for
      // the trailer (the head does not count towards it), never the body
      // limit.
      {"a trailer of exactly 16 KiB", "", TrailerOf(16384), 200},
      {"a trailer one byte over 16 KiB", "", TrailerOf(16385), 431},
      {"a trailer of 16,810 bytes", "", TrailerOf(16810), 431},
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

// The head of a POST to /body with a declared length.
std::string PostHead(std::size_t length) {
  return "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A chunked POST to /body of `chunks` chunks of `size` bytes each.
std::string ChunkedPost(int chunks, std::size_t size) {
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  std::string wire = "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < chunks; ++i) wire += line + std::string(size, 'c') + "\r\n";
  return wire + "0\r\n\r\n";
}

// A server whose /body answers "<size> <room reserved> <budget held>" for
// the body it got, with room for bodies of 64 KiB under a budget of
// `budget` bytes.
struct BudgetServer {
  static constexpr std::size_t kMaxBody = 64 * 1024;

  explicit BudgetServer(std::size_t budget)
      : s([budget] {
          Options options;
          options.max_body_bytes = kMaxBody;
          options.body_budget_bytes = budget;
          return options;
        }()) {
    s.server->POST("/body", [this](Context& c) {
      return c.String(200, std::to_string(c.Req().body.size()) + " " +
                               std::to_string(c.Req().body.capacity()) + " " +
                               std::to_string(Held()));
    });
    s.Start();
  }
  std::size_t Held() const { return internal::ServerTesting::HeldBodyBytes(*s.server); }

  Running s;
};

// "<size> <room> <held>" as numbers.
std::array<std::size_t, 3> BodyReport(const std::string& body) {
  std::array<std::size_t, 3> out{};
  std::istringstream in(body);
  in >> out[0] >> out[1] >> out[2];
  return out;
}

TEST(BodyBudget, ABodyTheBudgetCannotTakeIs503AtOnceAndItsShareComesBackWhenTheRequestIsDone) {
  BudgetServer b(100 * 1000);

  // A client stalls 1,000 bytes short of its declared 60,000: the whole
  // length is held from the head on.
  TestClient stalled(b.s.Port());
  stalled.Send(PostHead(60000) + std::string(59000, 's'));
  ASSERT_TRUE(testing::Eventually([&] { return b.Held() == 60000; })) << b.Held();

  // 50,000 more do not fit: 503 before the client sends any of its body.
  TestClient refused(b.s.Port());
  auto res = refused.SendRaw(PostHead(50000));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "{\"message\":\"Service Unavailable\"}\n");
  EXPECT_EQ(res.headers.Get("Connection"), "close");
  EXPECT_TRUE(refused.ClosedWithin(std::chrono::seconds(3)));
  // A chunked body is refused once it outgrows what is left, not sooner.
  EXPECT_EQ(TestClient(b.s.Port()).SendRaw(ChunkedPost(4, 16 * 1024)).status, 503);
  TestClient small(b.s.Port());
  auto fits = BodyReport(small.SendRaw(ChunkedPost(2, 8 * 1024)).body);
  EXPECT_EQ(fits[0], 16u * 1024);
  EXPECT_LE(fits[1], fits[2] - 60000);  // its room was charged before it was taken
  // 40,000 fit beside the stalled body, reserved exactly and charged
  // while the handler runs.
  auto beside = BodyReport(Fetch(b.s.Port(), "POST", "/body", {}, std::string(40000, 'b')).body);
  EXPECT_EQ(beside[0], 40000u);
  EXPECT_EQ(beside[1], 40000u);
  EXPECT_EQ(beside[2], 100000u);
  // Given back as soon as each request was done.
  EXPECT_EQ(b.Held(), 60000u);

  stalled.Send(std::string(1000, 's'));
  auto done = stalled.Read();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(BodyReport(done.body)[0], 60000u);
  EXPECT_EQ(b.Held(), 0u);
  // With the stalled body gone, what was refused fits.
  EXPECT_EQ(BodyReport(Fetch(b.s.Port(), "POST", "/body", {}, std::string(50000, 'r')).body)[0],
            50000u);
  EXPECT_EQ(BodyReport(TestClient(b.s.Port()).SendRaw(ChunkedPost(4, 16 * 1024)).body)[0],
            64u * 1024);
  EXPECT_EQ(b.Held(), 0u);
}

TEST(BodyBudget, StalledConnectionsHoldNoMoreThanTheBudget) {
  constexpr std::size_t kDeclared = BudgetServer::kMaxBody;
  constexpr int kFit = 4;
  BudgetServer b(kFit * kDeclared);
  // Twenty clients each stop just short of a declared 64 KiB body: the
  // first four are held, every later one is refused at once.
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    clients.push_back(std::make_unique<TestClient>(b.s.Port()));
    clients.back()->Send(PostHead(kDeclared) + std::string(kDeclared - 100, 'x'));
    if (i < kFit) {
      EXPECT_TRUE(testing::Eventually([&] { return b.Held() == (i + 1) * kDeclared; }));
    } else {
      EXPECT_EQ(clients.back()->Read().status, 503);
    }
    EXPECT_LE(b.Held(), kFit * kDeclared);
  }
  // A refused body left nothing behind; the held ones complete.
  for (int i = 0; i < kFit; ++i) {
    SCOPED_TRACE(i);
    clients[i]->Send(std::string(100, 'x'));
    auto res = clients[i]->Read();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(BodyReport(res.body)[0], kDeclared);
  }
  EXPECT_EQ(b.Held(), 0u);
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
