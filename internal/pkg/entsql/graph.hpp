// Row operations of the entity runtime, driven by plain descriptions of a
// table's columns: create one or several rows, update one row by id (with
// read-back, in one transaction) or many by predicates, delete by
// predicates, and count or select rows.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/entsql/builder.hpp"
#include "internal/pkg/entsql/driver.hpp"
#include "internal/pkg/entsql/value.hpp"

namespace velkor::entsql {

/// The declared kind of a column (informational: the Value decides how a
/// value is bound).
enum class FieldType { kInt, kFloat, kText, kEnum, kBool, kTime, kUUID, kJSON, kBytes };

/// One column with its value.
struct FieldSpec {
  std::string column = {};
  FieldType type = FieldType::kText;
  Value value = {};  // NULL when absent
};

/// Column names: a list of their own, or a fixed list they refer to (a
/// table's columns), so that a statement's description does not copy every
/// name of its table for each read.
class ColumnNames {
 public:
  ColumnNames() = default;
  ColumnNames(std::vector<std::string> names) : own_(std::move(names)) {}  // NOLINT: implicit
  ColumnNames(std::initializer_list<std::string> names) : own_(names) {}
  /// Refers to `names`, which neither changes nor goes away while the
  /// process runs (a table's columns): the list is then known by its
  /// address, and no name is copied.
  static ColumnNames Fixed(const std::vector<std::string>& names) {
    ColumnNames c;
    c.borrowed_ = &names;
    return c;
  }
  /// The fixed list referred to, or nullptr for a list of its own.
  const std::vector<std::string>* FixedList() const { return borrowed_; }

  const std::vector<std::string>& List() const { return borrowed_ != nullptr ? *borrowed_ : own_; }
  operator const std::vector<std::string>&() const { return List(); }  // NOLINT: implicit
  auto begin() const { return List().begin(); }
  auto end() const { return List().end(); }
  std::size_t size() const { return List().size(); }
  bool empty() const { return List().empty(); }
  const std::string& operator[](std::size_t i) const { return List()[i]; }
  /// Appends a name (a borrowed list is copied first).
  void push_back(std::string name) {
    if (borrowed_ != nullptr) own_ = *std::exchange(borrowed_, nullptr);
    own_.push_back(std::move(name));
  }

 private:
  const std::vector<std::string>* borrowed_ = nullptr;
  std::vector<std::string> own_;
};

/// A table and its id column.
struct NodeSpec {
  std::string table = {};
  /// Plain column names to read (queries) or read back (update-one), in
  /// order; empty selects "*" (count: the id column).
  ColumnNames columns = {};
  FieldSpec id = {};  // column "id"; value set for update-one
};

/// One row to insert: the held columns in order, then the id when it has
/// a value. INSERT INTO `t` (`a`, `b`, `id`) VALUES (?, ?, ?); without an
/// id value: ... RETURNING `id`, and the database's id (int64) is written
/// into `id.value`.
struct CreateSpec {
  std::string table = {};
  FieldSpec id = {};
  std::vector<FieldSpec> fields = {};
};

/// Inserts one row. A handed-over id stays; otherwise the database's id is
/// stored in spec.id.value. Database errors are returned unchanged (test
/// them with IsConstraintError).
core::Result<void> CreateNode(const core::Context& ctx, ExecQuerier& drv, CreateSpec& spec);

/// How an insert that meets a stored row with the same `conflict` columns (a
/// unique column, or the columns of a unique index) goes on.
struct UpsertSpec {
  std::vector<std::string> conflict = {};
  /// The columns that take the inserted values in the stored row; none
  /// leaves the stored row as it was.
  std::vector<std::string> update = {};
  /// The columns of the row read back, as stored afterwards (all when
  /// none are named).
  std::vector<std::string> returning = {};
};

/// An upsert: CreateNode's INSERT with ON CONFLICT (`c`, ...) DO UPDATE SET
/// `u` = `excluded`.`u`, ... (DO NOTHING without update columns) RETURNING
/// `r`, ...: the inserted or updated row, or no row when nothing was
/// written. Database errors as CreateNode.
core::Result<Rows> UpsertNode(const core::Context& ctx, ExecQuerier& drv, const CreateSpec& spec,
                              const UpsertSpec& upsert);

/// Inserts every row inside one transaction (all or nothing), in order;
/// ids as CreateNode. An empty list touches nothing.
core::Result<void> BatchCreate(const core::Context& ctx, Driver& drv,
                               std::vector<CreateSpec>& specs);

/// A JSON list append: the stored list gets `values` at its end (SQL NULL
/// or JSON null become the list of `values`).
struct JSONAppend {
  std::string column = {};
  std::vector<Value> values = {};
};

/// What an update writes. SET items in this order: cleared (= NULL), set
/// (= ?), added (= COALESCE(col, 0) + ?), JSON appends.
struct UpdateSpec {
  NodeSpec node = {};
  std::vector<SelectorFunc> predicates = {};  // ANDed, qualified by the table
  std::vector<std::string> clear = {};
  std::vector<FieldSpec> set = {};
  std::vector<FieldSpec> add = {};
  std::vector<JSONAppend> append = {};

