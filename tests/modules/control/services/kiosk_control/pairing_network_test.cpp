// The robot service in-process on loopback (ports chosen by the system), where the test holds
// the pairing state and the application handle.

#include "modules/control/services/kiosk_control/pairing_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/handle/run_turns.hpp"
#include "kiosk_test_support.hpp"
#include "main/app/test_app.hpp"
#include "modules/control/services/kiosk_control/kiosk_client.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_service.hpp"
#include "modules/control/services/kiosk_control/kiosk_protocol.hpp"
#include "modules/control/services/kiosk_control/pairing_state.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/process_test_support.hpp"
#include "support/fake_runtime.hpp"

namespace quorin::kiosk {
namespace {

const PairingNetworkOptions kLoopback{net::Endpoint::ipv4(INADDR_LOOPBACK, 0),
                                      net::Endpoint::ipv4(INADDR_LOOPBACK, 0)};

std::string paired_token(KioskPairingState& state) {
  std::lock_guard lock(state.mutex);
  return pair_with_code(state, "127.0.0.1", std::string(state.code), now_ms()).token;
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
  auto before = kiosk::get_kiosk_robot_status("127.0.0.1", port, token);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "Kiosk runtime not initialized");
  EXPECT_EQ(kiosk::ping_kiosk_robot("127.0.0.1", port, token).value(), "Robot reachable");

