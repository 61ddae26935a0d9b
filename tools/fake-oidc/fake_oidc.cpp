/*
 * Runs an OAuth/OIDC provider for tests on one Boost.Asio thread. It serves /authorize, /token and
 * /userinfo for the authorization-code flow, plus /control, /control/reset and /requests, which
 * let a test change its behaviour and read back what it received. Provider::Start binds the
 * acceptor and starts a thread running the io_context. There, Accept spawns a Session coroutine
 * per connection, and each parsed request goes through Impl::Handle. Handle holds the mutex for
 * the whole dispatch, so Behaviour, the issued codes and tokens, and the request log are shared
 * under one lock with SetBehaviour, GetBehaviour and Requests.
 */
#include "tools/fake-oidc/fake_oidc.hpp"

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "internal/pkg/core/encoding.hpp"
#include "internal/pkg/core/random.hpp"

namespace velkor::fakeoidc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Form or query text -> first value per key.
std::map<std::string, std::string> ParseForm(std::string_view text) {
  // Splits on '&', then on the first '='. A pair without '=' maps to "", and empty pairs such as
  // the middle of "a=1&&b=2" are skipped. emplace keeps the first value of a repeated key, so
  // "a=1&a=2" gives a=1.
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = core::PercentDecode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? "" : core::PercentDecode(pair.substr(eq + 1), true);
    values.emplace(std::move(key), std::move(value));
  }
  return values;
}

// Two lowercase hex digits per byte, high nibble first, so 16 bytes give a 32-character code.
// Throws if random bytes cannot be obtained.
std::string RandomHex(std::size_t bytes) {
  auto random = core::RandomBytes(bytes);
  if (!random) throw std::runtime_error("fake-oidc: " + random.error().Message());
  const std::string& raw = *random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// What Handle decides and Session writes out. An empty content_type or location leaves that header
// off, and delay_ms holds the write back.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string location;
  int delay_ms = 0;
};

Reply JsonReply(int status, const nlohmann::json& body) {
  return Reply{status, "application/json", body.dump() + "\n", {}, 0};
}

// The /control replies echo the whole behaviour in this form; userinfo_body is null when unset.
nlohmann::json BehaviourJson(const Behaviour& b) {
  return {{"claims", b.claims},
          {"token_error_status", b.token_error_status},
          {"refuse_basic_auth", b.refuse_basic_auth},
          {"refuse_basic_status", b.refuse_basic_status},
          {"userinfo_status", b.userinfo_status},
          {"userinfo_body", b.userinfo_body ? nlohmann::json(*b.userinfo_body) : nlohmann::json()},
          {"token_delay_ms", b.token_delay_ms},
          {"userinfo_delay_ms", b.userinfo_delay_ms}};
}

}  // namespace

// Edits a copy and stores it only when every key passes, so one bad key changes nothing. For
// example, {"token_delay_ms":50,"x":1} fails on x and the delay stays as it was. Integers and
// booleans are checked by JSON type, claims accept any JSON, userinfo_body accepts a string or
// null (null clears it), and keys left out keep their values.
core::Result<void> ApplyControl(const nlohmann::json& body, Behaviour& behaviour) {
  if (!body.is_object()) return core::Fail("control body must be a JSON object");
  Behaviour next = behaviour;
  for (const auto& [key, value] : body.items()) {
    auto integer = [&](int& field) -> bool {
      if (!value.is_number_integer()) return false;
      field = value.get<int>();
      return true;
    };
    bool ok = true;
    if (key == "claims") {
      next.claims = value;
    } else if (key == "token_error_status") {
      ok = integer(next.token_error_status);
    } else if (key == "refuse_basic_auth") {
      if (!value.is_boolean())
        ok = false;
      else
        next.refuse_basic_auth = value.get<bool>();
    } else if (key == "refuse_basic_status") {
      ok = integer(next.refuse_basic_status);
    } else if (key == "userinfo_status") {
      ok = integer(next.userinfo_status);
    } else if (key == "token_delay_ms") {
      ok = integer(next.token_delay_ms);
    } else if (key == "userinfo_delay_ms") {
      ok = integer(next.userinfo_delay_ms);
    } else if (key == "userinfo_body") {
      if (value.is_null()) {
        next.userinfo_body.reset();
      } else if (value.is_string()) {
        next.userinfo_body = value.get<std::string>();
      } else {
        ok = false;
      }
    } else {
      return core::Fail("unknown control key \"" + key + "\"");
    }
    if (!ok) return core::Fail("wrong type for control key \"" + key + "\"");
  }
  behaviour = std::move(next);
  return {};
}

// Everything declared after mu is guarded by it. port is set before the thread starts and never
// written again.
struct Provider::Impl {
  explicit Impl(Options o) : options(std::move(o)), acceptor(ioc) {}

