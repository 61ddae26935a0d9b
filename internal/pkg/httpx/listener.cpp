// Listening: binding the address, the accept loop that hands each new
// connection to its task, and the I/O threads that run them.
#include "internal/pkg/httpx/server_impl.hpp"

// After server_impl.hpp, which brings <utility>: Boost 1.74's awaitable.hpp
// uses std::exchange without including it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/core/text.hpp"

namespace velkor::httpx {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long the accept loop rests when the process is out of descriptors:
// the waiting connection stays in the backlog, so trying again at once
// would only spin.
constexpr auto kOutOfDescriptorsPause = std::chrono::milliseconds(100);

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = core::LowerASCII(s[0]);
  return s;
}

bool OutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == make_error_code(boost::system::errc::too_many_files_open_in_system) ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// "host:port", "[v6 address]:port" or ":port" split at the last colon, the
// brackets dropped; nullopt without a colon.
std::optional<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::pair(std::move(host), address.substr(colon + 1));
}

// "listen tcp <address>: <step>: <reason>".
core::Error ListenError(const std::string& address, std::string_view step, const error_code& ec) {
  return core::Error("listen tcp " + address + ": " + std::string(step) + ": " +
                     LowerFirst(ec.message()));
}

// The endpoints to try in turn: for an empty host the IPv6 wildcard (which
// takes IPv4 too), then the IPv4 one; else what the host resolves to.
std::vector<tcp::endpoint> ListenEndpoints(asio::io_context& ioc, const std::string& host,
                                           unsigned short port, error_code& ec) {
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    endpoints.emplace_back(tcp::v6(), port);
    endpoints.emplace_back(tcp::v4(), port);
    return endpoints;
  }
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, std::to_string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

// Opens, binds and listens on the first endpoint that takes it. False, with
// the last failure in `last`, when none does.
bool BindFirst(tcp::acceptor& acceptor, const std::vector<tcp::endpoint>& endpoints, bool wildcard,
               error_code& last) {
  error_code ec;
  for (const auto& endpoint : endpoints) {
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(endpoint.protocol(), last);
    if (last) continue;
    if (endpoint.protocol() == tcp::v6() && wildcard) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, last);
    if (last) {
      // The address in use is the same on every protocol: report it at once.
      if (last == asio::error::address_in_use) return false;
      continue;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, last);
    if (!last) return true;
  }
  return false;
}

// "127.0.0.1:8080", "[::1]:8080"; an IPv4-mapped IPv6 address as IPv4.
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

}  // namespace

asio::awaitable<void> Server::Impl::AcceptLoop() {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    error_code ec;
    std::size_t index = 1 + next_context++ % (iocs.size() - 1);  // the first one accepts
    // The peer's address comes with the accept itself, so it is known even
    // when the client resets the connection at once.
    tcp::endpoint peer;
    tcp::socket socket = co_await acceptor.async_accept(
        *iocs[index], peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (OutOfDescriptors(ec)) {
        pause.expires_after(kOutOfDescriptorsPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!acceptor.is_open()) co_return;
      }
      continue;  // a failed accept (out of descriptors, reset) leaves the listener up
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>(std::move(socket), EndpointText(peer));
    {
      std::lock_guard lock(mu);
      if (closed) continue;
      sessions.emplace(session.get(), session);
    }
    auto executor = session->stream.get_executor();
    asio::co_spawn(executor, Serve(std::move(session)), asio::detached);
  }
}

core::Result<void> Server::Listen(const std::string& address) {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return core::Fail("http: Server closed");
  if (impl_->listening) return core::Fail("httpx: already listening");
  auto host_port = SplitHostPort(address);
  if (!host_port) {
    return core::Fail("listen tcp " + address + ": address " + address +
                      ": missing port in address");
  }
  const auto& [host, port_text] = *host_port;
  // No port is port 0 (any free port); anything but a port no socket can be
  // bound to.
  std::optional<std::uint16_t> port =
      port_text.empty() ? std::optional<std::uint16_t>(0) : core::ParsePort(port_text);
  if (!port) {
    return core::Fail("listen tcp " + address + ": address " + address + ": invalid port");
  }
  error_code ec;
  std::vector<tcp::endpoint> endpoints = ListenEndpoints(*impl_->iocs[0], host, *port, ec);
  if (ec) return core::Fail(ListenError(address, "lookup " + host, ec));

  tcp::acceptor& acceptor = impl_->acceptor;
  error_code last;
  if (!BindFirst(acceptor, endpoints, host.empty(), last)) {
    if (acceptor.is_open()) acceptor.close(ec);
    return core::Fail(
        ListenError(address, "bind",
                    last ? last : make_error_code(boost::system::errc::address_not_available)));
  }
  auto local = acceptor.local_endpoint(ec);
  impl_->port = local.port();
  impl_->bound = EndpointText(local);
  if (host.empty() && local.protocol() == tcp::v6())
    impl_->bound = "[::]:" + std::to_string(local.port());
  impl_->listening = true;
  impl_->Finalize();
  return {};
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

}  // namespace velkor::httpx
