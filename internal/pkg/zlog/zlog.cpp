/*
 * Structured logging. Debug through Fatal return an Event that gathers typed key/value fields, and
 * Msg renders it twice with one shared timestamp. The first rendering is a colored line written to
 * stderr under g_console_mu; the second, when Init has installed a RotatingFile in the shared
 * slot, is one JSON line appended to that file. Every string in the JSON line, keys included, goes
 * through core::AppendJSONString, and caller-supplied JSON is re-emitted by an nlohmann SAX pass
 * so that malformed text becomes a quoted string. Init may be called again; it replaces the
 * writer, or clears the slot when the directory cannot be made.
 */
#include "internal/pkg/zlog/zlog.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/pkg/core/clock.hpp"
#include "internal/pkg/core/json_string.hpp"
#include "internal/pkg/core/line_writer.hpp"
#include "internal/pkg/zlog/rotating_file.hpp"

namespace velkor::zlog {
namespace {

// Used when Init gets an empty directory.
constexpr const char* kDefaultDir = "/var/log/velkor";
constexpr const char* kFileName = "app.log";

// The file writer, replaced by Init and read by every event. Never
// destroyed: tasks may still log while the process exits.
std::atomic<std::shared_ptr<RotatingFile>>& FileSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<RotatingFile>>();
  return *slot;
}
// Console lines of concurrent events must not interleave.
std::mutex g_console_mu;

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  // Reached only for values outside the enumerators.
  return "info";
}

const char* ConsoleLevel(Level level) {
  switch (level) {
    case Level::kDebug:
      return "\x1b[33mDBG\x1b[0m";
    case Level::kInfo:
      return "\x1b[32mINF\x1b[0m";
    case Level::kWarn:
      return "\x1b[31mWRN\x1b[0m";
    case Level::kError:
      return "\x1b[1m\x1b[31mERR\x1b[0m\x1b[0m";
    case Level::kFatal:
      return "\x1b[1m\x1b[31mFTL\x1b[0m\x1b[0m";
  }
  return "???";
}

// Every string of a line, keys included, goes through the one JSON string
// writer, so that any bytes leave the line valid JSON.
void AppendJsonString(std::string& out, std::string_view s) { core::AppendJSONString(out, s); }

// A JSON text given by the caller, written again compactly with the line's
// own string writer; false (with `out` cut back) when the text is not JSON.
class Rewriter {
 public:
  // start_ marks where this value begins in out, so parse_error can cut the partial output back to
  // it.
  explicit Rewriter(std::string& out) : out_(out), start_(out.size()) {}

  bool null() { return Scalar("null"); }
  bool boolean(bool b) { return Scalar(b ? "true" : "false"); }
  bool number_integer(std::int64_t v) { return Scalar(std::to_string(v)); }
  bool number_unsigned(std::uint64_t v) { return Scalar(std::to_string(v)); }
  // Re-dumped by nlohmann; the caller's original spelling of the number is not kept.
  bool number_float(double v, const std::string&) { return Scalar(nlohmann::json(v).dump()); }
  bool string(std::string& s) {
    Comma();
    AppendJsonString(out_, s);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open('{'); }
  bool end_object() { return Close('}'); }
  bool start_array(std::size_t) { return Open('['); }
  bool end_array() { return Close(']'); }
  bool key(std::string& k) {
    Comma();
    AppendJsonString(out_, k);
    out_.push_back(':');
    after_key_ = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    out_.resize(start_);
    return false;
  }

 private:
  // E.g. {"a":1,"b":[2,3]}: key a takes the object's first slot with no comma, 1 follows a key,
  // key b finds the object already holds an element and adds ',', and 3 gets a comma inside the
  // array; a top-level scalar has no open container.
  void Comma() {
    if (after_key_) {
      after_key_ = false;
    } else if (!open_.empty()) {
      if (open_.back()) out_.push_back(',');
      open_.back() = true;
    }
  }
  bool Scalar(std::string_view text) {
    Comma();
    out_.append(text);
    return true;
  }
  bool Open(char bracket) {
    Comma();
    out_.push_back(bracket);
    open_.push_back(false);
    return true;
  }
  // No Comma here: the closing bracket follows the last element directly.
  bool Close(char bracket) {
    open_.pop_back();
    out_.push_back(bracket);
    return true;
  }

  std::string& out_;
  std::size_t start_;
  bool after_key_ = false;
  std::vector<bool> open_;  // per open container: whether it has an element yet
};

// Non-finite values become NaN, +Inf or -Inf; others use fmt's shortest form, e.g. 1.0 as "1" and
// 0.1 as "0.1".
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

void AppendJsonValue(std::string& out, const Event::Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    AppendJsonString(out, *s);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    out.append(std::to_string(*i));
  } else if (const auto* d = std::get_if<double>(&value)) {
    // JSON has no NaN or infinities; those are written as strings.
    if (std::isfinite(*d)) {
      out.append(FloatText(*d));
    } else {
      AppendJsonString(out, FloatText(*d));
    }
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out.append(*b ? "true" : "false");
  } else if (const auto* raw = std::get_if<Event::RawJson>(&value)) {
    // A broken text would break the line for every reader: keep it a string.
    Rewriter rewriter(out);
    // E.g. Json("k", "{bad") makes the parse fail, parse_error removes any partial output, and the
    // line gets "k":"{bad".
    if (!nlohmann::json::sax_parse(raw->text, &rewriter)) AppendJsonString(out, raw->text);
  }
}

std::string CallerText(const std::source_location& where) {
  return fmt::format("{}:{}", where.file_name(), where.line());
}

