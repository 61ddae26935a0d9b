/*
 * Tests UseCase against a real SQLite store opened through testing::TestStore. Each fixture test
 * gets a fresh UseCase in SetUp, builds records with MakeSchedule and MakeToken, and checks
 * results by reading them back through other use cases. Ordering tests call Tick between creations
 * so created_at values differ. Concurrent saves are released together by a latch. Push tests run
 * PushToUser against a local push service from serverchan's test_server.hpp and inspect the
 * requests it recorded. WantsPush and the NewUseCase failure path run without the fixture.
 */
#include "internal/biz/usecase.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/biz/test_util.hpp"
#include "internal/pkg/core/context.hpp"
#include "internal/pkg/core/uuid.hpp"
#include "internal/pkg/serverchan/test_server.hpp"

namespace velkor::biz {
namespace {

// uc_ is declared after store_, so it is destroyed before store_.
class UseCaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp ends the test before its body runs.
    auto uc = store_.Open();
    ASSERT_TRUE(uc) << uc.error().Message();
    uc_ = *uc;
  }

  ent::Schedule MakeSchedule(const std::string& name, const std::string& creator,
                             const std::string& operation = "resume") {
    // Every schedule gets days {1, 3, 5}, 08:30 and a 10-minute check interval. App id and title
    // come from the name: "a" gives "app.a" and "Title a".
    auto s = uc_->CreateSchedule(ctx_, name, "app." + name, "Title " + name, operation, creator,
                                 {1, 3, 5}, 8, 30, 10);
    // EXPECT rather than ASSERT, because ASSERT only works in functions returning void. A failed
    // create returns an empty Schedule and the caller's own checks then fail.
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : ent::Schedule();
  }

  ent::MCPToken MakeToken(const std::string& name, const std::string& user,
                          const std::string& role = "") {
    // Hash and prefix come from the name, so token "t" gets hash "hash-t", the value the lookup
    // tests pass to GetActiveMCPTokenByHash.
    auto t = uc_->CreateMCPToken(ctx_, name, "hash-" + name, "velkor_" + name, user, role);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : ent::MCPToken();
  }

  // created_at decides the order of lists; the stored times carry fractions,
  // but make sure two records never share an instant.
  static void Tick() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

  testing::TestStore store_{"velkor-usecase"};
  std::shared_ptr<UseCase> uc_;
  core::Context ctx_ = core::Context::Background();
};

TEST(NewUseCase, UncreatableDirectoryFailsAtSchemaCreation) {
  // The opening itself touches no file; the migration is the first statement.
  auto uc = NewUseCase("/proc/velkor-no-such-dir/sub/velkor.db");
  ASSERT_FALSE(uc);
  // rfind starting at position 0 can only match there, so a result of 0 means the message begins
  // with the prefix.
  EXPECT_EQ(uc.error().Message().rfind("failed to create schema: ", 0), 0u) << uc.error().Message();
}

TEST_F(UseCaseTest, DataSurvivesReopen) {
  auto s = MakeSchedule("persist", "u1");
  // Closing and reopening the same database shows the schedule reached the file and was not only
  // held by the first instance.
  ASSERT_TRUE(store_.Close());
  auto again = store_.Open();
  ASSERT_TRUE(again) << again.error().Message();
  uc_ = *again;
  auto got = uc_->GetSchedule(ctx_, s.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, "persist");
}

