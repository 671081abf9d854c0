// The desktop client against a scripted kiosk on loopback: one listener per case that takes
// one connection, records the request line and answers as the case says.

#include "modules/control/services/kiosk_control/kiosk_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "kiosk_test_support.hpp"
#include "services/directory/runtime_dirs.hpp"

namespace quorin::kiosk {
namespace {

namespace fs = std::filesystem;
using test::slurp;

// One connection: the request line is recorded, then `answer` is sent (unless absent) and the
// connection closed, or, with `hold`, kept open without a word until finish().
class ScriptedKiosk {
 public:
  explicit ScriptedKiosk(std::optional<std::string> answer, bool hold = false) {
    listener_ = test::loopback_listener(port);
    thread_ = std::thread([this, answer = std::move(answer), hold] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char c;
      while (::recv(fd, &c, 1, 0) == 1) {
        received.push_back(c);
        if (c == '\n') break;
      }
      if (answer) (void)::send(fd, answer->data(), answer->size(), MSG_NOSIGNAL);
      if (hold) {
        std::unique_lock lock(mutex_);
        finishing_.wait(lock, [&] { return finished_; });
      }
      ::close(fd);
    });
  }
  ~ScriptedKiosk() { (void)finish(); }
  ScriptedKiosk(const ScriptedKiosk&) = delete;
  ScriptedKiosk& operator=(const ScriptedKiosk&) = delete;

  // Lets a held connection go, waits for the connection's end (or stops waiting for one); the
  // request line received.
  std::string finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    finishing_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(std::exchange(listener_, -1));
    return received;
  }
  std::uint16_t port = 0;

 private:
  std::string received;
  int listener_ = -1;
  std::mutex mutex_;
  std::condition_variable finishing_;
  bool finished_ = false;
  std::thread thread_;
};

class KioskClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(std::getenv("HOME")) / "project";
    fs::create_directories(root / "modules" / "lerobot-quorin");
    directory::set_runtime_root(root);
    std::error_code ignored;
    fs::remove(log_file(), ignored);
  }
  fs::path log_file() const { return root / "logs" / "pairing.log"; }
  fs::path root;
};

constexpr std::string_view kOkPing =
    R"({"ok":true,"message":"Robot reachable","token":null,"robot_name":null,"nickname":null,"robot_type":null,"service_port":42112})"
    "\n";

TEST_F(KioskClientTest, MessageRequestsSendOneFullLineAndAnswerTheMessage) {
  struct Case {
    std::function<Expected<std::string>(std::uint16_t)> call;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[](std::uint16_t p) { return get_kiosk_robot_status("127.0.0.1", p, "t"); },
       R"({"action":"robot_status","code":null,"token":"t","client_name":null,"repo_id":null,"model_name":null})"},
      {[](std::uint16_t p) { return request_kiosk_pairing_modal("127.0.0.1", p); },
       R"({"action":"show_pairing","code":null,"token":null,"client_name":"Desktop App","repo_id":null,"model_name":null})"},
      {[](std::uint16_t p) { return request_model_download("127.0.0.1", p, "t", "org/m", " my model "); },
       R"({"action":"download_model","code":null,"token":"t","client_name":null,"repo_id":"org/m","model_name":" my model "})"},
      {[](std::uint16_t p) { return start_kiosk_robot("localhost", p, "t"); },
       R"({"action":"start_robot","code":null,"token":"t","client_name":null,"repo_id":null,"model_name":null})"},
      {[](std::uint16_t p) { return stop_kiosk_robot("127.0.0.1", p, "t"); },
       R"({"action":"stop_robot","code":null,"token":"t","client_name":null,"repo_id":null,"model_name":null})"},
  };
  for (const auto& c : cases) {
    ScriptedKiosk kiosk{std::string(kOkPing)};
    auto answer = c.call(kiosk.port);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "Robot reachable");
    EXPECT_EQ(kiosk.finish(), c.line + "\n");
  }
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(KioskClientTest, TransportFailuresAreReportedAndLogged) {
  struct Case {
    std::optional<std::string> answer;
    std::string error;
    bool hold = false;
  };
  const std::vector<Case> cases = {
      {std::string(), "Robot service returned empty response"},
      {std::string("  \r\n"), "Robot service returned empty response"},
      {std::string("{\"message\":\"x\"}\n"),
       "Failed to parse robot response: missing field `ok` at line 1 column 15"},
      {std::string("{\"ok\":true,\"message\":\"x\",\"service_port\":42112.0}\n"),
       "Failed to parse robot response: invalid type: floating point `42112.0`, expected u16 at line 1 "
       "column 47"},
      // Nothing at all while the connection stays open: the read time-out ends the wait.
      {std::nullopt, "Failed to read response from robot: Resource temporarily unavailable (os error 11)",
       true},
  };
  for (const auto& c : cases) {
    ScriptedKiosk kiosk(c.answer, c.hold);
    auto answer = ping_kiosk_robot("127.0.0.1", kiosk.port, "t");
    ASSERT_FALSE(answer.ok()) << *answer;
    EXPECT_EQ(answer.error(), c.error);
    const std::string log = slurp(log_file());
    EXPECT_NE(log.find(" [pairing] " + c.error + "\n"), std::string::npos) << log;
  }
}

