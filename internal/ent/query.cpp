/*
 * Holds the non-template parts of the query layer: ordering options that check their fields
 * against the table, the scanners that read scalar selections, and the invalid-field error. Each
 * scalar ScanRows overload reads the first column of every row through one typed accessor, appends
 * the results, and stops at the first value that does not convert.
 */
#include "internal/ent/query.hpp"

namespace velkor::ent {

namespace {

// Turns a CheckColumn failure into a ValidationError on the field, prefixed "ent: "; an existing
// column gives nullopt.
std::optional<core::Error> CheckOrderField(std::string_view table, std::string_view field) {
  auto err = internal::CheckColumn(table, field);
  if (!err) return std::nullopt;
  return ValidationError(field, core::Error("ent: " + err->Message()));
}

}  // namespace

entsql::SelectorFunc OrderFields(std::vector<std::string> fields, bool desc) {
  // The checker goes into FieldOrder, which records its error on the selection instead of failing
  // here.
  return entsql::FieldOrder{std::move(fields), desc, &CheckOrderField};
}

namespace internal {
namespace {

template <typename V, typename Read>
core::Result<void> ScanFirstColumn(const entsql::Rows& rows, std::vector<V>& dest, Read&& read) {
  // A result without columns leaves dest untouched; otherwise space is reserved beyond what dest
  // already holds, since rows are appended.
  if (rows.ColumnCount() == 0) return {};
  dest.reserve(dest.size() + rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto v = read(rows.At(i, 0));
    if (!v) return core::Fail(v.error());
    dest.push_back(std::move(*v));
  }
  return {};
}

}  // namespace

core::Result<void> ScanRows(const entsql::Rows& rows, std::vector<std::string>& dest) {
  return ScanFirstColumn(rows, dest, [](const entsql::Value& v) { return v.AsText(); });
}
core::Result<void> ScanRows(const entsql::Rows& rows, std::vector<std::int64_t>& dest) {
  return ScanFirstColumn(rows, dest, [](const entsql::Value& v) { return v.AsInt(); });
}
core::Result<void> ScanRows(const entsql::Rows& rows, std::vector<double>& dest) {
  return ScanFirstColumn(rows, dest, [](const entsql::Value& v) { return v.AsDouble(); });
}
core::Result<void> ScanRows(const entsql::Rows& rows, std::vector<bool>& dest) {
  return ScanFirstColumn(rows, dest, [](const entsql::Value& v) { return v.AsBool(); });
}
core::Result<void> ScanRows(const entsql::Rows& rows, std::vector<core::UUID>& dest) {
  return ScanFirstColumn(rows, dest, [](const entsql::Value& v) { return v.AsUUID(); });
}
core::Result<void> ScanRows(const entsql::Rows& rows, std::vector<core::Time>& dest) {
  return ScanFirstColumn(rows, dest, [](const entsql::Value& v) { return v.AsTime(); });
}
core::Result<void> ScanRows(const entsql::Rows& rows, entsql::Rows& dest) {
  // The raw form replaces dest with a copy of every row and column.
  dest = rows;
  return {};
}

core::Error InvalidField(const std::string& field) {
  return ValidationError(field,
                         core::Error(fmt::format("ent: invalid field {} for query", Quote(field))));
}

}  // namespace internal
}  // namespace velkor::ent