  Options options;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  Behaviour behaviour;
  struct Grant {
    std::string redirect_uri;
    nlohmann::json claims;
  };
  std::map<std::string, Grant> codes;            // unused authorization codes
  std::map<std::string, nlohmann::json> tokens;  // access token -> claims
  // Every request in arrival order, kept until /control/reset.
  std::vector<RecordedRequest> requests;

  // Checks client_id and response_type=code and requires a redirect_uri. It then stores a new code
  // bound to that redirect and to a copy of the current claims, so later /control changes don't
  // alter an issued grant.
  Reply Authorize(const std::map<std::string, std::string>& q) {
    auto get = [&](const char* k) {
      auto it = q.find(k);
      return it == q.end() ? std::string() : it->second;
    };
    if (get("client_id") != options.client_id)
      return JsonReply(400, {{"error", "unauthorized_client"}});
    if (get("response_type") != "code")
      return JsonReply(400, {{"error", "unsupported_response_type"}});
    std::string redirect = get("redirect_uri");
    if (redirect.empty()) return JsonReply(400, {{"error", "invalid_request"}});
    std::string code = RandomHex(16);
    codes[code] = Grant{redirect, behaviour.claims};
    Reply r;
    r.status = 302;
    r.content_type.clear();
    r.location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
                 "code=" + core::PercentEncode(code, false) +
                 "&state=" + core::PercentEncode(get("state"), false);
    return r;
  }

