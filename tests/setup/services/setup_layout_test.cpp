/*
 * Checks the setup code on real files and folders: the paths derived from a data folder, the parts
 * reported as missing, and the progress records handed to a callback. The first test takes one
 * folder through its states from empty to complete and back, so its steps depend on their order
 * and later checks build on files left by earlier steps.
 */
#include "setup/services/setup_layout.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_runtime/env_guard.hpp"

namespace quorin::setup {
namespace {

namespace fs = std::filesystem;

TEST(SetupLayoutTest, WhatIsMissingInWhichState) {
  // HOME must be set, since the tree is built below it. The folder is cleared first because the
  // opening check expects every part to be missing.
  const fs::path data = fs::path(std::getenv("HOME")) / "layout" / "QuorinStudio";
  fs::remove_all(data);
  auto layout = derive_setup_layout(data, false);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->module_dir, data / "modules" / "lerobot-quorin");
  EXPECT_EQ(layout->python, data / "modules" / "lerobot-quorin" / ".venv" / "bin" / "python");
  EXPECT_EQ(layout->archive, data / "modules" / "lerobot-quorin.zip");
  EXPECT_EQ(layout->setup_marker, data / "setup" / "lerobot_quorin_installed");

  const std::vector<std::string> all = {"modules/lerobot-quorin", "lerobot-quorin/.venv", "setup marker"};
  EXPECT_EQ(check_lerobot_setup(*layout), SetupStatus::from_missing(all));
  fs::create_directories(layout->module_dir);
  EXPECT_EQ(check_lerobot_setup(*layout).missing,
            (std::vector<std::string>{"lerobot-quorin/.venv", "setup marker"}));
  // A stand-in interpreter that answers for its environment as the code given tells it.
  const auto interpreter = [&](int code) {
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is run, and a later call replaces the old exit code.
    std::ofstream(layout->python) << "#!/bin/sh\nexit " << code << "\n";
    fs::permissions(layout->python, fs::perms::owner_all);
  };
  fs::create_directories(layout->python.parent_path());
  interpreter(0);
  fs::create_directories(layout->setup_dir);
  std::ofstream(layout->setup_marker) << "ok";
  EXPECT_EQ(check_lerobot_setup(*layout), SetupStatus::from_missing({}));
  EXPECT_TRUE(check_lerobot_setup(*layout).installed);
  // An environment that no longer runs as one, or without the module installed into it, is not
  // whole, whatever the marker says.
  for (const int code : {1, 2}) {
    interpreter(code);
    EXPECT_EQ(check_lerobot_setup(*layout).missing, (std::vector<std::string>{"lerobot-quorin/.venv"}))
        << code;
  }
  interpreter(0);
  // The module folder deleted by hand after a complete installation.
  fs::remove_all(layout->module_dir);
  // The interpreter went with the folder it lived in, but the marker sits under data/setup and
  // survives, so two parts are missing and not three.
  EXPECT_EQ(check_lerobot_setup(*layout).missing,
            (std::vector<std::string>{"modules/lerobot-quorin", "lerobot-quorin/.venv"}));
}

TEST(SetupLayoutTest, DevModeMovesOnlyTheModulesFolder) {
  const fs::path data = "/data/QuorinStudio";
  auto layout = derive_setup_layout(data, true);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->modules_dir, fs::current_path().parent_path() / "modules");
  EXPECT_EQ(layout->setup_marker, data / "setup" / "lerobot_quorin_installed");
  EXPECT_EQ(layout->bin_dir, data / "bin");
}

TEST(SetupLayoutTest, WithoutAnAppDataFolderTheCheckFails) {
  test::EnvGuard env;
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  auto status = check_lerobot_setup();
  ASSERT_FALSE(status);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(status.error().rfind("Failed to get app data directory: ", 0), 0U);
}

TEST(SetupProgressTest, StepsAreReportedInOrderAndAFailureCarriesItsText) {
  std::vector<std::string> seen;
  const ProgressCallback progress = [&](SetupProgress p) { seen.push_back(json::to_string(p)); };
  report_step(progress, "download", "started", "Downloading lerobot-quorin");
  report_step(progress, "download", "success");
  // fail_step does two jobs: it sends the error record and returns an Error with the same text for
  // the caller to pass on.
  const Error failed = fail_step(progress, "extract", "Failed to read zip: bad");
  EXPECT_EQ(failed.message, "Failed to read zip: bad");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"step":"download","status":"started","message":"Downloading lerobot-quorin"})",
                      R"({"step":"download","status":"success","message":null})",
                      R"({"step":"extract","status":"error","message":"Failed to read zip: bad"})",
                  }));
}

}  // namespace
}  // namespace quorin::setup
