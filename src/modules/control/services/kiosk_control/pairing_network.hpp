#pragma once
// The kiosk's side of the pairing network: the discovery responder (UDP 42111) and the robot
// service (TCP 42112), each on a thread of its own that waits on its socket with poll() and
// serves one datagram or one connection at a time.

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "main/handle/app_handle.hpp"
#include "main/models/kiosk_records.hpp"
#include "main/result.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "services/network/socket.hpp"

namespace quorin::kiosk {

// The kiosk's application handle once the setup hook has published it, else nullptr.
using AppHandleSource = std::function<AppHandle*()>;

struct PairingNetworkOptions {
  net::Endpoint discovery = net::Endpoint::ipv4(0, 42111);
  net::Endpoint service = net::Endpoint::ipv4(0, 42112);
};

// How long the service waits for a request line, and how long it may be. A desktop sends its
// line at once after connecting; a silent or endless client is dropped without an answer.
inline constexpr std::chrono::milliseconds kRequestDeadline{2000};
inline constexpr std::size_t kMaxRequestBytes = 16 * 1024;

// The two threads and their sockets; destroying it stops both and closes the sockets.
class PairingNetwork {
 public:
  PairingNetwork(net::UniqueFd discovery, net::UniqueFd service, std::shared_ptr<KioskPairingState> state,
                 AppHandleSource app);
  ~PairingNetwork();
  PairingNetwork(const PairingNetwork&) = delete;
  PairingNetwork& operator=(const PairingNetwork&) = delete;

  [[nodiscard]] std::uint16_t discovery_port() const { return discovery_port_; }
  [[nodiscard]] std::uint16_t service_port() const { return service_port_; }

 private:
  void run_discovery_loop();
  void run_service_loop();

  net::UniqueFd discovery_;
  net::UniqueFd service_;
  std::shared_ptr<KioskPairingState> state_;
  AppHandleSource app_;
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

// Reads one request from the connection, answers it and closes it.
void handle_service_connection(net::UniqueFd connection, const std::shared_ptr<KioskPairingState>& state,
                               const AppHandleSource& app);

// The answer to one decoded request.
[[nodiscard]] KioskServiceResponse dispatch_service_request(const std::shared_ptr<KioskPairingState>& state,
                                                            const AppHandleSource& app,
                                                            const KioskServiceRequest& request);

}  // namespace quorin::kiosk