  // Client credentials come from the form unless a Basic header is present, in which case the
  // header wins. Checks run in order: credentials, then forced error, then grant_type, then code
  // with matching redirect_uri. A wrong secret therefore gets 401 even when token_error_status is
  // set.
  Reply Token(const http::request<http::string_body>& req) {
    auto form = ParseForm(req.body());
    auto get = [&](const char* k) {
      auto it = form.find(k);
      return it == form.end() ? std::string() : it->second;
    };
    std::string id = get("client_id"), secret = get("client_secret");
    std::string auth(req[http::field::authorization]);
    if (auth.rfind("Basic ", 0) == 0) {
      // The Basic header is refused before any decoding, with the configured status.
      if (behaviour.refuse_basic_auth) {
        return JsonReply(behaviour.refuse_basic_status, {{"error", "invalid_client"}});
      }
      auto decoded = core::Base64Decode(auth.substr(6));
      if (!decoded) return JsonReply(401, {{"error", "invalid_client"}});
      auto colon = decoded->find(':');
      id = core::PercentDecode(decoded->substr(0, colon), true);
      // Id and secret are percent-decoded; with no ':' in the decoded text, the secret is empty.
      secret =
          colon == std::string::npos ? "" : core::PercentDecode(decoded->substr(colon + 1), true);
    }
    Reply r;
    if (id != options.client_id || secret != options.client_secret) {
      r = JsonReply(401, {{"error", "invalid_client"}});
    } else if (behaviour.token_error_status != 0) {
      r = JsonReply(behaviour.token_error_status, {{"error", "server_error"}});
    } else if (get("grant_type") != "authorization_code") {
      r = JsonReply(400, {{"error", "unsupported_grant_type"}});
    } else {
      auto it = codes.find(get("code"));
      if (it == codes.end() || it->second.redirect_uri != get("redirect_uri")) {
        r = JsonReply(400, {{"error", "invalid_grant"}});
      } else {
        std::string token = RandomHex(24);
        tokens[token] = it->second.claims;
        // The code is erased once redeemed, so exchanging the same code again gets invalid_grant.
        codes.erase(it);
        r = JsonReply(200,
                      {{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", 3600}});
      }
    }
    // The delay applies to every outcome, errors included.
    r.delay_ms = behaviour.token_delay_ms;
    return r;
  }

  // Looks up the token after the 7-character "Bearer " prefix. The status and body overrides are
  // applied afterwards, on success and on 401 alike, so they take effect whatever the token.
  Reply UserInfo(const http::request<http::string_body>& req) {
    std::string auth(req[http::field::authorization]);
    Reply r;
    auto it = auth.rfind("Bearer ", 0) == 0 ? tokens.find(auth.substr(7)) : tokens.end();
    if (it == tokens.end()) {
      r = JsonReply(401, {{"error", "invalid_token"}});
    } else {
      r = JsonReply(200, it->second);
    }
    if (behaviour.userinfo_status != 0) r.status = behaviour.userinfo_status;
    if (behaviour.userinfo_body) r.body = *behaviour.userinfo_body;
    r.delay_ms = behaviour.userinfo_delay_ms;
    return r;
  }

  // The request is logged before routing, so even unknown paths appear in /requests. Only the path
  // part is matched, and the method must fit: GET /token gets 404.
  Reply Handle(const http::request<http::string_body>& req) {
    std::lock_guard lock(mu);
    std::string target(req.target());
    requests.push_back(RecordedRequest{std::string(req.method_string()), target,
                                       std::string(req[http::field::authorization]),
                                       std::string(req[http::field::content_type]), req.body()});
    auto q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    bool get = req.method() == http::verb::get, post = req.method() == http::verb::post;
    if (path == "/authorize" && get) return Authorize(ParseForm(query));
    if (path == "/token" && post) return Token(req);
    if (path == "/userinfo" && (get || post)) return UserInfo(req);
    if (path == "/control" && post) {
      auto body = nlohmann::json::parse(req.body(), nullptr, false);
      // A body that isn't JSON parses to a discarded value, which is not an object, so it also
      // gets a 400.
      if (auto ok = ApplyControl(body, behaviour); !ok) {
        return JsonReply(400, {{"error", ok.error().Message()}});
      }
      return JsonReply(200, BehaviourJson(behaviour));
    }
    if (path == "/control/reset" && post) {
      // Reset empties the request log too, but keeps the issued codes and tokens.
      behaviour = Behaviour{};
      requests.clear();
      return JsonReply(200, BehaviourJson(behaviour));
    }
    if (path == "/requests" && get) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& r : requests) {
        list.push_back({{"method", r.method},
                        {"target", r.target},
                        {"authorization", r.authorization},
                        {"content_type", r.content_type},
                        {"body", r.body}});
      }
      return JsonReply(200, list);
    }
    return JsonReply(404, {{"error", "not_found"}});
  }

  // One coroutine per connection, serving requests one after another over a shared buffer, so
  // keep-alive connections work. A read error or a closed connection ends the loop. The delay is a
  // timer, so the thread keeps serving other connections meanwhile.
  asio::awaitable<void> Session(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      http::request<http::string_body> req;
      co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      Reply reply = Handle(req);
      if (reply.delay_ms > 0) {
        asio::steady_timer timer(socket.get_executor());
        timer.expires_after(std::chrono::milliseconds(reply.delay_ms));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // The status is cast straight from the int, so any code set through /control goes out
      // unchanged.
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
      if (!reply.location.empty()) res.set(http::field::location, reply.location);
      res.set(http::field::cache_control, "no-store");
      res.body() = std::move(reply.body);
      // Follows the client's keep-alive choice; prepare_payload then sets the body length header.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Loops until an accept fails with the acceptor closed. Other accept errors are skipped and
  // accepting continues.
  asio::awaitable<void> Accept() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      // Sessions are detached and run on the same io_context, so stopping it ends them all.
      asio::co_spawn(ioc, Session(std::move(socket)), asio::detached);
    }
  }
};

// Binding happens before the thread starts, so a bad host or a busy port is returned to the
// caller. Port 0 gets a free port, read back from local_endpoint. reuse_address allows the port to
// be bound again soon after an earlier listener closes.
core::Result<std::unique_ptr<Provider>> Provider::Start(Options options) {
  auto impl = std::make_unique<Impl>(options);
  beast::error_code ec;
  auto address = asio::ip::make_address(options.host, ec);
  if (ec) return core::Fail("fake-oidc: bad host " + options.host + ": " + ec.message());
  tcp::endpoint endpoint(address, options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Fail("fake-oidc: listen on " + options.host + ": " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->ioc, impl->Accept(), asio::detached);
  Impl* raw = impl.get();
  // The thread captures the raw Impl pointer. It stays valid because Provider owns impl_, and Stop
  // joins the thread before the destructor ends.
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<Provider>(new Provider(std::move(options), std::move(impl)));
}

Provider::Provider(Options options, std::unique_ptr<Impl> impl)
    : options_(std::move(options)), impl_(std::move(impl)) {}

Provider::~Provider() { Stop(); }

// Stopping the io_context abandons pending accepts, reads and timers. After the join the thread is
// no longer joinable, so later calls return at once.
void Provider::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->ioc.stop();
  impl_->thread.join();
}

// Uses the host exactly as given in the options, together with the port actually bound.
std::string Provider::BaseURL() const {
  return "http://" + options_.host + ":" + std::to_string(impl_->port);
}

std::uint16_t Provider::Port() const { return impl_->port; }

// Takes the same lock as Handle, so a change lands between requests, never during one.
void Provider::SetBehaviour(Behaviour behaviour) {
  std::lock_guard lock(impl_->mu);
  impl_->behaviour = std::move(behaviour);
}

Behaviour Provider::GetBehaviour() const {
  std::lock_guard lock(impl_->mu);
  return impl_->behaviour;
}

std::vector<RecordedRequest> Provider::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace velkor::fakeoidc
