#include "internal/pkg/entsql/graph.hpp"

#include <fmt/format.h>

#include <cstring>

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

core::Result<void> CreateNode(const core::Context& ctx, ExecQuerier& drv, CreateSpec& spec) {
  Statement st;
  std::string& q = st.text;
  q = "INSERT INTO " + Ident(spec.table);
  const bool has_id = !spec.id.value.IsNull();
  const std::string& id_col = IdColumn(spec.id);
  if (spec.fields.empty() && !has_id) {
    q += " DEFAULT VALUES";
  } else {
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
    if (has_id) add(id_col, spec.id.value);
    q += ") VALUES (";
    q += marks;
    q += ')';
  }
  if (has_id) {
    auto r = drv.Exec(ctx, q, st.args);
    if (!r) return core::Fail(r.error());
    return {};
  }
  q += " RETURNING " + Ident(id_col);
  auto rows = drv.Query(ctx, q, st.args);
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return core::Fail(NotFoundError());
  spec.id.value = rows->At(0, 0);
  return {};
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

// The statement of a node query.
core::Result<Statement> NodeStatement(const QuerySpec& spec) {
  const Selector sel = Clauses(spec);
  if (auto e = sel.Err(); !e) return core::Fail(e.error());
  // The select list is written straight from the query description (the hot
  // path of every read): SELECT [DISTINCT] `t`.`c1`, ... FROM `t`, then the
  // clauses.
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

}  // namespace

core::Result<Rows> QueryNodes(const core::Context& ctx, ExecQuerier& drv, const QuerySpec& spec) {
  auto st = NodeStatement(spec);
  if (!st) return core::Fail(st.error());
  return drv.Query(ctx, st->text, st->args);
}

core::Result<void> QueryNodesEach(const core::Context& ctx, ExecQuerier& drv, const QuerySpec& spec,
                                  RowReceiver& receiver) {
  auto st = NodeStatement(spec);
  if (!st) return core::Fail(st.error());
  return drv.QueryEach(ctx, st->text, st->args, receiver);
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
