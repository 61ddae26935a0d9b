// The shared core of the records and pending changes of every record type.
// The generated per-record code (records, typed mutations) is a thin layer of
// named members over these templates; `T` is the record's traits struct:
//   T::kIndex (0 MCPToken, 1 NotifyConfig, 2 Schedule), T::Record, T::ID,
//   T::Mutation, T::Fields() (tuple of member pointers in column order).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/ent/config.hpp"
#include "internal/ent/errors.hpp"
#include "internal/ent/table.hpp"
#include "internal/ent/value.hpp"
#include "internal/pkg/entsql/graph.hpp"
#include "internal/pkg/entsql/value.hpp"

namespace velkor::ent {

class Client;
class Tx;

namespace internal {

template <typename T>
class RecordClient;

/// What every record carries besides its columns.
struct RecordBase {
  /// The configuration of the client or transaction that made the record
  /// (never serialised; see ConfigRef for how long it is valid).
  ConfigRef config_;
  /// Columns read with the row that are not the record's own.
  std::map<std::string, entsql::Value, std::less<>> select_values_;
};

/// A predicate of record type `I` (distinct per record type, so that a query
/// takes only its own record's predicates).
template <std::size_t I>
struct Predicate {
  entsql::SelectorFunc fn;
  Predicate() = default;
  Predicate(entsql::SelectorFunc f) : fn(std::move(f)) {}  // NOLINT: implicit by design
  void operator()(entsql::Selector& s) const { fn(s); }
};

/// Calls `f` with a reference to column `col` of record `r`.
template <typename T, typename R, typename F>
void VisitColumn(R& r, std::size_t col, F&& f) {
  std::apply(
      [&](auto... members) {
        std::size_t i = 0;
        ((i++ == col ? (f(r.*members), void()) : void()), ...);
      },
      T::Fields());
}

/// The value of column `col` of `r` (monostate for an absent optional).
template <typename T>
Value GetColumn(const typename T::Record& r, std::size_t col) {
  Value out;
  VisitColumn<T>(r, col, [&](const auto& field) { out = ToValue(field); });
  return out;
}

/// Sets column `col` of `r` from `v`.
template <typename T, typename V>
void SetColumn(typename T::Record& r, std::size_t col, V&& v) {
  VisitColumn<T>(r, col, [&](auto& field) {
    using F = std::decay_t<decltype(field)>;
    field = FromValue<F>(std::forward<V>(v));
  });
}

/// Every column value of `r` in column order.
template <typename T>
std::vector<Value> ColumnValues(const typename T::Record& r) {
  std::vector<Value> out;
  out.reserve(std::tuple_size_v<decltype(T::Fields())>);
  std::apply([&](auto... members) { (out.push_back(ToValue(r.*members)), ...); }, T::Fields());
  return out;
}

// Non-template helpers of the records (record.cpp).
std::string RecordString(const Table& t, const std::vector<Value>& values);
std::string RecordJSON(const Table& t, const std::vector<Value>& values);
/// Reads the scanned value of column `c` into a field of the column's type:
/// a NULL leaves the field as it was (an integer id becomes 0); a value of
/// the wrong kind fails with "unexpected type <the value's type> for field
/// <column>", undecodable JSON with "unmarshal field <column>: <the decoder's
/// error>".
core::Result<void> ScanInto(const Column& c, const entsql::Value& v, core::UUID& out);
core::Result<void> ScanInto(const Column& c, const entsql::Value& v, std::string& out);
core::Result<void> ScanInto(const Column& c, const entsql::Value& v, EnumValue& out);
core::Result<void> ScanInto(const Column& c, const entsql::Value& v, std::int64_t& out);
core::Result<void> ScanInto(const Column& c, const entsql::Value& v, bool& out);
core::Result<void> ScanInto(const Column& c, const entsql::Value& v, std::optional<Ints>& out);
core::Result<void> ScanInto(const Column& c, const entsql::Value& v, core::Time& out);
core::Result<void> ScanInto(const Column& c, const entsql::Value& v,
                            std::optional<core::Time>& out);
// The same, moving a text or time out of `v`.
core::Result<void> ScanInto(const Column& c, entsql::Value& v, std::string& out);
core::Result<void> ScanInto(const Column& c, entsql::Value& v, EnumValue& out);
core::Result<void> ScanInto(const Column& c, entsql::Value& v, core::Time& out);
core::Result<void> ScanInto(const Column& c, entsql::Value& v, std::optional<core::Time>& out);
/// `Value` of a record: the selected value of `name` or "<name> value was not
/// selected".
core::Result<entsql::Value> SelectedValue(const RecordBase& r, std::string_view name);
/// The index of each result column in the table (-1 for a foreign column).
std::vector<int> ColumnMap(const Table& t, const std::vector<std::string>& columns);
/// The value bound for column value `v` (week_days as a JSON blob).
entsql::Value ToSQL(const Value& v);
/// The zero value of a column's type.
Value ZeroValue(const Column& c);
/// The runtime's field type of a column.
entsql::FieldType SQLType(const Column& c);

/// Fills every field of `r` from `values`, one per column in column order,
/// stopping at the first value that does not fit its field.
template <typename T, typename V>
core::Result<void> AssignAllColumns(typename T::Record& r, V* values) {
  const Table& t = TableAt(T::kIndex);
  core::Result<void> failed;
  const auto fields = T::Fields();
  auto one = [&](auto member, std::size_t i) {
    auto ok = ScanInto(t.columns[i], values[i], r.*member);
    if (!ok) failed = std::move(ok);
    return ok.has_value();
  };
  auto each = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (one(std::get<I>(fields), I) && ...);
  };
  if (!each(std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{})) return failed;
  return {};
}

/// True when the result columns are the table's own columns in order.
inline bool IsTableOrder(const std::vector<int>& map, std::size_t table_columns) {
  if (map.size() != table_columns) return false;
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (map[i] != static_cast<int>(i)) return false;
  }
  return true;
}

