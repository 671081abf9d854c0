// The Windows form of desktop Wi-Fi against a stand-in netsh that prints netsh's own output.

#include "modules/settings/services/netsh_wifi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/settings/fake_wifi_tool.hpp"

namespace quorin::settings {
namespace {

class NetshWifiTest : public ::testing::Test {
 protected:
  // The quoted patterns sort the calls into kinds by their arguments, and the short names on the
  // right are what respond() takes.
  test::FakeWifiTool netsh_{"netsh",
                            {{"'wlan show networks'*", "scan"},
                             {"'wlan show interfaces'", "interfaces"},
                             {"'wlan add profile'*", "add"},
                             {"'wlan connect'*", "connect"},
                             {"'wlan disconnect'", "disconnect"}},
                            "filename=",
                            true};
  // Must stay below netsh_: members are initialised in declaration order, and this path is built
  // from netsh_.dir().
  test::PrivateTmpdir tmp_{netsh_.dir() / "tmp"};
};

// Gives "ssid/signal/security;" for each network in list order, so "Home/40/WPA2-Personal;" is one
// entry and an empty list is "".
std::string listed(const std::vector<WifiNetwork>& networks) {
  std::string text;
  for (const auto& n : networks)
    text += n.ssid + "/" + std::to_string(n.signal_strength) + "/" + n.security + ";";
  return text;
}

// One block of "wlan show networks mode=Bssid", lines ending in "\r\n" as netsh prints them.
std::string block(int number, const std::string& ssid, const std::vector<std::string>& signals,
                  const std::string& security = "WPA2-Personal") {
  std::string text = "SSID " + std::to_string(number) + " : " + ssid + "\r\n";
  text += "    Network type            : Infrastructure\r\n";
  // An empty security leaves the whole line out instead of printing an empty value. The "Open"
  // case uses this and expects an empty last field, "Open/30/;".
  if (!security.empty()) text += "    Security                : " + security + "\r\n";
  for (std::size_t i = 0; i < signals.size(); ++i) {
    // This label also contains "SSID" and its value holds colons, so the scan has to tell it from
    // the block's own SSID line.
    text += "    BSSID " + std::to_string(i + 1) + "                 : a4:2b:b0:11:22:3" + std::to_string(i) +
            "\r\n";
    text += "         Signal             : " + signals[i] + "\r\n";
    text += "         Radio type         : 802.11ac\r\n";
  }
  return text + "\r\n";
}

TEST_F(NetshWifiTest, ScanReadsEachBlockByThePrintedRules) {
  const std::string head = "\r\nInterface name : Wi-Fi\r\nThere are 3 networks currently visible.\r\n\r\n";
  std::string many;
  std::string many_expected;
  // 37 and 100 share no factor, so the 25 strengths all differ and the expected order has no ties:
  // N0 gets 0, N1 gets 37, N3 gets 111 % 100 = 11.
  for (int i = 0; i < 25; ++i)
    many += block(i + 1, "N" + std::to_string(i), {std::to_string((i * 37) % 100) + "%"});
  // Builds the expected text without a sort, by walking the strengths downwards and picking the
  // network that has each one. It starts with N8/96, N16/92 and N24/88 and ends with N0/0.
  for (int s = 99; s >= 0; --s) {
    for (int i = 0; i < 25; ++i) {
      if ((i * 37) % 100 == s)
        many_expected += "N" + std::to_string(i) + "/" + std::to_string(s) + "/WPA2-Personal;";
    }
  }
  // A percentage that can't be read counts as 0 and keeps the network listed: "87 %", "%" and
  // "9999999999%" all give 0, while "+87%" reads as 87. A Signal value without a percent sign is
  // passed over, so {"50%", "87"} stays at 50. Equal strengths keep the printed order, and output
  // without any block is an empty list, not an error.
  struct Case {
    std::string out;
    std::string expected;
  } cases[] = {
      // The last Signal line of a block counts, not the largest.
      {head + block(1, "Home", {"88%", "40%"}), "Home/40/WPA2-Personal;"},
      // A block without SSID is not listed and its signals touch no other network.
      {block(1, "A", {"50%"}) + block(2, "", {"99%"}) + block(3, "B", {"60%"}),
       "B/60/WPA2-Personal;A/50/WPA2-Personal;"},
      {block(1, "Cafe: Guest", {"67%"}), "Cafe: Guest/67/WPA2-Personal;"},
      {block(1, "S", {"87%"}) + block(2, "P", {"+87%"}) + block(3, "Sp", {"87 %"}) + block(4, "Lone", {"%"}) +
           block(5, "Big", {"9999999999%"}) + block(6, "NoPct", {"50%", "87"}),
       "S/87/WPA2-Personal;P/87/WPA2-Personal;NoPct/50/WPA2-Personal;Sp/0/WPA2-Personal;Lone/0/WPA2-Personal;"
       "Big/0/WPA2-Personal;"},
      {block(1, "Open", {"30%"}, ""), "Open/30/;"},
      {block(1, "First", {"70%"}) + block(2, "Second", {"70%"}) + block(3, "Top", {"71%"}),
       "Top/71/WPA2-Personal;First/70/WPA2-Personal;Second/70/WPA2-Personal;"},
      {many, many_expected},
      {"", ""},
      {head, ""},
  };
  for (const auto& c : cases) {
    netsh_.respond("scan", c.out);
    auto networks = netsh_wifi::scan_networks();
    ASSERT_TRUE(networks.ok()) << networks.error();
    EXPECT_EQ(listed(*networks), c.expected) << c.out;
  }
  // The call log is not reset between cases, so this looks at the latest call. mode=Bssid matters
  // because it makes netsh print the Signal lines that the scan reads.
  EXPECT_EQ(netsh_.calls().back(), "wlan show networks mode=Bssid");

  // With exit code 1 the error text is passed on as printed, including its trailing "\r\n".
  netsh_.respond("scan", "", "The Wireless AutoConfig Service (wlansvc) is not running.\r\n", 1);
  auto failed = netsh_wifi::scan_networks();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "WiFi scan failed: The Wireless AutoConfig Service (wlansvc) is not running.\r\n");
}

TEST_F(NetshWifiTest, CurrentConnectionNeedsTheStateConnectedAndAnSsid) {
  // State and SSID lines vary per case while Signal and Profile are always printed, so a null
  // answer can't come from a missing signal. The Profile line also names Home, yet it must not
  // stand in for a missing SSID.
  const auto interfaces = [](const std::string& state, const std::string& ssid_lines) {
    return "\r\nThere is 1 interface on the system:\r\n\r\n    Name                   : Wi-Fi\r\n"
           "    State                  : " +
           state + "\r\n" + ssid_lines +
           "    Signal                 : 91%\r\n    Profile                : Home\r\n";
  };
  // The BSSID line follows the SSID line on purpose: a reader that matched any label containing
  // "SSID" would replace Home with the address.
  const std::string home =
      "    SSID                   : Home\r\n    BSSID                  : a4:2b:b0:11:22:33\r\n";
  // "disconnected" contains "connected", so the state has to be compared as a whole. A non-zero
  // exit code gives no connection even when the output looks complete, and it is not reported as
  // an error.
  struct Case {
    std::string out;
    int code;
    std::string expected;
  } cases[] = {
      {interfaces("connected", home), 0, "Home/91/Unknown;"},
      {interfaces("disconnected", home), 0, "null"},
      {interfaces("connected", ""), 0, "null"},
      {interfaces("authenticating", home), 0, "null"},
      {interfaces("connected", home), 1, "null"},
  };
  for (const auto& c : cases) {
    netsh_.respond("interfaces", c.out, "", c.code);
    auto current = netsh_wifi::read_current_wifi();
    ASSERT_TRUE(current.ok()) << current.error();
    // "null" stands for an empty optional. The result itself is ok() in every case, as asserted
    // above.
    EXPECT_EQ(*current ? listed({**current}) : "null", c.expected) << c.out;
  }
  EXPECT_EQ(netsh_.calls().back(), "wlan show interfaces");
}

TEST_F(NetshWifiTest, ConnectRegistersAnEscapedProfileFromAPrivateFileThatIsThenRemoved) {
  // Between them the two values hold all five characters that XML escapes: & < > ' and ".
  auto answer = netsh_wifi::connect_with_profile("a&b<c", "p'w\"<&>");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "Successfully connected to a&b<c");
  const auto calls = netsh_.calls();
  ASSERT_EQ(calls.size(), 2U);
  // The file name carries the network name with & and < replaced by "_", so a&b<c becomes a_b_c.
  // What follows the "-" is left open, apart from the .xml ending.
  const std::string prefix =
      "wlan add profile filename=" + (netsh_.dir() / "tmp" / "temp_wifi_profile_a_b_c-").string();
  EXPECT_EQ(calls[0].rfind(prefix, 0), 0U) << calls[0];
  EXPECT_TRUE(calls[0].ends_with(".xml")) << calls[0];
  // The name is passed unescaped here, because it has to equal the profile name that netsh reads
  // after decoding the XML.
  EXPECT_EQ(calls[1], "wlan connect name=a&b<c");
  // The profile holds the pass phrase in plain text, so only the owner may read or write the file.
  EXPECT_EQ(netsh_.secret_mode(), "600\n");
  EXPECT_EQ(netsh_.secret(), R"(<?xml version="1.0"?>
<WLANProfile xmlns="http://www.microsoft.com/networking/WLAN/profile/v1">
    <name>a&amp;b&lt;c</name>
    <SSIDConfig>
        <SSID>
            <name>a&amp;b&lt;c</name>
        </SSID>
    </SSIDConfig>
    <connectionType>ESS</connectionType>
    <connectionMode>auto</connectionMode>
    <MSM>
        <security>
            <authEncryption>
                <authentication>WPA2PSK</authentication>
                <encryption>AES</encryption>
                <useOneX>false</useOneX>
            </authEncryption>
            <sharedKey>
                <keyType>passPhrase</keyType>
                <protected>false</protected>
                <keyMaterial>p&apos;w&quot;&lt;&amp;&gt;</keyMaterial>
            </sharedKey>
        </security>
    </MSM>
</WLANProfile>)");
  EXPECT_EQ(tmp_.files(), std::vector<std::filesystem::path>{});
  // Dots and the backslash each become "_", so a network name can't form a path that leads out of
  // the temporary folder.
  EXPECT_EQ(netsh_wifi::profile_file_stem("..\\x"), "temp_wifi_profile____x");
}

