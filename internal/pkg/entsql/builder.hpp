// The SQL selection builder: identifiers, typed predicates, SELECT with
// ordering, paging, DISTINCT, COUNT, aggregates and GROUP BY, rendered as SQL
// text with "?" placeholders plus the bound arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/core/error.hpp"
#include "internal/pkg/core/result.hpp"
#include "internal/pkg/entsql/value.hpp"

namespace velkor::entsql {

/// A statement ready to run: SQL text and its arguments.
struct Statement {
  std::string text = {};
  Args args = {};
};

/// Quotes an identifier with backquotes ("id" -> `id`, "t.c" -> `t`.`c`).
/// Texts that are already quoted, contain "(" (an expression) or are "*"
/// are returned unchanged. Identifiers come from code, never from input.
std::string Ident(std::string_view name);

/// A condition over column expressions (as given: "id" is quoted to `id`,
/// a qualified `t`.`c` from Selector::C stays). Cheap to copy.
class Predicate {
 public:
  static Predicate EQ(std::string col, Value v);
  static Predicate NEQ(std::string col, Value v);
  static Predicate GT(std::string col, Value v);
  static Predicate GTE(std::string col, Value v);
  static Predicate LT(std::string col, Value v);
  static Predicate LTE(std::string col, Value v);
  /// `col` IN (?, ...); an empty list renders FALSE.
  static Predicate In(std::string col, std::vector<Value> vs);
  /// `col` NOT IN (?, ...); an empty list renders TRUE.
  static Predicate NotIn(std::string col, std::vector<Value> vs);
  static Predicate IsNull(std::string col);
  static Predicate NotNull(std::string col);
  /// Case-sensitive substring, prefix and suffix tests.
  static Predicate Contains(std::string col, std::string sub);
  static Predicate HasPrefix(std::string col, std::string prefix);
  static Predicate HasSuffix(std::string col, std::string suffix);
  /// ASCII case-insensitive equality and containment.
  static Predicate EqualFold(std::string col, std::string v);
  static Predicate ContainsFold(std::string col, std::string sub);
  /// Joined with AND / OR; nested groups are parenthesised.
  static Predicate And(std::vector<Predicate> ps);
  static Predicate Or(std::vector<Predicate> ps);
  static Predicate Not(Predicate p);
  /// A raw SQL condition with its own "?" arguments (for code-made SQL only).
  static Predicate Expr(std::string sql, Args args = {});

  /// Appends the SQL text to `out` and the arguments to `args`.
  void Render(std::string& out, Args& args) const;
  Statement Build() const;

  struct Node;

