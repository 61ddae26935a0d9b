/*
 * Tests folder inference in FileTree, then runs StaticHandler behind a real server on loopback,
 * fetching each target on a fresh connection and checking its status, Content-Type, body and
 * Location.
 */
#include "internal/pkg/httpx/static.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/pkg/httpx/server.hpp"
#include "internal/pkg/httpx/test_client.hpp"

namespace velkor::httpx {
namespace {

TEST(FileTree, ListsFoldersAndFiles) {
  FileTree tree;
  tree.AddFile("index.html", "i");
  tree.AddFile("css/style.css", "c");
  tree.AddFile("css/deep/x.css", "x");
  EXPECT_TRUE(tree.IsDir(""));
  EXPECT_TRUE(tree.IsDir("css"));
  EXPECT_TRUE(tree.IsDir("css/deep"));
  // "cs" is only a string prefix of "css", and IsDir needs "cs/", so it is no folder.
  EXPECT_FALSE(tree.IsDir("cs"));
  EXPECT_FALSE(tree.IsDir("index.html"));
  // Two files live under "css" but the root lists it once, with its slash.
  EXPECT_EQ(tree.List(""), (std::vector<std::string>{"css/", "index.html"}));
  EXPECT_EQ(tree.List("css"), (std::vector<std::string>{"deep/", "style.css"}));
  EXPECT_EQ(tree.Sub("css").ReadFile("style.css").value_or(""), "c");
}

TEST(StaticHandler, ServesLikeAFileServer) {
  FileTree tree;
  tree.AddFile("index.html", "<html>main</html>");
  tree.AddFile("css/style.css", "body{}");
  tree.AddFile("js/app.js", "let a;");
  tree.AddFile("docs/index.html", "<p>docs</p>");
  // The length is given because the bytes hold a NUL.
  tree.AddFile("data.bin", std::string_view("\x00\x01", 2));
  tree.AddFile("notes", "plain words");
  Server server;
  // The strip prefix ends in "/", so the remaining path has no leading slash and the handler adds
  // one.
  server.GET("/static/*", StaticHandler(&tree, "/static/"));
  // Port 0 lets the system pick a free port, which Port() reports later.
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  // Serve blocks on its own thread until Shutdown; the thread must be joined after it.
  std::thread t([&] { (void)server.Serve(); });

  struct Case {
    std::string target;
    int status;
    std::string content_type, body, location;
  } cases[] = {
      {"/static/css/style.css", 200, "text/css; charset=utf-8", "body{}", ""},
      {"/static/js/app.js", 200, "text/javascript; charset=utf-8", "let a;", ""},
      {"/static/", 200, "text/html; charset=utf-8", "<html>main</html>", ""},
      {"/static/docs/", 200, "text/html; charset=utf-8", "<p>docs</p>", ""},
      {"/static/css/", 200, "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"style.css\">style.css</a>\n</pre>\n",
       ""},
      {"/static/css", 301, "", "", "css/"},
      {"/static/css?v=1", 301, "", "", "css/?v=1"},
      {"/static/index.html", 301, "", "", "./"},
      {"/static/docs/index.html", 301, "", "", "./"},
      {"/static/css/style.css/", 301, "", "", "../style.css"},
      {"/static/none.txt", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/static/../css/style.css", 200, "text/css; charset=utf-8", "body{}", ""},
      {"/static/data.bin", 200, "application/octet-stream", std::string("\x00\x01", 2), ""},
      {"/static/notes", 200, "text/plain; charset=utf-8", "plain words", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = testing::Fetch(server.Port(), "GET", c.target);
    EXPECT_EQ(res.status, c.status);
    // An empty expected value means the header is absent, since Get returns "" for a missing name.
    EXPECT_EQ(res.headers.Get("Content-Type"), c.content_type);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("Location"), c.location);
    // The handler sends no caching headers for any case.
    EXPECT_FALSE(res.headers.Has("Last-Modified"));
    EXPECT_FALSE(res.headers.Has("Cache-Control"));
  }
  server.Shutdown();
  t.join();
}

}  // namespace
}  // namespace velkor::httpx
