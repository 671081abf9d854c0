/*
 * Drives the shell's facilities the way a page does: a named command with JSON arguments goes to
 * the registry, which checks the access rules, lets a facility act and answers through a callback.
 * A fake window host and a recording application show what was asked of them. The base fixture
 * reads the answer as soon as dispatch returns; the opener and updater fixtures wait on futures,
 * since their answers come from other threads. The updater tests run against a local HTTPS server
 * with its own certificates and signing key, and one of them starts a copy of this program to let
 * it be replaced.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "main/app/async_runtime.hpp"
#include "main/app/context.hpp"
#include "main/shell/facilities/registry.hpp"
#include "services/process/child.hpp"
#include "setup/loopback_server.hpp"
#include "support/fake_runtime/env_guard.hpp"
#include "support/files.hpp"
#include "support/minisign_signer.hpp"
#include "support/recording_app.hpp"
#include "support/tar_writer.hpp"
#include "support/temp_folder.hpp"

namespace quorin::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A page of the application's own scheme, which the rules admit in a normal build too.
constexpr std::string_view kPage = "quorin://localhost/desktop/settings/";
// Set for a copy of this program that runs from an installed tree of its own.
constexpr const char* kInstalledRun = "QUORIN_TEST_INSTALLED_RUN";

// Records what process control and event emission asked of it, with a real runtime for the
// facilities that answer from a task.
class RecordingApp final : public testing_support::RecordingApp {
 public:
  RecordingApp() : testing_support::RecordingApp(std::make_unique<ThreadPoolRuntime>(2, 4)) {}
};

// A window of known state; dialogs are answered with the prepared answer.
class FakeHost final : public ShellHost {
 public:
  // Answers before it returns, so a dialog command has its result by the time dispatch is over.
  // The request is kept first, for the tests to inspect.
  void show_dialog(DialogRequest request, std::function<void(bool)> done) override {
    dialogs.push_back(request);
    done(answer);
  }
  // Knows the window "main" alone; for another label the missing state becomes the error "window
  // not found".
  std::optional<WindowState> window_state(std::string_view label) override {
    if (label != "main") return std::nullopt;
    return state;
  }
  bool toggle_maximize(std::string_view) override {
    ++toggles;
    return true;
  }
  // Two screens side by side, the second starting at x 1920 where the first ends. The left one is
  // the primary monitor and the right one the current one, so the two getters cannot be mixed up
  // unnoticed.
  std::vector<MonitorInfo> monitors(std::string_view) override {
    return {MonitorInfo{"left", 0, 0, 1920, 1080, 1.0, true, false},
            MonitorInfo{"right", 1920, 0, 1280, 1024, 2.0, false, true}};
  }
  std::optional<std::pair<int, int>> cursor_position() override { return std::pair{5, 6}; }

  // What the user is supposed to have clicked; tests set it before the call.
  bool answer = true;
  std::vector<DialogRequest> dialogs;
  WindowState state;
  int toggles = 0;
};

// What came of one call. A refusal by the rules still counts as taken, because the registry has
// answered it; a call that was not taken is left to the caller.
struct Outcome {
  bool taken = false;
  // Empty as long as the callback has not run; otherwise it holds either the value or the error
  // text.
  std::optional<Expected<json::Value>> answer;
  // Puts the three possible outcomes into one string, so a table of cases can compare values and
  // errors alike.
  [[nodiscard]] std::string text() const {
    if (!answer) return "(no answer)";
    return *answer ? json::to_string(**answer) : "error: " + answer->error();
  }
};

// Spells out the pair type so that nested braces in the tests turn into a JSON object.
json::Value object(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value(json::Object(members));
}

// Gives each test its own folder tree, context and registry, so a test may change scopes or
// install facilities without affecting the next.
class FacilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "data" / "logs");
    // Home and data lie inside the scratch folder, so $HOME and $APPDATA in the scopes never lead
    // to the real user's files.
    folders = ScopeFolders{root / "home", root / "data", root / "data"};
    // The window, app, event and resource commands used below are not in this list; the registry
    // answers them without an installation.
    for (auto facility : {Facility::Dialogs, Facility::FileSystem, Facility::ProcessControl, Facility::Opener,
                          Facility::Shell, Facility::Updater}) {
      registry.install(facility);
    }
    registry.set_scope_folders(folders);
  }

  // Makes a call and returns what has been answered by then. The callback writes to a local
  // variable by reference, so this suits just those commands that answer before dispatch returns;
  // a later answer would write to an object that is gone.
  Outcome call(std::string name, std::optional<json::Value> args, std::string_view window = "main",
               std::string_view page = kPage, bool with_host = true) {
    Outcome outcome;
    CommandCall command{std::move(name), std::move(args), [&outcome](Expected<json::Value> result) {
                          outcome.answer.emplace(std::move(result));
                        }};
    // A null host stands for a shell that has no window to ask.
    outcome.taken = registry.dispatch(app, with_host ? &host : nullptr, context, window, page, command);
    return outcome;
  }

  // Has to be declared before root, which is initialised from it; members are set up in the order
  // of their declaration.
  test::TempFolder scratch{"quorin-facilities"};
  const fs::path root = scratch.path();
  ScopeFolders folders;
  // The test's own context, handed to dispatch with each call, so a change to its scopes or
  // endpoints takes effect at the next call.
  AppContext context = build_app_context({});
  FacilityRegistry registry;
  RecordingApp app;
  FakeHost host;
};

TEST(FacilityRegistry, KeepsInstallationOrderAndIgnoresASecondInstall) {
  FacilityRegistry registry;
  EXPECT_TRUE(registry.install(Facility::Opener));
  EXPECT_TRUE(registry.install(Facility::Dialogs));
  EXPECT_FALSE(registry.install(Facility::Opener));
  // The repeated opener neither appears twice nor moves behind the dialog.
  EXPECT_EQ(registry.installed(), (std::vector<std::string_view>{"opener", "dialog"}));
}

TEST(FacilityRegistry, PageScriptsFollowTheContextsOrderStartingWithTheCore) {
  FacilityRegistry registry;
  // Installed in an order unlike the expected one, so a registry that simply followed the
  // installation would fail the check below.
  for (auto facility : {Facility::Updater, Facility::Dialogs, Facility::ProcessControl, Facility::Opener,
                        Facility::FileSystem, Facility::Shell}) {
    registry.install(facility);
  }
  const std::string scripts = registry.page_scripts(build_app_context({}).global_scripts);
  std::vector<std::size_t> at;
  // One recognisable piece of each script, listed in the order they have to appear.
  for (std::string_view marker : {"Object.defineProperty(window, \"__QUORIN__\"", "api.dialog =", "api.fs =",
                                  "api.opener =", "api.process =", "api.shell =", "api.updater ="}) {
    at.push_back(scripts.find(marker));
    // Needed besides the check of the order: a marker that is not found gives the largest possible
    // position, which would still count as sorted if it came last.
    EXPECT_NE(at.back(), std::string::npos) << marker;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  // Only an installed opener brings the link rule into the page.
  FacilityRegistry without_opener;
  // The opener is named in the wanted scripts but not installed, so its script must stay out.
  without_opener.install(Facility::Dialogs);
  EXPECT_EQ(without_opener.page_scripts({"core", "dialog", "opener"}).find("plugin:opener|open_url"),
            std::string::npos);
}

// Separates three outcomes: refused by the rules, answered, and left for others to handle.
TEST_F(FacilitiesTest, RefusesWhatTheRulesDoNotAdmitAndLeavesTheRest) {
  struct Case {
    std::string name;
    std::string window;
    std::string page;
    bool taken;
    std::string answer;
  };
  // Each of window, page and command is varied by itself against the admitted title call. The two
  // rows that are not taken get no answer at all, so the shell can go on to handle them; the
  // application command is passed on even from a foreign page, since these rules do not cover it.
  const std::vector<Case> cases{
      {"plugin:window|set_title", "main", std::string(kPage), true,
       "error: Command plugin:window|set_title not allowed by ACL"},
      {"plugin:shell|open", "main", std::string(kPage), true,
       "error: Command plugin:shell|open not allowed by ACL"},
      {"plugin:dialog", "main", std::string(kPage), true, "error: Command plugin:dialog not allowed by ACL"},
      {"plugin:window|title", "other", std::string(kPage), true,
       "error: Command plugin:window|title not allowed by ACL"},
      {"plugin:window|title", "main", "https://example.invalid/", true,
       "error: Command plugin:window|title not allowed by ACL"},
      // Development origins are admitted only in a development build.
      {"plugin:window|title", "main", "http://127.0.0.1:3000/", true,
       "error: Command plugin:window|title not allowed by ACL"},
      {"plugin:window|title", "main", std::string(kPage), true, "\"Quorin Studio\""},
      // Admitted, but no facility of this shell answers it: the shell says "not found".
      {"plugin:menu|new", "main", std::string(kPage), false, "(no answer)"},
      // Application commands are not the facilities' business.
      {"get_app_mode", "main", "https://example.invalid/", false, "(no answer)"},
  };
  // Gives the one admitted window call in the table something to read.
  host.state.title = "Quorin Studio";
  for (const auto& c : cases) {
    const auto outcome = call(c.name, object({}), c.window, c.page);
    EXPECT_EQ(outcome.taken, c.taken) << c.name << " from " << c.window << " at " << c.page;
    EXPECT_EQ(outcome.text(), c.answer) << c.name << " from " << c.window << " at " << c.page;
  }
  // None of the calls above may have had process control as a side effect.
  EXPECT_TRUE(app.exits().empty());
}

TEST_F(FacilitiesTest, ProcessExitAndRestartWithTheirArguments) {
  // The exit codes expected to reach the application; an empty list means that the call was
  // refused before that.
  struct Case {
    std::optional<json::Value> args;
    std::vector<int> exits;
    std::string answer;
  };
  // A missing code and a null code both mean 0. The value 4294967296 is 2 to the power of 32 and
  // would become 0 if cut to 32 bits, so it has to be refused and not taken for a successful exit.
  // Arguments that are absent altogether stand for a call with a bytes payload, which has no keys
  // to look up.
  const std::vector<Case> cases{
      {object({}), {0}, "null"},
      {object({{"code", json::Value(nullptr)}}), {0}, "null"},
      {object({{"code", json::Value(3)}}), {3}, "null"},
      {object({{"code", json::Value(-1)}}), {-1}, "null"},
      {object({{"code", json::Value("3")}}),
       {},
       "error: invalid args `code` for command `plugin:process|exit`: expected an i32 exit code"},
      {object({{"code", json::Value(4294967296LL)}}),
       {},
       "error: invalid args `code` for command `plugin:process|exit`: expected an i32 exit code"},
      {std::nullopt,
       {},
       "error: invalid args `code` for command `plugin:process|exit`: command plugin:process|exit expected a "
       "value "
       "for key code but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    // Each row compares the complete list of exits, so those of the row before have to go.
    app.clear_exits();
    const auto outcome = call("plugin:process|exit", c.args);
    EXPECT_EQ(outcome.text(), c.answer);
    EXPECT_EQ(app.exits(), c.exits);
  }
  EXPECT_EQ(call("plugin:process|restart", object({})).text(), "null");
  EXPECT_EQ(app.restarts(), 1);
}

TEST_F(FacilitiesTest, DialogsAskTheWindowAndAnswerByTheirKind) {
  // With the user declining, the message dialog still answers null, which shows that its result
  // does not depend on the button, while confirm passes the refusal on as false.
  host.answer = false;
  EXPECT_EQ(
      call("plugin:dialog|message", object({{"message", json::Value("Saved")}, {"title", json::Value("T")}}))
          .text(),
      "null");
  EXPECT_EQ(call("plugin:dialog|confirm", object({{"message", json::Value("Sure?")},
                                                  {"kind", json::Value("warning")},
                                                  {"okButtonLabel", json::Value("Go")}}))
                .text(),
            "false");
  host.answer = true;
  EXPECT_EQ(call("plugin:dialog|ask", object({{"message", json::Value("Really?")},
                                              {"yesButtonLabel", json::Value("Yes!")},
                                              {"noButtonLabel", json::Value("Never")}}))
                .text(),
            "true");
  // The entries are read by index below, so a missing dialog has to end the test here.
  ASSERT_EQ(host.dialogs.size(), 3u);
  EXPECT_EQ(host.dialogs[0].buttons, DialogRequest::Buttons::Ok);
  EXPECT_EQ(host.dialogs[0].title, "T");
  EXPECT_EQ(host.dialogs[1].buttons, DialogRequest::Buttons::OkCancel);
  EXPECT_EQ(host.dialogs[1].kind, "warning");
  EXPECT_EQ(host.dialogs[1].ok_label, "Go");
  EXPECT_EQ(host.dialogs[2].buttons, DialogRequest::Buttons::YesNo);
  // The labels for yes and no travel in the same two fields that confirm uses for OK and cancel.
  EXPECT_EQ(host.dialogs[2].ok_label, "Yes!");
  EXPECT_EQ(host.dialogs[2].cancel_label, "Never");

  EXPECT_EQ(
      call("plugin:dialog|message", object({})).text(),
      "error: invalid args `message` for command `plugin:dialog|message`: command plugin:dialog|message "
      "missing required key message");
  EXPECT_EQ(
      call("plugin:dialog|message", object({{"message", json::Value("x")}, {"kind", json::Value("loud")}}))
          .text(),
      "error: invalid args `kind` for command `plugin:dialog|message`: expected one of info, warning, error");
  // The two faulty calls were refused before a dialog was shown, so the count is still three.
  EXPECT_EQ(host.dialogs.size(), 3u);
}

// With the context as built, the file commands are admitted by name but no path is, so the scope
// is what refuses them.
TEST_F(FacilitiesTest, EveryFileSystemCommandIsHeldToItsEmptyScope) {
  const std::string log = (root / "data" / "logs" / "frontend.log").string();
  // The file really exists; without it, an error could come from the missing file just as well as
  // from the scope.
  std::ofstream(log) << "line\n";
  const std::vector<std::pair<std::string, json::Value>> cases{
      {"plugin:fs|exists", object({{"path", json::Value(log)}})},
      {"plugin:fs|read_file", object({{"path", json::Value(log)}})},
      {"plugin:fs|read_text_file", object({{"path", json::Value(log)}})},
      {"plugin:fs|read_dir", object({{"path", json::Value(log)}})},
      {"plugin:fs|mkdir", object({{"path", json::Value(log)}})},
      {"plugin:fs|remove", object({{"path", json::Value(log)}})},
      {"plugin:fs|rename", object({{"oldPath", json::Value(log)}, {"newPath", json::Value(log + ".2")}})},
      {"plugin:fs|copy_file", object({{"fromPath", json::Value(log)}, {"toPath", json::Value(log + ".2")}})},
  };
  for (const auto& [name, args] : cases) {
    // The commands with two paths name the first of them, the source, in their error.
    EXPECT_EQ(call(name, args).text(), "error: forbidden path: " + log) << name;
  }
  // Checks on disk that the refused remove, rename and copy have done nothing.
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(log + ".2"));
}

TEST_F(FacilitiesTest, FileSystemCommandsWorkInsideAScopeThatAdmitsTheirPaths) {
  // Opens up the data folder for this test only. The pattern covers names with a leading dot as
  // well, as the file .hidden below shows.
  context.access.global_scopes["fs"].allow = {object({{"path", json::Value("$APPDATA/**")}})};
  // This path also falls under the allowed pattern, so refusing it depends on denied entries being
  // stronger.
  context.access.global_scopes["fs"].deny = {object({{"path", json::Value("$APPDATA/secret")}})};
  const std::string dir = (root / "data" / "notes").string();
  EXPECT_EQ(call("plugin:fs|mkdir", object({{"path", json::Value(dir)}})).text(), "null");
  // The byte 0xff is not valid UTF-8: reading as text turns it into the replacement character,
  // while reading the bytes gives 97 and 255 unchanged.
  std::ofstream(dir + "/.hidden") << "a\xff";
  EXPECT_EQ(call("plugin:fs|read_text_file", object({{"path", json::Value(dir + "/.hidden")}})).text(),
            "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(call("plugin:fs|read_file", object({{"path", json::Value(dir + "/.hidden")}})).text(),
            "[97,255]");
  EXPECT_EQ(call("plugin:fs|read_dir", object({{"path", json::Value(dir)}})).text(),
            R"([{"isDirectory":false,"isFile":true,"isSymlink":false,"name":".hidden"}])");
  // The path normalises to the denied "secret" beside the notes folder, although it begins with an
  // admitted folder. The error repeats it as the page wrote it.
  EXPECT_EQ(call("plugin:fs|exists", object({{"path", json::Value(dir + "/../secret")}})).text(),
            "error: forbidden path: " + dir + "/../secret");
  EXPECT_EQ(call("plugin:fs|exists", object({{"path", json::Value("relative/path")}})).text(),
            "error: forbidden path: relative/path");
  // The folder still holds .hidden, so removing it needs the recursive option.
  EXPECT_EQ(call("plugin:fs|remove",
                 object({{"path", json::Value(dir)}, {"options", object({{"recursive", true}})}}))
                .text(),
            "null");
  EXPECT_FALSE(fs::exists(dir));
}

// A page receives an event as long as at least one of its listeners for that name is left; each
// listen call gives a number that unlisten takes back.
TEST_F(FacilitiesTest, ListenersDecideWhichEventsThePageGets) {
  auto first = call("plugin:event|listen", object({{"event", json::Value("teleop-log")}}));
  auto second = call("plugin:event|listen", object({{"event", json::Value("teleop-log")}}));
  // Both numbers are dereferenced further down, so the test stops here if either call has failed.
  ASSERT_TRUE(first.answer && *first.answer && second.answer && *second.answer);
  EXPECT_TRUE(registry.listeners().has("teleop-log"));
  EXPECT_FALSE(registry.listeners().has("inference-log"));
  EXPECT_EQ(
      call("plugin:event|listen", object({{"event", json::Value("bad name!")}})).text(),
      "error: invalid event name \"bad name!\": only letters, digits, \"-\", \"/\", \":\" and \"_\" are "
      "accepted");
  EXPECT_EQ(call("plugin:event|unlisten",
                 object({{"event", json::Value("teleop-log")}, {"eventId", **first.answer}}))
                .text(),
            "null");
  // One of two listeners is gone, so the name has to count as listened to; a plain flag for each
  // event would fail here.
  EXPECT_TRUE(registry.listeners().has("teleop-log"));
  (void)call("plugin:event|unlisten",
             object({{"event", json::Value("teleop-log")}, {"eventId", **second.answer}}));
  EXPECT_FALSE(registry.listeners().has("teleop-log"));

  EXPECT_EQ(call("plugin:event|emit",
                 object({{"event", json::Value("page-said")}, {"payload", object({{"a", 1}})}}))
                .text(),
            "null");
  // The recorder writes the event name, a space and the payload as JSON.
  EXPECT_EQ(app.event_texts(), std::vector<std::string>{R"(page-said {"a":1})"});
}

TEST_F(FacilitiesTest, WindowGettersReadTheWindowAndTheAppGettersTheContext) {
  host.state.title = "Quorin Studio";
  host.state.fullscreen = true;
  host.state.inner_width = 1280;
  host.state.inner_height = 800;
  // Title, full screen and size come from the values set above; maximised, decorated and the scale
  // factor keep the defaults of the window state. Sizes and positions are compared as text, so the
  // alphabetical order of the keys counts too.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plugin:window|title", "\"Quorin Studio\""},
      {"plugin:window|is_fullscreen", "true"},
      {"plugin:window|is_maximized", "false"},
      {"plugin:window|is_decorated", "true"},
      {"plugin:window|inner_size", R"({"height":800,"width":1280})"},
      {"plugin:window|scale_factor", "1.0"},
      {"plugin:window|get_all_windows", R"(["main"])"},
      {"plugin:window|primary_monitor",
       R"({"name":"left","position":{"x":0,"y":0},"scaleFactor":1.0,"size":{"height":1080,"width":1920}})"},
      {"plugin:window|current_monitor",
       R"({"name":"right","position":{"x":1920,"y":0},"scaleFactor":2.0,"size":{"height":1024,"width":1280}})"},
      {"plugin:window|cursor_position", R"({"x":5,"y":6})"},
      {"plugin:window|internal_toggle_maximize", "null"},
      {"plugin:app|name", "\"QuorinStudio\""},
      {"plugin:app|version", "\"0.0.6\""},
      {"plugin:app|identifier", "\"QuorinStudio\""},
  };
  for (const auto& [name, answer] : cases) EXPECT_EQ(call(name, object({})).text(), answer) << name;
  // Exactly one toggle: none of the getters in the table may have caused another.
  EXPECT_EQ(host.toggles, 1);
  // The x value 2000 lies between 1920 and 3199, the range of the right monitor, and y 10 lies
  // within its height.
  EXPECT_EQ(
      call("plugin:window|monitor_from_point", object({{"x", 2000}, {"y", 10}})).text(),
      R"({"name":"right","position":{"x":1920,"y":0},"scaleFactor":2.0,"size":{"height":1024,"width":1280}})");
  // The label in the arguments names the window to read, which need not be the calling one. The
  // caller is admitted here, so the error comes from the host not knowing "other".
  EXPECT_EQ(call("plugin:window|title", object({{"label", json::Value("other")}})).text(),
            "error: window not found");
  EXPECT_EQ(call("plugin:window|title", object({}), "main", kPage, /*with_host=*/false).text(),
            "error: window not found");
}

