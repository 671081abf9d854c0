// auto_calibrate and remote_auto_calibrate through the dispatcher: real runs of the stand-in
// calibration script, real command-log rows, and robot-actions.log in the test's data folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "configuration_test_support.hpp"
#include "services/log_files/rotating_log.hpp"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kScript = FakeRuntime::kAutoCalibrate;

// Each test starts without robot-actions.log, so logged() returns the entries of that test alone
// and the tests can compare the whole list, its length and its order.
class CalibrationServiceTest : public ConfigurationTest {
 protected:
  void SetUp() override {
    ConfigurationTest::SetUp();
    auto dir = log::app_log_dir();
    ASSERT_TRUE(dir.ok());
    log_file_ = *dir / log::kRobotActionsLog;
    // Removing a file that does not exist is no error here, so the first run in a new folder
    // passes as well.
    fs::remove(log_file_);
  }

  // The logged texts, without their timestamps; the prefix must be "calibration" on each.
  std::vector<std::string> logged() {
    // The content is split at the marker and not at line ends, because one logged text can span
    // several lines, as a script's standard error does.
    std::vector<std::string> texts;
    std::string content = slurp(log_file_);
    const std::string marker = " [calibration] ";
    std::size_t at = 0;
    while ((at = content.find(marker, at)) != std::string::npos) {
      const std::size_t begin = at + marker.size();
      const std::size_t next = content.find(marker, begin);
      // A text runs up to the line end before the next entry's timestamp.
      std::size_t end = next == std::string::npos ? content.size() : content.rfind('\n', next);
      // The last newline before the next marker is the one that closes this entry, since only the
      // next timestamp stands between them. For "a\nb\n" logged as a text, the file holds
      // "a\nb\n\n" and then the timestamp; the cut falls at the last newline, so the text keeps
      // its own final one.
      texts.push_back(content.substr(begin, end - begin));
      // The last entry has no marker after it and was cut at the end of the file, so its closing
      // newline is still there. Just one is dropped: "x\n\n" becomes "x\n", which keeps a newline
      // that belongs to the text.
      if (next == std::string::npos && texts.back().ends_with('\n')) texts.back().pop_back();
      at = begin;
    }
    return texts;
  }

  // The nickname holds a space and robot_port is empty on purpose: the first must stay inside one
  // argument, the second must still be passed as a flag with nothing after "=".
  static constexpr std::string_view kConfig =
      R"({"config":{"nickname":"two words","robot_type":"so100_follower","teleop_type":"so100_leader",)"
      R"("robot_port":"","teleop_port":"/dev/ttyACM1"}})";
  fs::path log_file_;
};

TEST_F(CalibrationServiceTest, AutoCalibrateRunsRobotThenTeleoperatorAndRecordsBoth) {
  // Output on standard error with exit code 0 still counts as success: the exit code decides, not
  // the presence of error text.
  runtime_.set(kScript, FakeScript().err("noise on stderr").exit_code(0));
  EXPECT_TRUE(ok("auto_calibrate", kConfig).is_null());

  const auto runs = runtime_.runs(kScript);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--robot.type=so100_follower", "--robot.id=two words",
                                                    "--robot.port="}));
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"--teleop.type=so100_leader", "--teleop.id=two words",
                                                    "--teleop.port=/dev/ttyACM1"}));
  // Both paths are resolved first, so a folder reached through a symbolic link still compares
  // equal.
  EXPECT_EQ(fs::canonical(runs[0].cwd), fs::canonical(runtime_.module_dir()));
  // The script sees VIRTUAL_ENV exactly when the test process has it, so the expected count
  // follows the environment in which the tests run.
  EXPECT_EQ(runs[0].env.count("VIRTUAL_ENV"), std::getenv("VIRTUAL_ENV") == nullptr ? 0u : 1u);

  const auto rows = settled_rows();
  ASSERT_EQ(rows.size(), 2u);
  // The row joins the arguments with spaces and adds no quotes, so "two words" cannot be told from
  // two arguments there; the exact arguments are checked on runs above.
  EXPECT_EQ(rows[0][0], "python " + std::string(kScript) +
                            " --robot.type=so100_follower --robot.id=two words --robot.port=");
  EXPECT_EQ(rows[1][0], "python " + std::string(kScript) +
                            " --teleop.type=so100_leader --teleop.id=two words --teleop.port=/dev/ttyACM1");
  EXPECT_EQ(rows[0][1], "success");
  EXPECT_EQ(rows[1][1], "success");

  // The two script runs share one start and one completion entry; a successful robot run leaves no
  // entry of its own.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "Auto calibrate started: nickname=two words, robot_type=so100_follower, "
                          "teleop_type=so100_leader, robot_port=, teleop_port=/dev/ttyACM1",
                          "Auto calibrate completed successfully"}));
}

