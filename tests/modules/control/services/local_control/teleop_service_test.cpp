// Local teleoperation through the dispatcher, against the stand-in runtime and a real database.

#include "modules/control/services/local_control/teleop_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "modules/control/services/teleop_fixture.hpp"
#include "services/process/supervise.hpp"

namespace quorin {
namespace {

using local_control::build_teleop_args;
using local_control::build_teleop_display_args;
using teleop_testing::eventually;
using teleop_testing::TeleopFixture;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Checks the argument builders directly, then drives the teleop commands through the dispatcher
// while a fake script plays the child. A typical test opens the database, sets what the script
// does, starts it, and compares three views of the same run: the process itself, the events held
// by app_ and the command log rows. Output, exit reports and row closing happen after the start
// has answered, so the tests wait for them before they assert. The database must be open before a
// start that is meant to succeed, because a start without it is refused.
constexpr std::string_view kScript = local_control::kTeleopScript;

// The two builders differ in how they write the camera: the child gets plain JSON with no quotes
// around it, while the display text wraps the value in double quotes and uses single quotes
// inside.
TEST(TeleopArgs, ListsAndCommandTextFollowTheCamera) {
  struct Case {
    std::optional<CameraConfig> camera;
    std::string nickname;
    std::string last_arg;      // of the child's list
    std::string command_tail;  // of the joined display list
  };
  const Case cases[] = {
      {std::nullopt, "arm1", "--display_data=true", "--display_data=true"},
      {CameraConfig{"main", "opencv", 0, 640, 480, 30}, "arm1",
       R"(--robot.cameras={"main": {"type": "opencv", "index_or_path": 0, "width": 640, "height": 480, "fps": 30}})",
       R"(--robot.cameras="{ 'main': { 'type': 'opencv', 'index_or_path': 0, 'width': 640, 'height': 480, 'fps': 30}}")"},
      {CameraConfig{"wrist", "opencv", -1, 320, 240, 15}, "a\"b",
       R"(--robot.cameras={"wrist": {"type": "opencv", "index_or_path": -1, "width": 320, "height": 240, "fps": 15}})",
       R"(--robot.cameras="{ 'wrist': { 'type': 'opencv', 'index_or_path': -1, 'width': 320, 'height': 240, 'fps': 15}}")"},
  };
  for (const auto& c : cases) {
    const TeleopConfig config{c.nickname, "/dev/ttyACM0", "/dev/ttyACM1", c.camera};
    const auto args = build_teleop_args(config, "so100_follower", "so100_leader");
    // Without a camera there are nine elements: interpreter, script, the six checked at 2 to 7,
    // and the display flag. A camera adds a tenth, which comes last. The check is an ASSERT
    // because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(args.size(), c.camera ? 10u : 9u);
    EXPECT_EQ(args[0], "python");
    EXPECT_EQ(args[1], kScript);
    EXPECT_EQ(args[2], "--robot.type=so100_follower");
    // The double quotes are characters of the element itself, so the child receives them as part
    // of its argument.
    EXPECT_EQ(args[3], "--robot.port=\"/dev/ttyACM0\"");
    EXPECT_EQ(args[4], "--robot.id=\"" + c.nickname + "\"");
    EXPECT_EQ(args[5], "--teleop.type=so100_leader");
    EXPECT_EQ(args[6], "--teleop.port=\"/dev/ttyACM1\"");
    EXPECT_EQ(args[7], "--teleop.id=\"" + c.nickname + "\"");
    EXPECT_EQ(args.back(), c.last_arg);
    const std::string command =
        process::join_command(build_teleop_display_args(config, "so100_follower", "so100_leader"));
    EXPECT_TRUE(command.starts_with("python " + std::string(kScript) + " ")) << command;
    EXPECT_TRUE(command.ends_with(c.command_tail)) << command;
  }
}

class TeleopCommandsTest : public TeleopFixture {
 protected:
  // This override replaces the fixture's SetUp, so that one has to be called by hand before the
  // script is added.
  void SetUp() override {
    TeleopFixture::SetUp();
    runtime_.add_script(kScript);
  }
  // The nickname is pasted into the JSON as it stands, so it must not need escaping. No camera is
  // sent, which is why the expected list further down is built with nullopt.
  Expected<json::Value> start(std::string_view nickname = "arm1") {
    return call("start_teleop", R"({"config":{"nickname":")" + std::string(nickname) +
                                    R"(","robot_port":"/dev/ttyACM0","teleop_port":"/dev/ttyACM1"}})");
  }
};

