/*
 * Runs the program's start-up against a shell that stores what it is given, so hooks, states and
 * exit status can be examined without a window. run_program registers facilities, states and hooks
 * on the shell and then calls its run, whose result decides the status. Tests prepare the shell
 * before the start, by adding a state or a failure, and afterwards call the stored hooks
 * themselves. The switch for kiosk mode is also tested directly.
 */
#include "main/app/startup.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "modules/control/services/communication/session_state.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "modules/control/services/local_control/teleop_process.hpp"
#include "modules/control/services/remote_control/remote_process.hpp"

namespace quorin {
namespace {

struct ModeCase {
  std::vector<const char*> args;
  bool kiosk;
};

TEST(StartupTest, KioskModeOnlyForAnArgumentThatIsExactlyTheSwitch) {
  // An empty argument list is allowed and means desktop mode. Case, spaces, an added value or a
  // leading byte that is not valid UTF-8 each make an argument differ from the switch.
  const std::vector<ModeCase> cases = {
      {{}, false},
      {{"quorin-studio"}, false},
      {{"quorin-studio", "--kiosk"}, true},
      {{"quorin-studio", "a", "--kiosk", "b"}, true},
      {{"quorin-studio", "--kiosk", "--kiosk"}, true},
      {{"--kiosk"}, true},  // the program path is scanned too
      {{"quorin-studio", "--Kiosk"}, false},
      {{"quorin-studio", "--KIOSK"}, false},
      {{"quorin-studio", "--kiosk=true"}, false},
      {{"quorin-studio", "--kiosk "}, false},
      {{"quorin-studio", " --kiosk"}, false},
      {{"quorin-studio", "-kiosk"}, false},
      {{"quorin-studio", "kiosk"}, false},
      {{"quorin-studio", "--kios"}, false},
      {{"quorin-studio", "\xff--kiosk"}, false},
  };
  for (const auto& c : cases) {
    // The brackets make stray spaces visible in a failure, as in "[quorin-studio][--kiosk ]".
    std::string shown;
    for (const char* a : c.args) shown.append("[").append(a).append("]");
    EXPECT_EQ(detect_kiosk_mode(c.args), c.kiosk) << shown;
  }
}

// A shell that records what start-up gives it and runs nothing.
class RecordingShell : public ShellBuilder {
 public:
  void install(Facility facility) override { facilities.push_back(facility); }
  void setup_hook(SetupHook hook) override { setup = std::move(hook); }
  void exit_hook(ExitHook hook) override { on_exit = std::move(hook); }
  void window_event_hook(WindowEventHook hook) override { window_event = std::move(hook); }
  // Returned by reference, so a test can add a state before the start and look up the registered
  // ones after it.
  StateRegistry& states() override { return registry; }
  void invoke_handler(InvokeHandler handler) override { handler_ = std::move(handler); }
  Expected<int> run(std::shared_ptr<const AppContext> given) override {
    // Stored before the failure is considered, so a null context means that run was never called.
    context = std::move(given);
    if (failure) return err(*failure);
    // A status other than 0, so a start-up that ignored the shell's result and reported success
    // would be noticed.
    return 7;
  }