TEST_F(CalibrationServiceTest, FailedRobotRunEndsTheCalibrationWithItsStandardError) {
  runtime_.set(kScript, FakeScript().err("motor 3 not found").err("second line").exit_code(1));
  EXPECT_EQ(fails("auto_calibrate", kConfig), "Python script failed: motor 3 not found\nsecond line\n");
  // The single run is the robot's: its failure must keep the teleoperator's calibration from
  // starting, and so from getting a row.
  EXPECT_EQ(runtime_.runs(kScript).size(), 1u);

  const auto rows = settled_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "failed");
  EXPECT_EQ(rows[0][2], "1");
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  // A failed run is logged twice after the start entry, first with the bare standard error, then
  // with the whole error that the command answers. Both keep the newline that ends the script's
  // output.
  EXPECT_EQ(lines[1], "Auto calibrate robot failed: motor 3 not found\nsecond line\n");
  EXPECT_EQ(lines[2], "Auto calibrate robot failed: Python script failed: motor 3 not found\nsecond line\n");
}

TEST_F(CalibrationServiceTest, ScriptEndsWithoutSuccess) {
  struct Case {
    std::string_view name;
    FakeScript script;
    std::string_view row_code;
  };
  // A process ended by a signal has no exit code of its own, so the row stores 128 plus the signal
  // number: 128 + 9 = 137.
  const Case cases[] = {
      {"silent nonzero exit", FakeScript().exit_code(3), "3"},
      {"killed by a signal", FakeScript().kill_self(9), "137"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of the previous case would break the count of one below. The log is not cleared between
    // cases, which is why only its last entry is checked after the loop.
    sql("DELETE FROM command_log");
    runtime_.set(kScript, c.script);
    // Neither script writes to standard error, so nothing follows the prefix, and the exit code is
    // found only in the row.
    EXPECT_EQ(
        fails("remote_auto_calibrate", R"({"config":{"nickname":"n","robot_type":"t","full_reset":false}})"),
        "Python script failed: ");
    const auto rows = settled_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], "failed");
    EXPECT_EQ(rows[0][2], c.row_code);
  }
  EXPECT_EQ(logged().back(), "Remote auto calibrate failed: ");
}

TEST_F(CalibrationServiceTest, RemoteAutoCalibratePassesFullResetOnlyWhenAsked) {
  runtime_.set(kScript, FakeScript());
  // The order matters: runs and log entries pile up over both rounds, so index 0 below is the run
  // without a reset and index 1 the one with it.
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full);
    json::Object config{{"nickname", json::Value("kestrova_left")},
                        {"robot_type", json::Value("kestrova_follower")},
                        {"full_reset", json::Value(full)}};
    EXPECT_TRUE(ok_value("remote_auto_calibrate", json::Value(json::Object{{"config", json::Value(config)}}))
                    .is_null());
  }
  const auto runs = runtime_.runs(kScript);
  ASSERT_EQ(runs.size(), 2u);
  // With full_reset false the flag is left out altogether, not passed as False.
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"--robot.type=kestrova_follower", "--robot.id=kestrova_left"}));
  // The argument carries Python's spelling "True", while the log entry below writes the same value
  // as "true".
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"--robot.type=kestrova_follower",
                                                    "--robot.id=kestrova_left", "--full_reset=True"}));
  EXPECT_EQ(logged(), (std::vector<std::string>{"Remote auto calibrate started: nickname=kestrova_left, "
                                                "robot_type=kestrova_follower, full_reset=false",
                                                "Remote auto calibrate completed successfully",
                                                "Remote auto calibrate started: nickname=kestrova_left, "
                                                "robot_type=kestrova_follower, full_reset=true",
                                                "Remote auto calibrate completed successfully"}));
}