TEST_F(UseCaseTest, CreateScheduleStoresEnabledAndGetReadsIt) {
  auto s = MakeSchedule("a", "u1");
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Creator, "u1");
  auto got = uc_->GetSchedule(ctx_, s.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->AppID, "app.a");
  EXPECT_EQ(got->AppTitle, "Title a");
  ASSERT_TRUE(got->WeekDays.has_value());
  // WeekDays is optional; its elements are copied into a std::vector through its iterators to
  // compare with the list given on create.
  EXPECT_EQ(std::vector<std::int64_t>(got->WeekDays->begin(), got->WeekDays->end()),
            (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_EQ(got->Hour, 8);
  EXPECT_EQ(got->Minute, 30);
  EXPECT_EQ(got->CheckIntervalMinutes, 10);
  EXPECT_TRUE(got->Enabled);
}

TEST_F(UseCaseTest, StoreErrorsPassThroughUnchanged) {
  auto missing = uc_->GetSchedule(ctx_, core::UUID::New());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().Message(), "ent: schedule not found");

  auto del = uc_->DeleteSchedule(ctx_, core::UUID::New());
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(core::ErrorKind::kNotFound));

  // "Pause" differs from the accepted "pause" only in case. It must fail with kValidation and an
  // ent validator message.
  auto bad = uc_->CreateSchedule(ctx_, "x", "app", "t", "Pause", "u1", {}, 0, 0, 5);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(core::ErrorKind::kValidation));
  EXPECT_EQ(bad.error().Message().rfind("ent: validator failed for field", 0), 0u)
      << bad.error().Message();

  // A value beyond 32 bits reaches the validator whole instead of wrapping
  // into the valid range (2^32 + 8 would otherwise store hour 8).
  auto wide = uc_->CreateSchedule(ctx_, "x", "app", "t", "pause", "u1", {}, (1LL << 32) + 8, 0, 5);
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().Is(core::ErrorKind::kValidation)) << wide.error().Message();

  // A use is written off the caller's path: an unknown token is found out
  // (and logged) there, not by the caller.
  EXPECT_TRUE(uc_->TouchMCPToken(ctx_, core::UUID::New()));
}

TEST_F(UseCaseTest, ListsAreNewestFirstAndFilterByCreator) {
  auto a = MakeSchedule("a", "u1");
  // Tick between creations gives distinct created_at values, so the expected newest-first order is
  // c, b, a.
  Tick();
  auto b = MakeSchedule("b", "u2");
  Tick();
  auto c = MakeSchedule("c", "u1");

  auto all = uc_->ListSchedules(ctx_);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, c.ID);
  EXPECT_EQ((*all)[1].ID, b.ID);
  EXPECT_EQ((*all)[2].ID, a.ID);

  auto mine = uc_->ListSchedulesByUser(ctx_, "u1");
  ASSERT_TRUE(mine) << mine.error().Message();
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].ID, c.ID);
  EXPECT_EQ((*mine)[1].ID, a.ID);

  // The creator filter is exact, so "U1" matches none of u1's schedules. The result is an empty
  // list, not an error.
  auto none = uc_->ListSchedulesByUser(ctx_, "U1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(UseCaseTest, UpdateKeepsCreatorAndCreatedAt) {
  auto s = MakeSchedule("a", "u1");
  Tick();
  // Empty week days, hour 0, minute 0 and enabled false replace every editable field at once.
  auto up = uc_->UpdateSchedule(ctx_, s.ID, "renamed", "app.other", "Other", "keep_running", {}, 0,
                                0, 15, false);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->Name, "renamed");
  EXPECT_EQ(up->AppID, "app.other");
  EXPECT_EQ(up->Operation.String(), "keep_running");
  EXPECT_EQ(up->CheckIntervalMinutes, 15);
  EXPECT_FALSE(up->Enabled);
  EXPECT_EQ(up->Creator, "u1");
  // An unchanged CreatedAt and a later UpdatedAt (made distinct by Tick) show the row was updated
  // in place.
  EXPECT_EQ(up->CreatedAt, s.CreatedAt);
  EXPECT_GT(up->UpdatedAt, s.UpdatedAt);

  auto got = uc_->GetSchedule(ctx_, s.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Creator, "u1");
  EXPECT_EQ(got->CreatedAt, s.CreatedAt);
  EXPECT_EQ(got->Name, "renamed");

  // An unknown id must give not-found rather than create a row.
  auto missing =
      uc_->UpdateSchedule(ctx_, core::UUID::New(), "n", "a", "t", "pause", {}, 0, 0, 5, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::kNotFound));
}

