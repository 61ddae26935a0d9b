/*
 * Checks RotatingFile and MakeDirs in fresh temporary directories. The tests force rotations with
 * small size limits and fixed 40-byte lines. They call WaitIdle before looking at the directory so
 * background pruning and compression have finished, and read backups back through zlib.
 */
#include "internal/pkg/zlog/rotating_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/core/test_util.hpp"

namespace velkor::zlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Records a failure and returns "" when the file cannot be opened.
std::string Gunzip(const fs::path& path) {
  const std::unique_ptr<gzFile_s, int (*)(gzFile)> gz(::gzopen(path.c_str(), "rb"), ::gzclose);
  EXPECT_NE(gz, nullptr) << path;
  if (gz == nullptr) return {};
  std::string out;
  char buf[4096];
  for (int n; (n = ::gzread(gz.get(), buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Permission bits only, to compare with literals such as 0600.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // Backup file names, sorted (oldest first, as the names hold the time).
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename();
      if (name != "app.log") names.push_back(name);
    }
    // Plain string order is time order, since the UTC stamps are fixed-width; every name but
    // app.log is listed, unrelated files included.
    std::sort(names.begin(), names.end());
    return names;
  }

  core::testing::TempDir temp_{"velkor-rotate"};
  // Declared after temp_, so the reference binds to an already built directory.
  const fs::path& dir_ = temp_.Path();
};

std::string Line(int i) {
  std::string line = "line " + std::to_string(i) + " ";
  line.resize(39, '.');
  return line + "\n";  // 40 bytes
}

TEST_F(RotatingFileTest, RotatesCompressesAndKeepsTheNewestThree) {
  const fs::path path = dir_ / "app.log";
  {
    RotatingFile file(path.string(), /*max_size=*/100);
    // 40-byte lines: two fit in 100 bytes, the third starts a new file.
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(file.Write(Line(i))) << i;
      std::this_thread::sleep_for(2ms);  // distinct backup times
    }
    file.WaitIdle();

    EXPECT_EQ(ReadFile(path), Line(10) + Line(11));
    const auto backups = Backups();
    ASSERT_EQ(backups.size(), 3u);
    const std::regex name(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
    for (const auto& b : backups) EXPECT_TRUE(std::regex_match(b, name)) << b;
    // The newest three hold the lines just before the current file's.
    EXPECT_EQ(Gunzip(dir_ / backups[0]), Line(4) + Line(5));
    EXPECT_EQ(Gunzip(dir_ / backups[1]), Line(6) + Line(7));
    EXPECT_EQ(Gunzip(dir_ / backups[2]), Line(8) + Line(9));
    for (const auto& b : backups) EXPECT_EQ(ModeOf(dir_ / b), 0600u) << b;
  }
}

TEST_F(RotatingFileTest, ReplacementKeepsTheRotatedFilesMode) {
  const fs::path path = dir_ / "app.log";
  // A 91-byte file that already exists, with mode 0640.
  std::ofstream(path) << std::string(90, 'o') << "\n";
  ::chmod(path.c_str(), 0640);
  RotatingFile file(path.string(), 100);
  ASSERT_TRUE(file.Write(Line(1)));  // 91 + 40 > 100: rotates first
  file.WaitIdle();
  EXPECT_EQ(ReadFile(path), Line(1));
  EXPECT_EQ(ModeOf(path), 0640u);
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(Gunzip(dir_ / backups[0]), std::string(90, 'o') + "\n");
  EXPECT_EQ(ModeOf(dir_ / backups[0]), 0640u);
}

TEST_F(RotatingFileTest, WriteExactlyToTheLimitDoesNotRotate) {
  const fs::path path = dir_ / "app.log";
  RotatingFile file(path.string(), 80);
  ASSERT_TRUE(file.Write(Line(0)));
  ASSERT_TRUE(file.Write(Line(1)));  // exactly 80
  file.WaitIdle();
  EXPECT_TRUE(Backups().empty());
  // 80 + 1 > 80: rotates, and the new file holds only "x".
  ASSERT_TRUE(file.Write("x"));
  file.WaitIdle();
  EXPECT_EQ(Backups().size(), 1u);
  EXPECT_EQ(ReadFile(path), "x");
}

TEST_F(RotatingFileTest, EventLargerThanTheLimitIsRefused) {
  const fs::path path = dir_ / "app.log";
  RotatingFile file(path.string(), 100);
  ASSERT_TRUE(file.Write(Line(0)));
  // 101 > 100 is refused before any rotation, so the file and directory are unchanged.
  auto big = file.Write(std::string(101, 'b'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "write length 101 exceeds maximum file size 100");
  file.WaitIdle();
  EXPECT_EQ(ReadFile(path), Line(0));
  EXPECT_TRUE(Backups().empty());
}

TEST_F(RotatingFileTest, PrunesOldAndSurplusBackupsAndCompressesLeftovers) {
  struct Case {
    const char* name;
    bool kept;
  };
  // The newest three by the time in their names survive, unless older than
  // seven days; files of other shapes are not touched.
  const auto stamp = [](std::chrono::system_clock::duration ago) {
    const auto t =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() - ago);
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "app-%Y-%m-%dT%H-%M-%S.000.log", &tm);
    return std::string(buf);
  };
  // Newest first: 1h, 2h and 3h take the three places; 4h is the fourth and goes, and the
  // eight-day file goes by both count and age.
  const std::string recent1 = stamp(1h), recent2 = stamp(2h), recent3 = stamp(3h),
                    recent4 = stamp(4h), stale = stamp(8 * 24h);
  std::ofstream(dir_ / recent1) << "r1";
  // Already named .gz, so it is kept as is and never read as gzip.
  std::ofstream(dir_ / (recent2 + ".gz")) << "not really gzip";
  std::ofstream(dir_ / recent3) << "r3";
  std::ofstream(dir_ / recent4) << "r4";
  std::ofstream(dir_ / stale) << "old";
  std::ofstream(dir_ / "app-notatime.log") << "other";
  std::ofstream(dir_ / "other.log") << "other";

  // app.log does not exist, so the first write opens a new file without rotating but still
  // requests a pass.
  RotatingFile file((dir_ / "app.log").string(), 1000, 3, std::chrono::hours(7 * 24));
  ASSERT_TRUE(file.Write("start\n"));  // the first write prunes
  file.WaitIdle();

  const auto names = Backups();
  const std::vector<std::string> want = [&] {
    std::vector<std::string> w = {recent1 + ".gz", recent2 + ".gz", recent3 + ".gz",
                                  "app-notatime.log", "other.log"};
    std::sort(w.begin(), w.end());
    return w;
  }();
  EXPECT_EQ(names, want);
  EXPECT_EQ(Gunzip(dir_ / (recent1 + ".gz")), "r1");
  EXPECT_EQ(Gunzip(dir_ / (recent3 + ".gz")), "r3");
}

