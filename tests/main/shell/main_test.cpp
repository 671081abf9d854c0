// The program quorin-studio in a real window under Xvfb: its start-up line, the window as each
// mode gives it, and what a close request does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "main/json/json.hpp"
#include "window_fixture.hpp"

namespace quorin::testing {
namespace {

struct ModeCase {
  std::vector<std::string> args;
  std::string startup_line;
  bool kiosk;
};

// Keeps the test names readable in ctest's list.
void PrintTo(const ModeCase& mode, std::ostream* out) { *out << (mode.kiosk ? "kiosk" : "desktop"); }

class ProgramWindowTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ProgramWindowTest, OpensItsWindowInTheModeAndAnswersACloseRequest) {
  const ModeCase& mode = GetParam();
  XSession x;
  ASSERT_TRUE(x.ready()) << "Xvfb with openbox did not start";
  std::vector<std::string> argv{built("src/main/shell/quorin-studio")};
  argv.insert(argv.end(), mode.args.begin(), mode.args.end());
  Process app(argv, x.env());

  ASSERT_TRUE(app.wait_line(mode.startup_line, 30s)) << ::testing::PrintToString(app.lines());
  EXPECT_EQ(app.lines().front(), mode.startup_line);
  const auto window = x.find_window("Quorin Studio");
  ASSERT_TRUE(window) << ::testing::PrintToString(app.lines());

  if (mode.kiosk) {
    EXPECT_TRUE(x.property_shows(*window, "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN"));
    EXPECT_TRUE(XSession::eventually([&] { return x.size(*window) == std::make_pair(1920, 1080); }));
    // Motif hints: flags 0x2 (decorations given), decorations 0.
    EXPECT_TRUE(x.property_shows(*window, "_MOTIF_WM_HINTS", "0x2, 0x0"));
    EXPECT_TRUE(x.property_shows(*window, "WM_NORMAL_HINTS", "program specified maximum size"));
  } else {
    EXPECT_TRUE(x.property_shows(*window, "WM_NORMAL_HINTS", "program specified minimum size: 800 by 600"));
    EXPECT_TRUE(XSession::eventually([&] { return x.size(*window) == std::make_pair(1280, 800); }));
    EXPECT_EQ(x.property(*window, "_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
    EXPECT_EQ(x.property(*window, "_MOTIF_WM_HINTS").find("0x2, 0x0"), std::string::npos);
    EXPECT_EQ(x.property(*window, "WM_NORMAL_HINTS").find("program specified maximum size"), std::string::npos);
  }

  ASSERT_TRUE(x.request_close(*window));
  if (mode.kiosk) {
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(app.running());
    EXPECT_TRUE(x.find_window("Quorin Studio"));
  } else {
    EXPECT_EQ(app.wait_exit(15s), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ProgramWindowTest,
                         ::testing::Values(ModeCase{{}, "kiosk_detected=false", false},
                                           ModeCase{{"--verbose", "--kiosk", "--kiosk"}, "kiosk_detected=true", true}),
                         [](const ::testing::TestParamInfo<ModeCase>& param) { return param.param.kiosk ? "Kiosk" : "Desktop"; });

// A free port on the loopback address, for a server the test starts itself.
int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// One HTTP/1.1 request to 127.0.0.1 with a JSON body; the JSON answer, or nullopt.
std::optional<json::Value> request(int port, const std::string& method, const std::string& path,
                                   const std::string& body = "") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::nullopt;
  }
  const std::string message = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  (void)!write(fd, message.data(), message.size());
  std::string answer;
  char buffer[4096];
  for (ssize_t n = 0; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  const auto start = answer.find("\r\n\r\n");
  if (start == std::string::npos) return std::nullopt;
  auto value = json::parse(std::string_view(answer).substr(start + 4));
  if (!value) return std::nullopt;
  return *value;
}

// Only with QUORIN_ALLOW_AUTOMATION=1 can WebKitWebDriver drive the window; through it the test
// sees the start page route a kiosk to its own area after asking the core for the mode.
TEST(ProgramAutomation, WebDriverSeesTheStartPageRouteAKioskToItsArea) {
  XSession x;
  ASSERT_TRUE(x.ready()) << "Xvfb with openbox did not start";
  const int port = free_loopback_port();
  ASSERT_GT(port, 0);
  Process driver({"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port)},
                 x.env({{"QUORIN_ALLOW_AUTOMATION", "1"}}));
  ASSERT_TRUE(XSession::eventually([&] { return request(port, "GET", "/status").has_value(); }, 20s));

  const std::string capabilities =
      R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":")" +
      built("src/main/shell/quorin-studio") + R"(","args":["--kiosk"]}}}})";
  const auto session = request(port, "POST", "/session", capabilities);
  ASSERT_TRUE(session);
  const json::Value* id = session->find("value") ? session->find("value")->find("sessionId") : nullptr;
  ASSERT_TRUE(id && id->is_string()) << json::to_string(*session);
  const std::string base = "/session/" + id->as_string();

  const auto url = request(port, "GET", base + "/url");
  ASSERT_TRUE(url);
  EXPECT_EQ(json::to_string(*url), R"({"value":"quorin://localhost/index.html"})");
  std::string shown;
  EXPECT_TRUE(XSession::eventually([&] {
    const auto text = request(port, "POST", base + "/execute/sync",
                              R"({"script":"return window.location.pathname","args":[]})");
    shown = text ? json::to_string(*text) : "";
    return shown == R"({"value":"/kiosk/"})";
  }, 20s)) << shown;
  // Ends the session, and with it the program the driver started.
  (void)request(port, "DELETE", base);
}

}  // namespace
}  // namespace quorin::testing
