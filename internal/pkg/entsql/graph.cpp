#include "internal/pkg/entsql/graph.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

namespace velkor::entsql {
namespace {

const std::string& IdColumn(const FieldSpec& id) {
  static const std::string kId = "id";
  return id.column.empty() ? kId : id.column;
}

// The WHERE that `preds` put on a selector of `table`, if any.
std::optional<Predicate> Conditions(const std::string& table,
                                    const std::vector<SelectorFunc>& preds) {
  if (preds.empty()) return std::nullopt;
  Selector s(table);
  for (const auto& p : preds) {
    if (p) p(s);
  }
  return s.WherePredicate();
}

core::Error WithRollback(core::Error err, Tx& tx) {
  if (auto rb = tx.Rollback(); !rb) {
    return core::Error::Wrap(err.Message() + ": " + rb.error().Message(), err);
  }
  return err;
}

// "UPDATE `t` SET ..." without the WHERE clause.
Statement UpdateHead(const UpdateSpec& spec) {
  Statement st;
  std::string& q = st.text;
  q = "UPDATE " + Ident(spec.node.table) + " SET ";
  bool first = true;
  auto item = [&](const std::string& col) {
    if (!first) q += ", ";
    first = false;
    q += Ident(col);
    q += " = ";
  };
  for (const auto& c : spec.clear) {
    item(c);
    q += "NULL";
  }
  for (const auto& f : spec.set) {
    item(f.column);
    q += '?';
    st.args.push_back(f.value);
  }
  for (const auto& f : spec.add) {
    item(f.column);
    q += "COALESCE(" + Ident(f.column) + ", 0) + ?";
    st.args.push_back(f.value);
  }
  for (const auto& a : spec.append) {
    // NULL or JSON null become the appended list; otherwise each value is
    // inserted at the array's end. The result stays a BLOB like the
    // stored form of a list.
    const std::string c = Ident(a.column);
    item(a.column);
    q += "CAST(CASE WHEN (" + c + " IS NULL OR json_type(CAST(" + c +
         " AS TEXT)) = 'null') THEN json_array(";
    for (std::size_t i = 0; i < a.values.size(); ++i) {
      q += i == 0 ? "?" : ", ?";
      st.args.push_back(a.values[i]);
    }
    q += ") ELSE json_insert(CAST(" + c + " AS TEXT)";
    for (const auto& v : a.values) {
      q += ", '$[#]', ?";
      st.args.push_back(v);
    }
    q += ") END AS BLOB)";
  }
  return st;
}

// Runs `st` with " WHERE <conditions>" added when there are any; the number
// of rows it changed.
core::Result<std::int64_t> ExecWhere(const core::Context& ctx, ExecQuerier& drv, Statement st,
                                     const std::string& table,
                                     const std::vector<SelectorFunc>& preds) {
  if (const auto conditions = Conditions(table, preds)) {
    st.text += " WHERE ";
    conditions->Render(st.text, st.args);
  }
  auto r = drv.Exec(ctx, st.text, st.args);
  if (!r) return core::Fail(r.error());
  return r->rows_affected;
}

}  // namespace

namespace {

// INSERT INTO `t` (`a`, ..., `id`) VALUES (?, ...), or DEFAULT VALUES.
Statement InsertStatement(const CreateSpec& spec) {
  Statement st;
  std::string& q = st.text;
  q = "INSERT INTO " + Ident(spec.table);
  const bool has_id = !spec.id.value.IsNull();
  if (spec.fields.empty() && !has_id) {
    q += " DEFAULT VALUES";
    return st;
  }
  q += " (";
  std::string marks;
  bool first = true;
  auto add = [&](const std::string& col, const Value& v) {
    if (!first) {
      q += ", ";
      marks += ", ";
    }
    first = false;
    q += Ident(col);
    marks += '?';
    st.args.push_back(v);
  };
  for (const auto& f : spec.fields) add(f.column, f.value);
  if (has_id) add(IdColumn(spec.id), spec.id.value);
  q += ") VALUES (";
  q += marks;
  q += ')';
  return st;
}

// " `a`, `b`" after `head`: the columns joined by commas.
void AppendColumns(std::string& q, std::string_view head, const std::vector<std::string>& cols) {
  q += head;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) q += ", ";
    q += Ident(cols[i]);
  }
}

}  // namespace

