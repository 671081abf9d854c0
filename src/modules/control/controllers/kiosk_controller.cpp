/*
 * Adapts the kiosk commands to three services: the host process, the pairing state and the client
 * that sends requests to a kiosk. The first two work on shared states that are dereferenced here,
 * so those pointers must be set. The client commands keep nothing between calls, which is why
 * host, port and token come with each request that needs them.
 */
#include "modules/control/controllers/kiosk_controller.hpp"

#include "modules/control/services/kiosk_control/kiosk_client.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_service.hpp"
#include "modules/control/services/kiosk_control/pairing_state.hpp"

namespace quorin::kiosk_controller {

// A missing connection is passed on as it is and does not stop the command here.
Expected<std::string> stop_kiosk_host(AppHandle& app, std::optional<db::SharedConnection> connection,
                                      std::shared_ptr<KioskHostProcess> state, std::string nickname) {
  return kiosk_host_service::stop_kiosk_host_process(app, connection, *state, nickname);
}

bool is_kiosk_host_active(std::shared_ptr<KioskHostProcess> state, std::string nickname) {
  return kiosk_host_service::is_kiosk_host_active(*state, nickname);
}

KioskPairingInfo get_kiosk_pairing_info(std::shared_ptr<KioskPairingState> state) {
  return kiosk::get_kiosk_pairing_info(*state);
}

// The closing time is read here and handed in as an argument. The command itself has no failing
// path.
Status kiosk_pairing_dialog_closed(std::shared_ptr<KioskPairingState> state) {
  kiosk::close_pairing_dialog(*state, kiosk::now_ms());
  return {};
}

Expected<std::vector<DiscoveredKioskRobot>> discover_pairable_robots(std::uint64_t timeout_ms) {
  return kiosk_client::discover_pairable_robots(timeout_ms);
}

// Only an absent name is replaced by the default; an empty string counts as present and goes
// through as given.
Expected<PairedKioskRobot> pair_with_kiosk_robot(std::string host, std::string code,
                                                 std::optional<std::string> client_name) {
  return kiosk_client::pair_request(host, code,
                                    client_name.value_or(std::string(kiosk_client::kDefaultClientName)));
}

Expected<std::string> request_kiosk_pairing_modal(std::string host, std::uint16_t port) {
  return kiosk_client::request_kiosk_pairing_modal(host, port);
}

Expected<std::string> start_kiosk_robot(std::string host, std::uint16_t port, std::string token) {
  return kiosk_client::start_kiosk_robot(host, port, token);
}

Expected<std::string> stop_kiosk_robot(std::string host, std::uint16_t port, std::string token) {
  return kiosk_client::stop_kiosk_robot(host, port, token);
}

Expected<std::string> get_kiosk_robot_status(std::string host, std::uint16_t port, std::string token) {
  return kiosk_client::get_kiosk_robot_status(host, port, token);
}

// The check is a ping that carries the token, separate from the status request.
Expected<std::string> check_kiosk_robot_connection(std::string host, std::uint16_t port, std::string token) {
  return kiosk_client::ping_kiosk_robot(host, port, token);
}

// Passes on the repository id and the model name only, no model data: the request is for a
// download.
Expected<std::string> send_model_to_kiosk_robot(std::string host, std::uint16_t port, std::string token,
                                                std::string repo_id, std::string model_name) {
  return kiosk_client::request_model_download(host, port, token, repo_id, model_name);
}

}  // namespace quorin::kiosk_controller