/// assignValues: fills `r` from one result row (`values` in the order of
/// `columns`; `map` from ColumnMap). Given mutable values, texts, lists and
/// times are moved out of them into the fields.
template <typename T, typename V>
core::Result<void> AssignValues(typename T::Record& r, const std::vector<std::string>& columns,
                                const std::vector<int>& map, V* values, std::size_t count) {
  static_assert(std::is_same_v<std::remove_const_t<V>, entsql::Value>);
  if (count < columns.size()) {
    return core::Fail(
        fmt::format("mismatch number of scan values: {} != {}", count, columns.size()));
  }
  const Table& t = TableAt(T::kIndex);
  // The common case (every column, in table order) without the lookups.
  if (IsTableOrder(map, t.columns.size())) return AssignAllColumns<T>(r, values);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (map[i] < 0) {
      if constexpr (std::is_const_v<V>) {
        r.select_values_[columns[i]] = values[i];
      } else {
        r.select_values_[columns[i]] = std::move(values[i]);
      }
      continue;
    }
    const auto col = static_cast<std::size_t>(map[i]);
    core::Result<void> ok;
    VisitColumn<T>(r, col, [&](auto& field) { ok = ScanInto(t.columns[col], values[i], field); });
    if (!ok) return ok;
  }
  return {};
}

/// The run-once loader of the old values of an update-one change.
template <typename R>
struct OldLoader {
  std::once_flag once;
  std::optional<core::Result<R>> result;
  /// Reads the stored row; empty for a loader made from a record.
  std::function<core::Result<R>(const core::Context&)> fetch;
};

/// The pending change of one record type.
template <typename T>
class MutationCore : public Mutation {
 public:
  using Record = typename T::Record;
  using IdType = typename T::ID;
  using PredicateType = Predicate<T::kIndex>;

  MutationCore(ConfigRef config, ent::Op op)
      : config_(std::move(config)),
        op_(op),
        values_(table().columns.size()),
        adds_(table().columns.size()),
        appends_(table().columns.size()),
        cleared_(table().columns.size(), false) {}

  static const Table& table() { return TableAt(T::kIndex); }

  // withXxxID: the stored row is read on the first request for an old value.
  void WithID(IdType id) {
    id_ = id;
    auto loader = std::make_shared<OldLoader<Record>>();
    loader->fetch = [config = config_, id](const core::Context& ctx) {
      return RecordClient<T>(config).Get(ctx, id);
    };
    old_ = std::move(loader);
  }
  // withXxx: old values are answered from `record`.
  void WithRecord(const Record& record) {
    id_ = record.ID;
    auto loader = std::make_shared<OldLoader<Record>>();
    loader->result = record;
    old_ = std::move(loader);
  }

