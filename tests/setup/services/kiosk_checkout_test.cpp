// The kiosk's checkout commands end to end: the real quorin-ipc pointed at a device checkout
// whose origins are local bare repositories, with a stand-in `sudo` first on PATH. Each run
// checks the exact sequence of events and answers, and what git left in the checkout.

#include "setup/services/kiosk_checkout.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.hpp"
#include "core/types/text_lines.hpp"
#include "main/app/test_app.hpp"
#include "services/process/run_tool.hpp"
#include "services/process/shell_command.hpp"
#include "setup/controllers/setup_controller.hpp"
#include "setup/loopback_server.hpp"
#include "support/fake_runtime/env_guard.hpp"
#include "support/files.hpp"
#include "support/kiosk_repos.hpp"
#include "support/quorin_ipc.hpp"
#include "support/recording_app.hpp"

namespace quorin::setup {
namespace {

using quorin::test::slurp;
namespace fs = std::filesystem;
using Lines = test::IpcLines;
using test::concat;
using test::json_or_null;

std::string ev(const std::string& step, const std::string& status,
               const std::optional<std::string>& message = {}) {
  return test::progress_line("kiosk:setup-progress", step, status, message);
}
std::string ok(const std::string& value = "null") { return test::ok_line(value); }
std::string fail(const std::string& text) { return test::err_line(text); }

struct Commits {
  std::optional<std::string> app_current, app_remote, lerobot_current, lerobot_remote, error;
  bool due = false;  // an update whose steps did not all finish
};
std::string status(const Commits& c) {
  const bool app = c.app_current && c.app_remote && *c.app_current != *c.app_remote;
  const bool lerobot = c.lerobot_current && c.lerobot_remote && *c.lerobot_current != *c.lerobot_remote;
  const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return ok(R"({"updateAvailable":)" + flag(app || lerobot || c.due) + R"(,"appUpdateAvailable":)" +
            flag(app) + R"(,"lerobotUpdateAvailable":)" + flag(lerobot) + R"(,"appCurrent":)" +
            json_or_null(c.app_current) + R"(,"appRemote":)" + json_or_null(c.app_remote) +
            R"(,"lerobotCurrent":)" + json_or_null(c.lerobot_current) + R"(,"lerobotRemote":)" +
            json_or_null(c.lerobot_remote) + R"(,"error":)" + json_or_null(c.error) + "}");
}

const std::string kCheck = R"({"cmd":"kiosk_update_check"})";
const std::string kUpdate = R"({"cmd":"kiosk_setup_update"})";
const std::string kRepair = R"({"cmd":"kiosk_setup_repair"})";

const std::string kUnfinished =
    "The kiosk checkout needs an update: the last kiosk update ended before all its steps finished "
    "(its setup among them); the next update runs them again";

const Lines kUpdateEvents = {ev("fetch", "started", "Fetching latest kiosk code"),
                             ev("fetch", "success"),
                             ev("reset", "started", "Resetting to origin/main"),
                             ev("reset", "success"),
                             ev("submodules", "started", "Updating submodules"),
                             ev("submodules", "success"),
                             ev("setup", "started", "Running kiosk setup (this can take 30-40 minutes)"),
                             ev("setup", "success"),
                             ev("complete", "success", "Kiosk update complete")};

Lines first(const Lines& all, std::size_t count) { return Lines(all.begin(), all.begin() + count); }

class KioskCheckoutTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_checkout(); }

  // The test's folder made anew: the repositories, the data folder and the environment, so that
  // a case of a table starts from what the first one found.
  void fresh_checkout() {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::path(std::getenv("HOME")) / ("kiosk-" + name);
    fs::remove_all(root_);
    repos_ = std::make_unique<test::KioskRepos>(root_ / "git");
    fs::create_directories(root_ / "data");
    env_ = test::program_environment();
    env_["XDG_DATA_HOME"] = (root_ / "data").string();
    env_["KESTROVA_PROJECT_ROOT"] = repos_->checkout().string();
    env_["PATH"] = (test::setup_test_dir() / "fake_sudo").string() + ":" + env_["PATH"];
    env_["FAKE_SUDO_LOG"] = (root_ / "sudo.log").string();
    env_.erase("KESTROVA_KIOSK_UPDATE_REF");
  }

  // Runs quorin-ipc on the command lines; answers and events in order.
  Lines run(const Lines& commands) {
    auto ran = test::run_quorin_ipc(env_, commands);
    stderr_ = ran.err;
    return ran.lines;
  }

