/*
 * Builds SQL SELECT text with "?" placeholders and, beside it, the arguments in the same order as
 * the marks. A Predicate is an immutable tree of shared nodes made by static factories; RenderNode
 * walks it, appending text and pushing each bound value exactly where its mark is written. A
 * Selector gathers the select list, an ANDed WHERE, GROUP BY, ORDER BY, limit, offset and errors,
 * then renders them in that order. Steps typed as SelectorFunc change a selector; FieldCondition,
 * FieldOrder and EachOf steps can also be turned into a cache key by ShapeOf without being run.
 */
#include "internal/pkg/entsql/builder.hpp"

#include <fmt/format.h>

namespace velkor::entsql {

// Texts holding a backquote, "(" or a space, "*" and the empty text pass through unchanged.
// Otherwise each dot-separated part is quoted: "users.id" finds the dot at 5, writes `users`, a
// dot, then `id`.
std::string Ident(std::string_view name) {
  if (name.empty() || name == "*" || name.find('`') != std::string_view::npos ||
      name.find('(') != std::string_view::npos || name.find(' ') != std::string_view::npos) {
    return std::string(name);
  }
  std::string out;
  out.reserve(name.size() + 4);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    out += '`';
    out += name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    out += '`';
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

namespace {

// Ident for a string the caller gives up: no copy when nothing changes.
std::string IdentOwned(std::string name) {
  if (name.empty() || name == "*" || name.find('`') != std::string::npos ||
      name.find('(') != std::string::npos || name.find(' ') != std::string::npos) {
    return name;
  }
  return Ident(name);
}

}  // namespace

// The kind decides which fields are read: comparisons use col, op and values[0]; lists use values;
// And/Or use children; Not uses children[0]; kExpr uses col as raw SQL and values as its
// arguments.
struct Predicate::Node {
  enum class Kind {
    kCompare,
    kIn,
    kNotIn,
    kIsNull,
    kNotNull,
    kContains,
    kHasPrefix,
    kHasSuffix,
    kEqualFold,
    kContainsFold,
    kAnd,
    kOr,
    kNot,
    kExpr
  };
  Kind kind;
  std::string col;  // quoted column expression, or the raw SQL of kExpr
  std::string op;   // comparison operator
  std::vector<Value> values;
  std::vector<Predicate> children;

  // The node behind a child predicate (a nested type may see its handle).
  static const Node& Of(const Predicate& p) { return *p.node_; }
};

namespace {

using Kind = Predicate::Node::Kind;

// The node is held as shared and const, so copies of a Predicate share one node and none can
// change it.
std::shared_ptr<const Predicate::Node> MakeNode(Kind kind, std::string col, std::string op = {},
                                                std::vector<Value> values = {},
                                                std::vector<Predicate> children = {}) {
  auto n = std::make_shared<Predicate::Node>();
  n->kind = kind;
  n->col = std::move(col);
  n->op = std::move(op);
  n->values = std::move(values);
  n->children = std::move(children);
  return n;
}

// Number of characters in a UTF-8 text (SQLite's SUBSTR counts characters).
std::int64_t Utf8Length(std::string_view s) {
  std::int64_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

// A column already qualified by Selector::C holds backquotes, so IdentOwned leaves it as it is; a
// plain "id" becomes `id`.
Predicate Predicate::EQ(std::string col, Value v) {
  return Predicate(MakeNode(Kind::kCompare, IdentOwned(std::move(col)), "=", {std::move(v)}));
}
Predicate Predicate::NEQ(std::string col, Value v) {
  return Predicate(MakeNode(Kind::kCompare, IdentOwned(std::move(col)), "<>", {std::move(v)}));
}
Predicate Predicate::GT(std::string col, Value v) {
  return Predicate(MakeNode(Kind::kCompare, IdentOwned(std::move(col)), ">", {std::move(v)}));
}
Predicate Predicate::GTE(std::string col, Value v) {
  return Predicate(MakeNode(Kind::kCompare, IdentOwned(std::move(col)), ">=", {std::move(v)}));
}
Predicate Predicate::LT(std::string col, Value v) {
  return Predicate(MakeNode(Kind::kCompare, IdentOwned(std::move(col)), "<", {std::move(v)}));
}
Predicate Predicate::LTE(std::string col, Value v) {
  return Predicate(MakeNode(Kind::kCompare, IdentOwned(std::move(col)), "<=", {std::move(v)}));
}
Predicate Predicate::In(std::string col, std::vector<Value> vs) {
  return Predicate(MakeNode(Kind::kIn, IdentOwned(std::move(col)), {}, std::move(vs)));
}
Predicate Predicate::NotIn(std::string col, std::vector<Value> vs) {
  return Predicate(MakeNode(Kind::kNotIn, IdentOwned(std::move(col)), {}, std::move(vs)));
}
Predicate Predicate::IsNull(std::string col) {
  return Predicate(MakeNode(Kind::kIsNull, IdentOwned(std::move(col))));
}
Predicate Predicate::NotNull(std::string col) {
  return Predicate(MakeNode(Kind::kNotNull, IdentOwned(std::move(col))));
}
// The text operand is stored as the node's one Value, which RenderWrapped or RenderSuffix later
// binds.
Predicate Predicate::Contains(std::string col, std::string sub) {
  return Predicate(
      MakeNode(Kind::kContains, IdentOwned(std::move(col)), {}, {Value(std::move(sub))}));
}
Predicate Predicate::HasPrefix(std::string col, std::string prefix) {
  return Predicate(
      MakeNode(Kind::kHasPrefix, IdentOwned(std::move(col)), {}, {Value(std::move(prefix))}));
}
Predicate Predicate::HasSuffix(std::string col, std::string suffix) {
  return Predicate(
      MakeNode(Kind::kHasSuffix, IdentOwned(std::move(col)), {}, {Value(std::move(suffix))}));
}
Predicate Predicate::EqualFold(std::string col, std::string v) {
  return Predicate(
      MakeNode(Kind::kEqualFold, IdentOwned(std::move(col)), {}, {Value(std::move(v))}));
}
Predicate Predicate::ContainsFold(std::string col, std::string sub) {
  return Predicate(
      MakeNode(Kind::kContainsFold, IdentOwned(std::move(col)), {}, {Value(std::move(sub))}));
}
// An empty list is allowed and renders as a constant (TRUE for And, FALSE for Or).
Predicate Predicate::And(std::vector<Predicate> ps) {
  return Predicate(MakeNode(Kind::kAnd, {}, {}, {}, std::move(ps)));
}
Predicate Predicate::Or(std::vector<Predicate> ps) {
  return Predicate(MakeNode(Kind::kOr, {}, {}, {}, std::move(ps)));
}
Predicate Predicate::Not(Predicate p) {
  return Predicate(MakeNode(Kind::kNot, {}, {}, {}, {std::move(p)}));
}
// The SQL goes into col unquoted, and its arguments are bound in the order given.
Predicate Predicate::Expr(std::string sql, Args args) {
  return Predicate(MakeNode(Kind::kExpr, std::move(sql), {}, std::move(args)));
}

namespace {

using Node = Predicate::Node;

void RenderNode(const Node& n, std::string& out, Args& args);

// `col` <op> ?
void RenderCompare(const Node& n, std::string& out, Args& args) {
  out += n.col;
  out += ' ';
  out += n.op;
  out += " ?";
  // Every comparison factory stores exactly one value, so values[0] is present.
  args.push_back(n.values[0]);
}

// `col` [NOT] IN (?, ...); an empty list is constant.
void RenderList(const Node& n, std::string& out, Args& args) {
  const bool in = n.kind == Kind::kIn;
  // An empty list never writes "IN ()": it renders the constant that the test would give. In("id",
  // {1, 2, 3}) renders `id` IN (?, ?, ?) and binds 1, 2, 3.
  if (n.values.empty()) {
    out += in ? "FALSE" : "TRUE";
    return;
  }
  out += n.col;
  out += in ? " IN (" : " NOT IN (";
  for (std::size_t i = 0; i < n.values.size(); ++i) {
    out += i == 0 ? "?" : ", ?";
    args.push_back(n.values[i]);
  }
  out += ')';
}

// An operator written as fixed text around the column, binding its one
// value when it has one.
struct Wrapped {
  const char* before;
  const char* after;
  bool binds;
};

void RenderWrapped(const Node& n, const Wrapped& form, std::string& out, Args& args) {
  out += form.before;
  out += n.col;
  out += form.after;
  if (form.binds) args.push_back(n.values[0]);
}

// SUBSTR(`col`, -<length>) = ?: the suffix is compared by its length in
// characters; every text ends with the empty suffix.
void RenderSuffix(const Node& n, std::string& out, Args& args) {
  // HasSuffix always stores a string, so Get yields one here. An empty suffix matches any non-null
  // text and binds nothing.
  const std::string& suffix = *n.values[0].Get<std::string>();
  if (suffix.empty()) {
    out += n.col + " IS NOT NULL";
    return;
  }
  out += "SUBSTR(" + n.col + ", ?) = ?";
  // The negative length is bound first because its "?" comes first: suffix "ing" binds -3, then
  // "ing", and SUBSTR(col, -3) takes the last three characters.
  args.emplace_back(-Utf8Length(suffix));
  args.push_back(n.values[0]);
}

// Children joined with AND / OR, groups of several in parentheses; an empty
// group is constant.
void RenderGroup(const Node& n, std::string& out, Args& args) {
  // AND of nothing is TRUE and OR of nothing is FALSE.
  const bool all = n.kind == Kind::kAnd;
  if (n.children.empty()) {
    out += all ? "TRUE" : "FALSE";
    return;
  }
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    if (i > 0) out += all ? " AND " : " OR ";
    const Node& child = Node::Of(n.children[i]);
    // Only a nested And/Or with two or more children needs parentheses; a single child renders
    // with no joiner, and Not brings its own. And({Or({a, b}), c}) renders "(a OR b) AND c".
    const bool wrap =
        (child.kind == Kind::kAnd || child.kind == Kind::kOr) && child.children.size() > 1;
    if (wrap) out += '(';
    RenderNode(child, out, args);
    if (wrap) out += ')';
  }
}

void RenderNot(const Node& n, std::string& out, Args& args) {
  // The operand is always parenthesised, so NOT applies to the whole child.
  out += "NOT (";
  RenderNode(Node::Of(n.children[0]), out, args);
  out += ')';
}

void RenderExpr(const Node& n, std::string& out, Args& args) {
  out += n.col;
  // The expression's own arguments follow in order, matching the "?" marks in its text.
  args.insert(args.end(), n.values.begin(), n.values.end());
}

void RenderNode(const Node& n, std::string& out, Args& args) {
  switch (n.kind) {
    case Kind::kCompare:
      return RenderCompare(n, out, args);
    case Kind::kIn:
    case Kind::kNotIn:
      return RenderList(n, out, args);
    case Kind::kIsNull:
      return RenderWrapped(n, {"", " IS NULL", false}, out, args);
    case Kind::kNotNull:
      return RenderWrapped(n, {"", " IS NOT NULL", false}, out, args);
    case Kind::kContains:
      // INSTR returns the 1-based position of the first match, or 0 when there is none.
      return RenderWrapped(n, {"INSTR(", ", ?) > 0", true}, out, args);
    case Kind::kHasPrefix:
      // A match at position 1 means the text starts with the value.
      return RenderWrapped(n, {"INSTR(", ", ?) = 1", true}, out, args);
    case Kind::kEqualFold:
      // Both sides are lowered, so the comparison ignores case.
      return RenderWrapped(n, {"LOWER(", ") = LOWER(?)", true}, out, args);
    case Kind::kContainsFold:
      return RenderWrapped(n, {"INSTR(LOWER(", "), LOWER(?)) > 0", true}, out, args);
    case Kind::kHasSuffix:
      return RenderSuffix(n, out, args);
    case Kind::kAnd:
    case Kind::kOr:
      return RenderGroup(n, out, args);
    case Kind::kNot:
      return RenderNot(n, out, args);
    case Kind::kExpr:
      return RenderExpr(n, out, args);
  }
}

}  // namespace

void Predicate::Render(std::string& out, Args& args) const { RenderNode(*node_, out, args); }

Statement Predicate::Build() const {
  Statement s;
  Render(s.text, s.args);
  return s;
}

Selector::Selector(std::string table) : table_(std::move(table)) {}

// Reserves room for the four backquotes and the dot. Neither part is checked or escaped.
std::string Selector::C(std::string_view column) const {
  std::string out;
  out.reserve(table_.size() + column.size() + 5);
  out += '`';
  out += table_;
  out += "`.`";
  out += column;
  out += '`';
  return out;
}

Selector& Selector::Select(std::vector<std::string> columns) {
  // columns_ and qualify_ are parallel vectors and must always have the same length.
  columns_.clear();
  qualify_.clear();
  return AppendSelect(std::move(columns));
}

Selector& Selector::AppendSelect(std::vector<std::string> columns) {
  for (auto& c : columns) {
    columns_.push_back(Ident(c));
    // A flag of 0 means the entry is written as stored, already through Ident.
    qualify_.push_back(0);
  }
  return *this;
}

Selector& Selector::SelectQualified(const std::vector<std::string>& names) {
  // Qualified at render time: no string per column is built here.
  columns_ = names;
  qualify_.assign(names.size(), 1);
  return *this;
}

// Builds the same strings that Build writes, qualifying flagged names with C.
std::vector<std::string> Selector::SelectedColumns() const {
  std::vector<std::string> out;
  out.reserve(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i)
    out.push_back(qualify_[i] ? C(columns_[i]) : columns_[i]);
  return out;
}

Selector& Selector::Distinct(bool on) {
  distinct_ = on;
  return *this;
}

// The first predicate is stored as it is; each later one is ANDed with what is there: Where(a),
// Where(b), Where(c) gives And(And(a, b), c), which renders "(a AND b) AND c".
Selector& Selector::Where(Predicate p) {
  if (!where_) {
    where_ = std::move(p);
  } else {
    where_ = Predicate::And({std::move(*where_), std::move(p)});
  }
  return *this;
}

Selector& Selector::ClearWhere() {
  where_.reset();
  return *this;
}

Selector& Selector::OrderBy(std::string term) {
  order_.push_back(std::move(term));
  return *this;
}
Selector& Selector::OrderAsc(std::string_view column) { return OrderBy(C(column)); }
Selector& Selector::OrderDesc(std::string_view column) { return OrderBy(C(column) + " DESC"); }
Selector& Selector::GroupBy(std::vector<std::string> columns) {
  group_.clear();
  for (auto& c : columns) group_.push_back(Ident(c));
  return *this;
}

Selector& Selector::Limit(std::int64_t n) {
  limit_ = n;
  return *this;
}

Selector& Selector::Offset(std::int64_t n) {
  offset_ = n;
  return *this;
}

// With columns and distinct set, {"a", "b"} gives COUNT(DISTINCT `a`, `b`). distinct_ is then
// cleared so Build does not also write SELECT DISTINCT; with no columns it is cleared as well and
// DISTINCT is dropped.
Selector& Selector::Count(std::vector<std::string> columns) {
  std::string expr = "COUNT(";
  if (columns.empty()) {
    expr += '*';
  } else {
    if (distinct_) expr += "DISTINCT ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) expr += ", ";
      expr += Ident(columns[i]);
    }
  }
  expr += ')';
  distinct_ = false;
  columns_ = {std::move(expr)};
  qualify_ = {0};
  return *this;
}

void Selector::AddError(core::Error err) { errors_.push_back(std::move(err)); }

// No errors means success, and one error is returned as it is. Several have their messages joined
// by "; " and are wrapped around the first error.
core::Result<void> Selector::Err() const {
  if (errors_.empty()) return {};
  if (errors_.size() == 1) return core::Fail(errors_[0]);
  std::string text;
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) text += "; ";
    text += errors_[i].Message();
  }
  return core::Fail(core::Error::Wrap(std::move(text), errors_[0]));
}

