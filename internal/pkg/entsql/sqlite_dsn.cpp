#include "internal/pkg/entsql/sqlite_dsn.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <utility>

#include "internal/pkg/core/encoding.hpp"

namespace velkor::entsql {
namespace internal {
namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A pragma from the data source is run as SQL, so only the plain shapes
// "name", "name(value)" and "name=value" with word-like values pass.
bool ValidPragma(std::string_view p) {
  std::size_t i = 0;
  while (i < p.size() && IsWordChar(p[i])) ++i;
  if (i == 0) return false;
  if (i == p.size()) return true;
  const bool paren = p[i] == '(';
  if (!paren && p[i] != '=') return false;
  ++i;
  const std::size_t start = i;
  while (i < p.size() && (IsWordChar(p[i]) || p[i] == '-' || p[i] == '+' || p[i] == '.')) ++i;
  if (paren) return i + 1 == p.size() && p[i] == ')';
  return i == p.size() && i > start;
}

// Takes the next "key=value" item off `query`, both halves decoded.
std::pair<std::string, std::string> NextParameter(std::string_view& query) {
  const auto amp = query.find('&');
  const std::string_view item = query.substr(0, amp);
  query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  const auto eq = item.find('=');
  std::string key = core::PercentDecode(item.substr(0, eq), false);
  std::string value = eq == std::string_view::npos
                          ? std::string()
                          : core::PercentDecode(item.substr(eq + 1), false);
  return {std::move(key), std::move(value)};
}

core::Result<void> AddPragma(DataSourceConfig& cfg, std::string pragma) {
  if (!ValidPragma(pragma))
    return core::Fail(fmt::format("sqlite: invalid pragma {:?} in the connection string", pragma));
  // The driver's own busy handler replaces SQLite's, so it needs the time-out.
  // Only "busy_timeout(N)" and "busy_timeout=N" set it; the bare name reads it.
  constexpr std::string_view kBusy = "busy_timeout";
  if (pragma.size() > kBusy.size() && pragma.starts_with(kBusy) &&
      (pragma[kBusy.size()] == '(' || pragma[kBusy.size()] == '=')) {
    cfg.busy_timeout_ms = std::atoi(pragma.c_str() + kBusy.size() + 1);
  }
  cfg.pragmas.push_back(std::move(pragma));
  return {};
}

}  // namespace

core::Result<DataSourceConfig> ParseDataSource(std::string_view dsn, OpenOptions options) {
  DataSourceConfig cfg;
  cfg.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  cfg.options = options;
  std::string_view rest = dsn;
  if (rest.starts_with("file:")) rest.remove_prefix(5);
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  cfg.path = core::PercentDecode(rest, false);
  bool memory = cfg.path == ":memory:" || cfg.path.empty();
  while (!query.empty()) {
    auto [key, value] = NextParameter(query);
    if (key == "_pragma") {
      if (auto ok = AddPragma(cfg, std::move(value)); !ok) return core::Fail(ok.error());
    } else if (key == "mode") {
      if (value == "ro") cfg.flags = SQLITE_OPEN_READONLY;
      if (value == "rw") cfg.flags = SQLITE_OPEN_READWRITE;
      if (value == "memory") memory = true;
    }
    // Everything else is ignored, "cache=shared" deliberately (see the
    // header): the flags below always ask for a private cache.
  }
  if (memory) {
    cfg.path = ":memory:";
    cfg.options.max_open_conns = 1;
  }
  cfg.flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  if (cfg.options.max_open_conns < 1) cfg.options.max_open_conns = 1;
  return cfg;
}

}  // namespace internal

std::string SQLiteDataSource(std::string_view path) {
  return fmt::format(
      "file:{}?cache=shared&_pragma=foreign_keys(1)&_pragma=journal_mode(WAL)"
      "&_pragma=synchronous(NORMAL)&_pragma=busy_timeout(10000)&_pragma=cache_size(-512)",
      path);
}

}  // namespace velkor::entsql
