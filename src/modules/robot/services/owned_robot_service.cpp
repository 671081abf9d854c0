#include "modules/robot/services/owned_robot_service.hpp"

#include <cctype>
#include <string>
#include <utility>

#include "core/types/utf8.hpp"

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

std::string hex4(unsigned code) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "U+";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(code >> shift) & 0xFU];
  return out;
}

// The device names Windows finds in every folder, whatever follows the first dot and however many
// spaces or dots end the name before it; Windows counts the superscripts "¹", "²" and "³" as
// digits of COM and LPT.
bool is_windows_device_name(std::string_view nickname) {
  std::string stem(nickname.substr(0, nickname.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
      stem == "CONOUT$") {
    return true;
  }
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(stem).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// Why the nickname cannot be a file name on Linux or on Windows, or "" when it can. The page gives
// the same reasons in the same order (ownedRobots.ts); one table of cases holds both to it.
std::string nickname_problem(std::string_view nickname) {
  if (nickname.empty()) return "it is empty";
  if (!utf8::is_valid(nickname)) return "it is not whole UTF-8 text";
  if (nickname == "." || nickname == "..") return "\".\" and \"..\" name folders";
  for (std::size_t i = 0; i < nickname.size(); ++i) {
    const auto byte = static_cast<unsigned char>(nickname[i]);
    if (byte == '/' || byte == '\\') return std::string("it holds the separator \"") + nickname[i] + "\"";
    if (byte < 0x20 || byte == 0x7F) return "it holds the control character " + hex4(byte);
    // U+0080 to U+009F, the second set of control characters, are 0xC2 0x80..0x9F in UTF-8.
    if (byte == 0xC2 && i + 1 < nickname.size()) {
      const auto next = static_cast<unsigned char>(nickname[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return "it holds the control character " + hex4(next);
    }
    if (std::string_view("<>:\"|?*").find(nickname[i]) != std::string_view::npos) {
      return std::string("it holds \"") + nickname[i] + "\", which Windows keeps out of file names";
    }
  }
  if (nickname.back() == '.' || nickname.back() == ' ') {
    return "it ends with a dot or a space, which Windows drops from file names";
  }
  if (is_windows_device_name(nickname)) {
    std::string stem(nickname.substr(0, nickname.find('.')));
    while (stem.back() == ' ') stem.pop_back();
    return "\"" + stem + "\" is a device name on Windows";
  }
  return {};
}

// The lower-case form of a letter of Latin (with Latin-1 and Extended-A), Greek or Cyrillic, the
// scripts whose case Windows folds in file names that a nickname most likely holds; any other
// code point as it is.
unsigned lower_letter(unsigned code) {
  if (code >= 'A' && code <= 'Z') return code + 0x20;
  if (code >= 0xC0 && code <= 0xDE && code != 0xD7) return code + 0x20;
  if (code == 0x178) return 0xFF;
  const bool even_upper = (code >= 0x100 && code <= 0x12F) || (code >= 0x132 && code <= 0x137) ||
                          (code >= 0x14A && code <= 0x177);
  const bool odd_upper = (code >= 0x139 && code <= 0x148) || (code >= 0x179 && code <= 0x17E);
  if ((even_upper && code % 2 == 0) || (odd_upper && code % 2 == 1)) return code + 1;
  if (code >= 0x391 && code <= 0x3AB && code != 0x3A2) return code + 0x20;
  if (code >= 0x410 && code <= 0x42F) return code + 0x20;
  if (code >= 0x400 && code <= 0x40F) return code + 0x50;
  return code;
}

// The nickname with the letters above in lower case; every other byte as it is. They all take
// two bytes in UTF-8, as their lower-case forms do.
std::string folded(std::string_view nickname) {
  std::string out;
  out.reserve(nickname.size());
  for (std::size_t i = 0; i < nickname.size(); ++i) {
    const auto lead = static_cast<unsigned char>(nickname[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lower_letter(lead));
      continue;
    }
    const auto next = i + 1 < nickname.size() ? static_cast<unsigned char>(nickname[i + 1]) : 0U;
    if (lead < 0xC2 || lead > 0xDF || (next & 0xC0U) != 0x80) {
      out += static_cast<char>(lead);
      continue;
    }
    const unsigned code = lower_letter(((lead & 0x1FU) << 6U) | (next & 0x3FU));
    out += static_cast<char>(0xC0U | (code >> 6U));
    out += static_cast<char>(0x80U | (code & 0x3FU));
    ++i;
  }
  return out;
}

// Windows names files without regard to case: a nickname that differs from another robot's in
// case alone would name that robot's folder and calibration file, and overwrite them. The
// database's own index refuses the same nickname; this refuses its case twins (soft-deleted rows
// included, as the index does).
Status check_no_case_twin(db::Connection& connection, std::string_view nickname) {
  auto rows = connection.query("SELECT \"nickname\" FROM \"owned_robot\" WHERE \"nickname\" IS NOT NULL");
  if (!rows) return std::move(rows).take_error();
  const std::string wanted = folded(nickname);
  for (const db::Row& row : *rows) {
    auto other = row.get<std::string>("nickname");
    if (!other) return std::move(other).take_error();
    if (*other == nickname || folded(*other) != wanted) continue;
    return err("Nickname cannot name the robot's files: the robot \"" + *other +
               "\" has it in other letter case, and Windows names both robots' files alike");
  }
  return {};
}

}  // namespace

Status check_nickname(std::string_view nickname) {
  if (nickname.size() > kMaxNicknameBytes) {
    return err("Nickname is too long: it takes " + std::to_string(nickname.size()) +
               " bytes in UTF-8, and a robot's files are named after it, which allows at most " +
               std::to_string(kMaxNicknameBytes));
  }
  const std::string why = nickname_problem(nickname);
  if (why.empty()) return {};
  return err("Nickname cannot name the robot's files: " + why);
}

Expected<owned_robot::Model> add_owned_robot(db::Connection& connection,
                                             const AddOwnedRobotRequest& request) {
  if (request.nickname) {
    if (Status ok = check_nickname(*request.nickname); !ok) return std::move(ok).take_error();
    if (Status ok = check_no_case_twin(connection, *request.nickname); !ok) return std::move(ok).take_error();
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