TEST_F(KioskClientTest, RefusalsAreTheKiosksTextAndOnlyARefusedPairingIsLogged) {
  {
    ScriptedKiosk kiosk{std::string(R"({"ok":false,"message":"Unauthorized request"})") + "\n"};
    auto answer = get_kiosk_robot_status("127.0.0.1", kiosk.port, "t");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Unauthorized request");
  }
  EXPECT_FALSE(fs::exists(log_file()));
  {
    ScriptedKiosk kiosk{std::string(R"({"ok":false,"message":"Invalid pairing code"})") + "\n"};
    auto paired = pair_request("127.0.0.1", "123456", "Desktop App", kiosk.port);
    ASSERT_FALSE(paired.ok());
    EXPECT_EQ(paired.error(), "Pairing rejected by robot 127.0.0.1: Invalid pairing code");
  }
  EXPECT_NE(slurp(log_file()).find("[pairing] Pairing rejected by robot 127.0.0.1: Invalid pairing code\n"),
            std::string::npos);
  {
    ScriptedKiosk kiosk{std::string(R"({"ok":true,"message":"Pairing successful"})") + "\n"};
    auto paired = pair_request("127.0.0.1", "123456", "Desktop App", kiosk.port);
    ASSERT_FALSE(paired.ok());
    EXPECT_EQ(paired.error(), "Pairing response did not include token");
  }
  EXPECT_EQ(slurp(log_file()).find("did not include token"), std::string::npos);
}

TEST_F(KioskClientTest, PairingSendsTheTrimmedCodeAndFillsInAMissingIdentity) {
  ScriptedKiosk kiosk{std::string(R"({"ok":true,"message":"Pairing successful","token":"tok"})") + "\n"};
  auto paired = pair_request("127.0.0.1", " \t123456\n", "Laptop", kiosk.port);
  ASSERT_TRUE(paired.ok()) << paired.error();
  EXPECT_EQ(*paired, (PairedKioskRobot{"tok", "Kestrova", "kestrova", "kestrova", 42112}));
  EXPECT_EQ(
      kiosk.finish(),
      R"({"action":"pair","code":"123456","token":null,"client_name":"Laptop","repo_id":null,"model_name":null})"
      "\n");
}

// Resolution and connection failures, in a network namespace of their own with nothing in it,
// so that no name query leaves the machine.
TEST_F(KioskClientTest, UnreachableKiosksFailWithTheStageThatFailed) {
  std::vector<std::string> errors;
  std::thread isolated([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    for (const char* host : {"kiosk.invalid", "127.0.0.1"}) {
      auto answer = ping_kiosk_robot(host, 42112, "t");
      errors.push_back(answer.ok() ? *answer : answer.error());
    }
  });
  isolated.join();
  ASSERT_EQ(errors.size(), 2U);
  EXPECT_EQ(errors[0].rfind("Failed to resolve robot address: ", 0), 0U) << errors[0];
  EXPECT_EQ(errors[1].rfind("Failed to connect to robot service: ", 0), 0U) << errors[1];
  const std::string log = slurp(log_file());
  EXPECT_NE(log.find("[pairing] Failed to resolve robot address: "), std::string::npos) << log;
}

// A scripted responder on the kiosk side answers each discovery request with a reply wrapped in
// blanks (and a wrong host), one that is not a discovery reply, and one longer than 1024 bytes.
TEST(KioskDiscoveryTest, RepliesAreGatheredOncePerSenderWithItsAddress) {
  test::NetnsPair net;
  ASSERT_TRUE(net.ready);
  const int responder = test::in_netns(net.kiosk, [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(42111);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  });
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::thread answering([&] {
    timeval tv{0, 50000};
    setsockopt(responder, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string good =
        "\n {\"host\":\"elsewhere\",\"robot_name\":\"R\",\"nickname\":\"n\",\"robot_type\":\"t\","
        "\"service_port\":42112}\r\n";
    const std::string bad = "{\"host\":\"\"}";
    const std::string huge = "{\"host\":\"\",\"robot_name\":\"" + std::string(1100, 'x') +
                             "\",\"nickname\":\"n\",\"robot_type\":\"t\",\"service_port\":1}";
    while (!stop) {
      char buffer[64];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          ::recvfrom(responder, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      if (std::string_view(buffer, static_cast<std::size_t>(n)) != "KESTROVA_DISCOVER_V1") continue;
      ++requests;
      for (const auto* reply : {&huge, &bad, &good}) {
        (void)::sendto(responder, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from),
                       length);
      }
    }
  });
  // A window long enough for the responder to answer on a loaded machine.
  auto found = test::in_netns(net.desktop, [] { return discover_pairable_robots(5000); });
  stop = true;
  answering.join();
  ::close(responder);

  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, (std::vector<DiscoveredKioskRobot>{{net.kiosk_ip, "R", "n", "t", 42112}}));
  // Two targets (255.255.255.255 and the /24 broadcast), up to three bursts each.
  EXPECT_GE(requests.load(), 2);
  EXPECT_LE(requests.load(), 6);

  // A window below the shortest one listens for the shortest one.
  const auto started = std::chrono::steady_clock::now();
  auto none = test::in_netns(net.desktop, [] { return discover_pairable_robots(100); });
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kShortestDiscoveryMs));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());
}

// A discovery listens at least 300 ms and at most a minute, whatever timeoutMs asks: one call
// with a timeout of days (or one that overflows a clock) would hold every command behind it.
TEST(KioskDiscoveryTest, TheListeningTimeIsKeptBetweenItsShortestAndLongest) {
  using std::chrono::milliseconds;
  const struct {
    std::uint64_t timeout_ms;
    milliseconds listens;
  } cases[] = {
      {0, milliseconds(300)},
      {100, milliseconds(300)},
      {1200, milliseconds(1200)},
      {60000, milliseconds(60000)},
      {60001, milliseconds(60000)},
      {4294967296ULL, milliseconds(60000)},
      {UINT64_MAX, milliseconds(60000)},
  };
  for (const auto& c : cases) EXPECT_EQ(discovery_window(c.timeout_ms), c.listens) << c.timeout_ms;
}

}  // namespace
}  // namespace quorin::kiosk
