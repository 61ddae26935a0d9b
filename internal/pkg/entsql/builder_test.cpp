/*
 * Table-driven checks of the SQL builder: identifier quoting, the SELECT text and argument list a
 * Selector renders for the store's reads, every predicate helper, paging, counts, aggregates and
 * grouping, and how a Selector joins recorded errors. Each case builds a fresh Selector and
 * applies steps through SelectorFunc callbacks. It then calls Build and compares the Statement's
 * text and args exactly, so any change to spacing, quoting or argument order in the builder shows
 * up here. Field* helpers qualify columns with the selector's table, while Predicate values passed
 * through Where are only quoted.
 */
#include "internal/pkg/entsql/builder.hpp"

#include <gtest/gtest.h>

namespace velkor::entsql {
namespace {

// The schedules columns in table order. The read cases select all of them and rebuild the expected
// head from this same list, so only the tail after FROM differs from case to case.
const std::vector<std::string> kScheduleColumns = {
    "id",        "name",      "app_id",
    "app_title", "operation", "week_days",
    "hour",      "minute",    "check_interval_minutes",
    "enabled",   "creator",   "created_at",
    "updated_at"};

// Plain names, dotted or not, are backquoted part by part: "t.c" becomes `t`.`c`. Names already
// quoted, function calls, the star and a quoted column followed by DESC are left exactly as given.
TEST(Ident, QuotesPlainNamesAndLeavesExpressions) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"id", "`id`"},           {"t.c", "`t`.`c`"}, {"`t`.`c`", "`t`.`c`"},
      {"COUNT(*)", "COUNT(*)"}, {"*", "*"},         {"`t`.`c` DESC", "`t`.`c` DESC"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Ident(c.in), c.want);
  }
}

