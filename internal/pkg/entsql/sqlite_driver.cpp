// The sqlite3 driver: a pool of SQLite connections.
//
// Locking choice: every connection has a private page cache, whatever the
// data source says about "cache=shared". In shared-cache mode SQLite
// serialises writers with table locks that fail at once with SQLITE_LOCKED
// ("database table is locked") and never consult the busy handler, so
// concurrent writers would fail instead of waiting. With private caches and
// WAL, readers never block writers, writers queue on the busy handler, and
// write transactions begin IMMEDIATE so that a writer takes the write lock
// up front rather than failing with SQLITE_BUSY when it upgrades a read.
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/pkg/core/encoding.hpp"
#include "internal/pkg/entsql/driver.hpp"

namespace velkor::entsql {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxCachedStatements = 256;
// VM instructions between two looks at the call context.
constexpr int kProgressInterval = 1000;
// Rows reserved for a result once it has more than one.
constexpr std::size_t kFirstGrowthRows = 64;
// Most rows reserved up front on the strength of a statement's last result.
constexpr std::size_t kMaxHintRows = 1 << 16;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

core::Error ClosedError() { return core::Error("sql: database is closed"); }
// A statement on a connection whose result is still being handed to a
// RowReceiver (the receiver used the driver it reads from).
core::Error BusyError() {
  return core::Error("sql: the connection is busy reading another result");
}
core::Error TxDoneError() {
  return core::Error("sql: transaction has already been committed or rolled back");
}

struct Config {
  std::string path;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  std::vector<std::string> pragmas;
  int busy_timeout_ms = 0;
  OpenOptions options;
};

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

core::Result<Config> ParseDSN(std::string_view dsn, OpenOptions options) {
  Config cfg;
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
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = item.find('=');
    const std::string key = core::PercentDecode(item.substr(0, eq), false);
    const std::string value = eq == std::string_view::npos
                                  ? std::string()
                                  : core::PercentDecode(item.substr(eq + 1), false);
    if (key == "_pragma") {
      if (!ValidPragma(value))
        return core::Fail(
            fmt::format("sqlite: invalid pragma {:?} in the connection string", value));
      cfg.pragmas.push_back(value);
      if (value.starts_with("busy_timeout")) {
        const auto digits = value.substr(std::string_view("busy_timeout").size() + 1);
        cfg.busy_timeout_ms = std::atoi(digits.c_str());
      }
    } else if (key == "mode") {
      if (value == "ro") cfg.flags = SQLITE_OPEN_READONLY;
      if (value == "rw") cfg.flags = SQLITE_OPEN_READWRITE;
      if (value == "memory") memory = true;
    }
    // "cache" is deliberately ignored (see the comment at the top); other
    // parameters have no meaning for this driver.
  }
  if (memory) {
    // Every connection to ":memory:" would be a database of its own.
    cfg.path = ":memory:";
    cfg.options.max_open_conns = 1;
  }
  cfg.flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  if (cfg.options.max_open_conns < 1) cfg.options.max_open_conns = 1;
  return cfg;
}

bool IsDatetimeDecl(const char* decl) {
  if (decl == nullptr) return false;
  return strcasecmp(decl, "datetime") == 0 || strcasecmp(decl, "date") == 0 ||
         strcasecmp(decl, "timestamp") == 0;
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct CachedStmt {
  StmtPtr stmt;
  bool has_tail = false;
  int reprepares = -1;  // SQLITE_STMTSTATUS_REPREPARE when the metadata was read
  std::shared_ptr<const std::vector<std::string>> columns;
  std::vector<char> datetime;
  std::size_t last_rows = 0;  // rows of the last full read (a sizing hint)
};

// Whether opening `cfg` creates its database file.
bool CreatesFile(const Config& cfg) {
  if (cfg.path == ":memory:" || (cfg.flags & SQLITE_OPEN_CREATE) == 0) return false;
  struct stat st;
  return ::stat(cfg.path.c_str(), &st) != 0 && errno == ENOENT;
}

// A database file that SQLite has just created is made owner-only, with the
// -wal and -shm files it made alongside: SQLite creates a database 0644 less
// the umask, and later gives its -wal and -shm files the mode of the
// database file. A file that is missing is left alone.
void MakePrivate(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    (void)::chmod((path + suffix).c_str(), 0600);
  }
}