// Order is fixed: level, then the fields as added (duplicates included), then time, caller and
// message.
std::string JsonLine(const Event& event, std::string_view message, const std::string& time) {
  std::string out;
  out.reserve(128 + message.size());
  out.append(R"({"level":)");
  AppendJsonString(out, LevelName(event.GetLevel()));
  for (const auto& [key, value] : event.Fields()) {
    out.push_back(',');
    AppendJsonString(out, key);
    out.push_back(':');
    AppendJsonValue(out, value);
  }
  out.append(R"(,"time":)");
  AppendJsonString(out, time);
  out.append(R"(,"caller":)");
  AppendJsonString(out, CallerText(event.Where()));
  out.append(R"(,"message":)");
  AppendJsonString(out, message);
  out.append("}\n");
  return out;
}

// Console texts stay on one line; values with blanks or quotes are quoted.
std::string ConsoleText(std::string_view s, bool quote_if_needed) {
  // An empty value is quoted as "" so it stays visible.
  bool needs_quote = s.empty() && quote_if_needed;
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Control bytes always force escaping; blanks, quotes and backslashes do so only for values,
    // so a message "disk full" stays bare while a value "disk full" is shown in quotes.
    if (c < 0x20 || c == 0x7F || (quote_if_needed && (c == ' ' || c == '"' || c == '\\'))) {
      needs_quote = true;
      break;
    }
  }
  if (!needs_quote) return std::string(s);
  std::string out;
  AppendJsonString(out, s);
  // Messages and raw JSON keep the escaping but drop the first and last characters, the quotes the
  // JSON string writer adds.
  if (!quote_if_needed) return out.substr(1, out.size() - 2);
  return out;
}

std::string ConsoleValue(const Event::Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return ConsoleText(*s, true);
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return FloatText(*d);
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  // Raw JSON is shown as given, with only control bytes escaped.
  if (const auto* raw = std::get_if<Event::RawJson>(&value)) return ConsoleText(raw->text, false);
  return {};
}

std::string ConsoleLine(const Event& event, std::string_view message, const std::string& time) {
  // Layout: time, level tag, caller, '>', message, then key=value pairs; the value of a key named
  // "error" is printed in red.
  std::string out = fmt::format("\x1b[90m{}\x1b[0m {} \x1b[1m{}\x1b[0m\x1b[36m >\x1b[0m {}", time,
                                ConsoleLevel(event.GetLevel()), CallerText(event.Where()),
                                ConsoleText(message, false));
  for (const auto& [key, value] : event.Fields()) {
    if (key == "error") {
      out.append(fmt::format(" \x1b[36m{}=\x1b[0m\x1b[31m{}\x1b[0m", key, ConsoleValue(value)));
    } else {
      out.append(fmt::format(" \x1b[36m{}=\x1b[0m{}", key, ConsoleValue(value)));
    }
  }
  out.push_back('\n');
  return out;
}

void WriteConsole(const std::string& line) {
  std::lock_guard lock(g_console_mu);
  (void)core::WriteAll(STDERR_FILENO, line);
}

}  // namespace

Event::Event(Level level, std::source_location where) : level_(level), where_(where) {}

Event& Event::Str(std::string_view key, std::string_view value) {
  // Fields are stored only when the event is Enabled, so a filtered event copies no strings.
  if (Enabled()) fields_.emplace_back(std::string(key), std::string(value));
  return *this;
}
Event& Event::Int(std::string_view key, std::int64_t value) {
  if (Enabled()) fields_.emplace_back(std::string(key), value);
  return *this;
}
Event& Event::Float(std::string_view key, double value) {
  if (Enabled()) fields_.emplace_back(std::string(key), value);
  return *this;
}
Event& Event::Bool(std::string_view key, bool value) {
  if (Enabled()) fields_.emplace_back(std::string(key), value);
  return *this;
}
Event& Event::Json(std::string_view key, std::string json_text) {
  if (Enabled()) fields_.emplace_back(std::string(key), RawJson{std::move(json_text)});
  return *this;
}
// Both forms use the key "error", which ConsoleLine highlights.
Event& Event::Err(const core::Error& error) { return Str("error", error.Message()); }
Event& Event::Err(std::string_view error_text) { return Str("error", error_text); }

void Event::Msg(std::string_view message) {
  if (Enabled()) {
    // One timestamp serves both lines, so console and file agree.
    const std::string time = core::NowRFC3339();
    WriteConsole(ConsoleLine(*this, message, time));
    // load gives this event its own shared_ptr, so a writer that Init replaces meanwhile stays
    // alive until this write ends.
    if (const std::shared_ptr<RotatingFile> file = FileSlot().load()) {
      // A failed file write leaves the console line as the only record.
      (void)file->Write(JsonLine(*this, message, time));
    }
  }
  // Runs whether or not the event was enabled; _Exit ends the process with status 1 without
  // running atexit handlers or static destructors.
  if (level_ == Level::kFatal) std::_Exit(1);
}

Event Debug(std::source_location where) { return Event(Level::kDebug, where); }
Event Info(std::source_location where) { return Event(Level::kInfo, where); }
Event Warn(std::source_location where) { return Event(Level::kWarn, where); }
Event Error(std::source_location where) { return Event(Level::kError, where); }
Event Fatal(std::source_location where) { return Event(Level::kFatal, where); }

void Init(const std::string& log_dir) {
  const std::string dir = log_dir.empty() ? kDefaultDir : log_dir;
  if (auto made = MakeDirs(dir); !made) {
    // Cleared before the warning, so any previous writer is dropped and the warning goes to the
    // console only.
    FileSlot().store(nullptr);
    Warn().Err(made.error()).Msg("Failed to create log directory, using console only");
    return;
  }
  // The file itself is opened at the first write; a replaced writer is destroyed when the last
  // event holding it finishes.
  FileSlot().store(std::make_shared<RotatingFile>(dir + "/" + kFileName));
}

}  // namespace velkor::zlog
