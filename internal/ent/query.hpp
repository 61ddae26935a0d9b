// The query builders shared by every record type: the query (records, ids,
// count, existence), the field selection and the group-by, with the scalar
// reads of the selections.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/ent/builders.hpp"
#include "internal/ent/errors.hpp"
#include "internal/ent/mutation.hpp"
#include "internal/ent/runner.hpp"
#include "internal/pkg/entsql/graph.hpp"

namespace velkor::ent {

/// Ordering options: ORDER BY each field, qualified by the table, DESC (or
/// ASC). A field that is not a column of the table records a
/// ValidationError "ent: unknown column ..." on the selection.
entsql::SelectorFunc OrderFields(std::vector<std::string> fields, bool desc);
template <typename... S>
entsql::SelectorFunc Desc(S&&... fields) {
  return OrderFields({std::string(std::forward<S>(fields))...}, true);
}
template <typename... S>
entsql::SelectorFunc Asc(S&&... fields) {
  return OrderFields({std::string(std::forward<S>(fields))...}, false);
}

// Aggregate functions of Select, GroupBy and Aggregate.
using entsql::AggregateFunc;
using entsql::As;
using entsql::Count;
using entsql::Max;
using entsql::Mean;
using entsql::Min;
using entsql::Sum;

namespace internal {

/// Reads the first column of every row into `dest` (scalar lists), or the
/// rows themselves.
core::Result<void> ScanRows(const entsql::Rows& rows, std::vector<std::string>& dest);
core::Result<void> ScanRows(const entsql::Rows& rows, std::vector<std::int64_t>& dest);
core::Result<void> ScanRows(const entsql::Rows& rows, std::vector<double>& dest);
core::Result<void> ScanRows(const entsql::Rows& rows, std::vector<bool>& dest);
core::Result<void> ScanRows(const entsql::Rows& rows, std::vector<core::UUID>& dest);
core::Result<void> ScanRows(const entsql::Rows& rows, std::vector<core::Time>& dest);
core::Result<void> ScanRows(const entsql::Rows& rows, entsql::Rows& dest);

/// Fills one new record per row (carrying `config`) and appends it.
template <typename T>
core::Result<void> ScanRecords(const entsql::Rows& rows, const ConfigRef& config,
                               std::vector<typename T::Record>& out) {
  const auto& columns = rows.Columns();
  const auto map = ColumnMap(TableAt(T::kIndex), columns);
  out.reserve(out.size() + rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.emplace_back();
    out.back().config_ = config;
    auto ok = AssignValues<T>(out.back(), columns, map, &rows.At(i, 0), rows.ColumnCount());
    if (!ok) return ok;
  }
  return {};
}

/// Fills one new record per row as the driver reads it (carrying `config`),
/// moving the row's values into the record.
template <typename T>
class RecordReceiver final : public entsql::RowReceiver {
 public:
  RecordReceiver(const ConfigRef& config, std::vector<typename T::Record>& out)
      : config_(config), out_(out) {}

  void SizeHint(std::size_t rows) override {
    out_.reserve(out_.size() + std::min<std::size_t>(rows, kMaxReserve));
  }
  core::Result<void> Columns(const std::vector<std::string>& columns) override {
    columns_ = &columns;
    map_ = ColumnMap(TableAt(T::kIndex), columns);
    return {};
  }
  core::Result<void> Row(std::span<entsql::Value> values) override {
    auto& rec = out_.emplace_back();
    rec.config_ = config_;
    return AssignValues<T>(rec, *columns_, map_, values.data(), values.size());
  }

 private:
  static constexpr std::size_t kMaxReserve = 1 << 16;
  const ConfigRef& config_;
  std::vector<typename T::Record>& out_;
  const std::vector<std::string>* columns_ = nullptr;  // valid for the whole read
  std::vector<int> map_;
};

/// The error "ent: invalid field <name> for query", the name quoted (Quote).
core::Error InvalidField(const std::string& field);

template <typename T>
class SelectBuilder;
template <typename T>
class GroupByBuilder;

/// The query builder. Copies share one query (as pointers to it would);
/// Clone makes an independent one.
template <typename T>
class QueryBuilder : public entsql::QueryBase {
 public:
  using Record = typename T::Record;
  using IdType = typename T::ID;
  using PredicateType = Predicate<T::kIndex>;

