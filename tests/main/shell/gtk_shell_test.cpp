// The window shell in a real window under Xvfb, driven by shell_driver's test page: the page's
// calls and their answers, events from a worker thread, the link-click rule, the window modes,
// close requests, exit and restart (each past the exit hook), over-large calls.

#include "main/shell/gtk_shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_folder.hpp"
#include "window_fixture.hpp"

namespace quorin::testing {
namespace {

namespace fs = std::filesystem;

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ready()) << "Xvfb with openbox did not start";
    write_recording_opener(dir / "bin", dir / "opened.log");
  }
  void TearDown() override { driver.reset(); }

  Process& start(std::vector<std::string> args, const std::string& program = built("tests/shell_driver"),
                 Process::Errors errors = Process::Errors::Inherit) {
    args.insert(args.begin(), program);
    const char* path = std::getenv("PATH");
    driver.emplace(std::move(args),
                   x.env({{"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                          {"QUORIN_DRIVER_MARKER", (dir / "marker").string()}}),
                   errors);
    return *driver;
  }

  [[nodiscard]] std::vector<std::string> page_lines() {
    std::vector<std::string> out;
    for (const auto& line : driver->lines()) {
      if (line.starts_with("page: ")) out.push_back(line.substr(6));
    }
    return out;
  }

  // The driver's lines from the first one that is `first` on.
  [[nodiscard]] std::vector<std::string> tail_from(const std::string& first) {
    const auto lines = driver->lines();
    return {std::find(lines.begin(), lines.end(), first), lines.end()};
  }

  [[nodiscard]] std::vector<std::string> opened() const {
    std::ifstream in(dir / "opened.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  XSession x;
  test::TempFolder scratch{"quorin-shell"};
  const fs::path dir = scratch.path();
  std::optional<Process> driver;
};

TEST_F(GtkShellTest, PageCallsCommandsAndReceivesEventsInOrder) {
  auto& app = start({});
  ASSERT_TRUE(app.wait_line("page: done", 60s)) << ::testing::PrintToString(app.lines());
  const std::vector<std::string> expected{
      "members=dialog,fs,opener,process,shell,updater",
      "mode=false",
      R"(echo={"nested":{"list":[1,"two",null,true]}})",
      // Rejections are the core's text itself, not an Error object.
      "unknown=string:Command no_such_command not found",
      "fail=string:Failed to start teleop: plain cause",
      "bytes=raw bytes",
      // A facility command the rules leave out, and one they admit.
      "refused=Command plugin:window|set_title not allowed by ACL",
      "title=Quorin Studio",
      // 200 events from a worker thread, in emission order, and only to their own listeners.
      "ticks=200 ordered=true other=other-tick/100",
      // Nothing after unlisten; an event with a refused name is never sent.
      "after-unlisten=200",
      "cursor=auto",
      // Cancelled by the link rule: a _blank https link, a click inside one, Ctrl on a plain
      // link, Shift on mailto. Left alone: the page's own scheme, Alt, Meta, the middle button,
      // a plain click, ftp; the last was cancelled by the page itself.
      "cancelled=true,true,false,false,false,false,false,true,true,false,true",
      "done",
  };
  EXPECT_EQ(page_lines(), expected);
  ASSERT_TRUE(XSession::eventually([&] { return opened().size() >= 4; }, 60s));
  EXPECT_EQ(opened(),
            (std::vector<std::string>{"https://example.invalid/ctrl", "https://example.invalid/docs",
                                      "https://example.invalid/nested", "mailto:someone@example.invalid"}));
}

// The driver's live web process: its child whose name is the web process's.
pid_t web_process_of(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z' && text.substr(open + 1, close - open - 1) == "WebKitWebProces")
      return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
  }
  return -1;
}

bool kill_web_process(const Process& app) {
  const pid_t web = web_process_of(app.pid());
  return web > 0 && ::kill(web, SIGKILL) == 0;
}

// A web process that crashed leaves no empty window: the page loads again in a new one, and its
// calls reach the core as before. The fourth end in one run ends the program past its exit hook
// (which stops the runs), so that nothing runs on with no page to stop it.
TEST_F(GtkShellTest, APageWhoseWebProcessCrashedLoadsAgainThreeTimesOver) {
  auto& app = start({"--scenario", "crash"});
  ASSERT_TRUE(app.wait_line("page: first load", 60s)) << ::testing::PrintToString(app.lines());
  for (long loads = 1; loads <= 3; ++loads) {
    ASSERT_TRUE(kill_web_process(app)) << loads;
    ASSERT_TRUE(XSession::eventually([&] {
      const auto lines = app.lines();
      return std::count(lines.begin(), lines.end(), "page: done") == loads;
    })) << ::testing::PrintToString(app.lines());
  }
  ASSERT_TRUE(kill_web_process(app));
  EXPECT_EQ(app.wait_exit(60s), 1) << ::testing::PrintToString(app.lines());
  const auto pages = page_lines();
  EXPECT_EQ(std::vector<std::string>(pages.begin(), pages.begin() + 3),
            (std::vector<std::string>{"first load", "loaded again", "done"}));
  EXPECT_EQ(pages.size(), 7u) << ::testing::PrintToString(pages);
  ASSERT_TRUE(app.wait_line("exit 1", 30s)) << ::testing::PrintToString(app.lines());
  EXPECT_EQ(tail_from("exit hook ran").size(), 2u) << ::testing::PrintToString(app.lines());
}

// A dialog the page had open goes with its web process: the page loaded anew is not held behind
// it, and its own dialog answers.
TEST_F(GtkShellTest, TheDialogsOfAPageWhoseWebProcessCrashedGoWithIt) {
  auto& app = start({"--scenario", "dialog"});
  const auto first = x.find_window("Confirm test");
  ASSERT_TRUE(first) << ::testing::PrintToString(app.lines());
  ASSERT_TRUE(kill_web_process(app));
  std::optional<std::string> again;
  ASSERT_TRUE(XSession::eventually([&] {
    const auto shown = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Confirm test$"}, x.env());
    std::istringstream ids(shown.value_or(""));
    std::vector<std::string> open;
    for (std::string id; std::getline(ids, id);) open.push_back(id);
    if (open.empty() || std::find(open.begin(), open.end(), *first) != open.end()) return false;
    again = open.front();
    return true;
  })) << ::testing::PrintToString(app.lines());
  ASSERT_TRUE(x.press(*again, "Return"));
  EXPECT_TRUE(app.wait_line("page: confirm=true", 60s)) << ::testing::PrintToString(app.lines());
}

// A sandboxed frame that the page adds has no way to the bridge: a post to a message handler,
// a call through the page's API and the bridge's native function (its own or the page's) all
// fail, and nothing it sends reaches a command or a facility.
TEST_F(GtkShellTest, AFrameInsideThePageCannotReachTheBridge) {
  auto& app = start({"--scenario", "frame"});
  ASSERT_TRUE(app.wait_line("page: done", 60s)) << ::testing::PrintToString(app.lines());
  EXPECT_EQ(page_lines(), (std::vector<std::string>{
                              "frame=handler=TypeError,opener=TypeError,page=SecurityError,native=TypeError,"
                              "page-native=SecurityError",
                              R"(top={"top":true})",
                              "done",
                          }));
  EXPECT_TRUE(opened().empty());
}

// The top frame that leaves our pages for a document the page made (a blob: address), or whose
// document is opened anew and written by script, finds no native function of the bridge; a
// frame of our own origin finds neither it nor the API; a new window is refused.
TEST_F(GtkShellTest, NoDocumentButOurTopPagesFindsTheBridgesNativeFunction) {
  auto& app = start({"--scenario", "escape"});
  ASSERT_TRUE(app.wait_line("page: done", 60s)) << ::testing::PrintToString(app.lines());
  EXPECT_EQ(page_lines(),
            (std::vector<std::string>{"blob=undefined,undefined", "child=undefined,undefined open=null",
                                      "written=undefined", "done"}));
}

// The answer of a call made by a document that has since been replaced is not taken for the new
// document's call, nor heard by the replaced document, whose code would go on to call the core.
TEST_F(GtkShellTest, AnAnswerForAReplacedDocumentIsNotTakenForTheNewOnesCall) {
  auto& app = start({"--scenario", "reload"});
  ASSERT_TRUE(app.wait_line("page: done", 60s)) << ::testing::PrintToString(app.lines());
  EXPECT_EQ(page_lines(), (std::vector<std::string>{"holding", "reloaded", R"(release="released")", "done"}));
}

// A call made from the callback that settles another's answer is a call of its own with its own
// answer; each of many calls in flight gets its own answer whatever the order the answers come
// in; the page's scripts never see the native function behind the bridge, nor the function that
// calls it (through a Promise of their own in the global's place).
TEST_F(GtkShellTest, CallsMadeWhileAnAnswerIsSettledAndManyInFlightEachGetTheirOwnAnswer) {
  auto& app = start({"--scenario", "reentry"});
  ASSERT_TRUE(app.wait_line("page: done", 60s)) << ::testing::PrintToString(app.lines());
  EXPECT_EQ(page_lines(), (std::vector<std::string>{
                              R"(during-answer=[{"outer":"answer"},{"inner":"answer"}])",
                              "post=undefined",
                              R"(replaced={"replaced":true} executor=undefined)",
                              R"(many=true held="held answer" release="released")",
                              "done",
                          }));
}

// A program outside the build tree takes the bridge's module from beside its own bin/ only: with
// the module there its page reaches the core; without, it says so and the page's calls reject,
// and it never falls back to the module in the build's folder.
TEST_F(GtkShellTest, AProgramOutsideTheBuildTreeUsesOnlyTheBridgeModuleBesideIt) {
  const fs::path tree = dir / "tree";
  const fs::path folder = tree / "lib/quorin-studio/web-extension";
  fs::create_directories(tree / "bin");
  fs::copy_file(built("tests/shell_driver"), tree / "bin/shell_driver");
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "module present" : "module missing");
    if (present) {
      fs::create_directories(folder);
      fs::copy_file(built("web-extension/libquorin_web_bridge.so"), folder / "libquorin_web_bridge.so");
    } else {
      fs::remove_all(folder);
    }
    auto& app =
        start({"--scenario", "reentry"}, (tree / "bin/shell_driver").string(), Process::Errors::Merge);
    const std::string missing = "The window's bridge module is missing (" +
                                (folder / "libquorin_web_bridge.so").string() +
                                "): the page's calls to the core will fail";
    const std::string rejected = "navigation refused: https://example.invalid/rejected?";
    if (present) {
      ASSERT_TRUE(app.wait_line("page: done", 60s)) << ::testing::PrintToString(app.lines());
      const auto lines = app.lines();
      EXPECT_EQ(std::find(lines.begin(), lines.end(), missing), lines.end());
    } else {
      ASSERT_TRUE(app.wait_line([&](const std::string& line) { return line.starts_with(rejected); }, 60s))
          << ::testing::PrintToString(app.lines());
      const auto lines = app.lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), missing), lines.end())
          << ::testing::PrintToString(lines);
      EXPECT_TRUE(page_lines().empty());
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          rejected + "The%20window%27s%20bridge%20to%20the%20core%20is%20missing"),
                lines.end())
          << ::testing::PrintToString(lines);
    }
    driver.reset();
  }
}