TEST_F(TeleopCommandsTest, StartRelaysOutputAndStopEndsTheChildSilently) {
  open_database();
  // The long sleep keeps the child alive for the whole test, so that its end can only come from
  // the stop.
  runtime_.set(kScript, test::FakeScript().out("ready").err("warming up").sleep(300));
  EXPECT_EQ(text_of(start()), "Local Teleop script started successfully for nickname: arm1");

  // Both lines are awaited first. They come through separate pipes, so their order relative to
  // each other is not fixed and the comparison ignores it.
  ASSERT_TRUE(eventually([&] { return app_.texts("teleop-log").size() == 2; }));
  EXPECT_THAT(app_.texts("teleop-log"), UnorderedElementsAre("[arm1] ready", "[arm1] warming up"));
  ASSERT_TRUE(runtime_.wait_for_runs(kScript, 1));
  const auto run = runtime_.runs(kScript).front();
  const auto expected = build_teleop_args({"arm1", "/dev/ttyACM0", "/dev/ttyACM1", std::nullopt},
                                          "so100_follower", "so100_leader");
  // The recorded arguments start after the interpreter and the script, so two of the nine expected
  // elements are skipped and seven are compared.
  EXPECT_EQ(run.args, std::vector<std::string>(expected.begin() + 2, expected.end()));
  EXPECT_EQ(run.cwd, runtime_.module_dir());
  EXPECT_EQ(run.env.at("DISPLAY"), ":0");
  EXPECT_EQ(run.env.at("VIRTUAL_ENV"), (runtime_.module_dir() / ".venv").string());

  EXPECT_EQ(call("is_teleop_active", R"({"nickname":"arm1"})").value(), json::Value(true));
  EXPECT_EQ(call("is_teleop_active", R"({"nickname":"arm2"})").value(), json::Value(false));
  EXPECT_EQ(json::to_string(call("get_active_teleop_sessions", "{}").value()), R"(["arm1"])");
  // A second start for a running nickname is answered with a text and leaves the first child
  // alone; the run count staying at 1 shows that no other script was launched.
  EXPECT_EQ(text_of(start()), "Teleop process for nickname 'arm1' is already running");
  EXPECT_EQ(runtime_.runs(kScript).size(), 1u);

  EXPECT_EQ(text_of(call("stop_teleop", R"({"nickname":"arm1"})")),
            "Teleop script stop command sent for nickname: arm1");
  // Checked without waiting: the child must already be gone when the stop answers.
  EXPECT_FALSE(process::testing::process_exists(run.pid));
  EXPECT_EQ(call("is_teleop_active", R"({"nickname":"arm1"})").value(), json::Value(false));
  ASSERT_TRUE(row_closed(0));
  const auto row = rows().at(0);
  // A requested stop closes the row as a success without an exit code, whereas a child that ends
  // by itself with code 3 is recorded as failed.
  EXPECT_EQ(row.status, "success");
  EXPECT_EQ(row.exit_code, std::nullopt);
  EXPECT_TRUE(row.command.starts_with("python " + std::string(kScript) + " --robot.type=so100_follower"));
  // Settling comes first, because an empty event list would prove little while a late shutdown
  // event could still arrive.
  ASSERT_TRUE(settle());
  EXPECT_TRUE(app_.payloads("teleop-process-shutdown").empty());
  EXPECT_EQ(text_of(call("stop_teleop", R"({"nickname":"arm1"})")),
            "Teleop process not found. Stop command sent for nickname: arm1");
}

