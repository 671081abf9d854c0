#include "modules/control/controllers/teleop_controller.hpp"

#include "database/database.hpp"
#include "modules/control/services/local_control/teleop_service.hpp"
#include "modules/control/services/remote_control/remote_teleop_service.hpp"

namespace quorin::teleop_controller {

std::optional<db::SharedConnection> optional_connection(AppHandle& app) {
  auto manager = app.states().try_get<db::DatabaseManager>();
  if (!manager || !manager->connection()) return std::nullopt;
  return manager->connection();
}

Expected<std::string> start_teleop(AppHandle& app, std::shared_ptr<TeleopProcess> state,
                                   TeleopConfig config) {
  return local_control::start_teleop(app, state, config);
}

std::string stop_teleop(AppHandle& app, std::shared_ptr<TeleopProcess> state, std::string nickname) {
  return local_control::stop_local_teleop(app, optional_connection(app), *state, nickname);
}

bool is_teleop_active(std::shared_ptr<TeleopProcess> state, std::string nickname) {
  return local_control::is_teleop_active(*state, nickname);
}

std::vector<std::string> get_active_teleop_sessions(std::shared_ptr<TeleopProcess> state) {
  return local_control::get_active_teleop_sessions(*state);
}

Expected<std::string> start_remote_teleop(AppHandle& app, std::shared_ptr<RemoteTeleopProcess> state,
                                          RemoteTeleopConfig config) {
  return remote_control::start_remote_teleop_process(app, config, state);
}

std::string stop_remote_teleop(AppHandle& app, std::shared_ptr<RemoteTeleopProcess> state,
                               std::string nickname) {
  return remote_control::stop_remote_teleop_process(app, optional_connection(app), *state, nickname);
}

}  // namespace quorin::teleop_controller
