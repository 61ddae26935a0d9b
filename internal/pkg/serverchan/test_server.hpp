// A local stand-in for the push service, shared by the tests of the push
// client and of what sends through it. Test code only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/pkg/core/test_util.hpp"
#include "internal/pkg/core/text.hpp"

namespace velkor::serverchan::testing {

using core::testing::UniqueFd;

/// What the stand-in received in one request.
struct PushRequest {
  std::string method;
  std::string target;        // "/SCT1.send"
  std::string headers;       // the field lines as sent, CRLF between them
  std::string content_type;  // the Content-Type field's value
  std::string body;
};

/// The service's answer to an accepted push.
inline constexpr const char kAcceptedReply[] = R"({"code":0,"message":"","data":{}})";

/// An HTTP/1.1 peer on 127.0.0.1 that serves one connection at a time on its
/// own thread, records each request and answers all with the same status and
/// JSON-typed body, or holds every connection open without an answer.
class PushStandIn {
 public:
  enum class Answer { kReply, kNone };

  explicit PushStandIn(int status = 200, std::string body = kAcceptedReply,
                       Answer answer = Answer::kReply)
      : status_(status), body_(std::move(body)), answer_(answer) {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.Get(), 16) != 0) {
      ADD_FAILURE() << "push stand-in cannot listen";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PushStandIn() {
    stopping_ = true;
    ::shutdown(listener_.Get(), SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      if (held_ >= 0) ::shutdown(held_, SHUT_RDWR);  // ends a held connection's wait
    }
    if (thread_.joinable()) thread_.join();
  }
  PushStandIn(const PushStandIn&) = delete;
  PushStandIn& operator=(const PushStandIn&) = delete;

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<PushRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  /// Answers the following requests with `status` and `body`.
  void SetReply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

 private:
  void Serve() {
    while (!stopping_) {
      UniqueFd conn(::accept(listener_.Get(), nullptr, nullptr));
      if (conn.Get() < 0) return;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        held_ = conn.Get();
      }
      Handle(conn.Get());
      std::lock_guard lock(mu_);
      held_ = -1;
    }
  }

  void Handle(int conn) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    std::size_t length = 0;
    while (header_end == std::string::npos || data.size() < header_end + 4 + length) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          const std::string value = Field(data.substr(0, header_end), "content-length");
          length = value.empty() ? 0 : std::stoul(value);
        }
      }
    }
    Record(data, header_end, length);
    if (answer_ == Answer::kNone) {
      while (!stopping_ && ::recv(conn, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    std::string reply;
    {
      std::lock_guard lock(mu_);
      reply = "HTTP/1.1 " + std::to_string(status_) +
              " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body_.size()) + "\r\n\r\n" + body_;
    }
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  void Record(const std::string& data, std::size_t header_end, std::size_t length) {
    const std::string head = data.substr(0, header_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    PushRequest r;
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.headers = line_end == std::string::npos ? "" : head.substr(line_end + 2);
    r.content_type = Field(head, "content-type");
    r.body = data.substr(header_end + 4, length);
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }

  // The value of the field `name` (lower case) in `head`, "" when absent.
  static std::string Field(const std::string& head, const std::string& name) {
    const std::string lower = core::Lower(head);
    const std::size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    std::size_t start = at + 2 + name.size() + 1;
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }

  int status_;
  std::string body_;
  const Answer answer_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  int held_ = -1;  // the connection being served
  std::vector<PushRequest> requests_;
  std::thread thread_;
};

}  // namespace velkor::serverchan::testing
