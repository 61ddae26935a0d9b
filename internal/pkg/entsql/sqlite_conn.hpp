// One connection of the sqlite3 driver: opening it, preparing (and caching)
// statements, binding arguments, stepping and reading rows.
#pragma once

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/entsql/driver.hpp"
#include "internal/pkg/entsql/sqlite_dsn.hpp"

namespace velkor::entsql::internal {

/// One SQLite connection. Not thread-safe: one task uses it at a time (the
/// pool, a transaction or a pinned driver makes sure of that).
class Conn {
 public:
  /// Opens a connection and runs the data source's pragmas on it. A database
  /// file this creates is made readable by its owner only.
  /// Errors: "sqlite: unable to open database file <path>: <reason>", the
  /// path in double quotes with fmt's escapes, or the failure of a pragma.
  static core::Result<std::unique_ptr<Conn>> Open(const DataSourceConfig& cfg,
                                                  const core::Context& ctx);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  /// Runs one statement, or several without arguments (see ExecQuerier).
  core::Result<ExecResult> Exec(const core::Context& ctx, std::string_view sql, const Args& args);
  /// Runs a query and reads every row.
  core::Result<Rows> Query(const core::Context& ctx, std::string_view sql, const Args& args);
  /// Runs a query and hands its rows to `receiver` one at a time.
  core::Result<void> QueryEach(const core::Context& ctx, std::string_view sql, const Args& args,
                               RowReceiver& receiver);
  /// True while a transaction is open on this connection.
  bool InTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }
  /// Rolls back a transaction left open (by a failed COMMIT, say), so that
  /// it cannot leak into the connection's next use; a failure is dropped.
  void RollbackIfOpen();

 private:
  struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  struct StmtFinalizer {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
  };
  using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
  using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // A prepared statement kept for reuse, with what reads need to know of it.
  struct CachedStmt {
    std::string_view text;  // the cache's key
    StmtPtr stmt;
    bool has_tail = false;
    int reprepares = -1;  // SQLITE_STMTSTATUS_REPREPARE when the metadata was read
    std::shared_ptr<const std::vector<std::string>> columns;
    std::vector<char> datetime;
    std::size_t last_rows = 0;  // rows of the last full read (a sizing hint)
  };

  struct Running;

  Conn(DbPtr db, int busy_timeout_ms);
  void InstallHandlers();
  static int OnProgress(void* self);
  static int OnBusy(void* self, int count);
  core::Error StepError(int rc, const core::Context& ctx);

  core::Result<CachedStmt*> Prepare(const core::Context& ctx, std::string_view sql);
  core::Result<CachedStmt*> PrepareQuery(const core::Context& ctx, std::string_view sql);
  void RefreshColumns(CachedStmt& cs);
  core::Result<void> Bind(sqlite3_stmt* st, const Args& args);

  // The one read loop of Query and QueryEach: steps the query, hands each
  // row to `receiver` and returns the column names of the result.
  core::Result<std::shared_ptr<const std::vector<std::string>>> Read(const core::Context& ctx,
                                                                     std::string_view sql,
                                                                     const Args& args,
                                                                     RowReceiver& receiver);
  void TrimRowBuffer();
  core::Result<ExecResult> ExecScript(const core::Context& ctx, std::string_view sql);

  // The cache is declared after the connection so that its statements are
  // finalized first.
  DbPtr db_;
  int busy_timeout_ms_;
  const core::Context* ctx_ = nullptr;
  std::chrono::steady_clock::time_point busy_since_;
  std::unordered_map<std::string, CachedStmt, StringHash, std::equal_to<>> cache_;
  // Statements found lately, by the address of their text: a text that its
  // caller keeps (a node query's, see graph.cpp) is found again without
  // hashing it, though still compared in full.
  struct Recent {
    const char* data = nullptr;
    CachedStmt* stmt = nullptr;
  };
  std::array<Recent, 32> recent_{};
  // The row buffer of a read and the datetime flags of its columns.
  std::vector<Value> row_;
  std::vector<char> datetime_;
  bool reading_ = false;
};

}  // namespace velkor::entsql::internal
