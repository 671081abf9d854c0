#include "modules/robot/services/robot_service.hpp"

#include <cstdint>
#include <utility>

#include "core/types/utf8.hpp"

namespace quorin::robot_service {

namespace {

using db::Params;
using db::SqlValue;

[[nodiscard]] Expected<std::optional<robot::Model>> first_live_where(db::Connection& connection,
                                                                     std::string_view column,
                                                                     std::string_view value) {
  std::string sql = db::select_sql<robot::Entity>();
  sql += " WHERE \"robot\".";
  sql += db::quote_identifier(column);
  sql += " = ? AND \"robot\".\"deleted_at\" IS NULL LIMIT 1";
  auto row = connection.query_one(sql, Params{SqlValue(value)});
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<robot::Model>{};
  auto model = robot::robot_from_row(**row);
  if (!model) return std::move(model).take_error();
  return std::optional<robot::Model>{std::move(*model)};
}

[[nodiscard]] bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at text[i] and its length in bytes; an invalid sequence reads as one
// byte that is no white space, so it is never trimmed.
[[nodiscard]] std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const std::size_t length = utf8::valid_length(text, i);
  if (length == 0) return {0xFFFFFFFF, 1};
  return {utf8::decode(text.substr(i, length)), length};
}

// The optional search value: trimmed, and absent when nothing is left.
[[nodiscard]] std::optional<std::string> search_value(const std::optional<std::string>& argument) {
  if (!argument) return std::nullopt;
  std::string_view trimmed = trim_unicode_white_space(*argument);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, length] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last code point (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    auto [c, length] = decode_at(text, start);
    if (start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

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
  const std::optional<std::string> type_value = search_value(robot_type);
  const std::optional<std::string> name_value = search_value(robot_name);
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