  QueryBuilder(ConfigRef config, std::vector<InterceptorPtr> inters)
      : state_(std::make_shared<State>()) {
    state_->config = std::move(config);
    state_->ctx = std::make_shared<QueryContext>();
    state_->ctx->type = table().type;
    state_->inters = std::move(inters);
  }

  static const Table& table() { return TableAt(T::kIndex); }
  std::string TypeName() const override { return "*ent." + table().type + "Query"; }

  template <typename... P>
  QueryBuilder& Where(P&&... ps) {
    (state_->predicates.push_back(PredicateType(std::forward<P>(ps)).fn), ...);
    return *this;
  }
  QueryBuilder& Limit(std::int64_t n) {
    state_->ctx->limit = n;
    return *this;
  }
  QueryBuilder& Offset(std::int64_t n) {
    state_->ctx->offset = n;
    return *this;
  }
  QueryBuilder& Unique(bool unique) {
    state_->ctx->unique = unique;
    return *this;
  }
  template <typename... O>
  QueryBuilder& Order(O&&... os) {
    (state_->order.push_back(entsql::SelectorFunc(std::forward<O>(os))), ...);
    return *this;
  }

  /// Every matching row (an empty list for none).
  core::Result<std::vector<Record>> All(const core::Context& ctx) {
    return Run<std::vector<Record>>(ctx, "All", &QueryBuilder::SqlAll);
  }
  /// The first row (limit 1); not-found for none.
  core::Result<Record> First(const core::Context& ctx) {
    Limit(1);
    std::optional<core::Context> stamped;
    return PickFirst(All(Stamp(ctx, "First", stamped)));
  }
  /// The one row (limit 2): not-found for none, not-singular for several.
  core::Result<Record> Only(const core::Context& ctx) {
    Limit(2);
    std::optional<core::Context> stamped;
    return PickOnly(All(Stamp(ctx, "Only", stamped)));
  }
  /// The ids of the matching rows (the id column alone).
  core::Result<std::vector<IdType>> IDs(const core::Context& ctx0) {
    if (!state_->ctx->unique && state_->path) state_->ctx->unique = true;
    std::optional<core::Context> stamped;
    const core::Context& ctx = Stamp(ctx0, "IDs", stamped);
    state_->ctx->fields.push_back("id");
    std::vector<IdType> ids;
    if (auto ok = SelectBuilder<T>(*this).Scan(ctx, ids); !ok) return core::Fail(ok.error());
    return ids;
  }
  core::Result<IdType> FirstID(const core::Context& ctx) {
    Limit(1);
    std::optional<core::Context> stamped;
    return PickFirst(IDs(Stamp(ctx, "FirstID", stamped)));
  }
  core::Result<IdType> OnlyID(const core::Context& ctx) {
    Limit(2);
    std::optional<core::Context> stamped;
    return PickOnly(IDs(Stamp(ctx, "OnlyID", stamped)));
  }
  /// The number of matching rows, counted by the database.
  core::Result<std::int64_t> Count(const core::Context& ctx) {
    return Run<std::int64_t>(ctx, "Count", &QueryBuilder::SqlCount);
  }
  /// Whether a row matches.
  core::Result<bool> Exist(const core::Context& ctx) {
    std::optional<core::Context> stamped;
    auto id = FirstID(Stamp(ctx, "Exist", stamped));
    if (id) return true;
    if (IsNotFound(id.error())) return false;
    return core::Fail(
        core::Error::Wrap("ent: check existence: " + id.error().Message(), id.error()));
  }

