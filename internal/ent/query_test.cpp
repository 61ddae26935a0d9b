/*
 * Tests the generated query builders of the ent client against a store fixture. Each test creates
 * rows through builders, often calls Clear() so the statement log holds only the reads under test,
 * then checks the returned records or errors together with the exact SQL text and bound arguments
 * from Log() or Statements(). The tests cover predicates and ordering, the
 * Only/First/Exist/Count/IDs rules, clone independence, field validation that fails before any
 * statement runs, scalar and aggregate reads, decoding every row into its own record, and
 * interceptor handling.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ent/client.hpp"
#include "internal/ent/test_util.hpp"

namespace velkor::ent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Full column list, in emitted order, that a schedules query selects when no Select narrows it; a
// change to the schedules schema must be mirrored here or every expected statement below stops
// matching.
constexpr char kScheduleColumns[] =
    "`schedules`.`id`, `schedules`.`name`, `schedules`.`app_id`, `schedules`.`app_title`, "
    "`schedules`.`operation`, `schedules`.`week_days`, `schedules`.`hour`, `schedules`.`minute`, "
    "`schedules`.`check_interval_minutes`, `schedules`.`enabled`, `schedules`.`creator`, "
    "`schedules`.`created_at`, `schedules`.`updated_at`";
// Full column list for mcp_tokens queries, used the same way as the schedules list.
constexpr char kTokenColumns[] =
    "`mcp_tokens`.`id`, `mcp_tokens`.`name`, `mcp_tokens`.`token_hash`, "
    "`mcp_tokens`.`token_prefix`, "
    "`mcp_tokens`.`user_id`, `mcp_tokens`.`user_role`, `mcp_tokens`.`created_at`, "
    "`mcp_tokens`.`last_used_at`, `mcp_tokens`.`revoked_at`";

class QueryTest : public testing::StoreTest {
 protected:
  // Builds the expected statement text: rest carries the table and any WHERE, ORDER BY or LIMIT
  // tail, so Select(kScheduleColumns, "`schedules`") is the plain unfiltered read.
  std::string Select(const std::string& cols, const std::string& rest) {
    return "SELECT " + cols + " FROM " + rest;
  }
  // Creates and saves one token for the given hash and user through TokenCreate, returning the
  // stored record so callers can use its ID.
  MCPToken MakeToken(const std::string& hash, const std::string& user) {
    return TokenCreate(hash, user).SaveX(ctx_);
  }
};

TEST_F(QueryTest, ReadsOfTheSystem) {
  auto a = MakeSchedule("a", "u1");
  auto b = MakeSchedule("b", "u2");
  auto c = MakeSchedule("c", "u1");
  // Disabling b leaves two of the three schedules enabled, which the Enabled(true) query below
  // counts.
  client_->Schedule.UpdateOneID(b.ID).SetEnabled(false).SaveX(ctx_);
  // Clearing here drops the insert and update statements, so the log holds exactly the four reads
  // that follow.
  Clear();

  // c was created last, so descending created_at puts c first and a last.
  auto all = client_->Schedule.Query().Order(Desc(schedule::FieldCreatedAt)).All(ctx_);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Name, "c");
  EXPECT_EQ((*all)[2].Name, "a");

  auto mine = client_->Schedule.Query()
                  .Where(schedule::Creator("u1"))
                  .Order(Desc(schedule::FieldCreatedAt))
                  .All(ctx_);
  ASSERT_TRUE(mine.has_value());
  ASSERT_EQ(mine->size(), 2u);
  // Of a and c, both owned by u1, c is newer and comes first.
  EXPECT_EQ((*mine)[0].ID, c.ID);

  auto enabled = client_->Schedule.Query().Where(schedule::Enabled(true)).All(ctx_);
  ASSERT_TRUE(enabled.has_value());
  EXPECT_EQ(enabled->size(), 2u);

  auto got = client_->Schedule.Get(ctx_, a.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "a");

  auto log = Log();
  // Three queries plus Get give exactly four statements, in call order.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].query,
            Select(kScheduleColumns, "`schedules` ORDER BY `schedules`.`created_at` DESC"));
  EXPECT_TRUE(log[0].args.empty());
  EXPECT_EQ(log[1].query, Select(kScheduleColumns,
                                 "`schedules` WHERE `schedules`.`creator` = ? ORDER BY "
                                 "`schedules`.`created_at` DESC"));
  EXPECT_THAT(log[1].args, ElementsAre(entsql::Value("u1")));
  EXPECT_EQ(log[2].query, Select(kScheduleColumns, "`schedules` WHERE `schedules`.`enabled` = ?"));
  EXPECT_THAT(log[2].args, ElementsAre(entsql::Value(true)));
  // Get reads by id with LIMIT 2 rather than 1, so the query can tell one match from several.
  EXPECT_EQ(log[3].query,
            Select(kScheduleColumns, "`schedules` WHERE `schedules`.`id` = ? LIMIT 2"));
  EXPECT_THAT(log[3].args, ElementsAre(entsql::Value(a.ID)));
}

TEST_F(QueryTest, TokenReads) {
  auto t1 = MakeToken("h1", "u");
  MakeToken("h2", "u");
  MakeToken("h3", "other");
  // Revoking t1 leaves h2 as the only active token of user u; h3 belongs to another user
  // throughout.
  client_->MCPToken.UpdateOneID(t1.ID).SetRevokedAt(core::Time::Now()).SaveX(ctx_);
  Clear();

  auto with = client_->MCPToken.Query()
                  .Where(mcptoken::UserID("u"))
                  .Order(Desc(mcptoken::FieldCreatedAt))
                  .All(ctx_);
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->size(), 2u);
  // A second Where added after Order is ANDed with the first predicate, and the statement still
  // places WHERE before ORDER BY.
  auto active = client_->MCPToken.Query()
                    .Where(mcptoken::UserID("u"))
                    .Order(Desc(mcptoken::FieldCreatedAt))
                    .Where(mcptoken::RevokedAtIsNil())
                    .All(ctx_);
  ASSERT_TRUE(active.has_value());
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].TokenHash, "h2");
  // Predicates passed to one Where are joined with AND.
  auto by_hash = client_->MCPToken.Query()
                     .Where(mcptoken::TokenHash("h2"), mcptoken::RevokedAtIsNil())
                     .Only(ctx_);
  ASSERT_TRUE(by_hash.has_value());
  auto revoked = client_->MCPToken.Query()
                     .Where(mcptoken::TokenHash("h1"), mcptoken::RevokedAtIsNil())
                     .Only(ctx_);
  // h1 exists but is revoked, so the IS NULL filter makes Only report not found rather than return
  // the row.
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().Message(), "ent: mcp_token not found");
  // Get with a fresh random UUID reports the same not-found message as a filtered Only.
  auto missing = client_->MCPToken.Get(ctx_, core::UUID::New());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "ent: mcp_token not found");

  auto log = Log();
  // Only the first three statements' text is checked, so the count is just a lower bound.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0].query, Select(kTokenColumns,
                                 "`mcp_tokens` WHERE `mcp_tokens`.`user_id` = ? ORDER BY "
                                 "`mcp_tokens`.`created_at` DESC"));
  EXPECT_EQ(log[1].query, Select(kTokenColumns,
                                 "`mcp_tokens` WHERE `mcp_tokens`.`user_id` = ? AND "
                                 "`mcp_tokens`.`revoked_at` IS NULL ORDER BY "
                                 "`mcp_tokens`.`created_at` DESC"));
  EXPECT_EQ(log[2].query, Select(kTokenColumns,
                                 "`mcp_tokens` WHERE `mcp_tokens`.`token_hash` = ? AND "
                                 "`mcp_tokens`.`revoked_at` IS NULL LIMIT 2"));
}

TEST_F(QueryTest, OnlyFirstExistCount) {
  // On an empty table Only fails with not found.
  auto only0 = client_->Schedule.Query().Only(ctx_);
  ASSERT_FALSE(only0.has_value());
  EXPECT_EQ(only0.error().Message(), "ent: schedule not found");
  // Exist reports false and FirstX yields an empty optional without throwing, while OnlyX throws
  // StoreException for the same empty result.
  EXPECT_FALSE(*client_->Schedule.Query().Exist(ctx_));
  EXPECT_FALSE(client_->Schedule.Query().FirstX(ctx_).has_value());
  EXPECT_THROW(client_->Schedule.Query().OnlyX(ctx_), StoreException);

  auto a = MakeSchedule("a");
  auto only1 = client_->Schedule.Query().Only(ctx_);
  ASSERT_TRUE(only1.has_value());
  EXPECT_EQ(only1->ID, a.ID);
  EXPECT_TRUE(*client_->Schedule.Query().Exist(ctx_));
  // OnlyID returns the ID of the sole row.
  EXPECT_EQ(*client_->Schedule.Query().OnlyID(ctx_), a.ID);

  MakeSchedule("b");
  auto only2 = client_->Schedule.Query().Only(ctx_);
  ASSERT_FALSE(only2.has_value());
  // With two rows Only fails as not singular, an error that IsNotSingular accepts and IsNotFound
  // rejects.
  EXPECT_EQ(only2.error().Message(), "ent: schedule not singular");
  EXPECT_TRUE(IsNotSingular(only2.error()));
  EXPECT_FALSE(IsNotFound(only2.error()));
  auto first = client_->Schedule.Query().Order(Asc(schedule::FieldName)).First(ctx_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Name, "a");

  // Cleared so Statements().back() reflects each count query just issued.
  Clear();
  EXPECT_EQ(*client_->Schedule.Query().Count(ctx_), 2);
  EXPECT_EQ(Statements().back(), "SELECT COUNT(`schedules`.`id`) FROM `schedules`");
  // Select plus Unique(true) turns the count into COUNT(DISTINCT creator); both rows share one
  // creator, hence 1.
  EXPECT_EQ(*client_->Schedule.Query().Select(schedule::FieldCreator).Unique(true).Count(ctx_), 1);
  EXPECT_EQ(Statements().back(), "SELECT COUNT(DISTINCT `schedules`.`creator`) FROM `schedules`");
  auto ids = client_->Schedule.Query().IDs(ctx_);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->size(), 2u);
  // IDs reads only the id column.
  EXPECT_EQ(Statements().back(), "SELECT `schedules`.`id` FROM `schedules`");
}

TEST_F(QueryTest, NotifyConfigOnly) {
  // Before any config exists, Only reports not found using the entity's singular name.
  auto none = client_->NotifyConfig.Query().Where(notifyconfig::UserID("u")).Only(ctx_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "ent: notify_config not found");
  client_->NotifyConfig.Create().SetUserID("u").SetSendKey("k").SaveX(ctx_);
  Clear();
  auto one = client_->NotifyConfig.Query().Where(notifyconfig::UserID("u")).Only(ctx_);
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_EQ(one->SendKey, "k");
  // Only appends LIMIT 2, the same way Get does.
  EXPECT_EQ(
      Statements().back(),
      "SELECT `notify_configs`.`id`, `notify_configs`.`user_id`, `notify_configs`.`send_key`, "
      "`notify_configs`.`enabled`, `notify_configs`.`on_success`, `notify_configs`.`on_failure` "
      "FROM `notify_configs` WHERE `notify_configs`.`user_id` = ? LIMIT 2");
}

TEST_F(QueryTest, CloneIsIndependent) {
  MakeSchedule("a", "u1");
  MakeSchedule("b", "u2");
  auto q = client_->Schedule.Query().Where(schedule::Creator("u1"));
  // Clone copies the predicates, so adding Name("b") to c leaves q alone: q still matches a, while
  // c needs creator u1 and name b, which no row has.
  auto c = q.Clone().Where(schedule::Name("b"));
  EXPECT_EQ(q.AllX(ctx_).size(), 1u);
  EXPECT_EQ(c.AllX(ctx_).size(), 0u);
}

TEST_F(QueryTest, UnknownFieldsFailBeforeAnyStatement) {
  MakeSchedule("a");
  Clear();
  auto q = client_->Schedule.Query();
  // Select records the unknown field on q itself, since the later All and Count on q fail with the
  // same error.
  auto sel = q.Select("owner");
  auto s = sel.Strings(ctx_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "ent: invalid field \"owner\" for query");
  // The error chain carries a validation kind whose detail is the rejected field name.
  EXPECT_EQ(s.error().Find(core::ErrorKind::kValidation)->Detail(), "owner");
  auto all = q.All(ctx_);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().Message(), "ent: invalid field \"owner\" for query");
  EXPECT_FALSE(q.Count(ctx_).has_value());
  // Validation fails before SQL is issued, so nothing reaches the statement log.
  EXPECT_TRUE(Statements().empty());

  // An unknown order column is rejected with a different message that names the table, again
  // before any statement.
  auto ordered = client_->Schedule.Query().Order(Desc("owner")).All(ctx_);
  ASSERT_FALSE(ordered.has_value());
  EXPECT_EQ(ordered.error().Message(), "ent: unknown column \"owner\" for table \"schedules\"");
  EXPECT_TRUE(Statements().empty());
}

TEST_F(QueryTest, SelectAndScalars) {
  MakeSchedule("a");
  MakeSchedule("b");
  auto names = client_->Schedule.Query()
                   .Order(Asc(schedule::FieldName))
                   .Select(schedule::FieldName)
                   .Strings(ctx_);
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  EXPECT_THAT(*names, ElementsAre("a", "b"));
  // String needs exactly one result; zero matches give not found.
  auto one = client_->Schedule.Query()
                 .Where(schedule::Name("zz"))
                 .Select(schedule::FieldName)
                 .String(ctx_);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().Message(), "ent: schedule not found");
  // Two rows give an error that states the result count.
  auto two = client_->Schedule.Query().Select(schedule::FieldName).String(ctx_);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Message(), "ent: Strings returned 2 results when one was expected");
  Clear();
  // Strings over two selected fields is rejected before any statement runs.
  auto many =
      client_->Schedule.Query().Select(schedule::FieldName, schedule::FieldAppID).Strings(ctx_);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().Message(),
            "ent: Strings is not achievable when selecting more than 1 field");
  EXPECT_TRUE(Statements().empty());

  // Select of one column, then All: records with id and that column only.
  auto partial = client_->Schedule.Query().Select(schedule::FieldName).All(ctx_);
  ASSERT_TRUE(partial.has_value()) << partial.error().Message();
  // All after a one-column Select reads id plus that column, leaving other fields at defaults,
  // e.g. an empty AppID.
  EXPECT_EQ(Statements().back(), "SELECT `schedules`.`id`, `schedules`.`name` FROM `schedules`");
  ASSERT_EQ(partial->size(), 2u);
  EXPECT_FALSE((*partial)[0].ID.IsNil());
  EXPECT_EQ((*partial)[0].AppID, "");

  // Sum over check_interval_minutes of the two rows comes to 10.
  auto sum = client_->Schedule.Query()
                 .Aggregate(Sum(std::string(schedule::FieldCheckIntervalMinutes)))
                 .Int(ctx_);
  ASSERT_TRUE(sum.has_value()) << sum.error().Message();
  EXPECT_EQ(*sum, 10);

  // Offset without Limit still emits a LIMIT of 2147483647 so that OFFSET can follow; with two
  // rows, offset 5 returns no names.
  auto off = client_->Schedule.Query().Offset(5).Select(schedule::FieldName).Strings(ctx_);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(Statements().back(),
            "SELECT `schedules`.`name` FROM `schedules` LIMIT 2147483647 OFFSET 5");
  // Limit(0) on a Select read returns no rows, yet the same Limit(0) before AllX returns both
  // rows.
  auto zero = client_->Schedule.Query().Limit(0).Select(schedule::FieldName).Strings(ctx_);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->empty());
  EXPECT_EQ(client_->Schedule.Query().Limit(0).AllX(ctx_).size(), 2u);

  std::vector<Schedule> groups;
  // Grouping by creator with Count aliased as total scans into Schedule records; both rows share
  // creator u1, so one group holds 2.
  auto g = client_->Schedule.Query()
               .GroupBy(schedule::FieldCreator)
               .Aggregate(As(Count(), "total"))
               .Scan(ctx_, groups);
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].Creator, "u1");
  auto total = groups[0].Value("total");
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total->AsInt(), 2);
  // Value on a name that was not selected fails instead of returning a default.
  auto absent = groups[0].Value("owner");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(), "owner value was not selected");
}

// Rows are read one at a time into one reused buffer: every record must
// still carry its own row, whatever the rows before it held.
TEST_F(QueryTest, AllReadsEveryRowIntoItsOwnRecord) {
  // Rows mix long, empty and missing values so leftovers from an earlier, longer row would show up
  // in a later record.
  struct Row {
    std::string name;
    std::string title;
    std::optional<Ints> days;
  };
  // Row a's 80-character title comes right before row b's empty title, and b's empty day list
  // precedes c's missing one.
  const Row rows[] = {
      {"a", std::string(80, 't'), Ints{1, 2, 3, 4, 5}},
      {"b" + std::string(40, 'x'), "", Ints{}},
      {"c", "short", std::nullopt},
      {"d", std::string(20, 'u'), Ints{6}},
  };
  for (const auto& r : rows) {
    auto b = client_->Schedule.Create().SetName(r.name).SetAppID("app").SetCreator("u1");
    b.SetAppTitle(r.title);
    // Row c gets no week days; the raw update then stores the text 'null', which must read back as
    // an absent list.
    if (r.days) b.SetWeekDays(*r.days);
    ASSERT_TRUE(b.Save(ctx_).has_value());
  }
  RawExec("UPDATE schedules SET week_days = 'null' WHERE name = 'c'");
  auto all = client_->Schedule.Query().Order(Asc(schedule::FieldName)).All(ctx_);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Schedule& s = (*all)[i];
    EXPECT_EQ(s.Name, rows[i].name);
    EXPECT_EQ(s.AppTitle, rows[i].title);
    EXPECT_EQ(s.WeekDays, rows[i].days);
    // Get reads the row on its own, so equal String() output shows the bulk read decoded it the
    // same way.
    auto one = client_->Schedule.Get(ctx_, s.ID);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->String(), s.String());
  }
  // Inside a transaction the rows come the same way.
  auto tx = client_->Tx(ctx_);
  ASSERT_TRUE(tx.has_value());
  auto in_tx = (*tx)->Schedule.Query().Order(Asc(schedule::FieldName)).All(ctx_);
  ASSERT_TRUE(in_tx.has_value()) << in_tx.error().Message();
  ASSERT_EQ(in_tx->size(), all->size());
  for (std::size_t i = 0; i < all->size(); ++i) {
    EXPECT_EQ((*in_tx)[i].String(), (*all)[i].String());
  }
  // Commit ends the transaction and must succeed.
  ASSERT_TRUE((*tx)->Commit().has_value());
}

TEST_F(QueryTest, OnlyStampsItsOwnName) {
  std::string seen;
  // The interceptor records the op name from each call's query context before passing the query
  // on.
  client_->Schedule.Intercept(entsql::InterceptFunc([&](entsql::Querier next) {
    return entsql::Querier([&, next](const core::Context& c, entsql::QueryBase& q) {
      if (auto* qc = internal::QueryContextFrom(c)) seen = qc->op;
      return next.Query(c, q);
    });
  }));
  MakeSchedule("a");
  ASSERT_TRUE(client_->Schedule.Query().Only(ctx_).has_value());
  // Only stamps its own op name on the context.
  EXPECT_EQ(seen, "Only");
  ASSERT_TRUE(client_->Schedule.Query().All(ctx_).has_value());
  // A later All shows "All", so no name carries over from the earlier Only.
  EXPECT_EQ(seen, "All");
}

TEST_F(QueryTest, InterceptorTypeMismatch) {
  // This interceptor ignores next and returns an int64, so All must reject the result type instead
  // of using it.
  client_->Schedule.Intercept(entsql::InterceptFunc([](entsql::Querier) {
    return entsql::Querier([](const core::Context&, entsql::QueryBase&) -> core::Result<std::any> {
      return std::any(std::int64_t{7});
    });
  }));
  auto all = client_->Schedule.Query().All(ctx_);
  ASSERT_FALSE(all.has_value());
  EXPECT_THAT(all.error().Message(),
              HasSubstr("unexpected type int returned from *ent.ScheduleQuery. expected type: "));
  // Installing an empty interceptor pointer makes every query fail with the
  // uninitialized-interceptor error.
  client_->Schedule.Intercept(InterceptorPtr());
  auto unset = client_->Schedule.Query().All(ctx_);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Message(),
            "ent: uninitialized interceptor (forgotten import ent/runtime?)");
}

}  // namespace
}  // namespace velkor::ent
