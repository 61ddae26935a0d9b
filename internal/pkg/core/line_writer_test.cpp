/*
 * Drives LineWriter through real pipes: many threads writing at once, a reader that stops reading,
 * and a writer destroyed with lines still queued. Each test reads the far end itself and checks
 * that the bytes arrive whole, in order and in full.
 */
#include "internal/pkg/core/line_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velkor::core {
namespace {

using namespace std::chrono_literals;

// A pipe whose far end the test reads.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Everything written until the write end closes.
  std::string ReadToEnd() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  void CloseWriteEnd() {
    ::close(write_end);
    // Marked closed so that the destructor does not close it again.
    write_end = -1;
  }
};

TEST(LineWriter, LinesOfManyThreadsArriveWholeAndInEachThreadsOrder) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::string text;
  // The reader runs from the start, since an unread pipe would fill and stall the writer.
  std::thread reader([&] { text = pipe.ReadToEnd(); });
  {
    // Small allowance: writers also wait for room on the way.
    LineWriter writer(pipe.write_end, 512);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) {
          writer.Write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                       std::string(static_cast<std::size_t>(i % 37), 'x') + "\n");
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(writer.Flush(10s));
  }  // the writer is gone before the pipe closes
  // The writer's thread has ended by now, so closing the write end lets the reader's loop see the
  // end.
  pipe.CloseWriteEnd();
  reader.join();

  // The next line number expected from each thread; a missing entry starts at 0.
  std::map<int, int> next;
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    int t = -1, i = -1;
    char tail[64] = {};
    // At least the thread and line numbers must parse; the tail of x's is empty when i is a
    // multiple of 37.
    ASSERT_GE(std::sscanf(line.c_str(), "thread %d line %d %63s", &t, &i, tail), 2) << line;
    EXPECT_EQ(i, next[t]) << "thread " << t;
    // The line must end with i % 37 x's after the space that follows its number, so a line cut or
    // joined to another fails; for i 40 that is 3 x's.
    EXPECT_EQ(line.size(), line.find(' ', line.find("line ") + 5) + 1 + i % 37) << line;
    next[t] = i + 1;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LineWriter, AWriterWaitsForRoomWhileTheReaderDoesNotRead) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  // Shrinks the pipe to 4096 bytes so that it fills after four lines.
  ASSERT_GT(::fcntl(pipe.write_end, F_SETPIPE_SZ, 4096), 0);
  auto writer = std::make_unique<LineWriter>(pipe.write_end, 8192);
  const std::string line(1023, 'a');
  std::atomic<int> written{0};
  std::thread producer([&] {
    for (int i = 0; i < 64; ++i) {
      writer->Write(line + "\n");
      ++written;
    }
  });
  // Nothing is read: the pipe and the allowance fill, and Write waits.
  std::this_thread::sleep_for(300ms);
  const int before = written.load();
  // 64 lines of 1024 bytes make 64 KiB, more than the pipe, the 8 KiB allowance and a batch being
  // written can hold, so the producer must be waiting.
  EXPECT_LT(before, 64);
  EXPECT_FALSE(writer->Flush(50ms));

  std::string text;
  std::thread reader([&] {
    char buf[4096];
    // Stops at exactly the 64 KiB written, because the write end stays open.
    while (text.size() < 64 * 1024) {
      ssize_t n = ::read(pipe.read_end, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, n);
    }
  });
  producer.join();
  EXPECT_TRUE(writer->Flush(10s));
  reader.join();
  EXPECT_EQ(written.load(), 64);
  EXPECT_EQ(text.size(), 64u * 1024u);
}

TEST(LineWriter, WhatIsPendingIsWrittenWhenTheWriterGoes) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  {
    LineWriter writer(pipe.write_end);
    for (int i = 0; i < 100; ++i) writer.Write("line " + std::to_string(i) + "\n");
  }
  pipe.CloseWriteEnd();
  std::string text = pipe.ReadToEnd();
  EXPECT_EQ(text.substr(0, 7), "line 0\n");
  // The destructor wrote all hundred queued lines before its thread ended.
  EXPECT_EQ(text.substr(text.size() - 8), "line 99\n");
}

}  // namespace
}  // namespace velkor::core
