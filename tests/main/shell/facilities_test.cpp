#include "main/shell/facilities.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quorin::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what process control asked of it.
class RecordingApp final : public AppHandle {
 public:
  void emit(std::string_view, json::Value) override {}
  StateRegistry& states() override { return states_; }
  AsyncRuntime& runtime() override { std::abort(); }
  WindowControl* window(std::string_view) override { return nullptr; }
  void exit(int code) override { exits.push_back(code); }
  void restart() override { ++restarts; }

  std::vector<int> exits;
  int restarts = 0;

 private:
  StateRegistry states_;
};

struct Outcome {
  bool taken = false;
  std::optional<Expected<json::Value>> answer;
};

Outcome call(FacilityRegistry& registry, AppHandle& app, std::string name, std::optional<json::Value> args) {
  Outcome outcome;
  CommandCall command{std::move(name), std::move(args),
                      [&outcome](Expected<json::Value> result) { outcome.answer.emplace(std::move(result)); }};
  outcome.taken = registry.dispatch(app, command);
  return outcome;
}

json::Value object(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value(json::Object(members));
}

FacilityRegistry all_facilities() {
  FacilityRegistry registry;
  for (auto facility : {Facility::Dialogs, Facility::FileSystem, Facility::ProcessControl, Facility::Opener,
                        Facility::Shell, Facility::Updater}) {
    registry.install(facility);
  }
  return registry;
}

TEST(FacilityRegistry, KeepsInstallationOrderAndIgnoresASecondInstall) {
  FacilityRegistry registry;
  EXPECT_TRUE(registry.install(Facility::Opener));
  EXPECT_TRUE(registry.install(Facility::Dialogs));
  EXPECT_FALSE(registry.install(Facility::Opener));
  EXPECT_EQ(registry.installed(), (std::vector<std::string_view>{"opener", "dialog"}));
  // Only an installed opener brings the link rule into the page.
  EXPECT_NE(registry.page_scripts().find("plugin:opener|open_url"), std::string::npos);
  FacilityRegistry without_opener;
  without_opener.install(Facility::Dialogs);
  EXPECT_EQ(without_opener.page_scripts().find("plugin:opener|open_url"), std::string::npos);
}

TEST(FacilityRegistry, LeavesCallsThatNoInstalledFacilityKnows) {
  FacilityRegistry registry;
  registry.install(Facility::Dialogs);
  RecordingApp app;
  for (const char* name : {"get_app_mode", "plugin:dialog|message", "plugin:process|exit", "plugin:dialog",
                           "plugin:|exit", "plugin:Dialog|message"}) {
    const auto outcome = call(registry, app, name, object({}));
    EXPECT_FALSE(outcome.taken) << name;
    EXPECT_FALSE(outcome.answer) << name;
  }
  EXPECT_TRUE(app.exits.empty());
}

TEST(ProcessFacility, ExitAndRestartWithTheirArguments) {
  auto registry = all_facilities();
  struct Case {
    std::string name;
    std::optional<json::Value> args;
    std::vector<int> exits;
    int restarts;
    std::string error;  // empty: answered null
  };
  const std::vector<Case> cases{
      {"plugin:process|exit", object({}), {0}, 0, ""},
      {"plugin:process|exit", object({{"code", json::Value(nullptr)}}), {0}, 0, ""},
      {"plugin:process|exit", object({{"code", json::Value(3)}}), {3}, 0, ""},
      {"plugin:process|exit", object({{"code", json::Value(-1)}}), {-1}, 0, ""},
      {"plugin:process|exit", object({{"code", json::Value("3")}}), {}, 0,
       "invalid args `code` for command `plugin:process|exit`: expected an i32 exit code"},
      {"plugin:process|exit", object({{"code", json::Value(4294967296LL)}}), {}, 0,
       "invalid args `code` for command `plugin:process|exit`: expected an i32 exit code"},
      {"plugin:process|exit", std::nullopt, {}, 0,
       "invalid args `code` for command `plugin:process|exit`: command plugin:process|exit expected a value for key "
       "code but the IPC call used a bytes payload"},
      {"plugin:process|restart", object({}), {}, 1, ""},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    const auto outcome = call(registry, app, c.name, c.args);
    ASSERT_TRUE(outcome.taken) << c.name;
    ASSERT_TRUE(outcome.answer) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(*outcome.answer) << outcome.answer->error();
    } else {
      ASSERT_FALSE(*outcome.answer);
      EXPECT_EQ(outcome.answer->error(), c.error);
    }
    EXPECT_EQ(app.exits, c.exits) << c.name;
    EXPECT_EQ(app.restarts, c.restarts) << c.name;
  }
}

