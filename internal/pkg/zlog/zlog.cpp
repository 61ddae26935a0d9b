// Minimal console-only stand-in; replaced by the full logger.
#include "internal/pkg/zlog/zlog.hpp"

#include <cstdio>
#include <cstdlib>

namespace velkor::zlog {

Event::Event(Level level, std::source_location where) : level_(level), where_(where) {}

Event& Event::Str(std::string_view key, std::string_view value) {
  if (enabled()) fields_.emplace_back(std::string(key), std::string(value));
  return *this;
}
Event& Event::Int(std::string_view key, std::int64_t value) {
  if (enabled()) fields_.emplace_back(std::string(key), value);
  return *this;
}
Event& Event::Float(std::string_view key, double value) {
  if (enabled()) fields_.emplace_back(std::string(key), value);
  return *this;
}
Event& Event::Bool(std::string_view key, bool value) {
  if (enabled()) fields_.emplace_back(std::string(key), value);
  return *this;
}
Event& Event::Json(std::string_view key, std::string json_text) {
  if (enabled()) fields_.emplace_back(std::string(key), RawJson{std::move(json_text)});
  return *this;
}
Event& Event::Err(const core::Error& error) { return Str("error", error.Message()); }
Event& Event::Err(std::string_view error_text) { return Str("error", error_text); }

void Event::Msg(std::string_view message) {
  if (enabled()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
  if (level_ == Level::kFatal) std::_Exit(1);
}

Event Debug(std::source_location where) { return Event(Level::kDebug, where); }
Event Info(std::source_location where) { return Event(Level::kInfo, where); }
Event Warn(std::source_location where) { return Event(Level::kWarn, where); }
Event Error(std::source_location where) { return Event(Level::kError, where); }
Event Fatal(std::source_location where) { return Event(Level::kFatal, where); }

void Init(const std::string&) {}

}  // namespace velkor::zlog
