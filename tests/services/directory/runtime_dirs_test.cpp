/*
 * Checks how the project root is found and how the module, interpreter and cache paths are derived
 * from it or from HOME. The search tries the runtime root, then the trimmed override variable,
 * then the device folder, and its error lists the candidates it tried in that order; a development
 * build uses the parent of the working folder instead. The runtime root is shared by the whole
 * process, so cases set it themselves rather than rely on an earlier one. Two cases need a process
 * in another state and start this same test binary again, with a variable that selects the branch
 * to run.
 */
#include "services/directory/runtime_dirs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "services/process/child.hpp"
#include "support/child_env.hpp"
#include "support/fake_runtime/env_guard.hpp"
#include "support/temp_folder.hpp"

namespace quorin::directory {
namespace {

namespace fs = std::filesystem;
using quorin::test::EnvGuard;

// The process-wide runtime root can be set but never cleared, so the cases that need an empty
// slot or a development build folder run in a fresh copy of this test binary.
constexpr const char* kProbeVariable = "QUORIN_RUNTIME_DIRS_PROBE";

class TempDir : public test::TempFolder {
 public:
  TempDir() : TempFolder("quorin-dirs") {}
  // A folder that holds modules/lerobot-quorin.
  [[nodiscard]] fs::path project(const std::string& name) const {
    // Creates the whole chain of folders, so a call both makes the project and returns its root.
    // Calling it again with the same name does no harm.
    fs::create_directories(path() / name / "modules" / "lerobot-quorin");
    return path() / name;
  }
};

// Builds the full expected error from candidates that already carry their quotes and escapes. Two
// entries "/a" and "/b" give ["/a", "/b"], so a comparison checks order and separators too.
std::string not_found(const std::vector<std::string>& quoted_candidates) {
  std::string list;
  for (std::size_t i = 0; i < quoted_candidates.size(); ++i) {
    if (i > 0) list += ", ";
    list += quoted_candidates[i];
  }
  return "Project root not found. Expected modules/lerobot-quorin in one of: [" + list +
         "]. Set KESTROVA_PROJECT_ROOT to override.";
}

// Adds quotes without escaping, which fits as long as the device path holds no quote or backslash.
std::string quoted_device() { return "\"" + device_project_dir().string() + "\""; }

// Runs one test of `exe` in a child process with the probe variable set; answers its exit status.
int run_probe(const fs::path& exe, const std::string& test_name, const std::string& probe,
              const fs::path& cwd) {
  process::ChildCommand command;
  command.program = exe.string();
  // The name must match the test exactly and be changed along with it: a filter that matches
  // nothing runs no test, and GoogleTest by default still reports success.
  command.args = {"--gtest_filter=" + test_name};
  command.working_dir = cwd;
  test::Env env = test::program_environment();
  env[std::string(kProbeVariable)] = probe;
  command.env = std::move(env);
  command.stdout_mode = process::Stdio::Inherit;
  command.stderr_mode = process::Stdio::Inherit;
  auto child = process::Child::spawn(command);
  // A child that could not start and one ended by a signal both give -1, so neither can pass for
  // the 0 the callers expect.
  if (!child.ok()) return -1;
  return (*child)->wait().code.value_or(-1);
}

// An unset variable means the ordinary run. The value is compared as well, so that each probe
// enters just its own branch.
bool in_probe(const char* probe) {
  const char* value = std::getenv(kProbeVariable);
  return value != nullptr && std::string(value) == probe;
}

TEST(CheckPathSegment, AcceptsOnePlainNameAndRefusesEverythingElse) {
  struct Case {
    // A std::string rather than a C string, so that the last case keeps its zero byte: "a\0b" with
    // length 3 would otherwise shrink to the valid name "a".
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"arm-1", true},
      {"my robot", true},
      {"a.json", true},
      {"...", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../etc", false},
      {"a/b", false},
      {"a\\b", false},
      {"C:", false},
      {"x:y", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_path_segment(c.name).ok(), c.ok) << "name: " << c.name;
  }
  // The refusal must name the offending segment in quotes.
  const auto refused = check_path_segment("..");
  EXPECT_NE(refused.error().find("\"..\""), std::string::npos) << refused.error();
}

// The match is case-sensitive and looks at the parent path alone. For "/src/app/target/debug" the
// folder is "/src/app/target", which holds no marker, while "target/debug/deps" still contains
// one.
TEST(IsDevExecutable, LooksForTheFourMarkersInTheFolderOnly) {
  struct Case {
    fs::path exe;
    bool dev;
  };
  const std::vector<Case> cases = {
      {"/src/app/target/debug/quorin", true},
      {"/src/app/target/release/quorin", true},
      {"/src/app/target\\release/quorin", true},  // a folder name holding a backslash
      {"/src/app/target\\debug/quorin", true},
      {"/src/app/target/debug/deps/quorin", true},
      {"/src/app/Target/Debug/quorin", false},
      {"/src/app/TARGET/RELEASE/quorin", false},
      {"/src/app/target/debug", false},  // the marker is the executable's own name, not its folder
      {"/opt/quorin/quorin", false},
      {"quorin", false},  // no folder at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dev_executable(c.exe), c.dev) << c.exe;
  }
}

TEST(GetDevProjectRoot, IsTheParentOfTheWorkingFolder) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "checkout" / "app");
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path() / "checkout" / "app");
  auto root = get_dev_project_root();
  // The old working folder comes back before any assertion, because a failed ASSERT leaves the
  // function at once and the later tests would run inside a temporary folder.
  fs::current_path(old);
  ASSERT_TRUE(root.ok()) << root.error();
  // Both sides are made canonical since the system reports the working folder with symbolic links
  // resolved, while the temporary path may still contain one.
  EXPECT_EQ(fs::canonical(*root), fs::canonical(tmp.path() / "checkout"));
}

