// The setup commands end to end: the real quorin-ipc with a fresh profile, pointed at a loopback
// server that serves the runtime archive and the update manifest, with the stand-in `uv` first
// on PATH. Each run checks the exact sequence of events and answers.

#include "setup/controllers/setup_controller.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "main/app/test_app.hpp"
#include "services/process/child.hpp"
#include "services/process/process_test_support.hpp"
#include "services/process/run_tool.hpp"
#include "setup/loopback_server.hpp"
#include "setup/services/runtime_installer.hpp"
#include "support/files.hpp"
#include "support/quorin_ipc.hpp"
#include "support/zip_writer.hpp"

namespace quorin::setup {
namespace {

using quorin::test::slurp;
namespace fs = std::filesystem;
using Lines = test::IpcLines;
using test::concat;
using test::ZipItem;
using test::ZipMethod;

constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// One setup:progress event line as quorin-ipc prints it.
std::string ev(const std::string& step, const std::string& status,
               const std::optional<std::string>& message = {}, const std::string& event = "setup:progress") {
  return test::progress_line(event, step, status, message);
}
std::string xev(const std::string& step, const std::string& status,
                const std::optional<std::string>& message = {}) {
  return ev(step, status, message, "setup:desktop-extras-progress");
}
std::string ok(const std::string& value = "null") { return test::ok_line(value); }
std::string fail(const std::string& text) { return test::err_line(text); }

// The reports of an installation from the download on.
Lines full_install_events() {
  return {ev("download", "started", "Downloading lerobot-quorin"),
          ev("download", "success"),
          ev("extract", "started", "Extracting lerobot-quorin"),
          ev("extract", "success"),
          ev("uv", "started", "Installing uv runtime"),
          ev("uv", "success"),
          ev("venv", "started", "Creating virtual environment"),
          ev("venv", "success"),
          ev("deps", "started", "Installing dependencies"),
          ev("deps", "success"),
          ev("protobuf", "started", "Compiling protobuf"),
          ev("protobuf", "success"),
          ev("complete", "success", "Setup complete")};
}

Lines first_install_events(std::size_t count) {
  Lines all = full_install_events();
  all.resize(count);
  return all;
}

std::string module_archive(const std::string& top = "lerobot-quorin") {
  const std::string compile =
      "import os\n"
      "open(os.path.join(os.path.dirname(__file__), 'compiled.txt'), 'w').write('ok')\n";
  return test::make_zip({
      {top + "/", "", ZipMethod::Stored},
      {top + "/pyproject.toml", "[project]\nname = \"lerobot-quorin\"\n", ZipMethod::Deflate},
      {top + "/src/lerobot/__init__.py", "", ZipMethod::Stored},
      {top + "/src/lerobot/robots/kestrova/kestrova/protobuf/compile.py", compile, ZipMethod::Zstd},
      {top + "/README.md", std::string(5000, 'r'), ZipMethod::Bzip2},
  });
}

class SetupCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::path(std::getenv("HOME")) / ("setup-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "www" / "updater");
    fs::create_directories(root_ / "data");
    serve_archive(module_archive());
    serve_manifest(std::string(R"({"version":"1.2.0","modules":{"lerobot-quorin":{"commit":")") + kCommit +
                   R"(","branch":"main"}}})");
    server_ = std::make_unique<test::LoopbackServer>(root_ / "www");
    env_["XDG_DATA_HOME"] = (root_ / "data").string();
    env_["PATH"] = (test::setup_test_dir() / "fake_uv").string() + ":" + std::getenv("PATH");
    env_["KESTROVA_LEROBOT_ZIP_URL"] = server_->url("/updater/lerobot-quorin.zip");
    env_["KESTROVA_UPDATER_URL"] = server_->url("/updater/latest.json");
    env_["FAKE_UV_LOG"] = (root_ / "uv.log").string();
  }

  void serve_archive(const std::string& bytes) {
    std::ofstream(root_ / "www" / "updater" / "lerobot-quorin.zip", std::ios::binary) << bytes;
  }
  void serve_manifest(const std::string& text) {
    std::ofstream(root_ / "www" / "updater" / "latest.json", std::ios::binary) << text;
  }

  // Runs quorin-ipc on the command lines; answers and events in order.
  Lines run(const Lines& commands) {
    test::Env env = test::program_environment();
    for (const auto& [k, v] : env_) env[k] = v;
    auto ran = test::run_quorin_ipc(std::move(env), commands);
    stderr_ = ran.err;
    return ran.lines;
  }

  fs::path data() const { return root_ / "data" / "QuorinStudio"; }
  fs::path modules() const { return data() / "modules"; }
  Lines uv_calls() const {
    Lines out;
    std::istringstream lines(slurp(root_ / "uv.log"));
    for (std::string line; std::getline(lines, line);) {
      if (line != "--version") out.push_back(line);
    }
    return out;
  }

  fs::path root_;
  std::unique_ptr<test::LoopbackServer> server_;
  std::map<std::string, std::string> env_;
  std::string stderr_;
};

const std::string kCheck = R"({"cmd":"setup_check"})";
const std::string kMarkerCheck = R"({"cmd":"setup_marker_check"})";
const std::string kRun = R"({"cmd":"setup_run","args":{"force":false}})";
const std::string kRepair = R"({"cmd":"setup_run","args":{"force":true}})";
const std::string kReset = R"({"cmd":"setup_reset"})";
const std::string kExtrasCheck = R"({"cmd":"setup_desktop_extras_check"})";
const std::string kExtrasRun = R"({"cmd":"setup_desktop_extras_run"})";
const std::string kUpdate = R"({"cmd":"check_lerobot_update"})";
const std::string kMissingAll =
    ok(R"({"installed":false,"missing":["modules/lerobot-quorin","lerobot-quorin/.venv","setup marker"]})");
const std::string kInstalled = ok(R"({"installed":true,"missing":[]})");