// A compound predicate at the top of WHERE needs no parentheses; the
// children of an AND that are OR groups do (Predicate::Render handles that).
Statement Selector::Build() const {
  Statement s;
  std::string& q = s.text;
  // A size estimate: each column may be qualified by the table plus backquotes and a separator.
  std::size_t size = 64 + table_.size();
  for (const auto& c : columns_) size += c.size() + table_.size() + 8;
  q.reserve(size);
  q += "SELECT ";
  if (distinct_) q += "DISTINCT ";
  if (columns_.empty()) {
    q += '*';
  } else {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) q += ", ";
      // Writes the same text as C(columns_[i]) straight into the query, with no temporary string.
      if (qualify_[i]) {
        q += '`';
        q += table_;
        q += "`.`";
        q += columns_[i];
        q += '`';
      } else {
        q += columns_[i];
      }
    }
  }
  q += " FROM `";
  q += table_;
  q += '`';
  AppendClauses(s);
  return s;
}

// Clauses are written in the order SQL requires: WHERE, GROUP BY, ORDER BY, LIMIT, OFFSET. WHERE
// arguments are appended to the statement's args after any already there.
void Selector::AppendClauses(Statement& s) const {
  std::string& q = s.text;
  if (where_) {
    q += " WHERE ";
    where_->Render(q, s.args);
  }
  if (!group_.empty()) {
    q += " GROUP BY ";
    for (std::size_t i = 0; i < group_.size(); ++i) {
      if (i > 0) q += ", ";
      q += group_[i];
    }
  }
  if (!order_.empty()) {
    q += " ORDER BY ";
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i > 0) q += ", ";
      q += order_[i];
    }
  }
  if (limit_) {
    fmt::format_to(std::back_inserter(q), " LIMIT {}", *limit_);
  } else if (offset_) {
    // An offset with no limit still gets a LIMIT so that OFFSET always follows one: Offset(10)
    // alone renders " LIMIT 2147483647 OFFSET 10".
    q += " LIMIT 2147483647";
  }
  if (offset_) fmt::format_to(std::back_inserter(q), " OFFSET {}", *offset_);
}

