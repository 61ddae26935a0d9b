// The write builders shared by every record type: create one, create many,
// delete many, delete one, update many and update one. The generated
// per-record builders derive from these and add only the typed setters.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/ent/errors.hpp"
#include "internal/ent/mutation.hpp"
#include "internal/ent/runner.hpp"
#include "internal/pkg/entsql/graph.hpp"

namespace velkor::ent::internal {

/// A database refusal for a constraint becomes a ConstraintError; any other
/// error passes unchanged.
core::Error MapWriteError(core::Error err);
/// As MapWriteError, and the runtime's not-found becomes the store's
/// not-found error of `label`.
core::Error MapUpdateError(core::Error err, const std::string& label);
/// The id column of `t` for a statement, with `id` as its value.
entsql::FieldSpec IDSpec(const Table& t, entsql::Value id = {});
template <typename P>
std::vector<entsql::SelectorFunc> PredicateFuncs(const std::vector<P>& ps) {
  std::vector<entsql::SelectorFunc> out;
  out.reserve(ps.size());
  for (const auto& p : ps) out.push_back(p.fn);
  return out;
}

template <typename ID>
entsql::Value IDValue(const ID& id) {
  return entsql::Value(id);
}

/// The raising and dropping twins of a builder's Save (SaveX, Exec, ExecX).
template <typename D, typename R>
class SaveTwins {
 public:
  R SaveX(const core::Context& ctx) { return ValueOrThrow(self().Save(ctx)); }
  core::Result<void> Exec(const core::Context& ctx) {
    auto r = self().Save(ctx);
    if (!r) return core::Fail(r.error());
    return {};
  }
  void ExecX(const core::Context& ctx) { ValueOrThrow(Exec(ctx)); }

 private:
  D& self() { return static_cast<D&>(*this); }
};

/// The ValidationError of a failed validator of column `c`.
core::Error ValidatorError(const Table& t, const Column& c, const core::Error& err);

template <typename T>
class UpsertOne;

/// The create builder of one row.
template <typename T>
class CreateBuilder : public SaveTwins<CreateBuilder<T>, typename T::Record> {
 public:
  using Record = typename T::Record;
  using MutationType = typename T::Mutation;

  CreateBuilder(ConfigRef config, std::vector<Hook> hooks)
      : config_(config), mutation_(std::move(config), ent::Op::kCreate), hooks_(std::move(hooks)) {}

  /// The builder's pending change.
  MutationType& Mutation() { return mutation_; }

  /// An upsert of the row: when a stored row has the same values in
  /// `columns` (a unique column, or the columns of a unique index), the
  /// insert resolves the conflict as the upsert builder says instead of
  /// failing.
  template <typename... S>
  UpsertOne<T> OnConflictColumns(S&&... columns) {
    return UpsertOne<T>(static_cast<const typename T::Create&>(*this),
                        {std::string(std::forward<S>(columns))...});
  }

  /// Fills the defaults, checks, inserts the row and returns the record.
  core::Result<Record> Save(const core::Context& ctx) {
    Defaults();
    return WithHooks<Record>(
        ctx, [this](const core::Context& c) { return SqlSave(c); }, mutation_, hooks_);
  }

  /// defaults: every unset column with a default, in column order, the id
  /// last.
  void Defaults() {
    const Table& t = MutationType::table();
    for (std::size_t col = 1; col < t.columns.size(); ++col) FillDefault(t, col);
    FillDefault(t, 0);
  }

  /// check: required columns, then each held column's validator, in column
  /// order; the first failure is a ValidationError.
  core::Result<void> Check() const {
    const Table& t = MutationType::table();
    for (std::size_t col = 1; col < t.columns.size(); ++col) {
      const Column& c = t.columns[col];
      const auto& v = mutation_.Pending(col);
      if (!v) {
        if (c.field.Required()) {
          return core::Fail(ValidationError(
              c.name(),
              core::Error(fmt::format("ent: missing required field \"{}.{}\"", t.type, c.name()))));
        }
        continue;
      }
      if (c.validator) {
        if (auto err = c.validator(*v)) return core::Fail(ValidatorError(t, c, *err));
      }
    }
    return {};
  }

