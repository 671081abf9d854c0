#include "main/app/hooks.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database/database.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "modules/control/services/kiosk_control/pairing_network.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "test_app.hpp"

namespace quorin {
namespace {

namespace fs = std::filesystem;
using testing_support::TestApp;
using Calls = std::vector<std::pair<std::string, bool>>;

TEST(WindowEventHookTest, RefusesCloseOnlyInKioskMode) {
  struct Case {
    bool kiosk;
    WindowEvent::Kind kind;
    bool prevented;
  };
  for (const Case& c :
       {Case{true, WindowEvent::Kind::CloseRequested, true}, Case{true, WindowEvent::Kind::Other, false},
        Case{false, WindowEvent::Kind::CloseRequested, false},
        Case{false, WindowEvent::Kind::Other, false}}) {
    bool prevent = false;
    on_main_window_event(c.kiosk, WindowEvent{c.kind, "main"}, prevent);
    EXPECT_EQ(prevent, c.prevented) << c.kiosk;
  }
}

class SetupHookTest : public ::testing::Test {
 protected:
  void SetUp() override { app.main_window.emplace(); }
  TestApp app;
};

// The pairing network itself is exercised in network namespaces (the kiosk tests); here its
// start has been claimed already, so the hook binds nothing in the test's namespace.
TEST_F(SetupHookTest, KioskModePublishesTheHandleUntilTheShutdown) {
  auto pairing = std::make_shared<KioskPairingState>();
  pairing->network_started = true;
  ASSERT_TRUE(app.states().manage(pairing));
  ASSERT_EQ(kiosk_app_handle(), nullptr);
  ::testing::internal::CaptureStderr();
  setup_app(true, app);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(app.main_window->calls,
            (Calls{{"fullscreen", true}, {"decorations", false}, {"resizable", false}, {"cursor", false}}));
  auto mode = app.states().try_get<AppMode>();
  ASSERT_NE(mode, nullptr);
  EXPECT_TRUE(mode->kiosk);
  EXPECT_EQ(kiosk_app_handle(), &app);
  EXPECT_EQ(err.find("pairing network"), std::string::npos) << err;
  EXPECT_EQ(app.states().try_get<kiosk::PairingNetwork>(), nullptr);

  // A request that comes once the app has gone finds no handle rather than the gone app's.
  shutdown_app(app);
  EXPECT_EQ(kiosk_app_handle(), nullptr);
  TestApp next;
  EXPECT_TRUE(set_kiosk_app_handle(next));
  EXPECT_EQ(kiosk_app_handle(), &next);
  shutdown_app(next);
}

TEST_F(SetupHookTest, DesktopModeKeepsTheWindowOrdinary) {
  const AppHandle* before = kiosk_app_handle();
  app.main_window->fail_all = true;  // every setting is still sent
  ::testing::internal::CaptureStderr();
  setup_app(false, app);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(app.main_window->calls,
            (Calls{{"fullscreen", false}, {"decorations", true}, {"resizable", true}, {"cursor", true}}));
  auto mode = app.states().try_get<AppMode>();
  ASSERT_NE(mode, nullptr);
  EXPECT_FALSE(mode->kiosk);
  EXPECT_EQ(kiosk_app_handle(), before);
  EXPECT_EQ(err.find("pairing network"), std::string::npos) << err;
}

TEST_F(SetupHookTest, ExistingModeIsKeptAndMissingWindowIsFine) {
  app.main_window.reset();
  ASSERT_TRUE(app.states().manage(std::make_shared<AppMode>(AppMode{true})));
  setup_app(false, app);
  auto mode = app.states().try_get<AppMode>();
  ASSERT_NE(mode, nullptr);
  EXPECT_TRUE(mode->kiosk);
}

// The desktop project root is the application data folder: once the runtime module is there,
// the project-root search finds it through the root the hook set.
TEST_F(SetupHookTest, DesktopProjectRootIsTheAppDataFolder) {
  const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "QuorinStudio";
  fs::create_directories(data / "modules" / "lerobot-quorin");
  setup_app(false, app);
  auto root = directory::resolve_project_root();
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(fs::weakly_canonical(*root), fs::weakly_canonical(data));
}

// Whether the program began opening the database before the window was made, or the hook
// begins it, the hook returns once it is open.
TEST(SetupHookDatabaseTest, DatabaseIsOpenBeforeTheHookReturns) {
  for (const bool begun_early : {true, false}) {
    TestApp app;
    app.main_window.emplace();
    ::testing::internal::CaptureStdout();
    std::shared_future<void> database;
    if (begun_early) database = begin_database_open(false, app.states());
    setup_app(false, app, database);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(app.states().try_get<db::DatabaseManager>(), nullptr) << begun_early;
    const auto opened = out.find("Database initialized successfully\n");
    const auto added = out.find("Database manager added to app state\n");
    ASSERT_NE(opened, std::string::npos) << out;
    ASSERT_NE(added, std::string::npos) << out;
    EXPECT_LT(opened, added);
  }
}

// The open begun before the window reads the data folder as it begins: the window's start,
// which changes the environment meanwhile, never moves it.
TEST(SetupHookDatabaseTest, TheOpenBegunEarlyKeepsTheDataFolderNamedAsItBegan) {
  const std::string named = std::getenv("XDG_DATA_HOME");
  const fs::path elsewhere = fs::path(std::getenv("HOME")) / "elsewhere";
  TestApp app;
  ::testing::internal::CaptureStdout();
  auto database = begin_database_open(false, app.states());
  setenv("XDG_DATA_HOME", elsewhere.c_str(), 1);
  database.wait();
  setenv("XDG_DATA_HOME", named.c_str(), 1);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_NE(app.states().try_get<db::DatabaseManager>(), nullptr);
  EXPECT_TRUE(fs::exists(fs::path(named) / "QuorinStudio" / db::DatabaseManager::kFileName));
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(SetupHookTest, DatabaseFailureIsReportedAndTheProgramGoesOn) {
  // A plain file where the data folder should be: the database folder cannot be created.
  const fs::path blocker = fs::path(std::getenv("HOME")) / "not-a-folder";
  std::ofstream(blocker) << "x";
  const std::string saved = std::getenv("XDG_DATA_HOME");
  setenv("XDG_DATA_HOME", blocker.c_str(), 1);
  ::testing::internal::CaptureStderr();
  setup_app(false, app);
  const std::string err = ::testing::internal::GetCapturedStderr();
  setenv("XDG_DATA_HOME", saved.c_str(), 1);

  EXPECT_EQ(app.states().try_get<db::DatabaseManager>(), nullptr);
  EXPECT_NE(err.find("Failed to initialize database: "), std::string::npos) << err;
  EXPECT_NE(app.states().try_get<AppMode>(), nullptr);
  EXPECT_EQ(app.main_window->calls.size(), 4u);
}

}  // namespace
}  // namespace quorin