  std::vector<Facility> facilities;
  SetupHook setup;
  ExitHook on_exit;
  WindowEventHook window_event;
  InvokeHandler handler_;
  StateRegistry registry;
  std::shared_ptr<const AppContext> context;
  std::optional<std::string> failure;
};

int start(RecordingShell& shell, std::vector<const char*> args) {
  // The array has no null pointer after its last argument, so the count is the only bound. The
  // arguments are string literals behind the cast and must not be written to.
  return run_program(static_cast<int>(args.size()), const_cast<char**>(args.data()), shell);  // NOLINT
}

TEST(StartupTest, AssemblesTheShellAndReturnsItsStatus) {
  RecordingShell shell;
  EXPECT_EQ(start(shell, {"quorin-studio", "--kiosk"}), 7);

  // The comparison includes the order in which the facilities were installed.
  EXPECT_EQ(shell.facilities,
            (std::vector<Facility>{Facility::Dialogs, Facility::FileSystem, Facility::ProcessControl,
                                   Facility::Opener, Facility::Shell, Facility::Updater}));
  // The hook is stored but not run here, so the states checked below exist without it.
  EXPECT_TRUE(shell.setup);
  EXPECT_TRUE(shell.handler_);
  EXPECT_NE(shell.registry.try_get<SshSessions>(), nullptr);
  EXPECT_NE(shell.registry.try_get<RobotProcesses>(), nullptr);
  EXPECT_NE(shell.registry.try_get<TeleopProcess>(), nullptr);
  EXPECT_NE(shell.registry.try_get<RemoteTeleopProcess>(), nullptr);
  EXPECT_NE(shell.registry.try_get<RemoteInferenceProcess>(), nullptr);
  EXPECT_NE(shell.registry.try_get<KioskHostProcess>(), nullptr);
  EXPECT_NE(shell.registry.try_get<KioskPairingState>(), nullptr);
  // The database's open, begun before the window, has ended by the time the program returns,
  // whether or not the setup hook ran.
  EXPECT_NE(shell.registry.try_get<db::DatabaseManager>(), nullptr);

  ASSERT_NE(shell.context, nullptr);
  ASSERT_EQ(shell.context->windows.size(), 1u);
  EXPECT_EQ(shell.context->windows[0].label, "main");
  EXPECT_EQ(shell.context->identifier, "QuorinStudio");

  // The window-event hook carries the mode it was registered with.
  ASSERT_TRUE(shell.window_event);
  bool prevent = false;
  shell.window_event(WindowEvent{WindowEvent::Kind::CloseRequested, "main"}, prevent);
  EXPECT_TRUE(prevent);
}

TEST(StartupTest, DesktopModeHookLetsTheWindowClose) {
  RecordingShell shell;
  // "--kiosk=1" is not exactly the switch, so this starts in desktop mode.
  EXPECT_EQ(start(shell, {"quorin-studio", "--kiosk=1"}), 7);
  ASSERT_TRUE(shell.window_event);
  bool prevent = false;
  shell.window_event(WindowEvent{WindowEvent::Kind::CloseRequested, "main"}, prevent);
  EXPECT_FALSE(prevent);
}

TEST(StartupTest, SecondStateOfOneTypeStopsStartup) {
  RecordingShell shell;
  // Registered ahead of the start, so that start-up's own registration of this type is the second
  // one.
  ASSERT_TRUE(shell.registry.manage(std::make_shared<RemoteTeleopProcess>()));
  ::testing::internal::CaptureStderr();
  const int status = start(shell, {"quorin-studio"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, kFatalExitStatus);
  EXPECT_NE(err.find("state for type 'quorin::RemoteTeleopProcess' is already being managed"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("src/main/app/startup.cpp:"), std::string::npos) << err;
  EXPECT_EQ(shell.context, nullptr) << "the shell must not run";
  EXPECT_FALSE(shell.handler_) << "start-up stops before the dispatcher is installed";
  // The states before the duplicate were registered; none after it.
  EXPECT_NE(shell.registry.try_get<TeleopProcess>(), nullptr);
  // This pair of checks relies on the order of registration: TeleopProcess before
  // RemoteTeleopProcess, and RemoteInferenceProcess after it.
  EXPECT_EQ(shell.registry.try_get<RemoteInferenceProcess>(), nullptr);
}

TEST(StartupTest, ShellFailureIsFatal) {
  RecordingShell shell;
  // Makes run return an error, which must end in the fatal status with the shell's text in the
  // message.
  shell.failure = "no display";
  ::testing::internal::CaptureStderr();
  const int status = start(shell, {"quorin-studio"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, kFatalExitStatus);
  EXPECT_NE(err.find("error while running application: no display"), std::string::npos) << err;
}

}  // namespace
}  // namespace quorin
