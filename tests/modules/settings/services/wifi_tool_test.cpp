// What both forms of desktop Wi-Fi share: signal values, and the texts when the tool is missing.

#include "modules/settings/services/wifi_tool.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "modules/settings/fake_wifi_tool.hpp"
#include "modules/settings/services/netsh_wifi.hpp"
#include "modules/settings/services/nmcli_wifi.hpp"

namespace quorin::settings {
namespace {

// Checks the number parser for signal values, then runs the nmcli and netsh forms through the same
// four operations with no tool to be found. Both forms must give the same error texts, each made
// of the operation's own prefix and the system's reason. PATH is process-wide, so it is swapped
// only around the calls and put back before the results are compared.
TEST(WifiTool, SignalNumbersAreSigned32BitDecimalsOrZero) {
  // The whole text must be one optional sign and digits; a space, a second sign or a letter gives
  // 0. So does overflow, with no clamping: 2147483647 is kept, 2147483648 becomes 0. The lowest
  // value is written as a subtraction because 2147483648 does not fit an int literal.
  const std::pair<std::string, std::int32_t> cases[] = {
      {"87", 87},
      {"+87", 87},
      {"-3", -3},
      {"0", 0},
      {"", 0},
      {"87 ", 0},
      {" 87", 0},
      {"+-5", 0},
      {"--5", 0},
      {"++5", 0},
      {"+", 0},
      {"-", 0},
      {"8a", 0},
      {"2147483647", 2147483647},
      {"2147483648", 0},
      {"9999999999", 0},
      {"-2147483648", -2147483647 - 1},
      {"0x10", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(wifi_tool::read_signal_number(text), value) << text;
}

TEST(WifiTool, ToolThatCannotBeStartedGivesTheSystemTextAndLeavesNoFile) {
  struct Form {
    const char* name;
    std::function<Expected<std::vector<WifiNetwork>>()> scan;
    std::function<Expected<std::optional<WifiNetwork>>()> current;
    std::function<Expected<std::string>()> connect;
    std::function<Expected<std::string>()> disconnect;
  };
  const Form forms[] = {
      {"nmcli", nmcli_wifi::scan_networks, nmcli_wifi::read_current_wifi,
       [] { return nmcli_wifi::connect_with_profile("Home", "secret-pass"); }, nmcli_wifi::disconnect_wifi},
      {"netsh", netsh_wifi::scan_networks, netsh_wifi::read_current_wifi,
       [] { return netsh_wifi::connect_with_profile("Home", "secret-pass"); }, netsh_wifi::disconnect_wifi},
  };
  const std::string missing = "No such file or directory (os error 2)";
  for (const Form& form : forms) {
    test::FakeTools empty;
    test::PrivateTmpdir tmp(empty.dir() / "tmp");
    // Copied into a string, because the pointer from getenv may not survive the setenv that
    // follows.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", empty.dir().c_str(), 1);
    const auto scan = form.scan();
    const auto current = form.current();
    const auto connect = form.connect();
    const auto disconnect = form.disconnect();
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(scan.error(), "Failed to scan WiFi: " + missing) << form.name;
    EXPECT_EQ(current.error(), "Failed to get current WiFi: " + missing) << form.name;
    // Connecting stops at its first step, adding the profile, so the text names that step.
    EXPECT_EQ(connect.error(), "Failed to add WiFi profile: " + missing) << form.name;
    EXPECT_EQ(disconnect.error(), "Failed to disconnect from WiFi: " + missing) << form.name;
    // Connect was handed a pass phrase, so a file left in the temporary folder after the failure
    // could hold it.
    EXPECT_EQ(tmp.files(), std::vector<std::filesystem::path>{}) << form.name;
  }
}

}  // namespace
}  // namespace quorin::settings
