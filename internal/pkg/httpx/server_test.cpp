/*
 * Exercises the httpx server end to end over loopback sockets. Each test registers routes and
 * middleware on a Running fixture, calls Start, and checks real replies read with Fetch or a
 * TestClient. Tracer records the middleware a request passed in a "Trace" reply header, and
 * ExpectTraces checks that header. The cases cover routing, parameters, group middleware, reply
 * encoding and HEAD, JSON binding, size limits, cookies and the stock Recover, RequestID and
 * AccessLog middleware. They also cover I/O-thread versus worker scheduling, and listening and
 * shutdown.
 */
#include "internal/pkg/httpx/server.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "internal/pkg/core/time.hpp"
#include "internal/pkg/httpx/httpx.hpp"
#include "internal/pkg/httpx/test_client.hpp"
#include "internal/pkg/httpx/test_server.hpp"

namespace velkor::httpx {
namespace {

using testing::Captured;
using testing::Fetch;
using ::testing::HasSubstr;
using testing::Running;
using testing::TestClient;
using testing::Text;

// Adds its name to the "Trace" reply header before running the rest.
Middleware Tracer(std::string name) {
  // Each wrapping captures its own copy of name, so one Tracer can wrap many handlers; the header
  // is rewritten before next runs, so outer middleware names land first.
  return [name](Handler next) -> Handler {
    return [name, next](Context& c) {
      std::string trace = c.ResponseHeaders().Get("Trace");
      // An empty header starts the list; otherwise the name is appended after a comma, e.g.
      // "global1" and then "global2" gives "global1,global2".
      c.ResponseHeaders().Set("Trace", trace.empty() ? name : trace + "," + name);
      // Returning next's result unchanged lets a handler's error reach the error handler as if no
      // tracer were there.
      return next(c);
    };
  };
}

// A request, the status it gets and the middleware it passed (the "Trace"
// reply header that Tracer writes).
struct TraceCase {
  std::string method, target;
  int status;
  std::string trace;
};

// Checks the cases in turn against one server; for 404 cases it also pins the JSON body, which is
// the not-found reply's text.
void ExpectTraces(int port, const std::vector<TraceCase>& cases) {
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure with the request, since all cases share one loop.
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = Fetch(port, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("Trace"), c.trace);
    if (c.status == 404) {
      EXPECT_EQ(res.body, "{\"message\":\"Not Found\"}\n");
    }
  }
}

// The static "/api/apps/special" wins over ":appId" for that segment, and parameters arrive
// percent-decoded, so "a%20b" reaches the handler as "a b".
TEST(Router, PicksTheMostSpecificRouteAndDecodesParameters) {
  Running s;
  s.server->GET("/api/apps", Text("list"));
  s.server->POST("/api/apps/:appId/resume",
                 [](Context& c) { return c.String(200, "resume " + c.Param("appId")); });
  s.server->GET("/api/apps/special", Text("special"));
  s.server->GET("/api/apps/:appId",
                [](Context& c) { return c.String(200, "app " + c.Param("appId")); });
  s.server->GET("/files/*", [](Context& c) { return c.String(200, "file " + c.Param("*")); });
  s.server->GET("/", Text("root"));
  s.Start();

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/apps", 200, "list"},
      {"GET", "/api/apps/special", 200, "special"},
      {"GET", "/api/apps/a%20b", 200, "app a b"},
      {"POST", "/api/apps/cloud.app/resume", 200, "resume cloud.app"},
      {"GET", "/files/css/x.css", 200, "file css/x.css"},
      {"GET", "/files/", 200, "file "},
      {"GET", "/", 200, "root"},
      {"GET", "/api/apps/x/resume", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"DELETE", "/api/apps", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"GET", "/nowhere", 404, "{\"message\":\"Not Found\"}\n"},
      {"GET", "/api/apps/", 200, "app "},
      {"POST", "/api/apps//resume", 200, "resume "},
      {"GET", "/files", 404, "{\"message\":\"Not Found\"}\n"},
  };
  // Every case goes to the same server, so earlier requests cannot change later routing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = Fetch(s.Port(), c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(Router, AnEmptySegmentIsAParameterAfterStaticSegmentsAndBeforeTheWildcard) {
  Running s;
  // echo reports which route ran plus its ":x" and "*" values, so an empty capture shows as "[]".
  auto echo = [](std::string name) {
    return [name](Context& c) {
      return c.String(200, name + " [" + c.Param("x") + "] [" + c.Param("*") + "]");
    };
  };
  s.server->GET("/a/:x/b", echo("param"));
  // An empty static segment registered at the same spot as the ":x" parameter above.
  s.server->GET("/a//b", echo("static"));
  s.server->GET("/c/:x", echo("param"));
  // The wildcard sits beside a parameter with no route below it.
  s.server->GET("/c/*", echo("any"));
  s.server->GET("/d/:x/e", echo("param"));
  s.server->GET("/d/*", echo("any"));
  s.Start();

  struct Case {
    std::string target, body;
  } cases[] = {
      {"/a//b", "static [] []"},                             // a static empty segment wins
      {"/a/q/b", "param [q] []"},   {"/c/", "param [] []"},  // empty parameter at the end
      {"/c//d", "any [] [/d]"},      // no route below the parameter: the wildcard
      {"/d//e", "param [] []"},      // empty parameter in the middle
      {"/d//f", "any [] [/f]"},      // the parameter backtracks to the wildcard
      {"/d/%2F/e", "param [/] []"},  // an escaped slash stays in its segment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Fetch(s.Port(), "GET", c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
  }
}