TEST_F(TeleopCommandsTest, StopEndsProcessesTheChildStarted) {
  open_database();
  const auto pid_file = runtime_.scratch_dir() / "grandchild.pid";
  runtime_.set(kScript, test::FakeScript().grandchild(300, pid_file).sleep(300));
  ASSERT_TRUE(start().ok());
  // The file is the only source of the grandchild's pid, so it must exist before it is read.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
  const pid_t grandchild = std::stoi(process::testing::read_file(pid_file));
  ASSERT_TRUE(process::testing::process_exists(grandchild));
  (void)call("stop_teleop", R"({"nickname":"arm1"})");
  // The grandchild is not a direct child of this process, so its disappearance is awaited rather
  // than expected at once.
  EXPECT_TRUE(eventually([&] { return !process::testing::process_exists(grandchild); }));
}

TEST_F(TeleopCommandsTest, ChildThatEndsByItselfIsReportedOnceAndFreesTheNickname) {
  open_database();
  runtime_.set(kScript, test::FakeScript().out("bye").exit_code(3));
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(table_lacks(*teleop_, "arm1"));
  ASSERT_TRUE(row_closed(0));
  const auto shutdowns = app_.payloads("teleop-process-shutdown");
  // An ASSERT, since the next check reads the first element.
  ASSERT_EQ(shutdowns.size(), 1u);
  EXPECT_EQ(json::to_string(shutdowns[0]),
            R"({"exit_code":3,"message":"Teleop process died unexpectedly","nickname":"arm1"})");
  const auto row = rows().at(0);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.exit_code, 3);
  EXPECT_EQ(row.error_message, "Process exited with code: 3");

  // The same nickname is accepted again only because the ended child has left the table; this
  // script sleeps, so the new run does not end at once.
  runtime_.set(kScript, test::FakeScript().sleep(300));
  EXPECT_EQ(text_of(start()), "Local Teleop script started successfully for nickname: arm1");
}

TEST_F(TeleopCommandsTest, StartFailuresStartNothing) {
  // No database: refused before anything else.
  EXPECT_EQ(text_of(start()), "Database not initialized");
  open_database();
  // No interpreter in the virtual environment.
  std::filesystem::remove(runtime_.python());
  EXPECT_THAT(text_of(start()), ::testing::StartsWith("Failed to start teleop: No such file or directory"));
  // No runtime at all.
  directory::set_runtime_root(folder_.path() / "nowhere");
  // The runtime root now points at a folder that was never created, so the start fails before it
  // gets as far as the interpreter.
  EXPECT_THAT(text_of(start()), ::testing::StartsWith("Project root not found."));
  EXPECT_TRUE(runtime_.runs(kScript).empty());
  EXPECT_TRUE(rows().empty());
  EXPECT_THAT(json::to_string(call("get_active_teleop_sessions", "{}").value()), "[]");
}

TEST_F(TeleopCommandsTest, ChildWhoseRowCannotBeRecordedIsEnded) {
  open_database();
  // With the table gone the row cannot be inserted, although the database is open and the child
  // can be spawned.
  ASSERT_TRUE(connection_->execute("DROP TABLE command_log").ok());
  EXPECT_THAT(text_of(start()), ::testing::StartsWith("Failed to add command log: "));
  // The child was ended and reaped before the answer (often before its script recorded its
  // start): this process has no child left, running or unreaped.
  errno = 0;
  // With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that was unreaped.
  // Only -1 with ECHILD means none is left, and errno is cleared beforehand so that its value
  // comes from this call.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  for (const auto& run : runtime_.runs(kScript)) EXPECT_FALSE(process::testing::process_exists(run.pid));
  EXPECT_EQ(call("is_teleop_active", R"({"nickname":"arm1"})").value(), json::Value(false));
}

}  // namespace
}  // namespace quorin
