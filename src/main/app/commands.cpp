// The command interface: every command the page can call, grouped by subsystem. Each row is
// the name, where the command runs, the parameters it takes in order (command_args.hpp) and
// the function that does the work.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/handle/run_turns.hpp"
#include "core/models/control_config.hpp"
#include "core/models/hardware_config.hpp"
#include "core/models/kiosk_records.hpp"
#include "core/models/listing.hpp"
#include "core/models/owned_robot_records.hpp"
#include "core/models/robot_connection.hpp"
#include "core/platform/platform.hpp"
#include "database/entities/ai_model.hpp"
#include "database/entities/command_log.hpp"
#include "main/app/command_args.hpp"
#include "main/app/context.hpp"
#include "main/app/dispatcher.hpp"
#include "main/app/hooks.hpp"
#include "main/app/self_updater.hpp"
#include "modules/ai_model/controllers/ai_model_controller.hpp"
#include "modules/ai_model/controllers/model_cache_controller.hpp"
#include "modules/ai_model/services/ai_model_service.hpp"
#include "modules/ai_model/services/model_sync.hpp"
#include "modules/control/services/communication/session_state.hpp"
#include "modules/control/services/communication/ssh_service.hpp"
#include "modules/control/services/configuration/calibration_files.hpp"
#include "modules/control/services/configuration/calibration_service.hpp"
#include "modules/control/services/configuration/config_detection_service.hpp"
#include "modules/control/services/configuration/config_service.hpp"
#include "modules/control/services/kiosk_control/kiosk_client.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_service.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "modules/control/services/kiosk_control/pairing_state.hpp"
#include "modules/control/services/local_control/teleop_process.hpp"
#include "modules/control/services/local_control/teleop_service.hpp"
#include "modules/control/services/remote_control/remote_inference_service.hpp"
#include "modules/control/services/remote_control/remote_process.hpp"
#include "modules/control/services/remote_control/remote_process_service.hpp"
#include "modules/control/services/remote_control/remote_teleop_service.hpp"
#include "modules/log/controllers/command_log_controller.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "modules/robot/services/owned_robot_service.hpp"
#include "modules/robot/services/robot_service.hpp"
#include "modules/settings/services/access_point_service.hpp"
#include "modules/settings/services/password_service.hpp"
#include "modules/settings/services/system_info_service.hpp"
#include "modules/settings/services/wifi_service.hpp"
#include "services/credentials/credential_store.hpp"
#include "services/credentials/protected_secret.hpp"
#include "services/log_files/log_service.hpp"
#include "setup/controllers/setup_controller.hpp"