// The handler joins the first "a", "b", whether "flag" is present and how many "a" values there
// are.
TEST(Router, QueryParameters) {
  Running s;
  s.server->GET("/q", [](Context& c) {
    return c.String(200, c.QueryParam("a") + "|" + c.QueryParam("b") + "|" +
                             (c.HasQueryParam("flag") ? "flag" : "-") + "|" +
                             std::to_string(c.QueryParams("a").size()));
  });
  s.Start();
  // "+" decodes to a space and "%26" to "&"; QueryParam gives the first of the two "a" values,
  // QueryParams gives both, and a bare "flag" with no "=" counts as present.
  EXPECT_EQ(Fetch(s.Port(), "GET", "/q?a=1+2&b=%26x&flag&a=3").body, "1 2|&x|flag|2");
  // With no query string every lookup is empty, HasQueryParam is false and the "a" list has no
  // entries.
  EXPECT_EQ(Fetch(s.Port(), "GET", "/q").body, "||-|0");
}

// The traces show the nesting: server middleware, then group middleware, then middleware given to
// a nested MakeGroup or a route, each in the order added.
TEST(Groups, MiddlewareRunsOuterToInnerAndTheCatchAllAnswers404) {
  Running s;
  s.server->Use(Tracer("global1"));
  s.server->Use(Tracer("global2"));
  // An empty prefix gives the group the server's own paths, so the catch-alls below sit at the
  // root.
  Group& pages = s.server->MakeGroup("");
  pages.Use(Tracer("group"));
  pages.GET("/", Text("root"), {Tracer("route")});
  Group& api = pages.MakeGroup("/api", {Tracer("api")});
  api.GET("/apps", Text("apps"));
  // The two catch-alls take the bare prefix and everything below it for any method, so no request
  // here gets the server's 405.
  pages.Any("", NotFoundHandler());
  pages.Any("/*", NotFoundHandler());
  // "/open" is registered on the server itself, so its trace skips the group's middleware.
  s.server->GET("/open", Text("open"));
  s.Start();

  ExpectTraces(s.Port(), {
                             {"GET", "/", 200, "global1,global2,group,route"},
                             {"GET", "/api/apps", 200, "global1,global2,group,api"},
                             {"GET", "/open", 200, "global1,global2"},
                             // Every path and method that no route takes reaches the group's
                             // catch-all through the group middleware: 404, never 405.
                             {"DELETE", "/api/apps", 404, "global1,global2,group"},
                             {"PATCH", "/", 404, "global1,global2,group"},
                             {"GET", "/nowhere/deep", 404, "global1,global2,group"},
                             {"PROPFIND", "/open", 404, "global1,global2,group"},
                             {"BREW", "/x", 404, "global1,global2,group"},
                         });
}

// group.Use wraps only the routes the group registers; it does not make the group answer paths
// under its prefix.
TEST(Groups, GroupMiddlewareAddsNoRoutes) {
  Running s;
  s.server->Use(Tracer("global"));
  Group& group = s.server->MakeGroup("/g");
  group.Use(Tracer("group"));
  group.GET("/a", Text("a"));
  s.Start();
  ExpectTraces(s.Port(), {
                             {"GET", "/g/a", 200, "global,group"},
                             // Without a catch-all of its own, what the group does not
                             // take is the server's own reply, past the global chain only.
                             {"GET", "/g/b", 404, "global"},
                             {"GET", "/g", 404, "global"},
                             {"POST", "/g/a", 405, "global"},
                         });
}

// The expected Content-Length of 12 is the byte count of "<p>hello</p>", reported although no body
// is sent.
TEST(Replies, HeadGetsStatusAndHeadersWithoutBody) {
  Running s;
  Group& g = s.server->MakeGroup("");
  // A middleware that hands back next unchanged puts the HEAD route behind a group chain.
  g.Use([](Handler next) { return next; });
  g.HEAD("/page", [](Context& c) { return c.HTML(200, "<p>hello</p>"); });
  s.Start();

  TestClient client(s.Port());
  auto res = client.Do("HEAD", "/page");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.headers.Get("Content-Length"), "12");
  // The server's own 404 is also sent without its body on HEAD.
  auto missing = client.Do("HEAD", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  // The connection is still in step: a GET after the HEADs is read whole.
  auto after = client.Do("GET", "/nowhere");
  EXPECT_EQ(after.body, "{\"message\":\"Not Found\"}\n");
}

// A GET route answers HEAD with the same status and headers but no body, unless a HEAD route of
// its own exists.
TEST(Replies, GetRoutesAnswerHeadAsTheyAnswerGetWithoutTheBody) {
  Running s;
  auto page = [](Context& c) {
    c.ResponseHeaders().Set("X-Route", "page");
    return c.HTML(200, "<p>hello</p>");
  };
  s.server->GET("/page", page);
  // A route registered with GETInline also answers HEAD.
  s.server->GETInline("/inline", Text("inline"));
  s.server->GET("/files/*", [](Context& c) { return c.String(200, "file " + c.Param("*")); });
  s.server->GET("/missing", [](Context&) -> core::Result<void> {
    return core::Fail(NewHTTPError(404, "Page not found"));
  });
  s.server->GET("/own", Text("get"));
  // A HEAD route registered on the same path as a GET route.
  s.server->HEAD("/own", [](Context& c) {
    c.ResponseHeaders().Set("X-Route", "head");
    return c.NoContent(204);
  });
  s.server->POST("/post-only", Text("posted"));
  Group& pages = s.server->MakeGroup("/g");
  pages.GET("/known", Text("known"));
  pages.Any("/*", NotFoundHandler());  // the catch-all answers whatever no route takes
  s.Start();

  TestClient client(s.Port());
  // For each target the HEAD reply must match the GET reply in status, Content-Type and X-Route,
  // with Content-Length equal to the GET body's byte count.
  for (std::string target : {"/page", "/inline", "/files/a/b.css", "/g/known"}) {
    SCOPED_TRACE(target);
    auto get = client.Do("GET", target);
    auto head = client.Do("HEAD", target);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.headers.Get("Content-Type"), get.headers.Get("Content-Type"));
    EXPECT_EQ(head.headers.Get("X-Route"), get.headers.Get("X-Route"));
  }
  // A route's error: the error handler gives HEAD the status alone.
  auto missing = client.Do("HEAD", "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  // A HEAD route of its own comes first; what has no GET route is not taken.
  auto own = client.Do("HEAD", "/own");
  EXPECT_EQ(own.status, 204);
  EXPECT_EQ(own.headers.Get("X-Route"), "head");
  // "/post-only" has no GET route, so HEAD answers 405 there like any other method not registered.
  EXPECT_EQ(client.Do("HEAD", "/post-only").status, 405);
  EXPECT_EQ(client.Do("HEAD", "/nowhere").status, 404);
  // Under "/g" the group's catch-all answers the HEAD, and its 404 body is stripped too.
  auto caught = client.Do("HEAD", "/g/unknown");
  EXPECT_EQ(caught.status, 404);
  EXPECT_EQ(caught.body, "");
  // The connection is still in step after the bodiless replies.
  EXPECT_EQ(client.Do("GET", "/page").body, "<p>hello</p>");
}