TEST_F(FacilitiesTest, ResourcesCloseOnlyWhatThePageHolds) {
  // The table of resources takes a shared pointer to some object; a plain int is enough to test
  // handing out and closing its number.
  const auto id = registry.resources().add(std::make_shared<int>(1));
  EXPECT_EQ(call("plugin:resources|close", object({{"rid", json::Value(id)}})).text(), "null");
  // A number is spent once it is closed, so a second close is an error and not silently accepted.
  EXPECT_EQ(call("plugin:resources|close", object({{"rid", json::Value(id)}})).text(),
            "error: resource id " + std::to_string(id) + " is invalid");
}

// The rules admit the spawn command by name, so the refusal comes from the shell scope and names
// the program.
TEST_F(FacilitiesTest, ShellStartsNoProgramForThePage) {
  EXPECT_EQ(
      call("plugin:shell|spawn", object({{"program", json::Value("sh")}, {"args", json::Array{}}})).text(),
      "error: program not allowed on the configured shell scope: sh");
}

// The opener with a stand-in xdg-open first on PATH, recording each argument on its own line; for
// an argument ending in "no-handler" it exits with status 3, as xdg-open does when it finds no
// program for the target.
class OpenerFacilityTest : public FacilitiesTest {
 protected:
  // Runs the base set-up first, then puts the script in place and changes PATH. The script appends
  // to the log before it looks at its argument, so a target without a handler is recorded as well.
  void SetUp() override {
    FacilitiesTest::SetUp();
    fs::create_directories(root / "bin");
    log = root / "opened.log";
    std::ofstream(root / "bin" / "xdg-open")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << log.string()
        << "'\ncase \"$1\" in *no-handler) exit 3;; esac\n";
    // A file written through a stream has no execute permission, without which the script could
    // not be started.
    fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_path = path != nullptr ? path : "";
    // Put in front and not in place of the old value, so other programs can still be found.
    setenv("PATH", ((root / "bin").string() + ":" + saved_path).c_str(), 1);
  }
  // PATH belongs to the whole process; without this, later tests would look for programs in a
  // folder that has been removed.
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    FacilitiesTest::TearDown();
  }
  // The answer, which comes once the handler has ended (on the thread that reaps it).
  std::string answer(std::string name, json::Value args) {
    // Shared with the callback, so it is still there if the answer arrives after the wait below
    // has given up.
    auto promise = std::make_shared<std::promise<std::string>>();
    // Setting a promise twice throws an exception, so only the first answer is taken.
    auto answered = std::make_shared<std::once_flag>();
    CommandCall command{
        std::move(name), std::move(args), [promise, answered](Expected<json::Value> result) {
          std::call_once(*answered, [&] {
            promise->set_value(result ? json::to_string(*result) : "error: " + result.error());
          });
        }};
    auto future = promise->get_future();
    EXPECT_TRUE(registry.dispatch(app, &host, context, "main", kPage, command));
    // The long limit turns an answer that never comes into a failed comparison; in the normal case
    // the wait ends as soon as the answer is there.
    if (future.wait_for(60s) != std::future_status::ready) return "(no answer)";
    return future.get();
  }
  // Reads the log anew every 50 ms until it has enough lines or a minute has passed. What it found
  // is returned even after the time is up, so a failed comparison shows which lines are missing.
  std::vector<std::string> opened(std::size_t expected) const {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      lines.clear();
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      // Accepts more lines than expected, so an additional call of the handler shows up in the
      // comparison and is not cut off.
      if (lines.size() >= expected) break;
      std::this_thread::sleep_for(50ms);
    }
    return lines;
  }
  fs::path log;
  std::string saved_path;
};

