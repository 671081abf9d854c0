// The harness end to end: the real quorin-ipc executable as a child process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/platform/whole_file.hpp"
#include "support/fake_runtime.hpp"
#include "support/files.hpp"
#include "support/killed_writer.hpp"
#include "support/quorin_ipc.hpp"

namespace {

using quorin::test::IpcRun;
using quorin::test::slurp;
namespace fs = std::filesystem;

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = quorin::test::quorin_ipc_binary();
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
    dir_ = fs::path(std::getenv("HOME")) /
           (std::string("ipc-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }

  // Runs quorin-ipc (or the program given, found on PATH) with the input on standard input and
  // the environment changes given.
  static IpcRun run(const std::vector<std::string>& args, const std::string& input,
                    const std::map<std::string, std::string>& env_changes = {},
                    const std::string& program = {}) {
    return quorin::test::run_quorin_ipc(
        input, {.args = args, .env = quorin::test::environment_with(env_changes), .program = program});
  }

  fs::path binary_;
  fs::path dir_;
};

TEST_F(IpcTest, DesktopStartupAndCommands) {
  const IpcRun r = run({}, R"({"cmd": "get_app_mode"}
{"cmd": "get_pi_username", "bytes": true}
{"cmd": "Get_app_mode"}
{"sleep_ms": 20}
{"cmd": "write_remote_config", "args": {"config": {}}}
{"cmd": "start_teleop", "args": {"config": 5}}
{"cmd": "kiosk_setup_repair"}
{"cmd": "get_app_mode", "args": "not an object"}
)");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string no_project_root =
      "Project root not found. Expected modules/lerobot-quorin in one of: [\"" +
      (fs::path(std::getenv("XDG_DATA_HOME")) / "QuorinStudio").string() +
      "\", \"" QUORIN_KIOSK_PROJECT_DIR "\"]. Set KESTROVA_PROJECT_ROOT to override.";
  EXPECT_EQ(
      r.lines,
      (std::vector<std::string>{
          R"({"ok":false})",
          R"({"ok":")" + std::string(::getpwuid(::geteuid())->pw_name) + R"("})",
          R"({"err":"Command Get_app_mode not found"})",
          R"({"err":"invalid args `nickname` for command `write_remote_config`: command write_remote_config missing required key nickname"})",
          R"({"err":"invalid args `config` for command `start_teleop`: invalid type: integer `5`, expected struct TeleopConfig"})",
          R"({"err":)" + quorin::json::to_string(quorin::json::Value(no_project_root)) + "}",
          R"({"ok":false})",
      }))
      << r.err;
  // What the core prints goes to standard error, in start-up order.
  const auto mode_line = r.err.find("kiosk_detected=false\n");
  const auto db_line = r.err.find("Database initialized successfully\nDatabase manager added to app state\n");
  ASSERT_NE(mode_line, std::string::npos) << r.err;
  ASSERT_NE(db_line, std::string::npos) << r.err;
  EXPECT_LT(mode_line, db_line);
  EXPECT_EQ(r.err.find("pairing network"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(fs::path(std::getenv("XDG_DATA_HOME")) / "QuorinStudio" / "quorin-studio.db"));
}

// A kiosk's pairing network binds its ports; the kiosk tests run it in network namespaces.
// Here the kiosk runs in a namespace of its own where the discovery port is taken, and goes on
// without its network.
TEST_F(IpcTest, KioskModeRunsWithoutItsPairingNetworkWhenItsPortIsTaken) {
  const std::string script =
      "python3 -c 'import socket,subprocess,sys\n"
      "u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);u.bind((\"0.0.0.0\",42111))\n"
      "sys.exit(subprocess.call(sys.argv[1:]))' ";
  const IpcRun r = run({"-n", "sh", "-c", script + binary_.string() + " --verbose --kiosk"},
                       "{\"cmd\": \"get_app_mode\"}\n", {}, "unshare");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines, (std::vector<std::string>{R"({"ok":true})"}));
  EXPECT_NE(r.err.find("kiosk_detected=true\n"), std::string::npos) << r.err;
  EXPECT_NE(
      r.err.find("Failed to start kiosk pairing network: Failed to bind pairing discovery socket: Address "
                 "already in use (os error 98)"),
      std::string::npos)
      << r.err;
}

TEST_F(IpcTest, DatabaseFailureLeavesTheRestWorking) {
  const fs::path blocker = dir_ / "plain-file";
  std::ofstream(blocker) << "x";
  const IpcRun r = run({"--KIOSK"}, "{\"cmd\": \"get_app_mode\"}\n", {{"XDG_DATA_HOME", blocker.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines, (std::vector<std::string>{R"({"ok":false})"}));
  EXPECT_NE(r.err.find("kiosk_detected=false\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Failed to initialize database: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Database initialized successfully"), std::string::npos) << r.err;
}

// What the core prints never reaches the answer stream, and outside text inside a printed line
// is escaped: a network name holding a line break and an answer cannot add an answer.
TEST_F(IpcTest, ANetworkNameCannotForgeAnAnswerLine) {
  const std::string forged = R"({"ok":"FORGED"})";
  const IpcRun r = run(
      {},
      R"({"cmd": "set_access_point", "args": {"ssid": "net\n{\"ok\":\"FORGED\"}\r", "password": "secret123"}}
{"cmd": "get_app_mode"}
)");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 2u) << r.err;
  EXPECT_TRUE(r.lines[0].starts_with(R"({"err":"Script not found at: )")) << r.lines[0];
  EXPECT_EQ(r.lines[1], R"({"ok":false})");
  EXPECT_NE(r.err.find("[AccessPoint] Setting access point mode for robot SSID: net\\n" + forged + "\\r\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("\n" + forged), std::string::npos) << r.err;
}

// Outside text is escaped in every line the core prints: a nickname, an SSH user name or a start
// message holding a line break prints as one line, never as a line of its own.
TEST_F(IpcTest, OutsideTextPrintsAsOneEscapedLine) {
  quorin::test::FakeRuntime runtime;
  // pgrep finds no robot host started outside the program: none of the machine is looked at.
  const fs::path tools = dir_ / "tools";
  fs::create_directories(tools);
  std::ofstream(tools / "pgrep") << "#!/bin/sh\nexit 1\n";
  fs::permissions(tools / "pgrep", fs::perms::owner_all);
  const std::map<std::string, std::string> env{{"KESTROVA_PROJECT_ROOT", runtime.project_root().string()},
                                               {"PATH", tools.string() + ":" + std::getenv("PATH")}};
  const std::string link =
      R"({"nickname": "arm\nforged", "config": {"remote_ip": "127.0.0.1", "remote_port": "1",)"
      R"( "username": "pi\nforged", "password": "p", "left_arm_port": "a",)"
      R"( "right_arm_port": "b", "keyboard": "k", "fps": 30}})";
  const std::string teleop =
      R"({"cmd": "start_remote_teleop", "args": {"config": {"nickname": "arm\nforged", "remote_ip": "192.0.2.1",)"
      R"( "left_arm_port": "a", "right_arm_port": "b", "keyboard": "k", "fps": 30}}})";
  struct Case {
    std::vector<std::string> commands;
    std::vector<std::string> lines;  // each printed as a whole line
  } const cases[] = {
      {{R"({"cmd": "connect", "args": )" + link + "}"},
       {"[connect] Testing connection to robot: arm\\nforged", "[connect] Username: pi\\nforged",
        "[SSH] Attempting to connect to 127.0.0.1:1 with username pi\\nforged"}},
      {{R"({"cmd": "disconnect", "args": )" + link + "}"},
       {"No running process found for robot: arm\\nforged", "Disconnected robot: arm\\nforged"}},
      {{R"({"cmd": "start_kiosk_host", "args": {"nickname": "arm\nforged"}})",
        R"({"cmd": "stop_kiosk_host", "args": {"nickname": "arm\nforged"}})"},
       {"Stopping kiosk host process for nickname: arm\\nforged"}},
      {{R"({"cmd": "stop_kiosk_host", "args": {"nickname": "arm\nforged"}})"},
       {"Checking for external kestrova_host process for nickname: arm\\nforged"}},
      {{teleop, teleop},
       {"Starting remote teleop: nickname=arm\\nforged, remote_ip=192.0.2.1, left_arm_port=a, "
        "right_arm_port=b, keyboard=k, fps=30",
        "Process already exists for nickname: arm\\nforged, stopping it first..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands.front());
    std::string input;
    for (const auto& command : c.commands) input += command + "\n";
    const IpcRun r = run({}, input, env);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto answers = std::count_if(r.lines.begin(), r.lines.end(), [](const std::string& line) {
      return !line.starts_with("{\"event\"");
    });
    EXPECT_EQ(answers, static_cast<std::ptrdiff_t>(c.commands.size())) << r.err;
    std::vector<std::string> printed;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) printed.push_back(line);
    for (const auto& expected : c.lines) {
      EXPECT_TRUE(std::find(printed.begin(), printed.end(), expected) != printed.end())
          << "not printed: " << expected << "\n"
          << r.err;
    }
    EXPECT_TRUE(std::none_of(printed.begin(), printed.end(), [](const std::string& line) {
      return line.starts_with("forged");
    })) << r.err;
  }
}

// In a network namespace of its own with known interfaces: the private address wins over a
// public and a link-local one listed before it, and an ipconfig on PATH is never asked.
TEST_F(IpcTest, SystemInformationTakesItsAddressFromTheInterfaceList) {
  const fs::path tools = dir_ / "tools";
  fs::create_directories(tools);
  std::ofstream(tools / "ipconfig") << "#!/bin/sh\ntouch '" << (dir_ / "ipconfig-ran").string()
                                    << "'\necho '   IPv4 Address. . . : 10.9.9.9'\n";
  fs::permissions(tools / "ipconfig", fs::perms::owner_all);
  const std::string setup =
      "ip link add q0 type veth peer name q1 && ip addr add 203.0.113.7/24 dev q1 && "
      "ip addr add 169.254.10.2/16 dev q1 && ip addr add 192.168.77.5/24 dev q0 && ip link set q0 up && "
      "ip link set q1 up && exec ";
  const IpcRun r = run({"-n", "sh", "-c", setup + binary_.string()}, "{\"cmd\": \"get_system_info\"}\n",
                       {{"PATH", tools.string() + ":" + std::getenv("PATH")}}, "unshare");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 1u) << r.err;
  EXPECT_TRUE(r.lines[0].starts_with(R"({"ok":{"ip_address":"192.168.77.5",)")) << r.lines[0];
  EXPECT_FALSE(fs::exists(dir_ / "ipconfig-ran"));
}

// A message over the size limit is refused before it is parsed, and the next one is answered.
TEST_F(IpcTest, AnOverLargeMessageIsRefusedAndTheNextOneAnswered) {
  constexpr std::size_t kLimit = std::size_t{4} << 20U;
  auto call_with_array = [](std::size_t bytes) {
    const std::string head = R"({"cmd": "get_app_mode", "args": {"filler": [)";
    const std::string tail = "]}}";
    std::string text = head;
    while (text.size() + 2 + 1 + tail.size() <= bytes) text += "0,";
    text += "0";
    while (text.size() + tail.size() < bytes) text += " ";
    return text + tail;
  };
  const std::string at_limit = call_with_array(kLimit);
  const std::string over = call_with_array(kLimit + 1);
  const std::string far_over = call_with_array(3 * kLimit);
  ASSERT_EQ(at_limit.size(), kLimit);
  ASSERT_EQ(over.size(), kLimit + 1);
  const IpcRun r = run({}, at_limit + "\n" + over + "\n" + far_over + "\n{\"cmd\": \"get_app_mode\"}\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                R"({"ok":false})",
                R"({"err":"message of 4194305 bytes refused: a call may carry at most 4194304 bytes"})",
                R"({"err":"message of 12582912 bytes refused: a call may carry at most 4194304 bytes"})",
                R"({"ok":false})",
            }));
}

// A nickname of 70,000 characters is shown cut, with its mark, in every line that the core prints
// and in robot-actions.log, never whole.
TEST_F(IpcTest, AnOverlongNicknameIsPrintedCut) {
  const std::string nickname(70000, 'n');
  const std::string link =
      R"({"nickname": ")" + nickname +
      R"(", "config": {"remote_ip": "127.0.0.1", "remote_port": "1", "username": "pi",)"
      R"( "password": "p", "left_arm_port": "a", "right_arm_port": "b", "keyboard": "k",)"
      R"( "fps": 30}})";
  const IpcRun r = run({}, R"({"cmd": "connect", "args": )" + link + "}\n" +
                               R"({"cmd": "start_robot", "args": )" + link + "}\n");
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
                          [](const std::string& line) { return !line.starts_with("{\"event\""); }),
            2);
  const std::string shown = std::string(256, 'n') + " ... [cut, 70000 bytes in all]";
  const fs::path actions =
      fs::path(std::getenv("XDG_DATA_HOME")) / "QuorinStudio" / "logs" / "robot-actions.log";
  const std::string logged = slurp(actions);
  EXPECT_NE(r.err.find("[connect] Testing connection to robot: " + shown + "\n"), std::string::npos)
      << r.err.substr(0, 2000);
  EXPECT_NE(logged.find("Start robot requested: nickname=" + shown + ", remote_ip=127.0.0.1"),
            std::string::npos)
      << logged.substr(0, 2000);
  EXPECT_EQ(r.err.find(std::string(257, 'n')), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_EQ(logged.find(std::string(257, 'n')), std::string::npos) << logged.substr(0, 2000);
}

// Through the headless program as the page's calls reach it: a nickname that cannot name the
// robot's files, here or on Windows, is refused with the reason and leaves no robot.
TEST_F(IpcTest, ANicknameThatCannotBeAFileNameAddsNoRobot) {
  const std::string folders = "Nickname cannot name the robot's files: \".\" and \"..\" name folders";
  const std::string separator = "Nickname cannot name the robot's files: it holds the separator \"/\"";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", separator},
      {"..", folders},
      {"../up", separator},
      {"x/..", separator},
      {".", folders},
      {"..\\up", "Nickname cannot name the robot's files: it holds the separator \"\\\""},
      {"con.txt", "Nickname cannot name the robot's files: \"con\" is a device name on Windows"},
      {"a:b",
       "Nickname cannot name the robot's files: it holds \":\", which Windows keeps out of file names"},
  };
  std::string input;
  std::vector<std::string> expected;
  for (const auto& [nickname, reason] : cases) {
    const std::string quoted = quorin::json::to_string(quorin::json::Value(nickname));
    input += R"({"cmd": "add_owned_robot", "args": {"request": {"robot_id": "any", "nickname": )" + quoted +
             "}}}\n";
    expected.push_back(R"({"err":)" + quorin::json::to_string(quorin::json::Value(reason)) + "}");
  }
  input += R"({"cmd": "get_owned_robots"})"
           "\n";
  expected.emplace_back(R"({"ok":[]})");
  const IpcRun r = run({}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines, expected) << r.err;
}

// Writers killed in the middle of a write leave temporary copies in every folder that the program
// writes whole files in; the next start removes them all, and keeps the copy of a writer that
// still runs.
TEST_F(IpcTest, AStartRemovesTheCopiesThatKilledWritersLeft) {
  const fs::path home = std::getenv("HOME");
  const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "QuorinStudio";
  const fs::path cache = home / ".cache" / "huggingface" / "lerobot";
  const std::vector<fs::path> written{
      data / "credentials.json",
      data / "command_log_processes.json",
      data / "setup" / "lerobot_quorin_installed",
      data / "bin" / "uv",
      cache / "arm" / "remote_config.json",
      cache / "arm" / "config.json",
      cache / "pairing" / "pairing_state.json",
      cache / "calibration" / "robots" / "so100_follower" / "arm.json",
      cache / "ai_models" / "model" / "main" / "download_request.json",
      home / ".kestrova_ssh_password_changed",
  };
  for (const fs::path& file : written) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(quorin::test::killed_mid_write(16, [&] {
      (void)quorin::platform::replace_file_contents(file, std::string(4096, 's'));
    })) << file;
  }
  const auto copies = [&] {
    std::vector<fs::path> found;
    for (const fs::path& root : {home, data}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().extension() == ".tmp") found.push_back(entry.path());
      }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  };
  ASSERT_EQ(copies().size(), written.size());
  // A second copy of the program in the middle of its write holds its temporary file locked.
  const fs::path held = data / ".credentials.json.1.0.tmp";
  std::ofstream(held) << "being written";
  const int held_fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);

  const IpcRun r = run({}, "{\"cmd\": \"get_app_mode\"}\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(copies(), std::vector<fs::path>{held});
  ::close(held_fd);
}

TEST_F(IpcTest, EmptyInputEndsAtOnce) {
  const IpcRun r = run({}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.lines.empty());
}

}  // namespace
