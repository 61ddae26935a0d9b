/*
 * Checks the same-origin rule in two ways. A table of header combinations goes straight to
 * IsCrossOriginWrite. A running server with the middleware must refuse a foreign write with the
 * default 403 JSON body before the route's handler runs, yet let an own-origin write through.
 */
#include "internal/pkg/httpx/same_origin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/httpx/context.hpp"
#include "internal/pkg/httpx/server.hpp"
#include "internal/pkg/httpx/test_client.hpp"
#include "internal/pkg/httpx/test_server.hpp"

namespace velkor::httpx {
namespace {

// One table row: the method, the host (used both as request.host and as the Host header) and extra
// headers, with refused as the expected result of IsCrossOriginWrite.
struct OriginCase {
  std::string name;
  std::string method;
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;
  bool refused;
};

TEST(SameOrigin, RefusesWritesFromAnotherSiteOrOrigin) {
  const std::vector<OriginCase> cases = {
      // What the browser says of the request's site decides.
      {"cross-site POST", "POST", "app.box", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-site DELETE (a sibling app)",
       "DELETE",
       "app.box",
       {{"Sec-Fetch-Site", "same-site"}},
       true},
      {"same-site PUT", "PUT", "app.box", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"cross-site PATCH", "PATCH", "app.box", {{"Sec-Fetch-Site", "Cross-Site"}}, true},
      {"same-origin POST", "POST", "app.box", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"user-typed POST", "POST", "app.box", {{"Sec-Fetch-Site", "none"}}, false},
      {"same-origin wins over a foreign Origin",
       "POST",
       "app.box",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://evil.example"}},
       false},
      {"cross-site wins over the own Origin",
       "POST",
       "app.box",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://app.box"}},
       true},
      // Reads are never refused.
      {"cross-site GET", "GET", "app.box", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"cross-site HEAD", "HEAD", "app.box", {{"Origin", "https://evil.example"}}, false},
      {"cross-site OPTIONS", "OPTIONS", "app.box", {{"Sec-Fetch-Site", "cross-site"}}, false},
      // Neither header: not sent from a page.
      {"plain POST", "POST", "app.box", {}, false},
      {"plain DELETE", "DELETE", "", {}, false},
      // Without Sec-Fetch-Site (or with a value it does not define), the Origin decides.
      {"own origin", "POST", "app.box", {{"Origin", "http://app.box"}}, false},
      {"own origin, port written out", "POST", "app.box", {{"Origin", "http://app.box:80"}}, false},
      {"own origin, Host with the default port",
       "POST",
       "app.box:80",
       {{"Origin", "http://app.box"}},
       false},
      {"own origin in capitals",
       "POST",
       "App.Box:8080",
       {{"Origin", "HTTP://APP.BOX:8080"}},
       false},
      {"own origin, unknown Sec-Fetch-Site",
       "POST",
       "app.box",
       {{"Sec-Fetch-Site", "elsewhere"}, {"Origin", "http://app.box"}},
       false},
      {"other host", "POST", "app.box", {{"Origin", "http://evil.example"}}, true},
      {"sibling host", "PUT", "app.box", {{"Origin", "http://other.app.box"}}, true},
      {"other port", "POST", "127.0.0.1:8080", {{"Origin", "http://127.0.0.1:9090"}}, true},
      {"other scheme", "POST", "app.box", {{"Origin", "https://app.box"}}, true},
      {"other origin, unknown Sec-Fetch-Site",
       "DELETE",
       "app.box",
       {{"Sec-Fetch-Site", "elsewhere"}, {"Origin", "http://evil.example"}},
       true},
      {"opaque origin", "POST", "app.box", {{"Origin", "null"}}, true},
      {"empty origin", "POST", "app.box", {{"Origin", ""}}, true},
      {"origin with a path", "POST", "app.box", {{"Origin", "http://app.box/x"}}, true},
      {"origin with a bad port",
       "POST",
       "app.box:99999",
       {{"Origin", "http://app.box:99999"}},
       true},
      {"no Host to compare with", "POST", "", {{"Origin", "http://app.box"}}, true},
      {"IPv6 own origin", "POST", "[::1]:8080", {{"Origin", "http://[::1]:8080"}}, false},
      {"IPv6 other port", "POST", "[::1]:8080", {{"Origin", "http://[::1]:8081"}}, true},
      // A proxy in front that speaks HTTPS says so.
      {"HTTPS proxy, own origin",
       "POST",
       "app.box",
       {{"X-Forwarded-Proto", "https"}, {"Origin", "https://app.box"}},
       false},
      {"HTTPS proxy, list of schemes",
       "POST",
       "app.box",
       {{"X-Forwarded-Proto", " HTTPS , http"}, {"Origin", "https://app.box:443"}},
       false},
      {"HTTPS proxy, plain-HTTP origin",
       "POST",
       "app.box",
       {{"X-Forwarded-Proto", "https"}, {"Origin", "http://app.box"}},
       true},
      {"HTTPS proxy, other host",
       "POST",
       "app.box",
       {{"X-Forwarded-Proto", "https"}, {"Origin", "https://other.box"}},
       true},
  };
  for (const auto& c : cases) {
    // Labels any failing expectation with the row's name, since one loop checks every case.
    SCOPED_TRACE(c.name);
    Request request;
    request.method = c.method;
    request.host = c.host;
    // IsCrossOriginWrite reads request.host, not the header; the header is mirrored so both carry
    // the same value.
    request.headers.Set("Host", c.host);
    for (const auto& [name, value] : c.headers) request.headers.Add(name, value);
    // The expectation is the boolean decision alone; the HTTP reply is checked in the next test.
    EXPECT_EQ(IsCrossOriginWrite(request), c.refused);
  }
}

TEST(SameOrigin, ARefusedWriteGets403BeforeTheHandlerRuns) {
  // Atomic because the handler runs on a worker thread while the test thread reads the count.
  std::atomic<int> ran = 0;
  testing::Running s;
  // Installed before Start, as route set-up must precede listening; as global middleware it wraps
  // this route too.
  s.server->Use(SameOrigin());
  s.server->POST("/w", [&ran](Context& c) {
    ++ran;
    return c.String(200, "written");
  });
  s.Start();

  testing::TestClient client(s.Port());
  // No Sec-Fetch-Site is sent, so the Origin decides: evil.example differs from the own host
  // 127.0.0.1.
  auto refused = client.Do("POST", "/w", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  // The body and Content-Type are what Server::DefaultErrorHandler writes for the framework 403
  // error.
  EXPECT_EQ(refused.body, "{\"message\":\"Forbidden\"}\n");
  EXPECT_EQ(refused.headers.Get("Content-Type"), "application/json");
  // Zero shows the refusal came before the handler, not after it ran.
  EXPECT_EQ(ran.load(), 0);

  // The test client sends "Host: 127.0.0.1".
  auto own = client.Do("POST", "/w", {{"Origin", "http://127.0.0.1"}});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "written");
  // One run in all: the accepted write, with the refused one never reaching the handler.
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace velkor::httpx
