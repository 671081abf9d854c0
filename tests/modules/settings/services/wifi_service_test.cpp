// The four Wi-Fi commands end to end: quorin-ipc with a stand-in nmcli first on PATH.

#include "modules/settings/services/wifi_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/settings/fake_wifi_tool.hpp"
#include "support/quorin_ipc.hpp"

namespace quorin::settings {
namespace {

TEST(WifiCommands, AnswerThroughTheHeadlessProgram) {
  test::FakeWifiTool nmcli("nmcli",
                           {{"*'device wifi list --rescan no'*", "current"},
                            {"*'device wifi list'*", "scan"},
                            {"*'device status'*", "devices"}},
                           "passwd-file", false);
  test::PrivateTmpdir tmp(nmcli.dir() / "tmp");
  nmcli.respond("scan", "Cafe:67:\nHome:88:WPA2\n");
  nmcli.respond("current", "no:Cafe:67\nyes:Home:88\n");
  nmcli.respond("devices", "wlan0:wifi:connected\n");

  const test::IpcRun run = test::run_quorin_ipc(R"({"cmd":"scan_wifi_networks"}
{"cmd":"get_current_wifi_connection"}
{"cmd":"connect_to_wifi","args":{"ssid":"Home","password":"wifi-pass-8","security":"WPA2"}}
{"cmd":"connect_to_wifi","args":{"ssid":"Home"}}
{"cmd":"disconnect_from_wifi"}
)");
  const std::vector<std::string>& lines = run.lines;
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line in two pieces
                R"({"ok":[{"ssid":"Home","signal_strength":88,"security":"WPA2"},)"
                R"({"ssid":"Cafe","signal_strength":67,"security":""}]})",
                R"({"ok":{"ssid":"Home","signal_strength":88,"security":"Unknown"}})",
                R"({"ok":"Successfully connected to Home"})",
                R"({"err":"invalid args `password` for command `connect_to_wifi`: command connect_to_wifi )"
                R"(missing required key password"})",
                R"({"ok":"Successfully disconnected from WiFi"})"}));
  EXPECT_NE(run.err.find("Connecting to WiFi: Home and security: Some(\"WPA2\")\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("wifi-pass-8"), std::string::npos) << run.err;
  EXPECT_EQ(nmcli.secret(), "802-11-wireless-security.psk:wifi-pass-8\n");
  for (const auto& call : nmcli.calls()) EXPECT_EQ(call.find("wifi-pass-8"), std::string::npos) << call;
}

}  // namespace
}  // namespace quorin::settings