  std::string checkout_head() { return repos_->head(repos_->checkout()); }
  // git's lock files in the checkout's git folder, relative to the checkout, sorted.
  Lines git_locks() const {
    Lines locks;
    for (const auto& entry : fs::recursive_directory_iterator(repos_->checkout() / ".git")) {
      if (entry.path().extension() == ".lock") {
        locks.push_back(entry.path().lexically_relative(repos_->checkout()).generic_string());
      }
    }
    std::sort(locks.begin(), locks.end());
    return locks;
  }
  std::string runtime_head() { return repos_->head(repos_->checkout_runtime()); }
  Lines sudo_calls() const {
    Lines out;
    std::istringstream lines(slurp(root_ / "sudo.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  std::string setup_call() const {
    return repos_->checkout().string() + " -n python3 setup/kiosk/setup.py --use-https";
  }

  fs::path root_;
  std::unique_ptr<test::KioskRepos> repos_;
  test::Env env_;
  std::string stderr_;
};

TEST_F(KioskCheckoutTest, ACheckoutLevelWithItsRemotesHasNoUpdate) {
  const std::string app = checkout_head();
  const std::string runtime = runtime_head();
  EXPECT_EQ(run({kCheck}), (Lines{status({app, app, runtime, runtime, std::nullopt})})) << stderr_;
}

TEST_F(KioskCheckoutTest, ACheckSeesRemoteChangesAndTheUpdateBringsThemAndRunsTheSetup) {
  const std::string app_before = checkout_head();
  const std::string runtime_before = runtime_head();
  const std::string runtime_after = repos_->push_runtime_change("model.txt", "v2\n");
  const std::string app_after = repos_->push_app_change("README.md", "Kiosk project, release 2\n");

  EXPECT_EQ(run({kCheck, kUpdate, kCheck}),
            concat({{status({app_before, app_after, runtime_before, runtime_after, std::nullopt})},
                    kUpdateEvents,
                    {ok(), status({app_after, app_after, runtime_after, runtime_after, std::nullopt})}}))
      << stderr_;
  EXPECT_EQ(checkout_head(), app_after);
  EXPECT_EQ(runtime_head(), runtime_after);
  EXPECT_EQ(slurp(repos_->checkout_runtime() / "model.txt"), "v2\n");
  EXPECT_EQ(sudo_calls(), (Lines{setup_call()}));
  // The script's output passes through to the program's own.
  EXPECT_NE(stderr_.find("kiosk setup ran with --use-https"), std::string::npos) << stderr_;
}

TEST_F(KioskCheckoutTest, TheUpdateDropsLocalChangesOfTheCheckout) {
  std::ofstream(repos_->checkout() / "README.md") << "edited on the device\n";
  const std::string app_after = repos_->push_app_change("notes.txt", "new\n");
  EXPECT_EQ(run({kUpdate}), concat({kUpdateEvents, {ok()}})) << stderr_;
  EXPECT_EQ(checkout_head(), app_after);
  EXPECT_EQ(slurp(repos_->checkout() / "README.md"), "Kiosk project\n");
}

TEST_F(KioskCheckoutTest, ARuntimeCommitThatTheProjectDoesNotRecordYetIsOffered) {
  const std::string app = checkout_head();
  const std::string runtime_before = runtime_head();
  const std::string runtime_after = repos_->push_runtime_change("model.txt", "v2\n", /*record=*/false);
  EXPECT_EQ(run({kCheck}), (Lines{status({app, app, runtime_before, runtime_after, std::nullopt})}))
      << stderr_;
}

TEST_F(KioskCheckoutTest, WithoutABranchInGitmodulesTheRuntimeIsComparedWithOriginMain) {
  repos_ =
      std::make_unique<test::KioskRepos>(root_ / "git", test::KioskRepos::Options{.submodule_branch = false});
  env_["KESTROVA_PROJECT_ROOT"] = repos_->checkout().string();
  const std::string app = checkout_head();
  const std::string runtime_before = runtime_head();
  const std::string runtime_after = repos_->push_runtime_change("model.txt", "v3\n", /*record=*/false);
  EXPECT_EQ(run({kCheck}), (Lines{status({app, app, runtime_before, runtime_after, std::nullopt})}))
      << stderr_;
}

TEST_F(KioskCheckoutTest, TheRepairPutsTheRuntimeBackOnItsRecordedCommitWithoutFetchingOrSetup) {
  const std::string recorded = runtime_head();
  repos_->git(repos_->checkout_runtime(), {"checkout", "-q", "--detach", "HEAD~1"});
  ASSERT_NE(runtime_head(), recorded);
  const std::string app_before = checkout_head();
  repos_->push_app_change("README.md", "later\n");

  EXPECT_EQ(run({kRepair}), (Lines{ev("submodules", "started", "Updating lerobot-quorin submodule"),
                                   ev("submodules", "success", "lerobot-quorin updated"),
                                   ev("complete", "success", "Repair complete"), ok()}))
      << stderr_;
  EXPECT_EQ(runtime_head(), recorded);
  EXPECT_EQ(checkout_head(), app_before);
  EXPECT_FALSE(fs::exists(root_ / "sudo.log"));
}

TEST_F(KioskCheckoutTest, AReferenceThatDoesNotExistFailsTheResetAndLeavesTheCheckRemoteEmpty) {
  env_["KESTROVA_KIOSK_UPDATE_REF"] = "  origin/nowhere \t";
  const std::string app = checkout_head();
  const std::string runtime = runtime_head();
  const Lines out = run({kCheck, kUpdate});
  ASSERT_EQ(out.size(), 5U) << stderr_;
  EXPECT_EQ(out[0], status({app, std::nullopt, runtime, runtime, std::nullopt}));
  EXPECT_EQ(Lines(out.begin() + 1, out.begin() + 4),
            (Lines{ev("fetch", "started", "Fetching latest kiosk code"), ev("fetch", "success"),
                   ev("reset", "started", "Resetting to origin/nowhere")}));
  EXPECT_EQ(out[4].rfind(R"({"err":"git reset failed: fatal: ambiguous argument 'origin/nowhere')", 0), 0U)
      << out[4];
  EXPECT_FALSE(fs::exists(root_ / "sudo.log"));
}

TEST_F(KioskCheckoutTest, AReferenceThatGitWouldReadAsAnOptionIsRefusedBeforeGitRuns) {
  const fs::path witness = root_ / "witness";
  env_["KESTROVA_KIOSK_UPDATE_REF"] = "--upload-pack=touch " + witness.string();
  const std::string app = checkout_head();
  const std::string runtime = runtime_head();
  EXPECT_EQ(run({kUpdate, kCheck}),
            (Lines{fail("Invalid kiosk update reference: --upload-pack=touch " + witness.string()),
                   status({app, std::nullopt, runtime, runtime, std::nullopt})}))
      << stderr_;
  EXPECT_FALSE(fs::exists(witness));
}

TEST_F(KioskCheckoutTest, AFailingSetupScriptFailsTheUpdateAfterTheCheckoutMoved) {
  struct Case {
    std::string script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"import sys\nsys.exit(2)\n", "Kiosk setup failed with status: exit code: 2"},
      {"import os, signal\nos.kill(os.getpid(), signal.SIGTERM)\n",
       "Kiosk setup failed with status: signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    const std::string app_after = repos_->push_app_change("setup/kiosk/setup.py", c.script);
    EXPECT_EQ(run({kUpdate}), concat({first(kUpdateEvents, 7), {fail(c.error)}})) << stderr_;
    EXPECT_EQ(checkout_head(), app_after);
  }
  EXPECT_EQ(sudo_calls(), (Lines{setup_call(), setup_call()}));
}

TEST_F(KioskCheckoutTest, WithoutGitTheUpdateFailsAtTheFetchAndTheCheckAnswersNothingKnown) {
  // Only the stand-in sudo on PATH: no git, no python3.
  env_["PATH"] = (test::setup_test_dir() / "fake_sudo").string();
  const std::string cause = "Failed to run git fetch: No such file or directory (os error 2)";
  EXPECT_EQ(run({kUpdate, kCheck}), (Lines{ev("fetch", "started", "Fetching latest kiosk code"), fail(cause),
                                           status({std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                   kUnfinished + "; " + cause, true})}))
      << stderr_;
}

TEST_F(KioskCheckoutTest, AFetchThatFailsIsReportedByTheCheckWhichComparesWithWhatItKnows) {
  const std::string app = checkout_head();
  const std::string runtime = runtime_head();
  fs::rename(repos_->app_origin(), root_ / "moved.git");
  const Lines out = run({kCheck, kUpdate});
  ASSERT_EQ(out.size(), 3U) << stderr_;
  // The known commits as before, and the fetch's failure as the error.
  std::string known = status({app, app, runtime, runtime, std::nullopt});
  known.resize(known.size() - std::string(R"(null}})").size());
  EXPECT_EQ(out[0].rfind(known + R"("git fetch failed: fatal: ')", 0), 0U) << out[0];
  EXPECT_EQ(out[1], ev("fetch", "started", "Fetching latest kiosk code"));
  EXPECT_EQ(out[2].rfind(R"({"err":"git fetch failed: fatal: ')", 0), 0U) << out[2];
}

// The update reference is the variable trimmed; unset, empty, blank or not UTF-8 it is
// "origin/main". The reset step names it, and the update goes through with it.
TEST_F(KioskCheckoutTest, TheUpdateReferenceIsTheTrimmedVariableOrOriginMain) {
  struct Case {
    std::optional<std::string> value;  // absent: unset
    std::string reference;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "origin/main"}, {"", "origin/main"},   {" \t  \n", "origin/main"},
      {"\xff\xfe", "origin/main"},   {"  main \t", "main"}, {"\torigin/main ", "origin/main"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      env_["KESTROVA_KIOSK_UPDATE_REF"] = *c.value;
    } else {
      env_.erase("KESTROVA_KIOSK_UPDATE_REF");
    }
    Lines expected = concat({kUpdateEvents, {ok()}});
    expected[2] = ev("reset", "started", "Resetting to " + c.reference);
    EXPECT_EQ(run({kUpdate}), expected) << c.reference << stderr_;
  }
}

// A submodule that was never initialised is an empty folder: the check knows no runtime commit
// then (git in that folder would answer the project's own), and the project's flag alone decides.
// Without the folder there is no project root at all.
TEST_F(KioskCheckoutTest, WithoutARuntimeCheckoutTheCheckComparesTheProjectAlone) {
  struct Case {
    std::string what;
    bool folder;       // an empty folder stays
    bool app_changed;  // the project's origin moved on
  };
  const std::vector<Case> cases = {
      {"empty folder, project current", true, false},
      {"empty folder, project behind", true, true},
      {"no folder", false, false},
  };
  for (const auto& c : cases) {
    repos_ = std::make_unique<test::KioskRepos>(root_ / "git");
    fs::remove_all(repos_->checkout_runtime());
    if (c.folder) fs::create_directories(repos_->checkout_runtime());
    const std::string app = checkout_head();
    const std::string remote = c.app_changed ? repos_->push_app_change("README.md", "later\n") : app;
    const Lines out = run({kCheck});
    ASSERT_EQ(out.size(), 1U) << c.what << stderr_;
    if (!c.folder) {
      EXPECT_EQ(out[0].rfind(R"({"err":"Project root not found.)", 0), 0U) << c.what << ": " << out[0];
      continue;
    }
    EXPECT_EQ(out[0], status({app, remote, std::nullopt, std::nullopt, std::nullopt})) << c.what;
  }
}

// A blocking job that is dropped or that throws fails its command with the command's own prefix
// and the job's failure.
TEST_F(KioskCheckoutTest, AFailedBlockingJobIsReportedWithTheCommandsPrefix) {
  // Drops every blocking job unrun, as a runtime that shuts down does.
  class DroppingRuntime final : public AsyncRuntime {
   public:
    void spawn(std::function<void()> task) override { task(); }
    void spawn_blocking(std::function<void()> /*task*/) override {}
  };
  // A handle whose event delivery throws.
  class ThrowingApp final : public testing_support::RecordingApp {
   public:
    void send(std::string_view /*event*/, json::Value /*payload*/) override {
      throw std::runtime_error("the page went away");
    }
  };
  test::EnvGuard env;
  env.set("KESTROVA_PROJECT_ROOT", repos_->checkout().string());
  env.set("PATH", (test::setup_test_dir() / "fake_sudo").string() + ":" + env_["PATH"]);
  env.set("FAKE_SUDO_LOG", env_["FAKE_SUDO_LOG"]);
  const std::string dropped = std::future_error(std::future_errc::broken_promise).what();
  const auto text = [](const auto& result) { return result ? std::string("(ok)") : result.error(); };
  const std::string app_before = checkout_head();
  repos_->push_app_change("README.md", "later\n");

  struct Case {
    std::string what;
    bool throwing;  // else the jobs are dropped
    std::function<std::string(AppHandle&)> command;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"check dropped", false, [&](AppHandle& a) { return text(setup_controller::kiosk_update_check(a)); },
       "Kiosk update check failed: " + dropped},
      {"update dropped", false, [&](AppHandle& a) { return text(setup_controller::kiosk_setup_update(a)); },
       "Kiosk update task failed: " + dropped},
      {"repair dropped", false, [&](AppHandle& a) { return text(setup_controller::kiosk_setup_repair(a)); },
       "Kiosk repair task failed: " + dropped},
      {"update throws", true, [&](AppHandle& a) { return text(setup_controller::kiosk_setup_update(a)); },
       "Kiosk update task failed: the page went away"},
      {"repair throws", true, [&](AppHandle& a) { return text(setup_controller::kiosk_setup_repair(a)); },
       "Kiosk repair task failed: the page went away"},
  };
  for (const auto& c : cases) {
    if (c.throwing) {
      ThrowingApp app;
      EXPECT_EQ(c.command(app), c.error) << c.what;
    } else {
      testing_support::RecordingApp app(std::make_unique<DroppingRuntime>());
      EXPECT_EQ(c.command(app), c.error) << c.what;
      EXPECT_TRUE(app.events().empty()) << c.what;
    }
  }
  // No job got as far as git or the setup script.
  EXPECT_EQ(checkout_head(), app_before);
  EXPECT_FALSE(fs::exists(root_ / "sudo.log"));
}

// Commands called at once run side by side, but never two git processes at a time.
TEST_F(KioskCheckoutTest, ChecksUpdatesAndRepairsRunGitOneProcessAtATime) {
  auto real_git = process::run_shell_command("sh", std::vector<std::string>{"-c", "command -v git"});
  ASSERT_TRUE(real_git);
  repos_->push_app_change("README.md", "again\n");
  test::EnvGuard env;
  env.set("KESTROVA_PROJECT_ROOT", repos_->checkout().string());
  env.set("FAKE_SUDO_LOG", env_["FAKE_SUDO_LOG"]);
  env.set("REAL_GIT", std::string(trim_ascii(*real_git)));
  env.set("FAKE_GIT_LOCK", (root_ / "git-running").string());
  env.set("FAKE_GIT_LOG", (root_ / "git.log").string());
  env.set("PATH", (test::setup_test_dir() / "fake_git").string() + ":" + env_["PATH"]);
  env.unset("KESTROVA_KIOSK_UPDATE_REF");

  testing_support::TestApp app;
  std::vector<std::string> failures;
  std::mutex failed;
  const auto note = [&](const std::string& what, bool ok, const std::string& error) {
    std::lock_guard lock(failed);
    if (!ok) failures.push_back(what + ": " + error);
  };
  std::vector<std::thread> calls;
  for (int i = 0; i < 2; ++i) {
    calls.emplace_back([&] {
      auto checked = setup_controller::kiosk_update_check(app);
      note("check", checked.ok(), checked ? "" : checked.error());
    });
  }
  calls.emplace_back([&] {
    auto updated = setup_controller::kiosk_setup_update(app);
    note("update", updated.ok(), updated ? "" : updated.error());
  });
  calls.emplace_back([&] {
    auto repaired = setup_controller::kiosk_setup_repair(app);
    note("repair", repaired.ok(), repaired ? "" : repaired.error());
  });
  for (auto& call : calls) call.join();
  EXPECT_TRUE(failures.empty()) << failures.front();

  const std::string log = slurp(root_ / "git.log");
  EXPECT_EQ(log.find("overlap"), std::string::npos) << log;
  // Both checks, the update and the repair ran all their git commands, each after proving the
  // checkout and its runtime to be checkouts of their own, and reading the submodules that
  // .gitmodules declares (git config) once before its git work and again before each git that
  // may write.
  std::size_t runs = 0;
  for (std::size_t at = log.find("ran: "); at != std::string::npos; at = log.find("ran: ", at + 1)) ++runs;
  EXPECT_EQ(runs, 12U + 12U + 11U + 7U) << log;
}

// git never waits for a person: every git that a command starts has no terminal prompt, even
// when the program's own environment allows one, and nothing to read on its standard input
// (quorin-ipc's own is the pipe of its command lines).
TEST_F(KioskCheckoutTest, EveryGitOfACommandRunsWithoutAPromptAndWithNothingToRead) {
  auto real_git = process::run_shell_command("sh", std::vector<std::string>{"-c", "command -v git"});
  ASSERT_TRUE(real_git);
  const fs::path log = root_ / "git.log";
  env_["REAL_GIT"] = std::string(trim_ascii(*real_git));
  env_["PROBE_GIT_LOG"] = log.string();
  env_["PATH"] = (test::setup_test_dir() / "probe_git").string() + ":" + env_["PATH"];
  env_["GIT_TERMINAL_PROMPT"] = "1";

  struct Case {
    std::string command;
    Lines git_runs;
  };
  const std::string proof =
      "rev-parse --path-format=absolute --show-toplevel --absolute-git-dir --git-common-dir";
  const Lines proofs = {proof, proof};
  // The submodules that .gitmodules declares, read before the git work and before each git that
  // may write.
  const std::string declared = "config -z -f " + (repos_->checkout() / ".gitmodules").string() +
                               " --get-regexp ^submodule\\..*\\.path$";
  const std::vector<Case> cases = {
      {kCheck, concat({proofs,
                       {declared, declared, "fetch --prune --no-recurse-submodules", "rev-parse HEAD",
                        "rev-parse origin/main",
                        "config -f .gitmodules --get submodule.modules/lerobot-quorin.branch", declared,
                        "fetch --prune", "rev-parse HEAD", "rev-parse origin/main"}})},
      {kUpdate, concat({proofs,
                        {declared, declared, "fetch --prune --no-recurse-submodules", declared,
                         "reset --hard origin/main", declared, "submodule sync --recursive", declared,
                         "submodule update --init --recursive"}})},
      {kRepair, concat({proofs,
                        {declared, declared, "submodule sync --recursive", declared,
                         "submodule update --init --recursive --checkout modules/lerobot-quorin"}})},
  };
  for (const auto& c : cases) {
    fs::remove(log);
    const Lines out = run({c.command});
    ASSERT_FALSE(out.empty()) << c.command;
    EXPECT_EQ(out.back().rfind(R"({"ok":)", 0), 0U) << c.command << ": " << out.back() << stderr_;
    Lines expected;
    for (const auto& args : c.git_runs) expected.push_back("prompt=0 stdin=none " + args);
    Lines logged;
    std::istringstream lines(slurp(log));
    for (std::string line; std::getline(lines, line);) logged.push_back(line);
    EXPECT_EQ(logged, expected) << c.command;
  }
}

// A repository with its own origin: its uncommitted work and a commit that its origin lacks are
// what an update run on it would lose.
struct OtherRepository {
  fs::path work;
  std::string head;
};
OtherRepository other_repository(test::KioskRepos& repos, const fs::path& origin, const fs::path& work) {
  fs::create_directories(origin.parent_path());
  repos.git(origin.parent_path(),
            {"init", "-q", "--bare", "--initial-branch=main", origin.filename().string()});
  repos.git(origin.parent_path(), {"clone", "-q", origin.string(), work.string()});
  std::ofstream(work / "notes.txt") << "published\n";
  repos.git(work, {"add", "-A"});
  repos.git(work, {"commit", "-q", "-m", "Published"});
  repos.git(work, {"push", "-q", "origin", "HEAD:main"});
  std::ofstream(work / "notes.txt") << "committed here only\n";
  repos.git(work, {"commit", "-q", "-am", "Local work"});
  std::ofstream(work / "notes.txt") << "staged here\n";
  repos.git(work, {"add", "notes.txt"});
  std::ofstream(work / "notes.txt") << "not committed yet\n";
  return {work, repos.head(work)};
}

// What git would have dropped of the repository's work: its staged change and the rest.
void expect_work_kept(test::KioskRepos& repos, const OtherRepository& other, const std::string& what) {
  EXPECT_EQ(repos.head(other.work), other.head) << what;
  EXPECT_EQ(repos.git(other.work, {"diff", "--cached", "--name-only"}), "notes.txt") << what;
  EXPECT_EQ(slurp(other.work / "notes.txt"), "not committed yet\n") << what;
}

// git runs only on a checkout of its own: a project root that is a plain folder inside another
// repository, a runtime that the desktop installed into an application data folder inside a
// home-folder repository (the runtime root then comes before KESTROVA_PROJECT_ROOT), or a runtime
// submodule that is a link to another repository is refused before any git command runs on it,
// with no event; the other repository keeps its commits and its work.
TEST_F(KioskCheckoutTest, GitRunsOnlyOnACheckoutOfItsOwn) {
  struct Case {
    std::string what;
    std::function<fs::path(const OtherRepository&)> arrange;  // answers the folder refused
    std::function<std::string(const fs::path&, const OtherRepository&)> error;
  };
  const auto not_top = [](const fs::path& folder, const OtherRepository& other) {
    return "Refusing to run git in " + folder.string() +
           ": it is not the top of its own git checkout, which is " + other.work.string();
  };
  // The folder's repository is the other clone's, not the one below the folder.
  const auto not_own = [](const std::string& found, const std::string& wanted) {
    return [found, wanted](const fs::path& folder, const OtherRepository& other) {
      return "Refusing to run git in " + folder.string() + ": its git repository is " +
             (other.work / found).string() + ", not " + (folder / wanted).string();
    };
  };
  const std::vector<Case> cases = {
      {"a folder inside another repository",
       [&](const OtherRepository& other) {
         fs::path inside = other.work / "kiosk";
         fs::create_directories(inside / "modules" / "lerobot-quorin");
         fs::create_directories(inside / "setup" / "kiosk");
         std::ofstream(inside / "setup" / "kiosk" / "setup.py") << "print('setup')\n";
         env_["KESTROVA_PROJECT_ROOT"] = inside.string();
         return inside;
       },
       not_top},
      {"the desktop's runtime inside a home-folder repository",
       [&](const OtherRepository& other) {
         env_["XDG_DATA_HOME"] = (other.work / ".local" / "share").string();
         fs::path data = other.work / ".local" / "share" / "QuorinStudio";
         fs::create_directories(data / "modules" / "lerobot-quorin" / ".venv");
         return data;
       },
       not_top},
      {"a runtime that links to another repository",
       [&](const OtherRepository& other) {
         fs::remove_all(repos_->checkout_runtime());
         fs::create_directory_symlink(other.work, repos_->checkout_runtime());
         return repos_->checkout_runtime();
       },
       not_top},
      {"a .git file naming another clone's repository",
       [&](const OtherRepository& other) {
         fs::remove_all(repos_->checkout() / ".git");
         std::ofstream(repos_->checkout() / ".git") << "gitdir: " << (other.work / ".git").string() << "\n";
         return repos_->checkout();
       },
       not_own(".git", ".git")},
      {"a .git link to another clone's repository",
       [&](const OtherRepository& other) {
         fs::remove_all(repos_->checkout() / ".git");
         fs::create_directory_symlink(other.work / ".git", repos_->checkout() / ".git");
         return repos_->checkout();
       },
       not_own(".git", ".git")},
      {"a work tree that another clone added",
       [&](const OtherRepository& other) {
         fs::path added = root_ / "added" / "kiosk";
         fs::remove_all(added.parent_path());
         repos_->git(other.work, {"worktree", "add", "-q", "--detach", added.string()});
         fs::create_directories(added / "modules" / "lerobot-quorin");
         env_["KESTROVA_PROJECT_ROOT"] = added.string();
         return added;
       },
       [&](const fs::path& folder, const OtherRepository& other) {
         return "Refusing to run git in " + folder.string() + ": its git repository is " +
                (other.work / ".git" / "worktrees" / "kiosk").string() + ", not " +
                (folder / ".git").string();
       }},
      {"a .git folder that keeps its references in another clone's",
       [&](const OtherRepository& other) {
         const fs::path git_dir = repos_->checkout() / ".git";
         fs::remove_all(git_dir);
         fs::create_directories(git_dir);
         std::ofstream(git_dir / "HEAD") << "ref: refs/heads/main\n";
         std::ofstream(git_dir / "commondir") << (other.work / ".git").string() << "\n";
         return repos_->checkout();
       },
       [&](const fs::path& folder, const OtherRepository& other) {
         return "Refusing to run git in " + folder.string() +
                ": its git repository keeps its references in " + (other.work / ".git").string() +
                ", not in " + (folder / ".git").string();
       }},
      {"a runtime .git file naming another clone's repository",
       [&](const OtherRepository& other) {
         fs::remove(repos_->checkout_runtime() / ".git");
         std::ofstream(repos_->checkout_runtime() / ".git")
             << "gitdir: " << (other.work / ".git").string() << "\n";
         return repos_->checkout_runtime();
       },
       [&](const fs::path& folder, const OtherRepository& other) {
         return "Refusing to run git in " + folder.string() + ": its git repository is " +
                (other.work / ".git").string() + ", not " +
                (repos_->checkout() / ".git" / "modules").string() + "/...";
       }},
  };
  for (const auto& c : cases) {
    fresh_checkout();
    fs::remove_all(root_ / "other");
    const OtherRepository other =
        other_repository(*repos_, root_ / "other" / "origin.git", root_ / "other" / "work");
    const fs::path refused = c.arrange(other);
    const std::string app_before = checkout_head();
    repos_->push_app_change("README.md", "later\n");
    const std::string error = c.error(refused, other);
    EXPECT_EQ(run({kUpdate, kRepair, kCheck}), (Lines{fail(error), fail(error), fail(error)}))
        << c.what << stderr_;
    expect_work_kept(*repos_, other, c.what);
    EXPECT_EQ(repos_->head(repos_->checkout()), app_before) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "sudo.log")) << c.what;
  }
}

// The proof takes the checkout for what it is, whatever names it: a project root named through a
// link is updated, and git variables in the program's environment that name another repository
// reach no git of the update, which leaves that repository's work alone.
TEST_F(KioskCheckoutTest, TheCheckoutItselfIsUpdatedWhateverNamesIt) {
  struct Case {
    std::string what;
    std::function<void(const OtherRepository&)> arrange;
  };
  const std::vector<Case> cases = {
      {"a project root named by a link",
       [&](const OtherRepository&) {
         fs::remove(root_ / "kiosk-link");
         fs::create_directory_symlink(repos_->checkout(), root_ / "kiosk-link");
         env_["KESTROVA_PROJECT_ROOT"] = (root_ / "kiosk-link").string();
       }},
      {"GIT_DIR and GIT_WORK_TREE naming another repository",
       [&](const OtherRepository& other) {
         env_["GIT_DIR"] = (other.work / ".git").string();
         env_["GIT_WORK_TREE"] = other.work.string();
       }},
      {"GIT_COMMON_DIR naming another repository",
       [&](const OtherRepository& other) { env_["GIT_COMMON_DIR"] = (other.work / ".git").string(); }},
  };
  for (const auto& c : cases) {
    fresh_checkout();
    fs::remove_all(root_ / "other");
    const OtherRepository other =
        other_repository(*repos_, root_ / "other" / "origin.git", root_ / "other" / "work");
    c.arrange(other);
    const std::string app_after = repos_->push_app_change("README.md", "later\n");
    EXPECT_EQ(run({kUpdate}), concat({kUpdateEvents, {ok()}})) << c.what << stderr_;
    EXPECT_EQ(checkout_head(), app_after) << c.what;
    expect_work_kept(*repos_, other, c.what);
  }
}

// git never asks anybody for anything: against a remote that wants credentials, neither git's
// askpass helper (GIT_ASKPASS, core.askPass) nor ssh's (SSH_ASKPASS with a display) is asked,
// and the fetch fails at once with git's own text instead.
TEST_F(KioskCheckoutTest, GitNeverAsksForCredentials) {
  test::LoopbackServer server(root_);
  const std::string remote = server.url("/auth/kiosk.git");
  repos_->git(repos_->checkout(), {"remote", "set-url", "origin", remote});
  const fs::path asked = root_ / "asked.log";
  const fs::path helper = root_ / "askpass";
  std::ofstream(helper) << "#!/bin/sh\necho \"$*\" >>" << asked.string() << "\nexit 1\n";
  fs::permissions(helper, fs::perms::owner_all);
  const std::string host = remote.substr(0, remote.find("/auth"));
  const std::string refused =
      "git fetch failed: fatal: could not read Username for '" + host + "': terminal prompts disabled";
  struct Case {
    std::string what;
    test::Env added;
    bool configured = false;  // core.askPass in the checkout's own configuration
  };
  const std::vector<Case> cases = {
      {"GIT_ASKPASS", {{"GIT_ASKPASS", helper.string()}}},
      {"core.askPass", {}, true},
      {"SSH_ASKPASS with a display", {{"SSH_ASKPASS", helper.string()}, {"DISPLAY", ":0"}}},
  };
  const test::Env base = env_;
  for (const auto& c : cases) {
    env_ = base;
    for (const auto& [k, v] : c.added) env_[k] = v;
    if (c.configured) repos_->git(repos_->checkout(), {"config", "core.askPass", helper.string()});
    const Lines out = run({kCheck});
    if (c.configured) repos_->git(repos_->checkout(), {"config", "--unset", "core.askPass"});
    ASSERT_EQ(out.size(), 1U) << c.what << stderr_;
    EXPECT_NE(out[0].find(json::to_string(json::Value(refused))), std::string::npos)
        << c.what << ": " << out[0];
    EXPECT_FALSE(fs::exists(asked)) << c.what << ": " << slurp(asked);
    fs::remove(asked);
  }
}

// A git command that does not end is ended at its time limit and fails with a clear text: the
// check keeps its answer with that text as the fetch's error, the update stops at the fetch. The
// stand-in git below never ends its fetch, so only the limit can end it.
TEST_F(KioskCheckoutTest, AGitCommandThatDoesNotEndIsEndedAtItsLimit) {
  auto real_git = process::run_shell_command("sh", std::vector<std::string>{"-c", "command -v git"});
  ASSERT_TRUE(real_git);
  const fs::path bin = root_ / "hanging-git";
  fs::create_directories(bin);
  const fs::path pids = root_ / "fetch.pids";
  std::ofstream(bin / "git") << "#!/bin/sh\nif [ \"$1\" = fetch ]; then echo $$ >>" << pids.string()
                             << "; exec sleep 100000; fi\nexec " << trim_ascii(*real_git) << " \"$@\"\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
  test::EnvGuard env;
  env.set("KESTROVA_PROJECT_ROOT", repos_->checkout().string());
  env.set("PATH", bin.string() + ":" + env_["PATH"]);
  env.set("FAKE_SUDO_LOG", env_["FAKE_SUDO_LOG"]);
  env.unset("KESTROVA_KIOSK_UPDATE_REF");
  // The limit is every git command's, and the rev-parses that must succeed finish far within it
  // however busy the machine is.
  const KioskGitLimits limits{std::chrono::seconds(5), std::chrono::seconds(5)};
  const std::string ended = "git fetch failed: did not finish within 5 s and was ended";

  auto checked = check_kiosk_updates(limits);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->error, ended);
  EXPECT_EQ(checked->app_current, checkout_head());

  std::vector<std::string> steps;
  auto updated =
      update_kiosk_checkout([&](SetupProgress p) { steps.push_back(p.step + " " + p.status); }, limits);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), ended);
  EXPECT_EQ(steps, (std::vector<std::string>{"fetch started"}));

  std::istringstream started(slurp(pids));
  std::size_t fetches = 0;
  for (pid_t pid = 0; started >> pid; ++fetches) {
    EXPECT_NE(::kill(pid, 0), 0) << "a fetch still runs: " << pid;
  }
  EXPECT_EQ(fetches, 3U);  // the checkout's and the runtime's by the check, the checkout's by the update
}

// Started from a terminal (a pseudo-terminal as the program's controlling terminal), the
// program's git and the ssh it starts still meet none: ssh cannot open it for its host-key
// question and runs in batch mode unless the environment names an ssh command of its own, and the
// check answers at once with ssh's failure as the fetch's error.
TEST_F(KioskCheckoutTest, GitAndItsSshNeverReachTheProgramsTerminal) {
  const fs::path log = root_ / "ssh.log";
  const std::string with_terminal = (test::setup_test_dir() / "with_terminal.py").string();
  const std::string ssh = (test::setup_test_dir() / "fake_ssh" / "ssh").string();
  repos_->git(repos_->checkout(), {"remote", "set-url", "origin", "ssh://kiosk.invalid/kiosk.git"});
  env_["PATH"] = (test::setup_test_dir() / "fake_ssh").string() + ":" + env_["PATH"];
  env_["FAKE_SSH_LOG"] = log.string();
  const auto logged = [&] {
    Lines lines;
    std::istringstream in(slurp(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  // The pseudo-terminal is one that ssh would open: the stand-in started under it directly does.
  process::ChildCommand direct;
  direct.program = "python3";
  direct.args = {with_terminal, ssh, "kiosk.invalid"};
  direct.env = env_;
  auto ran_direct = process::run_tool(std::move(direct));
  ASSERT_TRUE(ran_direct) << ran_direct.error();
  ASSERT_EQ(logged(), (Lines{"tty=terminal kiosk.invalid"}));

  struct Case {
    std::string what;
    std::optional<std::string> ssh_command;  // GIT_SSH_COMMAND of the program's environment
    std::string arguments;                   // what ssh's arguments begin with
  };
  const std::vector<Case> cases = {
      {"the ssh of git's choosing", std::nullopt, "-o BatchMode=yes "},
      {"the environment's ssh command", "ssh -p 2222", "-p 2222 "},
  };
  const std::string app = checkout_head();
  const std::string runtime = runtime_head();
  for (const auto& c : cases) {
    fs::remove(log);
    test::IpcStart start;
    start.program = "python3";
    start.args = {with_terminal, test::quorin_ipc_binary().string()};
    start.env = env_;
    if (c.ssh_command) (*start.env)["GIT_SSH_COMMAND"] = *c.ssh_command;
    const test::IpcRun ran = test::run_quorin_ipc(kCheck + "\n", start);
    EXPECT_EQ(ran.status, 0) << c.what << ran.err;
    ASSERT_EQ(ran.lines.size(), 1U) << c.what << ran.err;
    std::string known = status({app, app, runtime, runtime, std::nullopt});
    known.resize(known.size() - std::string(R"(null}})").size());
    EXPECT_EQ(ran.lines[0].rfind(known + R"("git fetch failed: Host key verification failed.)", 0), 0U)
        << c.what << ": " << ran.lines[0];
    const Lines calls = logged();
    ASSERT_EQ(calls.size(), 1U) << c.what;
    EXPECT_EQ(calls[0].rfind("tty=none " + c.arguments, 0), 0U) << c.what << ": " << calls[0];
  }
}

// A program killed while its git holds the checkout's locks (here in `git reset`, which a
// stand-in holds at that point until the test has killed the program) leaves git's lock files.
// The next check says that the checkout needs a repair; the next update or repair removes them
// and goes through. Lock files that another git may hold (one that runs in the checkout), or that
// no run of this program left, stay.
TEST_F(KioskCheckoutTest, TheLocksThatAKilledRunLeftAreRemovedByTheNextUpdateOrRepair) {
  auto real_git = process::run_shell_command("sh", std::vector<std::string>{"-c", "command -v git"});
  ASSERT_TRUE(real_git);
  const std::string git_path(trim_ascii(*real_git));
  const Lines repair_events = {ev("submodules", "started", "Updating lerobot-quorin submodule"),
                               ev("submodules", "success", "lerobot-quorin updated"),
                               ev("complete", "success", "Repair complete"), ok()};
  const std::string left =
      "The kiosk checkout needs a repair: a kiosk update that was ended while git ran left "
      ".git/HEAD.lock, .git/refs/heads/main.lock; the next update or repair removes them";

  // Runs the update with a stand-in git until its reset holds the locks, and kills the program.
  // The stand-in and its gate are made in the test's folder of the moment, which each case makes
  // anew.
  const auto kill_during_reset = [&] {
    const fs::path bin = root_ / "stuck-git";
    const fs::path gate = root_ / "reset.gate";
    fs::remove_all(bin);
    fs::create_directories(bin);
    std::ofstream(bin / "git") << "#!/bin/sh\nif [ \"$1\" = reset ]; then\n"
                               << "  : >.git/HEAD.lock; : >.git/refs/heads/main.lock\n"
                               << "  echo $$ >" << gate.string() << "\n  exec sleep 100000\nfi\n"
                               << "exec " << git_path << " \"$@\"\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
    fs::remove(gate);
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    test::Env stuck = env_;
    stuck["PATH"] = bin.string() + ":" + env_["PATH"];
    test::IpcStart start;
    start.env = stuck;
    test::IpcSession session(start);
    session.send(kUpdate);
    pid_t git = 0;
    std::ifstream(gate) >> git;  // opens once the stand-in holds the locks
    ASSERT_GT(git, 0);
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, git, 0));
    ASSERT_GE(ended, 0);
    ASSERT_EQ(::kill(session.pid(), SIGKILL), 0);
    (void)session.finish();
    pollfd until{ended, POLLIN, 0};
    ASSERT_EQ(::poll(&until, 1, -1), 1);  // the program's git ended with it
    ::close(ended);
    ASSERT_TRUE(fs::exists(repos_->checkout() / ".git" / "HEAD.lock"));
  };

  struct Case {
    std::string what;
    Lines commands;  // after the killed update and a check
    std::function<Lines()> expected;
  };
  const std::vector<Case> cases = {
      {"then an update",
       {kUpdate},
       [&] {
         return concat({kUpdateEvents, {ok()}});
       }},
      {"then a repair",
       {kRepair, kUpdate},
       [&] {
         return concat({repair_events, kUpdateEvents, {ok()}});
       }},
  };
  for (const auto& c : cases) {
    fresh_checkout();
    const std::string app_before = checkout_head();
    const std::string runtime = runtime_head();
    const std::string app_after = repos_->push_app_change("README.md", "later\n");
    kill_during_reset();
    EXPECT_EQ(run({kCheck}),
              (Lines{status({app_before, app_after, runtime, runtime, left + "; " + kUnfinished})}))
        << c.what;
    EXPECT_EQ(run(concat({c.commands, {kCheck}})),
              concat({c.expected(), {status({app_after, app_after, runtime, runtime, std::nullopt})}}))
        << c.what << stderr_;
    EXPECT_EQ(git_locks(), Lines{}) << c.what;
  }

  // While another process works in the checkout, the killed run's lock files may be its git's:
  // they stay, the update fails on them, and once that process has ended the next update
  // removes them.
  fresh_checkout();
  const std::string app_after = repos_->push_app_change("README.md", "later\n");
  kill_during_reset();
  {
    process::ChildCommand other;
    other.program = "sleep";
    other.args = {"100000"};
    other.working_dir = repos_->checkout();
    auto working = process::Child::spawn(other);
    ASSERT_TRUE(working) << working.error();
    const Lines out = run({kUpdate});
    ASSERT_EQ(out.size(), 4U) << stderr_;
    EXPECT_EQ(out[3].rfind(R"({"err":"git reset failed: )", 0), 0U) << out[3];
    EXPECT_NE(out[3].find("HEAD.lock': File exists"), std::string::npos) << out[3];
    EXPECT_EQ(git_locks(), (Lines{".git/HEAD.lock", ".git/refs/heads/main.lock"}));
  }  // the other process ends
  EXPECT_EQ(run({kUpdate}), concat({kUpdateEvents, {ok()}})) << stderr_;
  EXPECT_EQ(checkout_head(), app_after);

  // A lock file that no run of this program left is somebody else's: it stays, and the update
  // fails on it with git's text.
  fresh_checkout();
  repos_->push_app_change("README.md", "again\n");
  std::ofstream(repos_->checkout() / ".git" / "index.lock") << "";
  const Lines out = run({kUpdate});
  ASSERT_EQ(out.size(), 4U) << stderr_;
  EXPECT_EQ(out[3].rfind(R"({"err":"git reset failed: )", 0), 0U) << out[3];
  EXPECT_NE(out[3].find("index.lock': File exists"), std::string::npos) << out[3];
  EXPECT_EQ(git_locks(), (Lines{".git/index.lock"}));
}

// The files below a folder, relative to it, sorted, each with its size.
Lines files_below(const fs::path& folder) {
  Lines files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files.push_back(entry.path().lexically_relative(folder).generic_string() + " " +
                    std::to_string(entry.file_size()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The runtime submodule as a checkout has it before its first `git submodule update --init`:
// an empty folder and no repository below .git/modules.
void uninitialise_runtime(test::KioskRepos& repos) {
  fs::remove_all(repos.checkout_runtime());
  fs::create_directories(repos.checkout_runtime());
  fs::remove_all(repos.checkout() / ".git" / "modules");
}

// Every git folder that a git command of the update, the repair or the check would use or make
// is proven first: a link to another clone's git folder at .git/modules, at the submodule's
// repository below it (before and after the submodule's checkout), or at a nested submodule's
// place; a submodule .git file that names a repository below .git/modules other than its own; a
// submodule's repository that shares another clone's references and objects (commondir); a
// folder of the objects that is a link to another clone's, where git would write its packs; a
// folder that other users may write in (where a link could appear between the proof and git);
// and a .gitmodules that puts a submodule outside git's places. Each is refused with its name
// before git runs, and the other clone keeps its HEAD, its staged change, its config and every
// file of its git folder.
TEST_F(KioskCheckoutTest, EveryGitFolderIsProvenBeforeGitRunsInIt) {
  struct Case {
    std::string what;
    std::function<std::string(const OtherRepository&)> arrange;  // answers the refusal's reason
  };
  const auto git_dir = [&] { return repos_->checkout() / ".git"; };
  const auto module_dir = [&] { return git_dir() / "modules" / "modules" / "lerobot-quorin"; };
  const std::vector<Case> cases = {
      {".git/modules a link, the submodule not checked out",
       [&](const OtherRepository& other) {
         uninitialise_runtime(*repos_);
         fs::create_directory_symlink(other.work / ".git", git_dir() / "modules");
         return (git_dir() / "modules").string() + " is a link, not the checkout's own";
       }},
      {"the submodule's repository a link, the submodule not checked out",
       [&](const OtherRepository& other) {
         uninitialise_runtime(*repos_);
         fs::create_directories(module_dir().parent_path());
         fs::create_directory_symlink(other.work / ".git", module_dir());
         return module_dir().string() + " is a link, not the checkout's own";
       }},
      {"a nested submodule's repository a link",
       [&](const OtherRepository& other) {
         fs::create_directory_symlink(other.work / ".git", module_dir() / "modules");
         return (module_dir() / "modules").string() + " is a link, not the checkout's own";
       }},
      {"the submodule's config a link to another clone's",
       [&](const OtherRepository& other) {
         fs::remove(module_dir() / "config");
         fs::create_symlink(other.work / ".git" / "config", module_dir() / "config");
         return (module_dir() / "config").string() + " is a link, not the checkout's own";
       }},
      {"a submodule .git file naming another repository below .git/modules",
       [&](const OtherRepository& other) {
         const fs::path elsewhere = git_dir() / "modules" / "elsewhere";
         repos_->git(root_, {"clone", "-q", "--separate-git-dir=" + elsewhere.string(), other.work.string(),
                             (root_ / "elsewhere").string()});
         fs::remove(repos_->checkout_runtime() / ".git");
         std::ofstream(repos_->checkout_runtime() / ".git") << "gitdir: ../../.git/modules/elsewhere\n";
         return (repos_->checkout_runtime() / ".git").string() + " names the git folder " +
                elsewhere.string() + ", not " + module_dir().string();
       }},
      {"the submodule's repository sharing another clone's references and objects, not checked out",
       [&](const OtherRepository& other) {
         uninitialise_runtime(*repos_);
         fs::create_directories(module_dir());
         std::ofstream(module_dir() / "commondir") << (other.work / ".git").string() << "\n";
         std::ofstream(module_dir() / "HEAD") << "ref: refs/heads/main\n";
         return (module_dir() / "commondir").string() +
                " makes the repository share another git folder's references and objects";
       }},
      {"a folder of the checkout's objects a link to another clone's",
       [&](const OtherRepository& other) {
         const fs::path pack = git_dir() / "objects" / "pack";
         for (const auto& file : fs::directory_iterator(pack)) {
           fs::copy(file.path(), other.work / ".git" / "objects" / "pack" / file.path().filename());
         }
         fs::remove_all(pack);
         fs::create_directory_symlink(other.work / ".git" / "objects" / "pack", pack);
         // The fetch keeps what it gets as a pack, as it does for a larger change.
         repos_->git(repos_->checkout(), {"config", "fetch.unpackLimit", "1"});
         return pack.string() + " is a link, not the checkout's own";
       }},
      {".git/modules writable by other users",
       [&](const OtherRepository&) {
         fs::permissions(git_dir() / "modules", fs::perms(0777));
         return (git_dir() / "modules").string() + " can be written by other users";
       }},
      {"a .gitmodules that puts the submodule outside the checkout",
       [&](const OtherRepository&) {
         uninitialise_runtime(*repos_);
         repos_->git(repos_->checkout(), {"config", "-f", ".gitmodules",
                                          "submodule.modules/lerobot-quorin.path", "../../other/work"});
         return (repos_->checkout() / ".gitmodules").string() +
                " declares the submodule modules/lerobot-quorin at ../../other/work, outside the places git "
                "keeps it";
       }},
  };
  for (const auto& c : cases) {
    fresh_checkout();
    fs::remove_all(root_ / "other");
    const OtherRepository other =
        other_repository(*repos_, root_ / "other" / "origin.git", root_ / "other" / "work");
    const std::string other_config = slurp(other.work / ".git" / "config");
    const std::string why = c.arrange(other);
    const Lines other_files = files_below(other.work / ".git");
    const std::string app_before = checkout_head();
    repos_->push_app_change("README.md", "later\n");
    const std::string error = "Refusing to run git in " + repos_->checkout().string() + ": " + why;
    EXPECT_EQ(run({kUpdate, kRepair, kCheck}), (Lines{fail(error), fail(error), fail(error)}))
        << c.what << stderr_;
    // No reference, object or pack came into the other clone.
    EXPECT_EQ(files_below(other.work / ".git"), other_files) << c.what;
    expect_work_kept(*repos_, other, c.what);
    EXPECT_EQ(slurp(other.work / ".git" / "config"), other_config) << c.what;
    EXPECT_EQ(checkout_head(), app_before) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "sudo.log")) << c.what;
  }
}

// A publisher that moves the runtime to a new origin with commits the old one lacks: the update's
// fetch of the project leaves the submodule to its own step, where the synchronised origin is the
// new one, and the update finishes with the runtime at the new commit.
TEST_F(KioskCheckoutTest, AnUpdateFollowsARuntimeMovedToANewOrigin) {
  const std::string moved = repos_->move_runtime(root_ / "git" / "origin" / "moved-runtime.git");
  EXPECT_EQ(run({kUpdate}), concat({kUpdateEvents, {ok()}})) << stderr_;
  EXPECT_EQ(runtime_head(), moved);
}

// No git variable of the program's environment changes what the kiosk's git does: each one below,
// set for the program, would send the update to another repository, origin, work tree, index,
// object folder or program, or make git write a file elsewhere; with each, the update runs its
// usual steps to the origin's commits, every object it fetched is in the checkout's own folder,
// the other repository keeps its work, and nothing is written where the variable points.
TEST_F(KioskCheckoutTest, NoGitVariableOfTheProgramsEnvironmentChangesWhatGitDoes) {
  struct Case {
    std::string what;
    // Sets the variables; answers a place that must not exist after the update.
    std::function<fs::path(const OtherRepository&)> arrange;
  };
  fs::path elsewhere = root_ / "elsewhere";
  const auto other_origin = [&] { return root_ / "other" / "origin.git"; };
  const std::vector<Case> cases = {
      {"GIT_CONFIG_COUNT, _KEY_0 and _VALUE_0 sending the origin to another",
       [&](const OtherRepository&) {
         env_["GIT_CONFIG_COUNT"] = "1";
         env_["GIT_CONFIG_KEY_0"] = "url." + other_origin().string() + ".insteadOf";
         env_["GIT_CONFIG_VALUE_0"] = repos_->app_origin().string();
         return fs::path(elsewhere);
       }},
      {"GIT_CONFIG_PARAMETERS naming other hooks",
       [&](const OtherRepository&) {
         fs::create_directories(elsewhere / "hooks");
         std::ofstream(elsewhere / "hooks" / "post-checkout")
             << "#!/bin/sh\necho ran >" << (elsewhere / "hooked").string() << "\n";
         fs::permissions(elsewhere / "hooks" / "post-checkout", fs::perms::owner_all);
         env_["GIT_CONFIG_PARAMETERS"] = "'core.hooksPath'='" + (elsewhere / "hooks").string() + "'";
         return elsewhere / "hooked";
       }},
      {"GIT_CONFIG_GLOBAL and GIT_CONFIG_SYSTEM sending the origin nowhere",
       [&](const OtherRepository&) {
         const fs::path config = root_ / "elsewhere.gitconfig";
         std::ofstream(config) << "[url \"" << (root_ / "nowhere").string()
                               << "\"]\n\tinsteadOf = " << repos_->app_origin().string() << "\n";
         env_["GIT_CONFIG_GLOBAL"] = config.string();
         env_["GIT_CONFIG_SYSTEM"] = config.string();
         env_["GIT_CONFIG_NOSYSTEM"] = "1";
         return fs::path(elsewhere);
       }},
      {"GIT_DIR and GIT_WORK_TREE naming another repository",
       [&](const OtherRepository& other) {
         env_["GIT_DIR"] = (other.work / ".git").string();
         env_["GIT_WORK_TREE"] = other.work.string();
         return fs::path(elsewhere);
       }},
      {"GIT_OBJECT_DIRECTORY naming another folder",
       [&](const OtherRepository&) {
         fs::create_directories(elsewhere / "objects");
         env_["GIT_OBJECT_DIRECTORY"] = (elsewhere / "objects").string();
         return elsewhere / "objects" / "pack";
       }},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES naming a copy that holds the new commits",
       [&](const OtherRepository&) {
         repos_->git(root_, {"clone", "-q", "--bare", repos_->app_origin().string(),
                             (elsewhere / "copy.git").string()});
         env_["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = (elsewhere / "copy.git" / "objects").string();
         return elsewhere / "never";
       }},
      {"GIT_INDEX_FILE naming another file",
       [&](const OtherRepository&) {
         env_["GIT_INDEX_FILE"] = (elsewhere / "index").string();
         return elsewhere / "index";
       }},
      {"GIT_CEILING_DIRECTORIES and GIT_DISCOVERY_ACROSS_FILESYSTEM",
       [&](const OtherRepository&) {
         env_["GIT_CEILING_DIRECTORIES"] = repos_->checkout().string();
         env_["GIT_DISCOVERY_ACROSS_FILESYSTEM"] = "1";
         return fs::path(elsewhere);
       }},
      {"GIT_EXEC_PATH naming other programs",
       [&](const OtherRepository&) {
         fs::create_directories(elsewhere / "exec");
         for (const char* name : {"git-submodule", "git-sh-setup"}) {
           std::ofstream(elsewhere / "exec" / name)
               << "#!/bin/sh\necho ran >" << (elsewhere / "ran").string() << "\nexit 1\n";
           fs::permissions(elsewhere / "exec" / name, fs::perms::owner_all);
         }
         env_["GIT_EXEC_PATH"] = (elsewhere / "exec").string();
         return elsewhere / "ran";
       }},
      {"GIT_TRACE and GIT_TRACE2 naming files",
       [&](const OtherRepository&) {
         fs::create_directories(elsewhere);
         env_["GIT_TRACE"] = (elsewhere / "trace").string();
         env_["GIT_TRACE2"] = (elsewhere / "trace").string();
         return elsewhere / "trace";
       }},
  };
  for (const auto& c : cases) {
    fresh_checkout();
    fs::remove_all(root_ / "other");
    fs::remove_all(elsewhere);
    const OtherRepository other = other_repository(*repos_, other_origin(), root_ / "other" / "work");
    const std::string app_after = repos_->push_app_change("README.md", "later\n");
    const std::string runtime_after = repos_->push_runtime_change("model.txt", "v2\n");
    const std::string app_recorded = repos_->head(repos_->app_origin());
    const fs::path untouched = c.arrange(other);
    EXPECT_EQ(run({kUpdate}), concat({kUpdateEvents, {ok()}})) << c.what << stderr_;
    EXPECT_EQ(checkout_head(), app_recorded) << c.what;
    EXPECT_EQ(runtime_head(), runtime_after) << c.what;
    // Read without the variables: the checkout holds every object of its new commits itself.
    for (const auto& commit : {app_after, app_recorded}) {
      repos_->git(repos_->checkout(), {"cat-file", "-e", commit + "^{tree}"});
    }
    EXPECT_EQ(repos_->git(repos_->checkout(), {"status", "--porcelain"}), "") << c.what;
    expect_work_kept(*repos_, other, c.what);
    EXPECT_FALSE(fs::exists(untouched)) << c.what << ": " << untouched;
  }
}

// A bind mount shares the device number of the tree it shows: every git folder the proof checks,
// and any other place in the checkout, is refused by name when it is a mount point, before any
// git command runs, and the other clone shown there keeps its HEAD, its staged change and every
// file of its git folder. Each run makes its own mount namespace.
TEST_F(KioskCheckoutTest, AMountAnywhereInTheCheckoutIsRefusedBeforeGitRuns) {
  struct Case {
    std::string what;
    // Makes the place and answers {the mount point in the checkout, what it shows}.
    std::function<std::pair<fs::path, fs::path>(const OtherRepository&)> arrange;
  };
  const auto git_dir = [&] { return repos_->checkout() / ".git"; };
  const auto module_dir = [&] { return git_dir() / "modules" / "modules" / "lerobot-quorin"; };
  const std::vector<Case> cases = {
      {"the submodule's repository another clone's .git, the submodule not checked out",
       [&](const OtherRepository& other) {
         uninitialise_runtime(*repos_);
         fs::create_directories(module_dir());
         return std::pair{module_dir(), other.work / ".git"};
       }},
      {"the submodule's repository another clone's .git, the submodule checked out",
       [&](const OtherRepository& other) {
         return std::pair{module_dir(), other.work / ".git"};
       }},
      {".git/modules another clone's .git",
       [&](const OtherRepository& other) {
         return std::pair{git_dir() / "modules", other.work / ".git"};
       }},
      {".git/modules another kiosk clone's .git/modules",
       [&](const OtherRepository&) {
         // Another kiosk's, as this one's was before the update.
         const fs::path second = root_ / "other" / "kiosk-modules";
         fs::copy(git_dir() / "modules", second, fs::copy_options::recursive);
         return std::pair{git_dir() / "modules", second};
       }},
      {"the checkout's .git another clone's",
       [&](const OtherRepository& other) {
         return std::pair{git_dir(), other.work / ".git"};
       }},
      {"a folder of the work tree",
       [&](const OtherRepository& other) {
         fs::create_directories(repos_->checkout() / "shown");
         return std::pair{repos_->checkout() / "shown", other.work};
       }},
      {"one file of the git folder",
       [&](const OtherRepository& other) {
         return std::pair{git_dir() / "config", other.work / ".git" / "config"};
       }},
  };
  for (const auto& c : cases) {
    fresh_checkout();
    fs::remove_all(root_ / "other");
    const OtherRepository other =
        other_repository(*repos_, root_ / "other" / "origin.git", root_ / "other" / "work");
    const auto [at, shown] = c.arrange(other);
    const Lines other_files = files_below(other.work / ".git");
    const std::string app_before = checkout_head();
    repos_->push_app_change("README.md", "later\n");
    const std::string error = "Refusing to run git in " + repos_->checkout().string() + ": " + at.string() +
                              " is a mount point, not a folder of the checkout's own";
    const auto ran = test::run_with_bind_mounts(env_, {{at, shown}}, {kUpdate, kRepair, kCheck});
    if (ran.status == test::kNoBindMounts) GTEST_SKIP() << "no mount namespace with bind mounts here";
    EXPECT_EQ(ran.lines, (Lines{fail(error), fail(error), fail(error)})) << c.what << ran.err;
    EXPECT_EQ(files_below(other.work / ".git"), other_files) << c.what;
    expect_work_kept(*repos_, other, c.what);
    EXPECT_EQ(checkout_head(), app_before) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "sudo.log")) << c.what;
  }
}

// A single file bind-mounted in the checkout after the proof has read the mount table is never
// written or read by git: the mount is placed (in the program's own mount namespace, which the
// test makes) while a stand-in holds the update's git command, either in git itself, which then
// runs with the mounts as they were when its folders were proven, or before git's mount namespace
// is made, which then finds the mount and does not start git. Either way the other clone keeps
// its work and its files, the fetch reads the checkout's own origin, and the update is refused by
// the mount point's name.
TEST_F(KioskCheckoutTest, AFileMountedAfterTheProofIsNeverSeenByGit) {
  auto real_git = process::run_shell_command("sh", std::vector<std::string>{"-c", "command -v git"});
  ASSERT_TRUE(real_git);
  struct Case {
    std::string what;
    std::string held_in;  // the stand-in that holds: "git", or "unshare" before git's namespace
    std::string held_at;  // the git command held
    fs::path point;       // below the checkout
    std::string shown;    // "config" (the other clone's .git/config), "notes" (its notes.txt)
    std::size_t events;   // the update's events before its answer
  };
  const std::vector<Case> cases = {
      {".git/config, another clone's, at the fetch in git", "git", "fetch", ".git/config", "config", 1},
      {".git/FETCH_HEAD, a file of another clone's work, at the fetch in git", "git", "fetch",
       ".git/FETCH_HEAD", "notes", 1},
      {".git/logs/HEAD, a file of another clone's work, at the reset in git", "git", "reset",
       ".git/logs/HEAD", "notes", 3},
      {".git/FETCH_HEAD, a file of another clone's work, before git's namespace is made", "unshare", "fetch",
       ".git/FETCH_HEAD", "notes", 1},
      // The script that the setup step would run as root.
      {"the setup script, a file of another clone's work, at the last git", "git", "submodule",
       "setup/kiosk/setup.py", "notes", 5},
  };
  for (const auto& c : cases) {
    fresh_checkout();
    const fs::path bin = root_ / "held-bin";
    fs::create_directories(bin);
    const std::string hold =
        "hold() { : >\"$KIOSK_TEST_HOLD/waiting\"; while [ ! -e \"$KIOSK_TEST_HOLD/open\" ]; do sleep 0.02; "
        "done; }\n";
    std::ofstream(bin / "git")
        << "#!/bin/sh\n"
        << hold << "if [ \"$KIOSK_TEST_HOLD_IN\" = git ] && [ \"$1\" = \"$KIOSK_TEST_HOLD_AT\" ]; "
        << "then hold; fi\nexec " << trim_ascii(*real_git) << " \"$@\"\n";
    std::ofstream(bin / "unshare")
        << "#!/bin/sh\n"
        << hold << "if [ \"$KIOSK_TEST_HOLD_IN\" = unshare ]; then case \" $* \" in "
        << "*\" $KIOSK_TEST_HOLD_AT \"*) hold;; esac; fi\nexec /usr/bin/unshare \"$@\"\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
    fs::permissions(bin / "unshare", fs::perms::owner_all);
    fs::remove_all(root_ / "other");
    const OtherRepository other =
        other_repository(*repos_, root_ / "other" / "origin.git", root_ / "other" / "work");
    const fs::path point = repos_->checkout() / c.point;
    if (!fs::exists(point)) std::ofstream(point).flush();
    const fs::path shown = c.shown == "config" ? other.work / ".git" / "config" : other.work / "notes.txt";
    const std::string other_config = slurp(other.work / ".git" / "config");
    const Lines other_files = files_below(other.work / ".git");
    const std::string app_after = repos_->push_app_change("README.md", "later\n");
    const fs::path gate = root_ / "gate";
    fs::remove_all(gate);
    fs::create_directories(gate);
    struct OpenGate {
      fs::path gate;
      ~OpenGate() { std::ofstream(gate / "open").flush(); }
    } open_gate{gate};

    test::IpcStart start;
    start.program = "/usr/bin/unshare";
    start.args = {"-m", "--propagation", "private", test::quorin_ipc_binary().string()};
    test::Env env = env_;
    env["PATH"] = bin.string() + ":" + env_["PATH"];
    env["KIOSK_TEST_HOLD"] = gate.string();
    env["KIOSK_TEST_HOLD_IN"] = c.held_in;
    env["KIOSK_TEST_HOLD_AT"] = c.held_at;
    start.env = env;
    test::IpcSession program(start);
    ASSERT_TRUE(program.started()) << c.what;
    program.send(kUpdate);
    // Until the stand-in holds, or the update answers without reaching it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    std::string early;
    std::size_t events = 0;
    while (!fs::exists(gate / "waiting") && early.empty() && std::chrono::steady_clock::now() < deadline) {
      if (auto line = program.next_line(std::chrono::milliseconds(10))) {
        if (line->find("\"event\"") != std::string::npos) {
          ++events;
        } else {
          early = *line;
        }
      }
    }
    ASSERT_TRUE(fs::exists(gate / "waiting"))
        << c.what << ": the update never reached its git " << c.held_at << ": " << early << program.err();
    process::ChildCommand mount;
    mount.program = "nsenter";
    mount.args = {"-t",          std::to_string(program.pid()), "-m", "mount", "--bind", shown.string(),
                  point.string()};
    auto mounted = process::run_tool(std::move(mount));
    if (!mounted || !mounted->succeeded()) GTEST_SKIP() << "no bind mount in the test's mount namespace here";
    std::ofstream(gate / "open").flush();
    const std::string answer = program.answer(std::chrono::minutes(10));
    EXPECT_EQ(program.finish(), 0) << c.what;

    EXPECT_EQ(answer, fail("Refusing to run git in " + repos_->checkout().string() + ": " + point.string() +
                           " is a mount point, not a folder of the checkout's own"))
        << c.what << program.err();
    EXPECT_EQ(events + program.events.size(), c.events) << c.what;
    EXPECT_EQ(slurp(other.work / ".git" / "config"), other_config) << c.what;
    EXPECT_EQ(files_below(other.work / ".git"), other_files) << c.what;
    expect_work_kept(*repos_, other, c.what);
    // The fetch that ran read the checkout's own origin.
    if (c.held_in == "git") {
      EXPECT_EQ(repos_->git(repos_->checkout(), {"rev-parse", "refs/remotes/origin/main"}), app_after)
          << c.what;
    }
    EXPECT_FALSE(fs::exists(root_ / "sudo.log")) << c.what;
  }
}

// What an update puts in the checkout is on the disk before its record of an unfinished update
// goes, and the record's going is on the disk too; its writing is on the disk before the first
// git command. The program's calls are recorded by the preloaded recorder.
TEST_F(KioskCheckoutTest, AnUpdateIsOnTheDiskBeforeItsRecordGoes) {
  repos_->push_app_change("README.md", "later\n");
  const fs::path log = root_ / "sync.log";
  test::Env env = env_;
  env["LD_PRELOAD"] = QUORIN_SYNC_RECORDER;
  env["QUORIN_SYNC_LOG"] = log.string();
  env["QUORIN_SYNC_LOG_PROGRAM"] = "quorin-ipc";
  const auto ran = test::run_quorin_ipc(env, {kUpdate});
  ASSERT_EQ(ran.lines.back(), ok()) << ran.err;
  Lines calls;
  std::istringstream lines(slurp(log));
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  const fs::path checkout = fs::canonical(repos_->checkout());
  const fs::path record = checkout / ".git" / "quorin-kiosk-update";
  const auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  const auto end = static_cast<std::ptrdiff_t>(calls.size());
  const auto written = at("fsync " + record.string());
  ASSERT_LT(written + 1, end) << slurp(log);
  EXPECT_EQ(calls[static_cast<std::size_t>(written + 1)], "fsync " + (checkout / ".git").string())
      << slurp(log);
  const auto synced = at("syncfs " + checkout.string());
  EXPECT_LT(written, synced) << slurp(log);
  const auto removed = at("unlink " + record.string());
  ASSERT_LT(synced, end) << slurp(log);
  ASSERT_LT(removed, end) << slurp(log);
  EXPECT_LT(synced, removed) << slurp(log);
  ASSERT_LT(removed + 1, end) << slurp(log);
  EXPECT_EQ(calls[static_cast<std::size_t>(removed + 1)], "fsync " + (checkout / ".git").string())
      << slurp(log);
}

// An update killed at any of its steps, its setup among them, is due until an update has run
// all of them: the check says so even where both commits already match, and the next update
// runs every step again. Each step is held by a stand-in (git, or the setup script) that tells
// the test its process id through a pipe and waits; the test then kills the program and it.
TEST_F(KioskCheckoutTest, AnUpdateKilledAtAnyStepIsDueUntilAnUpdateFinishes) {
  auto real_git = process::run_shell_command("sh", std::vector<std::string>{"-c", "command -v git"});
  ASSERT_TRUE(real_git);
  const std::string git_path(trim_ascii(*real_git));
  struct Case {
    std::string step;    // git's first argument that holds, or "setup"
    bool moved = false;  // whether the checkout is on the remote commit by then
  };
  const std::vector<Case> cases = {{"fetch"}, {"reset"}, {"submodule", true}, {"setup", true}};
  for (const auto& c : cases) {
    fresh_checkout();
    const std::string app_before = checkout_head();
    const std::string runtime = runtime_head();
    const fs::path gate = root_ / "step.gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const std::string held_setup = "import os, signal\nwith open('" + gate.string() +
                                   "', 'w') as gate:\n    gate.write(str(os.getpid()))\nsignal.pause()\n";
    const std::string app_after = repos_->push_app_change(
        "setup/kiosk/setup.py",
        c.step == "setup" ? held_setup : std::string("import sys\nprint('setup', file=sys.stderr)\n"));
    const fs::path bin = root_ / "held-git";
    fs::create_directories(bin);
    std::ofstream(bin / "git") << "#!/bin/sh\nif [ \"$1\" = " << c.step << " ]; then\n"
                               << "  echo $$ >" << gate.string() << "\n  exec sleep infinity\nfi\n"
                               << "exec " << git_path << " \"$@\"\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
    test::Env held = env_;
    held["PATH"] = bin.string() + ":" + env_["PATH"];
    {
      test::IpcStart start;
      start.env = held;
      test::IpcSession session(start);
      session.send(kUpdate);
      pid_t step = 0;
      std::ifstream(gate) >> step;  // opens once the step runs
      ASSERT_GT(step, 0) << c.step;
      ASSERT_EQ(::kill(session.pid(), SIGKILL), 0);
      (void)session.finish();
      (void)::kill(step, SIGKILL);
    }
    const std::string current = c.moved ? app_after : app_before;
    EXPECT_EQ(run({kCheck}), (Lines{status({current, app_after, runtime, runtime, kUnfinished, true})}))
        << c.step << stderr_;
    const std::string fixed = repos_->push_app_change("setup/kiosk/setup.py",
                                                      "import sys\nprint('setup again', file=sys.stderr)\n");
    EXPECT_EQ(run({kUpdate, kCheck}),
              concat({kUpdateEvents, {ok(), status({fixed, fixed, runtime, runtime, std::nullopt})}}))
        << c.step << stderr_;
  }
}

// The stand-in setup script that waits until the file exists and then ends well.
std::string setup_held_until(const fs::path& release) {
  return "import os, time\nwhile not os.path.exists('" + release.string() + "'):\n    time.sleep(0.05)\n";
}

// Reads the session's lines until the update reports that its setup started.
bool until_setup(test::IpcSession& session) {
  while (auto line = session.next_line()) {
    if (*line == kUpdateEvents[6]) return true;
  }
  return false;
}

// An update holds the checkout from before its first step to the end of its setup: a second
// update meanwhile (here from another program) is refused before any step, and a
// check says the first is due until its own setup ends, so that no update takes the record of
// another's end. An update killed during its setup holds nothing: the next one runs. The setup
// is a stand-in that waits until the test leaves a file.
TEST_F(KioskCheckoutTest, ASecondUpdateWhileOneRunsIsRefusedAndTheFirstIsDueUntilItsSetupEnds) {
  const fs::path release = root_ / "setup.release";
  const std::string runtime = runtime_head();
  const std::string app_after = repos_->push_app_change("setup/kiosk/setup.py", setup_held_until(release));
  const std::string running = "A kiosk update is already running";
  const std::string due = status({app_after, app_after, runtime, runtime, kUnfinished, true});
  test::IpcStart start;
  start.env = env_;
  {
    test::IpcSession first(start);
    first.send(kUpdate);
    ASSERT_TRUE(until_setup(first));
    test::IpcSession second(start);
    second.send(kUpdate);
    EXPECT_EQ(second.next_line(), fail(running));
    second.send(kCheck);
    EXPECT_EQ(second.next_line(), due);
    std::ofstream(release) << "";
    EXPECT_EQ(first.answer(), ok());
    (void)first.finish();
    (void)second.finish();
  }
  EXPECT_EQ(run({kCheck}), (Lines{status({app_after, app_after, runtime, runtime, std::nullopt})}))
      << stderr_;
  EXPECT_EQ(sudo_calls(), (Lines{setup_call()}));

  fs::remove(release);
  {
    test::IpcSession killed(start);
    killed.send(kUpdate);
    ASSERT_TRUE(until_setup(killed));
    killed.kill();
    (void)killed.finish();
  }
  EXPECT_EQ(run({kCheck}), (Lines{due})) << stderr_;
  std::ofstream(release) << "";
  EXPECT_EQ(run({kUpdate, kCheck}),
            concat({kUpdateEvents, {ok(), status({app_after, app_after, runtime, runtime, std::nullopt})}}))
      << stderr_;
}

// The update reference names one commit in a form git check-ref-format admits: a range or an
// expression is refused by the update before any git command, and the check knows no remote
// commit for it (instead of git's answer for the range, which differs from any commit).
TEST_F(KioskCheckoutTest, AReferenceThatIsNotOneCommitsNameIsRefused) {
  const std::string app = checkout_head();
  const std::string runtime = runtime_head();
  for (const std::string reference : {"origin/main..HEAD", "..", "origin/main^{tree}", "HEAD~1", "HEAD^!",
                                      "origin/main@{1}", "origin/main\nHEAD", "origin/ma in"}) {
    env_["KESTROVA_KIOSK_UPDATE_REF"] = reference;
    EXPECT_EQ(run({kUpdate, kCheck}), (Lines{fail("Invalid kiosk update reference: " + reference),
                                             status({app, std::nullopt, runtime, runtime, std::nullopt})}))
        << reference << stderr_;
    EXPECT_EQ(checkout_head(), app) << reference;
  }
  EXPECT_FALSE(fs::exists(root_ / "sudo.log"));
}

// The reference rule is git's own: for every name, is_reference_name agrees with
// git check-ref-format --allow-onelevel, except that a name git would take for an option is
// never a reference.
TEST(KioskReferenceTest, TheFormsGitAdmitsAsOneName) {
  const std::vector<std::string> names = {"origin/main",
                                          "main",
                                          "HEAD",
                                          "v1.0",
                                          "refs/tags/v1.0",
                                          "0123456789abcdef0123456789abcdef01234567",
                                          "feature/a-b_c",
                                          "a..b",
                                          "..",
                                          "a^{tree}",
                                          "a~1",
                                          "a^",
                                          "a@{1}",
                                          "@",
                                          "a b",
                                          "a:b",
                                          "a?",
                                          "a*",
                                          "a[b",
                                          "a\\b",
                                          "/a",
                                          "a/",
                                          "a//b",
                                          ".a",
                                          "a/.b",
                                          "a.lock",
                                          "a/b.lock",
                                          "a.",
                                          "a\tb",
                                          "a\x7f",
                                          "",
                                          "-x",
                                          "--all"};
  for (const auto& name : names) {
    process::ChildCommand check;
    check.program = "git";
    check.args = {"check-ref-format", "--allow-onelevel", name};
    auto ran = process::run_tool(std::move(check));
    ASSERT_TRUE(ran) << ran.error();
    const bool git_admits = ran->succeeded() && !name.starts_with("-");
    EXPECT_EQ(is_reference_name(name), git_admits) << "\"" << name << "\"";
  }
}

TEST_F(KioskCheckoutTest, WithoutAProjectRootNoCommandSendsAnEvent) {
  fs::create_directories(root_ / "empty");
  env_["KESTROVA_PROJECT_ROOT"] = (root_ / "empty").string();
  const Lines out = run({kCheck, kUpdate, kRepair});
  ASSERT_EQ(out.size(), 3U) << stderr_;
  for (const auto& line : out) EXPECT_EQ(line.rfind(R"({"err":"Project root not found.)", 0), 0U) << line;
}

}  // namespace
}  // namespace quorin::setup
