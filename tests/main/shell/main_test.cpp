// The program quorin-studio in a real window under Xvfb: its start-up line, the window as each
// mode gives it, and what a close request does.

#include <gtest/gtest.h>

#include "window_fixture.hpp"

namespace quorin::testing {
namespace {

struct ModeCase {
  std::vector<std::string> args;
  std::string startup_line;
  bool kiosk;
};

// Keeps the test names readable in ctest's list.
void PrintTo(const ModeCase& mode, std::ostream* out) { *out << (mode.kiosk ? "kiosk" : "desktop"); }

class ProgramWindowTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ProgramWindowTest, OpensItsWindowInTheModeAndAnswersACloseRequest) {
  const ModeCase& mode = GetParam();
  XSession x;
  ASSERT_TRUE(x.ready()) << "Xvfb with openbox did not start";
  std::vector<std::string> argv{built("src/main/shell/quorin-studio")};
  argv.insert(argv.end(), mode.args.begin(), mode.args.end());
  Process app(argv, x.env());

  ASSERT_TRUE(app.wait_line(mode.startup_line, 30s)) << ::testing::PrintToString(app.lines());
  EXPECT_EQ(app.lines().front(), mode.startup_line);
  const auto window = x.find_window("Quorin Studio");
  ASSERT_TRUE(window) << ::testing::PrintToString(app.lines());

  const auto fullscreen = [&] {
    return x.property(*window, "_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
  };
  const std::string hints = x.property(*window, "WM_NORMAL_HINTS");
  if (mode.kiosk) {
    EXPECT_TRUE(XSession::eventually([&] { return fullscreen() && x.size(*window) == std::make_pair(1920, 1080); }));
    EXPECT_NE(x.property(*window, "_MOTIF_WM_HINTS").find("0x2, 0x0"), std::string::npos);
    EXPECT_NE(hints.find("program specified maximum size"), std::string::npos) << hints;
  } else {
    EXPECT_TRUE(XSession::eventually([&] { return x.size(*window) == std::make_pair(1280, 800); }));
    EXPECT_FALSE(fullscreen());
    EXPECT_EQ(x.property(*window, "_MOTIF_WM_HINTS").find("0x2, 0x0"), std::string::npos);
    EXPECT_NE(hints.find("program specified minimum size: 800 by 600"), std::string::npos) << hints;
    EXPECT_EQ(hints.find("program specified maximum size"), std::string::npos) << hints;
  }

  ASSERT_TRUE(x.request_close(*window));
  if (mode.kiosk) {
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(app.running());
    EXPECT_TRUE(x.find_window("Quorin Studio"));
  } else {
    EXPECT_EQ(app.wait_exit(15s), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ProgramWindowTest,
                         ::testing::Values(ModeCase{{}, "kiosk_detected=false", false},
                                           ModeCase{{"--verbose", "--kiosk", "--kiosk"}, "kiosk_detected=true", true}),
                         [](const ::testing::TestParamInfo<ModeCase>& param) { return param.param.kiosk ? "Kiosk" : "Desktop"; });

}  // namespace
}  // namespace quorin::testing