  bool Empty() const { return clear.empty() && set.empty() && add.empty() && append.empty(); }
};

/// Update-one, in one transaction begun on `drv`:
///   UPDATE `t` SET ... WHERE `id` = ? [AND preds]   (skipped when Empty())
///   with preds and no row changed: SELECT EXISTS (SELECT * FROM `t` WHERE
///   `id` = ? AND preds); false -> NotFoundError()
///   SELECT `c1`, ... FROM `t` WHERE `id` = ?; no row -> NotFoundError()
/// then commit. Returns the read-back row (one row of node.columns).
/// A failure rolls back; a failed rollback appends ": <its text>".
core::Result<Rows> UpdateNode(const core::Context& ctx, Driver& drv, const UpdateSpec& spec);

/// Update-many: UPDATE `t` SET ... [WHERE preds]; the number of rows
/// changed (0 and no statement when Empty()).
core::Result<std::int64_t> UpdateNodes(const core::Context& ctx, ExecQuerier& drv,
                                       const UpdateSpec& spec);

struct DeleteSpec {
  NodeSpec node = {};
  std::vector<SelectorFunc> predicates = {};
};

/// DELETE FROM `t` [WHERE preds]; the number of rows deleted.
core::Result<std::int64_t> DeleteNodes(const core::Context& ctx, ExecQuerier& drv,
                                       const DeleteSpec& spec);

/// A node query: SELECT [DISTINCT] `t`.`c1`, ... FROM `t` [WHERE preds]
/// [ORDER BY ...] [LIMIT n] [OFFSET n] (limit/offset 0 mean none).
struct QuerySpec {
  NodeSpec node = {};
  std::optional<bool> unique = {};
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  SelectorFunc predicate = {};  // may be empty
  SelectorFunc order = {};      // may be empty
};

/// The selector a QuerySpec describes (for callers that add to it).
Selector QuerySelector(const QuerySpec& spec);

/// Runs the node query. Errors recorded on the selector by predicates or
/// ordering stop it before any statement, texts joined by "; ".
core::Result<Rows> QueryNodes(const core::Context& ctx, ExecQuerier& drv, const QuerySpec& spec);
/// As QueryNodes, handing each row to `receiver` as it is read
/// (ExecQuerier::QueryEach) instead of collecting them.
core::Result<void> QueryNodesEach(const core::Context& ctx, ExecQuerier& drv, const QuerySpec& spec,
                                  RowReceiver& receiver);

/// SELECT COUNT([DISTINCT] cols) FROM ... without ORDER BY; the id column
/// when node.columns is empty.
core::Result<std::int64_t> CountNodes(const core::Context& ctx, ExecQuerier& drv,
                                      const QuerySpec& spec);

/// Runs a built selector and returns its rows (the select and group-by
/// paths). Does not look at errors recorded on the selector.
core::Result<Rows> QuerySelectorRows(const core::Context& ctx, ExecQuerier& drv,
                                     const Selector& selector);

}  // namespace velkor::entsql