namespace quorin::command {

namespace {

using Text = std::string;
// The kiosk's robot-service port, used when a call gives none.
constexpr std::uint16_t kKioskServicePort = 42112;
// Passed on as the timeout when a call leaves out timeoutMs or gives null. A given value replaces
// it, so 3000 is passed as 3000; one that does not decode as an unsigned 64-bit number rejects the
// call and does not fall back to this.
constexpr std::uint64_t kDiscoveryTimeoutMs = 1200;

using KioskPort = Defaulted<std::uint16_t, "port", kKioskServicePort>;
using Nickname = Required<Text, "nickname">;
using Id = Required<Text, "id">;
using Host = Required<Text, "host">;
using Token = Required<Text, "token">;
using RobotType = Required<Text, "robotType">;
using LinkConfig = Required<RemoteConfig, "config">;
using Sessions = State<SshSessions, "stateSessions">;
using HostPids = State<RobotProcesses, "stateProcesses">;
using Credentials = State<credentials::CredentialStore, "credentialStore">;

// The pointer is not tested because State::take has already rejected the call when no AppMode is
// registered, so the body runs only with a live one. The bare bool becomes JSON true or false in
// to_reply. The row runs on the event loop, so this must not wait on anything.
bool get_app_mode(std::shared_ptr<AppMode> mode) { return mode->kiosk; }

// Asks for the updater on each call, from the build's settings and the package version, and keeps
// none here. The row takes no parameters, so the arguments are not looked at and even a call with
// a raw byte payload gets this far. The text of a finished check is the answer; an error rejects
// the call with its own text.
Expected<std::string> debug_check_updates_command() {
  return debug_check_updates(SelfUpdater::for_app(build_updater_settings(), package_version()));
}

// The page supplies only the username and the password. The kind of host comes from the registered
// AppMode, so a call cannot choose it. A username that is missing or null arrives as nullopt and
// is handed on that way, while a missing password rejects the call before this runs. A successful
// Status is answered with null.
Status set_pi_password(std::shared_ptr<AppMode> mode, std::optional<Text> username, Text password) {
  // Both texts belong to this call, so they are moved on instead of being copied again; neither
  // may be read after this statement.
  return settings::set_pi_password(mode->kiosk ? settings::HostMode::Kiosk : settings::HostMode::Desktop,
                                   std::move(username), std::move(password));
}

// The account whose password the kiosk's settings page changes: the one the program runs as.
std::string get_pi_username() { return platform::current_user_name().value_or("unknown"); }

// The reference stays valid for the whole body because State hands it out from a shared pointer
// that take_and_run keeps in its tuple until the body has returned. A pointer or reference to the
// state must not be kept beyond that. The kiosk:: qualifier in the body is needed: without it, the
// name would find this function itself.
KioskPairingInfo get_kiosk_pairing_info(KioskPairingState& state) {
  return kiosk::get_kiosk_pairing_info(state);
}

// The kiosk's user closed the pairing dialog: the desktops that asked for it are not shown it
// again for a while.
Status kiosk_pairing_dialog_closed(KioskPairingState& state) {
  // The time is read here and passed in. kiosk_resume_pairing takes it from the same clock, so the
  // moments that reach the pairing state through these two commands can be compared; a different
  // clock in one of them would break that.
  kiosk::close_pairing_dialog(state, kiosk::now_ms());
  // There is nothing to report back, so the page is answered with null. The call can still be
  // rejected earlier, when no KioskPairingState is registered.
  return {};
}

// A robot's connection settings; a file not written yet takes the default-robot-password setting.
Expected<RemoteConfig> read_remote_config(credentials::CredentialStore& store, Text nickname) {
  // Read on every call, and before the file is looked at, so a changed setting counts from the
  // next read without a restart. The value is handed over whether or not the file exists; choosing
  // between the two is left to the configuration service.
  const auto password = configuration::default_robot_password_setting();
  // The order here differs from the row's: the row takes the credential store first and then the
  // nickname, to match this wrapper's own parameters. Reordering the wrapper's parameters means
  // reordering the row as well.
  return configuration::read_remote_config(nickname, password, store);
}

// [calibration, true]: the page takes the second element as "the calibration was found".
Expected<json::Value> read_calibration(Text robot_type, Text nickname) {
  // Both texts are required by the row, so a call that lacks robotType or nickname is rejected
  // before any file is read. They are taken in the row's order, and since both are plain strings,
  // swapping them in the row would still compile and look up the wrong calibration.
  auto calibration = configuration::read_calibration(robot_type, nickname);
  // A failed read rejects the call, so the page receives either the pair or an error. The second
  // element is therefore true in each answer this function gives, and false is not sent for a
  // missing calibration.
  if (!calibration) return std::move(calibration).take_error();
  // The array mixes a record with a bool, which a vector of one type cannot hold, so the JSON is
  // built here by hand. to_reply passes a ready json::Value through unchanged. The order of the
  // two elements is part of what the page relies on.
  return json::Value(json::Array{json::to_value(*calibration), json::Value(true)});
}

// Whether pairing is paused after too many wrong codes from the network, the desktop picked on
// the screen and the addresses that asked to pair.
KioskPairingPause get_kiosk_pairing_paused(KioskPairingState& state) {
  // The row runs this on the event loop, so the call must stay quick. It gives back a record of
  // its own, which to_reply then turns into JSON through json::to_value.
  return kiosk::get_pairing_pause(state);
}

// The kiosk's user picked the desktop to pair: the fresh code to show.
Expected<KioskPairingInfo> kiosk_resume_pairing(KioskPairingState& state, Text address) {
  // An error from the pairing service becomes the rejection text, so the page gets either pairing
  // details to show or the reason there are none. A call without an address does not reach this
  // line, because Required rejects it first.
  return kiosk::resume_pairing(state, address, kiosk::now_ms());
}

// timeout_ms holds a number in every call, since Defaulted turns a missing key or null into 1200.
// Zero counts as a given value and is passed on as 0, not replaced by 1200. The vector becomes a
// JSON array element by element, so a search that finds no robot is answered with an empty array
// and not with null; only an error rejects the call.
Expected<std::vector<DiscoveredKioskRobot>> discover_pairable_robots(std::uint64_t timeout_ms) {
  return kiosk::discover_pairable_robots(timeout_ms);
}

// Takes no port, unlike the rows that use KioskPort, so one sent by the page is not read. Host and
// code must be present. A client name that is missing or null arrives as nullopt and is filled in
// below, so the request carries a name in either case.
Expected<PairedKioskRobot> pair_with_kiosk_robot(Text host, Text code, std::optional<Text> client_name) {
  // value_or evaluates its argument first, so the default text is built even when the page gave a
  // name. The resulting string is a temporary that lives until pair_request returns; nothing may
  // hold on to it after that.
  return kiosk::pair_request(host, code, client_name.value_or(std::string(kiosk::kDefaultClientName)));
}

// A row's parameters must stand in the order of its function's own, as each taken value is passed
// by position. The quoted keys are what the page sends, so renaming one breaks its callers. Rows
// marked InTurn also name a run kind, and the start and stop of one process share it: start_teleop
// and stop_teleop both give kTeleop. Those stops take OptionalDatabase, so a process can still be
// stopped when the database did not open, while the teleop and inference starts are refused
// without it. Waiting work belongs off the event loop.
constexpr Command kCommands[] = {
    // Robot registry
    {"add_owned_robot", Runs::Async,
     run<&owned_robot_service::add_owned_robot, Database, Required<AddOwnedRobotRequest, "request">>},
    {"get_owned_robots", Runs::Async, run<&owned_robot_service::get_owned_robots, Database>},
    {"get_owned_robot_by_id", Runs::Async, run<&owned_robot_service::get_owned_robot_by_id, Database, Id>},
    {"get_owned_robot_by_nickname", Runs::Async,
     run<&owned_robot_service::get_owned_robot_by_nickname, Database, Nickname>},
    {"delete_owned_robot", Runs::Async, run<&owned_robot_service::delete_owned_robot, Database, Id>},
    {"get_all_robots", Runs::Async, run<&robot_service::get_all_robots, Database>},
    {"get_robot_by_id", Runs::Async, run<&robot_service::get_robot_by_id, Database, Id>},
    {"upsert_robot_template", Runs::Async,
     run<&robot_service::upsert_robot_template, Database, Optional<Text, "robotType">,
         Optional<Text, "robotName">>},

    // Command log
    {"add_command_log", Runs::Async,
     run<&command_log_service::add_command_log, Database, Required<command_log::Model, "commandLog">>},
    {"update_command_log", Runs::Async,
     run<&command_log_service::update_command_log, Database, Required<command_log::Model, "commandLog">>},
    {"get_command_log", Runs::Async, run<&command_log_service::get_command_log, Database, Id>},
    {"delete_command_log", Runs::Async, run<&command_log_service::delete_command_log, Database, Id>},
    {"delete_all_command_logs", Runs::Async, run<&command_log_service::delete_all_command_logs, Database>},
    {"get_command_logs_paginated", Runs::Async,
     run<&command_log_controller::get_command_logs_paginated, Database,
         Required<CommandLogFilters, "filters">, Required<PaginationParameters, "pagination">>},

    // Logs and runtime folders
    {"get_log_dir", Runs::EventLoop, run<&log::get_log_dir>},
    {"clear_log_dir", Runs::EventLoop, run<&log::clear_log_dir>},
    {"get_log_tail_all", Runs::EventLoop,
     run<&log::get_log_tail_all, OptionalCount<"maxLines">, OptionalCount<"maxLinesPerFile">>},
    {"get_frontend_log_tail", Runs::EventLoop, run<&log::get_frontend_log_tail, OptionalCount<"maxLines">>},
    {"write_frontend_log", Runs::EventLoop,
     run<&log::write_frontend_log, Required<Text, "level">, Required<Text, "message">>},
    {"get_lerobot_quorin_dir", Runs::EventLoop, run<&log::get_lerobot_quorin_dir>},

    // Application
    {"get_app_mode", Runs::EventLoop, run<&get_app_mode, State<AppMode, "state">>},
    {"get_pi_username", Runs::EventLoop, run<&get_pi_username>},

    // Protected form of the page's persisted secrets
    {"protect_secret", Runs::Async, run<&credentials::protect_secret, Credentials, Required<Text, "plain">>},
    {"unprotect_secret", Runs::Async,
     run<&credentials::unprotect_secret, Credentials, Required<Text, "protected">>},

    // Robot link over SSH
    {"connect", Runs::Async, run<&ssh_service::connect, App, Sessions, LinkConfig, Nickname>},
    {"disconnect", Runs::Async, run<&ssh_service::disconnect, Sessions, HostPids, LinkConfig, Nickname>},
    {"start_robot", Runs::Async,
     run<&ssh_service::start_robot, App, Sessions, HostPids, LinkConfig, Nickname>},
    {"stop_robot", Runs::Async, run<&ssh_service::stop_robot, App, Sessions, HostPids, LinkConfig, Nickname>},
    {"is_connected", Runs::Async, run<&ssh_service::is_connected, App, Sessions, LinkConfig, Nickname>},
    {"is_robot_started", Runs::Async,
     run<&ssh_service::is_robot_started, App, Sessions, HostPids, LinkConfig, Nickname>},

    // Device settings (those that run a program of the system or write a stored file wait on
    // the runtime)
    {"get_system_info", Runs::EventLoop, run<&settings::get_system_info>},
    {"get_battery_data", Runs::Async, run<&settings::get_battery_data>},
    {"set_pi_password", Runs::Async,
     run<&set_pi_password, State<AppMode, "state">, Optional<Text, "username">, Required<Text, "password">>},
    {"get_ssh_password_changed_status", Runs::EventLoop, run<&settings::get_ssh_password_changed_status>},
    {"set_ssh_password_changed_status", Runs::EventLoop,
     run<&settings::set_ssh_password_changed_status, Required<bool, "changed">>},
    {"set_access_point", Runs::Async,
     run<&settings::set_access_point, Required<Text, "ssid">, Required<Text, "password">>},
    {"is_access_point_active", Runs::Async, run<&settings::is_access_point_active>},
    {"set_wifi", Runs::Async, run<&settings::set_wifi, Required<Text, "ssid">>},
    {"connect_to_wifi", Runs::Async,
     run<&settings::connect_with_profile, Required<Text, "ssid">, Required<Text, "password">,
         Optional<Text, "security">>},
    {"scan_wifi_networks", Runs::Async, run<&settings::scan_networks>},
    {"get_current_wifi_connection", Runs::Async, run<&settings::read_current_wifi>},
    {"disconnect_from_wifi", Runs::Async, run<&settings::disconnect_wifi>},

    // Teleoperation, inference and calibration
    {"start_teleop", Runs::InTurn,
     run<&local_control::start_teleop, App, State<TeleopProcess, "state">, Required<TeleopConfig, "config">,
         Database>,
     run_kinds::kTeleop},
    {"stop_teleop", Runs::InTurn,
     run<&local_control::stop_local_teleop, App, OptionalDatabase, State<TeleopProcess, "state">, Nickname>,
     run_kinds::kTeleop},
    {"is_teleop_active", Runs::EventLoop,
     run<&local_control::is_teleop_active, State<TeleopProcess, "state">, Nickname>},
    {"get_active_teleop_sessions", Runs::EventLoop,
     run<&local_control::get_active_teleop_sessions, State<TeleopProcess, "state">>},
    {"start_remote_teleop", Runs::InTurn,
     run<&remote_control::start_remote_teleop_process, App, State<RemoteTeleopProcess, "state">,
         Required<RemoteTeleopConfig, "config">, Database>,
     run_kinds::kRemoteTeleop},
    {"stop_remote_teleop", Runs::InTurn,
     run<&remote_control::stop_remote_teleop_process, App, OptionalDatabase,
         State<RemoteTeleopProcess, "state">, Nickname>,
     run_kinds::kRemoteTeleop},
    {"get_active_remote_teleops", Runs::EventLoop,
     run<&remote_control::get_active_remote_teleops, State<RemoteTeleopProcess, "state">>},
    {"get_active_remote_inferences", Runs::EventLoop,
     run<&remote_control::get_active_remote_inferences, State<RemoteInferenceProcess, "state">>},
    {"start_remote_inference", Runs::InTurn,
     run<&remote_control::start_remote_inference_process, App, State<RemoteInferenceProcess, "state">,
         Required<RemoteInferenceConfig, "config">, Database>,
     run_kinds::kRemoteInference},
    {"stop_remote_inference", Runs::InTurn,
     run<&remote_control::stop_remote_inference_process, App, OptionalDatabase,
         State<RemoteInferenceProcess, "state">, Nickname>,
     run_kinds::kRemoteInference},
    {"auto_calibrate", Runs::Async,
     run<&configuration::run_auto_calibrate, Required<CalibrationConfig, "config">, Database>},
    {"remote_auto_calibrate", Runs::Async,
     run<&configuration::run_remote_auto_calibrate, Required<RemoteCalibrationConfig, "config">, Database>},
    {"detect_config", Runs::Async,
     run<&configuration::run_detect_config, Required<ConfigConfig, "config">, Database>},

    // Robot configuration and calibration files. Each waits for the file's lock, which another
    // program may hold, so none runs on the event loop.
    {"read_config", Runs::Async, run<&configuration::read_config, Nickname>},
    {"write_config", Runs::Async, run<&configuration::write_config, Nickname, Required<Config, "config">>},
    {"read_remote_config", Runs::Async, run<&read_remote_config, Credentials, Nickname>},
    {"write_remote_config", Runs::Async,
     run<&configuration::write_remote_config, Nickname, LinkConfig, Credentials>},
    {"read_calibration", Runs::Async, run<&read_calibration, RobotType, Nickname>},
    {"write_calibration", Runs::Async,
     run<&configuration::write_calibration_file, RobotType, Nickname, Required<Calibration, "calibration">>},
    {"get_calibration_modified_at", Runs::EventLoop,
     run<&configuration::get_calibration_modified_at, RobotType, Nickname>},

    // Kiosk host and pairing, kiosk side
    {"start_kiosk_host", Runs::InTurn,
     run<&kiosk::start_kiosk_host_process, App, OptionalDatabase, State<KioskHostProcess, "state">, Nickname>,
     run_kinds::kKioskHost},
    {"stop_kiosk_host", Runs::InTurn,
     run<&kiosk::stop_kiosk_host_process, App, OptionalDatabase, State<KioskHostProcess, "state">, Nickname>,
     run_kinds::kKioskHost},
    {"is_kiosk_host_active", Runs::EventLoop,
     run<&kiosk::is_kiosk_host_active, State<KioskHostProcess, "state">, Nickname>},
    {"get_kiosk_pairing_info", Runs::EventLoop,
     run<&get_kiosk_pairing_info, State<KioskPairingState, "state">>},
    {"kiosk_pairing_dialog_closed", Runs::EventLoop,
     run<&kiosk_pairing_dialog_closed, State<KioskPairingState, "state">>},
    {"get_kiosk_pairing_paused", Runs::EventLoop,
     run<&get_kiosk_pairing_paused, State<KioskPairingState, "state">>},
    {"kiosk_resume_pairing", Runs::Async,
     run<&kiosk_resume_pairing, State<KioskPairingState, "state">, Required<Text, "address">>},

    // Kiosk robots, desktop side. Each waits on the network, so none runs on the event loop.
    {"discover_pairable_robots", Runs::Async,
     run<&discover_pairable_robots, Defaulted<std::uint64_t, "timeoutMs", kDiscoveryTimeoutMs>>},
    {"pair_with_kiosk_robot", Runs::Async,
     run<&pair_with_kiosk_robot, Host, Required<Text, "code">, Optional<Text, "clientName">>},
    {"request_kiosk_pairing_modal", Runs::Async, run<&kiosk::request_kiosk_pairing_modal, Host, KioskPort>},
    {"start_kiosk_robot", Runs::Async, run<&kiosk::start_kiosk_robot, Host, KioskPort, Token>},
    {"stop_kiosk_robot", Runs::Async, run<&kiosk::stop_kiosk_robot, Host, KioskPort, Token>},
    {"get_kiosk_robot_status", Runs::Async, run<&kiosk::get_kiosk_robot_status, Host, KioskPort, Token>},
    {"check_kiosk_robot_connection", Runs::Async, run<&kiosk::ping_kiosk_robot, Host, KioskPort, Token>},
    {"send_model_to_kiosk_robot", Runs::Async,
     run<&kiosk::request_model_download, Host, KioskPort, Token, Required<Text, "repoId">,
         Required<Text, "modelName">>},

    // AI model library
    {"add_ai_model", Runs::Async,
     run<&ai_model_service::add_ai_model, Database, Required<ai_model::Model, "model">>},
    {"update_ai_model", Runs::Async,
     run<&ai_model_service::update_ai_model, Database, Required<ai_model::Model, "model">>},
    {"get_ai_model", Runs::Async, run<&ai_model_service::get_ai_model, Database, Id>},
    {"delete_ai_model", Runs::Async, run<&ai_model_service::delete_ai_model, Database, Id>},
    {"get_ai_models_paginated", Runs::Async,
     run<&ai_model_service::get_ai_models_paginated, Database, Required<PaginationParameters, "pagination">>},
    {"sync_ai_models_from_cache", Runs::Async, run<&ai_model_service::sync_model_table, Database>},
    {"download_ai_model_from_huggingface", Runs::Async,
     run<&ai_model_controller::download_ai_model_from_huggingface, App, Required<Text, "repoId">,
         Optional<Text, "modelName">>},
    {"get_ai_model_cache_path", Runs::EventLoop, run<&model_cache_controller::get_ai_model_cache_path>},

    // Runtime installation and updates
    {"setup_check", Runs::Async, run<&setup_controller::setup_check, App>},
    {"setup_marker_check", Runs::Async, run<&setup_controller::setup_marker_check, App>},
    {"setup_run", Runs::Async, run<&setup_controller::setup_run, App, Required<bool, "force">>},
    {"setup_reset", Runs::Async, run<&setup_controller::setup_reset, App>},
    {"setup_desktop_extras_check", Runs::Async, run<&setup_controller::setup_desktop_extras_check, App>},
    {"setup_desktop_extras_run", Runs::Async, run<&setup_controller::setup_desktop_extras_run, App>},
    {"check_lerobot_update", Runs::Async, run<&setup_controller::check_lerobot_update, App>},
    {"kiosk_update_check", Runs::Async, run<&setup_controller::kiosk_update_check, App>},
    {"kiosk_setup_update", Runs::Async, run<&setup_controller::kiosk_setup_update, App>},
    {"kiosk_setup_repair", Runs::Async, run<&setup_controller::kiosk_setup_repair, App>},
    {"debug_check_updates", Runs::Async, run<&debug_check_updates_command>},
};

// Taken from the array itself, so it follows the rows, and it also sizes the sorted copy below.
// The two tables therefore hold the same number of rows without a second figure to keep in step.
constexpr std::size_t kCommandCount = std::size(kCommands);
// Makes a change to the size of the interface deliberate: a row added or lost by accident stops
// the build. Adding one command means writing 97 here and in the message. Swapping one row for
// another keeps the count and passes.
static_assert(kCommandCount == 96, "the command interface has 96 commands");

// The rows sorted by name, for the dispatcher's lookup.
constexpr auto kByName = [] {
  // A separate copy, because kCommands has to keep its written order for command_table(). The
  // lambda is called on the spot, so the array can be filled and sorted as an ordinary variable
  // and still end up a constant; the sorting is done while compiling and costs nothing at
  // start-up.
  std::array<Command, kCommandCount> rows{};
  // The array has exactly as many places as there are rows, so the copy fills it and no default
  // row is left to be sorted in among the real ones.
  std::copy(std::begin(kCommands), std::end(kCommands), rows.begin());
  // Orders by name alone, so add_ai_model comes first and write_remote_config last, wherever their
  // groups stand above. A search over this table must compare names in the same way, or it can
  // miss rows that are there. The sort does not keep the order of equal names, which does not
  // matter as the check below allows none.
  std::sort(rows.begin(), rows.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return rows;
}();

// Comparing neighbours is enough because the rows are sorted, which puts equal names side by side;
// on the unsorted table a repeat in another group would slip through. adjacent_find gives the end
// when no such pair exists. Two rows named connect would stop the build here, where otherwise a
// search by name could land on either of them.
static_assert(std::adjacent_find(kByName.begin(), kByName.end(),
                                 [](const Command& a, const Command& b) { return a.name == b.name; }) ==
                  kByName.end(),
              "every command name is unique");

}  // namespace

// The rows in their written order, grouped by subsystem. The span points at a constant with static
// storage, so it stays valid for the whole run and the caller owns nothing.
std::span<const Command> command_table() noexcept { return kCommands; }

// The same rows in name order, suited to a binary search. Positions do not carry over between the
// two tables: the first row here is add_ai_model, while in command_table() it is add_owned_robot.
// Keep a name or a row, not an index, when moving from one to the other.
std::span<const Command> commands_by_name() noexcept { return kByName; }

}  // namespace quorin::command
