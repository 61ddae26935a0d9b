/*
 * Exercises the store client through the StoreTest fixture's client_ and ctx_. It covers opening
 * by driver name, hooks per record type and client-wide, query interceptors, Mutate dispatch on a
 * pending change, bulk creation, transactions with commit and rollback middleware, debug logging
 * and concurrent use. Hooks here are recorders that append a name to a trace vector and then call
 * the next mutator, so each test reads the call order from the trace. The Kinds table lets one
 * loop run the same checks over all three record types.
 */
#include "internal/ent/client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "internal/ent/test_util.hpp"

namespace velkor::ent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Kinds() builds a fresh table on each call, so tests can loop over every record type with the
// same checks.
class ClientTest : public testing::StoreTest {
 protected:
  // One record type: storing a row of it, counting its rows, and a pending
  // change that deletes every row of it.
  struct RecordKind {
    const char* name;
    // Saves one row of the type and reports only whether the save succeeded.
    std::function<bool()> create;
    std::function<std::int64_t()> count;
    // Builds a delete with no predicate, bound to the client's configuration, so it removes every
    // row of the type.
    std::function<std::unique_ptr<Mutation>()> delete_all;
  };
  // Each lambda captures this, so the returned table must not outlive the fixture.
  std::vector<RecordKind> Kinds() {
    return {
        {"MCPToken", [this] { return TokenCreate().Save(ctx_).has_value(); },
         [this] { return *client_->MCPToken.Query().Count(ctx_); },
         [this] { return std::make_unique<MCPTokenMutation>(client_->config(), Op::kDelete); }},
        {"NotifyConfig",
         [this] { return client_->NotifyConfig.Create().SetUserID("u").Save(ctx_).has_value(); },
         [this] { return *client_->NotifyConfig.Query().Count(ctx_); },
         [this] { return std::make_unique<NotifyConfigMutation>(client_->config(), Op::kDelete); }},
        {"Schedule", [this] { return NewSchedule().Save(ctx_).has_value(); },
         [this] { return *client_->Schedule.Query().Count(ctx_); },
         [this] { return std::make_unique<ScheduleMutation>(client_->config(), Op::kDelete); }},
    };
  }
};

// Appends name to trace and then calls the next mutator. With A then B registered, the trace reads
// A, B. trace is held by reference and must outlive every save that passes through the hook.
Hook Recorder(std::vector<std::string>& trace, std::string name) {
  return [&trace, name](Mutator next) {
    return Mutator([&trace, name, next](const core::Context& ctx, entsql::Mutation& m) {
      trace.push_back(name);
      return next.Mutate(ctx, m);
    });
  };
}

// Committer and rollbacker middleware that notes its name and hands on.
CommitHook TxRecorder(std::vector<std::string>& trace, std::string name) {
  // Same shape as Recorder for commit and rollback middleware: the name is recorded before next
  // runs, so the outermost hook appears first.
  return [&trace, name](Committer next) {
    return Committer([&trace, name, next](const core::Context& c, Tx& t) {
      trace.push_back(name);
      return next(c, t);
    });
  };
}

// Both sqlite and mysql are refused, and the message quotes the driver name.
TEST(OpenTest, Drivers) {
  auto bad = Open("sqlite", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported driver: \"sqlite\"");
  EXPECT_FALSE(Open("mysql", "x").has_value());
}

TEST_F(ClientTest, HooksRunInOrderAndAreSnapshotted) {
  std::vector<std::string> trace;
  // This builder is made before Use, so its save goes through no hook and trace stays empty; hooks
  // are taken when a builder is made, not when it saves.
  auto before = NewSchedule();
  client_->Schedule.Use(Recorder(trace, "A"), Recorder(trace, "B"));
  ASSERT_TRUE(before.Save(ctx_).has_value());
  EXPECT_TRUE(trace.empty());
  auto after = NewSchedule().Save(ctx_);
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  // Hooks run in registration order: A wraps B.
  EXPECT_THAT(trace, ElementsAre("A", "B"));
  // Other record types are not reached; the client-wide Use reaches all.
  trace.clear();
  ASSERT_TRUE(client_->NotifyConfig.Create().SetUserID("x").Save(ctx_).has_value());
  EXPECT_TRUE(trace.empty());
}

