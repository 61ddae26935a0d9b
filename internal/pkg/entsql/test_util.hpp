// Test helpers: a temporary directory that cleans up after itself, and the
// fixture of a fresh database file in one, with its statements recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/core/test_util.hpp"
#include "internal/pkg/entsql/debug_driver.hpp"
#include "internal/pkg/entsql/driver.hpp"

namespace velkor::entsql::testing {

/// The service's data source for the database file at `path`.
inline std::string Dsn(const std::string& path) { return SQLiteDataSource(path); }

/// A fresh directory removed with everything in it when dropped (core's).
using core::testing::TempDir;

/// The lines a DebugDriver logs, kept in order; safe across threads.
class LogLines {
 public:
  LogFunc Func() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  /// The lines so far, which are then forgotten.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

/// A fresh database file in its own temporary directory, opened with the
/// service's data source as `db_`. `logged_` is the same database behind a
/// DebugDriver whose lines `log_` keeps.
class TempDB : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("test.db");
    auto db = Open("sqlite3", Dsn(path_));
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
    logged_ = DebugDriver(db_, log_.Func());
  }
  void TearDown() override {
    logged_.reset();
    if (db_) (void)db_->Close();
    db_.reset();
  }

  /// Another handle on the same file, as another process would have one.
  core::Result<std::shared_ptr<Driver>> OpenAgain(OpenOptions options = {}) {
    return Open("sqlite3", Dsn(path_), options);
  }

  /// Runs a statement that must succeed.
  void MustExec(const std::string& sql, const Args& args = {}) {
    auto r = db_->Exec(core::Context::Background(), sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  Rows MustQuery(const std::string& sql, const Args& args = {}) {
    auto r = db_->Query(core::Context::Background(), sql, args);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().Message());
    return r ? *r : Rows();
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<Driver> db_;
  LogLines log_;
  std::shared_ptr<Driver> logged_;
};

}  // namespace velkor::entsql::testing