TEST_F(OpenerFacilityTest, OpensOnlyTheFoldersAndUrlsItsScopesAdmit) {
  const std::string data = (root / "data").string();
  const std::string home = (root / "home").string();
  // Holds a space, a semicolon, quotes, an ampersand and a command substitution. If it went
  // through a shell, the touch would create the file checked for at the end; passed as a single
  // argument, it arrives in the log unchanged.
  const std::string tricky_url =
      "https://example.invalid/a b?x=1;touch '" + (root / "pwned").string() + "'&$(id)";
  struct Case {
    std::string name;
    json::Value args;
    std::string answer;
  };
  // The scopes admit certain folders themselves but nothing inside them: "logs" opens and
  // "logs/frontend.log" does not. Asking for a particular program through "with" is refused even
  // for an admitted target. "--help" has no admitted scheme and so never reaches the handler as an
  // option.
  const std::vector<Case> cases{
      {"plugin:opener|open_path", object({{"path", json::Value(data + "/logs")}}), "null"},
      {"plugin:opener|open_path", object({{"path", json::Value(data + "/logs/")}}), "null"},
      {"plugin:opener|open_path", object({{"path", json::Value(data + "/modules/lerobot-quorin")}}), "null"},
      {"plugin:opener|open_path",
       object({{"path", json::Value(home + "/.cache/huggingface/lerobot/ai_models")}}), "null"},
      {"plugin:opener|open_path", object({{"path", json::Value(data + "/logs/frontend.log")}}),
       "error: Not allowed to open path " + data + "/logs/frontend.log"},
      {"plugin:opener|open_path",
       object({{"path", json::Value(home + "/.cache/huggingface/lerobot/ai_models/some-model")}}),
       "error: Not allowed to open path " + home + "/.cache/huggingface/lerobot/ai_models/some-model"},
      {"plugin:opener|open_path", object({{"path", json::Value(data + "/logs/../../../etc")}}),
       "error: Not allowed to open path " + data + "/logs/../../../etc"},
      {"plugin:opener|open_path", object({{"path", json::Value("logs")}}),
       "error: Not allowed to open path logs"},
      {"plugin:opener|open_path",
       object({{"path", json::Value(data + "/logs")}, {"with", json::Value("sh")}}),
       "error: Not allowed to open path " + data + "/logs with sh"},
      {"plugin:opener|open_url", object({{"url", json::Value("file:///etc/passwd")}}),
       "error: Not allowed to open url file:///etc/passwd"},
      {"plugin:opener|open_url", object({{"url", json::Value("ftp://example.invalid/")}}),
       "error: Not allowed to open url ftp://example.invalid/"},
      {"plugin:opener|open_url", object({{"url", json::Value("--help")}}),
       "error: Not allowed to open url --help"},
      {"plugin:opener|open_url",
       object({{"url", json::Value("https://example.invalid/")}, {"with", json::Value("firefox")}}),
       "error: Not allowed to open url https://example.invalid/ with firefox"},
      {"plugin:opener|open_url", object({{"url", json::Value(5)}}),
       "error: invalid args `url` for command `plugin:opener|open_url`: expected a string"},
      {"plugin:opener|open_url", object({{"url", json::Value("mailto:someone@example.invalid")}}), "null"},
      {"plugin:opener|open_url", object({{"url", json::Value(tricky_url)}}), "null"},
      {"plugin:opener|open_url", object({{"url", json::Value("https://example.invalid/no-handler")}}),
       "error: Failed to open https://example.invalid/no-handler: xdg-open exited with status 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.name, c.args), c.answer) << json::to_string(c.args);
  // The seven targets that get as far as the handler: the six that open and the one for which it
  // reports status 3. They are passed on as the page gave them, including the final slash of
  // "logs/".
  const std::vector<std::string> expected{data + "/logs",
                                          data + "/logs/",
                                          data + "/modules/lerobot-quorin",
                                          home + "/.cache/huggingface/lerobot/ai_models",
                                          "mailto:someone@example.invalid",
                                          tricky_url,
                                          "https://example.invalid/no-handler"};
  auto lines = opened(expected.size());
  // Both lists are sorted before the comparison, so the order in which the handlers wrote their
  // lines does not matter.
  std::sort(lines.begin(), lines.end());
  auto sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(lines, sorted);
  EXPECT_FALSE(fs::exists(root / "pwned"));
}

TEST_F(OpenerFacilityTest, AMissingHandlerIsAnError) {
  // This folder is never created, so the search for xdg-open finds nothing. The fixture puts PATH
  // back afterwards.
  setenv("PATH", (root / "empty").c_str(), 1);
  EXPECT_EQ(
      answer("plugin:opener|open_url", object({{"url", json::Value("https://example.invalid")}})),
      "error: Failed to open https://example.invalid: xdg-open: No such file or directory (os error 2)");
}

// The self-updater's commands against a loopback HTTPS server with a test CA; the page holds a
// found release by its resource number.
class UpdaterFacilityTest : public FacilitiesTest {
 protected:
  // The certificates have to exist before the server starts with them, and the server has to run
  // before its address can go into the context.
  void SetUp() override {
    FacilitiesTest::SetUp();
    fs::create_directories(root / "www" / "updater");
    test::make_test_ca(root / "ca");
    server = std::make_unique<test::LoopbackServer>(root / "www", root / "ca" / "server.pem",
                                                    root / "ca" / "server.key");
    // Makes the client accept the server's certificate by naming the test authority as the one to
    // check against.
    env.set("SSL_CERT_FILE", (root / "ca" / "ca.pem").string());
    context.updater.endpoints = {server->url("/updater/latest.json")};
    // Replaces the program's own key, so signatures made by the test's signer are the ones that
    // verify.
    context.updater.pubkey = signer.public_key_file_base64();
  }

  // Makes the call; its answer comes later, from the blocking pool.
  std::future<std::string> start_call(std::string name, json::Value args) {
    // The callback keeps the promise alive, so the answer may come after this method has returned
    // or after the waiter has given up.
    auto answered = std::make_shared<std::promise<std::string>>();
    auto answer = answered->get_future();
    CommandCall command{std::move(name), std::move(args), [answered](Expected<json::Value> result) {
                          answered->set_value(result ? json::to_string(*result) : "error: " + result.error());
                        }};
    // A call that was not taken never runs its callback; answering for it spares the caller the
    // full wait.
    if (!registry.dispatch(app, &host, context, "main", kPage, command)) answered->set_value("(not taken)");
    return answer;
  }
  // Takes the future by reference and empties it, so an answer can be fetched once only.
  static std::string answer_of(std::future<std::string>& answer) {
    if (answer.wait_for(60s) != std::future_status::ready) return "(no answer)";
    return answer.get();
  }
  // Calls and waits for the answer.
  std::string wait_call(std::string name, json::Value args) {
    auto answer = start_call(std::move(name), std::move(args));
    return answer_of(answer);
  }

  // The release: a file of www/updater, or any address of the server.
  void publish(const std::string& file, const std::string& signature) {
    publish_at(server->url("/updater/" + file), signature);
  }
  // Overwrites the manifest, which affects later checks but not a release already found, whose
  // number stays tied to the earlier address and signature. Version 0.0.7 is above the program's
  // 0.0.6, so a check finds it. The address and the signature go into the JSON without escaping
  // and must not contain quotes.
  void publish_at(const std::string& url, const std::string& signature) {
    std::ofstream(root / "www" / "updater" / "latest.json")
        << R"({"version":"0.0.7","force":true,"notes":"Second release","platforms":{"linux-x86_64":{"signature":")"
        << signature << R"(","url":")" << url << R"("}}})";
  }
  // Checks and answers the found release's number.
  json::Value found_release() {
    const std::string found = wait_call("plugin:updater|check", object({}));
    auto answer = json::parse(found);
    if (!answer || !answer->is_object() || answer->find("rid") == nullptr) {
      // The fatal assertions need a function that returns nothing, so this records the failure and
      // hands back null, with which the calls that follow fail too.
      ADD_FAILURE() << "no release found: " << found;
      return json::Value(nullptr);
    }
    return *answer->find("rid");
  }

  test::EnvGuard env;
  test::MinisignSigner signer;
  std::unique_ptr<test::LoopbackServer> server;
};

