#pragma once
// The kiosk's side of the pairing network: the discovery responder (UDP 42111), on a thread of
// its own that waits on its socket with poll(), and the robot service (TCP 42112), whose thread
// accepts connections and serves each on a thread of its own, a bounded number at once per
// peer address and in all, so that idle or slow peers cannot keep others waiting.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/handle/app_handle.hpp"
#include "core/models/kiosk_records.hpp"
#include "core/result.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "services/network/socket.hpp"

namespace quorin::kiosk {

// The kiosk's application handle once the setup hook has published it, else nullptr.
using AppHandleSource = std::function<AppHandle*()>;

// How long the service waits for a request line, and how long it may be. A desktop sends its
// line at once after connecting; a silent or endless client is dropped without an answer.
inline constexpr std::chrono::milliseconds kRequestDeadline{2000};
inline constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// Connections served at once: in all, and from one peer address. A connection beyond a peer's
// share is closed at once; while all are taken, further connections wait in the listener's
// backlog, in the order they came.
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxConnectionsPerPeer = 8;

// The event that tells the kiosk's screen the pairing code has changed; the page reads it again.
inline constexpr std::string_view kPairingCodeChangedEvent = "kiosk-pairing-code-changed";
// The event that tells the kiosk's screen pairing has paused after too many wrong codes; the
// page shows the pairing dialog with the way to resume it.
inline constexpr std::string_view kPairingPausedEvent = "kiosk-pairing-paused";
// The answer to every pairing attempt while pairing is paused.
inline constexpr std::string_view kPairingPausedMessage =
    "Pairing is paused on the robot after wrong codes from the network; press Resume on its screen "
    "and enter the new code";

struct PairingNetworkOptions {
  net::Endpoint discovery = net::Endpoint::ipv4(0, 42111);
  net::Endpoint service = net::Endpoint::ipv4(0, 42112);
  std::chrono::milliseconds request_deadline = kRequestDeadline;
  std::size_t max_connections = kMaxConnections;
  std::size_t max_connections_per_peer = kMaxConnectionsPerPeer;
};

class ConnectionSlots;

// The two threads, their sockets and the connections being served; destroying it stops both
// threads, ends the connections and waits for them.
class PairingNetwork {
 public:
  PairingNetwork(net::UniqueFd discovery, net::UniqueFd service, std::shared_ptr<KioskPairingState> state,
                 AppHandleSource app, const PairingNetworkOptions& options);
  ~PairingNetwork();
  PairingNetwork(const PairingNetwork&) = delete;
  PairingNetwork& operator=(const PairingNetwork&) = delete;

  [[nodiscard]] std::uint16_t discovery_port() const { return discovery_port_; }
  [[nodiscard]] std::uint16_t service_port() const { return service_port_; }

 private:
  void run_discovery_loop();
  void run_service_loop();
  void serve(net::AcceptedConnection accepted);

  net::UniqueFd discovery_;
  net::UniqueFd service_;
  std::shared_ptr<KioskPairingState> state_;
  AppHandleSource app_;
  std::chrono::milliseconds request_deadline_;
  std::shared_ptr<ConnectionSlots> slots_;
  std::uint16_t discovery_port_ = 0;
  std::uint16_t service_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread discovery_thread_;
  std::thread service_thread_;
};

// Binds both sockets and starts both threads, once per state: a later call (after a start that
// succeeded or failed) gives nullptr and binds nothing. Errors: "Failed to bind pairing
// discovery socket: ...", "Failed to set nonblocking on discovery socket: ...", "Failed to
// bind pairing service socket: ...", "Failed to set nonblocking on service socket: ...".
[[nodiscard]] Expected<std::shared_ptr<PairingNetwork>> start_pairing_network(
    const std::shared_ptr<KioskPairingState>& state, AppHandleSource app, PairingNetworkOptions options = {});

// Reads one request from the connection (within the deadline) and answers it; the peer is the
// address it came from. The caller closes the connection.
void handle_service_connection(int connection, std::string_view peer,
                               const std::shared_ptr<KioskPairingState>& state, const AppHandleSource& app,
                               std::chrono::milliseconds request_deadline = kRequestDeadline);

// The answer to one decoded request from the peer.
[[nodiscard]] KioskServiceResponse dispatch_service_request(const std::shared_ptr<KioskPairingState>& state,
                                                            const AppHandleSource& app, std::string_view peer,
                                                            const KioskServiceRequest& request);

}  // namespace quorin::kiosk
