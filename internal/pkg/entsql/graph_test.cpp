/*
 * Exercises the node-level writers and readers against a scratch database that SetUp fills with
 * two tables: single and batch creates, single and bulk updates, deletes, counts and queries. Each
 * test calls the function under test on either db_ or logged_. Calls on db_ leave no trace. Calls
 * on logged_ collect their statements in log_ until log_.Take() drains it, so the expectations
 * compare the exact SQL text and arguments sent. Prior state is usually made through db_, so only
 * the statements under test reach the log. Strip removes the per-transaction id so that
 * transaction log lines compare as fixed text.
 */
#include "internal/pkg/entsql/graph.hpp"

#include <gtest/gtest.h>

#include "internal/pkg/entsql/test_util.hpp"

namespace velkor::entsql {
namespace {

using core::Context;

// The items and configs tables, written through logged_.
class Graph : public testing::TempDB {
 protected:
  void SetUp() override {
    // The base fixture runs first, so these tables are created in its database.
    TempDB::SetUp();
    MustExec(
        "CREATE TABLE `items` (`id` uuid NOT NULL, `name` text NOT NULL, `n` integer NOT NULL "
        "DEFAULT (0), "
        "`days` json NULL, `gone_at` datetime NULL, PRIMARY KEY (`id`))");
    // This unique index is what makes a second item with an existing name fail with a constraint
    // error in the create tests.
    MustExec("CREATE UNIQUE INDEX `items_name_key` ON `items` (`name`)");
    // AUTOINCREMENT makes the database hand out 1, 2, … and continue after the highest id ever
    // used, which the batch test checks with an explicit 7.
    MustExec(
        "CREATE TABLE `configs` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `user_id` text "
        "NOT NULL)");
  }

  // The caller chooses the id, days starts as the JSON list [1], and n is left to its column
  // default 0, so later adds start from 0.
  CreateSpec Item(const core::UUID& id, const std::string& name) {
    return CreateSpec{
        "items",
        {"id", FieldType::kUUID, Value(id)},
        {{"name", FieldType::kText, Value(name)}, {"days", FieldType::kJSON, Value::Bytes("[1]")}}};
  }