namespace {

// Each time the step runs, the field is qualified with that selector's table and the predicate
// from `make` is ANDed into its WHERE.
template <typename Make>
SelectorFunc Field(std::string field, Make make) {
  return [field = std::move(field), make = std::move(make)](Selector& s) {
    s.Where(make(s.C(field)));
  };
}

// Collects the WHERE that each step puts on a scratch selector of the table.
std::vector<Predicate> Collect(const Selector& s, const std::vector<SelectorFunc>& ps) {
  std::vector<Predicate> out;
  for (const auto& p : ps) {
    Selector scratch(s.Table());
    p(scratch);
    if (scratch.WherePredicate()) out.push_back(*scratch.WherePredicate());
  }
  return out;
}

SelectorFunc Condition(std::string field, FieldCondition::Kind kind, Value v = {},
                       std::vector<Value> vs = {}) {
  return FieldCondition{std::move(field), kind, std::move(v), std::move(vs)};
}

// The steps of EachOf, borrowed (small enough to be held by the function
// itself, without an allocation).
struct Steps {
  const SelectorFunc* data;
  std::size_t size;
  void operator()(Selector& s) const {
    for (std::size_t i = 0; i < size; ++i) data[i](s);
  }
};

// The NUL after the field separates fields, so the field "ab" then "c" gives a different key than
// "a" then "bc".
void AppendField(std::string& key, std::string_view field) {
  key += field;
  key += '\0';
}

// FieldIn("id", {1, 2}) appends 'c', 'i', "id\0", "2\0" and binds 1, 2. Every kind is keyed, so
// this always returns true.
bool ConditionShape(const FieldCondition& c, std::string& key, Args& args) {
  using Kind = FieldCondition::Kind;
  key += 'c';
  key += static_cast<char>(c.kind);
  AppendField(key, c.field);
  switch (c.kind) {
    case Kind::kIn:
    case Kind::kNotIn:
      // The text has one mark per value, and none for an empty list.
      key += std::to_string(c.values.size());
      key += '\0';
      args.insert(args.end(), c.values.begin(), c.values.end());
      return true;
    case Kind::kIsNull:
    case Kind::kNotNull:
      return true;
    default:
      args.push_back(c.value);
      return true;
  }
}

// The check's function pointer bytes are part of the key, so the same fields with another check
// give another key. An ordering binds no arguments.
bool OrderShape(const FieldOrder& o, std::string& key) {
  // A checked field renders the same text as long as the check answers the
  // same, which it must; a refused one is never cached (see graph.cpp).
  key += o.desc ? 'D' : 'A';
  key += std::string_view(reinterpret_cast<const char*>(&o.check), sizeof o.check);
  key += std::to_string(o.fields.size());
  key += '\0';
  for (const auto& f : o.fields) AppendField(key, f);
  return true;
}

}  // namespace