// Takes a release through check, download, verification and installation, once with a file that
// does not fit its signature and then with one that does.
TEST_F(UpdaterFacilityTest, ACheckHandsOutTheReleaseWhichOnlyAVerifiedDownloadInstalls) {
  const std::string release = test::make_tar_gz({test::TarItem::file("bin/quorin-studio", "new")});
  std::ofstream(root / "www" / "updater" / "release.tar.gz", std::ios::binary) << release;
  // A single byte is added to the file, while the signature published for it was made over the
  // original.
  std::ofstream(root / "www" / "updater" / "tampered.tar.gz", std::ios::binary) << release + "x";

  publish("tampered.tar.gz", signer.sign_file_base64(release));
  const std::string found = wait_call("plugin:updater|check", object({}));
  auto answer = json::parse(found);
  ASSERT_TRUE(answer && answer->is_object()) << found;
  ASSERT_NE(answer->find("rid"), nullptr) << found;
  // Kept for the end of the test, where the release is closed and its number tried again.
  const json::Value rid = *answer->find("rid");
  EXPECT_EQ(json::to_string(*answer->find("currentVersion")), R"("0.0.6")");
  EXPECT_EQ(json::to_string(*answer->find("version")), R"("0.0.7")");
  // The manifest gives no date, and the page gets null for it; the notes arrive under the name
  // "body".
  EXPECT_EQ(json::to_string(*answer->find("date")), "null");
  EXPECT_EQ(json::to_string(*answer->find("body")), R"("Second release")");
  // A field of the manifest that has no place of its own in the answer, such as "force", is still
  // to be found in the raw copy.
  EXPECT_EQ(json::to_string(*answer->find("rawJson")->find("force")), "true");
  EXPECT_EQ(wait_call("plugin:updater|download_and_install",
                      object({{"onEvent", json::Value(nullptr)}, {"rid", rid}})),
            "error: The update signature does not match the downloaded file");

  // A verified release reaches the installation, which needs the program's own installed tree.
  publish("release.tar.gz", signer.sign_file_base64(release));
  // A new check is needed, since the first number still stands for the tampered file.
  auto again = json::parse(wait_call("plugin:updater|check", object({})));
  ASSERT_TRUE(again && again->is_object());
  // The different error is the proof that verification has passed: the installation comes after it
  // and stops because this test program has no bin/ folder of its own.
  EXPECT_EQ(wait_call("plugin:updater|download_and_install",
                      object({{"onEvent", json::Value(nullptr)}, {"rid", *again->find("rid")}})),
            "error: the program does not run from an installed tree (a folder bin/ of its own)");

  // The same in two steps: the download answers the verified bytes' number.
  const std::string bytes = wait_call(
      "plugin:updater|download", object({{"onEvent", json::Value(nullptr)}, {"rid", *again->find("rid")}}));
  auto bytes_rid = json::parse(bytes);
  ASSERT_TRUE(bytes_rid && bytes_rid->as_u64()) << bytes;
  EXPECT_EQ(wait_call("plugin:updater|install",
                      object({{"updateRid", *again->find("rid")}, {"bytesRid", *bytes_rid}})),
            "error: the program does not run from an installed tree (a folder bin/ of its own)");
  // The number exists but stands for a release and not for downloaded bytes, so it has to be
  // refused like an unknown one.
  EXPECT_EQ(wait_call("plugin:updater|install",
                      object({{"updateRid", *again->find("rid")}, {"bytesRid", *again->find("rid")}})),
            "error: resource id " + json::to_string(*again->find("rid")) + " is invalid");

  // A closed release and a number no check handed out are refused.
  EXPECT_EQ(call("plugin:resources|close", object({{"rid", rid}})).text(), "null");
  // One number was valid until it was closed, the other was never handed out; the page sees the
  // same error for both.
  for (const json::Value& gone : {rid, json::Value(std::uint64_t{999})}) {
    EXPECT_EQ(wait_call("plugin:updater|download_and_install", object({{"rid", gone}})),
              "error: resource id " + json::to_string(gone) + " is invalid");
  }
  // A resource of another kind must not be mistaken for a release just because its number is
  // valid.
  const auto other = registry.resources().add(std::make_shared<int>(1));
  EXPECT_EQ(wait_call("plugin:updater|download_and_install", object({{"rid", json::Value(other)}})),
            "error: resource id " + std::to_string(other) + " is invalid");
}

