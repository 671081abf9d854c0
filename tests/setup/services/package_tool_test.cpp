/*
 * Runs shell scripts in place of uv and python to check how a uv binary is found or installed, how
 * a failed setup command is put into words, and how a python import is probed. The fixture gives a
 * test its own data, resource, PATH and home folders, and the scripts' exit codes and output
 * decide what the tested functions see. Steps within a test build on the files that earlier steps
 * left or removed, so their order matters.
 */
#include "setup/services/package_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_runtime/env_guard.hpp"
#include "support/files.hpp"

namespace quorin::setup {
namespace {

using quorin::test::slurp;
namespace fs = std::filesystem;

// A shell script that stands for a program.
fs::path script(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the script is whole on disk
  // before anything runs it. An existing file is truncated, which lets a test change a program's
  // behaviour under the same path.
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  // Replaces the mode with 0744: without the owner's execute bit the script could not be started.
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return file;
}

class PackageToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is read here before it is redirected below, and must be set. The test's name keeps the
    // folders of different tests apart.
    root_ = fs::path(std::getenv("HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    data_ = root_ / "data";
    resources_ = root_ / "resources-dir";
    fs::create_directories(data_);
    fs::create_directories(resources_);
    env_.set("PATH", (root_ / "path").string() + ":/usr/bin:/bin");
    env_.set("HOME", (root_ / "home").string());
  }
  fs::path root_, data_, resources_;
  test::EnvGuard env_;
};

TEST_F(PackageToolTest, AnInstalledCopyIsUsedOrRefusedButNeverReplaced) {
  const fs::path installed = script(data_ / "bin" / "uv", "exit 0");
  // A working copy in the resource folder as well, so the result shows that the installed one
  // takes precedence.
  script(resources_ / "resources" / "uv" / "uv", "exit 0");
  auto found = ensure_uv_binary(data_, resources_);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, installed);

  // Fails only when the first argument is --version and exits 0 otherwise, so the refusal below
  // can come only from a version check.
  script(installed, "[ \"$1\" = --version ] && exit 1; exit 0");
  auto refused = ensure_uv_binary(data_, resources_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Existing uv binary is not usable: " + installed.string());
  EXPECT_EQ(slurp(installed), "#!/bin/sh\n[ \"$1\" = --version ] && exit 1; exit 0\n");
}

TEST_F(PackageToolTest, ACarriedCopyIsInstalledWholeAndFoundNextTime) {
  const fs::path carried = script(resources_ / "resources" / "uv" / "uv", "echo carried; exit 0");
  auto found = ensure_uv_binary(data_, resources_);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, data_ / "bin" / "uv");
  EXPECT_EQ(slurp(*found), slurp(carried));
  EXPECT_NE(fs::status(*found).permissions() & fs::perms::owner_exec, fs::perms::none);
  // Only the tool itself in the folder: the temporary copy was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "bin"), fs::directory_iterator()), 1);
  // With the resource folder gone, the second call can succeed only through the copy installed by
  // the first.
  fs::remove_all(resources_);
  auto again = ensure_uv_binary(data_, resources_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, data_ / "bin" / "uv");

  // The second place in the resource folder.
  fs::remove_all(data_ / "bin");
  script(resources_ / "uv" / "uv", "exit 0");
  auto second = ensure_uv_binary(data_, resources_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, data_ / "bin" / "uv");

  // An installed copy would be answered first, so it has to go before the resource folder's error
  // can show.
  fs::remove_all(data_ / "bin");
  auto no_resources = ensure_uv_binary(data_, err("no folder"));
  ASSERT_FALSE(no_resources);
  EXPECT_EQ(no_resources.error(), "Failed to get resource directory: no folder");
}

TEST_F(PackageToolTest, TheSystemSearchTakesTheFirstUvThatIsAFile) {
  const std::string not_found =
      "Bundled uv binary not found for this platform. Install uv or add it to resources/uv.";
  script(root_ / "path" / "uv.exe", "exit 0");  // the Windows name is not searched
  auto none = ensure_uv_binary(data_, resources_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), not_found);

