// The device's connection scripts, run through a stand-in sudo by the stand-in runtime's
// interpreter, and nmcli's answer.

#include "modules/settings/services/access_point_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "main/app/test_app.hpp"
#include "modules/settings/fake_tools.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/process_test_support.hpp"
#include "support/fake_runtime.hpp"

namespace quorin::settings {
namespace {

using test::FakeRuntime;
using test::FakeScript;

class DeviceScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `sudo -n python SCRIPT ARGS`: drop "-n python" and run the stand-in interpreter. Without
    // -n a real sudo could wait for a password: this one then fails as sudo -n would.
    tools_.add("sudo",
               "[ \"$1\" = -n ] || { echo 'sudo: a password is required' >&2; exit 1; }\nshift 2\nexec '" +
                   runtime_.python().string() + "' \"$@\"");
  }
  FakeRuntime runtime_;
  test::FakeTools tools_;
};

TEST_F(DeviceScriptsTest, ArgumentsReachTheScriptUnchangedInTheProjectFolder) {
  runtime_.set(FakeRuntime::kSetAccessPoint,
               FakeScript().json(R"({"status":"SUCCESS","ip_address":"10.42.0.1"})"));
  const std::string ssid = "my \"net\"; rm -rf / $(x)";
  auto address = set_access_point_in(runtime_.project_root(), ssid, "pass word'");
  ASSERT_TRUE(address.ok()) << address.error();
  EXPECT_EQ(*address, std::optional<std::string>("10.42.0.1"));
  const auto runs = runtime_.runs(FakeRuntime::kSetAccessPoint);
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--ssid", ssid, "--password", "pass word'"}));
  EXPECT_EQ(runs[0].cwd, runtime_.project_root());
  EXPECT_EQ(tools_.args("sudo").at(0), "-n");
  EXPECT_EQ(tools_.args("sudo").at(1), "python");

  runtime_.set(FakeRuntime::kSetWifi, FakeScript().json(R"({"status":"SUCCESS"})"));
  auto wifi = set_wifi_in(runtime_.project_root(), "");
  ASSERT_TRUE(wifi.ok()) << wifi.error();
  EXPECT_EQ(*wifi, "SUCCESS");
  EXPECT_EQ(runtime_.runs(FakeRuntime::kSetWifi).at(0).args, (std::vector<std::string>{"--ssid", ""}));
}

TEST_F(DeviceScriptsTest, OutputContract) {
  struct Case {
    FakeScript script;
    std::string access_point;  // answer or error of set_access_point ("null" for none)
    std::string wifi;          // answer or error of set_wifi
  } cases[] = {
      {FakeScript().json(R"({"status":"SUCCESS"})"), "null", "SUCCESS"},
      {FakeScript().json(R"({"status":"SUCCESS","ip_address":""})"), "null", "SUCCESS"},
      {FakeScript().out("starting").json(R"({"status":"SUCCESS"})"), "Failed to parse script output",
       "Failed to parse script output"},
      {FakeScript().out("progress").out("  ERROR: no wlan0  ").json(R"({"status":"SUCCESS"})"),
       "ERROR: no wlan0", "ERROR: no wlan0"},
      {FakeScript().exit_code(1), "Script failed with status: exit code: 1",
       "Script failed w ith status: exit code: 1"},
      {FakeScript().out("ERROR: on stdout").exit_code(2), "Script failed with status: exit code: 2",
       "Script failed w ith status: exit code: 2"},
      {FakeScript().err("note").err("ERROR: busy\r").exit_code(1), "ERROR: busy", "ERROR: busy"},
      {FakeScript().json(R"({"status":"success"})"), "Script returned status: success",
       "Script returned status: success"},
      {FakeScript().json(R"(["SUCCESS"])"), "Script returned status: ", "Script returned status: "},
      {FakeScript().json(R"({"state":"SUCCESS"})"), "Script returned status: ", "Script returned status: "},
      {FakeScript().out("  "), "Script produced no output", "Script produced no output"},
      {FakeScript(), "Script produced no output", "Script produced no output"},
  };
  for (const auto& c : cases) {
    runtime_.set(FakeRuntime::kSetAccessPoint, c.script);
    runtime_.set(FakeRuntime::kSetWifi, c.script);
    auto ap = set_access_point_in(runtime_.project_root(), "net", "secret123");
    auto wifi = set_wifi_in(runtime_.project_root(), "net");
    EXPECT_EQ(ap ? ap->value_or("null") : ap.error(), c.access_point) << c.script.to_json();
    EXPECT_EQ(wifi ? *wifi : wifi.error(), c.wifi) << c.script.to_json();
  }
}

