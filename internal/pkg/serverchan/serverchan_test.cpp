#include "internal/pkg/serverchan/serverchan.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace velkor::serverchan {
namespace {

using namespace std::chrono_literals;

// A one-thread HTTP/1.1 peer on 127.0.0.1 that records each request and
// answers every one with the same status and body (or not at all).
class FakeServerChan {
 public:
  struct Request {
    std::string method, target, headers, body;
  };

  FakeServerChan(int status, std::string reply, bool answer = true)
      : status_(status), reply_(std::move(reply)), answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServerChan() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      Handle(conn);
      ::close(conn);
    }
  }

  void Handle(int conn) {
    std::string data;
    char buf[4096];
    size_t header_end = std::string::npos;
    size_t length = 0;
    while (true) {
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          const std::string lower = Lower(data.substr(0, header_end));
          const size_t at = lower.find("content-length:");
          if (at != std::string::npos) length = std::stoul(lower.substr(at + 15));
        }
      }
      if (header_end != std::string::npos && data.size() >= header_end + 4 + length) break;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    Request request;
    const std::string head = data.substr(0, header_end);
    const size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    request.method = line.substr(0, line.find(' '));
    request.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    request.headers = head.substr(line_end + 2);
    request.body = data.substr(header_end + 4, length);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    if (!answer_) {
      while (!stop_ && ::recv(conn, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    const std::string response =
        "HTTP/1.1 " + std::to_string(status_) +
        " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply_.size()) +
        "\r\nConnection: close\r\n\r\n" + reply_;
    ::send(conn, response.data(), response.size(), MSG_NOSIGNAL);
  }

  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  int status_;
  std::string reply_;
  bool answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

TEST(ServerChanMessage, TextsByOperationAndOutcome) {
  struct Case {
    const char* operation;
    bool success;
    const char* title;
    const char* desp;
  };
  const Case cases[] = {
      {"resume", true, "应用恢复成功: 相册", "应用 **相册** 定时恢复任务执行成功"},
      {"resume", false, "应用恢复失败: 相册", "应用 **相册** 定时恢复任务执行失败"},
      {"keep_running", true, "应用保持运行成功: 相册", "应用 **相册** 保持运行任务执行成功"},
      {"keep_running", false, "应用保持运行失败: 相册", "应用 **相册** 保持运行任务执行失败"},
      {"pause", true, "应用休眠成功: 相册", "应用 **相册** 定时休眠任务执行成功"},
      {"pause", false, "应用休眠失败: 相册", "应用 **相册** 定时休眠任务执行失败"},
      {"Resume", true, "应用操作成功: 相册", "应用 **相册** 操作执行成功"},
      {"", false, "应用操作失败: 相册", "应用 **相册** 操作执行失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + (c.success ? " ok" : " failed"));
    const Message m = AppOperationMessage("相册", c.operation, c.success);
    EXPECT_EQ(m.title, c.title);
    EXPECT_EQ(m.desp, c.desp);
  }
}

TEST(ServerChanEndpoint, KeyFormChoosesTheAddress) {
  struct Case {
    const char* key;
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"SCT12345abc", "", "https://sctapi.ftqq.com/SCT12345abc.send"},
      {"sctp123tABC", "", "https://sctp123tABC.push.ft07.com/send"},
      {"SCTP123tABC", "", "https://sctapi.ftqq.com/SCTP123tABC.send"},
      {"sctp9t1", "http://127.0.0.1:1", "http://127.0.0.1:1/send"},
      {"SCT1", "http://127.0.0.1:1", "http://127.0.0.1:1/SCT1.send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto url = Client(c.key, Options{.base_url = c.base}).Endpoint();
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(*url, c.want);
  }
}

TEST(ServerChanSend, PostsTitleAndDespToTheKeysPath) {
  FakeServerChan server(200, R"({"code":0,"message":"","data":{}})");
  const Options options{.base_url = server.BaseUrl()};

  auto sent = Client("SCTabc123", options).SendAppOperation("相册", "pause", false);
  ASSERT_TRUE(sent) << sent.error().Message();
  sent = Client("sctp42tXYZ", options).Send("t\"1", "**d**\n");
  ASSERT_TRUE(sent) << sent.error().Message();

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/SCTabc123.send");
  EXPECT_NE(requests[0].headers.find("Content-Type: application/json;charset=utf-8"),
            std::string::npos);
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body, (nlohmann::json{{"title", "应用休眠失败: 相册"},
                                  {"desp", "应用 **相册** 定时休眠任务执行失败"}}));
  EXPECT_EQ(requests[0].body.find("SCTabc123"), std::string::npos);

  EXPECT_EQ(requests[1].target, "/send");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body),
            (nlohmann::json{{"title", "t\"1"}, {"desp", "**d**\n"}}));
}

TEST(ServerChanSend, RefusesBadKeysWithoutSending) {
  FakeServerChan server(200, "{}");
  struct Case {
    const char* key;
    const char* error_start;
  };
  const Case cases[] = {
      {"", "send key is empty"},
      {"SCT1/../admin", "send key is invalid"},
      {"sctp1.evil.example#", "send key is invalid"},
      {"SCT1?x=1", "send key is invalid"},
      {"SCT 1", "send key is invalid"},
      {"SCT\xe4\xb8\xad", "send key is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto sent = Client(c.key, Options{.base_url = server.BaseUrl()}).Send("t", "d");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Message().starts_with(c.error_start)) << sent.error().Message();
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ServerChanSend, ReplyHandling) {
  struct Case {
    const char* name;
    int status;
    const char* reply;
    bool ok;
  };
  const Case cases[] = {
      {"service refusal in JSON counts as sent", 200, R"({"code":40001,"message":"bad key"})",
       true},
      {"non-2xx with a JSON body counts as sent", 400, R"({"code":400,"message":"x"})", true},
      {"one JSON value then trailing text", 200, "{} trailing", true},
      {"HTML error page", 502, "<html>Bad Gateway</html>", false},
      {"empty body", 200, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerChan server(c.status, c.reply);
    auto sent = Client("SCT1", Options{.base_url = server.BaseUrl()}).Send("t", "d");
    EXPECT_EQ(static_cast<bool>(sent), c.ok) << core::ErrorText(sent);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(ServerChanSend, BoundedWaitForASilentService) {
  FakeServerChan server(200, "{}", /*answer=*/false);
  const Client client("SCT1", Options{.base_url = server.BaseUrl(), .timeout = 300ms});
  const auto start = std::chrono::steady_clock::now();
  auto sent = client.Send("t", "d");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(core::ErrorKind::kDeadlineExceeded)) << sent.error().Message();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

TEST(ServerChanSend, TransportErrorsDoNotRevealTheKey) {
  // Nothing listens on port 1 of the loopback address. The second address
  // names the key in its host, as the per-user endpoint does; curl resolves
  // "*.localhost" to the loopback address itself.
  const char* bases[] = {"http://127.0.0.1:1", "http://sctp77tSECRET.localhost:1"};
  for (const char* base : bases) {
    SCOPED_TRACE(base);
    auto sent = Client("sctp77tSECRET", Options{.base_url = base}).Send("t", "d");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(core::ErrorKind::kUnavailable)) << sent.error().Message();
    EXPECT_EQ(sent.error().Message().find("SECRET"), std::string::npos)
        << sent.error().Message();
  }
}

TEST(ServerChanClient, NewClientUsesTheDefaultEndpoints) {
  auto url = NewClient("SCT9").Endpoint();
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://sctapi.ftqq.com/SCT9.send");
}

}  // namespace
}  // namespace velkor::serverchan