TEST_F(UseCaseTest, ToggleSetsTheGivenValue) {
  auto s = MakeSchedule("a", "u1");
  Tick();
  // Already true: still a successful write that stamps updated_at.
  auto same = uc_->ToggleSchedule(ctx_, s.ID, true);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_TRUE(same->Enabled);
  EXPECT_GT(same->UpdatedAt, s.UpdatedAt);

  auto off = uc_->ToggleSchedule(ctx_, s.ID, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Enabled);
  // Setting false twice still succeeds with false, showing the call sets the value rather than
  // flipping it.
  auto off_again = uc_->ToggleSchedule(ctx_, s.ID, false);
  ASSERT_TRUE(off_again);
  EXPECT_FALSE(off_again->Enabled);
}

TEST_F(UseCaseTest, EnabledSchedulesOnlyAndDeleteRemoves) {
  auto a = MakeSchedule("a", "u1");
  auto b = MakeSchedule("b", "u2");
  // Disabling b leaves a as the only enabled schedule of either user.
  ASSERT_TRUE(uc_->ToggleSchedule(ctx_, b.ID, false));
  auto enabled = uc_->GetEnabledSchedules(ctx_);
  ASSERT_TRUE(enabled) << enabled.error().Message();
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].ID, a.ID);

  ASSERT_TRUE(uc_->DeleteSchedule(ctx_, a.ID));
  enabled = uc_->GetEnabledSchedules(ctx_);
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(enabled->empty());
  // After the delete the same id reads as an error.
  EXPECT_FALSE(uc_->GetSchedule(ctx_, a.ID));
}

TEST_F(UseCaseTest, SaveNotifyConfigCreatesThenUpdatesSameRow) {
  auto none = uc_->GetNotifyConfig(ctx_, "u1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(core::ErrorKind::kNotFound));

  auto first = uc_->SaveNotifyConfig(ctx_, "u1", "SCT1key", true, true, false);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->UserID, "u1");
  EXPECT_EQ(first->SendKey, "SCT1key");
  EXPECT_TRUE(first->Enabled);
  EXPECT_TRUE(first->OnSuccess);
  EXPECT_FALSE(first->OnFailure);

  auto second = uc_->SaveNotifyConfig(ctx_, "u1", "SCT2key", false, false, true);
  ASSERT_TRUE(second) << second.error().Message();
  // The second save keeps the first save's ID: the upsert updated the existing row.
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->UserID, "u1");

  auto got = uc_->GetNotifyConfig(ctx_, "u1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, first->ID);
  EXPECT_EQ(got->SendKey, "SCT2key");
  EXPECT_FALSE(got->Enabled);
  EXPECT_FALSE(got->OnSuccess);
  EXPECT_TRUE(got->OnFailure);

  // A second user gets a separate row. An empty send key is accepted when saving.
  auto other = uc_->SaveNotifyConfig(ctx_, "u2", "", false, true, true);
  ASSERT_TRUE(other);
  EXPECT_NE(other->ID, first->ID);
}

