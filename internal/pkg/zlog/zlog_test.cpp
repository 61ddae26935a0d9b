/*
 * Checks the global logger through its public calls only. Each test points Init at a directory
 * under the fixture's temporary root, writes events, then reads the JSON lines of app.log back
 * and, where needed, the standard error that gtest captured. Because FileLines re-reads the whole
 * file, a test sees every line written since Init. The tests fix the file's key order and value
 * types, the console's one-line form, the escaping of awkward bytes, file and directory modes, the
 * console-only fallback, fatal exit, and that concurrent events do not tear.
 */
#include "internal/pkg/zlog/zlog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/core/json_string_cases.hpp"
#include "internal/pkg/core/test_util.hpp"

namespace velkor::zlog {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class ZlogTest : public ::testing::Test {
 protected:
  // Opens app.log afresh on each call and splits it on newlines; a missing file gives an empty
  // list, which the size assertions then report.
  std::vector<std::string> FileLines() const {
    std::ifstream in(dir_ / "app.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  core::testing::TempDir root_{"velkor-zlog"};
  const fs::path dir_ = root_ / "logs";  // made by the logger
};

TEST_F(ZlogTest, FileLineHasKeysInOrderWithTypedValues) {
  Init(dir_.string());
  // Taken one line above the Info() call, because the default source_location argument records
  // where Info is called, not where Msg is.
  const int line = __LINE__ + 1;
  Info()
      .Str("schedule_id", "a\"b")
      .Int("hour", -9)
      .Float("ratio", 0.25)
      .Bool("enabled", true)
      .Json("week_days", "[1, 3,5]")
      .Err(core::Error("boom"))
      .Msg("Executing scheduled task");

  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), 1u);
  // ordered_json keeps the keys in the order they appear in the line, where plain json would sort
  // them.
  const auto event = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& item : event.items()) keys.push_back(item.key());
  // The fixed keys frame the caller's: level first, then the fields in call order, then time,
  // caller and message.
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "schedule_id", "hour", "ratio", "enabled",
                                            "week_days", "error", "time", "caller", "message"}));
  EXPECT_EQ(event["level"], "info");
  EXPECT_EQ(event["schedule_id"], "a\"b");
  EXPECT_EQ(event["hour"], -9);
  EXPECT_EQ(event["ratio"], 0.25);
  EXPECT_EQ(event["enabled"], true);
  EXPECT_EQ(event["week_days"], nlohmann::json::parse("[1,3,5]"));
  EXPECT_EQ(event["error"], "boom");
  EXPECT_EQ(event["message"], "Executing scheduled task");
  // Whole seconds with either Z or a numeric offset, so the check holds whatever the host's time
  // zone is.
  EXPECT_TRUE(std::regex_match(event["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << event["time"];
  const std::string caller = event["caller"];
  EXPECT_THAT(caller, ::testing::EndsWith("zlog_test.cpp:" + std::to_string(line)));
}

TEST_F(ZlogTest, LevelsAndDebugDropped) {
  Init(dir_.string());
  ::testing::internal::CaptureStderr();
  // Debug is below the fixed info threshold, so it must reach neither the console nor the file;
  // the file then holds just the warn and error lines, in that order.
  Debug().Str("k", "v").Msg("routine pass");
  Warn().Msg("w");
  Error().Msg("e");
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(console, Not(HasSubstr("routine pass")));
  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["level"], "warn");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["level"], "error");
}

TEST_F(ZlogTest, ConsoleLineComesFirstAndIsOneLine) {
  Init(dir_.string());
  ::testing::internal::CaptureStderr();
  // The newline in the message is escaped as backslash-n on the console to keep it one line, while
  // the file keeps it as a real newline inside the JSON string.
  Info().Str("app_id", "cloud.app").Str("note", "two words").Int("n", 3).Msg("Scheduler\nstarted");
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
  EXPECT_THAT(console, HasSubstr("INF"));
  EXPECT_THAT(console, HasSubstr("zlog_test.cpp:"));
  EXPECT_THAT(console, HasSubstr("Scheduler\\nstarted"));
  // The colour reset follows each key's "=" and the value comes straight after it; a value with a
  // space is quoted, a plain one is not.
  EXPECT_THAT(console, HasSubstr("app_id=\x1b[0m"
                                 "cloud.app"));
  EXPECT_THAT(console, HasSubstr("note=\x1b[0m\"two words\""));
  EXPECT_THAT(console, HasSubstr("n=\x1b[0m"
                                 "3"));
  // The console's time is the file's time, in RFC 3339.
  const auto event = nlohmann::json::parse(FileLines().at(0));
  EXPECT_THAT(console, HasSubstr(event["time"].get<std::string>()));
  EXPECT_EQ(event["message"], "Scheduler\nstarted");
}

TEST_F(ZlogTest, ControlAndInvalidUtf8KeepTheLineJson) {
  Init(dir_.string());
  // The control byte must come out escaped, since the line still parses; the lone 0xff byte
  // becomes U+FFFD (bytes EF BF BD); text that does not parse as JSON is kept as a string; and
  // NaN, which JSON cannot hold, is written as the string "NaN".
  Info()
      .Str("raw", std::string("ok \x01 \xff end 中文"))
      .Json("bad", "{not json")
      .Float("nan", std::nan(""))
      .Msg("m");
  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), 1u);
  const auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["raw"], "ok \x01 \xef\xbf\xbd end 中文");
  EXPECT_EQ(event["bad"], "{not json");
  EXPECT_EQ(event["nan"], "NaN");
}