TEST(GetDevProjectRoot, AWorkingFolderThatIsGoneIsASystemErrorWithItsNumber) {
  TempDir tmp;
  const fs::path gone = tmp.path() / "gone";
  fs::create_directories(gone);
  const fs::path old = fs::current_path();
  fs::current_path(gone);
  // Linux allows a process to remove its own working folder; asking for the current path then
  // fails with ENOENT, the number expected in the message.
  fs::remove(gone);
  auto root = get_dev_project_root();
  fs::current_path(old);
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error(), "Failed to get current directory: " + std::string(std::strerror(ENOENT)) +
                              " (os error " + std::to_string(ENOENT) + ")");
}

TEST(ResolveProjectRoot, RuntimeRootWithTheModuleWinsOverTheOverride) {
  TempDir tmp;
  EnvGuard env;
  // Both candidates hold the module, so the order of the search alone decides the result.
  set_runtime_root(tmp.project("installed"));
  env.set("KESTROVA_PROJECT_ROOT", tmp.project("override").string());
  auto root = resolve_project_root();
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(*root, tmp.path() / "installed");
}

TEST(ResolveProjectRoot, OverrideWinsWhenTheRuntimeRootLacksTheModuleAndIsUsedTrimmed) {
  TempDir tmp;
  EnvGuard env;
  fs::create_directories(tmp.path() / "empty");
  set_runtime_root(tmp.path() / "empty");
  const fs::path override_root = tmp.project("with spaces");
  // Blanks, tabs and line ends around the value are dropped, but the space inside "with spaces"
  // must survive.
  env.set("KESTROVA_PROJECT_ROOT", " \t" + override_root.string() + "\n ");
  auto root = resolve_project_root();
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(*root, override_root);
}

TEST(ResolveProjectRoot, AFileNamedLikeTheModuleCounts) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "p" / "modules");
  // The search asks whether the path exists, not whether it is a folder.
  std::ofstream(tmp.path() / "p" / "modules" / "lerobot-quorin") << "not a folder";
  set_runtime_root(tmp.path() / "p");
  auto root = resolve_project_root();
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(*root, tmp.path() / "p");
}

TEST(ResolveProjectRoot, TheLastRuntimeRootSetIsTheOneUsed) {
  TempDir tmp;
  // Both roots would qualify, so getting the second one shows that a later call replaces the
  // earlier value.
  set_runtime_root(tmp.project("first"));
  set_runtime_root(tmp.project("second"));
  auto root = resolve_project_root();
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(*root, tmp.path() / "second");
}

TEST(ResolveProjectRoot, ErrorListsTheCandidatesInOrderEscaped) {
  TempDir tmp;
  EnvGuard env;
  // This name needs escaping: in the message each quote gains a backslash in front and the
  // backslash is doubled. The folder is not created, so the search moves on to the next candidate.
  set_runtime_root(tmp.path() / "a \"quoted\" \\ root");
  env.set("KESTROVA_PROJECT_ROOT", "  " + (tmp.path() / "missing").string() + "\n");
  const std::string base = tmp.path().string();
  // The override appears without its surrounding blanks, so the list shows the path that was tried
  // rather than the raw variable.
  EXPECT_EQ(resolve_project_root().error(), not_found({"\"" + base + "/a \\\"quoted\\\" \\\\ root\"",
                                                       "\"" + base + "/missing\"", quoted_device()}));
}