// The opener with a stand-in xdg-open first on PATH, recording each argument on its own line.
class OpenerFacilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("quorin-opener-" + std::to_string(getpid()));
    fs::create_directories(dir);
    log = dir / "opened.log";
    std::ofstream(dir / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                                   << log.string() << "'\n";
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_path = path != nullptr ? path : "";
    setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::vector<std::string> opened(std::size_t expected) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
      lines.clear();
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= expected) break;
      std::this_thread::sleep_for(50ms);
    }
    return lines;
  }
  fs::path dir;
  fs::path log;
  std::string saved_path;
};

TEST_F(OpenerFacilityTest, HandsTheTargetToTheHandlerAsOneArgument) {
  auto registry = all_facilities();
  RecordingApp app;
  const std::string tricky_url = "https://example.invalid/a b?x=1;touch '" + (dir / "pwned").string() + "'&$(id)";
  auto outcome = call(registry, app, "plugin:opener|open_url", object({{"url", json::Value(tricky_url)}}));
  ASSERT_TRUE(outcome.answer && *outcome.answer) << (outcome.answer ? outcome.answer->error() : "no answer");
  EXPECT_EQ(opened(1), (std::vector<std::string>{tricky_url}));

  outcome = call(registry, app, "plugin:opener|open_path", object({{"path", json::Value("-h")}}));
  ASSERT_TRUE(outcome.answer && *outcome.answer);
  EXPECT_EQ(opened(2), (std::vector<std::string>{tricky_url, "./-h"}));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST_F(OpenerFacilityTest, RefusesBadArgumentsWithoutStartingTheHandler) {
  auto registry = all_facilities();
  RecordingApp app;
  const std::vector<std::pair<json::Value, std::string>> open_url_cases{
      {object({}), "invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing "
                   "required key url"},
      {object({{"url", json::Value(5)}}), "invalid args `url` for command `plugin:opener|open_url`: expected a string"},
      {object({{"url", json::Value("--help")}}), "not a URL: --help"},
      {object({{"url", json::Value("no scheme here")}}), "not a URL: no scheme here"},
      {object({{"url", json::Value("https://example.invalid")}, {"with", json::Value("firefox")}}),
       "opening with a chosen program is not supported; the default handler is used"},
  };
  for (const auto& [args, error] : open_url_cases) {
    auto outcome = call(registry, app, "plugin:opener|open_url", args);
    ASSERT_TRUE(outcome.answer);
    ASSERT_FALSE(*outcome.answer);
    EXPECT_EQ(outcome.answer->error(), error);
  }
  auto empty_path = call(registry, app, "plugin:opener|open_path", object({{"path", json::Value("")}}));
  ASSERT_TRUE(empty_path.answer && !*empty_path.answer);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(OpenerFacilityTest, AMissingHandlerIsAnError) {
  setenv("PATH", (dir / "empty").c_str(), 1);
  auto registry = all_facilities();
  RecordingApp app;
  auto outcome = call(registry, app, "plugin:opener|open_url", object({{"url", json::Value("https://example.invalid")}}));
  ASSERT_TRUE(outcome.answer);
  ASSERT_FALSE(*outcome.answer);
  EXPECT_EQ(outcome.answer->error(), "Failed to open https://example.invalid: xdg-open: No such file or directory");
}

}  // namespace
}  // namespace quorin::shell
