#include "internal/pkg/entsql/sqlite_dsn.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace velkor::entsql::internal {
namespace {

// These are the flags set before the query is read. A "mode=ro" or "mode=rw" replaces them
// outright, which is why the "rw" case expects no SQLITE_OPEN_CREATE.
constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
// These are ORed in after all parameters are read, whatever the mode, so every expected flags
// value includes them.
constexpr int kAlways = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;

TEST(ParseDataSource, ReadsPathPragmasAndMode) {
  struct Case {
    const char* name;
    std::string dsn;
    OpenOptions options;
    std::string path;
    int flags;
    std::vector<std::string> pragmas;
    int busy_timeout_ms;
    int max_open_conns;
  };
  // For example, "busy_timeout%3D250" decodes to "busy_timeout=250", and atoi reads the 250 after
  // the '='. In "busy_timeoutx(5)" the character after the prefix is 'x', so the time-out stays 0.
  // An empty data source has an empty path, so it is treated as in-memory and capped at one
  // connection.
  const Case cases[] = {
      {"the service's data source, cache=shared ignored",
       SQLiteDataSource("/data/velkor.db"),
       {},
       "/data/velkor.db",
       kReadWrite | kAlways,
       {"foreign_keys(1)", "journal_mode(WAL)", "synchronous(NORMAL)", "busy_timeout(10000)",
        "cache_size(-512)"},
       10000,
       16},
      {"a bare path",
       "/tmp/x.db",
       {.max_open_conns = 3},
       "/tmp/x.db",
       kReadWrite | kAlways,
       {},
       0,
       3},
      {"percent-decoded, read-only",
       "file:/a%20b/x.db?mode=ro&other=1",
       {},
       "/a b/x.db",
       SQLITE_OPEN_READONLY | kAlways,
       {},
       0,
       16},
      {"read-write without create",
       "file:/x.db?mode=rw",
       {},
       "/x.db",
       SQLITE_OPEN_READWRITE | kAlways,
       {},
       0,
       16},
      {"busy time-out written with =",
       "file:/x.db?_pragma=busy_timeout%3D250",
       {},
       "/x.db",
       kReadWrite | kAlways,
       {"busy_timeout=250"},
       250,
       16},
      {"busy time-out only read, or another pragma of a longer name",
       "file:/x.db?_pragma=busy_timeout&_pragma=busy_timeoutx(5)",
       {},
       "/x.db",
       kReadWrite | kAlways,
       {"busy_timeout", "busy_timeoutx(5)"},
       0,
       16},
      {"in memory by name",
       "file::memory:?_pragma=foreign_keys(1)",
       {},
       ":memory:",
       kReadWrite | kAlways,
       {"foreign_keys(1)"},
       0,
       1},
      {"in memory by mode",
       "file:/x.db?mode=memory",
       {},
       ":memory:",
       kReadWrite | kAlways,
       {},
       0,
       1},
      {"in memory when empty", "", {}, ":memory:", kReadWrite | kAlways, {}, 0, 1},
      {"at least one connection",
       "/x.db",
       {.max_open_conns = 0},
       "/x.db",
       kReadWrite | kAlways,
       {},
       0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseDataSource(c.dsn, c.options);
    // A failed ASSERT returns from the whole test, so the cases after a failing one are not run.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->path, c.path);
    EXPECT_EQ(cfg->flags, c.flags);
    EXPECT_EQ(cfg->pragmas, c.pragmas);
    EXPECT_EQ(cfg->busy_timeout_ms, c.busy_timeout_ms);
    EXPECT_EQ(cfg->options.max_open_conns, c.max_open_conns);
  }
}

TEST(ParseDataSource, RefusesPragmasThatAreNotPlain) {
  struct Case {
    const char* dsn;
    const char* error;
  };
  // The checks run on the decoded text. In the second case, %3B becomes ';' and is refused. An
  // empty value fails because it has no leading word character. The fourth case fails because the
  // value does not end in ')'.
  const Case cases[] = {
      {"file:/x.db?_pragma=key('secret')",
       "sqlite: invalid pragma \"key('secret')\" in the connection string"},
      {"file:/x.db?_pragma=foreign_keys(1)%3BDROP%20TABLE%20x",
       "sqlite: invalid pragma \"foreign_keys(1);DROP TABLE x\" in the connection string"},
      {"file:/x.db?_pragma=", "sqlite: invalid pragma \"\" in the connection string"},
      {"file:/x.db?_pragma=journal_mode(WAL",
       "sqlite: invalid pragma \"journal_mode(WAL\" in the connection string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto cfg = ParseDataSource(c.dsn, {});
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace velkor::entsql::internal
