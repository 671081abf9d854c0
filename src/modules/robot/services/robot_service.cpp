/*
 * Reads and inserts rows of the robot table over a connection the caller supplies. Lookups by one
 * column share a helper that builds the SELECT, skips soft-deleted rows and turns the row into a
 * model. The upsert trims its inputs, tries that helper by type and then by name, and inserts only
 * when neither finds a row. An error is passed up at each step, so a failed lookup does not fall
 * through to an insert.
 */
#include "modules/robot/services/robot_service.hpp"

#include <utility>

#include "core/types/utf8.hpp"

namespace quorin::robot_service {

namespace {

using db::Params;
using db::SqlValue;

// Only the column name is spliced into the SQL, quoted as an identifier; the value is bound to the
// ? placeholder.
[[nodiscard]] Expected<std::optional<robot::Model>> first_live_where(db::Connection& connection,
                                                                     std::string_view column,
                                                                     std::string_view value) {
  std::string sql = db::select_sql<robot::Entity>();
  sql += " WHERE \"robot\".";
  sql += db::quote_identifier(column);
  sql += " = ? AND \"robot\".\"deleted_at\" IS NULL LIMIT 1";
  auto row = connection.query_one(sql, Params{SqlValue(value)});
  if (!row) return std::move(row).take_error();
  // The outer Expected carries a query error, the inner optional says whether a live row matched;
  // no match is a success.
  if (!*row) return std::optional<robot::Model>{};
  auto model = robot::robot_from_row(**row);
  if (!model) return std::move(model).take_error();
  return std::optional<robot::Model>{std::move(*model)};
}

// The optional search value: trimmed, and absent when nothing is left.
[[nodiscard]] std::optional<std::string> search_value(const std::optional<std::string>& argument) {
  if (!argument) return std::nullopt;
  std::string_view trimmed = utf8::trim_white_space(*argument);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Expected<std::vector<robot::Model>> get_all_robots(db::Connection& connection) {
  auto rows = connection.query(db::select_sql<robot::Entity>() + " WHERE \"robot\".\"deleted_at\" IS NULL");
  if (!rows) return std::move(rows).take_error();
  return db::read_rows<robot::Entity>(*rows);
}

Expected<std::optional<robot::Model>> get_robot_by_id(db::Connection& connection, std::string_view id) {
  return first_live_where(connection, "id", id);
}

Expected<std::optional<robot::Model>> get_robot_by_type(db::Connection& connection,
                                                        std::string_view robot_type) {
  return first_live_where(connection, "robot_type", robot_type);
}

Expected<robot::Model> upsert_robot_template(db::Connection& connection,
                                             std::optional<std::string> robot_type,
                                             std::optional<std::string> robot_name) {
  // " arm " is searched and stored as "arm", while "   " counts as not given.
  const std::optional<std::string> type_value = search_value(robot_type);
  const std::optional<std::string> name_value = search_value(robot_name);
  // The type outranks the name: if one live row has the given type and another the given name, the
  // first is returned and the name is not looked up.
  if (type_value) {
    auto found = get_robot_by_type(connection, *type_value);
    if (!found) return std::move(found).take_error();
    if (*found) return std::move(**found);
  }
  if (name_value) {
    auto found = first_live_where(connection, "name", *name_value);
    if (!found) return std::move(found).take_error();
    if (*found) return std::move(**found);
  }
  robot::ChangeSet record = robot::new_robot_record();
  if (name_value) record.set(&robot::Model::name, name_value);
  if (type_value) record.set(&robot::Model::robot_type, type_value);
  return db::insert<robot::Entity>(connection, record);
}

}  // namespace quorin::robot_service