// Each awkward text as a field value, a key and the message: every line
// parses strictly, holds the one literal, and reads back as the text
// (invalid UTF-8 as U+FFFD).
TEST_F(ZlogTest, AwkwardBytesKeepEveryLineJson) {
  Init(dir_.string());
  const auto& texts = core::testing::AwkwardTexts();
  // No fixed key starts with "k", so the derived key cannot overwrite level, text, time, caller or
  // message.
  for (const auto& t : texts) Warn().Str("text", t.bytes).Str("k" + t.bytes, "v").Msg(t.bytes);
  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& t = texts[i];
    SCOPED_TRACE(t.name);
    const auto event = nlohmann::json::parse(lines[i]);  // throws on anything but JSON
    EXPECT_EQ(event["text"], t.read_back);
    EXPECT_EQ(event["message"], t.read_back);
    EXPECT_EQ(event["k" + t.read_back], "v");
    // Beyond reading back, the raw line must hold the exact literal, which fixes the escaping form
    // itself; "text" is followed by a comma and "message" closes the object.
    EXPECT_THAT(lines[i], HasSubstr(R"("text":)" + t.literal + ","));
    EXPECT_THAT(lines[i], HasSubstr(R"("message":)" + t.literal + "}"));
  }
}

TEST_F(ZlogTest, JsonFieldsAreWrittenCompactInTheirOwnOrder) {
  Init(dir_.string());
  Info()
      .Json("list", "[ \"<b>\", 1.50, -2, 18446744073709551615, {\"z\": null, \"a\": [true, {}]} ]")
      .Json("deep", std::string(10000, '[') + std::string(10000, ']'))
      .Json("too big", "[1e400]")
      .Msg("m");
  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("list":["\u003cb\u003e",1.5,-2,18446744073709551615,)"
                                  R"({"z":null,"a":[true,{}]}],)"));
  const auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["too big"], "[1e400]");
  EXPECT_TRUE(event["deep"].is_array());
}

TEST_F(ZlogTest, NewFileIsOwnerOnlyAndExistingFileIsAppended) {
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "app.log") << "{\"level\":\"info\",\"message\":\"before\"}\n"; }
  ::chmod((dir_ / "app.log").c_str(), 0644);
  // The file already exists with mode 0644, so Init must append after the old line and leave the
  // mode as it is.
  Init(dir_.string());
  Info().Msg("after");
  auto lines = FileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["message"], "before");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["message"], "after");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const fs::path fresh = dir_ / "fresh" / "nested";
  // With the mask cleared, the 0600 file and 0755 directory seen below are the modes the logger
  // asks for, not what the process mask left.
  const mode_t old_mask = ::umask(0);
  Init(fresh.string());
  ::umask(old_mask);
  Info().Msg("first");
  ASSERT_EQ(::stat((fresh / "app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ZlogTest, DirectoryThatCannotBeMadeFallsBackToConsole) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plain-file") << "x";
  // A path under a regular file cannot be made, so Init must warn on the console with an error
  // field and keep logging there rather than fail.
  const fs::path impossible = dir_ / "plain-file" / "logs";
  ::testing::internal::CaptureStderr();
  Init(impossible.string());
  Info().Str("k", "v").Msg("still on the console");
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(console, HasSubstr("WRN"));
  EXPECT_THAT(console, HasSubstr("Failed to create log directory, using console only"));
  EXPECT_THAT(console, HasSubstr("error="));
  EXPECT_THAT(console, HasSubstr("still on the console"));
  EXPECT_FALSE(fs::exists(impossible));
}

TEST_F(ZlogTest, FatalIsWrittenThenExitsWithStatusOne) {
  // EXPECT_EXIT runs the block in a child process, so the parent's reading of app.log afterwards
  // shows the fatal line reached the file before the exit; the matched text is checked against the
  // child's standard error.
  EXPECT_EXIT(
      {
        Init(dir_.string());
        Fatal().Err("cannot open").Msg("Failed to initialize database");
      },
      ::testing::ExitedWithCode(1), "Failed to initialize database");
  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), 1u);
  const auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["error"], "cannot open");
}

TEST_F(ZlogTest, ConcurrentEventsNeverInterleave) {
  Init(dir_.string());
  constexpr int kThreads = 8;
  constexpr int kEvents = 300;
  // A 700-byte payload makes each line long, so a mixed or torn write would show up in the checks
  // below.
  const std::string payload(700, 'x');
  ::testing::internal::CaptureStderr();
  {
    // The jthreads join when this block ends, before the capture of standard error stops.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEvents; ++i) {
          Info().Int("thread", t).Int("i", i).Str("payload", payload).Msg("tick");
        }
      });
    }
  }
  const std::string console = ::testing::internal::GetCapturedStderr();
  std::istringstream console_in(console);
  int console_lines = 0;
  for (std::string line; std::getline(console_in, line); ++console_lines) {
    ASSERT_THAT(line, ::testing::EndsWith("payload=\x1b[0m" + payload));  // the tail is whole
    ASSERT_EQ(line.find("INF"), line.rfind("INF"));                       // one event per line
  }
  EXPECT_EQ(console_lines, kThreads * kEvents);

  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEvents));
  // next[t] counts the events read so far from thread t, so each one must carry i equal to that
  // count.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const auto event = nlohmann::json::parse(line);  // throws on a torn line
    const int t = event["thread"];
    ASSERT_EQ(event["i"], next[t]++);  // one thread's events stay in order
    ASSERT_EQ(event["payload"], payload);
  }
}

}  // namespace
}  // namespace velkor::zlog
