/*
 * Tests the shared pending-change core through the Schedule, NotifyConfig and MCPToken mutations.
 * It covers how set, add, append, clear and reset interact on one column, the name-based generic
 * interface and its error texts, and the old-value loader, which reads once, refuses after a save
 * when id-based, and answers from the record otherwise. It also covers IDs, Tx and Client. The
 * fixture's Clear and Statements are used to assert that a read ran once or not at all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/ent/client.hpp"
#include "internal/ent/test_util.hpp"

namespace velkor::ent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class MutationTest : public testing::StoreTest {
 protected:
  // A create by default, so old-value reads and IDs are refused.
  ScheduleMutation Fresh(Op op = Op::kCreate) { return ScheduleMutation(client_->config(), op); }
};

TEST_F(MutationTest, AdditionsAndAppends) {
  auto m = Fresh();
  // SetValue resets the column's additions, so this earlier AddHour(2) is dropped and AddedHour is
  // empty.
  m.AddHour(2);
  m.SetHour(7);
  EXPECT_EQ(m.AddedHour(), std::nullopt);
  EXPECT_EQ(m.Hour(), 7);
  // Additions after a set accumulate through value_or(0): 2 then 3 gives 5, while the set value 7
  // stays.
  m.AddHour(2);
  m.AddHour(3);
  EXPECT_EQ(m.AddedHour(), 5);
  EXPECT_EQ(m.Hour(), 7);
  // ResetColumn drops the value, additions, appends and clear flag together.
  m.ResetHour();
  EXPECT_EQ(m.Hour(), std::nullopt);
  EXPECT_EQ(m.AddedHour(), std::nullopt);

  // Appends follow the same rule: SetWeekDays discards the {5}, and later appends concatenate in
  // call order to {1, 2, 3}.
  m.AppendWeekDays({5});
  m.SetWeekDays({1, 2});
  EXPECT_EQ(m.AppendedWeekDays(), std::nullopt);
  m.ResetWeekDays();
  m.AppendWeekDays({1});
  m.AppendWeekDays({2, 3});
  EXPECT_EQ(m.AppendedWeekDays(), (Ints{1, 2, 3}));
  // Fields lists only held values; appends alone do not count.
  EXPECT_THAT(m.Fields(), IsEmpty());
}

TEST_F(MutationTest, GenericFields) {
  auto m = Fresh();
  EXPECT_THAT(m.Fields(), IsEmpty());
  m.SetCreator("u");
  m.SetName("n");
  // Names walks columns in table order, skipping the id, so name comes before creator whatever the
  // order of the calls.
  EXPECT_THAT(m.Fields(), ElementsAre("name", "creator"));
  // An unset known column gives its zero value and false.
  auto [hour, held] = m.Field("hour");
  EXPECT_FALSE(held);
  EXPECT_EQ(std::get<std::int64_t>(hour), 0);
  // An unknown name gives monostate and false.
  auto [none, any] = m.Field("owner");
  EXPECT_FALSE(any);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none));

  // SetField checks the value against the column's schema type; a rejected value leaves nothing
  // held.
  auto bad = m.SetField("operation", std::string("pause"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unexpected type string for field operation");
  EXPECT_EQ(m.Operation(), std::nullopt);
  ASSERT_TRUE(m.SetField("operation", schedule::OperationPause).has_value());
  EXPECT_EQ(m.Operation(), schedule::OperationPause);
  EXPECT_EQ(m.SetField("owner", std::string()).error().Message(), "unknown Schedule field owner");

  m.AddHour(3);
  // SetField goes through SetValue, so the pending addition of 3 is dropped.
  ASSERT_TRUE(m.SetField("hour", std::int64_t{4}).has_value());
  EXPECT_EQ(m.AddedHour(), std::nullopt);
  // AddField checks the column first (an int column) and then the value (an int64), each with its
  // own text.
  EXPECT_EQ(m.AddField("hour", std::string("x")).error().Message(),
            "unexpected type string for field hour");
  EXPECT_EQ(m.AddField("name", std::int64_t{1}).error().Message(),
            "unknown Schedule numeric field name");
  ASSERT_TRUE(m.AddField("minute", std::int64_t{1}).has_value());
  EXPECT_THAT(m.AddedFields(), ElementsAre("minute"));
  // ClearField accepts only optional columns.
  EXPECT_EQ(m.ClearField("name").error().Message(), "unknown Schedule nullable field name");
  EXPECT_THAT(m.ClearedFields(), IsEmpty());
  EXPECT_EQ(m.ResetField("owner").error().Message(), "unknown Schedule field owner");
  EXPECT_EQ(m.ClearEdge("x").error().Message(), "unknown Schedule unique edge x");
  EXPECT_EQ(m.ResetEdge("x").error().Message(), "unknown Schedule edge x");
  EXPECT_THAT(m.AddedEdges(), IsEmpty());
  EXPECT_FALSE(m.EdgeCleared("x"));

  // Here enabled fails the int-column check and send_key fails the optional check.
  NotifyConfigMutation n(client_->config(), Op::kCreate);
  EXPECT_EQ(n.AddField("enabled", std::int64_t{1}).error().Message(),
            "unknown NotifyConfig numeric field enabled");
  EXPECT_EQ(n.ClearField("send_key").error().Message(),
            "unknown NotifyConfig nullable field send_key");
}

TEST_F(MutationTest, TokenClears) {
  MCPTokenMutation m(client_->config(), Op::kUpdateOne);
  // revoked_at is optional, so the clear succeeds; ResetField then lowers the flag.
  ASSERT_TRUE(m.ClearField("revoked_at").has_value());
  EXPECT_TRUE(m.FieldCleared("revoked_at"));
  EXPECT_TRUE(m.RevokedAtCleared());
  EXPECT_THAT(m.ClearedFields(), ElementsAre("revoked_at"));
  ASSERT_TRUE(m.ResetField("revoked_at").has_value());
  EXPECT_FALSE(m.RevokedAtCleared());
  m.ClearRevokedAt();
  m.ClearLastUsedAt();
  // ClearedFields follows column order, not call order.
  EXPECT_THAT(m.ClearedFields(), ElementsAre("last_used_at", "revoked_at"));
  // SetValue does not lower cleared_, so after a clear and a set both the flag and the value are
  // held.
  m.SetRevokedAt(core::Time::Now());
  EXPECT_TRUE(m.RevokedAtCleared());
  EXPECT_TRUE(m.RevokedAt().has_value());
  EXPECT_EQ(m.ClearField("name").error().Message(), "unknown MCPToken nullable field name");
  EXPECT_EQ(m.AddField("name", std::int64_t{1}).error().Message(),
            "unknown MCPToken numeric field name");
}

TEST_F(MutationTest, OldValues) {
  auto create = Fresh();
  // OldColumn checks the operation before the id, so a create fails with the first text.
  EXPECT_EQ(create.OldName(ctx_).error().Message(),
            "OldName is only allowed on UpdateOne operations");
  // An update-one built without WithID has neither an id nor a loader.
  auto no_id = Fresh(Op::kUpdateOne);
  EXPECT_EQ(no_id.OldCheckIntervalMinutes(ctx_).error().Message(),
            "OldCheckIntervalMinutes requires an ID field in the mutation");

  auto s = MakeSchedule("stored");
  // UpdateOneID installs an id-based loader; nothing is read until the first old value is
  // requested.
  auto u = client_->Schedule.UpdateOneID(s.ID).SetName("new");
  Clear();
  auto old = u.Mutation().OldName(ctx_);
  ASSERT_TRUE(old.has_value()) << old.error().Message();
  EXPECT_EQ(*old, "stored");
  EXPECT_EQ(*u.Mutation().OldHour(ctx_), 0);
  // The call_once loader keeps its result, so OldHour and OldField below reuse the one read.
  EXPECT_EQ(Statements().size(), 1u);  // read once
  auto generic = u.Mutation().OldField(ctx_, "name");
  ASSERT_TRUE(generic.has_value());
  EXPECT_EQ(std::get<std::string>(*generic), "stored");
  // The name is resolved before loading, so an unknown field never touches the loader.
  EXPECT_EQ(u.Mutation().OldField(ctx_, "owner").error().Message(), "unknown Schedule field owner");

  // After the statement ran, an id-based loader that never loaded refuses.
  auto done = client_->Schedule.UpdateOneID(s.ID).SetName("x");
  // Save marks the change done; its loader never ran, so the first request stores the refusal
  // instead of reading.
  ASSERT_TRUE(done.Save(ctx_).has_value());
  auto late = done.Mutation().OldName(ctx_);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(),
            "querying old value for OldName: querying old values post mutation is not allowed");

  // A missing row: both requests fail with their own texts, one read.
  auto gone = client_->Schedule.UpdateOneID(core::UUID::New());
  Clear();
  // A failed read is cached as well: both requests wrap the same not-found error with their own
  // operation name, and IsNotFound still sees it through Wrap.
  auto e1 = gone.Mutation().OldName(ctx_);
  auto e2 = gone.Mutation().OldAppID(ctx_);
  EXPECT_EQ(e1.error().Message(), "querying old value for OldName: ent: schedule not found");
  EXPECT_EQ(e2.error().Message(), "querying old value for OldAppID: ent: schedule not found");
  EXPECT_TRUE(IsNotFound(e2.error()));
  EXPECT_EQ(Statements().size(), 1u);

  // A record-based loader answers from the record, also once done.
  auto rec = client_->Schedule.Get(ctx_, s.ID).value();
  // WithRecord presets the result, so the call_once body returns early even after done, giving the
  // record's "x" from before this save.
  auto by_record = client_->Schedule.UpdateOne(rec).SetName("y");
  ASSERT_TRUE(by_record.Save(ctx_).has_value());
  EXPECT_EQ(*by_record.Mutation().OldName(ctx_), "x");

  MCPTokenMutation token(client_->config(), Op::kUpdateOne);
  auto t = TokenCreate().SaveX(ctx_);
  auto tu = client_->MCPToken.UpdateOneID(t.ID);
  // An unset optional time reads as an empty optional, not as an error.
  auto revoked = tu.Mutation().OldRevokedAt(ctx_);
  ASSERT_TRUE(revoked.has_value());
  EXPECT_FALSE(revoked->has_value());
}

TEST_F(MutationTest, ConcurrentFirstCallsShareOneRead) {
  auto s = MakeSchedule("stored");
  auto u = client_->Schedule.UpdateOneID(s.ID);
  Clear();
  std::vector<std::thread> threads;
  std::vector<std::string> names(8);
  for (int i = 0; i < 8; ++i) {
    // Eight threads race on the first request; call_once makes them share one fetch, so every name
    // is "stored" after one statement.
    threads.emplace_back([&, i] { names[i] = u.Mutation().OldName(ctx_).value_or("?"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& n : names) EXPECT_EQ(n, "stored");
  EXPECT_EQ(Statements().size(), 1u);
}

TEST_F(MutationTest, IDsAndTx) {
  auto a = MakeSchedule("a");
  MakeSchedule("b");
  auto create = Fresh();
  // OpName renders the operation as "OpCreate" in the text.
  EXPECT_EQ(create.IDs(ctx_).error().Message(), "IDs is not allowed on OpCreate operations");
  auto one = client_->Schedule.UpdateOneID(a.ID);
  Clear();
  // An update-one with an id answers from id_ without a statement.
  EXPECT_THAT(*one.Mutation().IDs(ctx_), ElementsAre(a.ID));
  EXPECT_TRUE(Statements().empty());
  auto many = client_->Schedule.Update().Where(schedule::Name("b"));
  // Other operations query with the change's predicates; only "b" matches.
  auto ids = many.Mutation().IDs(ctx_);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->size(), 1u);

  EXPECT_EQ(one.Mutation().Tx().error().Message(), "ent: mutation is not running in a transaction");
  // Client builds a client over the change's configuration through ShareConfig, so it sees the
  // same rows.
  auto c = one.Mutation().Client();
  EXPECT_EQ(c.Schedule.Query().CountX(ctx_), 2);
  // What a change's client made still works once that client is gone.
  auto b = one.Mutation().Client().Schedule.Query().Where(schedule::Name("b")).Only(ctx_);
  ASSERT_TRUE(b.has_value());
  auto renamed = b->Update().SetName("c").Save(ctx_);
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
  EXPECT_EQ(renamed->Name, "c");
}

}  // namespace
}  // namespace velkor::ent
