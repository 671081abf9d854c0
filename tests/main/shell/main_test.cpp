// The program quorin-studio in a real window under Xvfb: its start-up line, the window as each
// mode gives it, what a close request does, and that its end stops the children it started.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json/json.hpp"
#include "core/platform/whole_file.hpp"
#include "services/process/process_test_support.hpp"
#include "support/command_log_statuses.hpp"
#include "support/fake_runtime.hpp"
#include "support/temp_folder.hpp"
#include "window_fixture.hpp"

namespace quorin::testing {
namespace {

namespace fs = std::filesystem;

struct ModeCase {
  std::vector<std::string> args;
  std::string startup_line;
  bool kiosk;
};

// Keeps the test names readable in ctest's list.
void PrintTo(const ModeCase& mode, std::ostream* out) { *out << (mode.kiosk ? "kiosk" : "desktop"); }

class ProgramWindowTest : public ::testing::TestWithParam<ModeCase> {};

// The lines of xev's report of what is sent to the root window that contain `part`.
std::size_t count_lines(Process& xev, std::string_view part) {
  const auto lines = xev.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(part) != std::string::npos;
  }));
}

// True while a process runs whose command line names `program`.
bool any_process_runs(const fs::path& program) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string cmdline;
    if (platform::read_file_contents(it->path() / "cmdline", cmdline) != 0) continue;
    if (cmdline.find(program.string()) != std::string::npos) return true;
  }
  return false;
}

