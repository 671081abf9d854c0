/*
 * Checks the environment built for Python children in its two forms: one fills a map the caller
 * passes in, the other returns a map or an error. Each case points the process-wide runtime root
 * at a fake runtime, changes variables of the test process, builds the environment and compares
 * entries. The root and the variables must be in place before the build call, because both are
 * read at that moment. The last case hands the map to a real child and compares what the child
 * recorded.
 */
#include "services/directory/python_env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/directory/runtime_dirs.hpp"
#include "services/process/child.hpp"
#include "support/fake_runtime.hpp"
#include "support/fake_runtime/env_guard.hpp"

namespace quorin::directory {
namespace {

namespace fs = std::filesystem;
using quorin::test::EnvGuard;
using quorin::test::FakeRuntime;

class PythonEnvTest : public ::testing::Test {
 protected:
  // The root outlives a case because it belongs to the process, and some cases move it elsewhere.
  // Setting it again here makes every case start from its own fake runtime.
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
  // Both forms must agree entry by entry. The scripts folder is put before the inherited PATH,
  // DISPLAY changes from ":7" to ":0", and the unrelated variables pass through unchanged.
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
  // Joining the scripts folder to an empty PATH with a colon would leave an empty entry, which a
  // PATH search reads as the current folder. So neither case may end in ":".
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
  // Existing entries are not searched for duplicates, so the folder appears twice.
  EXPECT_EQ(remote->at("PATH"), scripts().string() + ":" + scripts().string() + ":/bin");
}

TEST_F(PythonEnvTest, TheMapFormHoldsTextOnlyTheDirectFormKeepsBytes) {
  env_.set("QUORIN_LATIN1", "caf\xE9");
  auto remote = build_remote_python_env();
  ASSERT_TRUE(remote.ok());
  // A lone E9 byte is not valid UTF-8, so the returned map holds the replacement character U+FFFD,
  // whose bytes are EF BF BD. The direct form below keeps the original byte.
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
  // The first map was built before the change and still says "one", so a result is a snapshot and
  // does not follow later changes.
  EXPECT_EQ(first->at("QUORIN_CHANGING"), "one");
  EXPECT_EQ(second->at("QUORIN_CHANGING"), "two");
  EXPECT_EQ(second->at("VIRTUAL_ENV"), (other.module_dir() / ".venv").string());
}

TEST_F(PythonEnvTest, WithoutAProjectRootBothFormsFailWithTheSearchError) {
  // The scratch folder holds no module, and the override is removed so that it cannot supply a
  // root instead.
  set_runtime_root(runtime_.scratch_dir());
  env_.unset("KESTROVA_PROJECT_ROOT");
  const std::string expected = resolve_project_root().error();
  // The expected text comes from the resolver itself, so this makes sure that it really is the
  // search error before the two forms are compared with it.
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

  const std::string python = get_python_executable().value().string();
  runtime_.set(FakeRuntime::kTeleoperate, quorin::test::FakeScript().out("hello"));
  process::ChildCommand command;
  command.program = python;
  // The script is given by its bare name, which resolves because the child's working folder is the
  // module folder.
  command.args = {std::string(FakeRuntime::kTeleoperate), "--id=arm one"};
  command.working_dir = get_lerobot_dir().value();
  command.env = env;
  // Output is discarded since the run record holds the evidence, while stderr stays visible to
  // explain a failing script.
  command.stdout_mode = process::Stdio::Null;
  command.stderr_mode = process::Stdio::Inherit;
  auto child = process::Child::spawn(command);
  ASSERT_TRUE(child.ok()) << child.error();
  const process::ExitStatus status = (*child)->wait();
  // A child ended by a signal has no code, so the message names the signal instead.
  ASSERT_EQ(status.code, 0) << (status.signal ? "signal " + std::to_string(*status.signal) : "");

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
