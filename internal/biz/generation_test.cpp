/*
 * Tests write counting, the generation cache and the deferred token-use writes. CountWritesTest
 * wraps a fresh SQLite store with CountWrites and checks which statements move the counter.
 * UseCaseGeneration runs each use case of a TestStore in turn and compares UseCase::Generation
 * before and after. The GenerationCache tests trace lookups, generation drops and both bounds with
 * small numbers. The TokenUses tests drive a writer and reporter backed by WriteLog, then inspect
 * what was written by Stop or by a store's Close.
 */
#include "internal/biz/generation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/biz/generation_cache.hpp"
#include "internal/biz/test_util.hpp"
#include "internal/biz/token_uses.hpp"
#include "internal/biz/usecase.hpp"
#include "internal/pkg/core/test_util.hpp"
#include "internal/pkg/entsql/driver.hpp"

namespace velkor::biz {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The count of writes

class CountWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = ent::Open("sqlite3", entsql::SQLiteDataSource((dir_.Path() / "db").string()));
    ASSERT_TRUE(client) << client.error().Message();
    // The schema is created through the unwrapped client, so its statements are not counted and
    // each test starts from generation zero.
    ASSERT_TRUE((*client)->Schema.Create(ctx_));
    client_ = CountWrites(std::move(*client), generation_);
  }
  void TearDown() override { (void)client_->Close(); }

  // Sets each field the schedule needs; every call inserts one row, through either the plain
  // client or a transaction's client.
  core::Result<ent::Schedule> Create(ent::Client& client) {
    return client.Schedule.Create()
        .SetName("n")
        .SetAppID("a")
        .SetOperation(ent::schedule::Operation("pause"))
        .SetWeekDays({1})
        .SetCreator("u")
        .Save(ctx_);
  }

  core::testing::TempDir dir_{"velkor-generation"};
  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<StoreGeneration> generation_ = std::make_shared<StoreGeneration>();
  std::unique_ptr<ent::Client> client_;
};

TEST_F(CountWritesTest, WritesMoveTheGenerationAfterTheyRanAndReadsDoNot) {
  const std::uint64_t start = generation_->Current();
  // The listing goes through Query with a SELECT, which IsSelect exempts from counting.
  ASSERT_TRUE(client_->Schedule.Query().All(ctx_));
  EXPECT_EQ(generation_->Current(), start);

  auto created = Create(*client_);
  ASSERT_TRUE(created) << created.error().Message();
  const std::uint64_t after_create = generation_->Current();
  EXPECT_GT(after_create, start);
  // A lookup by id must leave the count where the insert put it.
  ASSERT_TRUE(client_->Schedule.Get(ctx_, created->ID));
  EXPECT_EQ(generation_->Current(), after_create);

  // An update runs in a transaction of its own: counted by its commit.
  ASSERT_TRUE(client_->Schedule.UpdateOneID(created->ID).SetEnabled(false).Save(ctx_));
  const std::uint64_t after_update = generation_->Current();
  EXPECT_GT(after_update, after_create);
  ASSERT_TRUE(client_->Schedule.DeleteOneID(created->ID).Exec(ctx_));
  EXPECT_GT(generation_->Current(), after_update);
}

TEST_F(CountWritesTest, StatementsOfATransactionAreCountedByItsCommit) {
  auto tx = client_->Tx(ctx_);
  ASSERT_TRUE(tx) << tx.error().Message();
  const std::uint64_t start = generation_->Current();
  // These inserts go through CountedTx, which passes statements on without a bump.
  ASSERT_TRUE(Create((*tx)->Client()));
  ASSERT_TRUE(Create((*tx)->Client()));
  EXPECT_EQ(generation_->Current(), start) << "nobody else sees them before the commit";
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_GT(generation_->Current(), start);

  auto rolled_back = client_->Tx(ctx_);
  ASSERT_TRUE(rolled_back);
  const std::uint64_t before = generation_->Current();
  ASSERT_TRUE(Create((*rolled_back)->Client()));
  // The rollback discards the insert and makes no bump, so the count matches its value before the
  // transaction.
  ASSERT_TRUE((*rolled_back)->Rollback());
  EXPECT_EQ(generation_->Current(), before);
}

