/*
 * Out-of-line parts of Rows, which reads a row-major value vector through a shared column list,
 * and helpers that classify errors by kind or message.
 */
#include "internal/pkg/entsql/driver.hpp"

namespace velkor::entsql {

Rows::Rows(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

const std::vector<std::string>& Rows::Columns() const {
  // A function-local empty list lets a default-made Rows still return a reference.
  static const std::vector<std::string> kNone;
  return columns_ ? *columns_ : kNone;
}

std::size_t Rows::size() const {
  const std::size_t n = ColumnCount();
  // The row count is values divided by columns, e.g. 26 values over 13 columns is 2 rows. With no
  // columns the count is 0, which avoids dividing by zero.
  return n == 0 ? 0 : values_.size() / n;
}

int Rows::ColumnIndex(std::string_view name) const {
  const auto& cols = Columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // When names repeat, the first match wins.
    if (cols[i] == name) return static_cast<int>(i);
  }
  return -1;
}

bool IsConstraintError(const core::Error& err) {
  // Walks the Cause chain, so a SQLite message wrapped in another error is still recognised.
  for (const core::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == core::ErrorKind::kConstraint) return true;
    const std::string& m = e->Message();
    if (m.find("UNIQUE constraint failed") != std::string::npos ||
        m.find("FOREIGN KEY constraint failed") != std::string::npos ||
        m.find("CHECK constraint failed") != std::string::npos) {
      return true;
    }
  }
  return false;
}

core::Error NotFoundError() {
  return core::Error("sql: no rows in result set", core::ErrorKind::kNotFound);
}

bool IsNotFound(const core::Error& err) { return err.Is(core::ErrorKind::kNotFound); }

}  // namespace velkor::entsql