TEST_F(CalibrationServiceTest, MissingInterpreterFailsBeforeAnyRow) {
  // Without the interpreter the process cannot be started at all, which is a different failure
  // from a script that ends badly.
  fs::remove(runtime_.python());
  const std::string error = fails("auto_calibrate", kConfig);
  EXPECT_EQ(error.rfind("Failed to auto calibrate: ", 0), 0u) << error;
  // Error 2 is ENOENT, the system's "no such file or directory".
  EXPECT_NE(error.find("(os error 2)"), std::string::npos) << error;
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_log"), 0);
  const auto lines = logged();
  // The start entry is written before the launch is tried, so it stands even though no row exists.
  // Only one failure entry follows, as there is no standard error to log.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Auto calibrate robot failed: " + error);
}

// A nickname or a robot type that is not one plain path segment is refused before anything runs
// or is recorded.
TEST_F(CalibrationServiceTest, NamesThatAreNotOnePathSegmentAreRefusedBeforeAnythingRuns) {
  const std::string rule =
      R"(: it must be a single path segment (not empty, not "." or "..", without "/", "\", ":" or NUL))";
  struct Case {
    std::string command;
    std::string config;
    std::string quoted_name;  // as the refusal shows it
  } cases[] = {
      {"auto_calibrate",
       R"({"nickname":"../x","robot_type":"t","teleop_type":"l","robot_port":"p","teleop_port":"q"})",
       R"("../x")"},
      {"auto_calibrate",
       R"({"nickname":"n","robot_type":"a/b","teleop_type":"l","robot_port":"p","teleop_port":"q"})",
       R"("a/b")"},
      {"auto_calibrate",
       R"({"nickname":"n","robot_type":"t","teleop_type":"a\\b","robot_port":"p","teleop_port":"q"})",
       R"("a\\b")"},
      {"auto_calibrate",
       R"({"nickname":"","robot_type":"t","teleop_type":"l","robot_port":"p","teleop_port":"q"})", R"("")"},
      {"remote_auto_calibrate", R"({"nickname":"..","robot_type":"t","full_reset":false})", R"("..")"},
      {"remote_auto_calibrate", R"({"nickname":"n","robot_type":"c:x","full_reset":false})", R"("c:x")"},
      {"remote_auto_calibrate", R"({"nickname":"n\u0000","robot_type":"t","full_reset":false})", R"("n\0")"},
      {"remote_auto_calibrate", R"({"nickname":"n","robot_type":".","full_reset":true})", R"(".")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fails(c.command, R"({"config":)" + c.config + "}"), "Invalid name " + c.quoted_name + rule)
        << c.config;
  }
  EXPECT_TRUE(runtime_.runs(kScript).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_log"), 0);
  // Not even a start entry is written, so the names are checked before the first log call.
  EXPECT_TRUE(logged().empty());
}

// This test does not use the fixture, so no database is set up for the app and the commands must
// refuse by themselves.
TEST(CalibrationWithoutDatabase, BothCommandsRefuseAndStartNothing) {
  FakeRuntime runtime;
  directory::set_runtime_root(runtime.project_root());
  auto dir = log::app_log_dir();
  ASSERT_TRUE(dir.ok());
  // A log left by an earlier test would make the check for its absence below fail.
  fs::remove(*dir / log::kRobotActionsLog);
  RegistryTestApp app;
  auto first = app.call(
      "auto_calibrate",
      R"({"config":{"nickname":"n","robot_type":"t","teleop_type":"l","robot_port":"p","teleop_port":"q"}})");
  auto second =
      app.call("remote_auto_calibrate", R"({"config":{"nickname":"n","robot_type":"t","full_reset":true}})");
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(first.error(), "Database not initialized");
  EXPECT_EQ(second.error(), "Database not initialized");
  EXPECT_TRUE(runtime.runs(FakeRuntime::kAutoCalibrate).empty());
  EXPECT_FALSE(fs::exists(*dir / log::kRobotActionsLog));
  // The runtime root outlives this test's FakeRuntime unless it is reset, and later tests would
  // then see a folder that is not theirs.
  directory::set_runtime_root({});
}

}  // namespace
}  // namespace quorin::test