TEST_F(RotatingFileTest, ConcurrentWritersKeepLinesWholeAcrossRotations) {
  const fs::path path = dir_ / "app.log";
  constexpr int kThreads = 6;
  constexpr int kLines = 400;
  {
    // max_backups 1000 keeps every backup, so all written lines can be counted.
    RotatingFile file(path.string(), 4096, /*max_backups=*/1000);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string line = fmt::format(
              "t{} i{} {}\n", t, i, std::string(static_cast<size_t>(20 + (i * 7) % 60), 'z'));
          ASSERT_TRUE(file.Write(line));
        }
      });
    }
    // Clearing the jthreads joins them, so every write has returned before WaitIdle.
    threads.clear();
    file.WaitIdle();
  }
  std::string all;
  for (const auto& b : Backups()) {
    ASSERT_TRUE(b.ends_with(".gz")) << b;
    const std::string content = Gunzip(dir_ / b);
    // Each backup staying within the limit and ending in a newline shows that no line was split
    // across files.
    EXPECT_LE(content.size(), 4096u);
    EXPECT_TRUE(content.ends_with("\n")) << b;
    all += content;
  }
  all += ReadFile(path);
  std::istringstream in(all);
  int count = 0;
  const std::regex shape(R"(t\d i\d+ z+)");
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
  // The count matches and every line has its shape; order across files is not checked.
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_GT(Backups().size(), 10u);
}

TEST(MakeDirs, CreatesParentsAndReportsFailures) {
  const core::testing::TempDir temp("velkor-mkdirs");
  const fs::path base = temp / "base";
  ASSERT_TRUE(MakeDirs((base / "a" / "b").string()));
  EXPECT_TRUE(fs::is_directory(base / "a" / "b"));
  ASSERT_TRUE(MakeDirs((base / "a" / "b").string()));  // already there
  std::ofstream(base / "file") << "x";
  // base/file is a regular file, so creating base/file/sub fails and the message names that path.
  auto failed = MakeDirs((base / "file" / "sub").string());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("mkdir " + (base / "file").string()))
      << failed.error().Message();
}

}  // namespace
}  // namespace velkor::zlog
