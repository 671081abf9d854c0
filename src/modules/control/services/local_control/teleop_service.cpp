/*
 * Runs local teleoperation children, one per nickname: it builds the script's command line, starts
 * it as a supervised run, stops it and tells which nicknames are held. A start refuses a nickname
 * already in the table, then makes two argument lists from one config, one for the child and one
 * for the command-log row, and hands both over in a RunStart. The table is the shared state:
 * starts queue on start_mutex, while the queries here take only its inner mutex. Being in the
 * table is what counts as active; the child itself is not asked.
 */
#include "modules/control/services/local_control/teleop_service.hpp"

#include <utility>

#include "core/handle/events.hpp"
#include "core/platform/console.hpp"
#include "database/database.hpp"
#include "modules/control/services/supervised_run/supervised_run.hpp"
#include "modules/log/services/process_exit_log.hpp"
#include "services/directory/python_env.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/supervise.hpp"
#include "services/process/table_stop.hpp"

namespace quorin::local_control {

namespace {

constexpr std::string_view kExitMessage = "Teleop process died unexpectedly";

std::vector<std::string> args_with_camera(const TeleopConfig& config, std::string_view robot_type,
                                          std::string_view teleop_type, std::optional<std::string> camera) {
  std::vector<std::string> args{"python",
                                std::string(kTeleopScript),
                                "--robot.type=" + std::string(robot_type),
                                "--robot.port=\"" + config.robot_port + "\"",
                                "--robot.id=\"" + config.nickname + "\"",
                                "--teleop.type=" + std::string(teleop_type),
                                "--teleop.port=\"" + config.teleop_port + "\"",
                                "--teleop.id=\"" + config.nickname + "\"",
                                "--display_data=true"};
  if (camera) args.push_back("--robot.cameras=" + *camera);
  return args;
}

// The camera in the script's form (q = "\"", lead = "") or the display form (q = "'", lead = " ").
std::string camera_text(const CameraConfig& camera, std::string_view q, std::string_view lead) {
  auto key = [&](std::string_view name) {
    return std::string(q) + std::string(name) + std::string(q) + ": ";
  };
  // The lead goes in after the two opening braces only. A camera front of type opencv at index 0,
  // 640 by 480 at 30 fps, gives {"front": {"type": "opencv", "index_or_path": 0, "width": 640,
  // "height": 480, "fps": 30}} for the script, and begins { 'front': { 'type': 'opencv' in the
  // display form.
  std::string text = "{" + std::string(lead) + key(camera.camera_name) + "{" + std::string(lead);
  text += key("type") + std::string(q) + camera.camera_type + std::string(q);
  text += ", " + key("index_or_path") + std::to_string(camera.camera_index);
  text += ", " + key("width") + std::to_string(camera.width);
  text += ", " + key("height") + std::to_string(camera.height);
  text += ", " + key("fps") + std::to_string(camera.fps) + "}}";
  return text;
}

}  // namespace

std::vector<std::string> build_teleop_args(const TeleopConfig& config, std::string_view robot_type,
                                           std::string_view teleop_type) {
  std::optional<std::string> camera;
  if (config.camera_config) camera = camera_text(*config.camera_config, "\"", "");
  return args_with_camera(config, robot_type, teleop_type, std::move(camera));
}

std::vector<std::string> build_teleop_display_args(const TeleopConfig& config, std::string_view robot_type,
                                                   std::string_view teleop_type) {
  std::optional<std::string> camera;
  // Single quotes inside keep the text from clashing with the double quotes put around the whole.
  if (config.camera_config) camera = "\"" + camera_text(*config.camera_config, "'", " ") + "\"";
  return args_with_camera(config, robot_type, teleop_type, std::move(camera));
}

Expected<std::string> start_teleop(AppHandle& app, const std::shared_ptr<TeleopProcess>& table,
                                   const TeleopConfig& config, const db::SharedConnection& connection) {
  // Held until the run is started or has failed, so the check below and the child's entry into the
  // table act as one step. The order is start_mutex first, then the table's mutex, which
  // is_teleop_active takes and gives back.
  std::lock_guard start_lock(table->start_mutex);
  if (is_teleop_active(*table, config.nickname))
    return err("Teleop process for nickname '" + config.nickname + "' is already running");

  // Folder, interpreter and environment are settled before the run is handed over, so a failure in
  // one of them returns with no child started.
  auto module_dir = directory::get_lerobot_dir();
  if (!module_dir) return err(module_dir.error());
  auto python = directory::get_python_executable();
  if (!python) return err(python.error());

  const auto args = build_teleop_args(config, kRobotType, kTeleopType);
  const auto display_args = build_teleop_display_args(config, kRobotType, kTeleopType);

  supervised_run::RunStart run;
  run.nickname = config.nickname;
  run.command.program = python->string();
  // Drops the leading "python", because the program is the full interpreter path. This relies on
  // the list never being empty, which args_with_camera ensures.
  run.command.args.assign(args.begin() + 1, args.end());
  run.command.working_dir = *module_dir;
  directory::EnvMap env;
  if (auto built = directory::build_python_env(env); !built) return err(built.error());
  run.command.env = std::move(env);
  // Outlives this call, never the program: a killed program takes it along.
  run.command.end_with_program = true;
  // The row gets the display form joined to one text; the child gets the elements of the other
  // list.
  run.row = {process::join_command(display_args), std::string(kRobotType), config.nickname};
  run.spawn_failure = [](std::string_view error) { return "Failed to start teleop: " + std::string(error); };
  run.row_failure = [](std::string_view error) {
    std::string text = "Failed to add command log: " + std::string(error);
    platform::err_line(text);
    return text;
  };
  run.output = supervised_run::PipeRelays{config.nickname, config.nickname, events::kTeleopLog};
  run.exit_event = events::kTeleopProcessShutdown;
  run.exit_message = std::string(kExitMessage);
  run.timing = table->monitor_timing;
  if (auto started = supervised_run::start_supervised_run(app, table, connection, std::move(run)); !started)
    return err(started.error());
  return "Local Teleop script started successfully for nickname: " + config.nickname;
}

// An unknown nickname is no error here: the answer is a plain text either way, so stopping twice
// does no harm. start_mutex is not taken, so a stop does not wait for a start under way.
std::string stop_local_teleop(AppHandle& /*app*/, const std::optional<db::SharedConnection>& connection,
                              TeleopProcess& table, std::string_view nickname) {
  if (!process::stop_table_child(table, nickname, command_log_service::record_stop(connection)).found)
    return "Teleop process not found. Stop command sent for nickname: " + std::string(nickname);
  return "Teleop script stop command sent for nickname: " + std::string(nickname);
}

bool is_teleop_active(TeleopProcess& table, std::string_view nickname) {
  std::lock_guard lock(table.mutex);
  return table.children.contains(nickname);
}

std::vector<std::string> get_active_teleop_sessions(TeleopProcess& table) {
  std::lock_guard lock(table.mutex);
  std::vector<std::string> nicknames;
  nicknames.reserve(table.children.size());
  // The names are copied under the lock, so the list stays valid when children come and go
  // afterwards, though it may then be out of date.
  for (const auto& [nickname, child] : table.children) nicknames.push_back(nickname);
  return nicknames;
}

}  // namespace quorin::local_control
