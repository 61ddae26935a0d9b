#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velkor::core {

/// Writes all of `bytes` to `fd`, again after an interrupted or partial
/// write; false when the descriptor fails (closed, gone, full disk).
bool WriteAll(int fd, std::string_view bytes);

/// Writes whole lines to a file descriptor from a thread of its own, so that
/// a caller appends to memory instead of waiting on a write (a pipe's reader
/// woken once per line costs more than the line). Lines from any number of
/// threads stay whole and keep the order in which Write took them; what
/// accumulates while one write is under way goes out in the next. At most
/// `max_pending` bytes wait: a writer beyond that waits for room, as it would
/// on a full pipe.
class LineWriter {
 public:
  explicit LineWriter(int fd, std::size_t max_pending = 1u << 20);
  /// Writes what is pending, then ends the thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  /// Queues `line` (a text ending in a newline) to be written.
  void Write(std::string_view line);
  /// Waits until everything queued before it is written (or given up on),
  /// at most `limit`; false when the limit came first (a reader that does
  /// not read).
  bool Flush(std::chrono::milliseconds limit);

 private:
  void Run();

  const int fd_;
  const std::size_t max_pending_;
  std::mutex mu_;
  std::condition_variable work_;  // lines are pending, or the writer stops
  std::condition_variable room_;  // the writer took or finished a batch
  std::string pending_;
  bool busy_ = false;  // the writer holds a batch it has not finished
  bool stopping_ = false;
  std::thread thread_;
};

/// The process's writer of standard output, made on first use and never
/// destroyed; what it holds is written when the process exits normally.
LineWriter& StdoutLines();

}  // namespace velkor::core