  /// createSpec: the record and the row description of the held columns.
  Record BuildSpec(entsql::CreateSpec& spec) const {
    const Table& t = MutationType::table();
    Record rec;
    rec.config_ = config_;
    spec.table = t.name;
    spec.id = IDSpec(t);
    if (auto id = mutation_.ID()) {
      rec.ID = *id;
      spec.id.value = IDValue(*id);
    }
    spec.fields.reserve(t.columns.size() - 1);
    for (std::size_t col = 1; col < t.columns.size(); ++col) {
      const auto& v = mutation_.Pending(col);
      if (!v) continue;
      spec.fields.push_back({t.columns[col].name(), SQLType(t.columns[col]), ToSQL(*v)});
      SetColumn<T>(rec, col, *v);
    }
    return rec;
  }

  /// Id back-fill after the insert, then the change is marked done.
  void Finish(Record& rec, const entsql::CreateSpec& spec, bool had_id) {
    if constexpr (std::is_same_v<typename T::ID, std::int64_t>) {
      if (!had_id) {
        if (auto* n = spec.id.value.template Get<std::int64_t>()) rec.ID = *n;
      }
    }
    mutation_.SetID(rec.ID);
    mutation_.MarkDone();
  }

 protected:
  void FillDefault(const Table& t, std::size_t col) {
    const Column& c = t.columns[col];
    if (!c.make_default) return;
    if (col == 0) {
      if (!mutation_.ID()) mutation_.SetID(FromValue<typename T::ID>(c.make_default()));
      return;
    }
    if (!mutation_.Held(col)) mutation_.SetValue(col, c.make_default());
  }

  core::Result<Record> SqlSave(const core::Context& ctx) {
    if (auto ok = Check(); !ok) return core::Fail(ok.error());
    entsql::CreateSpec spec;
    const bool had_id = mutation_.ID().has_value();
    Record rec = BuildSpec(spec);
    if (auto r = entsql::CreateNode(ctx, *config_->driver, spec); !r) {
      return core::Fail(MapWriteError(r.error()));
    }
    Finish(rec, spec, had_id);
    return rec;
  }

  ConfigRef config_;
  MutationType mutation_;
  std::vector<Hook> hooks_;

  template <typename>
  friend class CreateBulkBuilder;
  template <typename>
  friend class UpsertOne;
};

/// The upsert of one row (CreateBuilder::OnConflictColumns): the insert, and
/// how a conflict with a stored row is resolved. It runs through the create
/// hooks, as a create.
template <typename T>
class UpsertOne : public SaveTwins<UpsertOne<T>, typename T::Record> {
 public:
  using Record = typename T::Record;
  using MutationType = typename T::Mutation;

  UpsertOne(typename T::Create create, std::vector<std::string> conflict)
      : create_(std::move(create)), conflict_(std::move(conflict)) {}

  /// On a conflict, the stored row takes every value the create sets (its
  /// defaults included), but for the conflict columns, the id and the
  /// immutable columns, which keep their stored values.
  UpsertOne& UpdateNewValues() {
    update_new_ = true;
    return *this;
  }

  MutationType& Mutation() { return create_.mutation_; }

  /// Fills the defaults, checks, inserts or updates the row and returns it
  /// as stored afterwards. Without a resolution: "ent: missing options for
  /// <Type>Create.OnConflict".
  core::Result<Record> Save(const core::Context& ctx) {
    if (!update_new_) {
      return core::Fail(
          fmt::format("ent: missing options for {}Create.OnConflict", MutationType::table().type));
    }
    create_.Defaults();
    return WithHooks<Record>(
        ctx, [this](const core::Context& c) { return SqlSave(c); }, create_.mutation_,
        create_.hooks_);
  }