TEST_F(GtkShellTest, KioskWindowIsFullScreenWithoutFrameOrCursorAndRefusesClose) {
  auto& app = start({"--kiosk"});
  ASSERT_TRUE(app.wait_line("page: done", 60s)) << ::testing::PrintToString(app.lines());
  const auto lines = page_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "mode=true"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "cursor=none"), lines.end());

  const auto window = x.find_window("Quorin Studio");
  ASSERT_TRUE(window);
  EXPECT_TRUE(x.property_shows(*window, "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN"));
  EXPECT_TRUE(XSession::eventually([&] { return x.size(*window) == std::make_pair(1920, 1080); }));
  // Motif hints: flags 0x2 (decorations given), decorations 0.
  EXPECT_TRUE(x.property_shows(*window, "_MOTIF_WM_HINTS", "0x2, 0x0"));
  EXPECT_TRUE(x.property_shows(*window, "WM_NORMAL_HINTS", "program specified maximum size"));

  // A window that refused one close request is still there to refuse the next.
  ASSERT_TRUE(x.request_close(*window));
  EXPECT_TRUE(app.wait_line("close refused", 30s));
  ASSERT_TRUE(x.request_close(*window));
  EXPECT_TRUE(XSession::eventually(
      [&] {
        const auto seen = app.lines();
        return std::count(seen.begin(), seen.end(), "close refused") >= 2;
      },
      30s))
      << ::testing::PrintToString(app.lines());
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(x.find_window("Quorin Studio"));
}

