/*
 * The parameters show which side a command belongs to: those with a shared state act on this
 * process's own host or pairing, those with a host address a kiosk elsewhere. Discovery and
 * pairing need no token, while starting, stopping, querying and sending a model do. A desktop
 * therefore pairs before it makes those requests.
 */
#pragma once
// The kiosk commands: the kiosk's own pairing code, and the desktop's discovery, pairing and
// requests to paired kiosks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "main/handle/app_handle.hpp"
#include "main/models/kiosk_records.hpp"
#include "main/result.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"

namespace quorin::kiosk_controller {

// The connection is optional, so a stop can be asked for without a database.
[[nodiscard]] Expected<std::string> stop_kiosk_host(AppHandle& app,
                                                    std::optional<db::SharedConnection> connection,
                                                    std::shared_ptr<KioskHostProcess> state,
                                                    std::string nickname);
// A plain bool, with no way to report an error.
[[nodiscard]] bool is_kiosk_host_active(std::shared_ptr<KioskHostProcess> state, std::string nickname);

// Reads the shared pairing state, the same one that closing the dialog changes.
[[nodiscard]] KioskPairingInfo get_kiosk_pairing_info(std::shared_ptr<KioskPairingState> state);
// The kiosk's user closed the pairing dialog: the desktops that asked for it are not shown it
// again for a while.
[[nodiscard]] Status kiosk_pairing_dialog_closed(std::shared_ptr<KioskPairingState> state);

// The timeout is in milliseconds, so 3000 means three seconds.
[[nodiscard]] Expected<std::vector<DiscoveredKioskRobot>> discover_pairable_robots(std::uint64_t timeout_ms);
// Takes no port, unlike the other requests to a given host. The client name may be left out.
[[nodiscard]] Expected<PairedKioskRobot> pair_with_kiosk_robot(std::string host, std::string code,
                                                               std::optional<std::string> client_name);
// Takes no token, so it can be used before pairing.
[[nodiscard]] Expected<std::string> request_kiosk_pairing_modal(std::string host, std::uint16_t port);
[[nodiscard]] Expected<std::string> start_kiosk_robot(std::string host, std::uint16_t port,
                                                      std::string token);
[[nodiscard]] Expected<std::string> stop_kiosk_robot(std::string host, std::uint16_t port, std::string token);
[[nodiscard]] Expected<std::string> get_kiosk_robot_status(std::string host, std::uint16_t port,
                                                           std::string token);
[[nodiscard]] Expected<std::string> check_kiosk_robot_connection(std::string host, std::uint16_t port,
                                                                 std::string token);
// The text in the answer is the reply to the download request.
[[nodiscard]] Expected<std::string> send_model_to_kiosk_robot(std::string host, std::uint16_t port,
                                                              std::string token, std::string repo_id,
                                                              std::string model_name);

}  // namespace quorin::kiosk_controller
