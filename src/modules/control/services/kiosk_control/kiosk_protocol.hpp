#pragma once
// The kiosk's local-network protocol as both ends speak it: the discovery datagram on UDP 42111
// and one JSON request line and one JSON answer line per TCP connection to 42112.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/models/kiosk_records.hpp"
#include "core/result.hpp"

namespace quorin::kiosk {

inline constexpr std::uint16_t kDiscoveryPort = 42111;
inline constexpr std::uint16_t kServicePort = 42112;
inline constexpr std::string_view kDiscoveryRequest = "KESTROVA_DISCOVER_V1";
// Both ends read at most this much of a datagram.
inline constexpr std::size_t kDatagramBufferBytes = 1024;

// A request the robot service answers, as both ends name it. A request of an action that needs
// a token carries one the kiosk issued at pairing, or is refused before anything else; one that
// takes long is carried out by a worker, so that the service thread goes on serving others (a
// robot host start waits for the host, a stop for its grace period, a download for its place).
struct KioskAction {
  std::string_view name;
  bool needs_token = true;
  bool takes_long = false;
};

inline constexpr KioskAction kPairAction{"pair", false, false};
inline constexpr KioskAction kPingAction{"ping", true, false};
inline constexpr KioskAction kStartRobotAction{"start_robot", true, true};
inline constexpr KioskAction kStopRobotAction{"stop_robot", true, true};
inline constexpr KioskAction kRobotStatusAction{"robot_status", true, false};
inline constexpr KioskAction kShowPairingAction{"show_pairing", false, false};
inline constexpr KioskAction kDownloadModelAction{"download_model", true, true};

inline constexpr std::array kKioskActions{kPairAction,         kPingAction,        kStartRobotAction,
                                          kStopRobotAction,    kRobotStatusAction, kShowPairingAction,
                                          kDownloadModelAction};

// The action of that name (exact text), or nullptr for a name the service does not answer.
[[nodiscard]] constexpr const KioskAction* find_kiosk_action(std::string_view name) {
  for (const KioskAction& action : kKioskActions) {
    if (action.name == name) return &action;
  }
  return nullptr;
}

// True when the payload, as UTF-8 (invalid sequences replaced) and trimmed, is the request.
[[nodiscard]] bool is_discovery_request(std::string_view payload);

// The answer with only ok, message and the service port.
[[nodiscard]] KioskServiceResponse simple_answer(bool ok, std::string message);

// A record's compact JSON and "\n".
[[nodiscard]] std::string request_line(const KioskServiceRequest& request);
[[nodiscard]] std::string response_line(const KioskServiceResponse& response);

// The line trimmed of Unicode white space and decoded as one request; the decoder's message
// on failure.
[[nodiscard]] Expected<KioskServiceRequest> parse_request_line(std::string_view line);

}  // namespace quorin::kiosk