core::Result<void> CreateNode(const core::Context& ctx, ExecQuerier& drv, CreateSpec& spec) {
  Statement st = InsertStatement(spec);
  if (!spec.id.value.IsNull()) {
    auto r = drv.Exec(ctx, st.text, st.args);
    if (!r) return core::Fail(r.error());
    return {};
  }
  st.text += " RETURNING " + Ident(IdColumn(spec.id));
  auto rows = drv.Query(ctx, st.text, st.args);
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return core::Fail(NotFoundError());
  spec.id.value = rows->At(0, 0);
  return {};
}

core::Result<Rows> UpsertNode(const core::Context& ctx, ExecQuerier& drv, const CreateSpec& spec,
                              const UpsertSpec& upsert) {
  Statement st = InsertStatement(spec);
  std::string& q = st.text;
  AppendColumns(q, " ON CONFLICT (", upsert.conflict);
  q += ')';
  if (upsert.update.empty()) {
    q += " DO NOTHING";
  } else {
    q += " DO UPDATE SET ";
    for (std::size_t i = 0; i < upsert.update.size(); ++i) {
      if (i > 0) q += ", ";
      const std::string col = Ident(upsert.update[i]);
      q += col;
      q += " = `excluded`.";
      q += col;
    }
  }
  if (upsert.returning.empty()) {
    q += " RETURNING *";
  } else {
    AppendColumns(q, " RETURNING ", upsert.returning);
  }
  return drv.Query(ctx, q, st.args);
}

core::Result<void> BatchCreate(const core::Context& ctx, Driver& drv,
                               std::vector<CreateSpec>& specs) {
  if (specs.empty()) return {};
  auto tx = drv.Begin(ctx);
  if (!tx) return core::Fail(tx.error());
  for (auto& spec : specs) {
    if (auto r = CreateNode(ctx, **tx, spec); !r) return core::Fail(WithRollback(r.error(), **tx));
  }
  return (*tx)->Commit();
}

core::Result<Rows> UpdateNode(const core::Context& ctx, Driver& drv, const UpdateSpec& spec) {
  const std::string& table = spec.node.table;
  const std::string& id_col = IdColumn(spec.node.id);
  const auto conditions = Conditions(table, spec.predicates);
  auto tx = drv.Begin(ctx);
  if (!tx) return core::Fail(tx.error());
  auto fail = [&](core::Error err) -> core::Result<Rows> {
    return core::Fail(WithRollback(std::move(err), **tx));
  };

  // WHERE `id` = ? [AND conditions]
  auto where = [&](Statement& st) {
    st.text += " WHERE ";
    Predicate id_eq = Predicate::EQ(id_col, spec.node.id.value);
    if (conditions) {
      Predicate::And({id_eq, *conditions}).Render(st.text, st.args);
    } else {
      id_eq.Render(st.text, st.args);
    }
  };

  if (!spec.Empty()) {
    Statement st = UpdateHead(spec);
    where(st);
    auto r = (*tx)->Exec(ctx, st.text, st.args);
    if (!r) return fail(r.error());
    if (r->rows_affected == 0 && conditions) {
      Statement ex;
      ex.text = "SELECT EXISTS (SELECT * FROM " + Ident(table);
      where(ex);
      ex.text += ')';
      auto rows = (*tx)->Query(ctx, ex.text, ex.args);
      if (!rows) return fail(rows.error());
      const bool exists = !rows->empty() && rows->At(0, 0).AsInt().value_or(0) != 0;
      if (!exists) return fail(NotFoundError());
    }
  }

  Selector sel(table);
  sel.Select(spec.node.columns);
  sel.Where(Predicate::EQ(id_col, spec.node.id.value));
  const Statement read = sel.Build();
  auto rows = (*tx)->Query(ctx, read.text, read.args);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(NotFoundError());
  if (auto c = (*tx)->Commit(); !c) return core::Fail(c.error());
  return rows;
}

core::Result<std::int64_t> UpdateNodes(const core::Context& ctx, ExecQuerier& drv,
                                       const UpdateSpec& spec) {
  if (spec.Empty()) return 0;
  return ExecWhere(ctx, drv, UpdateHead(spec), spec.node.table, spec.predicates);
}

core::Result<std::int64_t> DeleteNodes(const core::Context& ctx, ExecQuerier& drv,
                                       const DeleteSpec& spec) {
  Statement st;
  st.text = "DELETE FROM " + Ident(spec.node.table);
  return ExecWhere(ctx, drv, std::move(st), spec.node.table, spec.predicates);
}

