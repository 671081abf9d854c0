#include "modules/robot/services/owned_robot_service.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>

#include "core/types/nickname.hpp"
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

// The nickname in Unicode's simple case folding, code point by code point; bytes that are no
// whole UTF-8 sequence stay as they are (check_nickname refuses them first).
std::string folded(std::string_view nickname) {
  std::string out;
  out.reserve(nickname.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(nickname.data());
  const auto length = static_cast<std::int32_t>(nickname.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 code = 0;
    U8_NEXT(bytes, at, length, code);
    if (code < 0) {
      out.append(nickname.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      continue;
    }
    const UChar32 fold = u_foldCase(code, U_FOLD_CASE_DEFAULT);
    std::uint8_t encoded[U8_MAX_LENGTH];
    std::int32_t size = 0;
    UBool failed = false;
    U8_APPEND(encoded, size, U8_MAX_LENGTH, fold, failed);
    (void)failed;  // a folded code point is a valid one, and one fits the buffer
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
  }
  return out;
}

// One robot, one name: Windows names files without regard to case, so a nickname that differs
// from another robot's in case alone would name that robot's folder and calibration file; and a
// robot's runs are kept under its bare nickname, so "@arm" beside "arm" would share one run. The
// database's own index refuses the same nickname; this refuses its twins (soft-deleted rows
// included, as the index does). Run in the transaction that inserts the robot.
Status check_no_twin(db::Session& session, std::string_view nickname) {
  auto rows = session.query("SELECT \"nickname\" FROM \"owned_robot\" WHERE \"nickname\" IS NOT NULL");
  if (!rows) return std::move(rows).take_error();
  const std::string wanted = folded(bare_nickname(nickname));
  for (const db::Row& row : *rows) {
    auto other = row.get<std::string>("nickname");
    if (!other) return std::move(other).take_error();
    if (*other == nickname || folded(bare_nickname(*other)) != wanted) continue;
    if (bare_nickname(*other) == bare_nickname(nickname)) {
      return err("Nickname names the robot \"" + *other + "\" already: a robot's runs are kept under its " +
                 "nickname without a leading \"@\", and both robots would share one run");
    }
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
  }
  owned_robot::ChangeSet record = owned_robot::new_owned_robot_record(request.robot_id);
  if (request.nickname) record.set(&owned_robot::Model::nickname, request.nickname);
  // The check and the insert are one write transaction: a second program adding a twin at the
  // same moment waits for this one and then finds its robot.
  return connection.transaction([&](db::Session& session) -> Expected<owned_robot::Model> {
    if (request.nickname) {
      if (Status ok = check_no_twin(session, *request.nickname); !ok) return std::move(ok).take_error();
    }
    return db::insert<owned_robot::Entity>(session, record);
  });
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