  const fs::path in_home = script(root_ / "home" / ".local" / "bin" / "uv", "exit 0");
  auto home = ensure_uv_binary(data_, resources_);
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, in_home);

  fs::create_directories(root_ / "path" / "uv");  // a folder of that name does not count
  const fs::path on_path = script(root_ / "later" / "uv", "exit 0");
  // The copy under the home folder still exists, so getting the one in "later" shows that PATH is
  // searched before it.
  env_.set("PATH", (root_ / "path").string() + ":" + (root_ / "later").string());
  auto path = ensure_uv_binary(data_, resources_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, on_path);
  // A system copy is used where it lies and is not copied into the data folder.
  EXPECT_FALSE(fs::exists(data_ / "bin"));

  script(on_path, "exit 7");  // the first one found does not work: no further search
  auto broken = ensure_uv_binary(data_, resources_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), not_found);
}

TEST_F(PackageToolTest, CommandFailuresCarryTheLabelStatusAndOutput) {
  struct Case {
    std::string body;
    std::string error;  // empty: success
  };
  // Output is trimmed, and a stream left blank gets no line: the newlines and spaces before "exit
  // 2" add nothing to the message. The invalid byte \377 comes back as the three bytes of U+FFFD.
  // The pwd case shows that the command runs in the folder passed as the third argument.
  const std::vector<Case> cases = {
      {"exit 0", ""},
      {"exit 1", "uv pip install failed with status: exit code: 1"},
      {"printf '\\n\\n  \\n'; exit 2", "uv pip install failed with status: exit code: 2"},
      {"echo '  resolved 3 packages  '; echo ' no wheel for vosk ' >&2; exit 1",
       "uv pip install failed with status: exit code: 1\nstdout: resolved 3 packages\nstderr: no wheel for "
       "vosk"},
      {"printf 'bad \\377 byte' >&2; exit 4",
       "uv pip install failed with status: exit code: 4\nstderr: bad \xEF\xBF\xBD byte"},
      {"kill -9 $$", "uv pip install failed with status: signal: 9 (SIGKILL)"},
      {"pwd; exit 3",
       "uv pip install failed with status: exit code: 3\nstdout: " + (root_ / "work").string()},
  };
  fs::create_directories(root_ / "work");
  for (const auto& c : cases) {
    const fs::path program = script(root_ / "tool", c.body);
    auto ran = run_setup_command(program, std::vector<std::string>{"pip", "install"}, root_ / "work",
                                 "uv pip install");
    if (c.error.empty()) {
      EXPECT_TRUE(ran) << c.body << ": " << ran.error();
    } else {
      ASSERT_FALSE(ran) << c.body;
      EXPECT_EQ(ran.error(), c.error) << c.body;
    }
  }
  auto missing = run_setup_command(root_ / "none", {}, root_, "uv venv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "uv venv executable not found at: " + (root_ / "none").string());
  // This file exists but has no execute bit, so it passes the check for a missing executable and
  // fails at the start instead.
  std::ofstream(root_ / "not-a-program") << "plain text";
  auto unstartable = run_setup_command(root_ / "not-a-program", {}, root_, "compile protobuf");
  ASSERT_FALSE(unstartable);
  // A position of 0 means that the message begins with this text; the cause after it is left open.
  EXPECT_EQ(unstartable.error().rfind("Failed to run compile protobuf: ", 0), 0U) << unstartable.error();
}

TEST_F(PackageToolTest, ThePythonImportProbe) {
  EXPECT_FALSE(verify_python_import(root_ / "none"));
  // Exits 0 only if the second argument is exactly "import transformers", so success also proves
  // which statement the probe passes.
  EXPECT_TRUE(
      verify_python_import(script(root_ / "py-ok", "[ \"$2\" = 'import transformers' ] && exit 0; exit 1")));
  EXPECT_FALSE(verify_python_import(script(root_ / "py-bad", "exit 1")));
}

}  // namespace
}  // namespace quorin::setup