 private:
  core::Result<Record> SqlSave(const core::Context& ctx) {
    const Table& t = MutationType::table();
    if (auto ok = create_.Check(); !ok) return core::Fail(ok.error());
    entsql::CreateSpec spec;
    (void)create_.BuildSpec(spec);
    entsql::UpsertSpec upsert{.conflict = conflict_, .update = {}, .returning = t.ColumnNames()};
    for (const auto& f : spec.fields) {
      const auto col = t.Find(f.column);
      if (col && t.columns[*col].field.immutable) continue;
      if (std::find(conflict_.begin(), conflict_.end(), f.column) != conflict_.end()) continue;
      upsert.update.push_back(f.column);
    }
    auto rows = entsql::UpsertNode(ctx, *create_.config_->driver, spec, upsert);
    if (!rows) return core::Fail(MapWriteError(rows.error()));
    if (rows->empty()) return core::Fail(NotFoundError(t.label));
    Record rec;
    rec.config_ = create_.config_;
    const auto map = ColumnMap(t, rows->Columns());
    auto ok = AssignValues<T>(rec, rows->Columns(), map, &rows->At(0, 0), rows->ColumnCount());
    if (!ok) return core::Fail(ok.error());
    create_.mutation_.SetID(rec.ID);
    create_.mutation_.MarkDone();
    return rec;
  }

  typename T::Create create_;
  std::vector<std::string> conflict_;
  bool update_new_ = false;
};

/// The create builder of several rows, all or none.
template <typename T>
class CreateBulkBuilder : public SaveTwins<CreateBulkBuilder<T>, std::vector<typename T::Record>> {
 public:
  using Record = typename T::Record;
  using Create = typename T::Create;

  CreateBulkBuilder(ConfigRef config, std::vector<Create> builders,
                    std::optional<core::Error> err = std::nullopt)
      : config_(std::move(config)), builders_(std::move(builders)), err_(std::move(err)) {}

  core::Result<std::vector<Record>> Save(const core::Context& ctx) {
    if (err_) return core::Fail(*err_);
    const std::size_t n = builders_.size();
    for (auto& b : builders_) b.Defaults();
    if (n == 0) return std::vector<Record>{};
    std::vector<Record> records(n);
    std::vector<entsql::CreateSpec> specs(n);
    std::vector<bool> had_id(n);
    std::vector<Mutator> steps(n);
    for (std::size_t i = n; i-- > 0;) {
      Mutator step([this, i, n, &records, &specs, &steps, &had_id, &ctx](
                       const core::Context& c, entsql::Mutation& m) -> core::Result<std::any> {
        auto& b = builders_[i];
        auto* typed = dynamic_cast<typename T::Mutation*>(&m);
        if (typed == nullptr) return core::Fail("unexpected mutation type " + m.TypeName());
        if (auto ok = b.Check(); !ok) return core::Fail(ok.error());
        if (typed != &b.mutation_) b.mutation_ = *typed;
        had_id[i] = b.mutation_.ID().has_value();
        records[i] = b.BuildSpec(specs[i]);
        if (i + 1 < n) {
          auto r = steps[i + 1].Mutate(ctx, builders_[i + 1].mutation_);
          if (!r) return core::Fail(r.error());
        } else if (auto r = entsql::BatchCreate(c, *config_->driver, specs); !r) {
          return core::Fail(MapWriteError(r.error()));
        }
        b.Finish(records[i], specs[i], had_id[i]);
        return std::any(records[i]);
      });
      auto wrapped = WrapHooks(std::move(step), builders_[i].hooks_);
      if (!wrapped) return core::Fail(wrapped.error());
      steps[i] = std::move(*wrapped);
    }
    auto r = steps[0].Mutate(ctx, builders_[0].mutation_);
    if (!r) return core::Fail(r.error());
    return records;
  }

 private:
  ConfigRef config_;
  std::vector<Create> builders_;
  std::optional<core::Error> err_;
};

/// The delete builder of every row that its predicates select.
template <typename T>
class DeleteBuilder {
 public:
  using MutationType = typename T::Mutation;
  using PredicateType = Predicate<T::kIndex>;

  DeleteBuilder(ConfigRef config, std::vector<Hook> hooks)
      : config_(config), hooks_(std::move(hooks)), mutation_(std::move(config), ent::Op::kDelete) {}