TEST(Selector, RendersTheStoreReads) {
  struct Case {
    const char* name;
    std::string table;
    std::vector<SelectorFunc> steps;
    std::int64_t limit;
    const char* want_tail;  // after "SELECT <qualified columns> FROM `<table>`"
    Args want_args;
  };
  // Values are always bound as ? placeholders and never inlined. IS NULL binds nothing, so the
  // active-token case has one arg for two conditions, and several predicates are joined with AND
  // with their args collected in order.
  const Case cases[] = {
      {"list newest first",
       "schedules",
       {OrderByField("created_at", true)},
       0,
       " ORDER BY `schedules`.`created_at` DESC",
       {}},
      {"by creator",
       "schedules",
       {FieldEQ("creator", "u1"), OrderByField("created_at", true)},
       0,
       " WHERE `schedules`.`creator` = ? ORDER BY `schedules`.`created_at` DESC",
       {Value("u1")}},
      {"enabled",
       "schedules",
       {FieldEQ("enabled", true)},
       0,
       " WHERE `schedules`.`enabled` = ?",
       {Value(true)}},
      {"get by id",
       "schedules",
       {FieldEQ("id", "x")},
       2,
       " WHERE `schedules`.`id` = ? LIMIT 2",
       {Value("x")}},
      {"active token",
       "mcp_tokens",
       {FieldEQ("token_hash", "h"), FieldIsNull("revoked_at")},
       2,
       " WHERE `mcp_tokens`.`token_hash` = ? AND `mcp_tokens`.`revoked_at` IS NULL LIMIT 2",
       {Value("h")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Selector s(c.table);
    s.SelectQualified(kScheduleColumns);
    for (const auto& step : c.steps) step(s);
    // A limit of 0 in the table means no limit is set. A real Limit(0) is still rendered, as the
    // paging test shows.
    if (c.limit > 0) s.Limit(c.limit);
    const Statement st = s.Build();
    std::string head = "SELECT ";
    for (std::size_t i = 0; i < kScheduleColumns.size(); ++i) {
      // Expected head, e.g. for table t and columns id, name: "SELECT `t`.`id`, `t`.`name`". Only
      // the first column lacks the leading comma.
      head += (i > 0 ? ", `" : "`") + c.table + "`.`" + kScheduleColumns[i] + "`";
    }
    head += " FROM `" + c.table + "`";
    EXPECT_EQ(st.text, head + c.want_tail);
    EXPECT_EQ(st.args, c.want_args);
  }
  // With no steps the statement ends right after FROM: no empty WHERE, ORDER BY or LIMIT is
  // emitted.
  Selector first("schedules");
  first.SelectQualified({"id", "name"});
  EXPECT_EQ(first.Build().text, "SELECT `schedules`.`id`, `schedules`.`name` FROM `schedules`");
}

// Adapts a raw Predicate to a SelectorFunc so it can sit in the same table as the Field* helpers.
// The predicate is moved into the closure.
SelectorFunc Where(Predicate p) {
  return [p = std::move(p)](Selector& s) { s.Where(p); };
}

// Substring tests use INSTR and SUBSTR rather than LIKE, so a value such as "50%" is bound and
// matched literally. A suffix binds minus its length in characters as SUBSTR's start: "yz" gives
// -2, and the three-byte value in the character-length case also gives -2, not -3. An empty suffix
// matches every non-null value.
TEST(Selector, RendersPredicates) {
  using P = Predicate;
  struct Case {
    const char* name;
    SelectorFunc pred;
    const char* where;
    Args args;
  };
  // Empty IN renders FALSE and empty NOT IN renders TRUE, so no empty parentheses reach SQL;
  // likewise an empty And is TRUE and an empty Or is FALSE. A nested group is parenthesised when
  // its operator differs from its parent's, and a group of one child is unwrapped. Expression args
  // keep their place among the others.
  const Case cases[] = {
      {"neq", FieldNEQ("a", 1), "`t`.`a` <> ?", {Value(1)}},
      {"ranges",
       AndPredicates({FieldGT("a", 1), FieldGTE("b", 2), FieldLT("c", 3), FieldLTE("d", 4)}),
       "`t`.`a` > ? AND `t`.`b` >= ? AND `t`.`c` < ? AND `t`.`d` <= ?",
       {Value(1), Value(2), Value(3), Value(4)}},
      {"in", FieldIn("a", {Value(1), Value(2)}), "`t`.`a` IN (?, ?)", {Value(1), Value(2)}},
      {"empty in", FieldIn("a", {}), "FALSE", {}},
      {"not in", FieldNotIn("a", {Value("x")}), "`t`.`a` NOT IN (?)", {Value("x")}},
      {"not null", FieldNotNull("a"), "`t`.`a` IS NOT NULL", {}},
      {"contains", FieldContains("a", "50%"), "INSTR(`t`.`a`, ?) > 0", {Value("50%")}},
      {"prefix", FieldHasPrefix("a", "ab"), "INSTR(`t`.`a`, ?) = 1", {Value("ab")}},
      {"suffix", FieldHasSuffix("a", "yz"), "SUBSTR(`t`.`a`, ?) = ?", {Value(-2), Value("yz")}},
      {"equal fold", FieldEqualFold("a", "AbC"), "LOWER(`t`.`a`) = LOWER(?)", {Value("AbC")}},
      {"contains fold",
       FieldContainsFold("a", "B"),
       "INSTR(LOWER(`t`.`a`), LOWER(?)) > 0",
       {Value("B")}},
      {"or inside and",
       AndPredicates({FieldEQ("a", 1), OrPredicates({FieldEQ("b", 2), FieldIsNull("c")})}),
       "`t`.`a` = ? AND (`t`.`b` = ? OR `t`.`c` IS NULL)",
       {Value(1), Value(2)}},
      {"not", NotPredicates({FieldEQ("a", 1)}), "NOT (`t`.`a` = ?)", {Value(1)}},
      // Predicates given as they are: columns quoted, not qualified.
      {"qualified column", Where(P::EQ("t.c", 1)), "`t`.`c` = ?", {Value(1)}},
      {"empty not in", Where(P::NotIn("a", {})), "TRUE", {}},
      {"is null", Where(P::IsNull("a")), "`a` IS NULL", {}},
      {"empty suffix", Where(P::HasSuffix("a", "")), "`a` IS NOT NULL", {}},
      {"suffix length in characters",
       Where(P::HasSuffix("a", "\xc3\xa9!")),
       "SUBSTR(`a`, ?) = ?",
       {Value(-2), Value("\xc3\xa9!")}},
      {"empty and", Where(P::And({})), "TRUE", {}},
      {"empty or", Where(P::Or({})), "FALSE", {}},
      {"one-child group unwrapped",
       Where(P::And({P::Or({P::EQ("a", 1)}), P::EQ("b", 2)})),
       "`a` = ? AND `b` = ?",
       {Value(1), Value(2)}},
      {"and inside or, expression args in order",
       Where(P::Or({P::And({P::EQ("a", 1), P::EQ("b", 2)}), P::Expr("x > ?", {Value(3)})})),
       "(`a` = ? AND `b` = ?) OR x > ?",
       {Value(1), Value(2), Value(3)}},
      {"not of a group",
       Where(P::Not(P::Or({P::EQ("a", 1), P::IsNull("b")}))),
       "NOT (`a` = ? OR `b` IS NULL)",
       {Value(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Field* helpers qualify with `t`, which is why the raw-predicate cases show bare quoted names
    // such as `a`.
    Selector s("t");
    c.pred(s);
    const Statement st = s.Build();
    EXPECT_EQ(st.text, std::string("SELECT * FROM `t` WHERE ") + c.where);
    EXPECT_EQ(st.args, c.args);
  }
}

TEST(Selector, PagingDistinctCountAndGroups) {
  Selector offset_only("t");
  // SQLite accepts OFFSET only after a LIMIT, so an offset alone gets the fixed large LIMIT shown
  // here.
  offset_only.Select({"a"}).Offset(5);
  EXPECT_EQ(offset_only.Build().text, "SELECT `a` FROM `t` LIMIT 2147483647 OFFSET 5");

  Selector paged("t");
  paged.Select({"a"}).Distinct().Limit(10).Offset(20);
  EXPECT_EQ(paged.Build().text, "SELECT DISTINCT `a` FROM `t` LIMIT 10 OFFSET 20");

  Selector zero("t");
  // Limit(0) is kept and rendered, unlike an unset limit, so the query returns no rows.
  zero.Limit(0);
  EXPECT_EQ(zero.Build().text, "SELECT * FROM `t` LIMIT 0");

  Selector count("t");
  count.Distinct();
  // With Distinct set, Count puts DISTINCT inside COUNT instead of after SELECT. C qualifies the
  // column with the table.
  count.Count({count.C("a")});
  EXPECT_EQ(count.Build().text, "SELECT COUNT(DISTINCT `t`.`a`) FROM `t`");

  Selector all("t");
  // Count with no columns counts rows with COUNT(*).
  all.Count();
  EXPECT_EQ(all.Build().text, "SELECT COUNT(*) FROM `t`");

  Selector grouped("t");
  // Each AggregateFunc is called with the selector to get its column text, qualified by the table.
  // Mean renders as AVG, and As appends a quoted alias.
  const std::vector<AggregateFunc> fns = {Count(), Sum("n"), Min("n"), Max("n"),
                                          As(Mean("n"), "avg")};
  std::vector<std::string> list = {grouped.C("g")};
  for (const auto& fn : fns) list.push_back(fn(grouped));
  // OrderDesc qualifies its column the same way C does, giving `t`.`g` DESC.
  grouped.Select(list).GroupBy({grouped.C("g")}).OrderDesc("g");
  EXPECT_EQ(grouped.Build().text,
            "SELECT `t`.`g`, COUNT(*), SUM(`t`.`n`), MIN(`t`.`n`), MAX(`t`.`n`), AVG(`t`.`n`) AS "
            "`avg` FROM `t` "
            "GROUP BY `t`.`g` ORDER BY `t`.`g` DESC");
}

TEST(Selector, JoinsRecordedErrors) {
  Selector s("t");
  // A Selector with no recorded error reports success. Err joins the added messages with "; " in
  // the order they were added, and the kValidation kind of the first still matches through Is.
  EXPECT_TRUE(s.Err().has_value());
  s.AddError(core::Error("first", core::ErrorKind::kValidation, "a"));
  s.AddError(core::Error("second"));
  auto err = s.Err();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "first; second");
  EXPECT_TRUE(err.error().Is(core::ErrorKind::kValidation));
}

}  // namespace
}  // namespace velkor::entsql
