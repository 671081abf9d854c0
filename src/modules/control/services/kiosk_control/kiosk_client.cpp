/*
 * Talks to kiosks over two channels: UDP broadcasts to find them, and a short TCP connection for
 * each request. Pairing yields the token that later calls hand back in. Those calls build a
 * request, pass it through one shared exchange and reduce the answer to its message or an error.
 * No connection or token is kept between calls.
 */
#include "modules/control/services/kiosk_control/kiosk_client.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "core/json/json.hpp"
#include "core/platform/console.hpp"
#include "core/types/utf8.hpp"
#include "database/entities/robot.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/log_files/rotating_log.hpp"
#include "services/network/socket.hpp"

namespace quorin::kiosk {

namespace {

using Clock = std::chrono::steady_clock;

// Connecting a UDP socket toward this address sends nothing; it only makes the system choose
// the interface, whose address gives the local /24 broadcast address.
constexpr std::uint32_t kRouteProbeAddress = (8U << 24) | (8U << 16) | (8U << 8) | 8U;  // 8.8.8.8
constexpr std::uint16_t kRouteProbePort = 80;
// Bounds one wait for a reply so that the discovery loop gets back to its deadline and its next
// burst; a discovery may therefore outlast its window by about this much.
constexpr std::chrono::milliseconds kDiscoveryReadTimeout{250};
// A minimum, since the loop looks at it only between receives. With no replies, a 300 ms window
// sends at about 0 and 250 ms, when the first wait runs out.
constexpr std::chrono::milliseconds kBurstSpacing{200};
constexpr int kMostBursts = 3;

// Writes the text to the pairing log and returns the same text as the error, so the log and the
// caller agree.
Error logged(std::string text) {
  append_pairing_log(text);
  return err(std::move(text));
}

// The rule of the message requests: the transport's error, the kiosk's message when ok, or the
// kiosk's refusal text as it stands.
Expected<std::string> message_of(std::string_view host, std::uint16_t port, KioskServiceRequest request) {
  // A transport error has already been logged by the exchange; a refusal is passed on without a
  // log line.
  auto response = send_service_request(host, port, request);
  if (!response) return std::move(response).take_error();
  if (!response->ok) return err(std::move(response->message));
  return std::move(response->message);
}

// The request of an action that needs a token, with the token it carries.
KioskServiceRequest token_request(const KioskAction& action, std::string_view token) {
  KioskServiceRequest request;
  request.action = std::string(action.name);
  if (action.needs_token) request.token = std::string(token);
  return request;
}

// Starts with the limited broadcast address and adds the local subnet's when a route is found. The
// last byte is set to 255 whatever the real network mask, so a host ending in 37 gives a target
// ending in 255. Without a route, the first target still serves.
std::vector<net::Endpoint> discovery_targets(std::uint16_t port) {
  std::vector<net::Endpoint> targets{net::Endpoint::ipv4(0xFFFFFFFFU, port)};
  auto local = net::local_endpoint_toward(net::Endpoint::ipv4(kRouteProbeAddress, kRouteProbePort));
  if (!local) return targets;
  const std::uint32_t address = local->host_order_address();
  const net::Endpoint subnet = net::Endpoint::ipv4((address & 0xFFFFFF00U) | 0xFFU, port);
  if (subnet.host_order_address() != targets.front().host_order_address()) targets.push_back(subnet);
  return targets;
}

}  // namespace

void append_pairing_log(std::string_view message) {
  auto root = directory::resolve_project_root();
  if (!root) return;
  log::append_log_line(*root / "logs" / "pairing.log", "pairing", message);
}

Expected<KioskServiceResponse> send_service_request(std::string_view host, std::uint16_t port,
                                                    const KioskServiceRequest& request) {
  net::UniqueFd connection;
  if (auto failed = net::connect_tcp(host, port, kConnectTimeout, connection)) {
    switch (failed->stage) {
      case net::ConnectError::Stage::Resolve:
        return logged("Failed to resolve robot address: " + failed->cause);
      case net::ConnectError::Stage::NoAddress:
        return logged("No address found for robot host");
      case net::ConnectError::Stage::Connect:
        return logged("Failed to connect to robot service: " + failed->cause);
    }
  }
  // Both timeouts are set before any traffic, so a kiosk that accepts the connection and then
  // stays silent cannot block the caller for good.
  if (auto set = net::set_read_timeout(connection.get(), kReadWriteTimeout); !set) {
    return logged("Failed to set read timeout: " + set.error());
  }
  if (auto set = net::set_write_timeout(connection.get(), kReadWriteTimeout); !set) {
    return logged("Failed to set write timeout: " + set.error());
  }
  if (auto sent = net::send_all(connection.get(), kiosk::request_line(request)); !sent) {
    return logged("Failed to send request to robot: " + sent.error());
  }
  auto line = net::read_line(connection.get(), std::nullopt, kMaxResponseBytes);
  // Bad encoding is turned into a read error here, so the next line logs it like a failed read.
  if (line && !utf8::is_valid(*line)) line = err("stream did not contain valid UTF-8");
  if (!line) return logged("Failed to read response from robot: " + line.error());
  const std::string_view trimmed = utf8::trim_white_space(*line);
  // A blank line gets its own error instead of a confusing parse failure.
  if (trimmed.empty()) return logged("Robot service returned empty response");
  auto response = json::from_str<KioskServiceResponse>(trimmed);
  if (!response) return logged("Failed to parse robot response: " + response.error());
  return response;
}

// Exchanges the code for a token. Only the code is trimmed; the client name goes out as given.
// Unlike the other requests, a refusal here is logged and its text names the host.
Expected<PairedKioskRobot> pair_request(std::string_view host, std::string_view code,
                                        std::string_view client_name, std::uint16_t port) {
  KioskServiceRequest request;
  request.action = std::string(kPairAction.name);
  request.code = std::string(utf8::trim_white_space(code));
  request.client_name = std::string(client_name);
  auto response = send_service_request(host, port, request);
  if (!response) return std::move(response).take_error();
  if (!response->ok)
    return logged("Pairing rejected by robot " + std::string(host) + ": " + response->message);
  // An accepted pairing without a token is an error, as later requests would have nothing to
  // present; the other missing fields fall back to defaults.
  if (!response->token) return err("Pairing response did not include token");
  return PairedKioskRobot{std::move(*response->token), response->robot_name.value_or("Kestrova"),
                          response->nickname.value_or("kestrova"),
                          response->robot_type.value_or(std::string(robot::kKestrovaRobotType)),
                          response->service_port.value_or(kiosk::kServicePort)};
}

// Sends no token, so it can be used before pairing.
Expected<std::string> request_kiosk_pairing_modal(std::string_view host, std::uint16_t port) {
  KioskServiceRequest request;
  request.action = std::string(kShowPairingAction.name);
  request.client_name = std::string(kDefaultClientName);
  return message_of(host, port, std::move(request));
}

Expected<std::string> start_kiosk_robot(std::string_view host, std::uint16_t port, std::string_view token) {
  return message_of(host, port, token_request(kStartRobotAction, token));
}

Expected<std::string> stop_kiosk_robot(std::string_view host, std::uint16_t port, std::string_view token) {
  return message_of(host, port, token_request(kStopRobotAction, token));
}

Expected<std::string> get_kiosk_robot_status(std::string_view host, std::uint16_t port,
                                             std::string_view token) {
  return message_of(host, port, token_request(kRobotStatusAction, token));
}

Expected<std::string> ping_kiosk_robot(std::string_view host, std::uint16_t port, std::string_view token) {
  return message_of(host, port, token_request(kPingAction, token));
}

Expected<std::string> request_model_download(std::string_view host, std::uint16_t port,
                                             std::string_view token, std::string_view repo_id,
                                             std::string_view model_name) {
  KioskServiceRequest request = token_request(kDownloadModelAction, token);
  request.repo_id = std::string(repo_id);
  request.model_name = std::string(model_name);
  return message_of(host, port, std::move(request));
}

// Clamped while still unsigned, so a huge value cannot overflow the signed millisecond count: 0
// gives 300, 5000 stays, 90000 gives 60000.
std::chrono::milliseconds discovery_window(std::uint64_t timeout_ms) {
  return std::chrono::milliseconds(std::clamp(timeout_ms, kShortestDiscoveryMs, kLongestDiscoveryMs));
}

Expected<std::vector<DiscoveredKioskRobot>> discover_pairable_robots(std::uint64_t timeout_ms,
                                                                     std::uint16_t discovery_port) {
  // Port 0 lets the system pick a free port. The same socket sends and receives, so replies to the
  // sender's port arrive here.
  auto socket = net::bind_udp(net::Endpoint::ipv4(0, 0));
  if (!socket) return err("Failed to bind discovery client socket: " + socket.error());
  if (auto on = net::enable_broadcast(socket->get()); !on)
    return err("Failed to enable broadcast: " + on.error());
  if (auto set = net::set_read_timeout(socket->get(), kDiscoveryReadTimeout); !set) {
    return err("Failed to set discovery timeout: " + set.error());
  }
  const std::vector<net::Endpoint> targets = discovery_targets(discovery_port);

  // The steady clock keeps the window's length unaffected by changes to the system time.
  const auto deadline = Clock::now() + discovery_window(timeout_ms);
  std::map<std::string, DiscoveredKioskRobot> found;
  int bursts = 0;
  Clock::time_point last_burst;
  while (Clock::now() < deadline) {
    if (bursts < kMostBursts && (bursts == 0 || Clock::now() - last_burst >= kBurstSpacing)) {
      // Send results are ignored so that one unreachable target does not stop the other, and a
      // later burst may still get through.
      for (const auto& target : targets)
        (void)net::send_datagram(socket->get(), kiosk::kDiscoveryRequest, target);
      last_burst = Clock::now();
      ++bursts;
    }
    auto received = net::receive_datagram(socket->get(), kiosk::kDatagramBufferBytes);
    if (!received) {
      platform::err_line("Discovery receive error: " + received.error());
      continue;
    }
    // Nothing arrived in this wait, or the datagram was cut off and its JSON cannot be relied on.
    if (!*received || (*received)->truncated) continue;
    const std::string text = utf8::lossy((*received)->bytes);
    auto robot = json::from_str<DiscoveredKioskRobot>(utf8::trim_white_space(text));
    // Other traffic on the port that does not parse as a robot is skipped silently.
    if (!robot) continue;
    // The sender's address replaces any host in the reply, so the entry carries the address that
    // actually answered.
    robot->host = (*received)->from.host_text();
    // A kiosk may answer several bursts on both targets, up to six times; the latest reply
    // replaces the earlier one.
    found.insert_or_assign(robot->host, std::move(*robot));
  }
  std::vector<DiscoveredKioskRobot> robots;
  robots.reserve(found.size());
  // The result follows the map's order, by host as text, so an address ending in 10 comes before
  // one ending in 9.
  for (auto& [host, robot] : found) robots.push_back(std::move(robot));
  return robots;
}

}  // namespace quorin::kiosk