// One SQLite connection; used by one task at a time.
class Conn {
 public:
  static core::Result<std::unique_ptr<Conn>> Open(const Config& cfg, const core::Context& ctx) {
    const bool creates = CreatesFile(cfg);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(cfg.path.c_str(), &raw, cfg.flags, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
      std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
      return core::Fail(
          fmt::format("sqlite: unable to open database file {:?}: {}", cfg.path, msg));
    }
    auto conn = std::unique_ptr<Conn>(new Conn(std::move(db), cfg.busy_timeout_ms));
    for (const auto& p : cfg.pragmas) {
      auto r = conn->Exec(ctx, "PRAGMA " + p, {});
      if (!r) return core::Fail(r.error());
    }
    if (creates) MakePrivate(cfg.path);
    // "PRAGMA busy_timeout" installs SQLite's own handler; ours does the same
    // waiting but also gives up when the caller's context ends.
    conn->InstallHandlers();
    return conn;
  }

  ~Conn() {
    cache_.clear();  // finalize before the connection closes
  }

  sqlite3* db() const { return db_.get(); }

  core::Result<ExecResult> Exec(const core::Context& ctx, std::string_view sql, const Args& args) {
    if (reading_) return core::Fail(BusyError());
    if (auto e = ctx.Err()) return core::Fail(*e);
    auto cs = Prepare(ctx, sql);
    if (!cs) return core::Fail(cs.error());
    if ((*cs)->has_tail) {
      if (!args.empty()) return core::Fail("sql: arguments given for several statements");
      return ExecScript(ctx, sql);
    }
    sqlite3_stmt* st = (*cs)->stmt.get();
    Running run(this, ctx, st);
    if (auto b = Bind(st, args); !b) return core::Fail(b.error());
    const auto total_before = sqlite3_total_changes64(db_.get());
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return core::Fail(StepError(rc, ctx));
    // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE,
    // so a statement that changed nothing (DDL, BEGIN) reports 0 itself.
    const bool changed = sqlite3_total_changes64(db_.get()) != total_before;
    return ExecResult{sqlite3_last_insert_rowid(db_.get()),
                      changed ? sqlite3_changes64(db_.get()) : 0};
  }

  core::Result<Rows> Query(const core::Context& ctx, std::string_view sql, const Args& args) {
    auto prepared = PrepareQuery(ctx, sql);
    if (!prepared) return core::Fail(prepared.error());
    CachedStmt& cs = **prepared;
    sqlite3_stmt* st = cs.stmt.get();
    Running run(this, ctx, st);
    if (auto b = Bind(st, args); !b) return core::Fail(b.error());
    std::vector<Value> values;
    int rc = sqlite3_step(st);
    // Column metadata after the first step: a statement re-prepared for a
    // changed schema may have other columns now.
    RefreshColumns(cs);
    const auto n = cs.datetime.size();
    // Room for as many rows as this statement gave last time; past that,
    // for many rows at once rather than doubling from one.
    if (rc == SQLITE_ROW)
      values.reserve(n * std::clamp<std::size_t>(cs.last_rows, 1, kMaxHintRows));
    std::size_t rows = 0;
    for (; rc == SQLITE_ROW; rc = sqlite3_step(st), ++rows) {
      if (values.size() == values.capacity() && values.capacity() < n * kFirstGrowthRows)
        values.reserve(n * kFirstGrowthRows);
      for (std::size_t i = 0; i < n; ++i) {
        ReadColumnInto(st, static_cast<int>(i), cs.datetime[i] != 0, values.emplace_back());
      }
    }
    if (rc != SQLITE_DONE) return core::Fail(StepError(rc, ctx));
    cs.last_rows = rows;
    // A hint far above this result is not held on to.
    if (values.capacity() > 2 * values.size() + n * kFirstGrowthRows) values.shrink_to_fit();
    return Rows(cs.columns, std::move(values));
  }

