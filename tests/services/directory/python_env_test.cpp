#include "services/directory/python_env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "services/directory/runtime_dirs.hpp"
#include "support/fake_runtime.hpp"
#include "support/fake_runtime/env_guard.hpp"

namespace quorin::directory {
namespace {

namespace fs = std::filesystem;
using quorin::test::EnvGuard;
using quorin::test::FakeRuntime;

class PythonEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { set_runtime_root(runtime_.project_root()); }
  [[nodiscard]] fs::path scripts() const { return runtime_.module_dir() / ".venv" / "bin"; }

  FakeRuntime runtime_;
  EnvGuard env_;
};

TEST_F(PythonEnvTest, BothFormsSetTheThreeVariablesOverTheWholeEnvironment) {
  env_.set("PATH", "/usr/bin:/bin");
  env_.set("VIRTUAL_ENV", "/somewhere/else");
  env_.set("DISPLAY", ":7");
  env_.set("QUORIN_INHERITED", "kept");
  env_.set("Path", "/only/by/this/name");  // Linux names are distinct by case

  EnvMap direct;
  ASSERT_TRUE(build_python_env(direct).ok());
  auto remote = build_remote_python_env();
  ASSERT_TRUE(remote.ok()) << remote.error();
  for (const EnvMap* env : {&direct, &*remote}) {
    EXPECT_EQ(env->at("VIRTUAL_ENV"), (runtime_.module_dir() / ".venv").string());
    EXPECT_EQ(env->at("PATH"), scripts().string() + ":/usr/bin:/bin");
    EXPECT_EQ(env->at("DISPLAY"), ":0");
    EXPECT_EQ(env->at("QUORIN_INHERITED"), "kept");
    EXPECT_EQ(env->at("Path"), "/only/by/this/name");
    EXPECT_EQ(env->at("HOME"), std::getenv("HOME"));
  }
}

TEST_F(PythonEnvTest, AnUnsetOrEmptyPathLeavesOnlyTheScriptsFolderWithNoEmptyEntry) {
  for (const bool unset : {true, false}) {
    if (unset) {
      env_.unset("PATH");
    } else {
      env_.set("PATH", "");
    }
    auto remote = build_remote_python_env();
    ASSERT_TRUE(remote.ok());
    EXPECT_EQ(remote->at("PATH"), scripts().string()) << (unset ? "unset" : "empty");
    directory::EnvMap direct;
    ASSERT_TRUE(build_python_env(direct).ok());
    EXPECT_EQ(direct.at("PATH"), scripts().string()) << (unset ? "unset" : "empty");
  }
}

TEST_F(PythonEnvTest, TheScriptsFolderIsPutInFrontEvenWhenAlreadyOnPath) {
  env_.set("PATH", scripts().string() + ":/bin");
  auto remote = build_remote_python_env();
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(remote->at("PATH"), scripts().string() + ":" + scripts().string() + ":/bin");
}

TEST_F(PythonEnvTest, TheMapFormHoldsTextOnlyTheDirectFormKeepsBytes) {
  env_.set("QUORIN_LATIN1", "caf\xE9");
  auto remote = build_remote_python_env();
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(remote->at("QUORIN_LATIN1"), "caf\xEF\xBF\xBD");
  EnvMap direct;
  ASSERT_TRUE(build_python_env(direct).ok());
  EXPECT_EQ(direct.at("QUORIN_LATIN1"), "caf\xE9");
}

TEST_F(PythonEnvTest, EachCallSeesTheEnvironmentAndRootOfThatMoment) {
  env_.set("QUORIN_CHANGING", "one");
  auto first = build_remote_python_env();
  env_.set("QUORIN_CHANGING", "two");
  FakeRuntime other;
  set_runtime_root(other.project_root());
  auto second = build_remote_python_env();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->at("QUORIN_CHANGING"), "one");
  EXPECT_EQ(second->at("QUORIN_CHANGING"), "two");
  EXPECT_EQ(second->at("VIRTUAL_ENV"), (other.module_dir() / ".venv").string());
}

TEST_F(PythonEnvTest, WithoutAProjectRootBothFormsFailWithTheSearchError) {
  set_runtime_root(runtime_.scratch_dir());
  env_.unset("KESTROVA_PROJECT_ROOT");
  const std::string expected = resolve_project_root().error();
  ASSERT_EQ(expected.rfind("Project root not found. ", 0), 0u) << expected;
  EnvMap direct;
  EXPECT_EQ(build_python_env(direct).error(), expected);
  EXPECT_EQ(build_remote_python_env().error(), expected);
}

// The environment as a started runtime script sees it, interpreter and working folder included.
TEST_F(PythonEnvTest, ARuntimeChildStartedWithItRunsFromTheVirtualEnvironment) {
  env_.set("PATH", "/usr/bin:/bin");
  EnvMap env;
  ASSERT_TRUE(build_python_env(env).ok());
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string python = get_python_executable().value().string();
  const std::string script(FakeRuntime::kTeleoperate);
  const std::string id_arg = "--id=arm one";
  std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),  // NOLINT
                             const_cast<char*>(id_arg.c_str()), nullptr};                           // NOLINT
  runtime_.set(FakeRuntime::kTeleoperate, quorin::test::FakeScript().out("hello"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, get_lerobot_dir().value().c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const auto runs = runtime_.runs(FakeRuntime::kTeleoperate);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, std::vector<std::string>{"--id=arm one"});
  EXPECT_EQ(runs[0].cwd, runtime_.module_dir());
  EXPECT_EQ(runs[0].executable, python);
  EXPECT_EQ(runs[0].env.at("VIRTUAL_ENV"), env.at("VIRTUAL_ENV"));
  EXPECT_EQ(runs[0].env.at("PATH"), scripts().string() + ":/usr/bin:/bin");
  EXPECT_EQ(runs[0].env.at("DISPLAY"), ":0");
}

}  // namespace
}  // namespace quorin::directory