  std::vector<Record> AllX(const core::Context& ctx) { return ValueOrThrow(All(ctx)); }
  /// FirstX / FirstIDX raise only errors other than not-found.
  std::optional<Record> FirstX(const core::Context& ctx) {
    auto r = First(ctx);
    if (!r && IsNotFound(r.error())) return std::nullopt;
    return ValueOrThrow(std::move(r));
  }
  IdType FirstIDX(const core::Context& ctx) {
    auto r = FirstID(ctx);
    if (!r && IsNotFound(r.error())) return IdType{};
    return ValueOrThrow(std::move(r));
  }
  Record OnlyX(const core::Context& ctx) { return ValueOrThrow(Only(ctx)); }
  IdType OnlyIDX(const core::Context& ctx) { return ValueOrThrow(OnlyID(ctx)); }
  std::vector<IdType> IDsX(const core::Context& ctx) { return ValueOrThrow(IDs(ctx)); }
  std::int64_t CountX(const core::Context& ctx) { return ValueOrThrow(Count(ctx)); }
  bool ExistX(const core::Context& ctx) { return ValueOrThrow(Exist(ctx)); }

  /// An independent copy of the query.
  QueryBuilder Clone() const {
    QueryBuilder q(*this);
    q.state_ = std::make_shared<State>(*state_);
    q.state_->ctx = std::make_shared<QueryContext>(*state_->ctx);
    return q;
  }

  /// Selects fields (appended to the field list) for a field selection.
  template <typename... S>
  SelectBuilder<T> Select(S&&... fields) {
    (state_->ctx->fields.push_back(std::string(std::forward<S>(fields))), ...);
    return SelectBuilder<T>(*this);
  }
  /// Groups by the fields (replacing the field list).
  template <typename F, typename... S>
  GroupByBuilder<T> GroupBy(F&& field, S&&... more) {
    state_->ctx->fields = {std::string(std::forward<F>(field)),
                           std::string(std::forward<S>(more))...};
    return GroupByBuilder<T>(*this);
  }
  template <typename... F>
  SelectBuilder<T> Aggregate(F&&... fns) {
    return Select().Aggregate(std::forward<F>(fns)...);
  }

  // Read access for the selection builders and tests.
  const Config& config() const { return *state_->config; }
  const ConfigRef& config_ref() const { return state_->config; }
  const QueryContext& query_context() const { return *state_->ctx; }
  const std::vector<InterceptorPtr>& interceptors() const { return state_->inters; }

  /// setContextOp where it can be seen: the interceptors read the query
  /// context from the call context. Without interceptors `ctx` is used as it
  /// is, since deriving a context writes to its parent (a lock and a
  /// reference count, which every query on every thread would share);
  /// otherwise `stamped` holds the derived one.
  const core::Context& Stamp(const core::Context& ctx, std::string_view op,
                             std::optional<core::Context>& stamped) const {
    if (state_->inters.empty()) return ctx;
    stamped = SetContextOp(ctx, state_->ctx, op);
    return *stamped;
  }

  /// prepareQuery: interceptors set and traversed, fields valid.
  core::Result<void> PrepareQuery(const core::Context& ctx) {
    for (const auto& inter : state_->inters) {
      if (!inter)
        return core::Fail("ent: uninitialized interceptor (forgotten import ent/runtime?)");
      if (inter->IsTraverser()) {
        if (auto ok = inter->Traverse(ctx, *this); !ok) return ok;
      }
    }
    for (const auto& f : state_->ctx->fields) {
      if (!table().ValidColumn(f)) return core::Fail(InvalidField(f));
    }
    return {};
  }

  /// querySpec: the node query the query describes. It refers to the
  /// query's predicates and ordering, so it is used while the query lives.
  entsql::QuerySpec QuerySpec() const {
    const Table& t = table();
    const QueryContext& qc = *state_->ctx;
    entsql::QuerySpec spec;
    spec.node.table = t.name;
    spec.node.id = IDSpec(t);
    spec.node.columns = Columns();
    if (qc.unique) {
      spec.unique = *qc.unique;
    } else if (state_->path) {
      spec.unique = true;
    }
    if (qc.limit) spec.limit = *qc.limit;
    if (qc.offset) spec.offset = *qc.offset;
    if (!state_->predicates.empty()) spec.predicate = entsql::EachOf(state_->predicates);
    if (!state_->order.empty()) spec.order = entsql::EachOf(state_->order);
    return spec;
  }