void FieldCondition::operator()(Selector& s) const { s.Where(Make(s.C(field))); }

// kNotNull leaves the switch and reaches the final return, which any other value of the enum also
// reaches.
Predicate FieldCondition::Make(std::string col) const {
  switch (kind) {
    case Kind::kEQ:
      return Predicate::EQ(std::move(col), value);
    case Kind::kNEQ:
      return Predicate::NEQ(std::move(col), value);
    case Kind::kGT:
      return Predicate::GT(std::move(col), value);
    case Kind::kGTE:
      return Predicate::GTE(std::move(col), value);
    case Kind::kLT:
      return Predicate::LT(std::move(col), value);
    case Kind::kLTE:
      return Predicate::LTE(std::move(col), value);
    case Kind::kIn:
      return Predicate::In(std::move(col), values);
    case Kind::kNotIn:
      return Predicate::NotIn(std::move(col), values);
    case Kind::kIsNull:
      return Predicate::IsNull(std::move(col));
    case Kind::kNotNull:
      break;
  }
  return Predicate::NotNull(std::move(col));
}

void FieldOrder::operator()(Selector& s) const {
  for (const auto& f : fields) {
    if (check != nullptr) {
      // The check runs before the term is added; a refusal is recorded, but the term is still
      // appended.
      if (auto err = check(s.Table(), f)) s.AddError(std::move(*err));
    }
    if (desc) {
      s.OrderDesc(f);
    } else {
      s.OrderAsc(f);
    }
  }
}