 private:
  explicit Predicate(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

/// SELECT ... FROM `table` [WHERE ...] [GROUP BY ...] [ORDER BY ...]
/// [LIMIT n] [OFFSET n]. An offset without a limit renders
/// LIMIT 2147483647 OFFSET n. Limit and offset are written as numbers.
class Selector {
 public:
  explicit Selector(std::string table);

  const std::string& Table() const { return table_; }
  /// The column qualified by the table: `table`.`column`.
  std::string C(std::string_view column) const;

  /// Replaces the select list; each entry goes through Ident (so plain names
  /// stay unqualified, expressions stay as they are). Empty means "*".
  Selector& Select(std::vector<std::string> columns);
  Selector& AppendSelect(std::vector<std::string> columns);
  /// The select list with every name qualified (`table`.`name`).
  Selector& SelectQualified(const std::vector<std::string>& names);
  /// The select list as rendered.
  std::vector<std::string> SelectedColumns() const;
  Selector& Distinct(bool on = true);
  bool IsDistinct() const { return distinct_; }

  /// ANDs `p` into the WHERE clause.
  Selector& Where(Predicate p);
  /// The WHERE predicate so far, if any.
  const std::optional<Predicate>& WherePredicate() const { return where_; }
  Selector& ClearWhere();

  /// Appends an ORDER BY term ("`t`.`c` DESC" or any expression).
  Selector& OrderBy(std::string term);
  Selector& OrderAsc(std::string_view column);   // C(column)
  Selector& OrderDesc(std::string_view column);  // C(column) DESC
  Selector& GroupBy(std::vector<std::string> columns);
  Selector& Limit(std::int64_t n);
  Selector& Offset(std::int64_t n);

  /// Replaces the select list by COUNT(cols) (COUNT(*) when empty), DISTINCT
  /// inside the parentheses when the selector is distinct.
  Selector& Count(std::vector<std::string> columns = {});

  /// Records an error (from a predicate or ordering); Build still renders,
  /// Err() reports them joined by "; ".
  void AddError(core::Error err);
  const std::vector<core::Error>& Errors() const { return errors_; }
  core::Result<void> Err() const;

  Statement Build() const;
  /// Appends only the clauses after FROM (WHERE, GROUP BY, ORDER BY,
  /// LIMIT, OFFSET) to `st`.
  void AppendClauses(Statement& st) const;

 private:
  std::string table_;
  std::vector<std::string> columns_;  // rendered, or plain names where qualify_
  std::vector<char> qualify_;         // per entry: render as C(name)
  bool distinct_ = false;
  std::optional<Predicate> where_;
  std::vector<std::string> order_;
  std::vector<std::string> group_;
  std::optional<std::int64_t> limit_;
  std::optional<std::int64_t> offset_;
  std::vector<core::Error> errors_;
};

/// A predicate or ordering step applied to a selector (the store's
/// predicate and order-option types wrap this).
using SelectorFunc = std::function<void(Selector&)>;

/// Tells, without running `step` on a selector, what fixes the text it
/// renders: appends that to `key` and the arguments it binds, in order, to
/// `args`. Two steps with the same key render the same text on selectors of
/// the same table. False for a step that cannot tell (a function of the
/// caller's own); `key` and `args` may then hold a part.
bool ShapeOf(const SelectorFunc& step, std::string& key, Args& args);

/// A condition on one field, qualified by the selector's table: what the
/// Field* predicates below make. Its shape is its kind, field and number
/// of values.
struct FieldCondition {
  enum class Kind : char {
    kEQ = '=',
    kNEQ = '!',
    kGT = '>',
    kGTE = 'g',
    kLT = '<',
    kLTE = 'l',
    kIn = 'i',
    kNotIn = 'n',
    kIsNull = '0',
    kNotNull = '1',
  };
  std::string field;
  Kind kind = Kind::kEQ;
  Value value = {};                // the comparisons' operand
  std::vector<Value> values = {};  // the lists of IN and NOT IN

  void operator()(Selector& s) const;
  /// The condition on the column expression `col`.
  Predicate Make(std::string col) const;
};

/// ORDER BY `table`.`field` [DESC] for each field in turn. With `check`,
/// each field is checked against the selector's table first and a refusal
/// is recorded on the selector (the term is added all the same); `check`
/// must answer the same for the same table and field.
struct FieldOrder {
  using Check = std::optional<core::Error> (*)(std::string_view table, std::string_view field);
  std::vector<std::string> fields;
  bool desc = false;
  Check check = nullptr;

  void operator()(Selector& s) const;
};

/// Runs each step of `steps` in turn; the steps are borrowed and must
/// outlive every copy of the result.
SelectorFunc EachOf(std::span<const SelectorFunc> steps);

// Field predicates: the column is qualified by the selector's table.
SelectorFunc FieldEQ(std::string field, Value v);
SelectorFunc FieldNEQ(std::string field, Value v);
SelectorFunc FieldGT(std::string field, Value v);
SelectorFunc FieldGTE(std::string field, Value v);
SelectorFunc FieldLT(std::string field, Value v);
SelectorFunc FieldLTE(std::string field, Value v);
SelectorFunc FieldIn(std::string field, std::vector<Value> vs);
SelectorFunc FieldNotIn(std::string field, std::vector<Value> vs);
SelectorFunc FieldIsNull(std::string field);
SelectorFunc FieldNotNull(std::string field);
SelectorFunc FieldContains(std::string field, std::string sub);
SelectorFunc FieldHasPrefix(std::string field, std::string prefix);
SelectorFunc FieldHasSuffix(std::string field, std::string suffix);
SelectorFunc FieldEqualFold(std::string field, std::string v);
SelectorFunc FieldContainsFold(std::string field, std::string sub);
/// All / any / none of the steps' conditions (each step run on a scratch
/// selector of the same table; its WHERE taken).
SelectorFunc AndPredicates(std::vector<SelectorFunc> ps);
SelectorFunc OrPredicates(std::vector<SelectorFunc> ps);
SelectorFunc NotPredicates(std::vector<SelectorFunc> ps);
/// ORDER BY `table`.`field` [DESC].
SelectorFunc OrderByField(std::string field, bool desc = false);

/// Renders one aggregate expression for the select list.
using AggregateFunc = std::function<std::string(Selector&)>;
AggregateFunc Count();                  // COUNT(*)
AggregateFunc Sum(std::string field);   // SUM(`t`.`f`)
AggregateFunc Min(std::string field);   // MIN(`t`.`f`)
AggregateFunc Max(std::string field);   // MAX(`t`.`f`)
AggregateFunc Mean(std::string field);  // AVG(`t`.`f`)
/// "<expr> AS `name`".
AggregateFunc As(AggregateFunc fn, std::string name);

}  // namespace velkor::entsql
