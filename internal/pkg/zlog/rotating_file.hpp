// A size-rotated log file: when a write would take the file past its limit,
// the file is moved to a time-stamped backup ("app-2006-01-02T15-04-05.000.log")
// and a new one is started; backups are gzipped and pruned in the background.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/pkg/core/result.hpp"

namespace velkor::zlog {

/// Creates `dir` and its missing parents with mode 0755 ("mkdir -p").
/// Errors read "mkdir <path>: <reason>".
core::Result<void> MakeDirs(const std::string& dir);

class RotatingFile {
 public:
  static constexpr std::uint64_t kDefaultMaxSize = 10 * 1048576ull;
  static constexpr int kDefaultMaxBackups = 3;
  static constexpr std::chrono::hours kDefaultMaxAge{7 * 24};

  /// A writer of `path` (for instance "<dir>/app.log"); the file is opened
  /// (appended to when it exists) at the first write. `max_size` in bytes.
  explicit RotatingFile(std::string path, std::uint64_t max_size = kDefaultMaxSize,
                        int max_backups = kDefaultMaxBackups,
                        std::chrono::hours max_age = kDefaultMaxAge);
  /// Closes the file and waits for a compression under way to finish.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  /// Writes `data` whole in one write, rotating first when the file would
  /// pass its limit. Data larger than the limit is refused. Thread-safe.
  core::Result<void> Write(std::string_view data);

  /// Blocks until the background pruning and compression has nothing left
  /// to do (for tests and orderly shutdown).
  void WaitIdle();

  const std::string& Path() const { return path_; }

 private:
  core::Result<void> OpenExistingOrNew(std::size_t write_len);
  core::Result<void> OpenNew();
  core::Result<void> Rotate();
  void Close();
  std::string BackupName() const;
  void RequestMill();
  void MillLoop();
  void MillOnce();

  const std::string path_;
  const std::string dir_;
  const std::string prefix_;     // "app-"
  const std::string extension_;  // ".log"
  const std::uint64_t max_size_;
  const int max_backups_;
  const std::chrono::hours max_age_;

  std::mutex mu_;  // the file, its size
  int fd_ = -1;
  std::uint64_t size_ = 0;

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_requested_ = false;
  bool mill_busy_ = false;
  bool stopping_ = false;
  std::thread mill_thread_;
};

}  // namespace velkor::zlog