  const Config& config() const { return *config_; }

  // Identity, kind and predicates.
  std::optional<IdType> ID() const { return id_; }
  void SetID(IdType id) { id_ = id; }
  ent::Op Op() const override { return op_; }
  void SetOp(ent::Op op) override { op_ = op; }
  std::string Type() const override { return table().type; }
  std::string TypeName() const override { return "*ent." + table().type + "Mutation"; }
  template <typename... P>
  void Where(P&&... ps) {
    (predicates_.push_back(PredicateType(std::forward<P>(ps))), ...);
  }
  void WhereP(std::vector<entsql::SelectorFunc> ps) {
    for (auto& p : ps) predicates_.push_back(PredicateType(std::move(p)));
  }
  const std::vector<PredicateType>& predicates() const { return predicates_; }
  bool done() const { return done_; }
  void MarkDone() { done_ = true; }

  /// The ids the change concerns.
  core::Result<std::vector<IdType>> IDs(const core::Context& ctx) const {
    if ((op_ == ent::Op::kUpdateOne || op_ == ent::Op::kDeleteOne) && id_) {
      return std::vector<IdType>{*id_};
    }
    if (op_ == ent::Op::kCreate) {
      return core::Fail(fmt::format("IDs is not allowed on {} operations", OpName(op_)));
    }
    auto q = RecordClient<T>(config_).Query();
    for (const auto& p : predicates_) q.Where(p);
    return q.IDs(ctx);
  }

  /// A client on the change's configuration (what it makes may outlive it).
  template <typename C = ent::Client>
  C Client() const {
    return C(*config_, ShareConfig{});
  }
  /// The transaction the change runs in, or "ent: mutation is not running in
  /// a transaction".
  template <typename X = ent::Tx>
  core::Result<std::unique_ptr<X>> Tx() const {
    return X::FromConfig(*config_);
  }

  // Column-indexed core of the typed members.
  void SetValue(std::size_t col, Value v) {
    values_[col] = std::move(v);
    adds_[col].reset();
    appends_[col].clear();
  }
  template <typename V>
  std::optional<V> GetAs(std::size_t col) const {
    if (!values_[col]) return std::nullopt;
    return FromValue<V>(*values_[col]);
  }
  const std::optional<Value>& Pending(std::size_t col) const { return values_[col]; }
  bool Held(std::size_t col) const { return values_[col].has_value(); }
  void ResetColumn(std::size_t col) {
    values_[col].reset();
    adds_[col].reset();
    appends_[col].clear();
    cleared_[col] = false;
  }
  void AddValue(std::size_t col, std::int64_t delta) {
    adds_[col] = adds_[col].value_or(0) + delta;
  }
  std::optional<std::int64_t> Added(std::size_t col) const { return adds_[col]; }
  void AppendValues(std::size_t col, const Ints& vs) {
    appends_[col].insert(appends_[col].end(), vs.begin(), vs.end());
  }
  std::optional<Ints> Appended(std::size_t col) const {
    if (appends_[col].empty()) return std::nullopt;
    return appends_[col];
  }
  void ClearColumn(std::size_t col) {
    values_[col].reset();
    cleared_[col] = true;
  }
  bool Cleared(std::size_t col) const { return cleared_[col]; }

  /// The old value of column `col`; `op` names the operation in the texts.
  template <typename V>
  core::Result<V> OldAs(const core::Context& ctx, std::size_t col, std::string_view op) {
    auto v = OldColumn(ctx, col, op);
    if (!v) return core::Fail(v.error());
    return FromValue<V>(*v);
  }