// Querier middleware that notes its name and hands on.
InterceptorPtr QueryRecorder(std::vector<std::string>& trace, std::string name) {
  // Interceptor counterpart of Recorder: records name on each query and then passes the query on.
  return entsql::InterceptFunc([&trace, name](entsql::Querier next) {
    return entsql::Querier([&trace, name, next](const core::Context& c, entsql::QueryBase& q) {
      trace.push_back(name);
      return next.Query(c, q);
    });
  });
}

TEST_F(ClientTest, ClientWideHooksAndInterceptorsReachEveryRecordType) {
  std::vector<std::string> trace;
  // Registered on the client itself rather than on a per-type client, so every record type's saves
  // and queries pass through them.
  client_->Use(Recorder(trace, "A"), Recorder(trace, "B"));
  client_->Intercept(QueryRecorder(trace, "Q"));
  for (const auto& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    trace.clear();
    ASSERT_TRUE(kind.create());
    EXPECT_THAT(trace, ElementsAre("A", "B"));
    trace.clear();
    EXPECT_EQ(kind.count(), 1);
    // A count is a query, not a save, so only the interceptor records and the hooks stay silent.
    EXPECT_THAT(trace, ElementsAre("Q"));
  }
}

TEST_F(ClientTest, MutateRunsOnTheClientOfTheChangesRecordType) {
  const auto kinds = Kinds();
  // Stores one row of each type first, so each delete below has exactly one row to remove.
  for (const auto& kind : kinds) ASSERT_TRUE(kind.create()) << kind.name;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].name);
    auto m = kinds[i].delete_all();
    // Mutate picks the per-type client from the change's own type and answers the deleted-row
    // count as an int64 inside a std::any.
    auto n = client_->Mutate(ctx_, *m);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(std::any_cast<std::int64_t>(*n), 1);
    // Only this type's rows went.
    for (std::size_t j = 0; j < kinds.size(); ++j) {
      // After delete i, types 0..i are empty and later ones keep their row. For i = 0, MCPToken
      // has 0 rows while NotifyConfig and Schedule still have 1.
      EXPECT_EQ(kinds[j].count(), j <= i ? 0 : 1) << kinds[j].name;
    }
  }
}

TEST_F(ClientTest, BulkRunsEveryBuildersHooksBeforeOneInsert) {
  std::vector<std::string> trace;
  client_->Schedule.Use(Recorder(trace, "H"));
  std::vector<ScheduleCreate> builders;
  // Both builders are made after Use, so each carries hook H.
  builders.push_back(NewSchedule("a"));
  builders.push_back(NewSchedule("b"));
  Clear();
  auto r = client_->Schedule.CreateBulk(std::move(builders)).Save(ctx_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The hook runs once per builder before the single insert, and results keep input order.
  EXPECT_THAT(trace, ElementsAre("H", "H"));
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].Name, "b");
  EXPECT_EQ(*client_->Schedule.Query().Count(ctx_), 2);
}

TEST_F(ClientTest, HookMayHandOnAChangedCopy) {
  client_->Schedule.Use([](Mutator next) {
    return Mutator([next](const core::Context& ctx, entsql::Mutation& m) {
      // Copies the change into a local object; the copy, not the builder's own change, goes down
      // the chain.
      auto copy = dynamic_cast<ScheduleMutation&>(m);
      copy.SetName("from hook");
      return next.Mutate(ctx, copy);
    });
  });
  auto s = NewSchedule().Save(ctx_);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // The returned record and the stored row both show the copy's name, so the save uses whatever
  // change reaches the end of the chain.
  EXPECT_EQ(s->Name, "from hook");
  EXPECT_EQ(client_->Schedule.GetX(ctx_, s->ID).Name, "from hook");
}

