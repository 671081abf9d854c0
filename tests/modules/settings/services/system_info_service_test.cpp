// Battery and address readings against a stand-in runtime and a stand-in ipconfig.

#include "modules/settings/services/system_info_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/platform/platform.hpp"
#include "main/app/test_app.hpp"
#include "modules/settings/fake_tools.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "support/fake_runtime.hpp"

namespace quorin::settings {
namespace {

using test::FakeRuntime;
using test::FakeScript;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks how a machine's address is picked and how a battery script's JSON becomes a reading. The
// address cases pass plain text straight to the parser and the range test. The battery cases go
// through BatteryTest, which points the runtime root at a fake runtime; each sets the script's
// behaviour before it calls the service. The system info cases then show both readings joined in
// one answer, where a battery failure turns into a placeholder instead of an error.
TEST(IpconfigAddresses, PrivateAddressWinsThenFirstThenDisconnected) {
  struct Case {
    const char* output;
    const char* expected;
  } cases[] = {
      {"Ethernet adapter:\r\n   IPv4 Address. . . : 169.254.10.2\r\nWireless LAN adapter Wi-Fi:\r\n"
       "   IPv4 Address. . . : 192.168.1.23\r\n",
       "192.168.1.23"},
      {"   IPv4 Address. . : 8.8.4.4\n", "8.8.4.4"},
      {"   IPv4 Address. . : 10.0.0.7(Preferred)\n", "10.0.0.7(Preferred)"},
      {"   IPv4 Address. . : 10.0.0.1\n   IPv4 Address. . : 192.168.0.2\n", "10.0.0.1"},
      {"   IPv4 Address. . : 172.15.0.1\n   IPv4 Address. . : 172.32.0.1\n   IPv4 Address : 172.31.255.1\n",
       "172.31.255.1"},
      {"   IPv4 Address without colon\n   IPv4 Address : 172.16.0.1 : extra\n", "172.16.0.1"},
      {"   IPv4-Adresse. . : 192.168.1.5\n", "Disconnected"},
      {"", "Disconnected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_address(ipconfig_addresses(c.output)), c.expected) << c.output;
  }
}

// The 172 block is private only for a second number from 16 to 31, so 172.15 and 172.32 fall just
// outside. The text must have exactly four parts, none empty or above 255; a leading plus is
// accepted, a minus is not.
TEST(IpconfigAddresses, PrivateRangeEdges) {
  struct Case {
    const char* address;
    bool is_private;
  } cases[] = {{"10.255.0.1", true},  {"172.16.0.1", true},  {"172.31.255.1", true}, {"172.15.0.1", false},
               {"172.32.0.1", false}, {"192.168.0.1", true}, {"192.169.0.1", false}, {"+10.0.0.1", true},
               {"10.0.0", false},     {"10.0.0.1.5", false}, {"10.0.0.256", false},  {"10..0.1", false},
               {"10.0.0.1x", false},  {"-10.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(is_private_ipv4(c.address), c.is_private) << c.address;
}

class BatteryTest : public ::testing::Test {
 protected:
  void SetUp() override { directory::set_runtime_root(runtime_.project_root()); }
  // The root outlives a single test, so it is cleared here, before runtime_ is destroyed; the test
  // without a runtime relies on finding no root.
  void TearDown() override { directory::set_runtime_root({}); }
  FakeRuntime runtime_;
};

TEST_F(BatteryTest, ReadsTheScriptsObjectRunInTheModuleFolder) {
  runtime_.set(FakeRuntime::kBattery, FakeScript().json(R"( {"voltage":12,"percent":87,"charging":true} )"));
  auto reading = get_battery_data();
  ASSERT_TRUE(reading.ok()) << reading.error();
  // The script prints the voltage as the integer 12, which must be accepted as 12.0.
  EXPECT_EQ(*reading, (BatteryData{12.0, 87, true}));
  const auto runs = runtime_.runs(FakeRuntime::kBattery);
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].cwd, runtime_.module_dir());
  EXPECT_TRUE(runs[0].args.empty());
}

TEST_F(BatteryTest, FailuresCarryTheirPrefixes) {
  struct Case {
    FakeScript script;
    std::string expected_start;
  } cases[] = {
      {FakeScript().exit_code(1), "Battery script failed: "},
      {FakeScript().err("low voltage sensor missing").exit_code(3),
       "Battery script failed: low voltage sensor missing"},
      {FakeScript().json(R"({"voltage":12.1,"percent":87.5,"charging":false})"),
       "Failed to parse battery data: "},
      {FakeScript().out("not json"), "Failed to parse battery data: "},
      {FakeScript().out_raw("\xff\n"), "Failed to read script output: "},
  };
  // Each pass replaces the script, and the prefix tells which stage failed: a non-zero exit, then
  // output that is not valid UTF-8 (the lone byte 0xFF), then JSON of the wrong shape. A percent
  // of 87.5 belongs to the last, since percent must be a whole number.
  for (const auto& c : cases) {
    runtime_.set(FakeRuntime::kBattery, c.script);
    auto reading = get_battery_data();
    ASSERT_FALSE(reading.ok());
    EXPECT_THAT(reading.error(), StartsWith(c.expected_start));
    // A script that fails silently leaves nothing after the prefix. StartsWith would accept any
    // tail, so this case is compared whole.
    if (c.expected_start == "Battery script failed: ") {
      EXPECT_EQ(reading.error(), c.expected_start);
    }
  }
}

// The address comes from the interface list; an ipconfig on PATH is never run. (The address
// of a known interface is checked in a network namespace, through quorin-ipc.)
TEST(SystemInfo, AddressFromTheInterfaceListAndUnknownReadingWithoutARuntime) {
  test::FakeTools tools;
  tools.add_printing("ipconfig", "Windows IP Configuration\r\n\r\n   IPv4 Address. . . : 10.9.9.9\r\n");
  testing_support::TestApp app;
  auto answer = app.invoke("get_system_info", json::Value(json::Object{}));
  ASSERT_TRUE(answer.handled && answer.result && answer.result->ok());
  // The expected address is computed by the same calls, so the check holds on any machine. Without
  // a runtime the battery part is the placeholder with -1 for voltage and percent, and the answer
  // as a whole still succeeds.
  EXPECT_EQ(json::to_string(answer.result->value()),
            R"({"ip_address":)" +
                json::to_string(json::Value(choose_address(platform::interface_ipv4_addresses()))) +
                R"(,"temperature":"Unknown","battery_data":{"voltage":-1.0,"percent":-1,"charging":false}})");
  EXPECT_FALSE(tools.ran("ipconfig"));

  // Asked for directly, the same missing runtime is an error that reaches the caller.
  auto battery = app.invoke("get_battery_data", json::Value(json::Object{}));
  ASSERT_TRUE(battery.handled && battery.result && !battery.result->ok());
  EXPECT_THAT(battery.result->error(), HasSubstr("Project root not found"));
}

TEST_F(BatteryTest, SystemInfoCarriesTheReadingAndDropsAFailingOne) {
  runtime_.set(FakeRuntime::kBattery, FakeScript().json(R"({"voltage":11.5,"percent":40,"charging":false})"));
  auto info = get_system_info();
  EXPECT_EQ(info, (SystemInfo{system_address(), "Unknown", BatteryData{11.5, 40, false}}));

  // The voltage of 11.5 is valid here, yet the bad percent discards the whole reading; no
  // half-filled one is passed on.
  runtime_.set(FakeRuntime::kBattery,
               FakeScript().json(R"({"voltage":11.5,"percent":87.5,"charging":false})"));
  EXPECT_EQ(get_system_info().battery_data, BatteryData::no_reading());
}

}  // namespace
}  // namespace quorin::settings
