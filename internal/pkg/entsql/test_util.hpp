// Test helpers: a fresh database file in its own temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/pkg/entsql/driver.hpp"

namespace velkor::entsql::testing {

inline std::string Dsn(const std::string& path) { return SQLiteDataSource(path); }

class TempDB : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/entsql-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/test.db";
    auto db = Open("sqlite3", Dsn(path_));
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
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

  std::string dir_;
  std::string path_;
  std::shared_ptr<Driver> db_;
};

}  // namespace velkor::entsql::testing
