// The robot service in-process on loopback (ports chosen by the system), where the test holds
// the pairing state and the application handle.

#include "modules/control/services/kiosk_control/pairing_network.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "kiosk_test_support.hpp"
#include "main/app/test_app.hpp"
#include "modules/control/services/kiosk_control/kiosk_client.hpp"
#include "modules/control/services/kiosk_control/pairing_state.hpp"

namespace quorin::kiosk {
namespace {

const PairingNetworkOptions kLoopback{net::Endpoint::ipv4(INADDR_LOOPBACK, 0),
                                      net::Endpoint::ipv4(INADDR_LOOPBACK, 0)};

std::string paired_token(KioskPairingState& state) {
  std::lock_guard lock(state.mutex);
  return *pair_with_code(state, std::string(state.code), now_ms());
}

// Other tests on this machine run stand-in hosts in the same process table: this process looks
// for outside hosts with a pgrep that finds none.
void find_no_outside_host() {
  const std::filesystem::path tools = std::filesystem::path(std::getenv("HOME")) / "tools";
  std::filesystem::create_directories(tools);
  std::ofstream(tools / "pgrep") << "#!/bin/sh\nexit 1\n";
  std::filesystem::permissions(tools / "pgrep", std::filesystem::perms(0755));
  ::setenv("PATH", (tools.string() + ":" + std::getenv("PATH")).c_str(), 1);
}

TEST(PairingNetworkTest, StartsOnceAndAnswersHostRequestsOnlyWithTheKiosksHandle) {
  find_no_outside_host();
  auto state = load_kiosk_pairing_state();
  testing_support::TestApp app;
  ASSERT_TRUE(app.states().manage(std::make_shared<KioskHostProcess>()));
  AppHandle* handle = nullptr;
  std::mutex handle_mutex;
  auto network = start_pairing_network(
      state,
      [&]() -> AppHandle* {
        std::lock_guard lock(handle_mutex);
        return handle;
      },
      kLoopback);
  ASSERT_TRUE(network.ok()) << network.error();
  ASSERT_NE(*network, nullptr);
  auto second = start_pairing_network(
      state, [] { return nullptr; }, kLoopback);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, nullptr) << "a second start binds nothing";

  const std::uint16_t port = (*network)->service_port();
  const std::string token = paired_token(*state);
  auto before = kiosk_client::get_kiosk_robot_status("127.0.0.1", port, token);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "Kiosk runtime not initialized");
  EXPECT_EQ(kiosk_client::ping_kiosk_robot("127.0.0.1", port, token).value(), "Robot reachable");

  {
    std::lock_guard lock(handle_mutex);
    handle = &app;
  }
  EXPECT_EQ(kiosk_client::get_kiosk_robot_status("127.0.0.1", port, token).value(), "stopped");
  EXPECT_EQ(kiosk_client::request_kiosk_pairing_modal("127.0.0.1", port).value(), "Pairing modal opened");
  std::string code;
  {
    std::lock_guard lock(state->mutex);
    code = state->code;
  }
  auto paired = kiosk_client::pair_request("127.0.0.1", code, "Desktop App", port);
  ASSERT_TRUE(paired.ok()) << paired.error();
  EXPECT_EQ(app.events().size(), 2U);
  if (app.events().size() == 2U) {
    EXPECT_EQ(app.events()[0].name, "kiosk-pairing-open");
    EXPECT_EQ(app.events()[1].name, "kiosk-pairing-close");
    EXPECT_EQ(json::to_string(app.events()[1].payload), R"({"source":"desktop_pairing"})");
  }
}

TEST(PairingNetworkTest, ATakenServicePortFailsTheStartAndReleasesTheDiscoveryPort) {
  std::uint16_t taken_port = 0;
  const int taken = test::loopback_listener(taken_port);

  auto udp = net::bind_udp(net::Endpoint::ipv4(INADDR_LOOPBACK, 0));
  ASSERT_TRUE(udp.ok());
  const std::uint16_t discovery_port = net::local_endpoint(udp->get())->port();
  udp->reset();

  auto state = load_kiosk_pairing_state();
  auto network = start_pairing_network(state, [] { return nullptr; },
                                       {net::Endpoint::ipv4(INADDR_LOOPBACK, discovery_port),
                                        net::Endpoint::ipv4(INADDR_LOOPBACK, taken_port)});
  ASSERT_FALSE(network.ok());
  EXPECT_EQ(network.error(), "Failed to bind pairing service socket: Address already in use (os error 98)");
  EXPECT_TRUE(state->network_started);
  // A plain UDP socket (without SO_REUSEADDR) binds the discovery port again: it was closed.
  const int again = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  d.sin_port = htons(discovery_port);
  EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&d), sizeof d), 0);
  ::close(again);
  ::close(taken);
  auto later = start_pairing_network(
      state, [] { return nullptr; }, kLoopback);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, nullptr);
}

}  // namespace
}  // namespace quorin::kiosk