  // The generic name-based interface.
  std::vector<std::string> Fields() const override {
    return Names([this](std::size_t i) { return values_[i].has_value(); });
  }
  std::pair<Value, bool> Field(std::string_view name) const override {
    auto col = FieldIndex(name);
    if (!col) return {Value(), false};
    if (values_[*col]) return {*values_[*col], true};
    return {ZeroValue(table().columns[*col]), false};
  }
  core::Result<Value> OldField(const core::Context& ctx, std::string_view name) override {
    auto col = FieldIndex(name);
    if (!col) return core::Fail(fmt::format("unknown {} field {}", Type(), name));
    return OldColumn(ctx, *col, "Old" + table().columns[*col].stem);
  }
  core::Result<void> SetField(std::string_view name, Value value) override {
    auto col = FieldIndex(name);
    if (!col) return core::Fail(fmt::format("unknown {} field {}", Type(), name));
    if (!Holds(value, table().columns[*col].field.type)) {
      return core::Fail(fmt::format("unexpected type {} for field {}", ent::TypeName(value), name));
    }
    SetValue(*col, std::move(value));
    return {};
  }
  std::vector<std::string> AddedFields() const override {
    return Names([this](std::size_t i) { return adds_[i].has_value(); });
  }
  std::pair<Value, bool> AddedField(std::string_view name) const override {
    auto col = FieldIndex(name);
    if (!col || !Additive(*col)) return {Value(), false};
    if (adds_[*col]) return {Value(*adds_[*col]), true};
    return {Value(std::int64_t{0}), false};
  }
  core::Result<void> AddField(std::string_view name, Value value) override {
    auto col = FieldIndex(name);
    if (!col || !Additive(*col)) {
      return core::Fail(fmt::format("unknown {} numeric field {}", Type(), name));
    }
    auto* delta = std::get_if<std::int64_t>(&value);
    if (delta == nullptr) {
      return core::Fail(fmt::format("unexpected type {} for field {}", ent::TypeName(value), name));
    }
    AddValue(*col, *delta);
    return {};
  }
  std::vector<std::string> ClearedFields() const override {
    return Names([this](std::size_t i) { return static_cast<bool>(cleared_[i]); });
  }
  bool FieldCleared(std::string_view name) const override {
    auto col = FieldIndex(name);
    return col && cleared_[*col];
  }
  core::Result<void> ClearField(std::string_view name) override {
    auto col = FieldIndex(name);
    if (!col || !table().columns[*col].field.optional) {
      return core::Fail(fmt::format("unknown {} nullable field {}", Type(), name));
    }
    ClearColumn(*col);
    return {};
  }
  core::Result<void> ResetField(std::string_view name) override {
    auto col = FieldIndex(name);
    if (!col) return core::Fail(fmt::format("unknown {} field {}", Type(), name));
    ResetColumn(*col);
    return {};
  }

 protected:
  // The names of the columns (the id excepted) for which `pick` holds.
  template <typename Pick>
  static std::vector<std::string> Names(Pick pick) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < table().columns.size(); ++i) {
      if (pick(i)) out.push_back(table().columns[i].name());
    }
    return out;
  }
  // A column of the record other than the id.
  static std::optional<std::size_t> FieldIndex(std::string_view name) {
    auto col = table().Find(name);
    if (!col || *col == 0) return std::nullopt;
    return col;
  }
  static bool Additive(std::size_t col) {
    return table().columns[col].field.type == schema::Type::kInt;
  }

  core::Result<Value> OldColumn(const core::Context& ctx, std::size_t col, std::string_view op) {
    if (op_ != ent::Op::kUpdateOne) {
      return core::Fail(fmt::format("{} is only allowed on UpdateOne operations", op));
    }
    if (!id_ || !old_) {
      return core::Fail(fmt::format("{} requires an ID field in the mutation", op));
    }
    const core::Result<Record>& loaded = LoadOld(ctx);
    if (!loaded) {
      return core::Fail(core::Error::Wrap(
          fmt::format("querying old value for {}: {}", op, loaded.error().Message()),
          loaded.error()));
    }
    return GetColumn<T>(*loaded, col);
  }

  const core::Result<Record>& LoadOld(const core::Context& ctx) {
    std::call_once(old_->once, [&] {
      if (old_->result) return;  // made from a record
      if (done_) {
        old_->result = core::Fail("querying old values post mutation is not allowed");
      } else {
        old_->result = old_->fetch(ctx);
      }
    });
    return *old_->result;
  }

  ConfigRef config_;
  ent::Op op_;
  std::optional<IdType> id_;
  std::vector<std::optional<Value>> values_;
  std::vector<std::optional<std::int64_t>> adds_;
  std::vector<Ints> appends_;
  std::vector<bool> cleared_;
  bool done_ = false;
  std::shared_ptr<OldLoader<Record>> old_;
  std::vector<PredicateType> predicates_;

  template <typename>
  friend class CreateBuilder;
  template <typename>
  friend class UpdateCore;
};

}  // namespace internal
}  // namespace velkor::ent