// Users whose settings do not exist yet, each saved from several threads at
// once: every save succeeds, all of them on one row, which holds one save's
// values whole.
TEST_F(UseCaseTest, ConcurrentFirstSavesOfNotifySettingsAllSucceed) {
  constexpr int kUsers = 4;
  constexpr int kThreads = 8;
  for (int u = 0; u < kUsers; ++u) {
    const std::string user = "racer" + std::to_string(u);
    SCOPED_TRACE(user);
    // Each thread writes only its own slot saved[t], so the threads share no mutable element.
    std::vector<std::optional<core::Result<ent::NotifyConfig>>> saved(kThreads);
    // The latch counts kThreads arrivals; arrive_and_wait holds every thread until all eight have
    // arrived, so the saves start together.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Every value follows from t. For t = 6: key "SCT6", enabled true (6 % 2 == 0), on_success
        // true (6 % 3 == 0), on_failure false (6 % 4 == 2).
        saved[t] = uc_->SaveNotifyConfig(ctx_, user, "SCT" + std::to_string(t), t % 2 == 0,
                                         t % 3 == 0, t % 4 == 0);
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      const auto& r = *saved[t];
      ASSERT_TRUE(r) << "save " << t << ": " << r.error().Message();
      EXPECT_EQ(r->UserID, user);
      // Every save, whether it inserted or updated, must report the same row ID.
      EXPECT_EQ(r->ID, (*saved[0])->ID) << "save " << t;
    }
    auto stored = uc_->GetNotifyConfig(ctx_, user);
    ASSERT_TRUE(stored) << stored.error().Message();
    ASSERT_EQ(stored->SendKey.rfind("SCT", 0), 0u) << stored->SendKey;
    // The digits after "SCT" name the thread whose save stayed. All three switches must match that
    // same t, so the row holds one save whole and not a mix of two.
    const int t = std::stoi(stored->SendKey.substr(3));
    EXPECT_EQ(stored->Enabled, t % 2 == 0);
    EXPECT_EQ(stored->OnSuccess, t % 3 == 0);
    EXPECT_EQ(stored->OnFailure, t % 4 == 0);
  }
}

TEST(WantsPush, TestAlwaysOutcomesOnlyWhenEnabledAndSwitchedOn) {
  struct Case {
    bool enabled, on_success, on_failure;
    bool test, success, failure;  // wanted for each reason
  };
  // The second case has both switches on but enabled false, which must still block success and
  // failure pushes while a test push stays wanted.
  const Case cases[] = {
      {false, false, false, true, false, false}, {false, true, true, true, false, false},
      {true, false, false, true, false, false},  {true, true, false, true, true, false},
      {true, false, true, true, false, true},    {true, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "enabled " << c.enabled << ", on success " << c.on_success
                                      << ", on failure " << c.on_failure);
    ent::NotifyConfig settings;
    settings.Enabled = c.enabled;
    settings.OnSuccess = c.on_success;
    settings.OnFailure = c.on_failure;
    EXPECT_EQ(WantsPush(settings, PushReason::kTest), c.test);
    EXPECT_EQ(WantsPush(settings, PushReason::kSuccess), c.success);
    EXPECT_EQ(WantsPush(settings, PushReason::kFailure), c.failure);
  }
}