  {
    std::lock_guard lock(handle_mutex);
    handle = &app;
  }
  EXPECT_EQ(kiosk::get_kiosk_robot_status("127.0.0.1", port, token).value(), "stopped");
  EXPECT_EQ(kiosk::request_kiosk_pairing_modal("127.0.0.1", port).value(), "Pairing modal opened");
  std::string code;
  {
    std::lock_guard lock(state->mutex);
    code = state->code;
  }
  auto paired = kiosk::pair_request("127.0.0.1", code, "Desktop App", port);
  ASSERT_TRUE(paired.ok()) << paired.error();
  // The pairing replaced the code, which the screen is told of before its dialog closes.
  ASSERT_EQ(app.events().size(), 3U);
  EXPECT_EQ(app.events()[0].name, "kiosk-pairing-open");
  EXPECT_EQ(app.events()[1].name, "kiosk-pairing-code-changed");
  EXPECT_EQ(json::to_string(app.events()[1].payload), "{}");
  EXPECT_EQ(app.events()[2].name, "kiosk-pairing-close");
  EXPECT_EQ(json::to_string(app.events()[2].payload), R"({"source":"desktop_pairing"})");
}

// A desktop's Stop that comes while the kiosk page's Start waits for its turn is answered after
// that Start and stops the host it started: the page's calls and the desktop's requests take one
// turn per host, in the order they came.
TEST(PairingNetworkTest, ADesktopsStopAfterThePagesStartIsNeverOvertakenByIt) {
  test::FakeRuntime runtime;
  directory::set_runtime_root(runtime.project_root());
  auto state = load_kiosk_pairing_state();
  testing_support::TestApp app;
  auto table = std::make_shared<KioskHostProcess>();
  ASSERT_TRUE(app.states().manage(table));
  auto network = start_pairing_network(
      state, [&]() -> AppHandle* { return &app; }, kLoopback);
  ASSERT_TRUE(network.ok()) << network.error();
  const std::uint16_t port = (*network)->service_port();
  const std::string token = paired_token(*state);
  std::string nickname;
  {
    std::lock_guard lock(state->mutex);
    nickname = state->nickname;
  }

  // A call of the page's under way holds the host's turn until the test lets it go; the page's
  // Start waits behind it, as the dispatcher hands it on.
  const auto turns = RunTurns::of(app);
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  turns->add(app, run_kinds::kKioskHost, nickname, [gone] { gone.wait(); });
  std::promise<Expected<std::string>> started;
  turns->add(app, run_kinds::kKioskHost, nickname,
             [&] { started.set_value(start_kiosk_host_process(app, std::nullopt, table, nickname)); });
  auto stopping = std::async(std::launch::async, [&] { return stop_kiosk_robot("127.0.0.1", port, token); });
  ASSERT_TRUE(process::testing::eventually(
      [&] {
        return turns->calls_of(run_kinds::kKioskHost, nickname) == 3 ||
               stopping.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::minutes(1)));
  go.set_value();
  const auto start_answer = started.get_future().get();
  ASSERT_TRUE(start_answer.ok()) << start_answer.error();
  const auto stop_answer = stopping.get();
  ASSERT_TRUE(stop_answer.ok()) << stop_answer.error();
  EXPECT_EQ(*stop_answer, "Robot stopping for nickname: " + nickname);
  {
    std::lock_guard lock(table->mutex);
    EXPECT_TRUE(table->children.empty()) << "the host the Start started still runs";
  }
  for (const process::Done& done : table->take_workers()) ASSERT_TRUE(done.wait_for(std::chrono::minutes(1)));
}

// A connection to the service on loopback from the given local address (127.0.0.0/8 is all
// this machine's), as a machine of that address would make it.
int connect_from(const char* local, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, local, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// Sends the line (unless empty) and reads until the service closes the connection, which it
// closes as well.
std::string answer_on(int fd, const std::string& line = {}) {
  if (!line.empty()) (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer = test::read_to_end(fd);
  ::close(fd);
  return answer;
}

// Silent connections are held for as long as the test keeps them (the service's wait for a
// request line outlasts the test), so the service is seen serving others while they are open.
TEST(PairingNetworkTest, APeerGetsItsShareOfConnectionsAndOthersAreServedWhileItHoldsThem) {
  auto state = load_kiosk_pairing_state();
  PairingNetworkOptions options = kLoopback;
  options.request_deadline = std::chrono::hours(1);
  options.max_connections = 6;
  options.max_connections_per_peer = 3;
  auto network = start_pairing_network(
      state, [] { return nullptr; }, options);
  ASSERT_TRUE(network.ok()) << network.error();
  const std::uint16_t port = (*network)->service_port();
  const std::string token = paired_token(*state);
  const std::string ping =
      request_line({"ping", std::nullopt, token, std::nullopt, std::nullopt, std::nullopt});
  const std::string reachable = response_line(simple_answer(true, "Robot reachable"));

  // The first three of one peer are held; the rest of its connections are closed unanswered.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_from("127.0.0.2", port));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(answer_on(connect_from("127.0.0.2", port), ping), "") << i;
  EXPECT_EQ(answer_on(connect_from("127.0.0.1", port), ping), reachable);

  // With every connection taken, a new one takes the place of the one that has waited longest
  // for its line among those of the peer holding the most, which is closed unanswered; the only
  // connection of a peer, older than that, stays.
  held.insert(held.begin(), connect_from("127.0.0.5", port));
  for (int i = 0; i < 2; ++i) held.push_back(connect_from("127.0.0.3", port));
  EXPECT_EQ(answer_on(connect_from("127.0.0.4", port), ping), reachable);
  EXPECT_EQ(answer_on(held[1], ping), "");
  held.erase(held.begin() + 1);

  // The held connections were being served all along: each is answered once it speaks.
  for (const int fd : held) EXPECT_EQ(answer_on(fd, ping), reachable);
  network->reset();
}

// Standard error sent to a file while the test runs.
class CapturedStandardError {
 public:
  CapturedStandardError() : saved_(::dup(STDERR_FILENO)) {
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  ~CapturedStandardError() { restore(); }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;
  std::string restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return test::slurp(path_);
  }

 private:
  std::filesystem::path path_ = std::filesystem::path(std::getenv("HOME")) / "captured-stderr.txt";
  int saved_;
};

std::size_t lines_with(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos ? 1 : 0;
  return count;
}

// Connections that fail one after another (reset by the peer, or silent past their deadline)
// print a few lines and then one that counts the rest.
TEST(PairingNetworkTest, FailedConnectionsPrintAFewLinesAndACount) {
  auto state = load_kiosk_pairing_state();
  PairingNetworkOptions options = kLoopback;
  options.request_deadline = std::chrono::milliseconds(1);
  options.failure_line_interval = std::chrono::hours(1);
  CapturedStandardError captured;
  auto network = start_pairing_network(
      state, [] { return nullptr; }, options);
  ASSERT_TRUE(network.ok()) << network.error();
  const std::uint16_t port = (*network)->service_port();
  constexpr int kSilent = 60;
  for (int i = 0; i < kSilent; ++i) EXPECT_EQ(answer_on(connect_from("127.0.0.5", port)), "") << i;
  for (int i = 0; i < 60; ++i) {
    const int fd = connect_from("127.0.0.6", port);
    (void)::send(fd, "{", 1, MSG_NOSIGNAL);
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  // A last connection that stays silent and is closed at its deadline: the service's one loop
  // accepts connections in the order they came, and each one before this was closed at once or
  // waits for its line under a deadline no later than this one's, which the loop ends first.
  // So every earlier one has been dealt with once this one is closed.
  EXPECT_EQ(answer_on(connect_from("127.0.0.7", port)), "");
  network->reset();
  const std::string printed = captured.restore();
  EXPECT_EQ(lines_with(printed, "Failed to read service request: "), kFailureLinesPerInterval) << printed;
  std::smatch count;
  ASSERT_TRUE(std::regex_search(
      printed, count, std::regex("Pairing service: (\\d+) more failed connections were not printed\n")))
      << printed;
  // The silent ones and the last one failed; the reset ones may have, before their deadline.
  EXPECT_GE(std::stoul(count[1]) + kFailureLinesPerInterval, std::size_t{kSilent + 1});
  EXPECT_EQ(lines_with(printed, ""), kFailureLinesPerInterval + 1) << "nothing else was printed:\n"
                                                                   << printed;
}

// Whatever else a request of an action that needs a token lacks, it is refused first for the
// token: none, or one the kiosk never issued. The others are answered without one.
TEST(PairingNetworkTest, EveryActionThatNeedsATokenRefusesARequestWithoutAnIssuedOne) {
  auto state = load_kiosk_pairing_state();
  const AppHandleSource no_app = [] { return nullptr; };
  const std::string issued = paired_token(*state);
  for (const KioskAction& action : kKioskActions) {
    KioskServiceRequest request;
    request.action = std::string(action.name);
    const KioskServiceResponse without = dispatch_service_request(state, no_app, "127.0.0.1", request);
    request.token = "never-issued";
    const KioskServiceResponse unissued = dispatch_service_request(state, no_app, "127.0.0.1", request);
    if (action.needs_token) {
      EXPECT_FALSE(without.ok) << action.name;
      EXPECT_EQ(without.message, "Missing authentication token") << action.name;
      EXPECT_FALSE(unissued.ok) << action.name;
      EXPECT_EQ(unissued.message, "Unauthorized request") << action.name;
      request.token = issued;
      const KioskServiceResponse authorised = dispatch_service_request(state, no_app, "127.0.0.1", request);
      EXPECT_NE(authorised.message, "Unauthorized request") << action.name;
    } else {
      EXPECT_NE(without.message, "Missing authentication token") << action.name;
      EXPECT_NE(unissued.message, "Unauthorized request") << action.name;
    }
  }
  KioskServiceRequest unknown;
  unknown.action = "PING";
  unknown.token = issued;
  EXPECT_EQ(dispatch_service_request(state, no_app, "127.0.0.1", unknown).message, "Unsupported action");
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