  template <typename... P>
  DeleteBuilder& Where(P&&... ps) {
    mutation_.Where(std::forward<P>(ps)...);
    return *this;
  }
  MutationType& Mutation() { return mutation_; }

  /// Deletes the rows; the number deleted.
  core::Result<std::int64_t> Exec(const core::Context& ctx) {
    return WithHooks<std::int64_t>(
        ctx, [this](const core::Context& c) { return SqlExec(c); }, mutation_, hooks_);
  }
  std::int64_t ExecX(const core::Context& ctx) { return ValueOrThrow(Exec(ctx)); }

 private:
  core::Result<std::int64_t> SqlExec(const core::Context& ctx) {
    const Table& t = MutationType::table();
    entsql::DeleteSpec spec;
    spec.node.table = t.name;
    spec.node.id = IDSpec(t);
    spec.predicates = PredicateFuncs(mutation_.predicates());
    auto r = entsql::DeleteNodes(ctx, *config_->driver, spec);
    mutation_.MarkDone();
    if (!r) return core::Fail(MapWriteError(r.error()));
    return *r;
  }

  ConfigRef config_;
  std::vector<Hook> hooks_;
  MutationType mutation_;
};

/// The delete builder of one row by id: not-found when no row went.
template <typename T>
class DeleteOneBuilder {
 public:
  explicit DeleteOneBuilder(DeleteBuilder<T> d) : d_(std::move(d)) {}

  template <typename... P>
  DeleteOneBuilder& Where(P&&... ps) {
    d_.Where(std::forward<P>(ps)...);
    return *this;
  }
  typename T::Mutation& Mutation() { return d_.Mutation(); }

  core::Result<void> Exec(const core::Context& ctx) {
    auto n = d_.Exec(ctx);
    if (!n) return core::Fail(n.error());
    if (*n == 0) return core::Fail(NotFoundError(T::Mutation::table().label));
    return {};
  }
  void ExecX(const core::Context& ctx) { ValueOrThrow(Exec(ctx)); }

 private:
  DeleteBuilder<T> d_;
};

/// What the update-many and update-one builders share.
template <typename T>
class UpdateCore {
 public:
  using Record = typename T::Record;
  using MutationType = typename T::Mutation;

  UpdateCore(ConfigRef config, std::vector<Hook> hooks, MutationType mutation)
      : config_(std::move(config)), hooks_(std::move(hooks)), mutation_(std::move(mutation)) {}

  MutationType& Mutation() { return mutation_; }

 protected:
  /// The update defaults of the columns that the change does not set.
  void Defaults() {
    const Table& t = MutationType::table();
    for (std::size_t col = 1; col < t.columns.size(); ++col) {
      const Column& c = t.columns[col];
      if (c.make_update_default && !mutation_.Held(col))
        mutation_.SetValue(col, c.make_update_default());
    }
  }

  /// The validators of the columns being set, in column order.
  core::Result<void> Check() const {
    const Table& t = MutationType::table();
    for (std::size_t col = 1; col < t.columns.size(); ++col) {
      const Column& c = t.columns[col];
      const auto& v = mutation_.Pending(col);
      if (!v || !c.validator) continue;
      if (auto err = c.validator(*v)) return core::Fail(ValidatorError(t, c, *err));
    }
    return {};
  }

  /// The SET items and conditions of the change.
  entsql::UpdateSpec Spec() const {
    const Table& t = MutationType::table();
    entsql::UpdateSpec spec;
    spec.node.table = t.name;
    spec.node.id = IDSpec(t);
    spec.predicates = PredicateFuncs(mutation_.predicates());
    for (std::size_t col = 1; col < t.columns.size(); ++col) {
      const Column& c = t.columns[col];
      if (mutation_.Cleared(col)) spec.clear.push_back(c.name());
      if (const auto& v = mutation_.Pending(col)) {
        spec.set.push_back({c.name(), SQLType(c), ToSQL(*v)});
      }
      if (auto add = mutation_.Added(col)) {
        spec.add.push_back({c.name(), SQLType(c), entsql::Value(*add)});
      }
      if (auto app = mutation_.Appended(col)) {
        entsql::JSONAppend a{c.name(), {}};
        for (auto n : *app) a.values.emplace_back(n);
        spec.append.push_back(std::move(a));
      }
    }
    return spec;
  }