TEST_P(ProgramWindowTest, OpensItsWindowInTheModeAndAnswersACloseRequest) {
  const ModeCase& mode = GetParam();
  XSession x;
  ASSERT_TRUE(x.ready()) << "Xvfb with openbox did not start";
  std::vector<std::string> argv{built("src/main/shell/quorin-studio")};
  argv.insert(argv.end(), mode.args.begin(), mode.args.end());
  Process app(argv, x.env());

  ASSERT_TRUE(app.wait_line(mode.startup_line, 30s)) << ::testing::PrintToString(app.lines());
  EXPECT_EQ(app.lines().front(), mode.startup_line);
  const auto window = x.find_window("Quorin Studio");
  ASSERT_TRUE(window) << ::testing::PrintToString(app.lines());

  if (mode.kiosk) {
    EXPECT_TRUE(x.property_shows(*window, "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN"));
    EXPECT_TRUE(XSession::eventually([&] { return x.size(*window) == std::make_pair(1920, 1080); }));
    // Motif hints: flags 0x2 (decorations given), decorations 0.
    EXPECT_TRUE(x.property_shows(*window, "_MOTIF_WM_HINTS", "0x2, 0x0"));
    EXPECT_TRUE(x.property_shows(*window, "WM_NORMAL_HINTS", "program specified maximum size"));
  } else {
    EXPECT_TRUE(x.property_shows(*window, "WM_NORMAL_HINTS", "program specified minimum size: 800 by 600"));
    EXPECT_TRUE(XSession::eventually([&] { return x.size(*window) == std::make_pair(1280, 800); }));
    EXPECT_EQ(x.property(*window, "_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
    EXPECT_EQ(x.property(*window, "_MOTIF_WM_HINTS").find("0x2, 0x0"), std::string::npos);
    EXPECT_EQ(x.property(*window, "WM_NORMAL_HINTS").find("program specified maximum size"),
              std::string::npos);
  }

  if (!mode.kiosk) {
    ASSERT_TRUE(x.request_close(*window));
    EXPECT_EQ(app.wait_exit(60s), 0);
    return;
  }
  // After each close request the window manager pings the window, which answers with a
  // WM_PROTOCOLS message to the root window. GDK takes the next X event only once it has
  // handled the one before, so an answer means the close request has been handled: two answers
  // and the window still there are two refused closes.
  Process xev({"xev", "-root", "-event", "substructure"}, x.env());
  // xev listens once it reports a desktop switch sent after it started.
  ASSERT_TRUE(XSession::eventually([&] {
    (void)run_tool({"wmctrl", "-s", "0"}, x.env());
    return count_lines(xev, "(_NET_CURRENT_DESKTOP)") > 0;
  }));
  for (std::size_t refused = 1; refused <= 2; ++refused) {
    ASSERT_TRUE(x.request_close(*window));
    ASSERT_TRUE(XSession::eventually([&] { return count_lines(xev, "(WM_PROTOCOLS)") >= refused; }, 30s))
        << ::testing::PrintToString(xev.lines());
  }
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(x.find_window("Quorin Studio"));
}

constexpr std::string_view kHandedOver =
    "Quorin Studio already runs for this user: its window is brought to the front";
constexpr std::string_view kKioskHandedOver =
    "Quorin Studio's kiosk already runs for this user: its window is brought to the front";

// The X ids of the visible windows titled "Quorin Studio" (none when there is none).
std::vector<std::string> visible_windows(const XSession& x) {
  std::vector<std::string> ids;
  const auto out = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Quorin Studio$"}, x.env());
  std::istringstream lines(out.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

// One window program per user, in either mode: a second start on the same session bus hands
// over to the running program, whose window comes back from the task bar, and ends with 0; the
// first goes on running, with the one window.
TEST_P(ProgramWindowTest, ASecondStartHandsOverToTheRunningWindow) {
  const ModeCase& mode = GetParam();
  XSession x;
  ASSERT_TRUE(x.ready()) << "Xvfb with openbox and a session bus did not start";
  std::vector<std::string> argv{built("src/main/shell/quorin-studio")};
  argv.insert(argv.end(), mode.args.begin(), mode.args.end());
  Process first(argv, x.env());
  ASSERT_TRUE(first.wait_line(mode.startup_line, 60s)) << ::testing::PrintToString(first.lines());
  const auto window = x.find_window("Quorin Studio");
  ASSERT_TRUE(window) << ::testing::PrintToString(first.lines());
  ASSERT_TRUE(run_tool({"xdotool", "windowminimize", "--sync", *window}, x.env()));
  ASSERT_TRUE(XSession::eventually([&] { return visible_windows(x).empty(); }));

  Process second(argv, x.env());
  EXPECT_EQ(second.wait_exit(60s), 0) << ::testing::PrintToString(second.lines());
  EXPECT_EQ(second.lines(),
            (std::vector<std::string>{mode.startup_line,
                                      std::string(mode.kiosk ? kKioskHandedOver : kHandedOver)}));
  EXPECT_TRUE(XSession::eventually([&] { return visible_windows(x) == std::vector<std::string>{*window}; }))
      << "the running window is shown again";
  EXPECT_TRUE(first.running());
}

// The ways in which starts meet besides: two at once leave one program with one window; without
// a session bus every start is a program of its own; a program that was killed leaves the id
// free for the next start.
TEST(ProgramInstances, StartsAtOnceWithoutABusAndAfterAKill) {
  XSession x;
  ASSERT_TRUE(x.ready()) << "Xvfb with openbox and a session bus did not start";
  const std::vector<std::string> argv{built("src/main/shell/quorin-studio")};
  const auto ended_with_hand_over = [](Process& p) {
    return p.wait_exit(60s) == std::optional<int>(0) && p.lines().size() == 2 && p.lines()[1] == kHandedOver;
  };
  {
    // A double click: two starts at once.
    Process one(argv, x.env());
    Process two(argv, x.env());
    ASSERT_TRUE(XSession::eventually([&] { return !one.running() || !two.running(); }, 120s));
    Process& gone = one.running() ? two : one;
    Process& kept = one.running() ? one : two;
    EXPECT_TRUE(ended_with_hand_over(gone)) << ::testing::PrintToString(gone.lines());
    ASSERT_TRUE(x.find_window("Quorin Studio"));
    // As the other counts of visible windows here, this one is looked at until it holds: on a
    // loaded machine a look right after the window was found has seen none.
    EXPECT_TRUE(XSession::eventually([&] { return visible_windows(x).size() == 1u; }))
        << ::testing::PrintToString(visible_windows(x));
    EXPECT_TRUE(kept.running());
    // A kill frees the id: the next start is the program.
    ::kill(kept.pid(), SIGKILL);
    EXPECT_EQ(kept.wait_exit(60s), std::optional<int>(128 + SIGKILL));
    ASSERT_TRUE(XSession::eventually([&] { return visible_windows(x).empty(); }));
    Process next(argv, x.env());
    ASSERT_TRUE(x.find_window("Quorin Studio")) << ::testing::PrintToString(next.lines());
    EXPECT_TRUE(next.running());
  }
  ASSERT_TRUE(XSession::eventually([&] { return visible_windows(x).empty(); }));
  // No session bus: each start goes on, as a program of its own.
  const auto no_bus = x.env(
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (fs::temp_directory_path() / "no-bus-here").string()}});
  Process one(argv, no_bus);
  ASSERT_TRUE(x.find_window("Quorin Studio")) << ::testing::PrintToString(one.lines());
  Process two(argv, no_bus);
  EXPECT_TRUE(XSession::eventually([&] { return visible_windows(x).size() == 2; }))
      << ::testing::PrintToString(two.lines());
  EXPECT_TRUE(one.running());
  EXPECT_TRUE(two.running());
}

// Asked for the kiosk beside a running desktop window (and the other way round), the user gets
// what was asked for: each runs as a program of its own, with a window of its own.
TEST(ProgramInstances, AKioskAndADesktopWindowRunSideBySide) {
  XSession x;
  ASSERT_TRUE(x.ready()) << "Xvfb with openbox and a session bus did not start";
  const std::string program = built("src/main/shell/quorin-studio");
  Process desktop({program}, x.env());
  ASSERT_TRUE(desktop.wait_line("kiosk_detected=false", 60s)) << ::testing::PrintToString(desktop.lines());
  ASSERT_TRUE(x.find_window("Quorin Studio")) << ::testing::PrintToString(desktop.lines());
  Process kiosk({program, "--kiosk"}, x.env());
  ASSERT_TRUE(kiosk.wait_line("kiosk_detected=true", 60s)) << ::testing::PrintToString(kiosk.lines());
  EXPECT_TRUE(XSession::eventually([&] { return visible_windows(x).size() == 2; }))
      << ::testing::PrintToString(kiosk.lines());
  EXPECT_TRUE(kiosk.running()) << ::testing::PrintToString(kiosk.lines());
  EXPECT_TRUE(desktop.running());
  // A second kiosk is handed over to the first, not to the desktop.
  Process again({program, "--kiosk"}, x.env());
  EXPECT_EQ(again.wait_exit(60s), std::optional<int>(0)) << ::testing::PrintToString(again.lines());
  EXPECT_EQ(again.lines(), (std::vector<std::string>{"kiosk_detected=true", std::string(kKioskHandedOver)}));
  EXPECT_TRUE(kiosk.running());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ProgramWindowTest,
    ::testing::Values(ModeCase{{}, "kiosk_detected=false", false},
                      ModeCase{{"--verbose", "--kiosk", "--kiosk"}, "kiosk_detected=true", true}),
    [](const ::testing::TestParamInfo<ModeCase>& param) { return param.param.kiosk ? "Kiosk" : "Desktop"; });

// Through WebKitWebDriver (only with QUORIN_ALLOW_AUTOMATION=1) the tests act as the page does:
// they call the window's facilities from the embedded page and read what the window shows.
class ProgramAutomation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ready()) << "Xvfb with openbox did not start";
    write_recording_opener(dir / "bin", dir / "opened.log");
    const char* data = std::getenv("XDG_DATA_HOME");
    app_data = fs::path(data != nullptr ? data : "") / "QuorinStudio";
  }

  std::unique_ptr<WebDriverSession> start(std::vector<std::string> args,
                                          std::map<std::string, std::string> env = {}) {
    const char* path = std::getenv("PATH");
    env["PATH"] = (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    auto session = std::make_unique<WebDriverSession>(x, built("src/main/shell/quorin-studio"),
                                                      std::move(args), std::move(env));
    // The page is ours once the bridge is there.
    EXPECT_TRUE(session->ready());
    EXPECT_TRUE(XSession::eventually(
        [&] { return session->invoke("get_app_mode", json::Value(json::Object{})) != "(no answer)"; }, 60s));
    return session;
  }

  [[nodiscard]] std::vector<std::string> opened() const {
    std::ifstream in(dir / "opened.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  XSession x;
  test::TempFolder scratch{"quorin-automation"};
  const fs::path dir = scratch.path();
  fs::path app_data;
};

json::Value args(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value(json::Object(members));
}

TEST_F(ProgramAutomation, EachModeGivesItsWindowFormToThePage) {
  struct Form {
    std::vector<std::string> args;
    std::string mode, fullscreen, decorated, resizable;
  };
  for (const Form& form :
       {Form{{}, "false", "false", "true", "true"}, Form{{"--kiosk"}, "true", "true", "false", "false"}}) {
    auto page = start(form.args);
    EXPECT_EQ(page->invoke("get_app_mode", args({})), R"({"ok":)" + form.mode + "}");
    EXPECT_EQ(page->invoke("plugin:window|title", args({})), R"({"ok":"Quorin Studio"})");
    EXPECT_TRUE(XSession::eventually([&] {
      return page->invoke("plugin:window|is_fullscreen", args({})) == R"({"ok":)" + form.fullscreen + "}";
    }));
    EXPECT_EQ(page->invoke("plugin:window|is_decorated", args({})), R"({"ok":)" + form.decorated + "}");
    EXPECT_EQ(page->invoke("plugin:window|is_resizable", args({})), R"({"ok":)" + form.resizable + "}");
    if (form.mode == "false") {
      EXPECT_EQ(page->invoke("plugin:window|inner_size", args({})), R"({"ok":{"height":800,"width":1280}})");
    }
  }
}

TEST_F(ProgramAutomation, TheStartPageRoutesAKioskToItsArea) {
  auto page = start({"--kiosk"});
  std::string shown;
  EXPECT_TRUE(XSession::eventually(
      [&] {
        const auto path = page->run("arguments[0](window.location.pathname)");
        shown = path ? json::to_string(*path) : "";
        return shown == R"("/kiosk/")";
      },
      60s))
      << shown;
}

TEST_F(ProgramAutomation, FacilityCommandsAreAdmittedOrRefusedByTheRulesAndScopes) {
  auto page = start({});
  const std::string logs = (app_data / "logs").string();
  struct Case {
    std::string command;
    json::Value args;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"plugin:window|set_title", args({{"value", json::Value("x")}}),
       R"({"err":"Command plugin:window|set_title not allowed by ACL"})"},
      {"plugin:window|set_fullscreen", args({{"value", json::Value(true)}}),
       R"({"err":"Command plugin:window|set_fullscreen not allowed by ACL"})"},
      {"plugin:shell|open", args({{"path", json::Value("https://example.invalid/")}}),
       R"({"err":"Command plugin:shell|open not allowed by ACL"})"},
      {"plugin:app|version", args({}), R"({"ok":"0.0.6"})"},
      {"plugin:fs|read_text_file", args({{"path", json::Value("/etc/hostname")}}),
       R"({"err":"forbidden path: /etc/hostname"})"},
      {"plugin:opener|open_path", args({{"path", json::Value(logs)}}), R"({"ok":null})"},
      {"plugin:opener|open_path", args({{"path", json::Value(logs + "/frontend.log")}}),
       R"({"err":"Not allowed to open path )" + logs + R"(/frontend.log"})"},
      {"plugin:opener|open_path", args({{"path", json::Value(logs)}, {"with", json::Value("/bin/sh")}}),
       R"({"err":"Not allowed to open path )" + logs + R"( with /bin/sh"})"},
      {"plugin:opener|open_url", args({{"url", json::Value("file:///etc/passwd")}}),
       R"({"err":"Not allowed to open url file:///etc/passwd"})"},
      {"plugin:opener|open_url", args({{"url", json::Value("https://example.invalid/docs")}}),
       R"({"ok":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(page->invoke(c.command, c.args), c.answer) << c.command;
  // Only the admitted calls reached the handler. Each admitted call has started its opener by
  // the time it answers, but a started opener may not have run yet: the two lines are waited
  // for, and then for no opener to run any more, after which no other line can come.
  // The openers run side by side: their lines come in either order.
  std::vector<std::string> admitted{logs, "https://example.invalid/docs"};
  std::sort(admitted.begin(), admitted.end());
  EXPECT_TRUE(XSession::eventually([&] { return opened().size() >= admitted.size(); }))
      << ::testing::PrintToString(opened());
  ASSERT_TRUE(XSession::eventually([&] { return !any_process_runs(dir / "bin" / "xdg-open"); }));
  auto lines = opened();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, admitted);
}

TEST_F(ProgramAutomation, ThePageCannotLeaveItsOwnOrigin) {
  auto page = start({});
  // The start page first moves on to the desktop area by itself.
  ASSERT_TRUE(XSession::eventually(
      [&] {
        const auto path = page->run("arguments[0](window.location.pathname)");
        return path && path->is_string() && path->as_string().starts_with("/desktop/");
      },
      60s));
  // A move the window's policy refuses is refused with a line on its standard error (which the
  // driver passes on): once it is there, the page is still ours. A page of another scheme may not
  // show local files: WebKit refuses file: itself in the task that the assignment schedules, so
  // the page's next timer already runs after the refusal.
  struct Move {
    std::string_view target;
    bool window_refuses;
  };
  for (const Move& move : {Move{"https://example.invalid/", true}, Move{"file:///etc/passwd", false},
                           Move{"data:text/html,<p>x</p>", true}}) {
    const auto after_task =
        page->run("location.href = arguments[0]; setTimeout(() => arguments[1](location.href), 0);",
                  json::Array{json::Value(move.target)});
    ASSERT_TRUE(after_task && after_task->is_string()) << move.target;
    EXPECT_TRUE(after_task->as_string().starts_with("quorin://localhost/"))
        << move.target << " -> " << after_task->as_string();
    if (!move.window_refuses) continue;
    const std::string refused =
        "navigation refused: " + std::string(move.target.substr(0, move.target.find(':') + 1));
    ASSERT_TRUE(page->wait_output([&](const std::string& line) { return line.starts_with(refused); }))
        << "the window never refused " << move.target << ": " << ::testing::PrintToString(page->output());
    const auto url = page->get("/url");
    ASSERT_TRUE(url && url->is_string()) << move.target;
    EXPECT_TRUE(url->as_string().starts_with("quorin://localhost/"))
        << move.target << " -> " << url->as_string();
  }
  // A route of our own still loads, and has the bridge.
  (void)page->run("location.href = '/desktop/'; arguments[0](null);");
  EXPECT_TRUE(XSession::eventually(
      [&] {
        const auto url = page->get("/url");
        return url && url->is_string() && url->as_string() == "quorin://localhost/desktop/" &&
               page->invoke("plugin:app|name", args({})) == R"({"ok":"QuorinStudio"})";
      },
      60s));
}

TEST_F(ProgramAutomation, EveryFileOfTheBuildRoundTripsThroughTheSchemeHandler) {
  auto page = start({});
  const fs::path root = QUORIN_UI_DIST_DIR;
  json::Array keys;
  std::map<std::string, std::string> expected;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = "/" + fs::relative(entry.path(), root).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string content = bytes.str();
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest.data());
    std::string hex;
    for (unsigned char c : digest) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    expected[key] = hex;
    keys.emplace_back(key);
  }
  ASSERT_FALSE(expected.empty());
  const auto answer = page->run(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const out = {};
      for (const key of arguments[0]) {
        const response = await fetch(key);
        const digest = await crypto.subtle.digest("SHA-256", await response.arrayBuffer());
        const hex = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
        out[key] = response.status + " " + hex + " " + (response.headers.get("content-security-policy") || "no-csp");
      }
      return out;
    })().then(done, (e) => done(String(e)));)JS",
                                json::Array{json::Value(std::move(keys))});
  ASSERT_TRUE(answer && answer->is_object()) << (answer ? json::to_string(*answer) : "no answer");
  for (const auto& [key, hex] : expected) {
    const json::Value* got = answer->find(key);
    ASSERT_TRUE(got && got->is_string()) << key;
    EXPECT_EQ(got->as_string(), "200 " + hex + " no-csp") << key;
  }
}

