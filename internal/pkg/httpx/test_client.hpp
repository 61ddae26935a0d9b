// A small blocking HTTP/1.1 client over loopback for the tests of the server
// and of what is built on it. Test code only.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/httpx/types.hpp"

namespace velkor::httpx::testing {

struct TestResponse {
  int status = 0;
  Headers headers;
  std::string body;
  bool closed = false;  // the server closed the connection without a reply
};

/// One keep-alive connection to 127.0.0.1:`port`.
class TestClient {
 public:
  explicit TestClient(int port) : socket_(ioc_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                                      static_cast<unsigned short>(port));
    socket_.connect(ep);
  }

  /// Sends a request and reads the reply.
  TestResponse Do(const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  const std::string& body = "") {
    std::string wire = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) wire += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") {
      wire += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    wire += "\r\n" + body;
    return SendRaw(wire, method == "HEAD");
  }

  /// Sends bytes as they stand without waiting for a reply.
  void Send(const std::string& wire) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(wire), ec);
  }

  /// Sends bytes as they stand and reads one reply.
  TestResponse SendRaw(const std::string& wire, bool head = false) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(wire), ec);
    return Read(head);
  }

  TestResponse Read(bool head = false) {
    namespace http = boost::beast::http;
    TestResponse out;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (head) parser.skip(true);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) {
      out.closed = true;
      return out;
    }
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.Add(std::string(f.name_string()), std::string(f.value()));
    out.body = res.body();
    return out;
  }

  /// True when the server has closed the connection (read gives EOF or reset)
  /// within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    struct timeval tv;
    tv.tv_sec = static_cast<long>(wait.count() / 1000);
    tv.tv_usec = static_cast<long>((wait.count() % 1000) * 1000);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    ssize_t n = ::recv(socket_.native_handle(), &byte, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  boost::asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

/// One request on a fresh connection.
inline TestResponse Fetch(int port, const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::string& body = "") {
  TestClient client(port);
  return client.Do(method, target, headers, body);
}

}  // namespace velkor::httpx::testing