// One installation at a time: while one downloads, a second is refused at once, through either
// way of installing; the first goes on to its end, and as soon as it has answered an
// installation may start again. The first is held by the server, which sends its body only when
// the test opens the gate, and its answer is held until the second tries again.
TEST_F(UpdaterFacilityTest, ASecondInstallationWhileOneRunsIsRefused) {
  fs::create_directories(root / "tmp");
  // Keeps temporary files that follow TMPDIR inside the scratch folder.
  env.set("TMPDIR", (root / "tmp").string());
  const std::string release = test::make_tar_gz({test::TarItem::file("bin/quorin-studio", "new")});
  std::ofstream(root / "www" / "updater" / "release.tar.gz", std::ios::binary) << release;
  publish("release.tar.gz", signer.sign_file_base64(release));
  // A release whose download is not held up, found before the manifest is changed to the gated
  // one.
  const json::Value quick = found_release();
  // Downloaded in advance, so the separate install command can be tried later without a download
  // of its own.
  const std::string bytes =
      wait_call("plugin:updater|download", object({{"onEvent", json::Value(nullptr)}, {"rid", quick}}));
  auto bytes_rid = json::parse(bytes);
  ASSERT_TRUE(bytes_rid && bytes_rid->as_u64()) << bytes;

  const fs::path gate = root / "gate";
  fs::create_directories(gate);
  auto retried = std::make_shared<std::promise<void>>();
  // Shared, because the callback is stored in a copyable function object and a plain future cannot
  // be copied.
  auto retry_done = retried->get_future().share();
  // At the end, and whatever fails before it, the held download gets its body and its answer
  // is let go.
  struct LetGo {
    fs::path gate;
    std::shared_ptr<std::promise<void>> retried;
    // Runs on the early return of a failed assertion too; otherwise the held download and the
    // waiting callback would each sit out their time limits. On the normal path it is also what
    // lets the first answer's callback return, at the very end of the test.
    ~LetGo() {
      std::ofstream(gate / "open").flush();
      retried->set_value();
    }
  } let_go{gate, retried};
  // The signature is made over 10240 times the letter g, the body expected from the server for
  // this address, so the held release verifies once it is let through.
  publish_at(server->url("/gated?bytes=10240&gate=" + gate.string()),
             signer.sign_file_base64(std::string(10240, 'g')));
  const json::Value held = found_release();
  auto first_answered = std::make_shared<std::promise<std::string>>();
  auto first = first_answered->get_future();
  CommandCall held_call{
      "plugin:updater|download_and_install", object({{"onEvent", json::Value(nullptr)}, {"rid", held}}),
      [first_answered, retry_done](Expected<json::Value> result) {
        // The answer is set before the wait, so the test can read it while this callback is still
        // running.
        first_answered->set_value(result ? json::to_string(*result) : "error: " + result.error());
        // The page tries again while this answer is still being given.
        (void)retry_done.wait_for(60s);
      }};
  ASSERT_TRUE(registry.dispatch(app, &host, context, "main", kPage, held_call));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The file "arrived" shows that the server has the request for the release, so the first
  // installation is certainly under way. Trying the second before that could be too early to be
  // refused.
  while (!fs::exists(gate / "arrived") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(gate / "arrived")) << "the first installation never asked for its release";

  // The furthest an installation gets in this program; reaching this error means that it was not
  // turned away as a second one.
  const std::string not_installed =
      "error: the program does not run from an installed tree (a folder bin/ of its own)";
  struct Second {
    std::string command;
    json::Value args;
  };
  // The two ways to install: with a download of its own, and from bytes that were downloaded
  // before.
  const std::vector<Second> seconds = {
      {"plugin:updater|download_and_install", object({{"onEvent", json::Value(nullptr)}, {"rid", quick}})},
      {"plugin:updater|install", object({{"updateRid", quick}, {"bytesRid", *bytes_rid}})},
  };
  for (const auto& second : seconds) {
    EXPECT_EQ(wait_call(second.command, second.args), "error: An update is already being installed")
        << second.command;
  }
  // Lets the server send the body, after which the first installation runs to its usual end.
  std::ofstream(gate / "open").flush();
  EXPECT_EQ(answer_of(first), not_installed);
  // The callback of the first installation is still waiting at this point, so the mark of a
  // running installation has to be cleared before the answer is given, not after. The two calls
  // also run one after the other, so each has to clear it again.
  for (const auto& second : seconds) EXPECT_EQ(wait_call(second.command, second.args), not_installed);
}

