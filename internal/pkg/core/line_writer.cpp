#include "internal/pkg/core/line_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace velkor::core {
namespace {

// What the writer keeps of its buffer between batches.
constexpr std::size_t kKeptCapacity = 64 * 1024;

}  // namespace

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LineWriter::LineWriter(int fd, std::size_t max_pending)
    : fd_(fd), max_pending_(max_pending), thread_([this] { Run(); }) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void LineWriter::Write(std::string_view line) {
  std::unique_lock lock(mu_);
  // A line larger than the whole allowance still goes, once nothing waits.
  room_.wait(lock,
             [&] { return pending_.empty() || pending_.size() + line.size() <= max_pending_; });
  const bool was_empty = pending_.empty();
  pending_.append(line);
  lock.unlock();
  if (was_empty) work_.notify_one();
}

bool LineWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return room_.wait_for(lock, limit, [&] { return pending_.empty() && !busy_; });
}

void LineWriter::Run() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return !pending_.empty() || stopping_; });
    if (pending_.empty()) return;  // stopping, and all is written
    batch.swap(pending_);
    busy_ = true;
    lock.unlock();
    room_.notify_all();
    // A failing descriptor loses the batch, as lines written straight to it
    // would be lost.
    (void)WriteAll(fd_, batch);
    batch.clear();
    if (batch.capacity() > kKeptCapacity) batch = std::string();  // after a burst
    lock.lock();
    busy_ = false;
    room_.notify_all();
  }
}

LineWriter& StdoutLines() {
  // Never destroyed: lines may still come from other threads while static
  // objects go; a normal exit writes what is left first.
  static LineWriter* const writer = [] {
    auto* w = new LineWriter(STDOUT_FILENO);
    std::atexit([] { (void)StdoutLines().Flush(std::chrono::seconds(5)); });
    return w;
  }();
  return *writer;
}

}  // namespace velkor::core
