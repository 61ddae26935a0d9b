// Test fixture of the store: a fresh database file in its own temporary
// directory with every statement recorded, and the owner of a handle that a
// test opens itself.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/ent/client.hpp"
#include "internal/pkg/entsql/debug_driver.hpp"
#include "internal/pkg/entsql/test_util.hpp"

namespace velkor::ent::testing {

using entsql::testing::Dsn;
using entsql::testing::TempDir;

/// Owns a client or driver that a test opens itself and closes it on every
/// way out of the test.
template <typename P>
class Closing {
 public:
  explicit Closing(P handle) : handle_(std::move(handle)) {}
  ~Closing() {
    if (handle_) (void)handle_->Close();
  }
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;

  const P& operator->() const { return handle_; }
  const P& get() const { return handle_; }

 private:
  P handle_;
};

/// The store over a fresh database file (migrated unless `migrate_` is
/// cleared in the constructor), every statement recorded.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto raw = entsql::Open("sqlite3", Dsn(dir_.File("velkor.db")));
    ASSERT_TRUE(raw.has_value()) << raw.error().Message();
    raw_ = *raw;
    auto logged =
        entsql::DebugDriver(raw_, entsql::StatementLogFunc([this](const entsql::StatementLog& l) {
                              std::lock_guard lock(mu_);
                              log_.push_back(l);
                            }));
    client_ = std::make_unique<Client>(NewClient({Driver(logged)}));
    if (migrate_) {
      auto ok = client_->Schema.Create(ctx_);
      ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    }
    Clear();
  }
  void TearDown() override {
    client_.reset();
    if (raw_) (void)raw_->Close();
  }

  void Clear() {
    std::lock_guard lock(mu_);
    log_.clear();
  }
  std::vector<entsql::StatementLog> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  /// The SQL texts of the statements (Exec and Query) since the last Clear.
  std::vector<std::string> Statements() {
    std::vector<std::string> out;
    for (const auto& l : Log()) {
      if (!l.query.empty()) out.push_back(l.query);
    }
    return out;
  }
  /// Runs a raw query that must succeed.
  entsql::Rows Raw(const std::string& sql, const entsql::Args& args = {}) {
    auto rows = raw_->Query(ctx_, sql, args);
    EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : rows.error().Message());
    return rows ? *rows : entsql::Rows();
  }
  void RawExec(const std::string& sql, const entsql::Args& args = {}) {
    auto r = raw_->Exec(ctx_, sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }

  /// A schedule create builder with every required column set, on
  /// `schedules` (a transaction's, say) or on the client's.
  static ScheduleCreate NewSchedule(const ScheduleClient& schedules,
                                    const std::string& name = "n") {
    return schedules.Create().SetName(name).SetAppID("a").SetCreator("u");
  }
  ScheduleCreate NewSchedule(const std::string& name = "n") {
    return NewSchedule(client_->Schedule, name);
  }
  /// A saved schedule of `creator` on the application "app".
  Schedule MakeSchedule(const std::string& name, const std::string& creator = "u1") {
    return NewSchedule(name).SetAppID("app").SetCreator(creator).SaveX(ctx_);
  }

  /// A token create builder with every required column set.
  MCPTokenCreate TokenCreate(const std::string& hash = "h", const std::string& user = "u") {
    return client_->MCPToken.Create().SetName("n").SetTokenHash(hash).SetTokenPrefix("p").SetUserID(
        user);
  }

  bool migrate_ = true;
  core::Context ctx_ = core::Context::Background();
  TempDir dir_;
  std::shared_ptr<entsql::Driver> raw_;
  std::unique_ptr<Client> client_;
  std::mutex mu_;
  std::vector<entsql::StatementLog> log_;
};

}  // namespace velkor::ent::testing
