// Test helpers of the use cases: schedules that pass every check, and a fresh
// SQLite file in its own temporary directory, opened through the real
// NewUseCase (data source, migration and all), with a way to change the file
// behind the store's back. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/biz/rules.hpp"
#include "internal/biz/usecase.hpp"
#include "internal/pkg/core/test_util.hpp"

namespace velkor::biz::testing {

// The text fields are assigned std::string values, not literals: GCC 12 misreads
// an assignment from a literal as an overlapping copy (-Wrestrict) once inlined.

/// A timed schedule that passes every check: resume on Monday at 9:30.
inline ScheduleFields Timed() {
  ScheduleFields f;
  f.name = std::string("n");
  f.app_id = std::string("cloud.lazycat.app.x");
  f.operation = std::string("resume");
  f.week_days = {1};
  f.hour = 9;
  f.minute = 30;
  return f;
}

/// A keep-running schedule with the interval `interval` as sent.
inline ScheduleFields KeepRunning(std::int64_t interval) {
  ScheduleFields f;
  f.name = std::string("n");
  f.app_id = std::string("a");
  f.operation = std::string("keep_running");
  f.check_interval_minutes = interval;
  return f;
}

/// Owns the use cases of one test and the directory of their database file.
/// The use cases are closed and the directory removed when the object goes.
class TestStore {
 public:
  explicit TestStore(std::string_view prefix = "velkor-store") : dir_(prefix) {}
  ~TestStore() { (void)Close(); }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  /// Opens the use cases on the file (made and migrated on first use); the
  /// previous ones, if any, are closed first.
  core::Result<std::shared_ptr<UseCase>> Open() {
    (void)Close();
    auto opened = NewUseCase(File().string());
    if (opened) use_case_ = *opened;
    return opened;
  }

  /// Closes the open use cases and returns their error; nothing when none.
  core::Result<void> Close() {
    if (!use_case_) return {};
    auto closed = use_case_->Close();
    use_case_.reset();
    return closed;
  }

  /// The database file.
  std::filesystem::path File() const { return dir_ / "velkor.db"; }
  const std::filesystem::path& Dir() const { return dir_.Path(); }

  /// Runs `sql` on a connection of its own (values the validators would
  /// refuse, dropped tables), waiting for the store's locks.
  ::testing::AssertionResult Exec(const std::string& sql) const {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open(File().c_str(), &raw);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (opened != SQLITE_OK) {
      return ::testing::AssertionFailure() << "open " << File() << ": " << sqlite3_errstr(opened);
    }
    sqlite3_busy_timeout(db.get(), 5000);
    char* error = nullptr;
    const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error);
    const std::unique_ptr<char, void (*)(void*)> owned_error(error, sqlite3_free);
    if (rc != SQLITE_OK) {
      return ::testing::AssertionFailure() << sql << ": " << (error ? error : sqlite3_errstr(rc));
    }
    return ::testing::AssertionSuccess();
  }

 private:
  core::testing::TempDir dir_;
  std::shared_ptr<UseCase> use_case_;
};

}  // namespace velkor::biz::testing