TEST(Replies, JSONEscapesMarkupCharactersAndIndentsOnPretty) {
  Running s;
  // ordered_json keeps insertion order, which is why "z" comes before "a" in the expected text.
  s.server->GET("/j", [](Context& c) {
    nlohmann::ordered_json v = {
        {"z", "<a href=\"x\">&</a>"}, {"a", {1, 2}}, {"e", nlohmann::json::object()}};
    return c.JSON(200, v);
  });
  s.Start();
  auto plain = Fetch(s.Port(), "GET", "/j");
  EXPECT_EQ(plain.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(
      plain.body,
      "{\"z\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"a\":[1,2],\"e\":{}}\n");
  // A "pretty" query parameter switches to two-space indentation, with arrays one element per
  // line.
  auto pretty = Fetch(s.Port(), "GET", "/j?pretty");
  EXPECT_EQ(
      pretty.body,
      "{\n  \"z\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\n  \"a\": [\n    1,\n"
      "    2\n  ],\n  \"e\": {}\n}\n");
  // "pretty=0" still indents: the parameter's presence decides, not its value.
  EXPECT_EQ(Fetch(s.Port(), "GET", "/j?pretty=0").body, pretty.body);
}

TEST(Replies, AReplyLargerThanTheSocketBufferArrivesWholeAndInOrder) {
  Running s;
  // 4 MiB, i.e. 4,194,304 bytes of 'b'.
  std::string big(4 * 1024 * 1024, 'b');
  // big is captured by reference and lives in the test's frame until the replies are read.
  s.server->GET("/big", [&](Context& c) { return c.Blob(200, "application/octet-stream", big); });
  s.server->GET("/small", Text("small"));
  s.Start();
  TestClient client(s.Port());
  // Two requests in one write: the replies come back in order.
  std::string both = "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n";
  auto first = client.SendRaw(both);
  EXPECT_EQ(first.body.size(), big.size());
  EXPECT_EQ(first.body, big);
  EXPECT_EQ(client.Read().body, "small");
}

// A kept body goes out after the reply's own bytes, whole and unchanged,
// however many replies share it; HEAD counts both parts.
TEST(Replies, ASharedBodyFollowsTheOwnBytesAndStaysAsItIs) {
  Running s;
  // 300 KiB plus "end" is 307,203 bytes, held by shared pointer and used by every reply.
  auto kept = std::make_shared<const std::string>(std::string(300 * 1024, 'k') + "end");
  s.server->GET("/kept", [&](Context& c) { return c.JSONBlob(200, kept); });
  s.server->GET("/parts", [&](Context& c) {
    // The handler fills the Response directly: its own bytes in body and the kept string in
    // shared_body, then Commit, and it returns success.
    Response& r = c.MutableResponse();
    r.body = "start-";
    r.shared_body = kept;
    c.Commit();
    return core::Result<void>{};
  });
  s.Start();
  TestClient client(s.Port());
  for (int round = 0; round < 2; ++round) {
    auto whole = client.Do("GET", "/kept");
    EXPECT_EQ(whole.body, *kept);
    EXPECT_EQ(whole.headers.Get("Content-Type"), "application/json");
    auto parts = client.Do("GET", "/parts");
    EXPECT_EQ(parts.body, "start-" + *kept);
    auto head = client.Do("HEAD", "/parts");
    EXPECT_EQ(head.body, "");
    // "start-" is 6 bytes, so HEAD reports 6 + 307,203 = 307,209.
    EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(6 + kept->size()));
  }
  // Four replies over two rounds used the kept string, and it still has its original size.
  EXPECT_EQ(kept->size(), 300u * 1024u + 3u);
}

// The CR LF in X-Bad would start a Set-Cookie line; the whole field is dropped rather than cut
// short, and other fields stay.
TEST(Replies, HeaderFieldsWithLineBreaksAreDropped) {
  Running s;
  s.server->GET("/h", [](Context& c) {
    c.ResponseHeaders().Set("X-Bad", "a\r\nSet-Cookie: evil=1");
    c.ResponseHeaders().Set("X-Good", "fine");
    return c.String(200, "ok");
  });
  s.Start();
  auto res = Fetch(s.Port(), "GET", "/h");
  EXPECT_EQ(res.body, "ok");
  EXPECT_FALSE(res.headers.Has("X-Bad"));
  EXPECT_FALSE(res.headers.Has("Set-Cookie"));
  EXPECT_EQ(res.headers.Get("X-Good"), "fine");
}

