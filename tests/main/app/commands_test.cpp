/*
 * Calls the application's commands by name, as the page does, and checks the exact text that comes
 * back. A call goes through the TestApp, whose answer tells whether the name was handled and, if
 * so, carries a JSON value or an error text. The CommandsTest fixture registers the shared states
 * that command bodies ask for; tests that build a TestApp themselves register only the mode, or
 * nothing at all. The argument checks are rows of Case run by one parameterized test, so a further
 * check needs a row and no new code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "main/app/dispatcher.hpp"
#include "main/app/hooks.hpp"
#include "modules/control/services/communication/session_state.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "modules/control/services/local_control/teleop_process.hpp"
#include "modules/control/services/remote_control/remote_process.hpp"
#include "modules/settings/fake_tools.hpp"
#include "services/credentials/credential_store.hpp"
#include "test_app.hpp"

namespace quorin {
namespace {

using testing_support::TestApp;

// The kiosk commands' answer where no candidate folder holds the runtime module.
const std::string kNoProjectRoot =
    "Project root not found. Expected modules/lerobot-quorin in one of: [\"" QUORIN_KIOSK_PROJECT_DIR
    "\"]. Set KESTROVA_PROJECT_ROOT to override.";

// The command interface as the page knows it.
const std::vector<std::string_view> kInterface = {
    "add_owned_robot",
    "get_owned_robots",
    "get_owned_robot_by_id",
    "get_owned_robot_by_nickname",
    "delete_owned_robot",
    "get_all_robots",
    "get_robot_by_id",
    "upsert_robot_template",
    "add_command_log",
    "update_command_log",
    "get_command_log",
    "delete_command_log",
    "delete_all_command_logs",
    "get_command_logs_paginated",
    "add_ai_model",
    "update_ai_model",
    "get_ai_model",
    "delete_ai_model",
    "get_ai_models_paginated",
    "sync_ai_models_from_cache",
    "download_ai_model_from_huggingface",
    "get_ai_model_cache_path",
    "connect",
    "disconnect",
    "start_robot",
    "stop_robot",
    "is_connected",
    "is_robot_started",
    "set_access_point",
    "set_wifi",
    "connect_to_wifi",
    "get_ssh_password_changed_status",
    "start_teleop",
    "start_remote_teleop",
    "start_remote_inference",
    "auto_calibrate",
    "remote_auto_calibrate",
    "detect_config",
    "write_calibration",
    "write_remote_config",
    "start_kiosk_host",
    "send_model_to_kiosk_robot",
    "check_kiosk_robot_connection",
    "setup_check",
    "setup_marker_check",
    "setup_run",
    "setup_reset",
    "setup_desktop_extras_check",
    "setup_desktop_extras_run",
    "check_lerobot_update",
    "kiosk_update_check",
    "kiosk_setup_update",
    "kiosk_setup_repair",
    "debug_check_updates",
    "get_lerobot_quorin_dir",
    "is_access_point_active",
    "stop_remote_teleop",
    "scan_wifi_networks",
    "get_active_teleop_sessions",
    "get_active_remote_teleops",
    "get_active_remote_inferences",
    "read_calibration",
    "stop_remote_inference",
    "set_ssh_password_changed_status",
    "get_battery_data",
    "get_kiosk_pairing_info",
    "kiosk_pairing_dialog_closed",
    "get_kiosk_pairing_paused",
    "kiosk_resume_pairing",
    "read_remote_config",
    "stop_kiosk_host",
    "discover_pairable_robots",
    "start_kiosk_robot",
    "pair_with_kiosk_robot",
    "get_system_info",
    "stop_teleop",
    "clear_log_dir",
    "is_teleop_active",
    "read_config",
    "write_config",
    "get_pi_username",
    "get_frontend_log_tail",
    "write_frontend_log",
    "get_kiosk_robot_status",
    "is_kiosk_host_active",
    "request_kiosk_pairing_modal",
    "get_app_mode",
    "stop_kiosk_robot",
    "get_log_tail_all",
    "disconnect_from_wifi",
    "get_current_wifi_connection",
    "set_pi_password",
    "get_log_dir",
    "get_calibration_modified_at",
    "protect_secret",
    "unprotect_secret",
};

// Text that does not parse is recorded as a failure of the running test, and a null value is
// returned, so the caller carries on without opening an error.
json::Value args_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : json::Value();
}

class CommandsTest : public ::testing::Test {
 protected:
  // A command looks up its states by type, and one that is absent makes the call fail before its
  // body runs. Any new state type that a tested command takes therefore has to be added here, or
  // its rows would get the "state not managed" text instead of the one they expect. No database is
  // registered, which is why start_teleop answers "Database not initialized" once its arguments
  // are decoded.
  void SetUp() override {
    auto& s = app.states();
    ASSERT_TRUE(s.manage(std::make_shared<SshSessions>()));
    ASSERT_TRUE(s.manage(std::make_shared<RobotProcesses>()));
    ASSERT_TRUE(s.manage(std::make_shared<TeleopProcess>()));
    ASSERT_TRUE(s.manage(std::make_shared<RemoteTeleopProcess>()));
    ASSERT_TRUE(s.manage(std::make_shared<RemoteInferenceProcess>()));
    ASSERT_TRUE(s.manage(std::make_shared<KioskHostProcess>()));
    ASSERT_TRUE(s.manage(std::make_shared<KioskPairingState>()));
    ASSERT_TRUE(s.manage(std::make_shared<credentials::CredentialStore>()));
    // True is kiosk mode. The get_app_mode rows expect "true" because of this value.
    ASSERT_TRUE(s.manage(std::make_shared<AppMode>(AppMode{true})));
  }
  // GoogleTest builds the fixture anew for each test, so states registered for one test do not
  // reach the next.
  TestApp app;
};

// Guards the contract with the page in both directions: a command missing from the table fails,
// and so does one that was added without being listed in kInterface. Comparing sets leaves the
// order of the table free.
TEST_F(CommandsTest, TableHoldsExactlyTheInterfaceNames) {
  std::set<std::string_view> table;
  for (const auto& c : command::command_table()) table.insert(c.name);
  EXPECT_EQ(table, std::set<std::string_view>(kInterface.begin(), kInterface.end()));
  // Lookup is tested apart from the listing, since an entry can be in the table and still not be
  // found by name. Comparing the name of the entry found also rules out getting a neighbour's
  // entry.
  for (std::string_view name : kInterface) {
    const command::Command* found = command::find_command(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->name, name);
  }
}

TEST_F(CommandsTest, NamesMatchOnlyByteForByte) {
  // The near misses cover a changed first letter, all capitals, a trailing space or newline, one
  // letter too few or too many, the empty name, a name that is only the beginning of real ones
  // (get_owned_robot), and one longer than any command.
  for (std::string_view name : {"Get_owned_robots", "get_owned_robots ", "get_owned_robot",
                                "get_pi_credentials", "GET_APP_MODE", "", "get_app_mode\n", "get_app_mod",
                                "get_app_modes", "a_name_far_longer_than_any_command_of_the_interface"}) {
    EXPECT_EQ(command::find_command(name), nullptr) << name;
    auto answer = app.invoke(std::string(name), json::Value(json::Object{}));
    // An unknown name is not an error answer: handled is false and there is no result at all,
    // which differs from a known command that rejects its arguments.
    EXPECT_FALSE(answer.handled) << name;
    EXPECT_FALSE(answer.result.has_value()) << "an unmatched call is left to the shell: " << name;
  }
  // The explicit length of 13 keeps the NUL after the 12 letters. Without it the string would end
  // at the NUL and be the valid name get_app_mode.
  std::string with_nul("get_app_mode\0", 13);
  EXPECT_EQ(command::find_command(with_nul), nullptr);
}

// One call and the answer it must get. The members are views, so the text behind them has to
// outlive the test run; string literals and the constant kNoProjectRoot do.
struct Case {
  std::string_view command;
  std::optional<std::string_view> args;  // absent: the call carries a bytes payload
  std::string_view expected;             // the rejection text, or the JSON text of the answer
  // Rows that leave this out expect a rejection, so a row for a successful answer has to say true.
  bool ok = false;
};

// GoogleTest finds this overload through the namespace of Case and uses it to describe a failing
// row. Without it, a failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.command << " " << c.args.value_or("<bytes>"); }

// The login name of the account this process runs as, as the system's own tool says it.
std::string account_name() {
  // Stays empty if the tool cannot be started or prints nothing; the caller asserts that it is not
  // empty, so such a failure is not mistaken for an account name.
  std::string name;
  if (FILE* pipe = ::popen("id -un", "r")) {
    char buffer[256] = {};
    // fgets keeps the line's newline in the buffer, so it has to be trimmed before the name can be
    // compared.
    if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) name = buffer;
    ::pclose(pipe);
  }
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

TEST_F(CommandsTest, PiUsernameIsTheAccountTheProgramRunsAsWhateverTheArgumentsHold) {
  const std::string expected = account_name();
  ASSERT_FALSE(expected.empty());
  for (std::optional<std::string_view> args :
       {std::optional<std::string_view>(R"({"username": 5})"), std::optional<std::string_view>()}) {
    // In the second round this stays empty, which makes the call carry a bytes payload instead of
    // JSON. In the first, username is a number, which a string parameter would reject. Both rounds
    // must give the same account name, so neither form of arguments may influence the answer.
    std::optional<json::Value> value;
    if (args) value = args_of(*args);
    auto answer = app.invoke("get_pi_username", std::move(value));
    ASSERT_TRUE(answer.handled);
    ASSERT_TRUE(answer.result.has_value() && answer.result->ok());
    EXPECT_EQ(json::to_string(answer.result->value()), "\"" + expected + "\"");
  }
}

// The mode the program runs in reaches the password change: a desktop refuses it before anything
// runs, a kiosk hands the line to chpasswd (stand-ins of sudo and chpasswd record any run).
TEST(SetPiPasswordCommand, ChangesAPasswordOnlyInKioskMode) {
  for (const bool kiosk : {false, true}) {
    SCOPED_TRACE(kiosk ? "kiosk" : "desktop");
    test::FakeTools tools;
    tools.add("sudo", "exit 0");
    tools.add("chpasswd", "exit 0");
    TestApp app;
    ASSERT_TRUE(app.states().manage(std::make_shared<AppMode>(AppMode{kiosk})));
    auto answer = app.call("set_pi_password", R"({"username": "nobody", "password": "abcdefgh"})");
    if (kiosk) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      // With -n, sudo fails instead of asking for a password, so the command cannot hang on a
      // prompt. The account and its new password do not appear among the arguments, which other
      // processes could list.
      EXPECT_EQ(tools.args("sudo"), (std::vector<std::string>{"-n", "chpasswd"}));
      EXPECT_EQ(tools.input("sudo"), "nobody:abcdefgh\n");
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), "Setting system password is only supported in kiosk mode");
      EXPECT_FALSE(tools.ran("sudo"));
      EXPECT_FALSE(tools.ran("chpasswd"));
    }
  }
}

// Joins the fixture's registered states with the rows of Case, so each row runs as a test with an
// application of its own.
class CommandCases : public CommandsTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CommandCases, AnswersExactly) {
  const Case& c = GetParam();
  std::optional<json::Value> args;
  // A row without args leaves the optional empty, and invoke then makes a call with a bytes
  // payload. An empty JSON object is a different case: it is a valid set of arguments with no
  // keys.
  if (c.args) args = args_of(*c.args);
  auto answer = app.invoke(std::string(c.command), std::move(args));
  // The checks go from the outside in: the name was handled, an answer exists, and it is of the
  // expected kind. Each is an assertion because the following step dereferences what it has
  // established.
  ASSERT_TRUE(answer.handled);
  ASSERT_TRUE(answer.result.has_value()) << "no answer";
  const auto& result = *answer.result;
  if (c.ok) {
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(json::to_string(result.value()), c.expected);
  } else {
    ASSERT_FALSE(result.ok()) << json::to_string(result.value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

// All these calls fail while arguments are decoded, and the text names the parameter at fault.
// Keys must match exactly, so neither Nickname nor nick_name serves for nickname. A number of the
// right kind but outside the range is an "invalid value": 70000 is over the u16 limit of 65535,
// and -1 is below zero. A fraction such as 1.5 or a quoted "42112" is an "invalid type" instead. A
// missing key, a null and a bytes payload each have their own wording.
INSTANTIATE_TEST_SUITE_P(
    Rejections, CommandCases,
    ::testing::Values(
        Case{
            "write_remote_config", R"({"config": {}})",
            "invalid args `nickname` for command `write_remote_config`: command write_remote_config missing required key nickname"},
        Case{
            "write_remote_config", std::nullopt,
            "invalid args `nickname` for command `write_remote_config`: command write_remote_config expected a value for key nickname but the IPC call used a bytes payload"},
        Case{
            "read_config", R"({"Nickname": "a", "nick_name": "b"})",
            "invalid args `nickname` for command `read_config`: command read_config missing required key nickname"},
        Case{
            "start_teleop", R"({"config": "so101"})",
            "invalid args `config` for command `start_teleop`: invalid type: string \"so101\", expected struct TeleopConfig"},
        Case{
            "start_teleop", R"({"config": null})",
            "invalid args `config` for command `start_teleop`: invalid type: null, expected struct TeleopConfig"},
        Case{"start_teleop", R"({"config": {"nickname": "a"}})",
             "invalid args `config` for command `start_teleop`: missing field `robot_port`"},
        Case{
            "start_teleop", std::nullopt,
            "invalid args `config` for command `start_teleop`: command start_teleop expected a value for key config but the IPC call used a bytes payload"},
        Case{
            "remote_auto_calibrate", R"({"config": {"nickname": "a", "robot_type": "t", "full_reset": 1}})",
            "invalid args `config` for command `remote_auto_calibrate`: invalid type: integer `1`, expected a boolean"},
        Case{
            "start_kiosk_robot", R"({"host": "h", "port": 70000, "token": "t"})",
            "invalid args `port` for command `start_kiosk_robot`: invalid value: integer `70000`, expected u16"},
        Case{
            "start_kiosk_robot", R"({"host": "h", "port": -1, "token": "t"})",
            "invalid args `port` for command `start_kiosk_robot`: invalid value: integer `-1`, expected u16"},
        Case{
            "start_kiosk_robot", R"({"host": "h", "port": 1.5, "token": "t"})",
            "invalid args `port` for command `start_kiosk_robot`: invalid type: floating point `1.5`, expected u16"},
        Case{
            "start_kiosk_robot", R"({"host": "h", "port": "42112", "token": "t"})",
            "invalid args `port` for command `start_kiosk_robot`: invalid type: string \"42112\", expected u16"},
        Case{
            "start_kiosk_robot", R"({"host": "h", "port": null})",
            "invalid args `token` for command `start_kiosk_robot`: command start_kiosk_robot missing required key token"},
        Case{
            "read_calibration", R"({})",
            "invalid args `robotType` for command `read_calibration`: command read_calibration missing required key robotType"},
        Case{
            "get_calibration_modified_at", R"({"robotType": "so101"})",
            "invalid args `nickname` for command `get_calibration_modified_at`: command get_calibration_modified_at missing required key nickname"},
        Case{
            "stop_teleop", R"({"nickname": 5})",
            "invalid args `nickname` for command `stop_teleop`: invalid type: integer `5`, expected a string"},
        Case{
            "set_ssh_password_changed_status", R"({"changed": "true"})",
            "invalid args `changed` for command `set_ssh_password_changed_status`: invalid type: string \"true\", expected a boolean"},
        Case{
            "set_ssh_password_changed_status", R"({"changed": null})",
            "invalid args `changed` for command `set_ssh_password_changed_status`: invalid type: null, expected a boolean"},
        Case{
            "pair_with_kiosk_robot", R"({"host": "h", "code": "123456", "clientName": 5})",
            "invalid args `clientName` for command `pair_with_kiosk_robot`: invalid type: integer `5`, expected a string"},
        Case{
            "get_log_tail_all", R"({"maxLines": -1})",
            "invalid args `maxLines` for command `get_log_tail_all`: invalid value: integer `-1`, expected usize"},
        Case{
            "get_frontend_log_tail", R"({"maxLines": 2.5})",
            "invalid args `maxLines` for command `get_frontend_log_tail`: invalid type: floating point `2.5`, expected usize"},
        Case{
            "discover_pairable_robots", R"({"timeoutMs": -5})",
            "invalid args `timeoutMs` for command `discover_pairable_robots`: invalid value: integer `-5`, expected u64"},
        Case{
            "set_pi_password", R"({"username": "pi"})",
            "invalid args `password` for command `set_pi_password`: command set_pi_password missing required key password"},
        Case{"setup_run", R"({"force": 1})",
             "invalid args `force` for command `setup_run`: invalid type: integer `1`, expected a boolean"},
        Case{"setup_run", R"({})",
             "invalid args `force` for command `setup_run`: command setup_run missing required key force"},
        Case{"setup_run", R"({"force": null})",
             "invalid args `force` for command `setup_run`: invalid type: null, expected a boolean"},
        Case{"connect", R"({"nickname": "a"})",
             "invalid args `config` for command `connect`: command connect missing required key config"},
        Case{
            "write_calibration", R"({"robotType": "so101", "nickname": "a"})",
            "invalid args `calibration` for command `write_calibration`: command write_calibration missing required key calibration"}));

// An error from a command's body proves that decoding succeeded. A null force is accepted by
// kiosk_setup_repair, though setup_run rejects it. In the pairing row, client_name holds a number
// but is not the key clientName, so only code is reported. The second start_teleop row gives the
// config as an array, whose items fill the fields by position: nickname, robot_port, teleop_port,
// camera_config. Error 111 is Linux's number for a refused connection.
INSTANTIATE_TEST_SUITE_P(
    Answers, CommandCases,
    ::testing::Values(
        Case{"get_app_mode", R"({})", "true", true}, Case{"get_app_mode", std::nullopt, "true", true},
        // Decoded, then refused by the body (or by a body that this build does not have). Keys
        // that no parameter names are ignored, and optional keys may be missing or null.
        Case{
            "read_config", R"({"nickname": "", "extra": [1, 2]})",
            "Invalid name \"\": it must be a single path segment (not empty, not \".\" or \"..\", without \"/\", \"\\\", \":\" or NUL)"},
        Case{
            "pair_with_kiosk_robot", R"({"host": "h", "code": 1, "client_name": 5, "Client_Name": 6})",
            "invalid args `code` for command `pair_with_kiosk_robot`: invalid type: integer `1`, expected a string"},
        Case{"kiosk_setup_repair", R"({"force": null})", kNoProjectRoot},
        Case{"check_kiosk_robot_connection", R"({"host": "127.0.0.1", "port": 0, "token": "t"})",
             "Failed to connect to robot service: Connection refused (os error 111)"},
        Case{
            "start_teleop",
            R"({"config": {"nickname": "a", "robot_port": "/dev/a", "teleop_port": "/dev/b", "camera_config": null}})",
            "Database not initialized"},
        Case{"start_teleop", R"({"config": ["a", "/dev/a", "/dev/b", null]})", "Database not initialized"},
        Case{"kiosk_update_check", std::nullopt, kNoProjectRoot}));

// A state type that is not registered is reported under the parameter's key.
TEST(CommandStateTest, UnmanagedStateIsNamedByItsKey) {
  // Nothing is registered on this application, unlike in the CommandsTest fixture, so the first
  // state a command asks for is already missing.
  TestApp app;
  auto mode = app.invoke("get_app_mode", json::Value(json::Object{}));
  ASSERT_TRUE(mode.result.has_value());
  ASSERT_FALSE(mode.result->ok());
  EXPECT_EQ(
      mode.result->error(),
      "state not managed for field `state` on command `get_app_mode`. You must call `.manage()` before using this command");
  // The key comes from the command's own parameter: get_app_mode calls it state, while disconnect
  // reports stateSessions. The text must not be fixed to one key, and it has to keep the
  // camel-case spelling.
  auto disconnect = app.invoke("disconnect", json::Value(json::Object{}));
  ASSERT_TRUE(disconnect.result.has_value());
  ASSERT_FALSE(disconnect.result->ok());
  EXPECT_EQ(
      disconnect.result->error(),
      "state not managed for field `stateSessions` on command `disconnect`. You must call `.manage()` before using this command");
}

}  // namespace
}  // namespace quorin
