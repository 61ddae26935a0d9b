/*
 * Turns each schema record into an entsql table declaration and builds that list once per process.
 * Schema hands the list to an entsql migrator over the client's driver. WriteTo swaps in a driver
 * that writes the statements to a stream instead of running them.
 */
#include "internal/ent/migrate/migrate.hpp"

#include "internal/ent/schema/schema.hpp"

namespace velkor::ent::migrate {
namespace {

// Maps field types to declared column type names; any value outside the listed enumerators falls
// back to "text".
std::string DeclaredType(schema::Type type) {
  switch (type) {
    case schema::Type::kUUID:
      return "uuid";
    case schema::Type::kString:
    case schema::Type::kEnum:
      return "text";
    case schema::Type::kInts:
      return "json";
    case schema::Type::kInt:
      return "integer";
    case schema::Type::kBool:
      return "bool";
    case schema::Type::kTime:
      return "datetime";
  }
  return "text";
}

// Only constant defaults have a column default; the clock, random ids and
// the weekday list exist in the create builder alone.
std::optional<std::string> DefaultExpr(const schema::Default& d) {
  switch (d.kind) {
    case schema::Default::Kind::kText:
      return entsql::SQLLiteral(entsql::Value(d.text));
    case schema::Default::Kind::kInt:
      return entsql::SQLLiteral(entsql::Value(d.number));
    case schema::Default::Kind::kBool:
      return entsql::SQLLiteral(entsql::Value(d.flag));
    default:
      return std::nullopt;
  }
}

// The first field of a record always becomes the sole primary key, so every record needs at least
// one field. `id` never gets a separate unique flag, since the primary key already covers it.
entsql::Table Declare(const schema::Record& r) {
  entsql::Table t;
  t.name = r.table;
  for (const auto& f : r.fields) {
    entsql::Column c;
    c.name = f.name;
    c.type = DeclaredType(f.type);
    c.nullable = f.optional;
    c.unique = f.unique && f.name != "id";
    c.default_expr = DefaultExpr(f.value);
    // Only an auto-increment default sets `increment`, which gives notify_configs its integer
    // AUTOINCREMENT id.
    c.increment = f.value.kind == schema::Default::Kind::kAutoIncrement;
    c.enums = f.enum_values;
    t.columns.push_back(std::move(c));
  }
  t.primary_key = {r.fields.front().name};
  return t;
}

}  // namespace

const std::vector<entsql::Table>& Tables() {
  // A static lambda initializer runs once, on the first call, and is thread-safe under C++ static
  // initialization.
  static const std::vector<entsql::Table> tables = [] {
    std::vector<entsql::Table> out;
    for (const auto& r : schema::Records()) out.push_back(Declare(r));
    return out;
  }();
  return tables;
}

core::Result<void> Create(const core::Context& ctx, const std::shared_ptr<entsql::Driver>& drv,
                          const std::vector<entsql::Table>& tables, Option opts) {
  auto m = entsql::Migrator::New(drv, opts);
  // Only a failure to build the migrator gets the "ent/migrate: " prefix.
  if (!m) return core::Fail(core::Error::WithPrefix("ent/migrate: ", m.error()));
  return m->Create(ctx, tables);
}

core::Result<void> Schema::Create(const core::Context& ctx, Option opts) const {
  return migrate::Create(ctx, driver_, Tables(), opts);
}

core::Result<void> Schema::WriteTo(const core::Context& ctx, std::ostream& out, Option opts) const {
  return migrate::Create(ctx, entsql::WriteDriver(driver_, out), Tables(), opts);
}

}  // namespace velkor::ent::migrate
