#pragma once
// The schema statements of the migrations, rendered for SQLite in one style: identifiers in
// double quotes, a column as name, type, NOT NULL / UNIQUE, then PRIMARY KEY last; foreign
// keys as unnamed FOREIGN KEY clauses; one change per ALTER TABLE; an index drop names no
// table.

#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "main/result.hpp"

namespace quorin::migration {

struct ColumnDef {
  std::string name;
  std::string type;  // "varchar", "text", "integer", "bigint", "double", "boolean", ...
  bool not_null = false;
  bool unique = false;
  bool primary_key = false;
};

// The name exists only in the migration's definition: SQLite's rendering leaves it out.
struct ForeignKeyDef {
  std::string name;
  std::string column;
  std::string ref_table;
  std::string ref_column;
  std::string on_delete;  // "CASCADE", "SET NULL"
};

struct TableCreate {
  std::string table;
  bool if_not_exists = true;
  std::vector<ColumnDef> columns;
  std::vector<ForeignKeyDef> foreign_keys;
};

struct IndexCreate {
  std::string name;
  std::string table;
  std::vector<std::string> columns;
  bool unique = false;
  bool if_not_exists = false;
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

  [[nodiscard]] static std::string_view backend() { return "sqlite"; }

  [[nodiscard]] Status create_table(const TableCreate& statement);
  [[nodiscard]] Status drop_table(std::string_view table, bool if_exists = false);
  [[nodiscard]] Status create_index(const IndexCreate& statement);
  [[nodiscard]] Status drop_index(std::string_view index);
  [[nodiscard]] Status add_column(std::string_view table, const ColumnDef& column);
  [[nodiscard]] Status drop_column(std::string_view table, std::string_view column);
  // One raw SQL statement, no bound values.
  [[nodiscard]] Status execute(std::string_view sql);

  [[nodiscard]] db::Session& session() { return session_; }

 private:
  db::Session& session_;
};

}  // namespace quorin::migration