TEST_F(GtkShellTest, DesktopWindowIsFramedResizableAndClosesOnRequest) {
  auto& app = start({});
  ASSERT_TRUE(app.wait_line("page: done", 60s)) << ::testing::PrintToString(app.lines());
  const auto window = x.find_window("Quorin Studio");
  ASSERT_TRUE(window);
  EXPECT_TRUE(x.property_shows(*window, "WM_NORMAL_HINTS", "program specified minimum size: 800 by 600"));
  EXPECT_TRUE(XSession::eventually([&] { return x.size(*window) == std::make_pair(1280, 800); }));
  EXPECT_EQ(x.property(*window, "_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
  EXPECT_EQ(x.property(*window, "_MOTIF_WM_HINTS").find("0x2, 0x0"), std::string::npos);
  EXPECT_EQ(x.property(*window, "WM_NORMAL_HINTS").find("program specified maximum size"), std::string::npos);

  ASSERT_TRUE(x.request_close(*window));
  EXPECT_EQ(app.wait_exit(60s), 0);
  EXPECT_TRUE(app.wait_line("close allowed", 30s));
  ASSERT_TRUE(app.wait_line("exit 0", 30s)) << ::testing::PrintToString(app.lines());
  EXPECT_EQ(tail_from("close allowed"),
            (std::vector<std::string>{"close allowed", "exit hook ran", "exit 0"}));
}

TEST_F(GtkShellTest, DialogsAreRealWindowsThatAnswerWithTheUsersChoice) {
  auto& app = start({"--scenario", "dialog"});
  struct Step {
    std::string title;
    std::string key;  // empty: a close request
    std::string line;
  };
  for (const Step& step :
       {Step{"Confirm test", "Return", "page: confirm=true"}, Step{"Ask test", "Escape", "page: ask=false"},
        Step{"Message test", "", "page: message=null"}}) {
    const auto dialog = x.find_window(step.title);
    ASSERT_TRUE(dialog) << step.title << ": " << ::testing::PrintToString(app.lines());
    if (step.key.empty()) {
      ASSERT_TRUE(x.request_close(*dialog));
    } else {
      ASSERT_TRUE(x.press(*dialog, step.key));
    }
    EXPECT_TRUE(app.wait_line(step.line, 60s)) << ::testing::PrintToString(app.lines());
  }
}

// A page tree shaped like the web interface's static export, served by the real scheme handler.
TEST_F(GtkShellTest, TheSchemeHandlerServesRequestPathsByTheLookupRules) {
  const fs::path site = dir / "site";
  auto write = [&](const std::string& key, const std::string& text) {
    fs::create_directories((site / key.substr(1)).parent_path());
    std::ofstream(site / key.substr(1)) << text;
  };
  for (const std::string key :
       {"/404.html", "/404/index.html", "/desktop/robot/index.html", "/desktop/index.html",
        "/_next/static/chunks/0123456789abcdef.js", "/_next/static/css/0123456789abcdef.css",
        "/desktop/robot/data.txt", "/a b/c.json", "/assets/logo/Logo.png"}) {
    write(key, key);
  }
  write("/index.html",
        R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>lookup</title></head><body><script>
const api = window.__QUORIN__;
(async () => {
  for (const path of ["/", "/index.html", "/desktop/robot", "/desktop/robot/", "/desktop%2Frobot/", "/desktop%5Crobot",
                      "/404", "/desktop/robots", "/desktop/", "/a%20b/c.json", "/desktop/robot/data.txt",
                      "/_next/static/chunks/0123456789abcdef.js", "/_next/static/css/0123456789abcdef.css",
                      "/assets/logo/Logo.png", "/%ff", "/desktop/./robot/", "/desktop/../404"]) {
    const response = await fetch(path);
    const text = await response.text();
    const served = text.startsWith("<!doctype") ? "start page" : text;
    await api.invoke("test_report", { line: path + " -> " + response.status + " " + served + " (" +
        response.headers.get("content-type") + ", csp " + response.headers.get("content-security-policy") + ")" });
  }
  await api.invoke("test_report", { line: "done" });
})();
</script></body></html>)HTML");
  auto& app = start({"--assets", site.string()});
  ASSERT_TRUE(app.wait_line("page: done", 60s)) << ::testing::PrintToString(app.lines());
  const std::vector<std::string> expected{
      "/ -> 200 start page (text/html, csp null)",
      "/index.html -> 200 start page (text/html, csp null)",
      "/desktop/robot -> 200 /desktop/robot/index.html (text/html, csp null)",
      "/desktop/robot/ -> 200 /desktop/robot/index.html (text/html, csp null)",
      "/desktop%2Frobot/ -> 200 /desktop/robot/index.html (text/html, csp null)",
      "/desktop%5Crobot -> 200 /desktop/robot/index.html (text/html, csp null)",
      "/404 -> 200 /404.html (text/html, csp null)",
      "/desktop/robots -> 200 start page (text/html, csp null)",
      "/desktop/ -> 200 /desktop/index.html (text/html, csp null)",
      "/a%20b/c.json -> 200 /a b/c.json (application/json, csp null)",
      "/desktop/robot/data.txt -> 200 /desktop/robot/data.txt (text/plain, csp null)",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line in pieces
      "/_next/static/chunks/0123456789abcdef.js -> 200 /_next/static/chunks/0123456789abcdef.js "
      "(text/javascript, csp null)",
      "/_next/static/css/0123456789abcdef.css -> 200 /_next/static/css/0123456789abcdef.css (text/css, csp "
      "null)",
      "/assets/logo/Logo.png -> 200 /assets/logo/Logo.png (image/png, csp null)",
      "/%ff -> 200 start page (text/html, csp null)",
  };
  auto lines = page_lines();
  ASSERT_GE(lines.size(), expected.size());
  lines.resize(expected.size());
  EXPECT_EQ(lines, expected);
}

TEST_F(GtkShellTest, ExitFromThePageEndsTheProgramWithItsCode) {
  auto& app = start({"--scenario", "exit"});
  EXPECT_EQ(app.wait_exit(60s), 7) << ::testing::PrintToString(app.lines());
  ASSERT_TRUE(app.wait_line("exit 7", 30s)) << ::testing::PrintToString(app.lines());
  EXPECT_EQ(tail_from("page: exiting"),
            (std::vector<std::string>{"page: exiting", "exit hook ran", "exit 7"}));
}

// A call message over the bridge's limit (counted in bytes of UTF-8, not in characters) is
// refused as that call's error; one at the limit reaches its handler whole, and so does the call
// after a refused one.
TEST_F(GtkShellTest, AnOverLargeCallIsRefusedAsItsErrorAndTheNextOneAnswered) {
  constexpr std::size_t kLimit = std::size_t{4} << 20U;
  const std::size_t filler = kLimit - std::string_view(R"({"cmd":"test_size","args":{"filler":""}})").size();
  auto& app = start({"--scenario", "large"});
  ASSERT_TRUE(app.wait_line("page: done", 120s)) << ::testing::PrintToString(app.lines());
  const std::vector<std::string> expected{
      "at=ok:" + std::to_string(filler),
      "over=string:message of 4194305 bytes refused: a call may carry at most 4194304 bytes",
      "wide-at=ok:" + std::to_string(filler),
      "wide-over=string:message of 4194305 bytes refused: a call may carry at most 4194304 bytes",
      "far-over=string:message of 12582912 bytes refused: a call may carry at most 4194304 bytes",
      R"(after={"small":true})",
      // A 2 MiB answer arrives whole; bytes of an answer that are not UTF-8 arrive as U+FFFD.
      "wide-answer=true",
      "raw-answer=\"a\uFFFD\uFFFD b\"",
      "done",
  };
  EXPECT_EQ(page_lines(), expected);
}

TEST_F(GtkShellTest, RestartStartsTheSameProgramWithTheSameArguments) {
  auto& app = start({"--scenario", "relaunch", "an argument with spaces", ""});
  ASSERT_TRUE(app.wait_line("page: first=false", 60s)) << ::testing::PrintToString(app.lines());
  const auto lines = app.lines();
  const auto starts =
      std::count(lines.begin(), lines.end(), "args=--scenario relaunch an argument with spaces ");
  EXPECT_EQ(starts, 2) << ::testing::PrintToString(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "page: first=true"), lines.end());
  // The first run's exit hook ran before the program started anew, and only then.
  const auto hook = std::find(lines.begin(), lines.end(), "exit hook ran");
  const auto again = std::find(lines.begin() + 1, lines.end(), lines.front());
  EXPECT_TRUE(hook < again) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "exit hook ran"), 1) << ::testing::PrintToString(lines);
  // The restarted program is the same process, so it is still ours to stop.
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace quorin::testing