  // Reads all five columns in table order, so row columns 0 to 4 are id, name, n, days and
  // gone_at.
  NodeSpec ItemNode(const core::UUID& id) {
    return NodeSpec{
        "items", {"id", "name", "n", "days", "gone_at"}, {"id", FieldType::kUUID, Value(id)}};
  }
};

// Example: "Tx(abc).Exec: q" becomes "Tx.Exec: q". Only the first "Tx(" is rewritten, and a line
// without one comes back unchanged.
std::string Strip(const std::string& line) {
  // Drop the transaction id: "Tx(<uuid>)" -> "Tx".
  const auto open = line.find("Tx(");
  if (open == std::string::npos) return line;
  const auto close = line.find(')', open);
  return line.substr(0, open) + "Tx" + line.substr(close + 1);
}

// A caller-given id is kept as set. An empty int id is left out of the INSERT, the call switches
// from Exec to a Query with RETURNING, and the value read back is stored into the spec.
TEST_F(Graph, CreateKeepsAGivenIdAndReturnsTheDatabaseId) {
  const core::UUID id = core::UUID::New();
  CreateSpec item = Item(id, "a");
  ASSERT_TRUE(CreateNode(Context::Background(), *logged_, item).has_value());
  EXPECT_EQ(item.id.value, Value(id));

  CreateSpec cfg{
      "configs", {"id", FieldType::kInt, Value()}, {{"user_id", FieldType::kText, Value("u1")}}};
  ASSERT_TRUE(CreateNode(Context::Background(), *logged_, cfg).has_value());
  // The first row of an empty AUTOINCREMENT table gets 1.
  EXPECT_EQ(cfg.id.value, Value(1));

  const auto log = log_.Take();
  ASSERT_EQ(log.size(), 2u);
  // The fields come first in spec order and the id comes last, which gives args [a [1] <id>].
  EXPECT_EQ(log[0],
            "driver.Exec: query=INSERT INTO `items` (`name`, `days`, `id`) VALUES (?, ?, ?) "
            "args=[a [1] " +
                id.String() + "]");
  EXPECT_EQ(
      log[1],
      "driver.Query: query=INSERT INTO `configs` (`user_id`) VALUES (?) RETURNING `id` args=[u1]");

  // A second item named "a" breaks items_name_key, so the create fails with a constraint error and
  // adds no row.
  CreateSpec dup = Item(core::UUID::New(), "a");
  auto r = CreateNode(Context::Background(), *logged_, dup);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConstraintError(r.error()));
}

// An empty batch sends nothing. A batch whose third item repeats the first name fails as a whole:
// the count of zero shows the two earlier inserts were not kept.
TEST_F(Graph, BatchCreateIsAllOrNothing) {
  std::vector<CreateSpec> none;
  ASSERT_TRUE(BatchCreate(Context::Background(), *logged_, none).has_value());
  EXPECT_TRUE(log_.Take().empty()) << "an empty batch touches nothing";

  std::vector<CreateSpec> bad = {Item(core::UUID::New(), "x"), Item(core::UUID::New(), "y"),
                                 Item(core::UUID::New(), "x")};
  auto r = BatchCreate(Context::Background(), *logged_, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConstraintError(r.error()));
  EXPECT_EQ(MustQuery("SELECT COUNT(*) FROM `items`").At(0, 0), Value(0));

  // With mixed ids, the first empty id gets 1, the explicit 7 is kept, and the next empty id gets
  // 8 because AUTOINCREMENT continues after the highest id used.
  std::vector<CreateSpec> cfgs = {
      {"configs", {"id", FieldType::kInt, Value()}, {{"user_id", FieldType::kText, Value("a")}}},
      {"configs", {"id", FieldType::kInt, Value(7)}, {{"user_id", FieldType::kText, Value("b")}}},
      {"configs", {"id", FieldType::kInt, Value()}, {{"user_id", FieldType::kText, Value("c")}}}};
  ASSERT_TRUE(BatchCreate(Context::Background(), *logged_, cfgs).has_value());
  EXPECT_EQ(cfgs[0].id.value, Value(1));
  EXPECT_EQ(cfgs[1].id.value, Value(7));
  EXPECT_EQ(cfgs[2].id.value, Value(8));
}

// Clear, set, add and append together become a single UPDATE. It is followed by a SELECT of the
// node's columns inside the same transaction, and the transaction is then committed.
TEST_F(Graph, UpdateOneWritesThenReadsBackInOneTransaction) {
  const core::UUID id = core::UUID::New();
  CreateSpec item = Item(id, "a");
  // The item is made through db_, so the log holds only the update's statements.
  ASSERT_TRUE(CreateNode(Context::Background(), *db_, item).has_value());

  UpdateSpec up{.node = ItemNode(id)};
  up.clear = {"gone_at"};
  up.set = {{"name", FieldType::kText, Value("b")}};
  up.add = {{"n", FieldType::kInt, Value(20)}};
  up.append = {{"days", {Value(3), Value(5)}}};
  auto rows = UpdateNode(Context::Background(), *logged_, up);
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  // The read-back holds name b, n 0+20=20, days [1] with 3 and 5 appended to give [1,3,5], and
  // gone_at cleared to NULL.
  EXPECT_EQ(rows->At(0, 1), Value("b"));
  EXPECT_EQ(rows->At(0, 2), Value(20));
  EXPECT_EQ(rows->At(0, 3).AsText().value(), "[1,3,5]");
  EXPECT_TRUE(rows->At(0, 4).IsNull());

  std::vector<std::string> log;
  for (const auto& l : log_.Take()) log.push_back(Strip(l));
  // Each appended value is bound twice: once for json_array, used when days is NULL or JSON null,
  // and once for json_insert otherwise. That is why the args read b 20 3 5 3 5 <id>.
  const std::vector<std::string> want = {"driver.Tx: started",
                                         "Tx.Exec: query=UPDATE `items` SET `gone_at` = NULL, "
                                         "`name` = ?, `n` = COALESCE(`n`, 0) + ?, `days` = "
                                         "CAST(CASE WHEN (`days` IS NULL OR json_type(CAST(`days` "
                                         "AS TEXT)) = 'null') THEN json_array(?, ?) ELSE "
                                         "json_insert(CAST(`days` AS TEXT), '$[#]', ?, '$[#]', ?) "
                                         "END AS BLOB) WHERE `id` = ? args=[b 20 3 5 3 5 " +
                                             id.String() + "]",
                                         "Tx.Query: query=SELECT `id`, `name`, `n`, `days`, "
                                         "`gone_at` FROM `items` WHERE `id` = ? args=[" +
                                             id.String() + "]",
                                         "Tx: committed"};
  EXPECT_EQ(log, want);

  // Appending to a NULL list makes the list of the appended values.
  MustExec("UPDATE `items` SET `days` = NULL");
  UpdateSpec again{.node = ItemNode(id)};
  again.append = {{"days", {Value(2)}}};
  // days is now SQL NULL, so the CASE takes the json_array branch and yields [2].
  auto r2 = UpdateNode(Context::Background(), *db_, again);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->At(0, 3).AsText().value(), "[2]");
}