  // Reads row by row into the connection's one row buffer: a large result
  // is never held here, and texts keep their buffers from row to row (and
  // from query to query) unless the receiver takes them.
  core::Result<void> QueryEach(const core::Context& ctx, std::string_view sql, const Args& args,
                               RowReceiver& receiver) {
    auto prepared = PrepareQuery(ctx, sql);
    if (!prepared) return core::Fail(prepared.error());
    CachedStmt& cs = **prepared;
    sqlite3_stmt* st = cs.stmt.get();
    Running run(this, ctx, st);
    if (auto b = Bind(st, args); !b) return core::Fail(b.error());
    int rc = sqlite3_step(st);
    RefreshColumns(cs);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return core::Fail(StepError(rc, ctx));
    // Held for the whole read: the receiver's column names and the types.
    const auto columns = cs.columns;
    datetime_ = cs.datetime;
    reading_ = true;
    struct Done {
      Conn* conn;
      ~Done() {
        conn->reading_ = false;
        conn->TrimRowBuffer();
      }
    } done{this};
    receiver.SizeHint(cs.last_rows);
    if (auto ok = receiver.Columns(*columns); !ok) return ok;
    const int n = static_cast<int>(datetime_.size());
    if (row_.size() != datetime_.size()) row_.resize(datetime_.size());
    std::size_t rows = 0;
    for (; rc == SQLITE_ROW; rc = sqlite3_step(st), ++rows) {
      for (int i = 0; i < n; ++i) ReadColumnInto(st, i, datetime_[i] != 0, row_[i]);
      if (auto ok = receiver.Row(row_); !ok) return ok;
    }
    if (rc != SQLITE_DONE) return core::Fail(StepError(rc, ctx));
    cs.last_rows = rows;
    return {};
  }

  bool InTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

 private:
  Conn(DbPtr db, int busy_timeout_ms) : db_(std::move(db)), busy_timeout_ms_(busy_timeout_ms) {
    sqlite3_extended_result_codes(db_.get(), 1);
    InstallHandlers();
  }

  void InstallHandlers() {
    sqlite3_progress_handler(db_.get(), kProgressInterval, &Conn::OnProgress, this);
    sqlite3_busy_handler(db_.get(), &Conn::OnBusy, this);
  }