namespace {

// The selector of a node query without its select list.
Selector Clauses(const QuerySpec& spec) {
  Selector sel(spec.node.table);
  sel.Distinct(spec.unique.value_or(false));
  if (spec.predicate) spec.predicate(sel);
  if (spec.order) spec.order(sel);
  if (spec.limit > 0) sel.Limit(spec.limit);
  if (spec.offset > 0) sel.Offset(spec.offset);
  return sel;
}

}  // namespace

Selector QuerySelector(const QuerySpec& spec) {
  Selector sel = Clauses(spec);
  sel.SelectQualified(spec.node.columns);
  return sel;
}

namespace {

// What fixes the text of a node query: the table, the select list, DISTINCT,
// limit and offset, and the shapes of the predicate and the ordering (see
// ShapeOf). It refers to the query's own names. A fixed select list (see
// ColumnNames::Fixed) is known by its address, without reading its names.
struct Shape {
  const std::string* table;
  const std::vector<std::string>* fixed;    // or nullptr
  const std::vector<std::string>* columns;  // when not fixed
  bool distinct;
  std::int64_t limit;
  std::int64_t offset;
  std::string_view steps;

  std::size_t Hash() const {
    std::size_t h = std::hash<std::string_view>{}(*table);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    if (fixed != nullptr) {
      mix(std::hash<const void*>{}(fixed));
    } else {
      for (const auto& c : *columns) mix(std::hash<std::string_view>{}(c));
      mix(columns->size());
    }
    mix(static_cast<std::size_t>(distinct));
    mix(static_cast<std::size_t>(limit));
    mix(static_cast<std::size_t>(offset));
    mix(std::hash<std::string_view>{}(steps));
    return h;
  }
};

// The texts of node queries, one per shape, shared by every thread: a text is
// built the first time its shape runs and read without a lock or a reference
// count afterwards, since an entry is never changed or freed once published.
// The table stops taking shapes when full; a shape past that is built at each
// use. A service runs a few dozen shapes.
class TextCache {
 public:
  // The text of `shape` (whose hash is `hash`), or nullptr.
  const std::string* Find(const Shape& shape, std::size_t hash) const {
    for (std::size_t i = hash & kMask, n = 0; n < kSlots; i = (i + 1) & kMask, ++n) {
      const Entry* e = slots_[i].load(std::memory_order_acquire);
      if (e == nullptr) return nullptr;
      if (e->hash == hash && e->Is(shape)) return &e->text;
    }
    return nullptr;
  }

  void Add(const Shape& shape, std::size_t hash, std::string_view text) {
    if (count_.load(std::memory_order_relaxed) >= kMaxEntries) return;
    auto entry = std::make_unique<Entry>(
        Entry{hash, *shape.table, shape.fixed,
              shape.fixed != nullptr ? std::vector<std::string>() : *shape.columns, shape.distinct,
              shape.limit, shape.offset, std::string(shape.steps), std::string(text)});
    for (std::size_t i = hash & kMask, n = 0; n < kSlots; i = (i + 1) & kMask, ++n) {
      const Entry* seen = nullptr;
      if (slots_[i].compare_exchange_strong(seen, entry.get(), std::memory_order_acq_rel)) {
        entry.release();
        count_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (seen->hash == hash && seen->Is(shape)) return;  // another thread's
    }
  }

 private:
  struct Entry {
    std::size_t hash;
    std::string table;
    const std::vector<std::string>* fixed;
    std::vector<std::string> columns;
    bool distinct;
    std::int64_t limit;
    std::int64_t offset;
    std::string steps;
    std::string text;

    bool Is(const Shape& s) const {
      return fixed == s.fixed && distinct == s.distinct && limit == s.limit && offset == s.offset &&
             steps == s.steps && table == *s.table && (fixed != nullptr || columns == *s.columns);
    }
  };
  static constexpr std::size_t kSlots = 1024;  // a power of two
  static constexpr std::size_t kMask = kSlots - 1;
  static constexpr std::size_t kMaxEntries = kSlots / 2;

  std::array<std::atomic<const Entry*>, kSlots> slots_{};
  alignas(64) std::atomic<std::size_t> count_{0};
};

TextCache& Texts() {
  // Never destroyed: threads may read it while the process exits.
  static TextCache* cache = new TextCache;
  return *cache;
}

// The shape of the node query `spec`, whose steps' part is written to
// `steps`, and the arguments into `args`; nothing when a step cannot tell.
std::optional<Shape> ShapeOfQuery(const QuerySpec& spec, std::string& steps, Args& args) {
  steps.clear();
  if (!ShapeOf(spec.predicate, steps, args)) return std::nullopt;
  steps += '|';
  if (!ShapeOf(spec.order, steps, args)) return std::nullopt;
  return Shape{&spec.node.table,
               spec.node.columns.FixedList(),
               &spec.node.columns.List(),
               spec.unique.value_or(false),
               spec.limit,
               spec.offset,
               steps};
}

// The text of a node query, built from the query description.
core::Result<Statement> BuildNodeStatement(const QuerySpec& spec) {
  const Selector sel = Clauses(spec);
  if (auto e = sel.Err(); !e) return core::Fail(e.error());
  // The select list is written straight from the query description: SELECT
  // [DISTINCT] `t`.`c1`, ... FROM `t`, then the clauses.
  const std::string& table = spec.node.table;
  const auto& cols = spec.node.columns;
  Statement st;
  // Sized once and filled by memcpy: this list is most of a read's text.
  const std::string_view head = sel.IsDistinct() ? "SELECT DISTINCT " : "SELECT ";
  std::size_t size = head.size() + 8 + table.size() + 2;           // " FROM `t`"
  for (const auto& c : cols) size += c.size() + table.size() + 7;  // "`t`.`c`, "
  if (cols.empty()) size += 1;
  st.text.resize(size);
  char* p = st.text.data();
  auto put = [&p](std::string_view v) {
    std::memcpy(p, v.data(), v.size());
    p += v.size();
  };
  put(head);
  if (cols.empty()) put("*");
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) put(", ");
    put("`");
    put(table);
    put("`.`");
    put(cols[i]);
    put("`");
  }
  put(" FROM `");
  put(table);
  put("`");
  st.text.resize(static_cast<std::size_t>(p - st.text.data()));
  sel.AppendClauses(st);
  return st;
}