TEST_F(Graph, UpdateOneOfAMissingRowIsNotFoundAndWritesNothing) {
  const core::UUID id = core::UUID::New();
  CreateSpec item = Item(id, "a");
  ASSERT_TRUE(CreateNode(Context::Background(), *db_, item).has_value());

  // A random id matches no row, so the update reports not found.
  UpdateSpec missing{.node = ItemNode(core::UUID::New())};
  missing.set = {{"name", FieldType::kText, Value("z")}};
  auto r = UpdateNode(Context::Background(), *db_, missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNotFound(r.error()));

  // With conditions that the row fails: the EXISTS check reports not found.
  UpdateSpec guarded{.node = ItemNode(id)};
  guarded.set = {{"name", FieldType::kText, Value("z")}};
  // The stored row has n = 0, so n = 99 fails and the UPDATE matches nothing. The EXISTS check
  // then confirms that no row meets the conditions, and the call reports not found.
  guarded.predicates = {FieldEQ("n", 99)};
  log_.Take();
  auto g = UpdateNode(Context::Background(), *logged_, guarded);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(IsNotFound(g.error()));
  const auto log = log_.Take();
  // There are four entries: the transaction start, the UPDATE, the EXISTS check and the rollback.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[1].find("UPDATE `items` SET `name` = ? WHERE `id` = ? AND `items`.`n` = ?"),
            std::string::npos)
      << log[1];
  EXPECT_NE(log[2].find("SELECT EXISTS (SELECT * FROM `items` WHERE `id` = ? AND `items`.`n` = ?)"),
            std::string::npos)
      << log[2];
  EXPECT_NE(log[3].find("rolled back"), std::string::npos);
  // The rollback left the stored name at "a".
  EXPECT_EQ(MustQuery("SELECT `name` FROM `items`").At(0, 0), Value("a"));

  // Nothing to write: no UPDATE, only the read-back.
  UpdateSpec empty{.node = ItemNode(id)};
  auto e = UpdateNode(Context::Background(), *logged_, empty);
  ASSERT_TRUE(e.has_value());
  const auto log2 = log_.Take();
  // There are three entries with the SELECT second, so no UPDATE was sent for a spec that changes
  // nothing.
  ASSERT_EQ(log2.size(), 3u);
  EXPECT_NE(log2[1].find("SELECT `id`"), std::string::npos);
}

