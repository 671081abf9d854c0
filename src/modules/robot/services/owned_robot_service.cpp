#include "modules/robot/services/owned_robot_service.hpp"

#include <string>
#include <utility>

namespace quorin::owned_robot_service {

namespace {

using db::Params;
using db::SqlValue;

constexpr std::string_view kLive = "\"owned_robot\".\"deleted_at\" IS NULL";
constexpr std::string_view kInAddedOrder = " ORDER BY \"owned_robot\".\"id\" ASC";

[[nodiscard]] Expected<std::vector<OwnedRobotWithRobot>> read_joined(db::Connection& connection,
                                                                     std::string_view condition,
                                                                     const Params& params) {
  std::string sql = db::joined_select_sql<owned_robot::Entity>();
  sql += " WHERE ";
  sql += condition;
  sql += kInAddedOrder;
  auto rows = connection.query(sql, params);
  if (!rows) return std::move(rows).take_error();
  std::vector<OwnedRobotWithRobot> out;
  out.reserve(rows->size());
  // robot.id is the primary key, so each owned robot comes in exactly one row.
  for (const db::Row& row : *rows) {
    auto item = owned_robot_with_robot_from_row(row);
    if (!item) return std::move(item).take_error();
    out.push_back(std::move(*item));
  }
  return out;
}

[[nodiscard]] Expected<std::optional<OwnedRobotWithRobot>> first_of(
    Expected<std::vector<OwnedRobotWithRobot>> rows) {
  if (!rows) return std::move(rows).take_error();
  if (rows->empty()) return std::optional<OwnedRobotWithRobot>{};
  return std::optional<OwnedRobotWithRobot>{std::move(rows->front())};
}

}  // namespace

Status check_nickname(std::string_view nickname) {
  if (nickname.size() <= kMaxNicknameBytes) return {};
  return err("Nickname is too long: it takes " + std::to_string(nickname.size()) +
             " bytes in UTF-8, and a robot's files are named after it, which allows at most " +
             std::to_string(kMaxNicknameBytes));
}

Expected<owned_robot::Model> add_owned_robot(db::Connection& connection,
                                             const AddOwnedRobotRequest& request) {
  if (request.nickname) {
    if (Status ok = check_nickname(*request.nickname); !ok) return std::move(ok).take_error();
  }
  owned_robot::ChangeSet record = owned_robot::new_owned_robot_record(request.robot_id);
  if (request.nickname) record.set(&owned_robot::Model::nickname, request.nickname);
  return db::insert<owned_robot::Entity>(connection, record);
}

Expected<std::vector<OwnedRobotWithRobot>> get_owned_robots(db::Connection& connection) {
  return read_joined(connection, kLive, {});
}

Expected<std::optional<OwnedRobotWithRobot>> get_owned_robot_by_id(db::Connection& connection,
                                                                   std::string_view id) {
  return first_of(
      read_joined(connection, "\"owned_robot\".\"id\" = ? AND " + std::string(kLive), Params{SqlValue(id)}));
}

Expected<std::optional<OwnedRobotWithRobot>> get_owned_robot_by_nickname(db::Connection& connection,
                                                                         std::string_view nickname) {
  return first_of(read_joined(connection, "\"owned_robot\".\"nickname\" = ? AND " + std::string(kLive),
                              Params{SqlValue(nickname)}));
}

Status delete_owned_robot(db::Connection& connection, std::string_view id) {
  auto removed = db::delete_by_id<owned_robot::Entity>(connection, id);
  if (!removed) return std::move(removed).take_error();
  return {};
}

}  // namespace quorin::owned_robot_service