TEST(ResolveProjectRoot, BlankOverrideIsNeitherTriedNorListed) {
  TempDir tmp;
  EnvGuard env;
  set_runtime_root(tmp.path() / "none");
  // Trimming leaves nothing, and the variable then counts as unset. Otherwise an empty candidate
  // would show up in the list.
  env.set("KESTROVA_PROJECT_ROOT", " \n\t ");
  EXPECT_EQ(resolve_project_root().error(),
            not_found({"\"" + (tmp.path() / "none").string() + "\"", quoted_device()}));
}

TEST(ResolveProjectRoot, NothingIsCachedBetweenCalls) {
  TempDir tmp;
  EnvGuard env;
  env.unset("KESTROVA_PROJECT_ROOT");
  set_runtime_root(tmp.path() / "later");
  // The failure has to come first: the same root is searched again once its module folder exists,
  // and a remembered error would make the second call fail.
  ASSERT_FALSE(resolve_project_root().ok());
  fs::create_directories(tmp.path() / "later" / "modules" / "lerobot-quorin");
  auto root = resolve_project_root();
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(*root, tmp.path() / "later");
}

// Before the setup hook has set a runtime root the search starts at the override.
TEST(ResolveProjectRoot, WithoutRuntimeRootStartsAtTheOverride) {
  // The branch for the child process, where no other case has set a runtime root. The list
  // therefore begins with the override, and after its removal just the device folder is left.
  if (in_probe("fresh")) {
    EnvGuard env;
    env.set("KESTROVA_PROJECT_ROOT", "/nonexistent/quorin-override");
    EXPECT_EQ(resolve_project_root().error(),
              not_found({"\"/nonexistent/quorin-override\"", quoted_device()}));
    env.unset("KESTROVA_PROJECT_ROOT");
    EXPECT_EQ(resolve_project_root().error(), not_found({quoted_device()}));
    // Without this return the child would go on to start a child of its own.
    return;
  }
  TempDir tmp;
  // The link /proc/self/exe gives the path of the running test binary, whatever folder it was
  // started from.
  EXPECT_EQ(run_probe(fs::read_symlink("/proc/self/exe"),
                      "ResolveProjectRoot.WithoutRuntimeRootStartsAtTheOverride", "fresh", tmp.path()),
            0);
}

// In a development build the parent of the working folder is the root, module or not.
TEST(ResolveProjectRoot, DevelopmentBuildUsesTheParentOfTheWorkingFolder) {
  if (in_probe("dev")) {
    TempDir tmp;
    EnvGuard env;
    // Both of these roots hold the module and would win in an ordinary build, so the result below
    // shows that development mode skips them.
    set_runtime_root(tmp.project("installed"));
    env.set("KESTROVA_PROJECT_ROOT", tmp.project("override").string());
    ASSERT_TRUE(is_dev_mode());
    auto root = resolve_project_root();
    ASSERT_TRUE(root.ok()) << root.error();
    EXPECT_EQ(fs::canonical(*root), fs::canonical(fs::current_path().parent_path()));
    // The chosen root has no module, yet it is accepted, and the module path is still derived from
    // it without a check.
    EXPECT_FALSE(has_lerobot_module(*root));
    auto module = get_lerobot_dir();
    ASSERT_TRUE(module.ok());
    EXPECT_EQ(*module, *root / "modules" / "lerobot-quorin");
    return;
  }
  // The ordinary run must not be in development mode itself, or the copy below would prove nothing
  // about the folder it is placed in.
  ASSERT_FALSE(is_dev_mode()) << "this build folder looks like a development build folder";
  TempDir tmp;
  const fs::path build = tmp.path() / "app" / "target" / "debug";
  fs::create_directories(build);
  fs::create_directories(tmp.path() / "checkout" / "app");
  const fs::path copy = build / "directory_and_log_tests";
  // A real copy is needed: with a symbolic link, /proc/self/exe would lead back to the original
  // build folder and the marker would be lost.
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
  fs::permissions(copy, fs::perms::owner_all);
  // The child starts in checkout/app, so checkout is the root it must find.
  EXPECT_EQ(run_probe(copy, "ResolveProjectRoot.DevelopmentBuildUsesTheParentOfTheWorkingFolder", "dev",
                      tmp.path() / "checkout" / "app"),
            0);
}

