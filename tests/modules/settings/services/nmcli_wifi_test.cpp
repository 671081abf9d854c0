// The Linux form of desktop Wi-Fi against a stand-in nmcli that prints nmcli's terse output.

#include "modules/settings/services/nmcli_wifi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/settings/fake_wifi_tool.hpp"

namespace quorin::settings {
namespace {

class NmcliWifiTest : public ::testing::Test {
 protected:
  // The "--rescan no" pattern stands before the plain list pattern, which would match that call as
  // well.
  test::FakeWifiTool nmcli_{"nmcli",
                            {{"*'device wifi list --rescan no'*", "current"},
                             {"*'device wifi list'*", "scan"},
                             {"'connection delete'*", "delete"},
                             {"'connection add'*", "add"},
                             {"'connection up'*", "up"},
                             {"*'device status'*", "devices"},
                             {"'device disconnect'*", "disconnect"}},
                            "passwd-file",
                            false};
  // Built from nmcli_.dir(), so it has to be declared after nmcli_.
  test::PrivateTmpdir tmp_{nmcli_.dir() / "tmp"};
};

// Takes the whole result, so a failed scan becomes "error: ..." and can share one table with the
// successful ones.
std::string listed(const Expected<std::vector<WifiNetwork>>& networks) {
  if (!networks) return "error: " + networks.error();
  std::string text;
  for (const auto& n : *networks)
    text += n.ssid + "/" + std::to_string(n.signal_strength) + "/" + n.security + ";";
  return text;
}

TEST_F(NmcliWifiTest, ScanListsAccessPointsStrongestFirst) {
  std::string many;
  std::string many_expected;
  // The strengths are all different because 37 and 100 share no factor, so this long list has
  // exactly one right order.
  for (int i = 0; i < 25; ++i)
    many += "N" + std::to_string(i) + ":" + std::to_string((i * 37) % 100) + ":WPA2\n";
  for (int s = 99; s >= 0; --s) {
    for (int i = 0; i < 25; ++i) {
      if ((i * 37) % 100 == s) many_expected += "N" + std::to_string(i) + "/" + std::to_string(s) + "/WPA2;";
    }
  }
  // Fields are split at unescaped colons and a line must have exactly three: "Short:10" and
  // "Too:many:fields:here" are dropped, while "Plus:+5:" is kept with an empty security. A
  // strength that is no number counts as 0, so Odd stays in the list at the end.
  struct Case {
    std::string out;
    int code;
    std::string expected;
  } cases[] = {
      // Two access points of one network stay two entries; a hidden one (no SSID) is left out;
      // escaped ':' and '\' come back; equal strengths keep the printed order.
      {"Home:40:WPA2\nCafe\\: Guest:67:\n:55:WPA2\nOffice\\\\Lab:70:WPA1 WPA2 "
       "802.1X\nNeighbour:70:WPA3\nHome:88:WPA2\n",
       0, "Home/88/WPA2;Office\\Lab/70/WPA1 WPA2 802.1X;Neighbour/70/WPA3;Cafe: Guest/67/;Home/40/WPA2;"},
      {"", 0, ""},
      {"Odd:abc:WPA2\nPlus:+5:\nShort:10\nToo:many:fields:here\n", 0, "Plus/5/;Odd/0/WPA2;"},
      {many, 0, many_expected},
      {"", 8, "error: WiFi scan failed: Error: NetworkManager is not running.\n"},
  };
  for (const auto& c : cases) {
    // Error text is supplied only with a non-zero code, as a tool that succeeds would print none.
    nmcli_.respond("scan", c.out, c.code == 0 ? "" : "Error: NetworkManager is not running.\n", c.code);
    EXPECT_EQ(listed(nmcli_wifi::scan_networks()), c.expected) << c.out;
  }
  EXPECT_EQ(nmcli_.calls().back(), "-t -f SSID,SIGNAL,SECURITY device wifi list");
}

TEST_F(NmcliWifiTest, CurrentConnectionIsTheActiveAccessPoint) {
  // Only the exact word "yes" marks the active entry, so "Yes" gives null. An active entry with an
  // empty SSID gives null too, and so does exit code 10 despite a usable line. An escaped colon in
  // the name is restored.
  struct Case {
    std::string out;
    int code;
    std::string expected;
  } cases[] = {
      {"no:Home:40\nyes:Home:88\nno:Cafe:67\n", 0, "Home/88/Unknown;"},
      {"no:Home:40\nno:Cafe:67\n", 0, "null"},
      {"yes::70\n", 0, "null"},
      {"yes:Cafe\\: Guest:67\n", 0, "Cafe: Guest/67/Unknown;"},
      {"Yes:Home:40\n", 0, "null"},
      {"yes:Home:88\n", 10, "null"},
  };
  for (const auto& c : cases) {
    nmcli_.respond("current", c.out, "", c.code);
    auto current = nmcli_wifi::read_current_wifi();
    ASSERT_TRUE(current.ok()) << current.error();
    EXPECT_EQ(*current ? listed(std::vector<WifiNetwork>{**current}) : "null", c.expected) << c.out;
  }
  // "--rescan no" makes nmcli answer from the list it already has, so reading the current
  // connection doesn't wait for a new scan.
  EXPECT_EQ(nmcli_.calls().back(), "-t -f ACTIVE,SSID,SIGNAL device wifi list --rescan no");
}

TEST_F(NmcliWifiTest, ConnectRegistersTheProfileAndHandsThePassPhraseOverInAMemoryFile) {
  // The blank, colon, quote and $(x) would show up as changes if the value went through a shell or
  // were split at colons.
  const std::string pass = "pa ss:wo\"rd$(x)";
  auto answer = nmcli_wifi::connect_with_profile("Cafe: Guest", pass);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "Successfully connected to Cafe: Guest");
  const auto calls = nmcli_.calls();
  ASSERT_EQ(calls.size(), 3U);
  // NetworkManager accepts several profiles with the same name, so the old one is deleted first;
  // otherwise repeated connects would pile up duplicates.
  EXPECT_EQ(calls[0], "connection delete id Cafe: Guest");
  // The whole argument list is compared, which also proves that the add call carries no pass
  // phrase: it comes only with "connection up".
  EXPECT_EQ(calls[1],
            "connection add type wifi con-name Cafe: Guest ssid Cafe: Guest wifi-sec.key-mgmt wpa-psk "
            "wifi-sec.proto rsn wifi-sec.pairwise ccmp connection.autoconnect yes");
  // A file of the program's memory, named through the descriptor that nmcli inherits.
  EXPECT_EQ(calls[2].rfind("connection up id Cafe: Guest passwd-file /proc/self/fd/", 0), 0U) << calls[2];
  // Other local users can usually read a process's arguments, so a piece of the pass phrase is
  // searched for in all three calls.
  for (const auto& call : calls)
    EXPECT_EQ(call.find("wo\"rd"), std::string::npos) << "pass phrase on argv: " << call;
  // nmcli's password file holds one "setting.property:value" entry per line. The pass phrase's own
  // colon stays unescaped.
  EXPECT_EQ(nmcli_.secret(), "802-11-wireless-security.psk:" + pass + "\n");
  EXPECT_EQ(nmcli_.secret_mode(), "600\n");
  EXPECT_EQ(tmp_.files(), std::vector<std::filesystem::path>{});
}

TEST_F(NmcliWifiTest, ConnectFailuresCarryTheToolsTextAndLeaveNoFile) {
  struct Case {
    std::string kind;  // the call that fails
    int code;
    // Empty means that connecting must succeed although the call named in kind fails.
    std::string error;
    // A failed add ends the sequence after delete and add. A failed delete still goes on to add
    // and up, so it counts 3 like the full run.
    std::size_t calls;
  } cases[] = {
      {"delete", 10, "", 3},  // no profile of that name yet: not a failure
      {"add", 4, "Failed to add profile: Error: Failed to add 'Home' connection: Insufficient privileges.\n",
       2},
      {"up", 4,
       "Connection failed: Error: Connection activation failed: Not authorized to control networking.\n", 3},
  };
  for (const auto& c : cases) {
    nmcli_.reset();
    // All three calls succeed by default; the respond() below then replaces the answer for the one
    // that fails, so the order matters.
    for (const char* kind : {"delete", "add", "up"}) nmcli_.respond(kind, "");
    // Cuts at the first ": " only, so for "up" the printed text still begins with "Error:
    // Connection activation failed".
    const std::string stderr_text =
        c.error.empty() ? "Error: unknown connection 'Home'.\n" : c.error.substr(c.error.find(": ") + 2);
    nmcli_.respond(c.kind, "", stderr_text, c.code);
    auto answer = nmcli_wifi::connect_with_profile("Home", "secret-pass");
    EXPECT_EQ(answer ? *answer : answer.error(),
              c.error.empty() ? "Successfully connected to Home" : c.error);
    EXPECT_EQ(nmcli_.calls().size(), c.calls) << c.kind;
    EXPECT_EQ(tmp_.files(), std::vector<std::filesystem::path>{}) << c.kind;
  }
}

TEST_F(NmcliWifiTest, ConnectRefusedBeforeAnyCall) {
  // In a line-based password file the part after the break would be read as an entry of its own,
  // here one for wifi.ssid.
  auto line_break = nmcli_wifi::connect_with_profile("Home", "secret\nwifi.ssid:Other");
  ASSERT_FALSE(line_break.ok());
  EXPECT_EQ(line_break.error(), "Failed to create WiFi profile: the pass phrase must not hold a line break");

  // The refusal comes before the delete call, so an existing profile of that name is left alone.
  EXPECT_EQ(nmcli_.calls(), std::vector<std::string>{});

  // The pass phrase needs no temporary folder: one that is missing stops nothing.
  const char* tmpdir = std::getenv("TMPDIR");
  // Copied because the pointer from getenv may no longer be valid after setenv. TMPDIR must be set
  // here, as a string can't be built from a null pointer.
  const std::string saved = tmpdir;
  ::setenv("TMPDIR", (nmcli_.dir() / "no-such-folder").c_str(), 1);
  auto no_folder = nmcli_wifi::connect_with_profile("Home", "secret-pass");
  ::setenv("TMPDIR", saved.c_str(), 1);
  EXPECT_EQ(no_folder ? *no_folder : no_folder.error(), "Successfully connected to Home");
  EXPECT_EQ(nmcli_.secret(), "802-11-wireless-security.psk:secret-pass\n");
}

TEST_F(NmcliWifiTest, DisconnectTakesDownTheConnectedWifiDevices) {
  // The type must be exactly "wifi", so wlan0's wifi-p2p companion is skipped. A device still
  // connecting is taken down too, which is why wlan2 joins wlan0 in one call while wlan1 is left
  // out. If all Wi-Fi devices are already disconnected the answer is success without a second
  // call; having no Wi-Fi device at all is a failure.
  struct Case {
    std::string devices;
    int disconnect_code;
    std::string answer;
    std::vector<std::string> calls;
  } cases[] = {
      {"wlan0:wifi:connected\neth0:ethernet:connected\nwlan1:wifi:disconnected\nwlan2:wifi:connecting "
       "(configuring)\n"
       "p2p-dev-wlan0:wifi-p2p:disconnected\nlo:loopback:connected (externally)\n",
       0,
       "Successfully disconnected from WiFi",
       {"-t -f DEVICE,TYPE,STATE device status", "device disconnect wlan0 wlan2"}},
      {"wlan0:wifi:disconnected\n",
       0,
       "Successfully disconnected from WiFi",
       {"-t -f DEVICE,TYPE,STATE device status"}},
      {"eth0:ethernet:connected\n",
       0,
       "Disconnect failed: There is no Wi-Fi device on the system.",
       {"-t -f DEVICE,TYPE,STATE device status"}},
      {"wlan0:wifi:connected\n",
       6,
       "Disconnect failed: Error: not authorized.\n",
       {"-t -f DEVICE,TYPE,STATE device status", "device disconnect wlan0"}},
  };
  for (const auto& c : cases) {
    // The complete call list is compared below, so calls from earlier cases must be gone.
    nmcli_.reset();
    nmcli_.respond("devices", c.devices);
    nmcli_.respond("disconnect", "", c.disconnect_code == 0 ? "" : "Error: not authorized.\n",
                   c.disconnect_code);
    auto answer = nmcli_wifi::disconnect_wifi();
    EXPECT_EQ(answer ? *answer : answer.error(), c.answer) << c.devices;
    EXPECT_EQ(nmcli_.calls(), c.calls) << c.devices;
  }
}

}  // namespace
}  // namespace quorin::settings