TEST_F(CountWritesTest, QueriesCountUnlessTheyAreSelects) {
  struct Case {
    const char* sql;
    bool counted;
  };
  const Case cases[] = {
      {"SELECT 1", false},
      {" \n\tselect(1)", false},
      {"SeLeCt * FROM schedules", false},
      {"PRAGMA user_version = 7", true},
      {"INSERT INTO notify_configs (user_id, send_key, enabled, on_success, on_failure) "
       "VALUES ('u', '', 0, 1, 1) RETURNING id",
       true},
  };
  // The client's driver is the CountingDriver that CountWrites installed, so IsSelect alone
  // decides whether these queries count.
  entsql::Driver& driver = *client_->config().driver;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::uint64_t before = generation_->Current();
    auto rows = driver.Query(ctx_, c.sql, {});
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(generation_->Current() > before, c.counted);
  }
}

TEST(UseCaseGeneration, EveryUseCaseThatWritesMovesItAndReadsDoNot) {
  testing::TestStore store("velkor-usecase-generation");
  auto opened = store.Open();
  ASSERT_TRUE(opened) << opened.error().Message();
  UseCase& uc = **opened;
  const core::Context ctx = core::Context::Background();
  auto schedule = uc.CreateSchedule(ctx, "n", "a", "t", "pause", "u", {1}, 1, 2, 5);
  ASSERT_TRUE(schedule);
  auto token = uc.CreateMCPToken(ctx, "t", "hash", "prefix", "u", "");
  ASSERT_TRUE(token);

  struct Case {
    const char* name;
    std::function<bool()> run;
    bool writes;
  };
  const core::UUID id = schedule->ID;
  // The cases run in this order on one store: the update, toggle and revoke need the schedule and
  // token still present, so DeleteSchedule follows them and CreateSchedule comes last.
  const Case cases[] = {
      {"ListSchedules", [&] { return uc.ListSchedules(ctx).has_value(); }, false},
      {"ListSchedulesByUser", [&] { return uc.ListSchedulesByUser(ctx, "u").has_value(); }, false},
      {"GetSchedule", [&] { return uc.GetSchedule(ctx, id).has_value(); }, false},
      {"GetEnabledSchedules", [&] { return uc.GetEnabledSchedules(ctx).has_value(); }, false},
      {"ListMCPTokens", [&] { return uc.ListMCPTokens(ctx, "u", true).has_value(); }, false},
      {"GetActiveMCPTokenByHash",
       [&] { return uc.GetActiveMCPTokenByHash(ctx, "hash").has_value(); }, false},
      {"UpdateSchedule",
       [&] {
         return uc.UpdateSchedule(ctx, id, "m", "a", "t", "pause", {2}, 3, 4, 5, true).has_value();
       },
       true},
      {"ToggleSchedule", [&] { return uc.ToggleSchedule(ctx, id, false).has_value(); }, true},
      {"SaveNotifyConfig",
       [&] { return uc.SaveNotifyConfig(ctx, "u", "k", true, true, true).has_value(); }, true},
      {"RevokeMCPToken", [&] { return uc.RevokeMCPToken(ctx, token->ID, "u", "USER").has_value(); },
       true},
      {"DeleteSchedule", [&] { return uc.DeleteSchedule(ctx, id).has_value(); }, true},
      {"CreateSchedule",
       [&] {
         return uc.CreateSchedule(ctx, "n", "a", "t", "pause", "u", {1}, 1, 2, 5).has_value();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = uc.Generation();
    // Each case must succeed, so the generation comparison is made on the use case's normal path.
    EXPECT_TRUE(c.run());
    EXPECT_EQ(uc.Generation() > before, c.writes);
  }
}

// ---------------------------------------------------------------------------
// The cache of one generation's values

std::shared_ptr<const std::string> Text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

std::string Found(GenerationCache<std::string>& cache, const std::string& key,
                  std::uint64_t generation) {
  auto found = cache.Find(key, generation);
  return found ? *found : "<none>";
}

TEST(GenerationCache, AValueIsFoundOnlyAtTheGenerationItWasReadAt) {
  GenerationCache<std::string> cache;
  EXPECT_EQ(Found(cache, "k", 1), "<none>");
  cache.Keep("k", 1, Text("one"), 3);
  EXPECT_EQ(Found(cache, "k", 1), "one");
  EXPECT_EQ(Found(cache, "other", 1), "<none>");
  // Generation 0 misses but keeps the entry, which is newer than asked for; generation 2 removes
  // it as never current again.
  EXPECT_EQ(Found(cache, "k", 0), "<none>") << "a reader that began before";
  EXPECT_EQ(Found(cache, "k", 1), "one");
  EXPECT_EQ(Found(cache, "k", 2), "<none>");
  EXPECT_EQ(cache.Entries(), 0u) << "a value older than the generation asked for is never current";
}

TEST(GenerationCache, KeepingDropsOlderGenerationsAndNeverReplacesALaterOne) {
  GenerationCache<std::string> cache;
  cache.Keep("a", 1, Text("a1"), 2);
  cache.Keep("b", 1, Text("b1"), 2);
  // Keeping "a" at generation 3 drops both generation-1 entries, leaving one entry of 2 bytes.
  cache.Keep("a", 3, Text("a3"), 2);
  EXPECT_EQ(cache.Entries(), 1u);
  EXPECT_EQ(cache.Bytes(), 2u);
  // A read that began at generation 2 ends after the one at 3 was kept.
  cache.Keep("a", 2, Text("a2"), 2);
  // Keeping at 2 found nothing older than 2 to drop, and "a" was already present at 3, so a3 is
  // still what is found.
  EXPECT_EQ(Found(cache, "a", 3), "a3");
  cache.Keep("b", 3, Text("b3"), 2);
  EXPECT_EQ(Found(cache, "b", 3), "b3");
  EXPECT_EQ(cache.Entries(), 2u);
}

TEST(GenerationCache, BoundedByEntriesAndBytesLeastRecentlyUsedFirst) {
  GenerationCache<std::string> by_entries(3, 1000);
  for (const char* key : {"a", "b", "c"}) by_entries.Keep(key, 1, Text(key), 1);
  // Find stamps "a" with a newer use, so of a, b and c the oldest use is now b's.
  EXPECT_EQ(Found(by_entries, "a", 1), "a");  // b is now the least recently used
  // With three entries at a bound of three, Keep evicts the least recently used, b, before adding
  // d.
  by_entries.Keep("d", 1, Text("d"), 1);
  EXPECT_EQ(by_entries.Entries(), 3u);
  EXPECT_EQ(Found(by_entries, "b", 1), "<none>");
  EXPECT_EQ(Found(by_entries, "a", 1), "a");
  EXPECT_EQ(Found(by_entries, "d", 1), "d");

  // Takes allows at most 400 / 4 = 100 bytes per value, so the next four values fit and fill the
  // 400 bytes exactly.
  GenerationCache<std::string> by_bytes(100, 400);
  by_bytes.Keep("x", 1, Text("x"), 100);
  by_bytes.Keep("y", 1, Text("y"), 100);
  by_bytes.Keep("z", 1, Text("z"), 100);
  by_bytes.Keep("w", 1, Text("w"), 100);
  EXPECT_EQ(by_bytes.Bytes(), 400u);
  // 400 + 50 exceeds 400, so x, the least recently used, is evicted, leaving 350 bytes.
  by_bytes.Keep("v", 1, Text("v"), 50);
  EXPECT_LE(by_bytes.Bytes(), 400u);
  EXPECT_EQ(Found(by_bytes, "x", 1), "<none>");
  EXPECT_EQ(Found(by_bytes, "v", 1), "v");
  EXPECT_TRUE(by_bytes.Takes(100));
  EXPECT_FALSE(by_bytes.Takes(101));
  // 101 bytes exceeds the quarter bound, so Keep returns before taking the lock and stores
  // nothing.
  by_bytes.Keep("huge", 1, Text("huge"), 101);
  EXPECT_EQ(Found(by_bytes, "huge", 1), "<none>") << "more than a quarter of the bound";
}

// ---------------------------------------------------------------------------
// Token uses written off the caller's path

// The writes a TokenUses made, and a fault to answer with.
struct WriteLog {
  // Guards writes and reports, which the TokenUses writer fills while the test thread reads them.
  std::mutex mu;
  std::vector<std::pair<core::UUID, core::Time>> writes;
  std::vector<std::string> reports;
  std::function<core::Result<void>(const core::UUID&)> fault = [](const core::UUID&) {
    return core::Result<void>();
  };

  TokenUses::Write Writer() {
    // Captures this, so the log must outlive the TokenUses; each test declares the log first, so
    // it is destroyed last.
    return [this](const core::UUID& id, const core::Time& at) {
      std::lock_guard lock(mu);
      writes.emplace_back(id, at);
      return fault(id);
    };
  }
  TokenUses::Report Reporter() {
    return [this](const core::Error& error, const core::UUID&) {
      std::lock_guard lock(mu);
      reports.push_back(error.Message());
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return writes.size();
  }
  // Polls once a millisecond until n writes are seen, and returns false once the limit has passed.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Count() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// Unix second 1700000000 plus the offset, in UTC, so times compare in the order of their offsets.
core::Time At(int second) { return core::Time::FromUnix(1700000000 + second, 0, 0, "UTC"); }

TEST(TokenUses, ManyConcurrentUsesOfOneTokenMakeAFewWritesOfTheLatest) {
  WriteLog log;
  TokenUses uses(log.Writer(), log.Reporter(), 200ms);
  const core::UUID id = core::UUID::New();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // Eight threads record 500 uses each at times t*1000 + i, so the latest of the 4000 is 7*1000 +
  // 499 = 7499.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) uses.Record(id, At(t * 1000 + i));
    });
  }
  for (auto& t : threads) t.join();
  // Counts whole 200 ms periods elapsed; the writes may be at most one per period, plus two.
  const auto periods = (std::chrono::steady_clock::now() - start) / 200ms;
  EXPECT_EQ(uses.Latest(id), At(7499)) << "seen at once, before it is written";
  uses.Stop();

  std::lock_guard lock(log.mu);
  ASSERT_FALSE(log.writes.empty());
  EXPECT_LE(log.writes.size(), static_cast<std::size_t>(periods) + 2) << "4000 uses";
  EXPECT_EQ(log.writes.back().second, At(7499)) << "the latest use is written last";
  EXPECT_TRUE(log.reports.empty());
}

TEST(TokenUses, AQuietTokenIsWrittenAtOnceLaterUsesOncePerPeriodAndStopWritesTheRest) {
  WriteLog log;
  // With a one-hour period, only the first use and whatever Stop writes can reach the log during
  // the test.
  TokenUses uses(log.Writer(), log.Reporter(), 1h);
  const core::UUID a = core::UUID::New();
  const core::UUID b = core::UUID::New();
  uses.Record(a, At(1));
  ASSERT_TRUE(log.WaitFor(1)) << "the first use waits for no period";
  uses.Record(a, At(2));
  uses.Record(b, At(3));
  // Recording At(1) after At(2) leaves a's pending time at At(2).
  uses.Record(a, At(1));  // an earlier time never replaces a later one
  // The 50 ms pause gives time for any write that should not happen to show in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.Count(), 1u);
  uses.Stop();
  // After Stop the use is still recorded and shown by Latest but never written, so the log holds
  // three writes.
  uses.Record(a, At(9));  // kept in memory only
  EXPECT_EQ(uses.Latest(a), At(9));

  std::lock_guard lock(log.mu);
  ASSERT_EQ(log.writes.size(), 3u);
  EXPECT_EQ(log.writes[0], std::make_pair(a, At(1)));
  // The two writes made at Stop come in no fixed order, so both lists are sorted by id before
  // comparing.
  std::vector<std::pair<core::UUID, core::Time>> rest(log.writes.begin() + 1, log.writes.end());
  std::sort(rest.begin(), rest.end(), [](auto& x, auto& y) { return x.first < y.first; });
  auto want = std::vector<std::pair<core::UUID, core::Time>>{{a, At(2)}, {b, At(3)}};
  std::sort(want.begin(), want.end(), [](auto& x, auto& y) { return x.first < y.first; });
  EXPECT_EQ(rest, want);
}

TEST(TokenUses, AFailedWriteIsReportedAndTriedAgainUnlessTheTokenIsGone) {
  WriteLog log;
  const core::UUID flaky = core::UUID::New();
  const core::UUID gone = core::UUID::New();
  int flaky_failures = 1;
  // gone fails with kNotFound every time; flaky fails once with a plain error and then succeeds.
  log.fault = [&](const core::UUID& id) -> core::Result<void> {
    if (id == gone) return core::Fail("ent: mcp_token not found", core::ErrorKind::kNotFound);
    if (flaky_failures > 0) {
      --flaky_failures;
      return core::Fail("database is locked");
    }
    return {};
  };
  TokenUses uses(log.Writer(), log.Reporter(), 20ms);
  uses.Record(gone, At(1));
  uses.Record(flaky, At(2));
  // Three writes: gone once, and flaky's failure plus its retry.
  ASSERT_TRUE(log.WaitFor(3));
  // Five more 20 ms periods pass, during which gone must not be tried again and flaky needs no
  // further write.
  std::this_thread::sleep_for(100ms);
  uses.Stop();

  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.writes.size(), 3u) << "gone once, flaky twice";
  EXPECT_EQ(log.reports.size(), 2u);
  // One report is flaky's failure; the other belongs to gone.
  EXPECT_EQ(std::count(log.reports.begin(), log.reports.end(), "database is locked"), 1);
}