  ConfigRef config_;
  std::vector<Hook> hooks_;
  MutationType mutation_;
};

/// The update builder of every row that its predicates select.
template <typename T>
class UpdateBuilder : public UpdateCore<T>, public SaveTwins<UpdateBuilder<T>, std::int64_t> {
 public:
  using UpdateCore<T>::UpdateCore;

  template <typename... P>
  auto& Where(P&&... ps) {
    this->mutation_.Where(std::forward<P>(ps)...);
    return static_cast<typename T::Update&>(*this);
  }

  /// Updates the rows; the number changed.
  core::Result<std::int64_t> Save(const core::Context& ctx) {
    this->Defaults();
    return WithHooks<std::int64_t>(
        ctx, [this](const core::Context& c) { return SqlSave(c); }, this->mutation_, this->hooks_);
  }

 private:
  core::Result<std::int64_t> SqlSave(const core::Context& ctx) {
    if (auto ok = this->Check(); !ok) return core::Fail(ok.error());
    auto n = entsql::UpdateNodes(ctx, *this->config_->driver, this->Spec());
    if (!n) return core::Fail(MapUpdateError(n.error(), T::Mutation::table().label));
    this->mutation_.MarkDone();
    return *n;
  }
};

/// The update builder of one row by id: UPDATE and re-read in one
/// transaction; the row as stored afterwards.
template <typename T>
class UpdateOneBuilder : public UpdateCore<T>,
                         public SaveTwins<UpdateOneBuilder<T>, typename T::Record> {
 public:
  using Record = typename T::Record;
  using UpdateCore<T>::UpdateCore;

  template <typename... P>
  auto& Where(P&&... ps) {
    this->mutation_.Where(std::forward<P>(ps)...);
    return static_cast<typename T::UpdateOne&>(*this);
  }
  /// Replaces the columns read back (the id always comes first).
  template <typename F, typename... S>
  auto& Select(F&& field, S&&... more) {
    fields_ = {std::string(std::forward<F>(field)), std::string(std::forward<S>(more))...};
    return static_cast<typename T::UpdateOne&>(*this);
  }

  core::Result<Record> Save(const core::Context& ctx) {
    this->Defaults();
    return WithHooks<Record>(
        ctx, [this](const core::Context& c) { return SqlSave(c); }, this->mutation_, this->hooks_);
  }

 private:
  core::Result<Record> SqlSave(const core::Context& ctx) {
    const Table& t = T::Mutation::table();
    if (auto ok = this->Check(); !ok) return core::Fail(ok.error());
    auto id = this->mutation_.ID();
    if (!id) {
      return core::Fail(ValidationError(
          "id", core::Error(fmt::format("ent: missing \"{}.id\" for update", t.type))));
    }
    entsql::UpdateSpec spec = this->Spec();
    spec.node.id.value = IDValue(*id);
    if (fields_.empty()) {
      spec.node.columns = t.ColumnNames();
    } else {
      spec.node.columns.push_back("id");
      for (const auto& f : fields_) {
        if (!t.ValidColumn(f)) {
          return core::Fail(ValidationError(
              f, core::Error(fmt::format("ent: invalid field {} for query", Quote(f)))));
        }
        if (f != "id") spec.node.columns.push_back(f);
      }
    }
    auto rows = entsql::UpdateNode(ctx, *this->config_->driver, spec);
    if (!rows) return core::Fail(MapUpdateError(rows.error(), t.label));
    if (rows->empty()) return core::Fail(NotFoundError(t.label));
    Record rec;
    rec.config_ = this->config_;
    const auto map = ColumnMap(t, rows->Columns());
    auto ok = AssignValues<T>(rec, rows->Columns(), map, &rows->At(0, 0), rows->ColumnCount());
    if (!ok) return core::Fail(ok.error());
    this->mutation_.MarkDone();
    return rec;
  }

  std::vector<std::string> fields_;
};

}  // namespace velkor::ent::internal