TEST_F(ClientTest, UnsetHookAndWrongResult) {
  // A default-constructed Hook is empty; saving through it fails with a fixed message and stores
  // nothing.
  client_->Schedule.Use(Hook());
  auto r = NewSchedule().Save(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "ent: uninitialized hook (forgotten import ent/runtime?)");
  EXPECT_EQ(*client_->Schedule.Query().Count(ctx_), 0);

  client_->MCPToken.Use([](Mutator) {
    // Skips next and answers a plain int64 instead of a record, so Save cannot turn the result
    // into a record and fails naming the type it got.
    return Mutator([](const core::Context&, entsql::Mutation&) -> core::Result<std::any> {
      return std::any(std::int64_t{1});
    });
  });
  auto t = TokenCreate().Save(ctx_);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "unexpected node type int returned from *ent.MCPTokenMutation");
}

TEST_F(ClientTest, MutateDispatchesByKind) {
  auto s = MakeSchedule("n");
  ScheduleMutation del(client_->config(), Op::kDeleteOne);
  del.Where(schedule::ID(core::UUID::New()));
  // A delete-one through Mutate that matches no row succeeds with 0 rather than failing.
  auto none = client_->Mutate(ctx_, del);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(std::any_cast<std::int64_t>(*none), 0);
  ScheduleMutation del2(client_->config(), Op::kDeleteOne);
  del2.Where(schedule::ID(s.ID));
  EXPECT_EQ(std::any_cast<std::int64_t>(*client_->Mutate(ctx_, del2)), 1);

  // 64 is not one of the five kinds, so OpName falls back to the numeric form Op(64) in the
  // message.
  ScheduleMutation bad(client_->config(), static_cast<Op>(64));
  EXPECT_EQ(client_->Mutate(ctx_, bad).error().Message(),
            "ent: unknown Schedule mutation op: \"Op(64)\"");
}

TEST_F(ClientTest, TransactionsCommitAndRollBack) {
  auto tx = client_->Tx(ctx_);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  // A transaction's client refuses to open a nested transaction.
  auto inner = (*tx)->Client().Tx(ctx_);
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().Message(), "ent: cannot start a transaction within a transaction");

  std::vector<std::string> trace;
  (*tx)->OnCommit(TxRecorder(trace, "A"));
  (*tx)->OnCommit(TxRecorder(trace, "B"));
  // Built on the transaction's Schedule client, so the row stays inside the transaction until
  // Commit.
  auto s = NewSchedule((*tx)->Schedule, "in tx").Save(ctx_);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // An update-one inside the transaction runs on it (its own commit is a no-op).
  ASSERT_TRUE((*tx)->Schedule.UpdateOneID(s->ID).SetEnabled(false).Save(ctx_).has_value());
  EXPECT_EQ(*client_->Schedule.Query().Count(ctx_), 0) << "not visible before commit";
  ASSERT_TRUE((*tx)->Commit().has_value());
  // Commit runs the commit hooks in registration order, A outermost.
  EXPECT_THAT(trace, ElementsAre("A", "B"));
  EXPECT_EQ(*client_->Schedule.Query().Count(ctx_), 1);
  EXPECT_FALSE(client_->Schedule.GetX(ctx_, s->ID).Enabled);

  // Unwrap moves a record off its transaction.
  Schedule rec = *s;
  // A record read through the plain client has no transaction to leave, so Unwrap throws
  // std::logic_error.
  EXPECT_THROW(Schedule(client_->Schedule.GetX(ctx_, s->ID)).Unwrap(), std::logic_error);
  // The record made in the now committed transaction can be unwrapped, and its Update then saves
  // through the client.
  rec.Unwrap();
  EXPECT_EQ(rec.Update().SetName("after").SaveX(ctx_).Name, "after");

  auto tx2 = client_->Tx(ctx_);
  ASSERT_TRUE(tx2.has_value());
  ASSERT_TRUE(NewSchedule((*tx2)->Schedule, "gone").Save(ctx_).has_value());
  // A change built on the transaction's configuration reports that transaction through Tx().
  ScheduleMutation m((*tx2)->config(), Op::kCreate);
  EXPECT_TRUE(m.Tx().has_value());
  ASSERT_TRUE((*tx2)->Rollback().has_value());
  // Rollback discards the row named gone; the one committed earlier remains, so the count stays 1.
  EXPECT_EQ(*client_->Schedule.Query().Count(ctx_), 1);
}