TEST(Replies, HeaderFieldsWithControlBytesAreDropped) {
  struct Case {
    std::string name;
    std::string value;
    bool kept;
  };
  // Bytes below 0x20 other than tab, and DEL, drop the field; tab, space, UTF-8 bytes above 0x7F
  // and printable ASCII keep it unchanged. The NUL case is built with an explicit length so the
  // string holds the NUL.
  const std::vector<Case> cases = {
      {"X-Nul", std::string("a\0b", 3), false},
      {"X-Soh", "\x01user", false},
      {"X-Bs", "a\bb", false},
      {"X-Vt", "a\vb", false},
      {"X-Esc", "\x1b[31m", false},
      {"X-Us", "a\x1f", false},
      {"X-Del", "a\x7f", false},
      {"X-Lf", "a\nb", false},
      {"X-Tab", "a\tb", true},
      {"X-Space", "a b", true},
      {"X-Utf8", "caf\xc3\xa9", true},
      {"X-Visible", "!~", true},
  };
  Running s;
  // cases is declared before s, so it outlives the server whose handler captures it by reference.
  s.server->GET("/h", [&cases](Context& c) {
    for (const auto& cs : cases) c.ResponseHeaders().Set(cs.name, cs.value);
    return c.String(200, "ok");
  });
  s.Start();
  auto res = Fetch(s.Port(), "GET", "/h");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(res.headers.Has(cs.name), cs.kept);
    if (cs.kept) {
      EXPECT_EQ(res.headers.Get(cs.name), cs.value);
    }
  }
}

// The redirect reply carries the Location header but neither a body nor a Content-Type.
TEST(Replies, RedirectCarriesOnlyTheLocation) {
  Running s;
  s.server->GET("/go", [](Context& c) { return c.Redirect(302, "/login?error=x"); });
  s.Start();
  auto res = Fetch(s.Port(), "GET", "/go");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.headers.Get("Location"), "/login?error=x");
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(res.headers.Has("Content-Type"));
}

TEST(Binder, JSONBodiesOnly) {
  Running s;
  s.server->POST("/bind", [](Context& c) -> core::Result<void> {
    // A failed BindJSON returns its error through core::Fail, so the status and message come from
    // the error handler.
    auto doc = c.BindJSON();
    if (!doc) return core::Fail(doc.error());
    return c.JSON(200, nlohmann::json{{"got", *doc}});
  });
  s.Start();

  // An empty body with no Content-Type binds as {}, but a body with no Content-Type is 415; a
  // charset parameter is accepted, and both trailing text and 1e400, beyond double range, are
  // syntax errors.
  struct Case {
    std::string name, content_type, body;
    int status;
    std::string reply;  // a prefix of the reply body
  } cases[] = {
      {"json", "application/json", "{\"a\":1}", 200, "{\"got\":{\"a\":1}}"},
      {"json with charset", "application/json; charset=utf-8", "[1]", 200, "{\"got\":[1]}"},
      {"no body", "", "", 200, "{\"got\":{}}"},
      {"malformed", "application/json", "{\"a\":", 400, "{\"message\":\"Syntax error: offset="},
      {"trailing garbage", "application/json", "{} x", 400, "{\"message\":\"Syntax error"},
      {"number beyond double range", "application/json", "{\"other\":1e400}", 400,
       "{\"message\":\"Syntax error"},
      {"form", "application/x-www-form-urlencoded", "a=1", 415,
       "{\"message\":\"Unsupported Media Type\"}"},
      {"xml", "application/xml", "<a/>", 415, "{\"message\":\"Unsupported Media Type\"}"},
      {"no content type", "", "{}", 415, "{\"message\":\"Unsupported Media Type\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty content_type sends no Content-Type header at all.
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    auto res = Fetch(s.Port(), "POST", "/bind", headers, c.body);
    EXPECT_EQ(res.status, c.status);
    // Only the start of the reply is compared, since the syntax-error message goes on with
    // details.
    EXPECT_THAT(res.body, ::testing::StartsWith(c.reply));
  }
}

TEST(Limits, BodyOverOneMebibyteIs413AndTheHeaderIsLimited) {
  Running s;
  s.server->POST("/bind",
                 [](Context& c) { return c.String(200, std::to_string(c.Req().body.size())); });
  s.Start();

  // Exactly 1,048,576 bytes are accepted and echoed as a count; one more byte gives 413.
  std::string exactly(1024 * 1024, 'x');
  EXPECT_EQ(Fetch(s.Port(), "POST", "/bind", {{"Content-Type", "application/json"}}, exactly).body,
            "1048576");
  auto big =
      Fetch(s.Port(), "POST", "/bind", {{"Content-Type", "application/json"}}, exactly + "x");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "{\"message\":\"Request Entity Too Large\"}\n");

  // The same with a chunked body that grows past the limit as it arrives.
  TestClient chunked(s.Port());
  // Each chunk is 524,288 bytes, written "80000" in hex; three make 1.5 MiB, so the limit is
  // crossed as chunks arrive, with no Content-Length to check in advance.
  std::string chunk(512 * 1024, 'y');
  char size[16];
  std::snprintf(size, sizeof size, "%zx", chunk.size());
  std::string wire = "POST /bind HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) wire += std::string(size) + "\r\n" + chunk + "\r\n";
  wire += "0\r\n\r\n";
  EXPECT_EQ(chunked.SendRaw(wire).status, 413);

  // A single 17 KiB field is more than the 16 KiB head limit that the next test measures, so the
  // reply is 431.
  auto huge_header = Fetch(s.Port(), "GET", "/x", {{"X-Big", std::string(17 * 1024, 'h')}});
  EXPECT_EQ(huge_header.status, 431);
}

