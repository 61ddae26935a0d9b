#include "internal/pkg/entsql/sqlite_conn.hpp"

#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <thread>

namespace velkor::entsql::internal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxCachedStatements = 256;
// VM instructions between two looks at the call context.
constexpr int kProgressInterval = 1000;
// Rows reserved for a result once it has more than one.
constexpr std::size_t kFirstGrowthRows = 64;
// Most rows reserved up front on the strength of a statement's last result.
constexpr std::size_t kMaxHintRows = 1 << 16;

// A statement on a connection whose result is still being handed to a
// RowReceiver (the receiver used the driver it reads from).
core::Error BusyError() {
  return core::Error("sql: the connection is busy reading another result");
}

bool IsDatetimeDecl(const char* decl) {
  if (decl == nullptr) return false;
  return strcasecmp(decl, "datetime") == 0 || strcasecmp(decl, "date") == 0 ||
         strcasecmp(decl, "timestamp") == 0;
}

// Whether opening `cfg` creates its database file.
bool CreatesFile(const DataSourceConfig& cfg) {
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

int BindText(sqlite3_stmt* st, int idx, const std::string& text, sqlite3_destructor_type keep) {
  return sqlite3_bind_text64(st, idx, text.data(), text.size(), keep, SQLITE_UTF8);
}

int BindValue(sqlite3_stmt* st, int idx, const Value& v) {
  switch (v.data().index()) {
    case 0:
      return sqlite3_bind_null(st, idx);
    case 1:
      return sqlite3_bind_int64(st, idx, *v.Get<std::int64_t>());
    case 2:
      return sqlite3_bind_double(st, idx, *v.Get<double>());
    case 3:
      return BindText(st, idx, *v.Get<std::string>(), SQLITE_STATIC);
    case 4: {
      const auto& b = v.Get<Blob>()->bytes;
      return sqlite3_bind_blob64(st, idx, b.data(), b.size(), SQLITE_STATIC);
    }
    case 5:
      return sqlite3_bind_int64(st, idx, *v.Get<bool>() ? 1 : 0);
    case 6:
      return BindText(st, idx, v.Get<core::Time>()->StoredText(), SQLITE_TRANSIENT);
    case 7:
      return BindText(st, idx, v.Get<core::UUID>()->String(), SQLITE_TRANSIENT);
  }
  return SQLITE_OK;
}

// Column `i` of the current row into `out`. A text or blob already held by
// `out` keeps its buffer.
void ReadColumnInto(sqlite3_stmt* st, int i, bool datetime, Value& out) {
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

// Collects a whole result for Query, row-major, taking the values out of the
// connection's row buffer.
class RowCollector final : public RowReceiver {
 public:
  void SizeHint(std::size_t rows) override { hint_ = rows; }
  core::Result<void> Columns(const std::vector<std::string>& columns) override {
    width_ = columns.size();
    return {};
  }
  core::Result<void> Row(std::span<Value> values) override {
    // Room for as many rows as this statement gave last time; past that,
    // for many rows at once rather than doubling from one.
    if (values_.empty()) values_.reserve(width_ * std::clamp<std::size_t>(hint_, 1, kMaxHintRows));
    if (values_.size() == values_.capacity() && values_.capacity() < width_ * kFirstGrowthRows)
      values_.reserve(width_ * kFirstGrowthRows);
    values_.insert(values_.end(), std::make_move_iterator(values.begin()),
                   std::make_move_iterator(values.end()));
    return {};
  }

  std::vector<Value> Take() {
    // A hint far above this result is not held on to.
    if (values_.capacity() > 2 * values_.size() + width_ * kFirstGrowthRows)
      values_.shrink_to_fit();
    return std::move(values_);
  }

 private:
  std::size_t hint_ = 0;
  std::size_t width_ = 0;
  std::vector<Value> values_;
};

}  // namespace

// Marks the statement as running under `ctx`; resets it on every way out.
struct Conn::Running {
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

core::Result<std::unique_ptr<Conn>> Conn::Open(const DataSourceConfig& cfg,
                                               const core::Context& ctx) {
  const bool creates = CreatesFile(cfg);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(cfg.path.c_str(), &raw, cfg.flags, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return core::Fail(fmt::format("sqlite: unable to open database file {:?}: {}", cfg.path, msg));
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

Conn::Conn(DbPtr db, int busy_timeout_ms) : db_(std::move(db)), busy_timeout_ms_(busy_timeout_ms) {
  sqlite3_extended_result_codes(db_.get(), 1);
  InstallHandlers();
}

Conn::~Conn() {
  cache_.clear();  // finalize before the connection closes
}

core::Result<ExecResult> Conn::Exec(const core::Context& ctx, std::string_view sql,
                                    const Args& args) {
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

core::Result<Rows> Conn::Query(const core::Context& ctx, std::string_view sql, const Args& args) {
  RowCollector collector;
  auto columns = Read(ctx, sql, args, collector);
  if (!columns) return core::Fail(columns.error());
  return Rows(std::move(*columns), collector.Take());
}

core::Result<void> Conn::QueryEach(const core::Context& ctx, std::string_view sql, const Args& args,
                                   RowReceiver& receiver) {
  auto columns = Read(ctx, sql, args, receiver);
  if (!columns) return core::Fail(columns.error());
  return {};
}

// Reads row by row into the connection's one row buffer: a large result is
// never held here, and texts keep their buffers from row to row (and from
// query to query) unless the receiver takes them.
core::Result<std::shared_ptr<const std::vector<std::string>>> Conn::Read(const core::Context& ctx,
                                                                         std::string_view sql,
                                                                         const Args& args,
                                                                         RowReceiver& receiver) {
  auto prepared = PrepareQuery(ctx, sql);
  if (!prepared) return core::Fail(prepared.error());
  CachedStmt& cs = **prepared;
  sqlite3_stmt* st = cs.stmt.get();
  Running run(this, ctx, st);
  if (auto b = Bind(st, args); !b) return core::Fail(b.error());
  int rc = sqlite3_step(st);
  // Column metadata after the first step: a statement re-prepared for a
  // changed schema may have other columns now.
  RefreshColumns(cs);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return core::Fail(StepError(rc, ctx));
  // Held for the whole read: the receiver's column names and the types.
  auto columns = cs.columns;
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
  if (auto ok = receiver.Columns(*columns); !ok) return core::Fail(ok.error());
  const int n = static_cast<int>(datetime_.size());
  if (row_.size() != datetime_.size()) row_.resize(datetime_.size());
  std::size_t rows = 0;
  for (; rc == SQLITE_ROW; rc = sqlite3_step(st), ++rows) {
    for (int i = 0; i < n; ++i) ReadColumnInto(st, i, datetime_[i] != 0, row_[i]);
    if (auto ok = receiver.Row(row_); !ok) return core::Fail(ok.error());
  }
  if (rc != SQLITE_DONE) return core::Fail(StepError(rc, ctx));
  cs.last_rows = rows;
  return columns;
}

void Conn::RollbackIfOpen() {
  if (InTransaction()) (void)Exec(core::Context::Background(), "ROLLBACK", {});
}

void Conn::InstallHandlers() {
  sqlite3_progress_handler(db_.get(), kProgressInterval, &Conn::OnProgress, this);
  sqlite3_busy_handler(db_.get(), &Conn::OnBusy, this);
}

int Conn::OnProgress(void* self) {
  auto* c = static_cast<Conn*>(self);
  return c->ctx_ != nullptr && c->ctx_->Done() ? 1 : 0;
}

int Conn::OnBusy(void* self, int count) {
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

core::Error Conn::StepError(int rc, const core::Context& ctx) {
  std::string msg = sqlite3_errmsg(db_.get());
  if (auto e = ctx.Err(); e && ((rc & 0xff) == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY))
    return *e;
  return core::Error(std::move(msg));
}

// The cached statement of a query: one statement, on a connection that is
// not in the middle of another read.
core::Result<Conn::CachedStmt*> Conn::PrepareQuery(const core::Context& ctx, std::string_view sql) {
  if (reading_) return core::Fail(BusyError());
  if (auto e = ctx.Err()) return core::Fail(*e);
  auto prepared = Prepare(ctx, sql);
  if (!prepared) return prepared;
  if ((*prepared)->has_tail) return core::Fail("sql: a query must be a single statement");
  return prepared;
}

core::Result<Conn::CachedStmt*> Conn::Prepare(const core::Context& ctx, std::string_view sql) {
  Recent& recent = recent_[(reinterpret_cast<std::uintptr_t>(sql.data()) >> 4) % recent_.size()];
  if (recent.stmt != nullptr && recent.data == sql.data() && recent.stmt->text == sql)
    return recent.stmt;
  if (auto it = cache_.find(sql); it != cache_.end()) {
    recent = {sql.data(), &it->second};
    return &it->second;
  }
  if (cache_.size() >= kMaxCachedStatements) {
    cache_.clear();
    recent_ = {};
  }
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
  it->second.text = it->first;
  recent = {sql.data(), &it->second};
  return &it->second;
}

void Conn::RefreshColumns(CachedStmt& cs) {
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

core::Result<void> Conn::Bind(sqlite3_stmt* st, const Args& args) {
  const int want = sqlite3_bind_parameter_count(st);
  if (want != static_cast<int>(args.size())) {
    return core::Fail(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
  }
  for (int i = 0; i < want; ++i) {
    if (BindValue(st, i + 1, args[i]) != SQLITE_OK) return core::Fail(sqlite3_errmsg(db_.get()));
  }
  return {};
}

// Large texts are not kept in the row buffer between reads.
void Conn::TrimRowBuffer() {
  constexpr std::size_t kKeep = 4096;
  for (Value& v : row_) {
    const auto* s = v.Get<std::string>();
    const auto* b = v.Get<Blob>();
    if ((s != nullptr && s->capacity() > kKeep) || (b != nullptr && b->bytes.capacity() > kKeep))
      v = Value();
  }
}

// Several statements in one text: run each in turn (not cached).
core::Result<ExecResult> Conn::ExecScript(const core::Context& ctx, std::string_view sql) {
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

}  // namespace velkor::entsql::internal
