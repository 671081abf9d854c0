#pragma once
// The kiosk's side of the pairing network: the discovery responder (UDP 42111), on a thread of
// its own that waits on its socket with poll(), and the robot service (TCP 42112), one thread
// that waits with epoll on the listener and on every connection (non-blocking), a bounded number
// per peer address and in all, each with a deadline for its request line. Complete request lines
// are answered on that thread, except the robot host's start and stop and the model download,
// which a few worker threads carry out. A silent or dripping connection costs a descriptor and a
// small buffer until its deadline, no thread, and never keeps a working peer waiting.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/handle/app_handle.hpp"
#include "core/handle/events.hpp"
#include "core/models/kiosk_records.hpp"
#include "core/result.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "services/network/socket.hpp"

namespace quorin::kiosk {

// The kiosk's application handle once the setup hook has published it, else nullptr.
using AppHandleSource = std::function<AppHandle*()>;

// How long the service waits for a request line (from the moment it accepted the connection,
// however the bytes drip in), and how long it may be. A desktop sends its line at once after
// connecting; a silent, dripping or endless client is dropped without an answer.
inline constexpr std::chrono::milliseconds kRequestDeadline{2000};
inline constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// Connections held at once: in all, and from one peer address. A connection beyond a peer's
// share is closed at once; one beyond the total takes the place of the connection that has been
// waiting longest for its request line among those of the peer holding the most (never the only
// connection of a peer while another peer holds more than one).
inline constexpr std::size_t kMaxConnections = 2048;
inline constexpr std::size_t kMaxConnectionsPerPeer = 8;
// Threads that carry out the robot host's start and stop and the model download requests.
inline constexpr std::size_t kServiceWorkers = 4;
// Failed requests (a reset, a time-out, bytes that are no line) printed on standard error in each
// interval; beyond them, one line at the interval's end gives their number.
inline constexpr std::size_t kFailureLinesPerInterval = 5;
inline constexpr std::chrono::milliseconds kFailureLineInterval{10000};

// The answer to a pairing attempt while pairing is paused for the peer: it names the address the
// kiosk sees the desktop at, so that its user knows what to pick on the screen, also behind NAT.
[[nodiscard]] std::string pairing_paused_message(std::string_view peer);

struct PairingNetworkOptions {
  net::Endpoint discovery = net::Endpoint::ipv4(0, 42111);
  net::Endpoint service = net::Endpoint::ipv4(0, 42112);
  std::chrono::milliseconds request_deadline = kRequestDeadline;
  std::size_t max_connections = kMaxConnections;
  std::size_t max_connections_per_peer = kMaxConnectionsPerPeer;
  std::size_t workers = kServiceWorkers;
  std::chrono::milliseconds failure_line_interval = kFailureLineInterval;
};

class ServiceLoop;

// The two threads, their sockets and the connections being served; destroying it stops both
// threads, ends the connections and waits for the requests being carried out.
class PairingNetwork {
 public:
  PairingNetwork(net::UniqueFd discovery, net::UniqueFd service, std::shared_ptr<KioskPairingState> state,
                 AppHandleSource app, const PairingNetworkOptions& options);
  ~PairingNetwork();
  PairingNetwork(const PairingNetwork&) = delete;
  PairingNetwork& operator=(const PairingNetwork&) = delete;

  [[nodiscard]] std::uint16_t service_port() const { return service_port_; }

 private:
  void run_discovery_loop();

  net::UniqueFd discovery_;
  std::shared_ptr<KioskPairingState> state_;
  AppHandleSource app_;
  std::uint16_t service_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<ServiceLoop> service_;
  std::thread discovery_thread_;
};

// Binds both sockets and starts both threads, once per state: a later call (after a start that
// succeeded or failed) gives nullptr and binds nothing. Errors: "Failed to bind pairing
// discovery socket: ...", "Failed to set nonblocking on discovery socket: ...", "Failed to
// bind pairing service socket: ...", "Failed to set nonblocking on service socket: ...".
[[nodiscard]] Expected<std::shared_ptr<PairingNetwork>> start_pairing_network(
    const std::shared_ptr<KioskPairingState>& state, AppHandleSource app, PairingNetworkOptions options = {});

// The answer to one decoded request from the peer.
[[nodiscard]] KioskServiceResponse dispatch_service_request(const std::shared_ptr<KioskPairingState>& state,
                                                            const AppHandleSource& app, std::string_view peer,
                                                            const KioskServiceRequest& request);

}  // namespace quorin::kiosk