  /// sqlQuery: the selection of the select and group-by paths.
  entsql::Selector SqlQuery() const {
    const Table& t = table();
    const QueryContext& qc = *state_->ctx;
    entsql::Selector sel(t.name);
    sel.SelectQualified(qc.fields.empty() ? t.ColumnNames() : qc.fields);
    if (qc.unique && *qc.unique) sel.Distinct();
    for (const auto& p : state_->predicates) p(sel);
    for (const auto& o : state_->order) o(sel);
    if (qc.offset) sel.Offset(*qc.offset);
    if (qc.limit) sel.Limit(*qc.limit);
    return sel;
  }

 protected:
  struct State {
    ConfigRef config;
    std::shared_ptr<QueryContext> ctx;
    std::vector<entsql::SelectorFunc> order;
    std::vector<InterceptorPtr> inters;
    std::vector<entsql::SelectorFunc> predicates;  // each a PredicateType's
    std::function<core::Result<entsql::Selector>(const core::Context&)> path;
  };

  // A reading step: stamps `op`, prepares, and runs `step` directly or
  // through the interceptors.
  template <typename R>
  core::Result<R> Run(const core::Context& ctx0, std::string_view op,
                      core::Result<R> (QueryBuilder::*step)(const core::Context&)) {
    std::optional<core::Context> stamped;
    const core::Context& ctx = Stamp(ctx0, op, stamped);
    if (auto ok = PrepareQuery(ctx); !ok) return core::Fail(ok.error());
    if (state_->inters.empty()) return (this->*step)(ctx);
    Querier querier([step](const core::Context& c, entsql::QueryBase& q) -> core::Result<std::any> {
      auto* self = dynamic_cast<QueryBuilder*>(&q);
      if (self == nullptr) return core::Fail("unexpected query type " + q.TypeName());
      auto r = (self->*step)(c);
      if (!r) return core::Fail(r.error());
      return std::any(std::move(*r));
    });
    return WithInterceptors<R>(ctx, *this, querier, state_->inters);
  }

  template <typename V>
  static core::Result<V> PickFirst(core::Result<std::vector<V>> list) {
    if (!list) return core::Fail(list.error());
    if (list->empty()) return core::Fail(NotFoundError(table().label));
    return std::move(list->front());
  }
  template <typename V>
  static core::Result<V> PickOnly(core::Result<std::vector<V>> list) {
    if (!list) return core::Fail(list.error());
    if (list->size() == 1) return std::move(list->front());
    if (list->empty()) return core::Fail(NotFoundError(table().label));
    return core::Fail(NotSingularError(table().label));
  }

  // The table's own list is borrowed: it lives as long as the process.
  entsql::ColumnNames Columns() const {
    const QueryContext& qc = *state_->ctx;
    if (qc.fields.empty()) return entsql::ColumnNames::Fixed(table().ColumnNames());
    std::vector<std::string> cols{"id"};
    for (const auto& f : qc.fields) {
      if (f != "id") cols.push_back(f);
    }
    return cols;
  }

  core::Result<std::vector<Record>> SqlAll(const core::Context& ctx) {
    std::vector<Record> out;
    RecordReceiver<T> receiver(state_->config, out);
    auto ok = entsql::QueryNodesEach(ctx, *state_->config->driver, QuerySpec(), receiver);
    if (!ok) return core::Fail(ok.error());
    // Room reserved for a larger result the last time is not kept.
    if (out.capacity() > 2 * out.size() + 16) out.shrink_to_fit();
    return out;
  }