  // Marks the statement as running under `ctx`; resets it on every way out.
  struct Running {
    Running(Conn* c, const core::Context& ctx, sqlite3_stmt* st) : conn(c), stmt(st) {
      conn->ctx_ = &ctx;
    }
    ~Running() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      conn->ctx_ = nullptr;
    }
    Conn* conn;
    sqlite3_stmt* stmt;
  };

  static int OnProgress(void* self) {
    auto* c = static_cast<Conn*>(self);
    return c->ctx_ != nullptr && c->ctx_->Done() ? 1 : 0;
  }

  static int OnBusy(void* self, int count) {
    static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    auto* c = static_cast<Conn*>(self);
    const auto now = Clock::now();
    if (count == 0) c->busy_since_ = now;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - c->busy_since_).count();
    if (waited >= c->busy_timeout_ms_) return 0;
    if (c->ctx_ != nullptr && c->ctx_->Done()) return 0;
    const int step = count < 12 ? kDelaysMs[count] : 100;
    const auto left = c->busy_timeout_ms_ - waited;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(step, left)));
    return 1;
  }

  core::Error StepError(int rc, const core::Context& ctx) {
    std::string msg = sqlite3_errmsg(db_.get());
    if (auto e = ctx.Err(); e && ((rc & 0xff) == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY))
      return *e;
    return core::Error(std::move(msg));
  }

  // The cached statement of a query: one statement, on a connection that is
  // not in the middle of another read.
  core::Result<CachedStmt*> PrepareQuery(const core::Context& ctx, std::string_view sql) {
    if (reading_) return core::Fail(BusyError());
    if (auto e = ctx.Err()) return core::Fail(*e);
    auto prepared = Prepare(ctx, sql);
    if (!prepared) return prepared;
    if ((*prepared)->has_tail) return core::Fail("sql: a query must be a single statement");
    return prepared;
  }

  core::Result<CachedStmt*> Prepare(const core::Context& ctx, std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return &it->second;
    if (cache_.size() >= kMaxCachedStatements) cache_.clear();
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    ctx_ = &ctx;
    const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &raw, &tail);
    ctx_ = nullptr;
    if (rc != SQLITE_OK) return core::Fail(StepError(rc, ctx));
    if (raw == nullptr) return core::Fail("sql: empty statement");
    CachedStmt cs;
    cs.stmt.reset(raw);
    const char* end = sql.data() + sql.size();
    while (tail != nullptr && tail < end &&
           (*tail == ' ' || *tail == '\n' || *tail == '\t' || *tail == '\r' || *tail == ';'))
      ++tail;
    cs.has_tail = tail != nullptr && tail < end;
    auto [it, inserted] = cache_.emplace(std::string(sql), std::move(cs));
    return &it->second;
  }

  void RefreshColumns(CachedStmt& cs) {
    sqlite3_stmt* st = cs.stmt.get();
    const int reprepares = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (cs.columns && reprepares == cs.reprepares) return;
    const int n = sqlite3_column_count(st);
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(n);
    cs.datetime.assign(n, 0);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(st, i);
      names->emplace_back(name != nullptr ? name : "");
      cs.datetime[i] = IsDatetimeDecl(sqlite3_column_decltype(st, i)) ? 1 : 0;
    }
    cs.columns = std::move(names);
    cs.reprepares = reprepares;
  }

  core::Result<void> Bind(sqlite3_stmt* st, const Args& args) {
    const int want = sqlite3_bind_parameter_count(st);
    if (want != static_cast<int>(args.size())) {
      return core::Fail(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
    }
    for (int i = 0; i < want; ++i) {
      const Value& v = args[i];
      int rc = SQLITE_OK;
      const int idx = i + 1;
      switch (v.data().index()) {
        case 0:
          rc = sqlite3_bind_null(st, idx);
          break;
        case 1:
          rc = sqlite3_bind_int64(st, idx, *v.Get<std::int64_t>());
          break;
        case 2:
          rc = sqlite3_bind_double(st, idx, *v.Get<double>());
          break;
        case 3: {
          const auto& s = *v.Get<std::string>();
          rc = sqlite3_bind_text64(st, idx, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        }
        case 4: {
          const auto& b = v.Get<Blob>()->bytes;
          rc = sqlite3_bind_blob64(st, idx, b.data(), b.size(), SQLITE_STATIC);
          break;
        }
        case 5:
          rc = sqlite3_bind_int64(st, idx, *v.Get<bool>() ? 1 : 0);
          break;
        case 6: {
          const std::string text = v.Get<core::Time>()->StoredText();
          rc =
              sqlite3_bind_text64(st, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
        case 7: {
          const std::string text = v.Get<core::UUID>()->String();
          rc =
              sqlite3_bind_text64(st, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      if (rc != SQLITE_OK) return core::Fail(sqlite3_errmsg(db_.get()));
    }
    return {};
  }

  // Large texts are not kept in the row buffer between reads.
  void TrimRowBuffer() {
    constexpr std::size_t kKeep = 4096;
    for (Value& v : row_) {
      const auto* s = v.Get<std::string>();
      const auto* b = v.Get<Blob>();
      if ((s != nullptr && s->capacity() > kKeep) || (b != nullptr && b->bytes.capacity() > kKeep))
        v = Value();
    }
  }

  // Column `i` of the current row into `out`. A text or blob already held
  // by `out` keeps its buffer.
  static void ReadColumnInto(sqlite3_stmt* st, int i, bool datetime, Value& out) {
    Value::Data& d = out.MutableData();
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER:
        d.emplace<std::int64_t>(sqlite3_column_int64(st, i));
        return;
      case SQLITE_FLOAT:
        d.emplace<double>(sqlite3_column_double(st, i));
        return;
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        std::string_view text(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
        if (datetime) {
          if (auto t = core::Time::ParseStored(text)) {
            d = std::move(*t);
            return;
          }
        }
        if (auto* s = std::get_if<std::string>(&d)) {
          s->assign(text);
        } else {
          d.emplace<std::string>(text);
        }
        return;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
        const std::string_view bytes = p != nullptr ? std::string_view(p, n) : std::string_view();
        if (auto* b = std::get_if<Blob>(&d)) {
          b->bytes.assign(bytes);
        } else {
          d.emplace<Blob>(Blob{std::string(bytes)});
        }
        return;
      }
      default:
        d.emplace<std::monostate>();
    }
  }

  // Several statements in one text: run each in turn (not cached).
  core::Result<ExecResult> ExecScript(const core::Context& ctx, std::string_view sql) {
    const char* p = sql.data();
    const char* end = p + sql.size();
    ExecResult total;
    while (p < end) {
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      ctx_ = &ctx;
      int rc = sqlite3_prepare_v2(db_.get(), p, static_cast<int>(end - p), &raw, &tail);
      StmtPtr st(raw);
      if (rc != SQLITE_OK) {
        auto err = StepError(rc, ctx);
        ctx_ = nullptr;
        return core::Fail(err);
      }
      p = tail;
      if (!st) continue;
      while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) {
        auto err = StepError(rc, ctx);
        ctx_ = nullptr;
        return core::Fail(err);
      }
      if (sqlite3_stmt_readonly(st.get()) == 0) total.rows_affected += sqlite3_changes64(db_.get());
      total.last_insert_id = sqlite3_last_insert_rowid(db_.get());
      ctx_ = nullptr;
    }
    return total;
  }

  // The cache is declared after the connection so that its statements are
  // finalized first.
  DbPtr db_;
  int busy_timeout_ms_;
  const core::Context* ctx_ = nullptr;
  Clock::time_point busy_since_;
  std::unordered_map<std::string, CachedStmt, StringHash, std::equal_to<>> cache_;
  // The row buffer of QueryEach and the datetime flags of its columns.
  std::vector<Value> row_;
  std::vector<char> datetime_;
  bool reading_ = false;
};

class Pool {
 public:
  explicit Pool(Config cfg) : cfg_(std::move(cfg)) {}

  core::Result<std::unique_ptr<Conn>> Acquire(const core::Context& ctx) {
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) return core::Fail(ClosedError());
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
      if (open_ < cfg_.options.max_open_conns) {
        ++open_;
        lock.unlock();
        auto c = Conn::Open(cfg_, ctx);
        if (!c) {
          lock.lock();
          --open_;
          cv_.notify_one();
        }
        return c;
      }
      if (auto e = ctx.Err()) return core::Fail(*e);
      // Wake up now and then to notice a cancelled context.
      auto until = Clock::now() + std::chrono::milliseconds(10);
      if (auto d = ctx.Deadline(); d && *d < until) until = *d;
      cv_.wait_until(lock, until);
      if (auto e = ctx.Err()) return core::Fail(*e);
    }
  }

  void Release(std::unique_ptr<Conn> c) {
    if (c->InTransaction()) {
      // A transaction left open (a failed COMMIT, say) must not leak into
      // the next user of this connection.
      (void)c->Exec(core::Context::Background(), "ROLLBACK", {});
    }
    std::unique_lock lock(mu_);
    if (closed_ || c->InTransaction() ||
        static_cast<int>(idle_.size()) >= cfg_.options.max_idle_conns) {
      --open_;
      lock.unlock();
      c.reset();
      cv_.notify_one();
      return;
    }
    idle_.push_back(std::move(c));
    lock.unlock();
    cv_.notify_one();
  }

  core::Result<void> Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return core::Fail(ClosedError());
      closed_ = true;
      open_ -= static_cast<int>(idle_.size());
      idle.swap(idle_);
    }
    cv_.notify_all();
    return {};
  }

 private:
  Config cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// Owns one connection taken from the pool and gives it back when dropped.
struct Lease {
  Lease(std::shared_ptr<Pool> p, std::unique_ptr<Conn> c)
      : pool(std::move(p)), conn(std::move(c)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (conn) pool->Release(std::move(conn));
  }
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Conn> conn;
};

const char* BeginStatement(const TxOptions& opts) {
  return opts.read_only ? "BEGIN" : "BEGIN IMMEDIATE";
}

class SqliteTx final : public Tx {
 public:
  explicit SqliteTx(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
  ~SqliteTx() override {
    if (lease_) (void)End("ROLLBACK");
  }

  core::Result<ExecResult> Exec(const core::Context& ctx, std::string_view query,
                                const Args& args) override {
    if (!lease_) return core::Fail(TxDoneError());
    return lease_->conn->Exec(ctx, query, args);
  }
  core::Result<Rows> Query(const core::Context& ctx, std::string_view query,
                           const Args& args) override {
    if (!lease_) return core::Fail(TxDoneError());
    return lease_->conn->Query(ctx, query, args);
  }
  core::Result<void> QueryEach(const core::Context& ctx, std::string_view query, const Args& args,
                               RowReceiver& receiver) override {
    if (!lease_) return core::Fail(TxDoneError());
    return lease_->conn->QueryEach(ctx, query, args, receiver);
  }
  core::Result<void> Commit() override { return End("COMMIT"); }
  core::Result<void> Rollback() override { return End("ROLLBACK"); }

 private:
  core::Result<void> End(const char* sql) {
    if (!lease_) return core::Fail(TxDoneError());
    auto lease = std::move(lease_);
    auto r = lease->conn->Exec(core::Context::Background(), sql, {});
    if (!r) {
      if (lease->conn->InTransaction())
        (void)lease->conn->Exec(core::Context::Background(), "ROLLBACK", {});
      return core::Fail(r.error());
    }
    return {};
  }

  std::shared_ptr<Lease> lease_;
};

// A driver bound to one connection (see Connector).
class PinnedDriver final : public Driver {
 public:
  explicit PinnedDriver(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}

  core::Result<ExecResult> Exec(const core::Context& ctx, std::string_view query,
                                const Args& args) override {
    std::lock_guard lock(mu_);
    if (!lease_) return core::Fail(ClosedError());
    return lease_->conn->Exec(ctx, query, args);
  }
  core::Result<Rows> Query(const core::Context& ctx, std::string_view query,
                           const Args& args) override {
    std::lock_guard lock(mu_);
    if (!lease_) return core::Fail(ClosedError());
    return lease_->conn->Query(ctx, query, args);
  }
  core::Result<void> QueryEach(const core::Context& ctx, std::string_view query, const Args& args,
                               RowReceiver& receiver) override {
    std::lock_guard lock(mu_);
    if (!lease_) return core::Fail(ClosedError());
    return lease_->conn->QueryEach(ctx, query, args, receiver);
  }
  core::Result<std::shared_ptr<Tx>> BeginTx(const core::Context& ctx,
                                            const TxOptions& opts) override {
    std::lock_guard lock(mu_);
    if (!lease_) return core::Fail(ClosedError());
    if (auto r = lease_->conn->Exec(ctx, BeginStatement(opts), {}); !r)
      return core::Fail(r.error());
    return std::shared_ptr<Tx>(std::make_shared<SqliteTx>(lease_));
  }
  core::Result<void> Close() override {
    std::lock_guard lock(mu_);
    if (!lease_) return core::Fail(ClosedError());
    lease_.reset();
    return {};
  }
  std::string Dialect() const override { return std::string(kSQLite); }

 private:
  std::mutex mu_;
  std::shared_ptr<Lease> lease_;
};

class SqliteDB final : public Driver, public Connector {
 public:
  explicit SqliteDB(Config cfg) : pool_(std::make_shared<Pool>(std::move(cfg))) {}
  ~SqliteDB() override { (void)pool_->Close(); }

  // The connection checks the context before it starts the statement.
  core::Result<ExecResult> Exec(const core::Context& ctx, std::string_view query,
                                const Args& args) override {
    auto c = pool_->Acquire(ctx);
    if (!c) return core::Fail(c.error());
    Lease lease(pool_, std::move(*c));
    return lease.conn->Exec(ctx, query, args);
  }

  core::Result<Rows> Query(const core::Context& ctx, std::string_view query,
                           const Args& args) override {
    auto c = pool_->Acquire(ctx);
    if (!c) return core::Fail(c.error());
    Lease lease(pool_, std::move(*c));
    return lease.conn->Query(ctx, query, args);
  }

  core::Result<void> QueryEach(const core::Context& ctx, std::string_view query, const Args& args,
                               RowReceiver& receiver) override {
    auto c = pool_->Acquire(ctx);
    if (!c) return core::Fail(c.error());
    Lease lease(pool_, std::move(*c));
    return lease.conn->QueryEach(ctx, query, args, receiver);
  }

  core::Result<std::shared_ptr<Tx>> BeginTx(const core::Context& ctx,
                                            const TxOptions& opts) override {
    if (auto e = ctx.Err()) return core::Fail(*e);
    auto c = pool_->Acquire(ctx);
    if (!c) return core::Fail(c.error());
    auto lease = std::make_shared<Lease>(pool_, std::move(*c));
    if (auto r = lease->conn->Exec(ctx, BeginStatement(opts), {}); !r) return core::Fail(r.error());
    return std::shared_ptr<Tx>(std::make_shared<SqliteTx>(std::move(lease)));
  }

  core::Result<std::shared_ptr<Driver>> Conn(const core::Context& ctx) override {
    if (auto e = ctx.Err()) return core::Fail(*e);
    auto c = pool_->Acquire(ctx);
    if (!c) return core::Fail(c.error());
    return std::shared_ptr<Driver>(
        std::make_shared<PinnedDriver>(std::make_shared<Lease>(pool_, std::move(*c))));
  }

  core::Result<void> Close() override { return pool_->Close(); }
  std::string Dialect() const override { return std::string(kSQLite); }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

Rows::Rows(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> kNone;
  return columns_ ? *columns_ : kNone;
}

std::size_t Rows::size() const {
  const std::size_t n = ColumnCount();
  return n == 0 ? 0 : values_.size() / n;
}

int Rows::ColumnIndex(std::string_view name) const {
  const auto& cols = Columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::string SQLiteDataSource(std::string_view path) {
  return fmt::format(
      "file:{}?cache=shared&_pragma=foreign_keys(1)&_pragma=journal_mode(WAL)"
      "&_pragma=synchronous(NORMAL)&_pragma=busy_timeout(10000)&_pragma=cache_size(-512)",
      path);
}

core::Result<std::shared_ptr<Driver>> Open(std::string_view driver_name, std::string_view dsn,
                                           OpenOptions options) {
  if (driver_name != kSQLite)
    return core::Fail(fmt::format("sql: unknown driver {:?}", std::string(driver_name)));
  auto cfg = ParseDSN(dsn, options);
  if (!cfg) return core::Fail(cfg.error());
  return std::shared_ptr<Driver>(std::make_shared<SqliteDB>(std::move(*cfg)));
}

bool IsConstraintError(const core::Error& err) {
  for (const core::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == core::ErrorKind::kConstraint) return true;
    const std::string& m = e->Message();
    if (m.find("UNIQUE constraint failed") != std::string::npos ||
        m.find("FOREIGN KEY constraint failed") != std::string::npos ||
        m.find("CHECK constraint failed") != std::string::npos) {
      return true;
    }
  }
  return false;
}

core::Error NotFoundError() {
  return core::Error("sql: no rows in result set", core::ErrorKind::kNotFound);
}

bool IsNotFound(const core::Error& err) { return err.Is(core::ErrorKind::kNotFound); }

}  // namespace velkor::entsql
