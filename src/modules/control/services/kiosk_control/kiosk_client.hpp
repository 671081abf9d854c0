#pragma once
// The desktop's side of the kiosk protocol: discovery by broadcast, pairing, and one request
// line and one answer line per connection for everything else. Transport failures are appended
// to the project's logs/pairing.log.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/kiosk_records.hpp"
#include "core/result.hpp"
#include "modules/control/services/kiosk_control/kiosk_protocol.hpp"

namespace quorin::kiosk {

inline constexpr std::chrono::milliseconds kConnectTimeout{4000};
inline constexpr std::chrono::milliseconds kReadWriteTimeout{8000};
// A kiosk's answer is one short line; anything longer is not read into memory whole.
inline constexpr std::size_t kMaxResponseBytes = 1024 * 1024;
inline constexpr std::string_view kDefaultClientName = "Desktop App";
inline constexpr std::uint64_t kShortestDiscoveryMs = 300;
// Far above what any kiosk on a local network needs to answer.
inline constexpr std::uint64_t kLongestDiscoveryMs = 60'000;

// Appends one line with the prefix "pairing" to logs/pairing.log of the project root; nothing
// when there is no project root.
void append_pairing_log(std::string_view message);

// One exchange with the kiosk's robot service; ok is not looked at.
[[nodiscard]] Expected<KioskServiceResponse> send_service_request(std::string_view host, std::uint16_t port,
                                                                  const KioskServiceRequest& request);

[[nodiscard]] Expected<PairedKioskRobot> pair_request(std::string_view host, std::string_view code,
                                                      std::string_view client_name,
                                                      std::uint16_t port = kiosk::kServicePort);

[[nodiscard]] Expected<std::string> request_kiosk_pairing_modal(std::string_view host, std::uint16_t port);
[[nodiscard]] Expected<std::string> start_kiosk_robot(std::string_view host, std::uint16_t port,
                                                      std::string_view token);
[[nodiscard]] Expected<std::string> stop_kiosk_robot(std::string_view host, std::uint16_t port,
                                                     std::string_view token);
[[nodiscard]] Expected<std::string> get_kiosk_robot_status(std::string_view host, std::uint16_t port,
                                                           std::string_view token);
[[nodiscard]] Expected<std::string> ping_kiosk_robot(std::string_view host, std::uint16_t port,
                                                     std::string_view token);
[[nodiscard]] Expected<std::string> request_model_download(std::string_view host, std::uint16_t port,
                                                           std::string_view token, std::string_view repo_id,
                                                           std::string_view model_name);

// How long a discovery listens for a given timeoutMs: max(timeout_ms, 300) ms, and at most
// kLongestDiscoveryMs, so that one call cannot hold the commands behind it for days.
[[nodiscard]] std::chrono::milliseconds discovery_window(std::uint64_t timeout_ms);

// Broadcasts the discovery request (up to 3 bursts, 200 ms apart) and gathers the replies for
// discovery_window(timeout_ms): one entry per replying address, with host set to that address.
[[nodiscard]] Expected<std::vector<DiscoveredKioskRobot>> discover_pairable_robots(
    std::uint64_t timeout_ms, std::uint16_t discovery_port = kiosk::kDiscoveryPort);

}  // namespace quorin::kiosk