// Three ways to pad a request head: one large field, many 11-byte fields, or a long target.
enum class HeadShape { kOneBigField, kManySmallFields, kLongTarget };

// A GET whose head (request line, fields, line breaks, the empty line) is
// exactly `bytes` long, made up to that size as `shape` says.
std::string HeadOf(HeadShape shape, std::size_t bytes) {
  // line_end is 20 bytes: " HTTP/1.1", CRLF, "Host: x", CRLF.
  const std::string line_end = " HTTP/1.1\r\nHost: x\r\n";
  if (shape == HeadShape::kLongTarget) {
    // For 16,384 bytes fixed is 4 + 1 + 20 + 2 = 27, so the target holds 16,357 'a's after the
    // slash.
    std::size_t fixed = 4 + 1 + line_end.size() + 2;  // "GET ", "/", the rest
    return "GET /" + std::string(bytes - fixed, 'a') + line_end + "\r\n";
  }
  std::string head = "GET /x" + line_end;
  // "GET /x" plus line_end is 26 bytes; 2 more are kept for the closing empty line, so 16,384
  // leaves rest = 16,356 for fields.
  std::size_t rest = bytes - head.size() - 2;
  if (shape == HeadShape::kManySmallFields) {
    // Fields are added while at least 22 bytes remain, so the final Z line gets 11 to 21 bytes;
    // for 16,384 that is 1,485 fields, leaving rest = 21.
    for (int i = 0; rest >= 22; ++i) {
      head += fmt::format("X{:05}: v\r\n", i);  // 11 bytes
      rest -= 11;
    }
  }
  // The Z line is "Z: ", rest − 5 letters and its CRLF, exactly rest bytes, then the empty line's
  // CRLF; with rest = 21 it holds 16 'z's.
  return head + "Z: " + std::string(rest - 5, 'z') + "\r\n\r\n";
}