// The statement of a node query: the text of its shape from the cache, with
// the arguments its steps tell, or else built (and the text kept for the
// shape).
class NodeStatement {
 public:
  core::Result<void> Make(const QuerySpec& spec) {
    thread_local std::string steps;
    const auto shape = ShapeOfQuery(spec, steps, args_);
    const std::size_t hash = shape ? shape->Hash() : 0;
    if (shape && (cached_ = Texts().Find(*shape, hash)) != nullptr) return {};
    auto built = BuildNodeStatement(spec);
    if (!built) return core::Fail(built.error());
    own_ = std::move(built->text);
    args_ = std::move(built->args);
    if (shape) Texts().Add(*shape, hash, own_);
    return {};
  }
  std::string_view Text() const { return cached_ != nullptr ? *cached_ : own_; }
  const Args& Arguments() const { return args_; }

 private:
  const std::string* cached_ = nullptr;
  std::string own_;
  Args args_;
};

}  // namespace

core::Result<Rows> QueryNodes(const core::Context& ctx, ExecQuerier& drv, const QuerySpec& spec) {
  NodeStatement st;
  if (auto ok = st.Make(spec); !ok) return core::Fail(ok.error());
  return drv.Query(ctx, st.Text(), st.Arguments());
}

core::Result<void> QueryNodesEach(const core::Context& ctx, ExecQuerier& drv, const QuerySpec& spec,
                                  RowReceiver& receiver) {
  NodeStatement st;
  if (auto ok = st.Make(spec); !ok) return core::Fail(ok.error());
  return drv.QueryEach(ctx, st.Text(), st.Arguments(), receiver);
}

core::Result<std::int64_t> CountNodes(const core::Context& ctx, ExecQuerier& drv,
                                      const QuerySpec& spec) {
  Selector sel(spec.node.table);
  if (spec.predicate) spec.predicate(sel);
  if (auto e = sel.Err(); !e) return core::Fail(e.error());
  std::vector<std::string> cols;
  if (spec.node.columns.empty()) {
    cols.push_back(sel.C(IdColumn(spec.node.id)));
  } else {
    for (const auto& c : spec.node.columns) cols.push_back(sel.C(c));
  }
  sel.Distinct(spec.unique.value_or(false));
  sel.Count(std::move(cols));
  const Statement st = sel.Build();
  auto rows = drv.Query(ctx, st.text, st.args);
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return 0;
  return rows->At(0, 0).AsInt();
}

core::Result<Rows> QuerySelectorRows(const core::Context& ctx, ExecQuerier& drv,
                                     const Selector& selector) {
  const Statement st = selector.Build();
  return drv.Query(ctx, st.text, st.args);
}

}  // namespace velkor::entsql