// Bulk updates and deletes run as a single plain Exec outside a transaction and return the
// affected row count. Their conditions are qualified with the table name.
TEST_F(Graph, UpdateAndDeleteManyReturnCounts) {
  for (const char* name : {"a", "b", "c"}) {
    CreateSpec item = Item(core::UUID::New(), name);
    ASSERT_TRUE(CreateNode(Context::Background(), *db_, item).has_value());
  }
  UpdateSpec some{.node = NodeSpec{.table = "items"}};
  some.add = {{"n", FieldType::kInt, Value(1)}};
  some.predicates = {FieldIn("name", {Value("a"), Value("b")})};
  // name IN (a, b) matches two of the three rows.
  EXPECT_EQ(UpdateNodes(Context::Background(), *logged_, some).value(), 2);
  UpdateSpec all{.node = NodeSpec{.table = "items"}};
  all.add = {{"n", FieldType::kInt, Value(1)}};
  EXPECT_EQ(UpdateNodes(Context::Background(), *logged_, all).value(), 3);
  // A spec with nothing to set returns 0 without sending a statement.
  EXPECT_EQ(
      UpdateNodes(Context::Background(), *logged_, UpdateSpec{.node = NodeSpec{.table = "items"}})
          .value(),
      0);
  auto log = log_.Take();
  ASSERT_EQ(log.size(), 2u) << "nothing to write runs no statement";
  EXPECT_EQ(log[0],
            "driver.Exec: query=UPDATE `items` SET `n` = COALESCE(`n`, 0) + ? WHERE `items`.`name` "
            "IN (?, ?) args=[1 a b]");
  EXPECT_EQ(log[1], "driver.Exec: query=UPDATE `items` SET `n` = COALESCE(`n`, 0) + ? args=[1]");

  // After the two adds, a and b hold n = 2 and c holds n = 1, so n > 1 counts 2.
  QuerySpec count{.node = NodeSpec{.table = "items", .id = {"id", FieldType::kUUID, {}}}};
  count.predicate = FieldGT("n", 1);
  EXPECT_EQ(CountNodes(Context::Background(), *logged_, count).value(), 2);
  EXPECT_EQ(
      log_.Take()[0],
      "driver.Query: query=SELECT COUNT(`items`.`id`) FROM `items` WHERE `items`.`n` > ? args=[1]");

  DeleteSpec del{.node = NodeSpec{.table = "items"}, .predicates = {FieldEQ("name", "a")}};
  // One row is named "a", so one row is deleted.
  EXPECT_EQ(DeleteNodes(Context::Background(), *logged_, del).value(), 1);
  EXPECT_EQ(log_.Take()[0],
            "driver.Exec: query=DELETE FROM `items` WHERE `items`.`name` = ? args=[a]");
  // With no predicates, the remaining two rows are deleted.
  EXPECT_EQ(
      DeleteNodes(Context::Background(), *logged_, DeleteSpec{.node = NodeSpec{.table = "items"}})
          .value(),
      2);
  EXPECT_EQ(MustQuery("SELECT COUNT(*) FROM `items`").At(0, 0), Value(0));
}

TEST_F(Graph, QueryNodesQualifiesColumnsAndStopsOnRecordedErrors) {
  for (const char* name : {"a", "b"}) {
    CreateSpec item = Item(core::UUID::New(), name);
    ASSERT_TRUE(CreateNode(Context::Background(), *db_, item).has_value());
  }
  // Columns are listed as given and qualified with the table name in the SELECT.
  QuerySpec q{.node = NodeSpec{"items", {"id", "name"}, {"id", FieldType::kUUID, {}}}};
  // true renders DESC, so of the names a and b, b comes first.
  q.order = OrderByField("name", true);
  q.limit = 2;
  auto rows = QueryNodes(Context::Background(), *logged_, q);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->At(0, 1), Value("b"));
  EXPECT_EQ(log_.Take()[0],
            "driver.Query: query=SELECT `items`.`id`, `items`.`name` FROM `items` ORDER BY "
            "`items`.`name` DESC LIMIT 2 "
            "args=[]");

  // An order step that records an error on the selector makes QueryNodes return that error. No
  // statement is sent, even though the step goes on to add an ordering.
  q.order = [](Selector& s) {
    s.AddError(core::Error("ent: unknown column \"owner\" for table \"items\""));
    s.OrderDesc("owner");
  };
  auto bad = QueryNodes(Context::Background(), *logged_, q);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "ent: unknown column \"owner\" for table \"items\"");
  EXPECT_TRUE(log_.Take().empty()) << "no statement was sent";
}

