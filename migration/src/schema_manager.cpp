/*
 * Turns the migrations' table, index and column descriptions into SQLite statements and runs them.
 * The render functions only build text, and each SchemaManager method passes its text to run,
 * which executes it on the session the manager refers to but does not own. Identifiers go through
 * quote_identifier, while column types and ON DELETE actions are inserted as they stand, so those
 * must be valid SQL.
 */
#include "migration/src/schema_manager.hpp"

#include "database/entity.hpp"

namespace quorin::migration {

namespace {
using db::quote_identifier;

// For example, ColumnDef("id", "varchar").not_null().primary_key() becomes "id" varchar NOT NULL
// PRIMARY KEY.
std::string render_column(const ColumnDef& column) {
  std::string out = quote_identifier(column.name);
  out += ' ';
  out += column.type;
  if (column.is_not_null) out += " NOT NULL";
  if (column.is_unique) out += " UNIQUE";
  if (column.is_primary_key) out += " PRIMARY KEY";
  return out;
}

Status run(db::Session& session, const std::string& sql) {
  auto done = session.execute(sql);
  if (!done) return std::move(done).take_error();
  return {};
}
}  // namespace

std::string render(const TableCreate& statement) {
  std::string out = "CREATE TABLE ";
  out += "IF NOT EXISTS ";
  out += quote_identifier(statement.table);
  out += " ( ";
  bool first = true;
  for (const ColumnDef& column : statement.columns) {
    if (!first) out += ", ";
    first = false;
    out += render_column(column);
  }
  for (const ForeignKeyDef& key : statement.foreign_keys) {
    // Key clauses start with a comma, so the table needs at least one column before them.
    out += ", FOREIGN KEY (";
    out += quote_identifier(key.column);
    out += ") REFERENCES ";
    out += quote_identifier(key.ref_table);
    out += " (";
    out += quote_identifier(key.ref_column);
    out += ")";
    // An empty action leaves the clause out, and SQLite then applies NO ACTION.
    if (!key.on_delete.empty()) {
      out += " ON DELETE ";
      out += key.on_delete;
    }
  }
  out += " )";
  return out;
}

std::string render(const IndexCreate& statement) {
  std::string out = "CREATE ";
  if (statement.is_unique) out += "UNIQUE ";
  out += "INDEX ";
  if (statement.is_if_not_exists) out += "IF NOT EXISTS ";
  out += quote_identifier(statement.name);
  out += " ON ";
  out += quote_identifier(statement.table);
  out += " (";
  bool first = true;
  for (const std::string& column : statement.columns) {
    if (!first) out += ", ";
    first = false;
    out += quote_identifier(column);
  }
  out += ")";
  return out;
}

std::string render_drop_table(std::string_view table, bool if_exists) {
  return std::string("DROP TABLE ") + (if_exists ? "IF EXISTS " : "") + quote_identifier(table);
}

// Index names are unique across an SQLite database, so no table is needed to find one; a missing
// index is an error.
std::string render_drop_index(std::string_view index) { return "DROP INDEX " + quote_identifier(index); }

// SQLite refuses to add a PRIMARY KEY or UNIQUE column, and also a NOT NULL one without a default
// when the table has rows, so a column added here has to do without those flags.
std::string render_add_column(std::string_view table, const ColumnDef& column) {
  return "ALTER TABLE " + quote_identifier(table) + " ADD COLUMN " + render_column(column);
}

// SQLite refuses this for a column that is indexed, a primary key or part of a foreign key; such a
// column needs its indexes dropped first or a table rebuild.
std::string render_drop_column(std::string_view table, std::string_view column) {
  return "ALTER TABLE " + quote_identifier(table) + " DROP COLUMN " + quote_identifier(column);
}

Status SchemaManager::create_table(const TableCreate& statement) { return run(session_, render(statement)); }
Status SchemaManager::drop_table(std::string_view table, bool if_exists) {
  return run(session_, render_drop_table(table, if_exists));
}
Status SchemaManager::create_index(const IndexCreate& statement) { return run(session_, render(statement)); }
Status SchemaManager::drop_index(std::string_view index) { return run(session_, render_drop_index(index)); }
Status SchemaManager::add_column(std::string_view table, const ColumnDef& column) {
  return run(session_, render_add_column(table, column));
}
Status SchemaManager::drop_column(std::string_view table, std::string_view column) {
  return run(session_, render_drop_column(table, column));
}
Status SchemaManager::execute(std::string_view sql) { return run(session_, std::string(sql)); }

}  // namespace quorin::migration