TEST_F(UseCaseTest, PushToUserSendsWhatTheSettingsWant) {
  serverchan::testing::PushStandIn stand_in;
  // The options point the push client at the local service's URL, with a five-second time bound.
  const serverchan::Options push{.base_url = stand_in.BaseUrl(),
                                 .timeout = std::chrono::seconds(5)};
  // The four users cover settings switched off, success only, an empty key, and a key containing a
  // character other than a letter or digit.
  ASSERT_TRUE(uc_->SaveNotifyConfig(ctx_, "off", "SCToff", false, true, true));
  ASSERT_TRUE(uc_->SaveNotifyConfig(ctx_, "success", "SCTsuccess", true, true, false));
  ASSERT_TRUE(uc_->SaveNotifyConfig(ctx_, "nokey", "", true, true, true));
  ASSERT_TRUE(uc_->SaveNotifyConfig(ctx_, "badkey", "SCT/x", true, true, true));
  struct Case {
    const char* user;
    PushReason reason;
    PushStatus want;
    const char* error;   // "" for none
    const char* target;  // the request the stand-in sees, "" for none
  };
  // "nobody" has no row, giving kNoSettings. "off" still sends on kTest, because a test push
  // ignores Enabled.
  const Case cases[] = {
      {"nobody", PushReason::kTest, PushStatus::kNoSettings, "", ""},
      {"off", PushReason::kTest, PushStatus::kSent, "", "/SCToff.send"},
      {"off", PushReason::kSuccess, PushStatus::kSwitchedOff, "", ""},
      {"success", PushReason::kSuccess, PushStatus::kSent, "", "/SCTsuccess.send"},
      {"success", PushReason::kFailure, PushStatus::kSwitchedOff, "", ""},
      {"nokey", PushReason::kFailure, PushStatus::kNoSendKey, "send key is empty", ""},
      {"nokey", PushReason::kTest, PushStatus::kNoSendKey, "send key is empty", ""},
      {"badkey", PushReason::kTest, PushStatus::kFailed,
       "send key is invalid: only ASCII letters and digits are allowed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + std::to_string(static_cast<int>(c.reason)));
    // Counting requests before and after each case shows whether that case reached the service.
    const auto before = stand_in.Requests().size();
    const PushResult r = uc_->PushToUser(ctx_, c.user, c.reason, {"title", "body"}, push);
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(r.error ? r.error->Message() : "", c.error);
    const auto requests = stand_in.Requests();
    // An empty target means nothing may be sent. This holds for both key errors, which the client
    // rejects before any request.
    if (*c.target == '\0') {
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, c.target);
    // The message goes to /<key>.send as a JSON body with title and desp fields.
    EXPECT_EQ(requests.back().body, R"({"title":"title","desp":"body"})");
  }

  // A service that does not answer in JSON fails the push.
  stand_in.SetReply(502, "<html>bad gateway</html>");
  // The same test push that succeeded for "off" now gets the 502 HTML reply and must fail with an
  // error.
  const PushResult failed = uc_->PushToUser(ctx_, "off", PushReason::kTest, {"t", "d"}, push);
  EXPECT_EQ(failed.status, PushStatus::kFailed);
  EXPECT_TRUE(failed.error);
}

TEST_F(UseCaseTest, CreateMCPTokenDefaultsEmptyRoleToUser) {
  struct Case {
    const char* name;
    const char* role;
    const char* stored;
  };
  // Only the empty role is rewritten; "admin" stays lower case and "GUEST" is kept as given.
  const Case cases[] = {
      {"empty", "", "USER"},
      {"admin", "ADMIN", "ADMIN"},
      {"lower", "admin", "admin"},
      {"other", "GUEST", "GUEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = MakeToken(c.name, "u1", c.role);
    EXPECT_EQ(t.UserRole, c.stored);
    // The lookup by hash must return the same row with the same stored role.
    auto found = uc_->GetActiveMCPTokenByHash(ctx_, std::string("hash-") + c.name);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->UserRole, c.stored);
    EXPECT_EQ(found->ID, t.ID);
  }
}

TEST_F(UseCaseTest, RevokeByOwnerOrExactAdminOnly) {
  struct Case {
    const char* name;
    const char* caller;
    const char* role;
    bool allowed;
  };
  // Only the exact owner id or the exact role "ADMIN" may revoke; a change of case in either
  // denies.
  const Case cases[] = {
      {"owner", "owner", "USER", true},
      {"owner without role", "owner", "", true},
      {"ADMIN of another user", "boss", "ADMIN", true},
      {"lower-case admin", "boss", "admin", false},
      {"other user", "intruder", "USER", false},
      {"owner id differs in case", "Owner", "USER", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own token with its own hash, so an earlier revocation cannot affect a
    // later case.
    auto t = MakeToken(c.name, "owner");
    auto r = uc_->RevokeMCPToken(ctx_, t.ID, c.caller, c.role);
    // The stored row is read with revoked tokens included, so a denied call can be shown to have
    // left RevokedAt empty.
    auto stored = uc_->ListMCPTokens(ctx_, "owner", true);
    ASSERT_TRUE(stored);
    const ent::MCPToken* row = nullptr;
    for (const auto& s : *stored) {
      if (s.ID == t.ID) row = &s;
    }
    ASSERT_NE(row, nullptr);
    if (c.allowed) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->RevokedAt.has_value());
      EXPECT_TRUE(row->RevokedAt.has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "permission denied");
      EXPECT_FALSE(row->RevokedAt.has_value());
    }
  }
}