TEST(RuntimePaths, ModuleScriptsAndInterpreterFollowTheProjectRoot) {
  TempDir tmp;
  const fs::path root = tmp.project("rt");
  set_runtime_root(root);
  EXPECT_EQ(get_lerobot_dir().value(), root / "modules" / "lerobot-quorin");
  EXPECT_EQ(get_venv_scripts_dir().value(), root / "modules" / "lerobot-quorin" / ".venv" / "bin");
  EXPECT_EQ(get_python_executable().value(),
            root / "modules" / "lerobot-quorin" / ".venv" / "bin" / "python");

  // In the second half no candidate holds the module, and all three functions must pass the search
  // error on unchanged.
  set_runtime_root(tmp.path() / "gone");
  EnvGuard env;
  env.unset("KESTROVA_PROJECT_ROOT");
  const std::string expected = not_found({"\"" + (tmp.path() / "gone").string() + "\"", quoted_device()});
  EXPECT_EQ(get_lerobot_dir().error(), expected);
  EXPECT_EQ(get_venv_scripts_dir().error(), expected);
  EXPECT_EQ(get_python_executable().error(), expected);
}

TEST(CachePaths, LieBelowTheProfileFolder) {
  // The expected paths are built from the HOME of the test process, which therefore has to be set.
  const fs::path cache = fs::path(std::getenv("HOME")) / ".cache" / "huggingface" / "lerobot";
  EXPECT_EQ(get_lerobot_cache_dir().value(), cache);
  EXPECT_EQ(get_config_path("arm one").value(), cache / "arm one" / "config.json");
  EXPECT_EQ(get_remote_config_path("arm one").value(), cache / "arm one" / "remote_config.json");
  EXPECT_EQ(get_calibration_file_path("so101_follower", "arm one.json").value(),
            cache / "calibration" / "robots" / "so101_follower" / "arm one.json");
  // The owner part of a model id is dropped, so "org/act" is stored under "act".
  EXPECT_EQ(get_ai_model_path("org/act", "checkpoints").value(), cache / "ai_models" / "act" / "checkpoints");
}

TEST(CachePaths, OutsideNamesThatAreNotOneSegmentAreRefused) {
  // Each call gets one bad name beside valid arguments, so a refusal can be traced to that
  // argument.
  for (const std::string bad : {"..", ".", "", "a/b", "a\\b", "c:d"}) {
    EXPECT_FALSE(get_config_path(bad).ok()) << bad;
    EXPECT_FALSE(get_remote_config_path(bad).ok()) << bad;
    EXPECT_FALSE(get_calibration_file_path(bad, "x.json").ok()) << bad;
    EXPECT_FALSE(get_calibration_file_path("so101", bad).ok()) << bad;
    EXPECT_FALSE(get_ai_model_path("org/act", bad).ok()) << bad;
  }
  // The id is split at "/" first and the remaining part is then checked: "org/.." yields "..",
  // which would climb out of the models folder. An id with no part left after trimming is refused
  // as well.
  EXPECT_FALSE(get_ai_model_dir("org/..").ok());
  EXPECT_FALSE(get_ai_model_dir("org/a\\b").ok());
  EXPECT_FALSE(get_ai_model_dir("  / ").ok());
}

// Parts are trimmed and blank ones skipped from the end. "org/ /" splits into "org", a blank and
// an empty part, so "org" remains.
TEST(CachePaths, ModelFolderIsTheLastNonBlankPartTrimmed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"org/model", "model"}, {"org/model/", "model"}, {"org/model//", "model"}, {" org / model ", "model"},
      {"model", "model"},     {"  model\t", "model"},  {"a/b/c", "c"},           {"org/ /", "org"},
  };
  const fs::path models = get_lerobot_cache_dir().value() / "ai_models";
  for (const auto& [id, folder] : cases) {
    EXPECT_EQ(model_folder_name(id), folder) << id;
    EXPECT_EQ(get_ai_model_dir(id).value(), models / folder) << id;
  }
}

TEST(CachePaths, WithoutAHomeFolderTheCacheCannotBeFound) {
  EnvGuard env;
  env.unset("HOME");
  // A missing HOME is an error with no fallback folder, and the functions built on the cache
  // folder return the same text.
  EXPECT_EQ(get_lerobot_cache_dir().error(), "Could not determine home directory");
  EXPECT_EQ(get_config_path("arm").error(), "Could not determine home directory");
  EXPECT_EQ(get_ai_model_dir("org/model").error(), "Could not determine home directory");
}

}  // namespace
}  // namespace quorin::directory