TEST(UseCaseTokenUse, ConcurrentTouchesAreShownAtOnceWrittenRarelyAndFlushedByClose) {
  testing::TestStore store("velkor-token-use");
  auto opened = store.Open();
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<UseCase> uc = *opened;
  const core::Context ctx = core::Context::Background();
  auto token = uc->CreateMCPToken(ctx, "t", "hash", "prefix", "u", "");
  ASSERT_TRUE(token);

  const std::uint64_t before = uc->Generation();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> failed = 0;
  for (int t = 0; t < 8; ++t) {
    // Eight threads touch the token 200 times each, 1600 touches in all.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!uc->TouchMCPToken(ctx, token->ID)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Taken after the last touch returned, so it bounds any time a touch could have recorded.
  const core::Time last_call_done = core::Time::Now();
  const auto seconds = (std::chrono::steady_clock::now() - start) / 1s;
  EXPECT_EQ(failed, 0);

  auto listed = uc->ListMCPTokens(ctx, "u", true);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_TRUE((*listed)[0].LastUsedAt.has_value()) << "shown before it is written";
  const core::Time shown = *(*listed)[0].LastUsedAt;
  EXPECT_GE(shown, token->CreatedAt);
  EXPECT_LE(shown, last_call_done);
  // The generation moves once per write, so its growth bounds the writes to one per elapsed
  // second, plus two.
  EXPECT_LE(uc->Generation() - before, static_cast<std::uint64_t>(seconds) + 2)
      << "1600 touches, one write each second at most";

  // Closing the store must write the pending last use, and the reopened store must show exactly
  // the time that was listed.
  ASSERT_TRUE(store.Close());
  auto reopened = store.Open();
  ASSERT_TRUE(reopened);
  auto stored = (*reopened)->GetActiveMCPTokenByHash(ctx, "hash");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->LastUsedAt.has_value()) << "Close wrote the last use";
  EXPECT_EQ(*stored->LastUsedAt, shown);
}

TEST(UseCaseTokenUse, ARevokedTokenIsNoLongerFoundAndKeepsItsLastUse) {
  testing::TestStore store("velkor-token-revoke");
  auto opened = store.Open();
  ASSERT_TRUE(opened) << opened.error().Message();
  UseCase& uc = **opened;
  const core::Context ctx = core::Context::Background();
  auto token = uc.CreateMCPToken(ctx, "t", "hash", "prefix", "u", "");
  ASSERT_TRUE(token);
  ASSERT_TRUE(uc.GetActiveMCPTokenByHash(ctx, "hash"));
  ASSERT_TRUE(uc.GetActiveMCPTokenByHash(ctx, "hash")) << "from memory";
  ASSERT_TRUE(uc.TouchMCPToken(ctx, token->ID));
  // Revoking is a write, and the lookup below must see the revoked token even though it was found
  // from memory before; the returned token keeps the touch recorded above.
  auto revoked = uc.RevokeMCPToken(ctx, token->ID, "u", "USER");
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(revoked->LastUsedAt.has_value());
  auto refused = uc.GetActiveMCPTokenByHash(ctx, "hash");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(core::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace velkor::biz
