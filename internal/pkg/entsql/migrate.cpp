#include "internal/pkg/entsql/migrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/pkg/core/text.hpp"
#include "internal/pkg/entsql/builder.hpp"

namespace velkor::entsql {
namespace {

// Default texts compare without surrounding blanks and parentheses, so the
// declared "('pause')" form matches what SQLite reports ("'pause'").
std::string NormalizeDefault(std::string_view s) {
  // Only the space character counts as blank; other whitespace is kept.
  auto trim = [](std::string_view v) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return v;
  };
  s = trim(s);
  while (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = trim(s.substr(1, s.size() - 2));
  return std::string(s);
}

bool IsPrimaryKey(const Table& t, const std::string& column) {
  // Only a single-column key counts. In a composite key no column does, so none of them gets an
  // inline PRIMARY KEY.
  return t.primary_key.size() == 1 && t.primary_key[0] == column;
}

std::string ColumnDefinition(const Table& t, const Column& c) {
  std::string def = Ident(c.name) + " " + c.type + (c.nullable ? " NULL" : " NOT NULL");
  // The clause follows the type and nullability. It is written only for an increment column that
  // is the sole key.
  if (c.increment && IsPrimaryKey(t, c.name)) def += " PRIMARY KEY AUTOINCREMENT";
  // The default is wrapped in parentheses, which NormalizeDefault strips again when comparing.
  if (c.default_expr) def += " DEFAULT (" + *c.default_expr + ")";
  return def;
}

// Returns true when the key was already written inside a column definition, so CreateTable must
// not repeat it as a table-level clause.
bool KeyInColumn(const Table& t) {
  for (const auto& c : t.columns) {
    if (c.increment && IsPrimaryKey(t, c.name)) return true;
  }
  return false;
}

std::string CreateTable(const Table& t, const std::string& name,
                        const std::vector<std::string>& extra_defs) {
  std::string q = "CREATE TABLE " + Ident(name) + " (";
  bool first = true;
  for (const auto& c : t.columns) {
    if (!first) q += ", ";
    first = false;
    q += ColumnDefinition(t, c);
  }
  // Extra definitions, used by a rebuild for undeclared live columns, follow the declared columns.
  for (const auto& d : extra_defs) {
    q += ", ";
    q += d;
  }
  // Keys not written inline, including composite ones, get a table-level clause placed last.
  if (!t.primary_key.empty() && !KeyInColumn(t)) {
    q += ", PRIMARY KEY (";
    for (std::size_t i = 0; i < t.primary_key.size(); ++i) {
      if (i > 0) q += ", ";
      q += Ident(t.primary_key[i]);
    }
    q += ')';
  }
  q += ')';
  return q;
}

std::string CreateIndex(const std::string& table, const Index& idx) {
  std::string q = std::string(idx.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                  Ident(idx.name) + " ON " + Ident(table) + " (";
  for (std::size_t i = 0; i < idx.columns.size(); ++i) {
    if (i > 0) q += ", ";
    q += Ident(idx.columns[i]);
  }
  q += ')';
  return q;
}

// Every index the declaration implies: one per unique non-key column, then
// the declared ones.
std::vector<Index> DeclaredIndexes(const Table& t) {
  std::vector<Index> out;
  for (const auto& c : t.columns) {
    // For items.name this yields items_name_key. A unique primary key is skipped because the key
    // is already unique.
    if (c.unique && !IsPrimaryKey(t, c.name))
      out.push_back(Index{t.name + "_" + c.name + "_key", {c.name}, true});
  }
  for (const auto& idx : t.indexes) out.push_back(idx);
  return out;
}

struct LiveColumn {
  std::string name;
  std::string type;
  bool notnull = false;
  std::optional<std::string> dflt;
};

struct LiveIndex {
  std::string name;
  bool unique = false;
  std::string origin;  // "c" (CREATE INDEX), "u" (UNIQUE), "pk"
  std::vector<std::string> columns;
  std::optional<std::string> sql;
};

struct LiveTable {
  std::vector<LiveColumn> columns;
  std::vector<LiveIndex> indexes;

  const LiveColumn* Find(const std::string& name) const {
    for (const auto& c : columns) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
};

core::Result<std::optional<std::string>> TextOrNull(const Value& v) {
  // NULL maps to an empty optional, which is distinct from a conversion error.
  if (v.IsNull()) return std::optional<std::string>();
  auto t = v.AsText();
  if (!t) return core::Fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

// Reads columns in cid order and indexes in seq order, then runs one index-info query per index to
// get its columns in seqno order. The LEFT JOIN keeps indexes that sqlite_master stores no SQL
// for, leaving their sql empty.
core::Result<LiveTable> InspectTable(const core::Context& ctx, ExecQuerier& drv,
                                     const std::string& table) {
  LiveTable live;
  auto cols = drv.Query(
      ctx,
      "SELECT `name`, `type`, `notnull`, `dflt_value` FROM pragma_table_info(?) ORDER BY `cid`",
      {Value(table)});
  if (!cols) return core::Fail(cols.error());
  for (std::size_t r = 0; r < cols->size(); ++r) {
    LiveColumn c;
    c.name = cols->At(r, 0).AsText().value_or("");
    c.type = cols->At(r, 1).AsText().value_or("");
    // A NULL or unreadable flag counts as 0, meaning nullable.
    c.notnull = cols->At(r, 2).AsInt().value_or(0) != 0;
    auto d = TextOrNull(cols->At(r, 3));
    if (!d) return core::Fail(d.error());
    c.dflt = std::move(*d);
    live.columns.push_back(std::move(c));
  }
  auto idx = drv.Query(
      ctx,
      "SELECT `il`.`name`, `il`.`unique`, `il`.`origin`, `m`.`sql` FROM pragma_index_list(?) AS "
      "`il` "
      "LEFT JOIN `sqlite_master` AS `m` ON `m`.`type` = 'index' AND `m`.`name` = `il`.`name` "
      "ORDER BY `il`.`seq`",
      {Value(table)});
  if (!idx) return core::Fail(idx.error());
  for (std::size_t r = 0; r < idx->size(); ++r) {
    LiveIndex li;
    li.name = idx->At(r, 0).AsText().value_or("");
    li.unique = idx->At(r, 1).AsInt().value_or(0) != 0;
    li.origin = idx->At(r, 2).AsText().value_or("");
    auto sql = TextOrNull(idx->At(r, 3));
    if (!sql) return core::Fail(sql.error());
    li.sql = std::move(*sql);
    auto info = drv.Query(ctx, "SELECT `name` FROM pragma_index_info(?) ORDER BY `seqno`",
                          {Value(li.name)});
    if (!info) return core::Fail(info.error());
    for (std::size_t k = 0; k < info->size(); ++k)
      li.columns.push_back(info->At(k, 0).AsText().value_or(""));
    live.indexes.push_back(std::move(li));
  }
  return live;
}

// A declared index counts as present if a live one has its name. A unique one also counts as
// present if any unique live index covers the same columns in the same order, for example an
// automatic index from a UNIQUE constraint. A non-unique index is matched only by name.
bool HasIndex(const LiveTable& live, const Index& want) {
  for (const auto& li : live.indexes) {
    if (li.name == want.name) return true;
    if (want.unique && li.unique && li.columns == want.columns) return true;
  }
  return false;
}

bool ColumnChanged(const Column& want, const LiveColumn& have) {
  // Types compare case-insensitively, so "TEXT" matches "text".
  if (!core::EqualFold(want.type, have.type)) return true;
  // A declared nullable column must have notnull false, so equal flags mean a mismatch. For
  // example, nullable true with notnull true is a change.
  if (want.nullable == have.notnull) return true;
  if (want.default_expr.has_value() != have.dflt.has_value()) return true;
  // This is reached only when both defaults are present. "('pause')" and "'pause'" normalize to
  // the same text.
  if (want.default_expr && NormalizeDefault(*want.default_expr) != NormalizeDefault(*have.dflt))
    return true;
  return false;
}

std::string LiveColumnDefinition(const LiveColumn& c) {
  std::string def = Ident(c.name);
  if (!c.type.empty()) def += " " + c.type;
  def += c.notnull ? " NOT NULL" : " NULL";
  if (c.dflt) def += " DEFAULT (" + *c.dflt + ")";
  return def;
}

// How a live table differs from its declaration.
struct TableDiff {
  std::vector<const Column*> added;  // declared columns the table lacks
  bool changed = false;              // a column's type, nullability or default differs
  std::vector<Index> missing;        // declared indexes the table lacks

  bool Empty() const { return !changed && added.empty() && missing.empty(); }
  // New columns without a default or a unique index, and no changed one:
  // ALTER TABLE adds them; anything else rebuilds the table.
  bool InPlace() const {
    // A changed column always forces a rebuild, as does any added column that has a default or is
    // unique.
    return !changed && std::all_of(added.begin(), added.end(),
                                   [](const Column* c) { return !c->default_expr && !c->unique; });
  }
};

// Live columns and indexes missing from the declaration are not part of the difference. They are
// neither flagged nor dropped here.
TableDiff Compare(const Table& t, const LiveTable& live, const std::vector<Index>& declared) {
  TableDiff diff;
  for (const auto& c : t.columns) {
    const LiveColumn* have = live.Find(c.name);
    if (have == nullptr) {
      diff.added.push_back(&c);
    } else if (ColumnChanged(c, *have)) {
      diff.changed = true;
    }
  }
  for (const auto& idx : declared) {
    if (!HasIndex(live, idx)) diff.missing.push_back(idx);
  }
  return diff;
}

std::vector<std::string> AlterInPlace(const Table& t, const TableDiff& diff) {
  std::vector<std::string> stmts;
  for (const Column* c : diff.added)
    stmts.push_back("ALTER TABLE " + Ident(t.name) + " ADD COLUMN " + ColumnDefinition(t, *c));
  // Columns are added before the missing indexes are created, so a new index may name a newly
  // added column.
  for (const auto& idx : diff.missing) stmts.push_back(CreateIndex(t.name, idx));
  return stmts;
}

// The columns a rebuild copies: the declared ones the table has, then those
// the declaration lacks, kept with their live definition so that no stored
// value is lost.
struct KeptColumns {
  std::vector<std::string> copied;
  std::vector<std::string> extra_defs;  // definitions of the undeclared ones
};

KeptColumns ColumnsToKeep(const Table& t, const LiveTable& live) {
  KeptColumns kept;
  for (const auto& c : t.columns) {
    // Declared columns the table lacks are not copied; in the new table they start empty or with
    // their default.
    if (live.Find(c.name) != nullptr) kept.copied.push_back(c.name);
  }
  for (const auto& lc : live.columns) {
    const bool declared_col = std::any_of(t.columns.begin(), t.columns.end(),
                                          [&](const Column& c) { return c.name == lc.name; });
    if (!declared_col) {
      kept.extra_defs.push_back(LiveColumnDefinition(lc));
      kept.copied.push_back(lc.name);
    }
  }
  return kept;
}

std::string CopyRows(const std::string& from, const std::string& to,
                     const std::vector<std::string>& columns) {
  std::string cols;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) cols += ", ";
    cols += Ident(columns[i]);
  }
  // The same column list is used on both sides, so values move by name and not by position.
  return "INSERT INTO " + Ident(to) + " (" + cols + ") SELECT " + cols + " FROM " + Ident(from);
}

// Carries the AUTOINCREMENT high-water mark from `from` to `to`, so that ids
// of rows deleted before the rebuild are never handed out again.
void CarrySequence(const std::string& from, const std::string& to,
                   std::vector<std::string>& stmts) {
  // Table names go in as quoted string literals, because sqlite_sequence stores them as text.
  const std::string old_name = SQLLiteral(Value(from));
  const std::string new_name = SQLLiteral(Value(to));
  // Clearing first leaves the new table with exactly one sequence row, which copies the old seq,
  // and the old seq is never below the highest copied id.
  stmts.push_back("DELETE FROM `sqlite_sequence` WHERE `name` = " + new_name);
  stmts.push_back("INSERT INTO `sqlite_sequence` (`name`, `seq`) SELECT " + new_name +
                  ", `seq` FROM `sqlite_sequence` WHERE `name` = " + old_name);
}

// The declared indexes, then those made outside the declaration, which
// survive the rebuild too.
void RecreateIndexes(const Table& t, const LiveTable& live, const std::vector<Index>& declared,
                     std::vector<std::string>& stmts) {
  for (const auto& idx : declared) stmts.push_back(CreateIndex(t.name, idx));
  for (const auto& li : live.indexes) {
    // Only indexes made by CREATE INDEX that have stored SQL are replayed verbatim, and only when
    // no declared index has the same name.
    if (li.origin != "c" || !li.sql) continue;
    const bool is_declared = std::any_of(declared.begin(), declared.end(),
                                         [&](const Index& d) { return d.name == li.name; });
    if (!is_declared) stmts.push_back(*li.sql);
  }
}

// Rebuilds the table through "new_<table>": create, copy, swap, re-index.
std::vector<std::string> Rebuild(const Table& t, const LiveTable& live,
                                 const std::vector<Index>& declared) {
  // The old table's columns must be read before the DROP, and the indexes are recreated last, when
  // the DROP has freed their names.
  const KeptColumns kept = ColumnsToKeep(t, live);
  const std::string tmp = "new_" + t.name;
  std::vector<std::string> stmts;
  stmts.push_back(CreateTable(t, tmp, kept.extra_defs));
  stmts.push_back(CopyRows(t.name, tmp, kept.copied));
  if (KeyInColumn(t)) CarrySequence(t.name, tmp, stmts);
  stmts.push_back("DROP TABLE " + Ident(t.name));
  stmts.push_back("ALTER TABLE " + Ident(tmp) + " RENAME TO " + Ident(t.name));
  RecreateIndexes(t, live, declared, stmts);
  return stmts;
}

// The statements that bring `live` in line with `t` (none when it matches).
std::vector<std::string> PlanTable(const Table& t, const LiveTable& live) {
  // Unique-column indexes are derived once and shared by the comparison and the rebuild.
  const std::vector<Index> declared = DeclaredIndexes(t);
  const TableDiff diff = Compare(t, live, declared);
  if (diff.Empty()) return {};
  if (diff.InPlace()) return AlterInPlace(t, diff);
  return Rebuild(t, live, declared);
}

core::Result<std::int64_t> ForeignKeyViolations(const core::Context& ctx, ExecQuerier& drv) {
  // Counts every violation row the check reports across the database.
  auto rows = drv.Query(ctx, "PRAGMA foreign_key_check", {});
  if (!rows) return core::Fail(rows.error());
  return static_cast<std::int64_t>(rows->size());
}

// Connection-level pragmas only stick on one connection: one is pinned when
// the driver can hand it out.
core::Result<std::shared_ptr<Driver>> PinConnection(const core::Context& ctx,
                                                    std::shared_ptr<Driver> drv) {
  auto* connector = dynamic_cast<Connector*>(drv.get());
  // A driver that cannot hand out a connection is used as it is.
  if (connector == nullptr) return drv;
  return connector->Conn(ctx);
}

core::Result<void> RequireForeignKeys(const core::Context& ctx, ExecQuerier& drv) {
  auto fk = drv.Query(ctx, "PRAGMA foreign_keys", {});
  if (!fk) return core::Fail(fk.error());
  // An empty result or a 0 both mean enforcement is off.
  if (fk->empty() || fk->At(0, 0).AsInt().value_or(0) == 0) {
    return core::Fail(
        "sqlite: foreign_keys pragma is off: missing \"_pragma=foreign_keys(1)\" in the connection "
        "string");
  }
  return {};
}

// Runs `plan` in one transaction that fails, and rolls back, when it leaves
// more foreign key violations than it found.
core::Result<void> RunInTransaction(const core::Context& ctx, Driver& drv,
                                    const std::vector<std::string>& plan) {
  auto tx = drv.Begin(ctx);
  if (!tx) return core::Fail(tx.error());
  // Rolls back and, when the rollback itself fails, appends its message while keeping the original
  // error as the wrapped cause.
  auto fail = [&](core::Error err) -> core::Result<void> {
    if (auto rb = (*tx)->Rollback(); !rb)
      err = core::Error::Wrap(err.Message() + ": " + rb.error().Message(), err);
    return core::Fail(std::move(err));
  };
  // Violations that already existed are counted first, so only growth fails the migration. For
  // example, before 2 and after 2 commits, while before 2 and after 3 rolls back.
  auto before = ForeignKeyViolations(ctx, **tx);
  if (!before) return fail(before.error());
  for (const auto& stmt : plan) {
    if (auto r = (*tx)->Exec(ctx, stmt, {}); !r) return fail(r.error());
  }
  auto after = ForeignKeyViolations(ctx, **tx);
  if (!after) return fail(after.error());
  if (*after > *before) return fail(core::Error("sqlite: foreign key violations after migration"));
  // A failed commit is returned as it is, without a rollback attempt.
  if (auto c = (*tx)->Commit(); !c) return core::Fail(c.error());
  return {};
}

// Dropping a rebuilt table that others reference would fail or cascade
// under enforcement, and the pragma cannot change inside a transaction: it
// is off around the transaction and on again afterwards, whatever happened.
core::Result<void> ApplyWithoutForeignKeys(const core::Context& ctx, Driver& drv,
                                           const std::vector<std::string>& plan) {
  if (auto r = drv.Exec(ctx, "PRAGMA foreign_keys = off", {}); !r) return core::Fail(r.error());
  auto applied = RunInTransaction(ctx, drv, plan);
  // A Background context is used rather than ctx, so that a cancelled ctx cannot keep enforcement
  // from being switched back on.
  auto restored = drv.Exec(core::Context::Background(), "PRAGMA foreign_keys = on", {});
  if (!applied) return applied;
  if (!restored) return core::Fail(restored.error());
  return {};
}

// Writes statements to a stream and sends queries to the real driver.
class WriteSink : public virtual ExecQuerier {
 public:
  WriteSink(std::shared_ptr<Driver> inner, std::ostream& out)
      : inner_(std::move(inner)), out_(out) {}
  // Nothing runs: each statement is written with a trailing semicolon and reported as an empty
  // result, while queries still read the real schema.
  core::Result<ExecResult> Exec(const core::Context&, std::string_view query,
                                const Args&) override {
    out_ << query << ";\n";
    return ExecResult{};
  }
  core::Result<Rows> Query(const core::Context& ctx, std::string_view query,
                           const Args& args) override {
    return inner_->Query(ctx, query, args);
  }

 protected:
  std::shared_ptr<Driver> inner_;
  std::ostream& out_;
};

class WriteTx final : public Tx, public WriteSink {
 public:
  using WriteSink::WriteSink;
  // Commit and rollback write nothing, so the printed plan carries no transaction statements.
  core::Result<void> Commit() override { return {}; }
  core::Result<void> Rollback() override { return {}; }
};

class Writer final : public Driver, public WriteSink {
 public:
  using WriteSink::WriteSink;
  core::Result<std::shared_ptr<Tx>> BeginTx(const core::Context&, const TxOptions&) override {
    // Each transaction shares the inner driver and the output stream.
    return std::shared_ptr<Tx>(std::make_shared<WriteTx>(inner_, out_));
  }
  core::Result<void> Close() override { return {}; }
  std::string Dialect() const override { return inner_->Dialect(); }
};

}  // namespace

// Strings are single-quoted with embedded quotes doubled, so O'Brien becomes 'O''Brien'. Bools
// render as true or false, integers in decimal, doubles through fmt, and null as NULL. Any other
// value is converted to text and quoted, as '' when it has no text form.
std::string SQLLiteral(const Value& v) {
  if (const auto* s = v.Get<std::string>()) {
    std::string out = "'";
    for (char c : *s) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  }
  if (const auto* b = v.Get<bool>()) return *b ? "true" : "false";
  if (const auto* i = v.Get<std::int64_t>()) return std::to_string(*i);
  if (const auto* d = v.Get<double>()) return fmt::format("{}", *d);
  if (v.IsNull()) return "NULL";
  return SQLLiteral(Value(v.AsText().value_or("")));
}

// Used for a table that does not exist yet: one CREATE TABLE followed by every implied and
// declared index.
std::vector<std::string> CreateTableStatements(const Table& t) {
  std::vector<std::string> stmts{CreateTable(t, t.name, {})};
  for (const auto& idx : DeclaredIndexes(t)) stmts.push_back(CreateIndex(t.name, idx));
  return stmts;
}

core::Result<Migrator> Migrator::New(std::shared_ptr<Driver> drv, MigrateOptions opts) {
  // Only a non-null SQLite driver is accepted; anything else fails before a migrator exists.
  if (!drv) return core::Fail("sql/schema: no driver");
  if (drv->Dialect() != kSQLite)
    return core::Fail(fmt::format("sql/schema: unsupported dialect {:?}", drv->Dialect()));
  return Migrator(std::move(drv), opts);
}

core::Result<std::vector<std::string>> Migrator::Plan(const core::Context& ctx,
                                                      const std::vector<Table>& tables) {
  return PlanOn(ctx, *drv_, tables);
}

// The querier is passed in explicitly, so Create can plan on the same pinned connection it later
// applies the plan to.
core::Result<std::vector<std::string>> Migrator::PlanOn(const core::Context& ctx, ExecQuerier& drv,
                                                        const std::vector<Table>& tables) {
  std::vector<std::string> stmts;
  for (const auto& t : tables) {
    auto exists =
        drv.Query(ctx, "SELECT COUNT(*) FROM `sqlite_master` WHERE `type` = 'table' AND `name` = ?",
                  {Value(t.name)});
    if (!exists) return core::Fail(exists.error());
    // A count of zero, or an unreadable count, means the table is missing and is created whole.
    if (exists->At(0, 0).AsInt().value_or(0) == 0) {
      for (auto& s : CreateTableStatements(t)) stmts.push_back(std::move(s));
      continue;
    }
    auto live = InspectTable(ctx, drv, t.name);
    if (!live) return core::Fail(live.error());
    for (auto& s : PlanTable(t, *live)) stmts.push_back(std::move(s));
  }
  return stmts;
}

core::Result<void> Migrator::Create(const core::Context& ctx, const std::vector<Table>& tables) {
  auto drv = PinConnection(ctx, drv_);
  if (!drv) return core::Fail(drv.error());
  if (auto ok = RequireForeignKeys(ctx, **drv); !ok) return ok;
  auto plan = PlanOn(ctx, **drv, tables);
  if (!plan) return core::Fail(plan.error());
  if (plan->empty()) return {};
  return ApplyWithoutForeignKeys(ctx, **drv, *plan);
}

// Lets Plan and Create print their statements to out instead of running them, while schema reads
// still go to inner.
std::shared_ptr<Driver> WriteDriver(std::shared_ptr<Driver> inner, std::ostream& out) {
  return std::make_shared<Writer>(std::move(inner), out);
}

}  // namespace velkor::entsql
