// The argument list and log helpers of remote teleoperation.

#include "modules/control/services/remote_control/remote_teleop_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/control/services/remote_control/remote_inference_service.hpp"
#include "modules/control/services/remote_control/teleop_log.hpp"
#include "modules/control/services/teleop_fixture.hpp"

namespace quorin {
namespace {

using remote_control::build_remote_teleop_args;
using ::testing::ElementsAre;

// Pins the exact argument list of remote teleoperation, then checks where the log files live and
// how a message is written. The list is compared element by element and in order, with the
// reversing flag last. The log checks need the runtime root set first, because both paths are
// derived from it.
TEST(RemoteTeleopArgs, EveryValueIsOneUnquotedElement) {
  EXPECT_THAT(build_remote_teleop_args({"arm1", "192.0.2.10", "COM3", "COM8", "keyboard", 30}),
              ElementsAre("python", "src/lerobot/control/kestrova/kestrova/teleoperate.py", "--id=arm1",
                          "--remote_ip=192.0.2.10", "--left_arm_port=COM3", "--right_arm_port=COM8",
                          "--keyboard_port=keyboard", "--fps=30", "--reverse=True"));
  // Spaces in the nickname and the port stay inside their single elements without quotes or
  // escapes, and a negative fps is passed on as -1.
  EXPECT_THAT(build_remote_teleop_args({"my arm", "192.0.2.10", "", "/dev/tty USB0", "kb", -1}),
              ElementsAre("python", "src/lerobot/control/kestrova/kestrova/teleoperate.py", "--id=my arm",
                          "--remote_ip=192.0.2.10", "--left_arm_port=", "--right_arm_port=/dev/tty USB0",
                          "--keyboard_port=kb", "--fps=-1", "--reverse=True"));
}

TEST(TeleopLog, LivesInTheProjectRootsLogsFolder) {
  test::FakeRuntime runtime;
  directory::set_runtime_root(runtime.project_root());
  EXPECT_EQ(remote_control::teleop_log_path().value(), runtime.project_root() / "logs" / "teleop.log");
  EXPECT_EQ(remote_control::inference_log_path().value(), runtime.project_root() / "logs" / "inference.log");
  remote_control::append_teleop_log("hello");
  // Only the end of the file is compared, which leaves whatever precedes the tag free and still
  // shows that the message was written last, with its newline.
  EXPECT_THAT(process::testing::read_file(runtime.project_root() / "logs" / "teleop.log"),
              ::testing::EndsWith(" [teleop] hello\n"));
}

}  // namespace
}  // namespace quorin
