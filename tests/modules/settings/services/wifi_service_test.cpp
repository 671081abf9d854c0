// The four Wi-Fi commands end to end: quorin-ipc with a stand-in nmcli first on PATH.

#include "modules/settings/services/wifi_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/settings/fake_tools.hpp"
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

// A security text of 70,000 characters is printed cut, with its mark, never whole.
TEST(WifiCommands, AnOverlongSecurityTextIsPrintedCut) {
  test::FakeWifiTool nmcli("nmcli", {}, "passwd-file", false);
  test::PrivateTmpdir tmp(nmcli.dir() / "tmp");
  const std::string security(70000, 's');
  const test::IpcRun run =
      test::run_quorin_ipc(R"({"cmd":"connect_to_wifi","args":{"ssid":"Home","password":"p",)"
                           R"("security":")" +
                           security + "\"}}\n");
  EXPECT_EQ(run.lines, std::vector<std::string>{R"({"ok":"Successfully connected to Home"})"});
  EXPECT_NE(run.err.find("Connecting to WiFi: Home and security: Some(\"" + std::string(256, 's') +
                         " ... [cut, 70000 bytes in all]\")\n"),
            std::string::npos)
      << run.err.substr(0, 1000);
  EXPECT_EQ(run.err.find(std::string(257, 's')), std::string::npos);
}

// Every file below `folder` whose content holds `secret`.
std::vector<std::filesystem::path> files_holding(const std::filesystem::path& folder,
                                                 const std::string& secret) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file() && !it->is_symlink() &&
        test::read_file(it->path()).find(secret) != std::string::npos)
      found.push_back(it->path());
  }
  return found;
}

// The pass phrase reaches nmcli in a file of the program's memory: a kill of the program while
// nmcli reads it, or of nmcli itself, leaves it in no folder, neither at once nor after the next
// start. The stand-in nmcli reads the file by the path it is given, notes that it read the pass
// phrase, and then waits to be killed.
TEST(WifiCommands, AKillWhileNmcliRunsLeavesThePassPhraseOnNoDisk) {
  const std::string pass = "kill-me-not-pass-9";
  for (const bool kill_program : {true, false}) {
    test::FakeTools tools;
    const std::filesystem::path dir = tools.dir();
    tools.add("nmcli",
              "case \"$*\" in 'connection up'*) ;; *) exit 0;; esac\n"
              "for a in \"$@\"; do [ \"$prev\" = passwd-file ] && f=$a; prev=$a; done\n"
              "grep -q '" +
                  pass + "' \"$f\" && echo \"$f\" > '" + (dir / "read").string() +
                  "'\n"
                  "echo $$ > '" +
                  (dir / "pid.tmp").string() +
                  "'\n"
                  "mv '" +
                  (dir / "pid.tmp").string() + "' '" + (dir / "pid").string() +
                  "'\n"
                  // Waits for the kill: no end of its own.
                  "exec sleep 1000000\n");
    test::PrivateTmpdir tmp(dir / "tmp");
    const std::filesystem::path data = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "QuorinStudio";
    test::IpcSession program;
    ASSERT_TRUE(program.started());
    program.send(R"({"cmd":"connect_to_wifi","args":{"ssid":"Home","password":")" + pass +
                 R"(","security":"WPA2"}})");
    // The stand-in has read the pass phrase and waits.
    while (!std::filesystem::exists(dir / "pid")) ASSERT_TRUE(::usleep(10000) == 0 || errno == EINTR);
    EXPECT_EQ(test::read_file(dir / "read").rfind("/proc/self/fd/", 0), 0u) << test::read_file(dir / "read");
    const pid_t nmcli = std::stoi(test::read_file(dir / "pid"));
    if (kill_program) {
      program.kill();
      ::kill(nmcli, SIGKILL);
    } else {
      ::kill(nmcli, SIGKILL);
      EXPECT_EQ(program.answer(), R"({"err":"Connection failed: "})");
      EXPECT_EQ(program.finish(), 0);
    }
    EXPECT_EQ(tmp.files(), std::vector<std::filesystem::path>{}) << kill_program;
    EXPECT_EQ(files_holding(data, pass), std::vector<std::filesystem::path>{}) << kill_program;
    // The next start finds nothing either.
    const test::IpcRun next = test::run_quorin_ipc(R"({"cmd":"get_app_mode"})"
                                                   "\n");
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(tmp.files(), std::vector<std::filesystem::path>{}) << kill_program;
    EXPECT_EQ(files_holding(data, pass), std::vector<std::filesystem::path>{}) << kill_program;
    EXPECT_EQ(files_holding(dir / "tmp", pass), std::vector<std::filesystem::path>{}) << kill_program;
  }
}

}  // namespace
}  // namespace quorin::settings