  core::Result<std::int64_t> SqlCount(const core::Context& ctx) {
    entsql::QuerySpec spec = QuerySpec();
    const QueryContext& qc = *state_->ctx;
    spec.node.columns = qc.fields;
    if (!qc.fields.empty() && qc.unique && *qc.unique) spec.unique = true;
    return entsql::CountNodes(ctx, *state_->config->driver, spec);
  }

  std::shared_ptr<State> state_;

  friend class SelectBuilder<T>;
  friend class GroupByBuilder<T>;
};

/// The scalar reads of a field selection or group-by (`selector`).
template <typename D>
class ScalarReads {
 public:
  core::Result<std::vector<std::string>> Strings(const core::Context& ctx) {
    return List<std::string>(ctx, "Strings");
  }
  core::Result<std::string> String(const core::Context& ctx) {
    return One<std::string>(ctx, "Strings");
  }
  core::Result<std::vector<std::int64_t>> Ints(const core::Context& ctx) {
    return List<std::int64_t>(ctx, "Ints");
  }
  core::Result<std::int64_t> Int(const core::Context& ctx) {
    return One<std::int64_t>(ctx, "Ints");
  }
  core::Result<std::vector<double>> Float64s(const core::Context& ctx) {
    return List<double>(ctx, "Float64s");
  }
  core::Result<double> Float64(const core::Context& ctx) { return One<double>(ctx, "Float64s"); }
  core::Result<std::vector<bool>> Bools(const core::Context& ctx) {
    return List<bool>(ctx, "Bools");
  }
  core::Result<bool> Bool(const core::Context& ctx) { return One<bool>(ctx, "Bools"); }

  template <typename V>
  void ScanX(const core::Context& ctx, V& dest) {
    ValueOrThrow(self().Scan(ctx, dest));
  }
  std::vector<std::string> StringsX(const core::Context& ctx) { return ValueOrThrow(Strings(ctx)); }
  std::string StringX(const core::Context& ctx) { return ValueOrThrow(String(ctx)); }
  std::vector<std::int64_t> IntsX(const core::Context& ctx) { return ValueOrThrow(Ints(ctx)); }
  std::int64_t IntX(const core::Context& ctx) { return ValueOrThrow(Int(ctx)); }
  std::vector<double> Float64sX(const core::Context& ctx) { return ValueOrThrow(Float64s(ctx)); }
  double Float64X(const core::Context& ctx) { return ValueOrThrow(Float64(ctx)); }
  std::vector<bool> BoolsX(const core::Context& ctx) { return ValueOrThrow(Bools(ctx)); }
  bool BoolX(const core::Context& ctx) { return ValueOrThrow(Bool(ctx)); }

 private:
  D& self() { return static_cast<D&>(*this); }

  template <typename V>
  core::Result<std::vector<V>> List(const core::Context& ctx, std::string_view name) {
    if (self().SelectedFields().size() > 1) {
      return core::Fail(
          fmt::format("ent: {} is not achievable when selecting more than 1 field", name));
    }
    std::vector<V> out;
    if (auto ok = self().Scan(ctx, out); !ok) return core::Fail(ok.error());
    return out;
  }
  template <typename V>
  core::Result<V> One(const core::Context& ctx, std::string_view name) {
    auto list = List<V>(ctx, name);
    if (!list) return core::Fail(list.error());
    if (list->size() == 1) return (*list)[0];
    if (list->empty()) return core::Fail(NotFoundError(self().Label()));
    return core::Fail(
        fmt::format("ent: {} returned {} results when one was expected", name, list->size()));
  }
};

/// Scans `rows` into `dest`: records of T, or the scalar and raw forms.
template <typename T, typename V>
core::Result<void> ScanInto(const entsql::Rows& rows, const ConfigRef& config, V& dest) {
  if constexpr (std::is_same_v<V, std::vector<typename T::Record>>) {
    return ScanRecords<T>(rows, config, dest);
  } else {
    return ScanRows(rows, dest);
  }
}

/// The field selection: every operation of its query acts on that same
/// query; Scan reads the selected columns (and aggregates).
template <typename T>
class SelectBuilder : public QueryBuilder<T>, public ScalarReads<SelectBuilder<T>> {
 public:
  explicit SelectBuilder(const QueryBuilder<T>& q) : QueryBuilder<T>(q) {}