// Wraps the span in Steps so ShapeOf can see the steps; the span's storage must outlive the
// result.
SelectorFunc EachOf(std::span<const SelectorFunc> steps) {
  return Steps{steps.data(), steps.size()};
}

bool ShapeOf(const SelectorFunc& step, std::string& key, Args& args) {
  // An empty step changes nothing, so it adds nothing to the key and counts as known.
  if (!step) return true;
  // target returns non-null only when the function holds exactly that type, so lambdas, such as
  // those of FieldContains or AndPredicates, reach the final false.
  if (const auto* c = step.target<FieldCondition>()) return ConditionShape(*c, key, args);
  if (const auto* o = step.target<FieldOrder>()) return OrderShape(*o, key);
  if (const auto* each = step.target<Steps>()) {
    // The parentheses keep a nested group's key apart from the same steps written flat.
    key += '(';
    for (std::size_t i = 0; i < each->size; ++i) {
      if (!ShapeOf(each->data[i], key, args)) return false;
    }
    key += ')';
    return true;
  }
  return false;
}

// The comparison, list and null steps are FieldCondition values, so ShapeOf can key them.
SelectorFunc FieldEQ(std::string f, Value v) {
  return Condition(std::move(f), FieldCondition::Kind::kEQ, std::move(v));
}
SelectorFunc FieldNEQ(std::string f, Value v) {
  return Condition(std::move(f), FieldCondition::Kind::kNEQ, std::move(v));
}
SelectorFunc FieldGT(std::string f, Value v) {
  return Condition(std::move(f), FieldCondition::Kind::kGT, std::move(v));
}
SelectorFunc FieldGTE(std::string f, Value v) {
  return Condition(std::move(f), FieldCondition::Kind::kGTE, std::move(v));
}
SelectorFunc FieldLT(std::string f, Value v) {
  return Condition(std::move(f), FieldCondition::Kind::kLT, std::move(v));
}
SelectorFunc FieldLTE(std::string f, Value v) {
  return Condition(std::move(f), FieldCondition::Kind::kLTE, std::move(v));
}
SelectorFunc FieldIn(std::string f, std::vector<Value> vs) {
  return Condition(std::move(f), FieldCondition::Kind::kIn, {}, std::move(vs));
}
SelectorFunc FieldNotIn(std::string f, std::vector<Value> vs) {
  return Condition(std::move(f), FieldCondition::Kind::kNotIn, {}, std::move(vs));
}
SelectorFunc FieldIsNull(std::string f) {
  return Condition(std::move(f), FieldCondition::Kind::kIsNull);
}
SelectorFunc FieldNotNull(std::string f) {
  return Condition(std::move(f), FieldCondition::Kind::kNotNull);
}
// The text-matching steps are lambdas, so ShapeOf cannot key them and returns false.
SelectorFunc FieldContains(std::string f, std::string v) {
  return Field(std::move(f),
               [v = std::move(v)](std::string c) { return Predicate::Contains(std::move(c), v); });
}
SelectorFunc FieldHasPrefix(std::string f, std::string v) {
  return Field(std::move(f),
               [v = std::move(v)](std::string c) { return Predicate::HasPrefix(std::move(c), v); });
}
SelectorFunc FieldHasSuffix(std::string f, std::string v) {
  return Field(std::move(f),
               [v = std::move(v)](std::string c) { return Predicate::HasSuffix(std::move(c), v); });
}
SelectorFunc FieldEqualFold(std::string f, std::string v) {
  return Field(std::move(f),
               [v = std::move(v)](std::string c) { return Predicate::EqualFold(std::move(c), v); });
}
SelectorFunc FieldContainsFold(std::string f, std::string v) {
  return Field(std::move(f), [v = std::move(v)](std::string c) {
    return Predicate::ContainsFold(std::move(c), v);
  });
}

