#pragma once
// The kiosk's git world in a temporary folder: a bare origin of the kiosk project and one of its
// runtime module `modules/lerobot-quorin` (a submodule of the project), publisher clones that
// push new commits to them, and the device's checkout cloned from the project's origin with its
// submodule. Point the program at it with KESTROVA_PROJECT_ROOT = checkout(). File-transport
// submodules need protocol.file.allow: it is set in the user's git configuration of the test
// process's own HOME, which every git started from the test reads (the program's git takes no
// setting from the environment).
//
//   test::KioskRepos repos(dir);
//   repos.push_app_change("README.md", "new\n");        // the checkout now lags behind
//   repos.push_runtime_change("model.txt", "v2\n");     // so does its runtime submodule

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/types/text_lines.hpp"
#include "services/process/child.hpp"
#include "services/process/run_tool.hpp"
#include "support/child_env.hpp"

namespace quorin::test {

class KioskRepos {
 public:
  struct Options {
    // Whether .gitmodules names the submodule's branch ("main").
    bool submodule_branch = true;
    // The content of the project's setup/kiosk/setup.py, which `sudo -n python3` runs.
    std::string setup_script = "import sys\nprint('kiosk setup ran with', *sys.argv[1:], file=sys.stderr)\n";
  };

  explicit KioskRepos(std::filesystem::path root) : KioskRepos(std::move(root), Options{}) {}
  KioskRepos(std::filesystem::path root, const Options& options) : root_(std::move(root)) {
    namespace fs = std::filesystem;
    fs::remove_all(root_);
    allow_file_transport();
    fs::create_directories(root_ / "origin");
    git(root_ / "origin", {"init", "-q", "--bare", "--initial-branch=main", "lerobot-quorin.git"});
    git(root_ / "origin", {"init", "-q", "--bare", "--initial-branch=main", "kiosk.git"});

    git(root_, {"clone", "-q", runtime_origin().string(), runtime_work().string()});
    write(runtime_work() / "pyproject.toml", "[project]\nname = \"lerobot-quorin\"\n");
    commit(runtime_work(), "Runtime first release");
    write(runtime_work() / "model.txt", "v1\n");
    commit(runtime_work(), "Runtime model v1");
    git(runtime_work(), {"push", "-q", "origin", "HEAD:main"});

    git(root_, {"clone", "-q", app_origin().string(), app_work().string()});
    write(app_work() / "README.md", "Kiosk project\n");
    write(app_work() / "setup" / "kiosk" / "setup.py", options.setup_script);
    std::vector<std::string> add = {"submodule", "add", "-q"};
    if (options.submodule_branch) add.insert(add.end(), {"-b", "main"});
    add.insert(add.end(), {runtime_origin().string(), "modules/lerobot-quorin"});
    git(app_work(), add);
    commit(app_work(), "Kiosk project with its runtime");
    git(app_work(), {"push", "-q", "origin", "HEAD:main"});

    git(root_, {"clone", "-q", "--recurse-submodules", app_origin().string(), checkout().string()});
  }

  // The device's checkout: the project root of the program under test.
  [[nodiscard]] std::filesystem::path checkout() const { return root_ / "device" / "kiosk"; }
  [[nodiscard]] std::filesystem::path checkout_runtime() const {
    return checkout() / "modules" / "lerobot-quorin";
  }
  [[nodiscard]] std::filesystem::path app_origin() const { return root_ / "origin" / "kiosk.git"; }
  [[nodiscard]] std::filesystem::path runtime_origin() const {
    return root_ / "origin" / "lerobot-quorin.git";
  }

  // Commits a file of the kiosk project in its origin's main; answers the new commit.
  std::string push_app_change(const std::filesystem::path& file, const std::string& content) {
    write(app_work() / file, content);
    commit(app_work(), "Change " + file.string());
    git(app_work(), {"push", "-q", "origin", "HEAD:main"});
    return head(app_work());
  }