  std::string TypeName() const override { return "*ent." + this->table().type + "Select"; }
  const std::string& Label() const { return this->table().label; }
  const std::vector<std::string>& SelectedFields() const { return this->state_->ctx->fields; }

  template <typename... F>
  SelectBuilder& Aggregate(F&&... fns) {
    (fns_.push_back(AggregateFunc(std::forward<F>(fns))), ...);
    return *this;
  }

  template <typename V>
  core::Result<void> Scan(const core::Context& ctx0, V& dest) {
    std::optional<core::Context> stamped;
    const core::Context& ctx = this->Stamp(ctx0, "Select", stamped);
    if (auto ok = this->PrepareQuery(ctx); !ok) return ok;
    QueryBuilder<T> root(*this);
    auto fns = fns_;
    return ScanWithInterceptors<QueryBuilder<T>>(
        ctx, root,
        [fns](const core::Context& c, QueryBuilder<T>& q, V& d) -> core::Result<void> {
          entsql::Selector sel = q.SqlQuery();
          std::vector<std::string> aggs;
          for (const auto& fn : fns) aggs.push_back(fn(sel));
          if (!aggs.empty()) {
            if (q.query_context().fields.empty()) {
              sel.Select(aggs);
            } else {
              sel.AppendSelect(aggs);
            }
          }
          auto rows = entsql::QuerySelectorRows(c, *q.config().driver, sel);
          if (!rows) return core::Fail(rows.error());
          return ScanInto<T>(*rows, q.config_ref(), d);
        },
        this->state_->inters, dest);
  }

 private:
  std::vector<AggregateFunc> fns_;
};

/// The group-by builder: the group fields and aggregates per group.
template <typename T>
class GroupByBuilder : public ScalarReads<GroupByBuilder<T>> {
 public:
  explicit GroupByBuilder(QueryBuilder<T> build) : build_(std::move(build)) {}

  const std::string& Label() const { return build_.table().label; }
  const std::vector<std::string>& SelectedFields() const { return build_.state_->ctx->fields; }

  template <typename... F>
  GroupByBuilder& Aggregate(F&&... fns) {
    (fns_.push_back(AggregateFunc(std::forward<F>(fns))), ...);
    return *this;
  }

  template <typename V>
  core::Result<void> Scan(const core::Context& ctx0, V& dest) {
    std::optional<core::Context> stamped;
    const core::Context& ctx = build_.Stamp(ctx0, "GroupBy", stamped);
    if (auto ok = build_.PrepareQuery(ctx); !ok) return ok;
    auto fns = fns_;
    return ScanWithInterceptors<QueryBuilder<T>>(
        ctx, build_,
        [fns](const core::Context& c, QueryBuilder<T>& q, V& d) -> core::Result<void> {
          entsql::Selector sel = q.SqlQuery();
          sel.Select({});
          std::vector<std::string> aggs;
          for (const auto& fn : fns) aggs.push_back(fn(sel));
          const auto& fields = q.query_context().fields;
          if (sel.SelectedColumns().empty()) {
            std::vector<std::string> cols;
            for (const auto& f : fields) cols.push_back(sel.C(f));
            cols.insert(cols.end(), aggs.begin(), aggs.end());
            sel.Select(cols);
          }
          std::vector<std::string> group;
          for (const auto& f : fields) group.push_back(sel.C(f));
          sel.GroupBy(group);
          if (auto ok = sel.Err(); !ok) return ok;
          auto rows = entsql::QuerySelectorRows(c, *q.config().driver, sel);
          if (!rows) return core::Fail(rows.error());
          return ScanInto<T>(*rows, q.config_ref(), d);
        },
        build_.state_->inters, dest);
  }

 private:
  QueryBuilder<T> build_;
  std::vector<AggregateFunc> fns_;
};

}  // namespace internal
}  // namespace velkor::ent