// A node query's text is built once per shape and then reused: every time,
// the statement sent is the one its selector renders, with the arguments of
// this query's values.
TEST_F(Graph, NodeQueriesSendTheirSelectorsStatementEachTime) {
  const std::vector<std::string> all = {"id", "name", "n", "days", "gone_at"};
  // Only the field "nope" is refused, and it is refused with "unknown column".
  const FieldOrder::Check check = [](std::string_view, std::string_view field) {
    return field == "nope" ? std::optional(core::Error("unknown column")) : std::nullopt;
  };
  // The steps a query borrows, and the query of value `i`.
  struct Query {
    std::vector<SelectorFunc> predicates;
    std::vector<SelectorFunc> order;
    QuerySpec spec;
  };
  struct Case {
    const char* name;
    std::function<void(int, Query&)> make;
  };
  const Case cases[] = {
      {"equality and limit",
       [&](int i, Query& q) {
         // Only the bound value changes with i (100, 101, 102), so the text stays the same while
         // the args differ.
         q.spec = {.node = {"items", ColumnNames::Fixed(all), {"id", FieldType::kUUID, {}}},
                   .limit = 2,
                   .predicate = FieldEQ("name", Value(std::to_string(100 + i)))};
       }},
      {"every condition kind, ordering, distinct, offset",
       [&](int i, Query& q) {
         // As many names in the list as `i`: a text of its own each time.
         std::vector<Value> names;
         for (int k = 0; k < i; ++k) names.emplace_back(std::to_string(k));
         // A list of i names changes the number of placeholders, so each i has a statement shape
         // of its own.
         q.predicates = {FieldGT("n", Value(i)), FieldIn("name", names), FieldNotIn("name", {}),
                         FieldIsNull("gone_at"), FieldLTE("n", Value(i + 9))};
         q.order = {FieldOrder{{"name", "n"}, true, check}, OrderByField("id")};
         q.spec = {.node = {"items", {"id", "name"}, {"id", FieldType::kUUID, {}}},
                   .unique = true,
                   .offset = 3,
                   .predicate = EachOf(q.predicates),
                   .order = EachOf(q.order)};
       }},
      {"every column",
       [](int, Query& q) {
         // No columns and no id: the query selects every column.
         q.spec = {.node = {"items", {}, {}}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) {
      Query q;
      c.make(i, q);
      // The expected statement is rendered independently from the same spec each round, so a
      // reused text must still carry this round's args.
      const Statement want = QuerySelector(q.spec).Build();
      std::vector<StatementLog> sent;
      // A fresh logging driver per round captures exactly the statements of this one call.
      auto logged =
          DebugDriver(db_, StatementLogFunc([&](const StatementLog& l) { sent.push_back(l); }));
      ASSERT_TRUE(QueryNodes(Context::Background(), *logged, q.spec).has_value());
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].query, want.text);
      EXPECT_EQ(sent[0].args, want.args);
    }
  }
  // An ordering that its check refuses fails each time: no text is kept for it.
  for (int i = 0; i < 2; ++i) {
    // The check runs on every attempt, so the same failure comes back on the second try.
    const std::vector<SelectorFunc> order = {FieldOrder{{"nope"}, false, check}};
    const QuerySpec bad{.node = {"items", {"id"}, {}}, .order = EachOf(order)};
    auto r = QueryNodes(Context::Background(), *db_, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "unknown column");
  }
}

// Counts the rows handed over and keeps the second column.
struct Names final : RowReceiver {
  core::Result<void> Columns(const std::vector<std::string>& c) override {
    // This records the column names handed over before the rows.
    columns = c;
    return {};
  }
  core::Result<void> Row(std::span<Value> values) override {
    names.push_back(std::move(values[1]));
    return {};
  }
  std::vector<std::string> columns;
  std::vector<Value> names;
};

// QueryNodesEach sends the same text and args as QueryNodes, as the two equal log lines show. It
// then hands the column names over once and the rows in query order.
TEST_F(Graph, QueryNodesEachSendsTheStatementOfQueryNodes) {
  for (const char* name : {"a", "b", "c"}) {
    CreateSpec item = Item(core::UUID::New(), name);
    ASSERT_TRUE(CreateNode(Context::Background(), *db_, item).has_value());
  }
  QuerySpec q{.node = NodeSpec{"items", {"id", "name"}, {"id", FieldType::kUUID, {}}}};
  q.order = OrderByField("name", true);
  q.predicate = FieldNEQ("name", Value("a"));
  ASSERT_TRUE(QueryNodes(Context::Background(), *logged_, q).has_value());
  Names got;
  ASSERT_TRUE(QueryNodesEach(Context::Background(), *logged_, q, got).has_value());
  const auto log = log_.Take();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], log[1]);
  EXPECT_EQ(got.columns, (std::vector<std::string>{"id", "name"}));
  // name != "a" with a descending order leaves c, then b.
  EXPECT_EQ(got.names, (std::vector<Value>{Value("c"), Value("b")}));

  // An error recorded by the predicate stops the call before anything is sent.
  q.predicate = [](Selector& s) { s.AddError(core::Error("bad predicate")); };
  Names none;
  auto bad = QueryNodesEach(Context::Background(), *logged_, q, none);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "bad predicate");
  EXPECT_TRUE(log_.Take().empty()) << "no statement was sent";
}

}  // namespace
}  // namespace velkor::entsql
