#pragma once
// The schema statements of the migrations, rendered for SQLite in one style: identifiers in
// double quotes, a column as name, type, NOT NULL / UNIQUE, then PRIMARY KEY last; foreign
// keys as unnamed FOREIGN KEY clauses; one change per ALTER TABLE; an index drop names no
// table.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"

namespace quorin::migration {

struct ColumnDef {
  ColumnDef(std::string column_name, std::string column_type)
      : name(std::move(column_name)), type(std::move(column_type)) {}
  [[nodiscard]] ColumnDef not_null() const { return with(&ColumnDef::is_not_null); }
  [[nodiscard]] ColumnDef unique() const { return with(&ColumnDef::is_unique); }
  [[nodiscard]] ColumnDef primary_key() const { return with(&ColumnDef::is_primary_key); }

  std::string name;
  std::string type;  // "varchar", "text", "integer", "bigint", "double", "boolean", ...
  bool is_not_null = false;
  bool is_unique = false;
  bool is_primary_key = false;

 private:
  [[nodiscard]] ColumnDef with(bool ColumnDef::*flag) const {
    ColumnDef copy = *this;
    copy.*flag = true;
    return copy;
  }
};

// The name exists only in the migration's definition: SQLite's rendering leaves it out.
struct ForeignKeyDef {
  std::string name;
  std::string column;
  std::string ref_table;
  std::string ref_column;
  std::string on_delete;  // "CASCADE", "SET NULL"
};

// CREATE TABLE IF NOT EXISTS, as every table creation of the migrations.
struct TableCreate {
  std::string table;
  std::vector<ColumnDef> columns;
  std::vector<ForeignKeyDef> foreign_keys = {};
};

struct IndexCreate {
  IndexCreate(std::string index_name, std::string index_table, std::vector<std::string> index_columns)
      : name(std::move(index_name)), table(std::move(index_table)), columns(std::move(index_columns)) {}
  [[nodiscard]] IndexCreate unique() const {
    IndexCreate copy = *this;
    copy.is_unique = true;
    return copy;
  }
  [[nodiscard]] IndexCreate if_not_exists() const {
    IndexCreate copy = *this;
    copy.is_if_not_exists = true;
    return copy;
  }

  std::string name;
  std::string table;
  std::vector<std::string> columns;
  bool is_unique = false;
  bool is_if_not_exists = false;
};

[[nodiscard]] std::string render(const TableCreate& statement);
[[nodiscard]] std::string render(const IndexCreate& statement);
[[nodiscard]] std::string render_drop_table(std::string_view table, bool if_exists);
[[nodiscard]] std::string render_drop_index(std::string_view index);
[[nodiscard]] std::string render_add_column(std::string_view table, const ColumnDef& column);
[[nodiscard]] std::string render_drop_column(std::string_view table, std::string_view column);

// The runner's handle given to a migration's steps: each operation renders one statement and
// runs it on the migration's session, returning the database error unchanged.
class SchemaManager {
 public:
  explicit SchemaManager(db::Session& session) : session_(session) {}

  [[nodiscard]] Status create_table(const TableCreate& statement);
  [[nodiscard]] Status drop_table(std::string_view table, bool if_exists = false);
  [[nodiscard]] Status create_index(const IndexCreate& statement);
  [[nodiscard]] Status drop_index(std::string_view index);
  [[nodiscard]] Status add_column(std::string_view table, const ColumnDef& column);
  [[nodiscard]] Status drop_column(std::string_view table, std::string_view column);
  // One raw SQL statement, no bound values.
  [[nodiscard]] Status execute(std::string_view sql);

 private:
  db::Session& session_;
};

}  // namespace quorin::migration