// A script that hangs (here with a grandchild of its own) is ended with its whole group once its
// time limit has passed, and the command fails with a text that says so. The limit is the
// test's own: long enough for the scripts to have started on a loaded machine before it ends
// them (so that there is a group to end), short beside the real one. Both run at once.
TEST_F(DeviceScriptsTest, AScriptThatHangsIsEndedWithItsGroupAfterTheTimeLimit) {
  constexpr std::chrono::seconds kLimit{20};
  const auto pid_file = runtime_.scratch_dir() / "grandchild.pid";
  runtime_.set(FakeRuntime::kSetAccessPoint,
               FakeScript().grandchild(300, pid_file).out("working").sleep(300));
  runtime_.set(FakeRuntime::kSetWifi, FakeScript().ignore_interrupt().sleep(300));
  auto ap = std::async(std::launch::async, [&] {
    return set_access_point_in(runtime_.project_root(), "net", "secret123", kLimit);
  });
  auto wifi =
      std::async(std::launch::async, [&] { return set_wifi_in(runtime_.project_root(), "net", kLimit); });
  const auto ap_ended = ap.get();
  const auto wifi_ended = wifi.get();
  ASSERT_FALSE(ap_ended.ok());
  EXPECT_EQ(ap_ended.error(), "Failed to execute script: did not finish within 20 s and was ended");
  ASSERT_FALSE(wifi_ended.ok());
  EXPECT_EQ(wifi_ended.error(), "Failed to execute script: did not finish within 20 s and was ended");

  // Each script had started, and the access-point one had its grandchild, when the limit came.
  const auto ap_runs = runtime_.runs(FakeRuntime::kSetAccessPoint);
  const auto wifi_runs = runtime_.runs(FakeRuntime::kSetWifi);
  ASSERT_EQ(ap_runs.size(), 1U) << "the access-point script never started";
  ASSERT_EQ(wifi_runs.size(), 1U) << "the Wi-Fi script never started";
  const std::string grandchild = test::read_file(pid_file);
  ASSERT_FALSE(grandchild.empty()) << "the access-point script had no grandchild when it was ended";
  for (const int pid : {ap_runs[0].pid, wifi_runs[0].pid, std::stoi(grandchild)}) {
    EXPECT_FALSE(process::testing::process_exists(pid)) << pid;
  }
}

TEST(DeviceScripts, MissingProjectFolderAndMissingTools) {
  test::FakeTools tools;
  tools.add("sudo", "exit 0");
  const auto folder = tools.dir() / "no-project";
  auto ap = set_access_point_in(folder, "net", "secret123");
  ASSERT_FALSE(ap.ok());
  EXPECT_EQ(ap.error(),
            "Script not found at: " + (folder / "scripts/connection/local/set_access_point.py").string());
  auto wifi = set_wifi_in(folder, "net");
  ASSERT_FALSE(wifi.ok());
  EXPECT_EQ(wifi.error(),
            "Script not found at: " + (folder / "scripts/connection/local/set_wifi.py").string());
  EXPECT_FALSE(tools.ran("sudo"));

  const std::string path = std::getenv("PATH");
  setenv("PATH", tools.dir().c_str(), 1);
  auto active = is_access_point_active();
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(active.ok());
  EXPECT_EQ(active.error(),
            "Failed to check if access point is active: No such file or directory (os error 2)");
}

TEST(AccessPointActive, AnyConnectionNameHoldingHotspotCounts) {
  struct Case {
    const char* output;
    int code;
    bool active;
  } cases[] = {{"Wired connection 1\nHotspot-backup\n", 0, true},
               {"Hotspot\n", 4, true},
               {"hotspot\nWired connection 1\n", 0, false},
               {"", 0, false}};
  for (const auto& c : cases) {
    test::FakeTools tools;
    tools.add_printing("nmcli", c.output, c.code);
    testing_support::TestApp app;
    auto answer = app.invoke("is_access_point_active", json::Value(json::Object{}));
    ASSERT_TRUE(answer.handled && answer.result && answer.result->ok());
    EXPECT_EQ(answer.result->value(), json::Value(c.active)) << c.output;
    EXPECT_EQ(tools.args("nmcli"),
              (std::vector<std::string>{"-t", "-f", "NAME", "connection", "show", "--active"}));
  }
}

}  // namespace
}  // namespace quorin::settings
