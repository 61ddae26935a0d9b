// Values that cross the SQL layer: bound statement parameters and scanned
// columns. Values are always bound as parameters, never spliced into SQL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/pkg/core/result.hpp"
#include "internal/pkg/core/time.hpp"
#include "internal/pkg/core/uuid.hpp"

namespace velkor::entsql {

/// Raw bytes, bound and read as an SQLite BLOB.
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

/// One SQL value. How each kind is bound:
///   NULL, int64, double, text, blob as themselves; bool as 0/1;
///   core::Time as its stored time text (Time::StoredText);
///   core::UUID as its 36-character lowercase text.
/// Scanned columns hold NULL, int64, double, text or blob, except that a
/// column declared "datetime" whose text parses (Time::ParseStored) holds a
/// core::Time.
class Value {
 public:
  using Data = std::variant<std::monostate, std::int64_t, double, std::string, Blob, bool,
                            core::Time, core::UUID>;

  Value() = default;
  Value(std::nullptr_t) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I v)
      : data_(static_cast<std::int64_t>(v)) {}
  Value(bool v) : data_(v) {}
  Value(double v) : data_(v) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(std::string_view v) : data_(std::string(v)) {}
  Value(const char* v) : data_(std::string(v)) {}
  Value(Blob v) : data_(std::move(v)) {}
  Value(core::Time v) : data_(std::move(v)) {}
  Value(core::UUID v) : data_(v) {}

  static Value Null() { return Value(); }
  /// A BLOB holding `bytes` (for JSON texts stored as blobs).
  static Value Bytes(std::string bytes) { return Value(Blob{std::move(bytes)}); }

  const Data& data() const { return data_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(data_); }
  template <typename T>
  bool Is() const {
    return std::holds_alternative<T>(data_);
  }
  template <typename T>
  const T* Get() const {
    return std::get_if<T>(&data_);
  }
  /// The held value open to change or to moving from (a scanned text moved
  /// into a record field, say); null when the value holds another kind.
  template <typename T>
  T* GetMutable() {
    return std::get_if<T>(&data_);
  }
  Data& MutableData() { return data_; }

  // Conversions used when reading a column into a record field. Each fails
  // with a descriptive error when the value has an unsuitable kind.
  /// int64; a bool as 0/1; a double with no fraction.
  core::Result<std::int64_t> AsInt() const;
  /// double; an int64 converted.
  core::Result<double> AsDouble() const;
  /// bool; an int64 as != 0.
  core::Result<bool> AsBool() const;
  /// text; a blob's bytes; a Time's stored text; a UUID's text.
  core::Result<std::string> AsText() const;
  /// Time; a text parsed with Time::ParseStored.
  core::Result<core::Time> AsTime() const;
  /// UUID; a text parsed; a 16-byte blob taken as the raw bytes.
  core::Result<core::UUID> AsUUID() const;

  /// A short printable form for statement logs: NULL as "<nil>", texts
  /// as they are, bools as true/false, times as their stored text.
  std::string DebugString() const;

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  Data data_;
};

using Args = std::vector<Value>;

/// "[a 1 true <nil>]": the arguments for statement logs.
std::string ArgsString(const Args& args);

}  // namespace velkor::entsql