SelectorFunc AndPredicates(std::vector<SelectorFunc> ps) {
  return [ps = std::move(ps)](Selector& s) {
    auto parts = Collect(s, ps);
    // No parts adds no WHERE, and a single part is used without an And around it.
    if (!parts.empty()) s.Where(parts.size() == 1 ? parts[0] : Predicate::And(std::move(parts)));
  };
}

SelectorFunc OrPredicates(std::vector<SelectorFunc> ps) {
  return [ps = std::move(ps)](Selector& s) {
    auto parts = Collect(s, ps);
    if (!parts.empty()) s.Where(parts.size() == 1 ? parts[0] : Predicate::Or(std::move(parts)));
  };
}

SelectorFunc NotPredicates(std::vector<SelectorFunc> ps) {
  return [ps = std::move(ps)](Selector& s) {
    auto parts = Collect(s, ps);
    if (!parts.empty()) {
      // Several parts are ANDed under one NOT: NOT (a AND b), true unless every step's condition
      // holds.
      s.Where(Predicate::Not(parts.size() == 1 ? parts[0] : Predicate::And(std::move(parts))));
    }
  };
}

SelectorFunc OrderByField(std::string field, bool desc) {
  // An ordering with no check, so no error is ever recorded.
  return FieldOrder{{std::move(field)}, desc, nullptr};
}

AggregateFunc Count() {
  // Ignores the selector; the result is always COUNT(*).
  return [](Selector&) { return std::string("COUNT(*)"); };
}
AggregateFunc Sum(std::string field) {
  // The field is qualified with the selector's table: Sum("price") on table "t" gives
  // SUM(`t`.`price`).
  return [field = std::move(field)](Selector& s) { return "SUM(" + s.C(field) + ")"; };
}
AggregateFunc Min(std::string field) {
  return [field = std::move(field)](Selector& s) { return "MIN(" + s.C(field) + ")"; };
}
AggregateFunc Max(std::string field) {
  return [field = std::move(field)](Selector& s) { return "MAX(" + s.C(field) + ")"; };
}
AggregateFunc Mean(std::string field) {
  return [field = std::move(field)](Selector& s) { return "AVG(" + s.C(field) + ")"; };
}
AggregateFunc As(AggregateFunc fn, std::string name) {
  return [fn = std::move(fn), name = std::move(name)](Selector& s) {
    // The alias goes through Ident: As(Count(), "total") gives COUNT(*) AS `total`.
    return fn(s) + " AS " + Ident(name);
  };
}

}  // namespace velkor::entsql