TEST(Limits, TheHeaderLimitCountsTheWholeHead) {
  Running s;
  // One catch-all route, so any head under the limit gets "ok" whatever its target.
  s.server->Any("/*", Text("ok"));
  s.Start();
  struct Case {
    std::string name;
    HeadShape shape;
    std::size_t bytes;
    bool in_pieces;  // sent a kibibyte at a time
    int status;
  } cases[] = {
      {"one big field, at the limit", HeadShape::kOneBigField, 16384, false, 200},
      {"one big field, a byte over", HeadShape::kOneBigField, 16385, false, 431},
      {"many small fields, at the limit", HeadShape::kManySmallFields, 16384, false, 200},
      {"many small fields, a byte over", HeadShape::kManySmallFields, 16385, false, 431},
      {"many small fields, 20,472 bytes", HeadShape::kManySmallFields, 20472, false, 431},
      {"many small fields in pieces, at the limit", HeadShape::kManySmallFields, 16384, true, 200},
      {"many small fields in pieces, a byte over", HeadShape::kManySmallFields, 16385, true, 431},
      {"a mebibyte of small fields", HeadShape::kManySmallFields, 1024 * 1024, false, 431},
      {"a long target, at the limit", HeadShape::kLongTarget, 16384, false, 200},
      {"a long target, a byte over", HeadShape::kLongTarget, 16385, false, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = HeadOf(c.shape, c.bytes);
    // The ASSERT checks HeadOf's arithmetic before the case relies on the size.
    ASSERT_EQ(head.size(), c.bytes);
    // A new client per case keeps each head on its own connection.
    TestClient client(s.Port());
    if (c.in_pieces) {
      // Slices of 1 KiB sent 2 ms apart make the server count the head across separate reads.
      for (std::size_t at = 0; at < head.size(); at += 1024) {
        client.Send(head.substr(at, 1024));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else {
      client.Send(head);
    }
    auto res = client.Read();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body,
              c.status == 200 ? "ok" : "{\"message\":\"Request Header Fields Too Large\"}\n");
  }
}

TEST(Limits, AnExpect100ContinueBodyIsRead) {
  Running s;
  s.server->POST("/bind", [](Context& c) { return c.String(200, c.Req().body); });
  s.Start();
  TestClient client(s.Port());
  std::string wire =
      "POST /bind HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  // With only the head sent, SendRaw returns the interim 100 reply; the 2 body bytes then yield
  // the final reply echoing them.
  auto interim = client.SendRaw(wire);
  EXPECT_EQ(interim.status, 100);
  EXPECT_EQ(client.SendRaw("ok").body, "ok");
}

TEST(Cookies, ReadsRequestCookiesAndSerialisesTheAttributes) {
  Running s;
  s.server->GET("/c", [](Context& c) {
    // Attributes are written as Path, Max-Age, HttpOnly, Secure and then SameSite; a max_age of 0
    // is written as Max-Age=0, while an unset path or max_age is left out.
    c.SetCookie(
        {.name = "oidc_state", .value = "abc", .path = "/", .max_age = 300, .http_only = true});
    c.SetCookie({.name = "user_id", .value = "", .path = "/", .max_age = 0});
    c.SetCookie({.name = "s", .value = "v", .secure = true, .same_site = SameSite::kLax});
    return c.String(200, c.Cookie("user_id").value_or("<none>") + "|" +
                             c.Cookie("user_role").value_or("<none>") + "|" +
                             c.Cookie("missing").value_or("<none>"));
  });
  s.Start();
  // Cookies from both Cookie headers are read, and the quoted "u1" comes back without its quotes.
  auto res = Fetch(s.Port(), "GET", "/c",
                   {{"Cookie", "a=1; user_id=\"u1\""}, {"Cookie", "user_role=ADMIN"}});
  EXPECT_EQ(res.body, "u1|ADMIN|<none>");
  EXPECT_THAT(res.headers.Values("Set-Cookie"),
              ::testing::ElementsAre("oidc_state=abc; Path=/; Max-Age=300; HttpOnly",
                                     "user_id=; Path=/; Max-Age=0", "s=v; Secure; SameSite=Lax"));
}

TEST(StockMiddleware, RecoveryAnswers500AndReportsWithoutAnAccessLine) {
  Captured reports, access;
  Running s;
  // Recover is outermost, then RequestID, then AccessLog.
  s.server->Use(Recover(reports.Sink()));
  s.server->Use(RequestID());
  s.server->Use(AccessLog(access.Sink()));
  s.server->GET("/crash", [](Context&) -> core::Result<void> { throw std::runtime_error("boom"); });
  s.server->GET("/ok", Text("ok"));
  s.Start();

  auto res = Fetch(s.Port(), "GET", "/crash");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"message\":\"Internal Server Error\"}\n");
  // The 32-character request ID is on the reply even though the handler threw.
  EXPECT_EQ(res.headers.Get("X-Request-Id").size(), 32u);
  auto lines = reports.Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto report = nlohmann::json::parse(lines[0]);
  // The report is one JSON line whose message starts with the marker and the exception text,
  // followed by more text.
  EXPECT_THAT(report["message"].get<std::string>(), ::testing::StartsWith("[PANIC RECOVER] boom "));
  EXPECT_EQ(report["level"], "ERROR");
  EXPECT_TRUE(report.contains("time") && report.contains("file") && report.contains("line"));
  // The exception passes AccessLog without a line; the next good request adds exactly one.
  EXPECT_TRUE(access.Lines().empty());

  EXPECT_EQ(Fetch(s.Port(), "GET", "/ok").body, "ok");
  EXPECT_EQ(access.Lines().size(), 1u);
}

TEST(StockMiddleware, RequestIDIsEchoedOrGenerated) {
  Captured access;
  Running s;
  s.server->Use(RequestID());
  s.server->Use(AccessLog(access.Sink()));
  s.server->GET("/ok", Text("ok"));
  s.Start();

  auto given = Fetch(s.Port(), "GET", "/ok", {{"X-Request-Id", "abc"}});
  EXPECT_EQ(given.headers.Get("X-Request-Id"), "abc");
  // An empty X-Request-Id counts as absent, so a new 32-letter ID is made.
  auto fresh = Fetch(s.Port(), "GET", "/ok", {{"X-Request-Id", ""}});
  std::string id = fresh.headers.Get("X-Request-Id");
  EXPECT_THAT(id, ::testing::MatchesRegex("[A-Za-z]{32}"));
  auto other = Fetch(s.Port(), "GET", "/ok");
  // A request with no ID header gets a generated ID different from the previous one.
  EXPECT_NE(other.headers.Get("X-Request-Id"), id);

  auto lines = access.Lines();
  // One access line per request, each with the ID that the reply carried.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["id"], "abc");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["id"], id);
}

TEST(StockMiddleware, AccessLineHasTheKeysInOrder) {
  Captured access;
  Running s;
  s.server->Use(RequestID());
  s.server->Use(AccessLog(access.Sink()));
  s.server->POST("/fail", [](Context&) -> core::Result<void> {
    // The reply takes the inner HTTPError's status and message, with markup escaped, while the
    // access line's error field holds the outer wrapped message.
    return core::Fail(core::Error::Wrap("wrapped: <Teapot>", NewHTTPError(418, "<Teapot>")));
  });
  s.Start();

  // Taken before the request, so the logged time must fall between this and a later Now.
  core::Time before = core::Time::Now();
  auto res = Fetch(s.Port(), "POST", "/fail?x=1",
                   {{"User-Agent", "tester/1"},
                    {"X-Forwarded-For", " [2001:db8::1] , 10.0.0.1"},
                    {"Content-Type", "application/json"}},
                   "{}");
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.body, "{\"message\":\"\\u003cTeapot\\u003e\"}\n");
  auto lines = access.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Each access line ends in a newline.
  EXPECT_EQ(lines[0].back(), '\n');
  auto line = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  // ordered_json keeps the line's key order, so the keys are compared in sequence.
  for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("time", "id", "remote_ip", "host", "method", "uri",
                                           "user_agent", "status", "error", "latency",
                                           "latency_human", "bytes_in", "bytes_out"));
  EXPECT_THAT(
      line["time"].get<std::string>(),
      ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[-+][0-9]{2}:[0-9]{2})"));
  // The same instant as the clock's, in the local zone's offset.
  auto logged = core::Time::ParseRFC3339(line["time"].get<std::string>());
  ASSERT_TRUE(logged) << logged.error().Message();
  EXPECT_LE(before, *logged);
  EXPECT_LE(*logged, core::Time::Now());
  EXPECT_EQ(logged->OffsetSeconds(), core::Time::Now().OffsetSeconds());
  // remote_ip is the first X-Forwarded-For entry, with spaces and the IPv6 brackets removed.
  EXPECT_EQ(line["remote_ip"], "2001:db8::1");
  EXPECT_EQ(line["host"], "127.0.0.1");
  EXPECT_EQ(line["method"], "POST");
  EXPECT_EQ(line["uri"], "/fail?x=1");
  EXPECT_EQ(line["user_agent"], "tester/1");
  EXPECT_EQ(line["status"], 418);
  EXPECT_EQ(line["error"], "wrapped: <Teapot>");
  EXPECT_TRUE(line["latency"].is_number_integer());
  // bytes_in counts the 2-byte "{}" body and bytes_out the reply body's length.
  EXPECT_EQ(line["bytes_in"], 2);
  EXPECT_EQ(line["bytes_out"], res.body.size());
  // The peer's address when no proxy header names the client.
  Fetch(s.Port(), "GET", "/none");
  // Without X-Forwarded-For the peer's address is logged, and a GET with no body logs bytes_in 0.
  EXPECT_EQ(nlohmann::json::parse(access.Lines().at(1))["remote_ip"], "127.0.0.1");
  EXPECT_EQ(nlohmann::json::parse(access.Lines().at(1))["bytes_in"], 0);
}