TEST_F(ClientTest, CommitHookMayRefuse) {
  auto tx = client_->Tx(ctx_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(NewSchedule((*tx)->Schedule).Save(ctx_).has_value());
  (*tx)->OnCommit([](Committer) {
    return Committer(
        [](const core::Context&, Tx&) -> core::Result<void> { return core::Fail("no"); });
  });
  EXPECT_EQ((*tx)->Commit().error().Message(), "no");
  // After a refused commit the transaction can still be rolled back, and the row made in it is
  // discarded.
  ASSERT_TRUE((*tx)->Rollback().has_value());
  EXPECT_EQ(*client_->Schedule.Query().Count(ctx_), 0);
}

TEST_F(ClientTest, RollbackRunsItsOwnHooksFirstRegisteredOutermost) {
  auto tx = client_->Tx(ctx_);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  std::vector<std::string> trace;
  (*tx)->OnRollback(TxRecorder(trace, "A"));
  (*tx)->OnRollback(TxRecorder(trace, "B"));
  (*tx)->OnCommit(TxRecorder(trace, "commit"));
  ASSERT_TRUE(NewSchedule((*tx)->Schedule).Save(ctx_).has_value());
  ASSERT_TRUE((*tx)->Rollback().has_value());
  // Only the rollback hooks run, in registration order; the commit hook is never reached.
  EXPECT_THAT(trace, ElementsAre("A", "B"));
  EXPECT_EQ(*client_->Schedule.Query().Count(ctx_), 0);
}

TEST_F(ClientTest, DebugLogsStatements) {
  std::vector<std::string> lines;
  // A log function is set but the debug flag is not, so c itself writes nothing.
  Client c = NewClient({Driver(raw_), ent::Log([&](const std::string& l) { lines.push_back(l); })});
  // Debug() gives a client whose statements go to the log function; c stays silent, as the second
  // count checks.
  Client d = c.Debug();
  ASSERT_TRUE(d.Schedule.Query().Count(ctx_).has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("driver.Query: query=SELECT COUNT("));
  ASSERT_TRUE(c.Schedule.Query().Count(ctx_).has_value());
  EXPECT_EQ(lines.size(), 1u);
  // A client that already logs is its own debug client: one line a statement.
  Client debugging = NewClient(
      {Driver(raw_), ent::Debug(), ent::Log([&](const std::string& l) { lines.push_back(l); })});
  lines.clear();
  // Debug() on a client that already has the debug flag set adds no second logger, so one count
  // still gives one line.
  ASSERT_TRUE(debugging.Debug().Schedule.Query().Count(ctx_).has_value());
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ClientTest, SharedByConcurrentTasks) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // 8 threads each create 10 rows, then disable each row and read it back, all through the one
  // shared client.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto s = client_->Schedule.Create()
                     .SetName("n")
                     .SetAppID("a")
                     .SetCreator(fmt::format("u{}", t))
                     .Save(ctx_);
        if (!s) {
          ++failures;
          continue;
        }
        if (!client_->Schedule.UpdateOneID(s->ID).SetEnabled(false).Save(ctx_)) ++failures;
        if (!client_->Schedule.Get(ctx_, s->ID)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 × 10 = 80 rows, all disabled, with no failed step.
  EXPECT_EQ(*client_->Schedule.Query().Where(schedule::Enabled(false)).Count(ctx_), 80);
}

}  // namespace
}  // namespace velkor::ent