TEST_F(UseCaseTest, RevokeUnknownIsNotFoundForEveryone) {
  // Not-found comes before the permission check, so an admin and an ordinary user get the same
  // error.
  auto r = uc_->RevokeMCPToken(ctx_, core::UUID::New(), "boss", "ADMIN");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrorKind::kNotFound));
  auto r2 = uc_->RevokeMCPToken(ctx_, core::UUID::New(), "nobody", "USER");
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(core::ErrorKind::kNotFound));
}

TEST_F(UseCaseTest, RevokeTwiceKeepsFirstTime) {
  auto t = MakeToken("t", "owner");
  auto first = uc_->RevokeMCPToken(ctx_, t.ID, "owner", "USER");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->RevokedAt.has_value());
  // Tick makes a rewrite visible: a second revocation time would differ from the first.
  Tick();
  auto second = uc_->RevokeMCPToken(ctx_, t.ID, "owner", "USER");
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_TRUE(second->RevokedAt.has_value());
  EXPECT_EQ(*second->RevokedAt, *first->RevokedAt);
  // Without the right the answer is "permission denied" even when revoked.
  auto denied = uc_->RevokeMCPToken(ctx_, t.ID, "intruder", "USER");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "permission denied");
}

TEST_F(UseCaseTest, ListTokensWithAndWithoutRevoked) {
  auto a = MakeToken("a", "u1");
  Tick();
  auto b = MakeToken("b", "u1");
  Tick();
  auto c = MakeToken("c", "u1");
  // A token of another user checks that the list is filtered by user.
  MakeToken("x", "u2");
  // Revoking the middle token shows the filter drops it while the rest keep their order.
  ASSERT_TRUE(uc_->RevokeMCPToken(ctx_, b.ID, "u1", "USER"));

  auto active = uc_->ListMCPTokens(ctx_, "u1", false);
  ASSERT_TRUE(active) << active.error().Message();
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].ID, c.ID);
  EXPECT_EQ((*active)[1].ID, a.ID);

  auto all = uc_->ListMCPTokens(ctx_, "u1", true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, c.ID);
  EXPECT_EQ((*all)[1].ID, b.ID);
  EXPECT_EQ((*all)[2].ID, a.ID);
}

TEST_F(UseCaseTest, ActiveTokenByHashIgnoresRevoked) {
  auto t = MakeToken("t", "u1");
  // The first lookup keeps the token in memory. Revoking afterwards must still make the next
  // lookup fail.
  ASSERT_TRUE(uc_->GetActiveMCPTokenByHash(ctx_, "hash-t"));
  ASSERT_TRUE(uc_->RevokeMCPToken(ctx_, t.ID, "u1", "USER"));
  auto gone = uc_->GetActiveMCPTokenByHash(ctx_, "hash-t");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(core::ErrorKind::kNotFound));

  auto missing = uc_->GetActiveMCPTokenByHash(ctx_, "no-such-hash");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::kNotFound));
}

TEST_F(UseCaseTest, TouchStampsLastUsed) {
  auto t = MakeToken("t", "u1");
  EXPECT_FALSE(t.LastUsedAt.has_value());
  // The use is not stored yet, but the lookup merges the pending time, so LastUsedAt is set at
  // once.
  ASSERT_TRUE(uc_->TouchMCPToken(ctx_, t.ID));
  auto got = uc_->GetActiveMCPTokenByHash(ctx_, "hash-t");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->LastUsedAt.has_value());
  // GE rather than GT: the use may fall in the same instant as the creation.
  EXPECT_GE(*got->LastUsedAt, t.CreatedAt);
}

}  // namespace
}  // namespace velkor::biz