// Run from an installed tree of its own (a copy of this test program in a folder bin/), the
// facility installs a verified release over that tree: the release's program and its marker
// take the place of the running copy and its tree.
TEST_F(UpdaterFacilityTest, AVerifiedReleaseReplacesTheTreeTheProgramRunsFrom) {
  // Read at the start because the link follows the running file: once the installation has
  // replaced that file, it would no longer give the path used below.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string program = "#!/bin/sh\necho 0.0.7\n";
  // The variable tells the two runs apart. Without it, this is the outer run, which builds the
  // tree, starts the copy and looks at the result.
  if (std::getenv(kInstalledRun) == nullptr) {
    const fs::path tree = root / "opt" / "quorin-studio";
    fs::create_directories(tree / "bin");
    fs::copy_file(self, tree / "bin" / self.filename());
    // The old marker lies at the top of the tree, while the release brings its own under share/,
    // so this one has to disappear.
    std::ofstream(tree / "release.txt") << "0.0.6";
    fs::create_directories(tree / "share" / "quorin-studio");
    // Names the files that belong to the old release: the program and the old marker.
    std::ofstream(tree / test::kReleaseFileList)
        << test::release_file_list({"bin/" + self.filename().string(), "release.txt"});
    // Set explicitly, so that the check of the folder's mode at the end does not depend on the
    // umask of the test run.
    fs::permissions(tree, fs::perms(0755));
    process::ChildCommand command;
    command.program = (tree / "bin" / self.filename()).string();
    // Limits the copy to this one test; without the filter it would run the entire suite.
    command.args = {"--gtest_filter=UpdaterFacilityTest.AVerifiedReleaseReplacesTheTreeTheProgramRunsFrom"};
    command.stdout_mode = process::Stdio::Inherit;
    command.stderr_mode = process::Stdio::Inherit;
    // Set only around the start of the child, which inherits it; the outer run must not take
    // itself for the installed copy.
    env.set(kInstalledRun, "1");
    auto spawned = process::Child::spawn(command);
    env.unset(kInstalledRun);
    ASSERT_TRUE(spawned) << spawned.error();
    // The child's exit code is 0 only if its own checks passed, so a failure inside the installed
    // copy fails this test too.
    EXPECT_EQ((*spawned)->wait().code, 0);
    EXPECT_EQ(test::slurp(tree / "bin" / self.filename()), program);
    EXPECT_EQ(test::slurp(tree / "share" / "quorin-studio" / "release.txt"), "0.0.7");
    // Replacing the tree must not leave behind files that the new release does not have.
    EXPECT_FALSE(fs::exists(tree / "release.txt"));
    EXPECT_EQ(fs::status(tree).permissions(), fs::perms(0755));
    // No backup or half-unpacked folder may remain beside the installed tree.
    EXPECT_EQ(test::names_in(root / "opt"), (std::vector<std::string>{"quorin-studio"}));
    return;
  }

  // The copy in the installed tree.
  const fs::path tree = self.parent_path().parent_path();
  // The entries begin with "./", as archives of a whole folder often do, and the installer has to
  // match them with the list of files, which has no such prefix. The new program is a short
  // script, so the outer run can recognise it by its content.
  const std::string release = test::make_tar_gz(
      {test::TarItem::folder("./"), test::TarItem::folder("./bin/"),
       test::TarItem::file("./bin/" + self.filename().string(), program, 0755),
       test::TarItem::file("./share/quorin-studio/release.txt", "0.0.7"),
       test::TarItem::file(
           std::string("./") + test::kReleaseFileList,
           test::release_file_list({"bin/" + self.filename().string(), "share/quorin-studio/release.txt"}))});
  std::ofstream(root / "www" / "updater" / "release.tar.gz", std::ios::binary) << release;
  publish("release.tar.gz", signer.sign_file_base64(release));
  const json::Value rid = found_release();
  EXPECT_EQ(wait_call("plugin:updater|download_and_install",
                      object({{"onEvent", json::Value(nullptr)}, {"rid", rid}})),
            "null");
  // The running copy looks at the new tree itself, so the replacement is already in place when the
  // answer arrives.
  EXPECT_EQ(test::slurp(tree / "share" / "quorin-studio" / "release.txt"), "0.0.7");
}

TEST_F(UpdaterFacilityTest, NoPublishedReleaseAnswersNull) {
  // An answer without content means that there is nothing to install, which is a regular result
  // for the page and not an error.
  context.updater.endpoints = {server->url("/no-content")};
  EXPECT_EQ(wait_call("plugin:updater|check", object({})), "null");
}

TEST_F(UpdaterFacilityTest, AFailingEndpointIsTheChecksError) {
  // No file is published under this address, so the server answers 404, and its status line
  // becomes part of the error the page sees.
  context.updater.endpoints = {server->url("/missing")};
  EXPECT_EQ(wait_call("plugin:updater|check", object({})),
            "error: the release endpoint answered 404 Not Found");
}

}  // namespace
}  // namespace quorin::shell
