/*
 * Converts a Value's variant to the type a caller asks for. Each As method accepts its own kind
 * plus a few neighbours and fails with an error naming the stored kind. DebugString and ArgsString
 * render values as text without failing.
 */
#include "internal/pkg/entsql/value.hpp"

#include <fmt/format.h>

#include <cmath>

namespace velkor::entsql {
namespace {

// This switch on index assumes the alternatives of Value::Data are declared in this order.
const char* KindName(const Value::Data& d) {
  switch (d.index()) {
    case 0:
      return "NULL";
    case 1:
      return "int64";
    case 2:
      return "float64";
    case 3:
      return "text";
    case 4:
      return "blob";
    case 5:
      return "bool";
    case 6:
      return "time";
    case 7:
      return "uuid";
  }
  return "unknown";
}

core::Error Unsupported(const Value::Data& d, const char* target) {
  return core::Error(
      fmt::format("sql: converting {} value to {} is unsupported", KindName(d), target));
}

}  // namespace

core::Result<std::int64_t> Value::AsInt() const {
  if (const auto* v = Get<std::int64_t>()) return *v;
  if (const auto* v = Get<bool>()) return *v ? 1 : 0;
  if (const auto* v = Get<double>()) {
    // The check accepts only whole numbers below 9.2e18, which is under 2^63, so the cast cannot
    // overflow. For example, 3.0 gives 3, while 3.5 fails. NaN also fails, since trunc(NaN) never
    // equals NaN.
    if (std::trunc(*v) == *v && std::abs(*v) < 9.2e18) return static_cast<std::int64_t>(*v);
    return core::Fail(
        fmt::format("sql: converting float64 {} to int64: has a fraction or is out of range", *v));
  }
  return core::Fail(Unsupported(data_, "int64"));
}

core::Result<double> Value::AsDouble() const {
  if (const auto* v = Get<double>()) return *v;
  // Integers above 2^53 can lose precision here without any error.
  if (const auto* v = Get<std::int64_t>()) return static_cast<double>(*v);
  return core::Fail(Unsupported(data_, "float64"));
}

core::Result<bool> Value::AsBool() const {
  if (const auto* v = Get<bool>()) return *v;
  // Any nonzero integer counts as true, for example 2.
  if (const auto* v = Get<std::int64_t>()) return *v != 0;
  return core::Fail(Unsupported(data_, "bool"));
}

core::Result<std::string> Value::AsText() const {
  if (const auto* v = Get<std::string>()) return *v;
  // The blob's bytes are returned as text unchanged.
  if (const auto* v = Get<Blob>()) return v->bytes;
  if (const auto* v = Get<core::Time>()) return v->StoredText();
  if (const auto* v = Get<core::UUID>()) return v->String();
  return core::Fail(Unsupported(data_, "text"));
}

core::Result<core::Time> Value::AsTime() const {
  if (const auto* v = Get<core::Time>()) return *v;
  if (const auto* v = Get<std::string>()) {
    auto t = core::Time::ParseStored(*v);
    if (!t)
      return core::Fail(fmt::format("sql: unsupported Scan, storing text {:?} into time", *v));
    return t;
  }
  return core::Fail(Unsupported(data_, "time"));
}

core::Result<core::UUID> Value::AsUUID() const {
  if (const auto* v = Get<core::UUID>()) return *v;
  if (const auto* v = Get<std::string>()) return core::UUID::Parse(*v);
  if (const auto* v = Get<Blob>()) {
    // A blob of exactly 16 bytes is read as a raw UUID. A blob of any other length is parsed as
    // the UUID's text form.
    if (v->bytes.size() == 16) return core::UUID::FromBytes(v->bytes);
    return core::UUID::Parse(v->bytes);
  }
  return core::Fail(Unsupported(data_, "uuid"));
}

std::string Value::DebugString() const {
  // This uses the same index order as KindName. Blobs and text are returned raw, unquoted and
  // unescaped.
  switch (data_.index()) {
    case 0:
      return "<nil>";
    case 1:
      return std::to_string(std::get<std::int64_t>(data_));
    case 2:
      return fmt::format("{}", std::get<double>(data_));
    case 3:
      return std::get<std::string>(data_);
    case 4:
      return std::get<Blob>(data_).bytes;
    case 5:
      return std::get<bool>(data_) ? "true" : "false";
    case 6:
      return std::get<core::Time>(data_).StoredText();
    case 7:
      return std::get<core::UUID>(data_).String();
  }
  return {};
}

// For example, the arguments 1, "a" and NULL render as "[1 a <nil>]".
std::string ArgsString(const Args& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i].DebugString();
  }
  out += ']';
  return out;
}

}  // namespace velkor::entsql
