// What the generated per-record packages (internal/ent/schedule, ...) build
// on: column values, predicates and validators over the run-time tables.
#pragma once

#include <array>
#include <string_view>

#include "internal/ent/mutation.hpp"
#include "internal/ent/table.hpp"
#include "internal/ent/value.hpp"
#include "internal/pkg/entsql/builder.hpp"

namespace velkor::ent::internal {

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

/// Runs the installed validator of column `col` of record `index`.
core::Result<void> Validate(std::size_t index, std::size_t col, const Value& v);

/// column = value, qualified by the selector's table.
inline entsql::SelectorFunc EQ(std::string_view column, const Value& v) {
  return entsql::FieldEQ(std::string(column), ToSQL(v));
}

}  // namespace velkor::ent::internal