// For example, 1,503,000 ns is 1.503 ms; 123,500,000,000 ns is 123.5 s, i.e. 2m3.5s; a whole hour
// keeps its zero minutes and seconds as 1h0m0s; and zero is "0s".
TEST(StockMiddleware, DurationTextUsesTheLargestUnitsWithoutTrailingZeros) {
  struct Case {
    std::int64_t ns;
    std::string text;
  } cases[] = {{0, "0s"},
               {12, "12ns"},
               {1503000, "1.503ms"},
               {532100, "532.1µs"},
               {1500000000, "1.5s"},
               {123500000000, "2m3.5s"},
               {3600000000000, "1h0m0s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DurationText(c.ns), c.text);
  }
}

TEST(Concurrency, ASlowHandlerDoesNotStallOtherConnections) {
  Running s;
  std::atomic<bool> release{false};
  s.server->GET("/slow", [&](Context& c) {
    // The loop waits at most 500 × 10 ms = 5 s, so a missed release cannot hang the test.
    for (int i = 0; i < 500 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return c.String(200, "slow");
  });
  s.server->GET("/fast", Text("fast"));
  s.Start();

  // The slow request runs on its own thread so this thread can send the fast ones meanwhile.
  std::thread slow([&] { EXPECT_EQ(Fetch(s.Port(), "GET", "/slow").body, "slow"); });
  // Gives the slow request 50 ms to start before the fast requests are sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Fetch(s.Port(), "GET", "/fast").body, "fast");
  // Twenty fast replies must finish in under 2 s, well below the slow handler's 5 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  release = true;
  slow.join();
}

// A "/slow" route whose handler holds its worker until Release, and one
// request to it in flight once Hold has returned.
struct HeldWorker {
  // release ends the handler's wait; started is set once the handler runs, telling Hold that the
  // worker is taken.
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  // The thread that sends the request to "/slow" and checks its reply.
  std::thread request;

  void Route(Server& server) {
    server.GET("/slow", [this](Context& c) {
      started = true;
      for (int i = 0; i < 500 && !release; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return c.String(200, "slow");
    });
  }
  // Hold returns only after the handler has begun, so the worker is busy from then on.
  void Hold(int port) {
    request = std::thread([this, port] { EXPECT_EQ(Fetch(port, "GET", "/slow").body, "slow"); });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void Release() {
    release = true;
    // The joinable check makes a second Release, from the destructor after an explicit call, skip
    // the join.
    if (request.joinable()) request.join();
  }
  // Releasing in the destructor joins the thread even when an ASSERT ends the test early.
  ~HeldWorker() { Release(); }
};

TEST(Concurrency, InlineRoutesAndTheServersOwnRepliesDoNotWaitForBusyWorkers) {
  Options options;
  // One I/O thread and one worker, so a held worker leaves none to run routes that need one.
  options.io_threads = 1;
  options.worker_threads = 1;
  Running s(options);
  Captured log;
  s.server->Use(Recover(log.Sink()));
  s.server->Use(Tracer("global"));
  HeldWorker held;
  held.Route(*s.server);
  // An inline route with its own middleware; the trace shows the global and route middleware still
  // run.
  s.server->GETInline("/inline/:name", [](Context& c) { return c.String(200, c.Param("name")); },
                      {Tracer("route")});
  // RouteOptions{.inline_handler = true} with an empty middleware list; the crash reply arriving
  // while the worker is held shows the route runs without one.
  s.server->GET(
      "/crash", [](Context&) -> core::Result<void> { throw std::runtime_error("boom"); }, {},
      RouteOptions{.inline_handler = true});
  s.Start();

  // The only worker is taken by the slow handler.
  held.Hold(s.Port());
  auto start = std::chrono::steady_clock::now();
  TestClient client(s.Port());
  for (int i = 0; i < 10; ++i) {
    auto res = client.Do("GET", fmt::format("/inline/n{}", i));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, fmt::format("n{}", i));
    EXPECT_EQ(res.headers.Get("Trace"), "global,route");
  }
  auto missing = client.Do("GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  // The server's own 404 passes the global middleware only.
  EXPECT_EQ(missing.headers.Get("Trace"), "global");
  // A crash on the I/O thread is recovered like one on a worker, and the
  // connection goes on.
  auto crashed = client.Do("GET", "/crash");
  EXPECT_EQ(crashed.status, 500);
  EXPECT_EQ(crashed.body, "{\"message\":\"Internal Server Error\"}\n");
  EXPECT_EQ(client.Do("GET", "/inline/again").body, "again");
  // Everything finishes in under 2 s, while the held handler would keep the worker for up to 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Recover wrote a report for the crash on the I/O thread.
  EXPECT_FALSE(log.Lines().empty());
  held.Release();
}

// A route tried on the I/O thread first answers there while it can; when
// its handler asks for a worker, the request runs once more on one, and only
// that run answers and is logged.
TEST(Concurrency, AnInlineFirstRouteAnswersOnTheIOThreadOrRunsAgainOnAWorker) {
  Options options;
  options.io_threads = 1;
  options.worker_threads = 1;
  Running s(options);
  Captured access;
  s.server->Use(AccessLog(access.Sink()));
  s.server->Use(Tracer("global"));
  std::atomic<bool> kept{false};
  std::atomic<int> runs{0};
  HeldWorker held;
  held.Route(*s.server);
  // One handler for GET and POST, tried first on the I/O thread because of inline_first.
  s.server->Match(
      {"GET", "POST"}, "/list",
      [&](Context& c) -> core::Result<void> {
        // runs counts every execution, the inline try included.
        ++runs;
        if (kept) return c.String(200, "kept");
        // On the I/O thread MayBlock is false, so the handler asks for a worker; on the worker's
        // run it answers "read".
        if (!c.MayBlock()) return c.RunOnWorker();
        return c.String(200, "read");
      },
      {Tracer("route")}, RouteOptions{.inline_first = true});
  s.Start();

  TestClient client(s.Port());
  auto read = client.Do("GET", "/list");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "read");
  EXPECT_EQ(read.headers.Get("Trace"), "global,route");  // the worker's run, once
  // The first GET ran twice: the inline try and then the worker's run.
  EXPECT_EQ(runs, 2);
  // Only the worker's run was logged.
  EXPECT_EQ(access.Lines().size(), 1u);
  // A large body is not copied for a try: it goes to a worker at once.
  EXPECT_EQ(client.Do("POST", "/list", {}, std::string(kInlineTryBodyBytes + 1, 'x')).body, "read");
  EXPECT_EQ(runs, 3);
  // Resetting runs to 2 makes the next check read as exactly one more run.
  runs = 2;

  // With the only worker busy, a kept reply still comes at once.
  kept = true;
  held.Hold(s.Port());
  auto start = std::chrono::steady_clock::now();
  auto fast = client.Do("GET", "/list");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(fast.body, "kept");
  // The kept reply was given by the inline try alone, so the handler ran once.
  EXPECT_EQ(runs, 3);
  held.Release();
  // Four lines: the two earlier "/list" requests, the kept one, and the held "/slow" once it
  // finished.
  EXPECT_EQ(access.Lines().size(), 4u);
}

TEST(Lifecycle, ShutdownClosesIdleKeepAliveConnectionsAtOnce) {
  Running s;
  s.server->GET("/ok", Text("ok"));
  s.Start();
  TestClient idle(s.Port());
  EXPECT_EQ(idle.Do("GET", "/ok").body, "ok");
  // A second client that never sends a request.
  TestClient silent(s.Port());  // connected, never sent a byte

  auto start = std::chrono::steady_clock::now();
  s.Stop();
  EXPECT_TRUE(idle.ClosedWithin(std::chrono::seconds(2)));
  EXPECT_TRUE(silent.ClosedWithin(std::chrono::seconds(2)));
  // Both connections close within a second of Stop, without waiting for any timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(s.serve_result);
  // After shutdown Serve returns the error "http: Server closed".
  EXPECT_EQ(s.serve_result.error().Message(), "http: Server closed");
}

TEST(Lifecycle, ShutdownDoesNotWaitForARunningHandler) {
  Running s;
  std::atomic<bool> entered{false};
  s.server->GET("/slow", [&](Context& c) {
    entered = true;
    // The handler waits on the request's context for up to 10 s.
    c.Req().context.WaitFor(std::chrono::seconds(10));
    return c.String(200, "late");
  });
  s.Start();
  TestClient client(s.Port());
  // The client sees the connection closed instead of the "late" reply.
  std::thread caller([&] { EXPECT_TRUE(client.Do("GET", "/slow").closed); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto start = std::chrono::steady_clock::now();
  s.server->Shutdown();
  caller.join();
  // Shutdown and the client's return take under 2 s, far below the handler's 10 s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  s.Stop();
}

TEST(Lifecycle, ListenReportsAnAddressInUse) {
  Running first;
  first.Start();
  // A second server on the first one's port fails Listen with "address already in use", and Serve
  // fails afterwards.
  Server second;
  auto r = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("address already in use"));
  EXPECT_FALSE(second.Serve());
}

// Only decimal digits from 0 to 65535 are accepted: signs, spaces, hex, service names and trailing
// letters fail, while an empty port and "00000" listen and get a nonzero port.
TEST(Lifecycle, APortThatIsNoNumberFrom0To65535CannotBeListenedOn) {
  struct Case {
    std::string address;
    bool listens;
  } cases[] = {
      {"127.0.0.1:99999", false},
      {":-1", false},
      {":abc", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:+80", false},
      {"127.0.0.1: 80", false},
      {":0x50", false},
      {"localhost:http", false},
      {"127.0.0.1:80a", false},
      {"127.0.0.1:0", true},
      {":0", true},
      {"127.0.0.1:", true},
      {"127.0.0.1:00000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Server server;
    auto listened = server.Listen(c.address);
    EXPECT_EQ(static_cast<bool>(listened), c.listens);
    if (c.listens) {
      EXPECT_GT(server.Port(), 0);
    } else {
      // The error message names the address twice, in a fixed form.
      EXPECT_EQ(listened.error().Message(),
                "listen tcp " + c.address + ": address " + c.address + ": invalid port");
      // A failed Listen leaves Addr empty and Serve failing.
      EXPECT_EQ(server.Addr(), "");
      EXPECT_FALSE(server.Serve());
    }
    // Shutdown is called for every case, whether Listen worked or not.
    server.Shutdown();
  }
}

// ":0" listens on all interfaces and gets a nonzero port, and Addr ends in ":" followed by that
// port.
TEST(Lifecycle, AllInterfacesAddress) {
  Server server;
  ASSERT_TRUE(server.Listen(":0"));
  EXPECT_GT(server.Port(), 0);
  EXPECT_THAT(server.Addr(), ::testing::EndsWith(":" + std::to_string(server.Port())));
  server.Shutdown();
  // Serve after Shutdown returns failure.
  EXPECT_FALSE(server.Serve());
}

}  // namespace
}  // namespace velkor::httpx