  // Commits a file of the runtime in its origin's main and, when `record` is set, records that
  // commit as the project's submodule commit in the project's origin. Answers the runtime commit.
  std::string push_runtime_change(const std::filesystem::path& file, const std::string& content,
                                  bool record = true) {
    write(runtime_work() / file, content);
    commit(runtime_work(), "Runtime change " + file.string());
    git(runtime_work(), {"push", "-q", "origin", "HEAD:main"});
    std::string pushed = head(runtime_work());
    if (record) {
      const auto in_project = app_work() / "modules" / "lerobot-quorin";
      git(in_project, {"fetch", "-q", "origin"});
      git(in_project, {"checkout", "-q", pushed});
      commit(app_work(), "Runtime at " + pushed);
      git(app_work(), {"push", "-q", "origin", "HEAD:main"});
    }
    return pushed;
  }

  // Moves the runtime to a new origin at `moved` (a bare copy of the old one) with a commit that
  // the old origin lacks, and points the project's origin at it: its .gitmodules names the new
  // origin and its submodule commit is the new commit, which it answers.
  std::string move_runtime(const std::filesystem::path& moved) {
    git(root_, {"clone", "-q", "--bare", runtime_origin().string(), moved.string()});
    const auto moved_work = root_ / "work" / "moved-runtime";
    git(root_, {"clone", "-q", moved.string(), moved_work.string()});
    write(moved_work / "model.txt", "moved\n");
    commit(moved_work, "Runtime at its new home");
    git(moved_work, {"push", "-q", "origin", "HEAD:main"});
    std::string pushed = head(moved_work);
    git(app_work(), {"config", "-f", ".gitmodules", "submodule.modules/lerobot-quorin.url", moved.string()});
    git(app_work(), {"submodule", "sync", "-q"});
    const auto in_project = app_work() / "modules" / "lerobot-quorin";
    git(in_project, {"fetch", "-q", "origin"});
    git(in_project, {"checkout", "-q", pushed});
    commit(app_work(), "Runtime moved");
    git(app_work(), {"push", "-q", "origin", "HEAD:main"});
    return pushed;
  }

  [[nodiscard]] std::string head(const std::filesystem::path& folder) {
    return git(folder, {"rev-parse", "HEAD"});
  }

  // Runs git in folder; a failure fails the test. Answers the trimmed standard output.
  std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    process::ChildCommand command;
    command.program = "git";
    command.args = args;
    command.working_dir = folder;
    Env all = program_environment();
    for (const auto& [name, value] : identity()) all[name] = value;
    command.env = std::move(all);
    auto ran = process::run_tool(std::move(command));
    if (!ran) {
      ADD_FAILURE() << "git did not start: " << ran.error();
      return {};
    }
    EXPECT_TRUE(ran->succeeded()) << "git " << join(args) << " in " << folder << ": " << ran->err;
    return std::string(trim_ascii(ran->out));
  }

 private:
  // protocol.file.allow=always in $HOME/.gitconfig (HOME is the test process's own).
  static void allow_file_transport() {
    process::ChildCommand command;
    command.program = "git";
    command.args = {"config", "--file", (std::filesystem::path(std::getenv("HOME")) / ".gitconfig").string(),
                    "protocol.file.allow", "always"};
    auto ran = process::run_tool(std::move(command));
    ASSERT_TRUE(ran && ran->succeeded()) << "git config failed";
  }
  static Env identity() {
    return {{"GIT_AUTHOR_NAME", "Kiosk Test"},
            {"GIT_AUTHOR_EMAIL", "kiosk@test.invalid"},
            {"GIT_COMMITTER_NAME", "Kiosk Test"},
            {"GIT_COMMITTER_EMAIL", "kiosk@test.invalid"}};
  }
  static std::string join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
  }
  static void write(const std::filesystem::path& file, const std::string& content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  void commit(const std::filesystem::path& folder, const std::string& message) {
    git(folder, {"add", "-A"});
    git(folder, {"commit", "-q", "-m", message});
  }
  [[nodiscard]] std::filesystem::path runtime_work() const { return root_ / "work" / "lerobot-quorin"; }
  [[nodiscard]] std::filesystem::path app_work() const { return root_ / "work" / "kiosk"; }

  std::filesystem::path root_;
};

}  // namespace quorin::test