TEST_F(NetshWifiTest, ConnectFailuresCarryTheToolsTextAndLeaveNoFile) {
  struct Case {
    std::string kind;
    std::string error;
    // A failed add stops before connect, hence 1 call; a failed connect comes after a successful
    // add, hence 2.
    std::size_t calls;
  } cases[] = {
      {"add", "Failed to add profile: Access is denied.\r\n", 1},
      {"connect", "Connection failed: There is no such wireless interface.\r\n", 2},
  };
  for (const auto& c : cases) {
    // Without the reset the calls of the previous case would be counted below.
    netsh_.reset();
    netsh_.respond("add", "");
    netsh_.respond("connect", "");
    // Has to follow the two successful answers, since it replaces the one for the kind that should
    // fail.
    netsh_.respond(c.kind, "", c.error.substr(c.error.find(": ") + 2), 1);
    auto answer = netsh_wifi::connect_with_profile("Home", "secret-pass");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(netsh_.calls().size(), c.calls);
    EXPECT_EQ(tmp_.files(), std::vector<std::filesystem::path>{}) << c.kind;
  }
}

TEST_F(NetshWifiTest, DisconnectAnswersOrCarriesTheToolsText) {
  netsh_.respond("disconnect",
                 "Disconnection request was completed successfully for interface \"Wi-Fi\".\r\n");
  // The answer is a fixed sentence, not the text netsh printed; only a failure carries the tool's
  // own words.
  EXPECT_EQ(netsh_wifi::disconnect_wifi().value(), "Successfully disconnected from WiFi");
  EXPECT_EQ(netsh_.calls().back(), "wlan disconnect");
  netsh_.respond("disconnect", "", "Access is denied.\r\n", 1);
  EXPECT_EQ(netsh_wifi::disconnect_wifi().error(), "Disconnect failed: Access is denied.\r\n");
}

}  // namespace
}  // namespace quorin::settings