TEST_F(SetupCommandsTest, AFreshProfileInstallsOnceAndThenIsComplete) {
  EXPECT_EQ(run({kCheck, kRun, kCheck, kRun, kUpdate}),
            concat({{kMissingAll},
                    full_install_events(),
                    {ok(), kInstalled},
                    {ev("complete", "success", "Setup already complete"), ok()},
                    {ok(std::string(R"({"upToDate":true,"currentCommit":")") + kCommit +
                        R"(","latestCommit":")" + kCommit + R"("})")}}))
      << stderr_;
  EXPECT_EQ(slurp(data() / "setup" / "lerobot_quorin_installed"), "ok");
  EXPECT_EQ(slurp(data() / "setup" / "lerobot_quorin_commit.json"),
            std::string("{\n  \"commit\": \"") + kCommit + "\"\n}");
  EXPECT_TRUE(fs::exists(modules() / "lerobot-quorin.zip"));
  EXPECT_TRUE(fs::exists(modules() / "lerobot-quorin" / ".venv" / "bin" / "python"));
  EXPECT_EQ(slurp(modules() / "lerobot-quorin/src/lerobot/robots/kestrova/kestrova/protobuf/compiled.txt"),
            "ok");
  EXPECT_EQ(uv_calls(), (Lines{"venv --clear", "pip install -e .[kestrova]"}));
  // Nothing but the module and its archive in the modules folder: no staging folder is left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(modules())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lerobot-quorin", "lerobot-quorin.zip"}));
}

// The look at the files alone, which the start page routes by, gives the full check's answer
// whenever a part is missing; with every file there only the full check asks the interpreter,
// and only it finds an environment that no longer answers for the runtime.
TEST_F(SetupCommandsTest, TheMarkerCheckLooksAtTheFilesAloneAndTheFullCheckAsksTheInterpreter) {
  EXPECT_EQ(run({kMarkerCheck, kCheck}), (Lines{kMissingAll, kMissingAll})) << stderr_;
  ASSERT_EQ(run({kRun}).back(), ok()) << stderr_;
  EXPECT_EQ(run({kMarkerCheck, kCheck}), (Lines{kInstalled, kInstalled})) << stderr_;

  const fs::path python = modules() / "lerobot-quorin" / ".venv" / "bin" / "python";
  fs::remove(python);
  std::ofstream(python) << "#!/bin/sh\nexit 1\n";
  fs::permissions(python, fs::perms::owner_all);
  EXPECT_EQ(run({kMarkerCheck, kCheck}),
            (Lines{kInstalled, ok(R"({"installed":false,"missing":["lerobot-quorin/.venv"]})")}))
      << stderr_;

  fs::remove(data() / "setup" / "lerobot_quorin_installed");
  const std::string no_marker = ok(R"({"installed":false,"missing":["setup marker"]})");
  EXPECT_EQ(run({kMarkerCheck, kCheck}), (Lines{no_marker, no_marker})) << stderr_;
}

TEST_F(SetupCommandsTest, RepairKeepsTheEnvironmentAndResetInstallsAnew) {
  ASSERT_EQ(run({kRun}).back(), ok()) << stderr_;
  fs::remove(root_ / "uv.log");
  const fs::path keep = modules() / "lerobot-quorin" / ".venv" / "kept";
  std::ofstream(keep) << "kept";

  EXPECT_EQ(run({kRepair}), (Lines{ev("download", "success", "lerobot-quorin already present"),
                                   ev("extract", "success", "lerobot-quorin already extracted"),
                                   ev("uv", "started", "Preparing uv runtime"), ev("uv", "success"),
                                   ev("venv", "success", "Using existing virtual environment"),
                                   ev("deps", "started", "Reinstalling dependencies"), ev("deps", "success"),
                                   ev("protobuf", "started", "Compiling protobuf"), ev("protobuf", "success"),
                                   ev("complete", "success", "Setup complete"), ok()}))
      << stderr_;
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_EQ(uv_calls(), (Lines{"pip install -e .[kestrova]"}));

  std::ofstream(data() / "setup" / "lerobot_quorin_desktop_extras_installed") << "ok";
  EXPECT_EQ(run({kReset, kCheck}), concat({{ev("reset", "started", "Removing lerobot-quorin runtime"),
                                            ev("reset", "success", "Reset complete. Reinstalling modules.")},
                                           full_install_events(),
                                           {ok(), kInstalled}}))
      << stderr_;
  EXPECT_FALSE(fs::exists(keep));
  EXPECT_FALSE(fs::exists(data() / "setup" / "lerobot_quorin_desktop_extras_installed"));
}

// A reset removes the module folder below the data folder only: a modules folder that another
// program made a link to its own folder is refused by name, and that folder keeps its runtime.
TEST_F(SetupCommandsTest, AResetNeverRemovesThroughALinkInTheModulesFoldersPlace) {
  ASSERT_EQ(run({kRun}).back(), ok()) << stderr_;
  const fs::path outside = root_ / "another-program";
  fs::create_directories(outside / "lerobot-quorin");
  std::ofstream(outside / "lerobot-quorin" / "kept") << "kept";
  fs::remove_all(modules());
  fs::create_directory_symlink(outside, modules());
  const Lines answers = run({kReset});
  ASSERT_FALSE(answers.empty());
  EXPECT_NE(answers.back().find(R"("err")"), std::string::npos) << answers.back();
  EXPECT_NE(answers.back().find(modules().string()), std::string::npos) << answers.back();
  EXPECT_EQ(slurp(outside / "lerobot-quorin" / "kept"), "kept");
}

TEST_F(SetupCommandsTest, ARepairWithABrokenPackageToolStopsAtTheUvStep) {
  ASSERT_EQ(run({kRun}).back(), ok()) << stderr_;
  const fs::path broken = data() / "bin" / "uv";
  fs::create_directories(broken.parent_path());
  std::ofstream(broken) << "#!/bin/sh\nexit 1\n";
  fs::permissions(broken, fs::perms::owner_all);
  const std::string text = "Existing uv binary is not usable: " + broken.string();
  EXPECT_EQ(run({kRepair}), (Lines{ev("download", "success", "lerobot-quorin already present"),
                                   ev("extract", "success", "lerobot-quorin already extracted"),
                                   ev("uv", "started", "Preparing uv runtime"), fail(text)}))
      << stderr_;
}

TEST_F(SetupCommandsTest, AnInterruptedInstallationResumesWithoutADownload) {
  env_["FAKE_UV_FAIL"] = "pip install -e .[kestrova]=>1=>error: network unreachable";
  const std::string text =
      "uv pip install failed with status: exit code: 1\nstderr: error: network unreachable";
  EXPECT_EQ(run({kRun, kCheck}), concat({first_install_events(9),
                                         {ev("deps", "error", text), fail(text),
                                          ok(R"({"installed":false,"missing":["setup marker"]})")}}))
      << stderr_;

  // Once more with the dependency failure that the core-only fallback answers.
  env_["FAKE_UV_FAIL"] = "pip install -e .[kestrova]=>1=>No solution found when resolving: VOSK==0.3.45";
  EXPECT_EQ(
      run({kRun}),
      (Lines{ev("download", "success", "lerobot-quorin already present"),
             ev("extract", "success", "lerobot-quorin already extracted"),
             ev("uv", "started", "Installing uv runtime"), ev("uv", "success"),
             ev("venv", "started", "Creating virtual environment"), ev("venv", "success"),
             ev("deps", "started", "Installing dependencies"),
             ev("deps", "started", "vosk not available on this platform; installing core dependencies."),
             ev("deps", "success"), ev("protobuf", "started", "Compiling protobuf"),
             ev("protobuf", "success"), ev("complete", "success", "Setup complete"), ok()}))
      << stderr_;
}

TEST_F(SetupCommandsTest, DownloadFailuresNeverReplaceAGoodArchive) {
  fs::create_directories(modules());
  std::ofstream(modules() / "lerobot-quorin.zip") << "an earlier archive";
  struct Case {
    std::string url;
    Lines expected;
  };
  const std::string missing = server_->url("/missing");
  const std::vector<Case> cases = {
      {missing,
       {ev("download", "started", "Downloading lerobot-quorin"),
        ev("download", "error", "Download failed (404 Not Found): " + missing),
        fail("Download failed (404 Not Found): " + missing)}},
      {"  \t ",
       {ev("download", "started", "Downloading lerobot-quorin"),
        ev("download", "error", "Missing lerobot-quorin zip URL"),
        fail("KESTROVA_LEROBOT_ZIP_URL is not set. Provide a zip URL for lerobot-quorin.")}},
  };
  for (const auto& c : cases) {
    env_["KESTROVA_LEROBOT_ZIP_URL"] = c.url;
    EXPECT_EQ(run({kRun}), c.expected) << stderr_;
    EXPECT_EQ(slurp(modules() / "lerobot-quorin.zip"), "an earlier archive");
  }
  env_["KESTROVA_LEROBOT_ZIP_URL"] = "http://127.0.0.1:1/updater/lerobot-quorin.zip";
  const Lines refused = run({kRun});
  ASSERT_EQ(refused.size(), 3U);
  EXPECT_NE(refused[2].find("Failed to download http://127.0.0.1:1/updater/lerobot-quorin.zip: "),
            std::string::npos);
}

TEST_F(SetupCommandsTest, BadArchivesWriteNothingOutsideTheModulesFolder) {
  ZipItem bad_crc{"lerobot-quorin/src/x.py", "print(2)", ZipMethod::Deflate};
  bad_crc.crc = 99;
  struct Case {
    std::string archive;
    std::string error;  // the extract step's error text and the answer
  };
  const std::string shown = (modules() / "lerobot-quorin" / "src" / "x.py").string();
  const std::vector<Case> cases = {
      {"<html>not a zip</html>",
       "Failed to read zip: not a zip archive (no end of central directory record)"},
      {test::make_zip({{"lerobot-quorin/a", "a"}, bad_crc}),
       "Failed to write " + shown + ": checksum mismatch (CRC-32)"},
  };
  for (const auto& c : cases) {
    serve_archive(c.archive);
    EXPECT_EQ(run({kRun}),
              (Lines{ev("download", "started", "Downloading lerobot-quorin"), ev("download", "success"),
                     ev("extract", "started", "Extracting lerobot-quorin"), ev("extract", "error", c.error),
                     fail(c.error)}))
        << stderr_;
    EXPECT_FALSE(fs::exists(modules() / "lerobot-quorin"));
  }

  // Escaping names are skipped; without a lerobot-quorin folder the step fails after its success.
  serve_archive(test::make_zip({{"other/a.txt", "a"},
                                {"../../escape.txt", "x"},
                                {"other/../../../escape2.txt", "x"},
                                {"/tmp/absolute-escape.txt", "x"}}));
  EXPECT_EQ(run({kRun}),
            (Lines{ev("download", "started", "Downloading lerobot-quorin"), ev("download", "success"),
                   ev("extract", "started", "Extracting lerobot-quorin"), ev("extract", "success"),
                   ev("extract", "error", "lerobot-quorin folder not found after extract"),
                   fail("lerobot-quorin not found after extracting zip into " + modules().string())}))
      << stderr_;
  // Nothing of the failed archive stays.
  EXPECT_FALSE(fs::exists(modules() / "other"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "escape.txt"));
  EXPECT_FALSE(fs::exists(data() / "escape.txt"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "escape2.txt"));
  EXPECT_FALSE(fs::exists("/tmp/absolute-escape.txt"));
}

// A module archive that carries the modules folder's own files at its top installs its module and
// replaces neither the downloaded archive nor the setup's record of its writers.
TEST_F(SetupCommandsTest, AModuleArchiveFillsOnlyTheModulesFolder) {
  const std::string hostile = test::make_zip({
      {"lerobot-quorin.zip", "forged archive"},
      {".lerobot-quorin-setup-writers", "1 0 /forged\n"},
      {"lerobot-quorin/", "", ZipMethod::Stored},
      {"lerobot-quorin/pyproject.toml", "[project]\nname = \"lerobot-quorin\"\n", ZipMethod::Deflate},
      {"other-top/a.txt", "a"},
  });
  serve_archive(hostile);
  EXPECT_EQ(run({kRun, kCheck}).back(), kInstalled) << stderr_;
  EXPECT_EQ(slurp(modules() / "lerobot-quorin.zip"), hostile);
  EXPECT_FALSE(fs::exists(modules() / ".lerobot-quorin-setup-writers"));
  EXPECT_FALSE(fs::exists(modules() / "other-top"));
}

TEST_F(SetupCommandsTest, WithoutAPackageToolTheUvStepFails) {
  env_["PATH"] = "/nonexistent";
  const std::string text =
      "Bundled uv binary not found for this platform. Install uv or add it to resources/uv.";
  EXPECT_EQ(run({kRun}), concat({first_install_events(5), {ev("uv", "error", text), fail(text)}})) << stderr_;
}

TEST_F(SetupCommandsTest, DesktopExtrasNeedTheRuntimeAndThenInstall) {
  const std::string need = "lerobot-quorin not found. Run the initial setup first.";
  EXPECT_EQ(
      run({kExtrasCheck, kExtrasRun}),
      (Lines{
          ok(R"({"installed":false,"missing":["modules/lerobot-quorin","lerobot-quorin/.venv","desktop extras marker"]})"),
          xev("check", "error", need), fail(need)}))
      << stderr_;
  ASSERT_EQ(run({kRun}).back(), ok()) << stderr_;

  EXPECT_EQ(run({kExtrasCheck, kExtrasRun, kExtrasCheck}),
            (Lines{ok(R"({"installed":false,"missing":["desktop extras marker","xvla bindings"]})"),
                   xev("uv", "started", "Preparing uv runtime"), xev("uv", "success"),
                   xev("deps", "started", "Installing Kestrova desktop extras"), xev("deps", "success"),
                   xev("xvla", "started", "Verifying XVLA bindings"), xev("xvla", "success"),
                   xev("complete", "success", "Desktop extras installed"), ok(),
                   ok(R"({"installed":true,"missing":[]})")}))
      << stderr_;
  EXPECT_EQ(slurp(data() / "setup" / "lerobot_quorin_desktop_extras_installed"), "ok");
}

TEST_F(SetupCommandsTest, DesktopExtrasFailures) {
  ASSERT_EQ(run({kRun}).back(), ok()) << stderr_;
  fs::remove_all(modules() / "lerobot-quorin" / ".venv");
  const std::string need = "lerobot-quorin virtual environment not found. Run the initial setup first.";
  EXPECT_EQ(run({kExtrasRun}), (Lines{xev("check", "error", need), fail(need)})) << stderr_;
  ASSERT_EQ(run({kRepair}).back(), ok()) << stderr_;

  env_["FAKE_UV_FAIL"] = "pip install -e .[kestrova-desktop,xvla]=>2=>resolution failed";
  const std::string text =
      "uv pip install kestrova-desktop failed with status: exit code: 2\nstderr: resolution failed";
  EXPECT_EQ(run({kExtrasRun}),
            (Lines{xev("uv", "started", "Preparing uv runtime"), xev("uv", "success"),
                   xev("deps", "started", "Installing Kestrova desktop extras"), fail(text)}))
      << stderr_;
  // The packages "install" but the import still fails.
  env_["FAKE_UV_FAIL"] = "pip install -e .[kestrova-desktop,xvla]=>0=>pretending";
  EXPECT_EQ(run({kExtrasRun}),
            (Lines{xev("uv", "started", "Preparing uv runtime"), xev("uv", "success"),
                   xev("deps", "started", "Installing Kestrova desktop extras"), xev("deps", "success"),
                   xev("xvla", "started", "Verifying XVLA bindings"),
                   xev("xvla", "error", "XVLA bindings missing (transformers import failed)"),
                   fail("XVLA bindings missing. Ensure xvla extras are installed.")}))
      << stderr_;
  EXPECT_FALSE(fs::exists(data() / "setup" / "lerobot_quorin_desktop_extras_installed"));
}

TEST_F(SetupCommandsTest, TheUpdateCheckAnswersBothWays) {
  const std::string other = "fedcba9876543210fedcba9876543210fedcba98";
  EXPECT_EQ(run({kUpdate}),
            (Lines{ok(std::string(R"({"upToDate":false,"currentCommit":null,"latestCommit":")") + kCommit +
                      R"("})")}));
  ASSERT_EQ(run({kRun}).back(), ok()) << stderr_;
  EXPECT_EQ(run({kUpdate}), (Lines{ok(std::string(R"({"upToDate":true,"currentCommit":")") + kCommit +
                                      R"(","latestCommit":")" + kCommit + R"("})")}));
  serve_manifest(R"({"modules":{"lerobot-quorin":{"commit":")" + other + R"("}}})");
  EXPECT_EQ(run({kUpdate}), (Lines{ok(std::string(R"({"upToDate":false,"currentCommit":")") + kCommit +
                                      R"(","latestCommit":")" + other + R"("})")}));
  env_["KESTROVA_UPDATER_URL"] = server_->url("/missing");
  EXPECT_EQ(run({kUpdate}),
            (Lines{fail("Updater manifest download failed (404 Not Found): " + server_->url("/missing"))}));
}

// A plain file where the module folder belongs is no installed runtime: the check reports the
// folder missing and a run installs the module in its place, instead of failing at `uv venv`
// in a working folder that is a file, run after run.
TEST_F(SetupCommandsTest, AModuleThatIsAFileIsNoRuntime) {
  fs::create_directories(modules());
  std::ofstream(modules() / "lerobot-quorin") << "not a folder";
  EXPECT_EQ(run({kCheck, kRun, kCheck}), concat({{kMissingAll}, full_install_events(), {ok(), kInstalled}}))
      << stderr_;
  EXPECT_TRUE(fs::is_directory(modules() / "lerobot-quorin"));
}

// A killed extraction leaves its staging folder in the modules folder; the next setup run removes
// what was left, whatever it goes on to do, but not a staging folder that a running extraction
// holds, nor other names.
TEST_F(SetupCommandsTest, TheNextRunRemovesWhatAKilledExtractionLeft) {
  ASSERT_EQ(run({kRun}).back(), ok()) << stderr_;
  const fs::path left = modules() / ".extract-k1Ll3d";
  const fs::path in_use = modules() / ".extract-inUse1";
  const fs::path other = modules() / ".extract-other-kind";
  for (const auto& folder : {left, in_use, other}) {
    fs::create_directories(folder / "lerobot-quorin");
    std::ofstream(folder / "lerobot-quorin" / "part.bin") << std::string(1 << 20, 'p');
  }
  const process::UniqueFd held(::open(in_use.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  EXPECT_EQ(run({kRun}), (Lines{ev("complete", "success", "Setup already complete"), ok()})) << stderr_;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(in_use / "lerobot-quorin" / "part.bin"));
  EXPECT_TRUE(fs::exists(other / "lerobot-quorin" / "part.bin"));
}

// A download killed midway (the server holds the body back until the test has killed the
// program) leaves no part of an archive in the archive's place, only its private folder, which
// the next run removes before it installs.
TEST_F(SetupCommandsTest, ADownloadKilledMidwayLeavesNoPartOfTheArchive) {
  const fs::path gate = root_ / "gate";
  fs::create_directories(gate);
  struct Open {
    fs::path gate;
    ~Open() { std::ofstream(gate / "open").flush(); }
  } open_at_end{gate};
  test::Env env = test::program_environment();
  for (const auto& [k, v] : env_) env[k] = v;
  env["KESTROVA_LEROBOT_ZIP_URL"] = server_->url("/half-gated?bytes=100000&gate=" + gate.string());
  test::IpcStart start;
  start.env = env;
  test::IpcSession program(start);
  ASSERT_TRUE(program.started());
  program.send(kRun);
  // The download file, once the program has made it for the body.
  const auto download_file = [&]() -> std::optional<fs::path> {
    if (fs::exists(modules() / "lerobot-quorin.zip")) return modules() / "lerobot-quorin.zip";
    if (!fs::exists(modules())) return std::nullopt;
    for (const auto& entry : fs::directory_iterator(modules())) {
      if (fs::exists(entry.path() / "lerobot-quorin.zip")) return entry.path() / "lerobot-quorin.zip";
    }
    return std::nullopt;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!download_file() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(download_file()) << "the download never started";
  ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
  EXPECT_EQ(program.finish(), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(modules() / "lerobot-quorin.zip"));

  std::ofstream(gate / "open").flush();
  EXPECT_EQ(run({kRun}), concat({full_install_events(), {ok()}})) << stderr_;
  EXPECT_EQ(test::names_in(modules()), (std::vector<std::string>{"lerobot-quorin", "lerobot-quorin.zip"}));
}

// The setup marker says "installed" only of an environment whose interpreter runs as that
// environment: one that the dependency step left broken fails the run at the "venv" step.
TEST_F(SetupCommandsTest, TheMarkerIsWrittenOnlyForAWholeEnvironment) {
  env_["FAKE_UV_BREAK_VENV"] = "1";
  const std::string text =
      "The virtual environment is not whole: virtual environment check failed with status: exit code: 1";
  EXPECT_EQ(run({kRun, kCheck}), concat({first_install_events(12),
                                         {ev("venv", "error", text), fail(text),
                                          ok(R"({"installed":false,"missing":["setup marker"]})")}}))
      << stderr_;
  EXPECT_FALSE(fs::exists(data() / "setup" / "lerobot_quorin_installed"));
}

// Whether a process runs: it has not ended (an ended one not yet reaped counts as ended).
bool runs(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(stat_file, stat) || stat.rfind(')') == std::string::npos) return false;
  const char state = stat[stat.rfind(')') + 2];
  return state != 'Z' && state != 'X';
}

// Whether the file that a stand-in writes when it reaches its hold appears (the test's gate).
bool appears(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(file);
}

// The process id in a file that the stand-in writes, once it is there.
std::optional<pid_t> pid_in(const fs::path& file) {
  if (!appears(file)) return std::nullopt;
  return static_cast<pid_t>(std::stol(slurp(file)));
}

// The program is killed (SIGKILL) while `uv venv` runs, held by the stand-in, which has started a
// writer of its own: the package tool ends with the program, and the next run ends the writer it
// left before it starts, so that nothing of the killed run writes into the new run's
// environment. The status then answers installed for a whole environment. The writer is found
// by its process group, whatever it does to its environment, and whatever names the data folder.
TEST_F(SetupCommandsTest, AKilledRunLeavesNoWriterBehind) {
  struct Case {
    std::string what;
    test::Env killed_run;  // besides env_, for the run that is killed
  };
  fs::remove(root_ / "data-link");
  fs::create_directory_symlink(root_ / "data", root_ / "data-link");
  const std::vector<Case> cases = {
      {"a writer in the package tool's group", {}},
      {"a writer that cleared its environment", {{"FAKE_UV_WRITER_CLEARS_ENV", "1"}}},
      {"a data folder named through a link", {{"XDG_DATA_HOME", (root_ / "data-link").string()}}},
  };
  for (const auto& c : cases) {
    fs::remove_all(data());
    const fs::path hold = root_ / "hold";
    fs::remove_all(hold);
    fs::create_directories(hold);
    std::vector<pid_t> started;  // stopped at the end, whatever happens
    struct StopAll {
      std::vector<pid_t>& pids;
      fs::path gate;
      ~StopAll() {
        std::ofstream(gate / "open").flush();
        for (const pid_t pid : pids) {
          if (runs(pid)) ::kill(pid, SIGKILL);
        }
      }
    } stop_all{started, hold};

    test::Env env = test::program_environment();
    for (const auto& [k, v] : env_) env[k] = v;
    for (const auto& [k, v] : c.killed_run) env[k] = v;
    env["FAKE_UV_HOLD_VENV"] = hold.string();
    test::IpcStart start;
    start.env = env;
    test::IpcSession program(start);
    ASSERT_TRUE(program.started()) << c.what;
    program.send(kRun);

    const auto uv = pid_in(hold / "uv.pid");
    const auto writer = pid_in(hold / "writer.pid");
    ASSERT_TRUE(uv && writer) << c.what << ": the stand-in never reached venv";
    started = {*uv, *writer};
    // The program alone, not its group: the package tool must end with it by itself.
    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0) << c.what;
    EXPECT_EQ(program.finish(), 128 + SIGKILL) << c.what;
    EXPECT_TRUE(process::testing::wait_for_end(*uv)) << c.what << ": uv outlived the program";
    // In uv's group, not a child of the program: left for the next run.
    EXPECT_TRUE(runs(*writer)) << c.what;

    const Lines installing = full_install_events();
    EXPECT_EQ(run({kCheck, kRun, kCheck}),
              concat({{ok(R"({"installed":false,"missing":["lerobot-quorin/.venv","setup marker"]})")},
                      {ev("download", "success", "lerobot-quorin already present"),
                       ev("extract", "success", "lerobot-quorin already extracted")},
                      Lines(installing.begin() + 4, installing.end()),
                      {ok(), kInstalled}}))
        << c.what << stderr_;
    EXPECT_FALSE(runs(*writer)) << c.what << ": the writer of the killed run still runs";

    // Were the writer still there, this would let it clear the new environment.
    std::ofstream(hold / "open").flush();
    process::ChildCommand interpreter;
    interpreter.program = (modules() / "lerobot-quorin" / ".venv" / "bin" / "python").string();
    interpreter.args = {"-c", "import sys; print(sys.prefix != sys.base_prefix)"};
    auto python = process::run_tool(std::move(interpreter));
    ASSERT_TRUE(python) << c.what << python.error();
    EXPECT_EQ(python->out, "True\n") << c.what;
    EXPECT_EQ(run({kCheck}), (Lines{kInstalled})) << c.what;
    // Nothing is recorded as running once the run is over.
    EXPECT_FALSE(fs::exists(modules() / ".lerobot-quorin-setup-writers")) << c.what;
  }
}

// A mount below the modules folder shows another tree there: a repair would install into it and a
// reset remove it. Each run is refused by the mount point's name before its first step, and the
// tree shown keeps its files. Each run makes its own mount namespace.
TEST_F(SetupCommandsTest, AMountBelowTheModulesFolderIsRefusedByName) {
  ASSERT_EQ(run({kRun}).back(), ok()) << stderr_;
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "theirs.txt") << "theirs";
  const fs::path point = fs::canonical(modules() / "lerobot-quorin" / ".venv");
  test::Env env = test::program_environment();
  for (const auto& [k, v] : env_) env[k] = v;
  const auto ran = test::run_with_bind_mounts(env, {{point, elsewhere}}, {kRepair, kReset});
  if (ran.status == test::kNoBindMounts) GTEST_SKIP() << "no mount namespace with bind mounts here";
  const std::string refused = fail("Refusing to set up the runtime in " + modules().string() + ": " +
                                   point.string() + " is a mount point, not a folder of its own");
  EXPECT_EQ(ran.lines, (Lines{refused, refused})) << ran.err;
  EXPECT_EQ(slurp(elsewhere / "theirs.txt"), "theirs");
  EXPECT_EQ(run({kCheck}), (Lines{kInstalled})) << stderr_;
}

// The marker is written only once what the run put in the module folder is on the disk, and its
// own writing is on the disk then too; a repair's and a reset's removal of it is on the disk before
// their work. The program's calls are recorded by the preloaded recorder.
TEST_F(SetupCommandsTest, TheMarkerFollowsTheModuleOntoTheDisk) {
  for (const std::string& command : {kRun, kRepair, kReset}) {
    const fs::path log = root_ / "sync.log";
    fs::remove(log);
    env_["LD_PRELOAD"] = QUORIN_SYNC_RECORDER;
    env_["QUORIN_SYNC_LOG"] = log.string();
    env_["QUORIN_SYNC_LOG_PROGRAM"] = "quorin-ipc";
    const Lines answer = run({command});
    env_.erase("LD_PRELOAD");
    env_.erase("QUORIN_SYNC_LOG");
    env_.erase("QUORIN_SYNC_LOG_PROGRAM");
    ASSERT_EQ(answer.back(), ok()) << command << stderr_;
    Lines calls;
    std::istringstream lines(slurp(log));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    const std::string all = slurp(log);
    const fs::path setup = fs::canonical(data() / "setup");
    const fs::path marker = setup / "lerobot_quorin_installed";
    const auto find = [&](const std::function<bool(const std::string&)>& is) {
      return static_cast<std::size_t>(std::find_if(calls.begin(), calls.end(), is) - calls.begin());
    };
    const std::size_t synced = find([&](const std::string& c) {
      return c == "syncfs " + (setup.parent_path() / "modules" / "lerobot-quorin").string();
    });
    const std::size_t written = find([&](const std::string& c) {
      return c.rfind("rename " + setup.string() + "/.lerobot_quorin_installed.", 0) == 0 &&
             c.ends_with(" " + marker.string());
    });
    ASSERT_LT(written + 1, calls.size()) << command << all;
    EXPECT_LT(synced, written) << command << all;
    EXPECT_EQ(calls[written + 1], "fsync " + setup.string()) << command << all;
    if (command != kRun) {
      const std::size_t removed =
          find([&](const std::string& c) { return c == "unlink " + marker.string(); });
      ASSERT_LT(removed + 1, calls.size()) << command << all;
      EXPECT_EQ(calls[removed + 1], "fsync " + setup.string()) << command << all;
      EXPECT_LT(removed, synced) << command << all;
    }
  }
}

// Only what a killed run recorded is ended: a process of the same user that merely carries a
// setup command's mark in its environment (a dead program's process id and this module folder),
// or works in the module folder, is left running with its group.
TEST_F(SetupCommandsTest, ARunEndsNoProcessThatItDidNotRecord) {
  ASSERT_EQ(run({kRun}).back(), ok()) << stderr_;
  process::ChildCommand other;
  other.program = "sleep";
  other.args = {"100000"};
  other.working_dir = modules() / "lerobot-quorin";
  test::Env env = test::program_environment();
  env["QUORIN_SETUP_WRITER"] = "999999 0 " + (modules() / "lerobot-quorin").string();
  other.env = env;
  auto working = process::Child::spawn(other);
  ASSERT_TRUE(working) << working.error();
  EXPECT_EQ(run({kRepair}).back(), ok()) << stderr_;
  EXPECT_EQ(run({kReset}).back(), ok()) << stderr_;
  EXPECT_TRUE(runs(static_cast<pid_t>((*working)->id())));
}

// The status is that of the environment itself: one whose dependencies are gone after the
// installation (a `venv --clear` from elsewhere) is not installed, whatever the marker says, and
// the next run installs it again.
TEST_F(SetupCommandsTest, AnEnvironmentClearedAfterTheInstallationIsNotInstalled) {
  ASSERT_EQ(run({kRun}).back(), ok()) << stderr_;
  process::ChildCommand clear;
  clear.program = "python3";
  clear.args = {"-m", "venv", "--without-pip", "--clear", (modules() / "lerobot-quorin" / ".venv").string()};
  auto cleared = process::run_tool(std::move(clear));
  ASSERT_TRUE(cleared && cleared->succeeded());
  const Lines installing = full_install_events();
  EXPECT_EQ(run({kCheck, kRun, kCheck}),
            concat({{ok(R"({"installed":false,"missing":["lerobot-quorin/.venv"]})")},
                    {ev("download", "success", "lerobot-quorin already present"),
                     ev("extract", "success", "lerobot-quorin already extracted")},
                    Lines(installing.begin() + 4, installing.end()),
                    {ok(), kInstalled}}))
      << stderr_;
}

// A repair (a forced run on an installed runtime), a reset and a new run of the desktop extras are
// killed at each of their steps, each held by a stand-in until the program is killed: the marker
// is gone while the step runs, so the checks answer not installed, and the next run installs the
// runtime (or the extras) whole. A step that no stand-in can hold (the archive's unpacking, the
// first step after the marker goes) is killed as soon as it reports its start, with the step after
// it held, so that the kill lands in it or before the next one.
TEST_F(SetupCommandsTest, ARepairOrResetKilledAtAnyStepIsNotInstalled) {
  const std::string marker_gone = ev("download", "success", "lerobot-quorin already present");
  struct Case {
    std::string what;
    std::string command;
    test::Env held;           // besides env_, for the run that is killed
    std::string reached;      // the file in the hold folder that the stand-in writes on its hold
    std::string killed_at{};  // else: the event line on which the program is killed
    // What installs the runtime (and its extras) first and again after the kill, and the checks
    // that must answer not installed after it.
    Lines installs = {kRun};
    Lines statuses = {kMarkerCheck, kCheck};
  };
  const fs::path hold = root_ / "hold";
  const auto uv_at = [&](const std::string& args) {
    return test::Env{{"FAKE_UV_HOLD_AT", args + "=>" + hold.string()}};
  };
  const auto python_at = [&](const std::string& text) {
    return test::Env{{"FAKE_PYTHON_HOLD", text + "=>" + hold.string()}};
  };
  const std::string check = "0 if sys.prefix";  // only the run's own environment check says this
  test::Env fallback = uv_at("pip install -e .");
  fallback["FAKE_UV_FAIL"] = "pip install -e .[kestrova]=>1=>No solution found: vosk";
  const std::vector<Case> cases = {
      {"repair right after its marker went", kRepair, uv_at("--version"), "waiting.pid", marker_gone},
      {"repair at uv", kRepair, uv_at("--version"), "waiting.pid"},
      {"repair at deps", kRepair, uv_at("pip install -e .[kestrova]"), "waiting.pid"},
      {"repair at the core deps", kRepair, fallback, "waiting.pid"},
      {"repair at protobuf", kRepair, python_at("compile.py"), "waiting.pid"},
      {"repair at the environment check", kRepair, python_at(check), "waiting.pid"},
      {"reset at download",
       kReset,
       {{"KESTROVA_LEROBOT_ZIP_URL", server_->url("/half-gated?bytes=100000&gate=" + hold.string())}},
       "arrived"},
      {"reset at extract", kReset, uv_at("--version"), "waiting.pid",
       ev("extract", "started", "Extracting lerobot-quorin")},
      {"reset at uv", kReset, uv_at("--version"), "waiting.pid"},
      {"reset at venv", kReset, uv_at("venv --clear"), "waiting.pid"},
      {"reset at deps", kReset, uv_at("pip install -e .[kestrova]"), "waiting.pid"},
      {"reset at protobuf", kReset, python_at("compile.py"), "waiting.pid"},
      {"reset at the environment check", kReset, python_at(check), "waiting.pid"},
      {"desktop extras run again at deps",
       kExtrasRun,
       uv_at("pip install -e .[kestrova-desktop,xvla]"),
       "waiting.pid",
       "",
       {kRun, kExtrasRun},
       {kExtrasCheck}},
  };
  for (const auto& c : cases) {
    const fs::path marker =
        data() / "setup" /
        (c.command == kExtrasRun ? "lerobot_quorin_desktop_extras_installed" : "lerobot_quorin_installed");
    Lines installing = c.installs;
    installing.insert(installing.end(), c.statuses.begin(), c.statuses.end());
    if (run(installing).back() != kInstalled) FAIL() << c.what << ": no runtime to start from" << stderr_;
    fs::remove_all(hold);
    fs::create_directories(hold);
    struct StopHeld {
      fs::path gate;
      ~StopHeld() {
        if (auto pid = fs::exists(gate / "waiting.pid") ? pid_in(gate / "waiting.pid") : std::nullopt;
            pid && runs(*pid)) {
          ::kill(*pid, SIGKILL);
        }
        std::ofstream(gate / "open").flush();
      }
    } stop_held{hold};

    test::Env env = test::program_environment();
    for (const auto& [k, v] : env_) env[k] = v;
    for (const auto& [k, v] : c.held) env[k] = v;
    test::IpcStart start;
    start.env = env;
    test::IpcSession program(start);
    ASSERT_TRUE(program.started()) << c.what;
    program.send(c.command);
    if (!c.killed_at.empty()) {
      std::optional<std::string> line;
      while ((line = program.next_line(std::chrono::minutes(10))) && *line != c.killed_at) {
      }
      ASSERT_TRUE(line) << c.what << ": the program never reported " << c.killed_at;
    } else {
      ASSERT_TRUE(appears(hold / c.reached)) << c.what << ": the step was never reached";
    }
    EXPECT_FALSE(fs::exists(marker)) << c.what << ": the marker outlives the start of the work";
    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0) << c.what;
    EXPECT_EQ(program.finish(), 128 + SIGKILL) << c.what;
    if (c.killed_at.empty() && c.reached == "waiting.pid") {
      const auto held = pid_in(hold / "waiting.pid");
      ASSERT_TRUE(held) << c.what;
      ::kill(*held, SIGKILL);
      EXPECT_TRUE(process::testing::wait_for_end(*held)) << c.what;
    }

    for (const std::string& status : c.statuses) {
      const Lines answer = run({status});
      ASSERT_EQ(answer.size(), 1U) << c.what << stderr_;
      EXPECT_NE(answer[0].find(R"("installed":false)"), std::string::npos)
          << c.what << " " << status << answer[0];
    }
    EXPECT_EQ(run(installing).back(), kInstalled) << c.what << stderr_;
  }
}

// Every file and folder of the setup's own below the data folder is opened, written and removed
// by the guard: a link, a FIFO or a mount point in the place of each, at each level, is refused
// with an error that names it, and what it leads to is never read, run, written or removed.
TEST_F(SetupCommandsTest, ALinkAFifoOrAMountInThePlaceOfASetupFileIsRefusedByName) {
  enum class Kind { Link, Fifo, Mount };
  struct Place {
    std::string relative;  // below the data folder
    bool folder;
    bool installed_first;
    std::string command;
    bool answers_ok;  // the command goes on without the refused file (the commit marker's write)
  };
  const std::vector<Place> places = {
      {"setup", true, false, kRun, false},
      {"setup/lerobot_quorin_installed", false, true, kRepair, false},
      {"setup/lerobot_quorin_installed", false, true, kReset, false},
      {"setup/lerobot_quorin_desktop_extras_installed", false, true, kExtrasRun, false},
      {"setup/lerobot_quorin_commit.json", false, true, kReset, false},
      {"setup/lerobot_quorin_commit.json", false, true, kRepair, true},
      {"modules", true, false, kRun, false},
      {"modules/lerobot-quorin.zip", false, false, kRun, false},
      {"modules/lerobot-quorin", true, false, kRun, false},
      {"modules/.lerobot-quorin-setup-writers", false, true, kRepair, false},
      {"bin", true, false, kRun, false},
      {"bin/uv", false, false, kRun, false},
  };
  const fs::path outside = root_ / "outside";
  const fs::path ran_outside = root_ / "ran-outside";
  // What a place leads to: a folder holding a file of another program's and a stand-in "uv"
  // that tells when it is run, or that file alone.
  const auto make_outside = [&] {
    fs::remove_all(outside);
    fs::remove(ran_outside);
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "folder" / "theirs.txt") << "theirs";
    const std::string script = "#!/bin/sh\necho ran > " + ran_outside.string() + "\necho 'uv 0.0.1'\n";
    std::ofstream(outside / "folder" / "uv") << script;
    std::ofstream(outside / "file") << script;
    fs::permissions(outside / "folder" / "uv", fs::perms::owner_all);
    fs::permissions(outside / "file", fs::perms::owner_all);
  };
  const auto outside_kept = [&] {
    return slurp(outside / "folder" / "theirs.txt") == "theirs" &&
           slurp(outside / "file").rfind("#!/bin/sh", 0) == 0 &&
           std::distance(fs::directory_iterator(outside / "folder"), fs::directory_iterator()) == 2 &&
           !fs::exists(ran_outside);
  };
  for (const Place& place : places) {
    for (const Kind kind : {Kind::Link, Kind::Fifo, Kind::Mount}) {
      const char* kind_name = kind == Kind::Link ? "link" : kind == Kind::Fifo ? "FIFO" : "mount";
      SCOPED_TRACE(std::string(kind_name) + " at " + place.relative + ", " + place.command);
      fs::remove_all(data());
      fs::create_directories(data());
      make_outside();
      if (place.installed_first) {
        ASSERT_EQ(run({kRun}).back(), ok()) << stderr_;
      }
      const fs::path at = data() / place.relative;
      fs::remove_all(at);
      fs::create_directories(at.parent_path());
      const fs::path target = place.folder ? outside / "folder" : outside / "file";
      Lines answers;
      if (kind == Kind::Mount) {
        if (place.folder) {
          fs::create_directory(at);
        } else {
          std::ofstream(at) << "placeholder";
        }
        test::Env env = test::program_environment();
        for (const auto& [k, v] : env_) env[k] = v;
        const auto ran = test::run_with_bind_mounts(env, {{at, target}}, {place.command});
        if (ran.status == test::kNoBindMounts) GTEST_SKIP() << "no mount namespace with bind mounts here";
        answers = ran.lines;
      } else {
        if (kind == Kind::Link) {
          fs::create_symlink(target, at);
        } else {
          ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
        }
        answers = run({place.command});
      }
      ASSERT_FALSE(answers.empty()) << stderr_;
      if (place.answers_ok) {
        EXPECT_EQ(answers.back(), ok()) << stderr_;
      } else {
        EXPECT_EQ(answers.back().rfind(R"({"err")", 0), 0U) << answers.back();
        EXPECT_NE(answers.back().find(at.string()), std::string::npos) << answers.back();
      }
      EXPECT_TRUE(outside_kept());
      // The place itself is left as it was: refused, not replaced or removed.
      struct stat info {};
      ASSERT_EQ(::lstat(at.c_str(), &info), 0);
      if (kind == Kind::Link) {
        EXPECT_TRUE(S_ISLNK(info.st_mode));
      } else if (kind == Kind::Fifo) {
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
      }
    }
  }
}

// The environment's interpreter is reached by the guard below the modules folder's root: a link,
// a FIFO or a mount point in the place of .venv or of its scripts folder, and a FIFO, a mount point
// or a link to a FIFO in the interpreter's own place, count as no environment, and what they lead
// to is never run. The run that then makes the environment anew neither clears through them nor
// through a mount point inside .venv: a link, a FIFO or a mount point at .venv, and a mount point
// below it, are refused by name (a mount point by the run's own look at the modules folder first); a link or
// a FIFO below it goes with the old environment (the link itself, never what it leads to). The interpreter a
// link to a regular file is the environment's own layout (every fresh install above makes one) and counts.
TEST_F(SetupCommandsTest,
       TheInterpreterIsReachedByTheGuardAndNothingIsRunOrClearedThroughALinkAFifoOrAMount) {
  enum class Kind { Link, Fifo, Mount, LinkToFifo };
  struct Case {
    std::string place;  // below the module folder
    Kind kind;
    bool run_refused;  // the run that makes the environment anew refuses it by name
  };
  const std::vector<Case> cases = {
      {".venv", Kind::Link, true},
      {".venv", Kind::Fifo, true},
      {".venv", Kind::Mount, true},
      {".venv/bin", Kind::Link, false},
      {".venv/bin", Kind::Fifo, false},
      {".venv/bin", Kind::Mount, true},
      {".venv/bin/python", Kind::Fifo, false},
      {".venv/bin/python", Kind::Mount, true},
      {".venv/bin/python", Kind::LinkToFifo, false},
  };
  const fs::path outside = root_ / "outside";
  const fs::path ran_outside = root_ / "ran-outside";
  const std::string not_whole = ok(R"({"installed":false,"missing":["lerobot-quorin/.venv"]})");
  for (const Case& c : cases) {
    const char* kind_name = c.kind == Kind::Link    ? "link"
                            : c.kind == Kind::Fifo  ? "FIFO"
                            : c.kind == Kind::Mount ? "mount"
                                                    : "link to a FIFO";
    SCOPED_TRACE(std::string(kind_name) + " at " + c.place);
    fs::remove_all(data());
    fs::remove_all(outside);
    fs::remove(ran_outside);
    ASSERT_EQ(run({kRun, kCheck}).back(), kInstalled) << stderr_;
    // Another environment, whose interpreter answers every question as a whole one would.
    fs::create_directories(outside / "venv" / "bin");
    std::ofstream(outside / "venv" / "theirs.txt") << "theirs";
    std::ofstream(outside / "venv" / "bin" / "python")
        << "#!/bin/sh\necho ran > " << ran_outside.string() << "\nexit 0\n";
    fs::permissions(outside / "venv" / "bin" / "python", fs::perms::owner_all);
    ASSERT_EQ(::mkfifo((outside / "fifo").c_str(), 0644), 0);
    const fs::path at = modules() / "lerobot-quorin" / c.place;
    const fs::path target = outside / fs::path(c.place).lexically_relative(".venv").lexically_normal();
    const fs::path led_to =
        c.place == ".venv" ? outside / "venv" : outside / "venv" / target.lexically_relative(outside);
    fs::remove_all(at);
    const Lines commands = {kCheck, kRun};
    Lines answers;
    if (c.kind == Kind::Mount) {
      if (c.place == ".venv/bin/python") {
        std::ofstream(at) << "placeholder";
      } else {
        fs::create_directory(at);
      }
      test::Env env = test::program_environment();
      for (const auto& [k, v] : env_) env[k] = v;
      const auto ran = test::run_with_bind_mounts(env, {{at, led_to}}, commands);
      if (ran.status == test::kNoBindMounts) GTEST_SKIP() << "no mount namespace with bind mounts here";
      answers = ran.lines;
      stderr_ = ran.err;
    } else if (c.kind == Kind::Link) {
      fs::create_symlink(led_to, at);
      answers = run(commands);
    } else if (c.kind == Kind::LinkToFifo) {
      fs::create_symlink(outside / "fifo", at);
      answers = run(commands);
    } else {
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
      answers = run(commands);
    }
    ASSERT_GE(answers.size(), 2U) << stderr_;
    EXPECT_EQ(answers.front(), not_whole) << stderr_;
    if (c.run_refused) {
      EXPECT_EQ(answers.back().rfind(R"({"err")", 0), 0U) << answers.back();
      EXPECT_NE(answers.back().find(at.string()), std::string::npos) << answers.back();
    } else {
      EXPECT_EQ(answers.back(), ok()) << stderr_;
      EXPECT_EQ(run({kCheck}), Lines{kInstalled}) << stderr_;
    }
    // What the place leads to is neither run nor cleared.
    EXPECT_FALSE(fs::exists(ran_outside));
    EXPECT_EQ(slurp(outside / "venv" / "theirs.txt"), "theirs");
    EXPECT_EQ(slurp(outside / "venv" / "bin" / "python").rfind("#!/bin/sh", 0), 0U);
    struct stat info {};
    EXPECT_EQ(::lstat((outside / "fifo").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
  }
}

// The program's own copy of the package tool is checked by the guard before each of its runs and
// run from the very descriptor that was checked: swapped for a link to another program while an
// earlier run of it is held, it is refused by name at its next run, and the other program never
// runs.
TEST_F(SetupCommandsTest, TheProgramsOwnPackageToolSwappedForALinkDuringARunIsRefusedAtItsNextRun) {
  const fs::path copy = data() / "bin" / "uv";
  fs::create_directories(copy.parent_path());
  fs::copy_file(test::setup_test_dir() / "fake_uv" / "uv", copy);
  fs::permissions(copy, fs::perms::owner_all);
  const fs::path other = root_ / "other-uv";
  const fs::path ran_other = root_ / "ran-other";
  std::ofstream(other) << "#!/bin/sh\necho ran > " << ran_other.string() << "\necho 'uv 0.0.1'\n";
  fs::permissions(other, fs::perms::owner_all);
  const fs::path hold = root_ / "hold";
  fs::create_directories(hold);

  test::Env env = test::program_environment();
  for (const auto& [k, v] : env_) env[k] = v;
  env["FAKE_UV_HOLD_AT"] = "venv --clear=>" + hold.string();
  test::IpcStart start;
  start.env = env;
  test::IpcSession program(start);
  ASSERT_TRUE(program.started());
  program.send(kRun);
  const auto held = pid_in(hold / "waiting.pid");
  ASSERT_TRUE(held) << "the package tool's venv step was never reached";
  fs::rename(copy, root_ / "uv-moved-away");
  fs::create_symlink(other, copy);
  std::ofstream(hold / "open").flush();
  std::optional<std::string> line;
  std::string answer;
  while ((line = program.next_line(std::chrono::minutes(10)))) {
    if (line->rfind(R"({"ok")", 0) == 0 || line->rfind(R"({"err")", 0) == 0) {
      answer = *line;
      break;
    }
  }
  EXPECT_EQ(answer.rfind(R"({"err")", 0), 0U) << answer;
  EXPECT_NE(answer.find(copy.string() + " is refused: it is a symbolic link"), std::string::npos) << answer;
  EXPECT_FALSE(fs::exists(ran_other));
  EXPECT_EQ(uv_calls(), (Lines{"venv --clear"}));
  struct stat info {};
  ASSERT_EQ(::lstat(copy.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST(SetupRunLockTest, ASecondRunIsRefusedWhileOneRuns) {
  auto first = SetupRunLock::try_acquire();
  ASSERT_TRUE(first);
  testing_support::TestApp app;
  for (const char* name : {"setup_run", "setup_reset", "setup_desktop_extras_run"}) {
    json::Object args;
    args.emplace("force", json::Value(false));
    auto answer = app.invoke(name, json::Value(std::move(args)));
    ASSERT_TRUE(answer.result) << name;
    ASSERT_FALSE(*answer.result) << name;
    EXPECT_EQ(answer.result->error(), "Setup is already running") << name;
  }
}

}  // namespace
}  // namespace quorin::setup