// A child started through a command, and the process it started in turn, are gone by the time
// the program has ended, whichever way it was ended; the child's row is closed as a stop closes it.
TEST_F(ProgramAutomation, TheProgramsEndStopsTheChildrenItStartedWithTheirGroups) {
  struct Case {
    std::string way;
    std::function<void(const WebDriverSession&)> end;
  };
  const std::vector<Case> cases{
      {"a close request",
       [&](const WebDriverSession&) {
         const auto window = x.find_window("Quorin Studio");
         ASSERT_TRUE(window);
         ASSERT_TRUE(x.request_close(*window));
       }},
      {"an exit from the page",
       [](const WebDriverSession& page) {
         (void)page.run("window.__QUORIN__.invoke('plugin:process|exit', { code: 0 }); arguments[0](null);");
       }},
  };
  std::vector<std::string> closed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    test::FakeRuntime runtime;
    const fs::path pid_file = runtime.scratch_dir() / "grandchild.pid";
    runtime.set(test::FakeRuntime::kTeleoperate,
                test::FakeScript().grandchild(300, pid_file).out("up").sleep(300));
    auto page = start({}, {{"KESTROVA_PROJECT_ROOT", runtime.project_root().string()}});
    const auto config =
        json::parse(R"({"config":{"nickname":"arm2","remote_ip":"192.0.2.1","left_arm_port":"a",)"
                    R"("right_arm_port":"b","keyboard":"k","fps":30}})");
    ASSERT_TRUE(config);
    const std::string started = page->invoke("start_remote_teleop", *config);
    EXPECT_NE(started.find("started successfully"), std::string::npos) << started;
    ASSERT_TRUE(runtime.wait_for_runs(test::FakeRuntime::kTeleoperate, 1, 60s));
    const test::FakeRun run = runtime.runs(test::FakeRuntime::kTeleoperate).at(0);
    ASSERT_EQ(process::testing::read_file("/proc/" + std::to_string(run.ppid) + "/comm"), "quorin-studio\n");
    ASSERT_TRUE(XSession::eventually([&] { return !process::testing::read_file(pid_file).empty(); }, 60s));
    const pid_t grandchild = std::stoi(process::testing::read_file(pid_file));
    ASSERT_TRUE(process::testing::process_exists(grandchild));

    c.end(*page);
    ASSERT_TRUE(XSession::eventually([&] { return !process::testing::process_exists(run.ppid); }, 60s));
    EXPECT_FALSE(process::testing::process_exists(run.pid));
    EXPECT_FALSE(process::testing::process_exists(grandchild));
    closed.emplace_back("success");
    EXPECT_EQ(test::command_log_statuses(app_data / "quorin-studio.db"), closed);
  }
}

}  // namespace
}  // namespace quorin::testing
