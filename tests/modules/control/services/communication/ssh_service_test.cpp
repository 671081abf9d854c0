// The robot link's commands against a real OpenSSH server on loopback standing in for a robot,
// with a stand-in robot host module in the robot's runtime checkout.

#include "modules/control/services/communication/ssh_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "modules/control/services/communication/link_test_app.hpp"
#include "services/log_files/rotating_log.hpp"
#include "services/process/process_test_support.hpp"
#include "support/sshd_server.hpp"

namespace quorin::ssh_service {
namespace {

using test::SshdServer;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The id that a process of this machine has on the robot (in the robot's PID namespace), as the
// robot names it.
std::string id_on_robot(pid_t pid) {
  const std::string status = process::testing::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("NSpid:");
  if (at == std::string::npos) return std::string();
  const std::string line = status.substr(at, status.find('\n', at) - at);
  return line.substr(line.find_last_of(" \t") + 1);
}

// The tests' own limit for the link's work: far beyond what a loaded machine needs.
constexpr LinkLimits kTestLimits{120s, SessionPool::kIdleLimit};

TEST(CommandLines, AreMadeOfFixedTextsTheRunTokenAndAMarkOnly) {
  EXPECT_EQ(to_forward_slash_path("C:\\robots\\lerobot"), "C:/robots/lerobot");
  const std::string token = new_run_token();
  EXPECT_TRUE(is_run_token(token)) << token;
  EXPECT_NE(new_run_token(), token);
  // No line may hold the module's name as it stands, or a look for hosts would find its own
  // shell; the two programs, each sent inside single quotes, hold none of their own; every
  // command has a mark of its own, of the run token's form.
  const RobotCommand start = start_command(kRemoteRuntimeDir, token, 9'950ms);
  std::vector<std::string> marks;
  // Every command runs in the same login shell, so that what the profile sets holds for each.
  EXPECT_THAT(status_shell_line(), StartsWith("bash -l -c '"));
  for (const auto& command :
       {running_check_command(), status_check_command(), end_hosts_command(kRemoteRuntimeDir),
        end_hosts_command(kRemoteRuntimeDir, true), start}) {
    EXPECT_THAT(command.line, StartsWith("bash -l -c '"));
    EXPECT_THAT(command.line, Not(HasSubstr(std::string(kRobotHostModule))));
    EXPECT_EQ(std::count(command.line.begin(), command.line.end(), '\''), 4) << command.line;
    EXPECT_TRUE(is_run_token(command.mark)) << command.mark;
    EXPECT_THAT(command.line, HasSubstr("' " + command.mark + " "));
    EXPECT_THAT(marks, Not(::testing::Contains(command.mark)));
    marks.push_back(command.mark);
  }
  // The wait for the host's session in whole tenths of a second, none when no time is left.
  EXPECT_THAT(start.line,
              ::testing::EndsWith("' " + start.mark + " launch " + std::string(kRemoteRuntimeDir) + " " +
                                  token + " 99 2>/dev/null"));
  EXPECT_THAT(start_command(kRemoteRuntimeDir, token, -2s).line,
              ::testing::EndsWith(" " + token + " 0 2>/dev/null"));
  // Only a token of this program's own form ever enters the line.
  for (const std::string& forged :
       std::vector<std::string>{"'; reboot; '", "$(reboot)", token + " x", token.substr(1), std::string()}) {
    EXPECT_FALSE(is_run_token(forged)) << forged;
    EXPECT_THAT(start_command(kRemoteRuntimeDir, forged, 5s).line,
                ::testing::EndsWith(" launch " + std::string(kRemoteRuntimeDir) + " 0 50 2>/dev/null"));
  }
}

// The start's answer is the id of the host its supervisor started, with the run's end key and the
// robot's boot id; nothing else is taken for one, and a supervisor that could not run says why.
TEST(StartAnswer, IsTheIdOfTheHostItsSupervisorStarted) {
  const std::string key = new_run_token();
  const std::string boot = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
  const auto answer = parse_start_answer("812 supervised " + key + " " + boot);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->group, 812U);
  EXPECT_EQ(answer->end_key, key);
  EXPECT_EQ(answer->boot, boot);
  EXPECT_EQ(parse_start_answer("4294967295 supervised " + key + " _").value().group, 4294967295U);
  for (const std::string& tail :
       std::vector<std::string>{std::string(), " " + key, " " + key + " " + boot + " x", " x " + boot,
                                " " + key.substr(1) + " " + boot, " " + key + " b", " " + key + " "})
    EXPECT_FALSE(parse_start_answer("812 supervised" + tail).has_value()) << tail;
  for (const std::string bad :
       {"812", "0 supervised", "x supervised", "812 other", "9 shell", "812 supervised x", "", "running",
        "4294967296 supervised", "-1 supervised", "+17 supervised", "12a supervised", "1 2 supervised"})
    EXPECT_FALSE(parse_start_answer(bad + " " + key + " " + boot).has_value()) << bad;
  // Beside "stopped" and "none": the end key of the last run that ended whole and the boot id.
  const auto marks = parse_end_marks("stopped end:" + key + " boot:" + boot, "stopped");
  ASSERT_TRUE(marks.has_value());
  EXPECT_EQ(marks->end_key, key);
  EXPECT_EQ(marks->boot, boot);
  EXPECT_EQ(parse_end_marks("none boot:" + boot, "none").value().end_key, "");
  EXPECT_EQ(parse_end_marks("stopped", "stopped").value().boot, "");
  for (const std::string& bad :
       std::vector<std::string>{"stopped end:" + key.substr(2) + " boot:x", "stopped boot:x end:" + key,
                                "stopped end:" + key + " end:" + key, "stopped boot:", "stopped x",
                                "stoppedx", "none boot:x", "stopped boot:a"})
    EXPECT_FALSE(parse_end_marks(bad, "stopped").has_value()) << bad;
  EXPECT_THAT(supervisor_failure("unsupported").value_or(""), HasSubstr("PR_SET_CHILD_SUBREAPER"));
  EXPECT_THAT(supervisor_failure("nodir").value_or(""), HasSubstr("has no runtime checkout at "));
  EXPECT_THAT(supervisor_failure("failed 127").value_or(""), HasSubstr("`uv run python` ended with 127"));
  EXPECT_THAT(
      supervisor_failure("unsafe /tmp/quorin-robot-host.ab.1000.own").value_or(""),
      HasSubstr(": /tmp/quorin-robot-host.ab.1000.own is not this login's own (another login or program "
                "made it"));
  for (const std::string other : {"failed", "failed x", "812 supervised", "stopped", "unsupported x",
                                  "unsafe", "unsafe tmp", "unsafe /tmp/a b", "unsafe /tmp/"})
    EXPECT_FALSE(supervisor_failure(other).has_value()) << other;
}

TEST(HostsEnd, ReadsWhatTheRobotReportsAndNamesWhatIsLeft) {
  struct Case {
    std::string answer;
    std::string described;  // empty: the answer is refused
  };
  const std::vector<Case> cases = {
      {"none", ""},
      {"stopped", ""},
      {"none boot:x", ""},
      {"stopped end:0123456789abcdef0123456789abcdef boot:x", ""},
      {"left own:812:python3 own:813:uv",
       "robot host processes did not end after INT, TERM and KILL: 812 (python3), 813 (uv)"},
      {"left other:900:python3:root",
       "a robot host of another user runs, which kestrova cannot end: 900 (python3, user root)"},
      {"left own:7:sh other:9:python3.11:pi",
       "robot host processes did not end after INT, TERM and KILL: 7 (sh); a robot host of another user "
       "runs, "
       "which kestrova cannot end: 9 (python3.11, user pi)"},
  };
  for (const auto& c : cases) {
    auto end = parse_hosts_end(c.answer);
    ASSERT_TRUE(end.ok()) << c.answer;
    EXPECT_EQ(describe_left(*end, "kestrova"), c.described) << c.answer;
    EXPECT_EQ(end->outcome == HostsEnd::Outcome::Left, !c.described.empty()) << c.answer;
  }
  // A robot that answers something else (a forged name, an id that is none) is not believed.
  for (const std::string bad : {"left", "left own:0:x", "left own:12:a\x1b", "left mine:1:x",
                                "left own:1:", "left other:1:x", "stoppedx", "", "left own:1:x\nforged"}) {
    EXPECT_FALSE(parse_hosts_end(bad).ok()) << bad;
  }
  // Whatever the stop could not see is an error that says the robot's state is unknown: a
  // supervisor that ended without its answer or otherwise (with what this stop found and ended of
  // its run), processes that began outside the run, a supervisor that does not answer.
  const std::vector<std::pair<std::string, std::string>> unknown = {
      {"lost",
       "Robot state unknown: the robot host's supervisor ended without saying that its processes had "
       "ended; they may still run"},
      {"lost own:812:python3 own:813:uv",
       "Robot state unknown: the robot host's supervisor ended unexpectedly; processes it started may still "
       "run (a stop looks for them and ends what it finds); this stop ended what it found: 812 (python3), "
       "813 (uv)"},
      {"lost other:operator",
       "Robot state unknown: the robot host's supervisor of user operator ended unexpectedly; processes it "
       "started may still run"},
      {"unseen own:901:python3",
       "Robot state unknown: the robot host's run ended, but processes of this login began during it outside "
       "the supervisor's view (started by a server the login ran before, such as tmux), and may be the "
       "run's: 901 (python3). They were not ended"},
      {"frozen 77",
       "Robot state unknown: the robot host's supervisor (process 77 on the robot) did not answer: it is "
       "stopped or hung, and its run may still run. On the robot, `kill -CONT 77` lets it answer the next "
       "stop; `kill -KILL 77` ends it, and the next stop then ends what it finds of its run"},
      {"unsupported",
       "the robot cannot run the robot host's supervisor: its kernel cannot make a child subreaper "
       "(PR_SET_CHILD_SUBREAPER)"},
  };
  for (const auto& [answer, text] : unknown) {
    auto end = parse_hosts_end(answer);
    ASSERT_FALSE(end.ok()) << answer;
    EXPECT_EQ(end.error(), text);
  }
  for (const std::string bad : {"unseen", "lost other:", "lost other:a b", "frozen", "frozen x",
                                "lost other:1:x:root", "unseen other:1:x:root"})
    EXPECT_THAT(parse_hosts_end(bad).error(), StartsWith("unexpected answer from the robot: ")) << bad;
}

class RobotLinkTest : public ::testing::Test {
 protected:
  explicit RobotLinkTest(SshdServer::Python python = SshdServer::Python::OnPath,
                         SshdServer::Proc proc = SshdServer::Proc::HidePid)
      : visible_proc_(proc == SshdServer::Proc::Visible), robot_(python, proc) {}
  void SetUp() override {
    config_ = robot_.config();
    processes_ = std::make_shared<RobotProcesses>();
  }
  void TearDown() override {
    app_.wait_idle();
    // Whatever a case did, it left no robot host and no child of one on the robot.
    EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
  }

  void connect_robot() {
    auto connected = connect(app_, sessions_, config_, "arm1");
    ASSERT_TRUE(connected.ok()) << connected.error() << robot_.log();
  }
  // start_robot and the group id of its robot-start-success, once the host and its worker (the
  // daemon, in that shape) have noted their start.
  std::uint32_t start_host(const std::string& nickname = "arm1", const RemoteConfig* login = nullptr) {
    const std::size_t before = app_.events().size();
    const std::size_t hosts = robot_.count_host_events(" int=");
    const std::size_t workers = robot_.count_host_events(" worker started ");
    auto started = start_robot(app_, sessions_, processes_, login != nullptr ? *login : config_, nickname);
    EXPECT_TRUE(started.ok()) << started.error();
    auto event = app_.wait_for("robot-start-success", before, 120s);
    EXPECT_TRUE(event.has_value()) << ::testing::PrintToString(app_.event_texts());
    if (!event) return 0;
    const auto group = static_cast<std::uint32_t>(*event->payload.find("pid")->as_u64());
    EXPECT_TRUE(robot_.wait_for_host_events(" int=", hosts + 1))
        << ::testing::PrintToString(robot_.host_events());
    EXPECT_TRUE(robot_.wait_for_host_events(" worker started ", workers + 1))
        << ::testing::PrintToString(robot_.host_events());
    return group;
  }
  // is_robot_started's answer, which must be one.
  bool robot_started(const RemoteConfig& login, const std::string& nickname) {
    auto started = is_robot_started(app_, sessions_, *processes_, login, nickname);
    EXPECT_TRUE(started.ok()) << started.error();
    return started.ok() && *started;
  }
  bool robot_started() { return robot_started(config_, "arm1"); }
  // Once the shells of the commands that answered have ended on the robot, no more than `count`
  // processes of its logins are left.
  bool no_login_process_but(std::size_t count) {
    return process::testing::eventually([&] { return robot_.login_processes().size() <= count; }, 120s);
  }
  // The host's notes from "got " on, in order.
  [[nodiscard]] std::vector<std::string> signals_noted() const {
    std::vector<std::string> noted;
    for (const auto& line : robot_.host_events()) {
      if (line.find("got ") != std::string::npos) noted.push_back(line.substr(line.find("got ")));
    }
    return noted;
  }
  void record_group(std::uint32_t group) {
    std::lock_guard lock(processes_->mutex);
    processes_->runs["arm1"] = RobotRun{new_run_token(), group, config_};
  }
  // The ways a running host is ended from the desktop.
  enum class End { Stop, Disconnect, NewStart };
  // Ends the running host that way; a new start starts a plain host in its place.
  void end_host(End end) {
    switch (end) {
      case End::Stop: {
        auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
        ASSERT_TRUE(stopped.ok()) << stopped.error();
        EXPECT_EQ(app_.event_texts().back(),
                  R"(robot-stop-success {"message":"Robot stopped successfully","nickname":"arm1"})");
        break;
      }
      case End::Disconnect:
        EXPECT_TRUE(disconnect(sessions_, *processes_, config_, "arm1"));
        break;
      case End::NewStart:
        robot_.set_host_shape(SshdServer::HostShape::Plain);
        ASSERT_NE(start_host(), 0U);
        break;
    }
  }
  // A stop that ends the robot host: it says so, and no process of the host is left.
  void expect_stop_ends_the_host() {
    ASSERT_NO_FATAL_FAILURE(end_host(End::Stop));
    EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
  }
  // A stop that finds no robot host on the robot: it says so and forgets the run.
  void expect_stop_finds_the_host_gone() {
    auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_EQ(app_.event_texts().back(),
              R"(robot-stop-success {"message":"Robot was already stopped","nickname":"arm1"})");
    EXPECT_FALSE(stored_id().has_value());
  }
  [[nodiscard]] std::optional<std::uint32_t> stored_id(const std::string& nickname = "arm1") {
    std::lock_guard lock(processes_->mutex);
    auto it = processes_->runs.find(nickname);
    if (it == processes_->runs.end()) return std::nullopt;
    return it->second.group;
  }
  [[nodiscard]] static std::string actions_log() {
    auto folder = log::app_log_dir();
    return folder ? process::testing::read_file(*folder / log::kRobotActionsLog) : std::string();
  }

  // How many processes of the uid a command of the login sees on the robot.
  std::size_t processes_seen_by(const RemoteConfig& login, uid_t uid) {
    auto session =
        create_session("127.0.0.1", login.remote_port, login.username, login.password, Clock::now() + 120s);
    EXPECT_TRUE(session.ok()) << session.error();
    if (!session.ok()) return 0;
    auto seen = execute_command_marked_line(
        *session, "echo m $(ps -o pid= -u " + std::to_string(uid) + " | wc -l)", "m", Clock::now() + 120s);
    session->disconnect();
    EXPECT_TRUE(seen.ok() && seen->has_value());
    return seen.ok() && seen->has_value() ? std::stoul(**seen) : 0;
  }

  void another_logins_killed_run_keeps_every_start_back() {
    const RemoteConfig other = robot_.operator_config();
    robot_.set_host_shape(SshdServer::HostShape::KillsSupervisor);
    connect_robot();
    ASSERT_TRUE(connect(app_, sessions_, other, "op").ok());
    ASSERT_NE(start_host(), 0U);
    ASSERT_TRUE(robot_.wait_for_host_event("killed supervisor"));
    const std::string lost_other =
        "Robot state unknown: the robot host's supervisor of user kestrova ended unexpectedly; processes it "
        "started may still run";
    auto status = is_robot_started(app_, sessions_, *processes_, other, "op");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), lost_other);
    auto refused = start_robot(app_, sessions_, processes_, other, "op");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Failed to stop the running robot host: " + lost_other);
    auto stopped = stop_robot(app_, sessions_, *processes_, other, "op");
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "Failed to stop robot: " + lost_other);
    EXPECT_EQ(robot_.host_processes().size(), 3U) << "nothing of another user's run was signalled";

    EXPECT_FALSE(stop_robot(app_, sessions_, *processes_, config_, "arm1").ok());  // it looks
    EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
    robot_.set_host_shape(SshdServer::HostShape::Plain);
    // The other login's host notes in its own home: its whole run is what to wait for.
    const std::size_t before = app_.events().size();
    ASSERT_TRUE(start_robot(app_, sessions_, processes_, other, "op").ok());
    ASSERT_TRUE(app_.wait_for("robot-start-success", before, 120s).has_value())
        << ::testing::PrintToString(app_.event_texts());
    ASSERT_TRUE(process::testing::eventually([&] { return robot_.host_processes().size() == 3; }, 120s));
    auto op_stopped = stop_robot(app_, sessions_, *processes_, other, "op");
    ASSERT_TRUE(op_stopped.ok()) << op_stopped.error();
    ASSERT_NE(start_host(), 0U);
    ASSERT_TRUE(stop_robot(app_, sessions_, *processes_, config_, "arm1").ok());
    EXPECT_FALSE(robot_started(other, "op"));
    EXPECT_FALSE(robot_started());
    EXPECT_TRUE(no_login_process_but(0));
  }

  void one_computer_runs_one_host() {
    const RemoteConfig other = robot_.operator_config();
    connect_robot();
    ASSERT_TRUE(connect(app_, sessions_, other, "op").ok());
    // The other login's host notes in its own home: its whole run is what to wait for.
    ASSERT_TRUE(start_robot(app_, sessions_, processes_, other, "op").ok());
    ASSERT_TRUE(app_.wait_for("robot-start-success", 0, 120s).has_value())
        << ::testing::PrintToString(app_.event_texts());
    ASSERT_TRUE(process::testing::eventually([&] { return robot_.host_processes().size() == 3; }, 120s));
    ASSERT_TRUE(no_login_process_but(4));
    const auto run = robot_.login_processes();
    ASSERT_GE(run.size(), 4U);  // the supervisor, uv, the interpreter and its worker
    // Where /proc shows every login's processes, this login sees the other's run.
    EXPECT_EQ(processes_seen_by(config_, robot_.operator_uid()) > 0, visible_proc_) << "what /proc shows";

    EXPECT_TRUE(robot_started());
    auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
    ASSERT_FALSE(stopped.ok());
    EXPECT_THAT(stopped.error(),
                AllOf(StartsWith("Failed to stop robot: a robot host of another user runs, which "
                                 "kestrova cannot end: "),
                      ::testing::EndsWith(", user operator)")));
    // The process named is the supervisor, which holds the computer, not its launch, which has
    // ended: one of the run's processes by its id on the robot.
    {
      const std::string named = stopped.error().substr(stopped.error().rfind(": ") + 2);
      const std::string id = named.substr(0, named.find(' '));
      EXPECT_TRUE(std::any_of(run.begin(), run.end(), [&](pid_t pid) { return id_on_robot(pid) == id; }))
          << named;
    }
    auto started = start_robot(app_, sessions_, processes_, config_, "arm1");
    ASSERT_FALSE(started.ok());
    EXPECT_THAT(started.error(),
                StartsWith("Failed to stop the running robot host: a robot host of another user"));
    for (const pid_t pid : run) {
      EXPECT_TRUE(process::testing::process_exists(pid)) << pid;
    }

    ASSERT_TRUE(stop_robot(app_, sessions_, *processes_, other, "op").ok());
    EXPECT_TRUE(no_login_process_but(0));
    EXPECT_FALSE(robot_started());

    // Both logins at once: one run, and a stop by its own login ends it.
    for (int round = 0; round < 3; ++round) {
      const std::size_t before = app_.events().size();
      {
        std::jthread one(
            [&] { static_cast<void>(start_robot(app_, sessions_, processes_, config_, "arm1")); });
        std::jthread two([&] { static_cast<void>(start_robot(app_, sessions_, processes_, other, "op")); });
      }
      app_.wait_idle();
      std::vector<std::string> winners;
      const auto events = app_.events();
      for (std::size_t i = before; i < events.size(); ++i) {
        if (events[i].name == "robot-start-success")
          winners.push_back(events[i].payload.find("nickname")->as_string());
      }
      ASSERT_EQ(winners.size(), 1U) << ::testing::PrintToString(app_.event_texts());
      ASSERT_TRUE(process::testing::eventually([&] { return robot_.host_processes().size() >= 3; }, 120s));
      EXPECT_EQ(robot_.host_processes().size(), 3U);
      const bool mine = winners.front() == "arm1";
      ASSERT_TRUE(
          stop_robot(app_, sessions_, *processes_, mine ? config_ : other, mine ? "arm1" : "op").ok());
      EXPECT_TRUE(no_login_process_but(0));
    }

    // Another login's pager on the host module's file blocks nothing, and a start ends nothing of it.
    const fs::path module = robot_.home() / std::string(SshdServer::kRuntimeDir) /
                            "lerobot/robots/kestrova/kestrova/kestrova/kestrova_host.py";
    ASSERT_TRUE(connect(app_, sessions_, other, "op").ok());
    auto pager_login =
        create_session("127.0.0.1", other.remote_port, other.username, other.password, Clock::now() + 120s);
    ASSERT_TRUE(pager_login.ok()) << pager_login.error();
    auto pager = execute_command_marked_line(*pager_login,
                                             "setsid tail -f " +
                                                 module.string().substr(module.string().find("/home/")) +
                                                 " > /dev/null 2>&1 < /dev/null & echo m $!",
                                             "m", Clock::now() + 120s);
    ASSERT_TRUE(pager.ok() && pager->has_value()) << (pager.ok() ? "no answer" : pager.error());
    ASSERT_NE(start_host(), 0U);
    ASSERT_TRUE(stop_robot(app_, sessions_, *processes_, config_, "arm1").ok());
    EXPECT_TRUE(no_login_process_but(1));  // the pager alone
    const auto left = robot_.login_processes();
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_TRUE(SshdServer::wait_for_exit(left));
  }

  bool visible_proc_ = false;
  SshdServer robot_;
  test::LinkTestApp app_;
  SshSessions sessions_{kTestLimits};
  std::shared_ptr<RobotProcesses> processes_;
  RemoteConfig config_;
};

// The same robot where its logins find no python3 on their PATH: the supervisor runs on the
// runtime's Python all the same, as the package tool runs it.
class NoPythonOnPathLinkTest : public RobotLinkTest {
 protected:
  NoPythonOnPathLinkTest() : RobotLinkTest(SshdServer::Python::Missing) {}
};

// The same robot where every login sees every login's processes in /proc (no hidepid): the
// other login's run is in plain view, and still nothing of it is ever ended.
class VisibleProcLinkTest : public RobotLinkTest {
 protected:
  VisibleProcLinkTest() : RobotLinkTest(SshdServer::Python::OnPath, SshdServer::Proc::Visible) {}
};

TEST_F(RobotLinkTest, ConnectMarksTheRobotAndReportsEachOutcome) {
  process::testing::StreamCapture out(STDOUT_FILENO);
  ASSERT_TRUE(connect(app_, sessions_, config_, "arm1").ok());
  EXPECT_TRUE(is_session_connected(sessions_, "arm1"));

  RemoteConfig wrong = config_;
  wrong.password = "not-it-at-all";
  auto refused = connect(app_, sessions_, wrong, "arm2");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(),
              StartsWith("Failed to connect to robot arm2: Authentication failed: Failed to create "
                         "channel: "));
  EXPECT_FALSE(is_session_connected(sessions_, "arm2"));
  const std::string printed = out.text();

  const auto events = app_.event_texts();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0],
            R"(ssh-connection-success {"message":"Successfully connected to robot","nickname":"arm1"})");
  EXPECT_EQ(events[1], "ssh-connection-error {\"error\":\"" +
                           refused.error().substr(std::string("Failed to connect to robot arm2: ").size()) +
                           "\",\"nickname\":\"arm2\"}");
  EXPECT_THAT(printed,
              HasSubstr("[connect] Testing connection to robot: arm1\n[connect] Remote IP: 127.0.0.1\n"
                        "[connect] Remote Port: " +
                        robot_.port_text() + "\n[connect] Username: kestrova\n"));
  EXPECT_THAT(printed, HasSubstr("Connected to robot: arm1\n"));
  EXPECT_THAT(printed, AllOf(Not(HasSubstr(SshdServer::kPassword)), Not(HasSubstr("not-it-at-all"))));
}

TEST_F(RobotLinkTest, CommandsRefuseARobotThatWasNeverConnected) {
  auto started = start_robot(app_, sessions_, processes_, config_, "arm1");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Robot is not connected");
  auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "Robot is not connected");
  EXPECT_FALSE(robot_started());
  auto checked = is_connected(app_, sessions_, config_, "arm1");
  ASSERT_TRUE(checked.ok());
  EXPECT_FALSE(*checked);
  EXPECT_THAT(app_.event_texts(),
              ElementsAre(R"(ssh-is-connected-error {"error":"Robot is not connected","nickname":"arm1"})"));
  // Both requests are in the actions log all the same, without the password.
  const std::string logged = actions_log();
  EXPECT_THAT(logged,
              HasSubstr("[robot] Start robot requested: nickname=arm1, remote_ip=127.0.0.1, remote_port=" +
                        robot_.port_text() + "\n"));
  EXPECT_THAT(logged,
              HasSubstr("[robot] Stop robot requested: nickname=arm1, remote_ip=127.0.0.1, remote_port=" +
                        robot_.port_text() + "\n"));
  EXPECT_THAT(logged, Not(HasSubstr(SshdServer::kPassword)));
}

// A nickname, address or port holding a line break or another control character is written
// escaped into robot-actions.log, as the printed lines show it: it can never start a line of its
// own there.
TEST_F(RobotLinkTest, ControlCharactersInTheActionsLogAreEscaped) {
  struct Case {
    std::string nickname, remote_ip, remote_port;
    std::string logged;  // the whole line after the prefix
  };
  const std::vector<Case> cases = {
      {"arm\n[robot] Stop robot requested: nickname=x", "127.0.0.1", "22",
       R"(Start robot requested: nickname=arm\n[robot] Stop robot requested: nickname=x, remote_ip=127.0.0.1, remote_port=22)"},
      {"arm2", "10.0.0.1\r\nforged", "22\x1b[2J",
       R"(Start robot requested: nickname=arm2, remote_ip=10.0.0.1\r\nforged, remote_port=22\x1b[2J)"},
      {"tab\there", "127.0.0.1", "2\\2",
       R"(Start robot requested: nickname=tab\there, remote_ip=127.0.0.1, remote_port=2\\2)"},
  };
  for (const auto& c : cases) {
    RemoteConfig config = config_;
    config.remote_ip = c.remote_ip;
    config.remote_port = c.remote_port;
    const std::size_t before = actions_log().size();
    ASSERT_FALSE(start_robot(app_, sessions_, processes_, config, c.nickname).ok());
    const std::string added = actions_log().substr(before);
    // One line, ending in the line break the log adds.
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    EXPECT_THAT(added, HasSubstr("[robot] " + c.logged + "\n"));
  }
}

TEST_F(RobotLinkTest, IsConnectedProbesTheRobotAgain) {
  connect_robot();
  auto checked = is_connected(app_, sessions_, config_, "arm1");
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_TRUE(*checked);
  RemoteConfig wrong = config_;
  wrong.password = "changed-meanwhile";
  auto failed = is_connected(app_, sessions_, wrong, "arm1");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(),
              StartsWith("Connection check failed: Authentication failed: Failed to create channel: "));
  EXPECT_TRUE(is_session_connected(sessions_, "arm1"));
  const auto events = app_.event_texts();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[1], R"(ssh-is-connected {"message":"SSH is connected","nickname":"arm1","output":"ok"})");
  EXPECT_THAT(events[2], StartsWith(R"(ssh-is-connected-error {"error":"Authentication failed: )"));
}

// A robot that stops answering while it is checked: the check waits out its whole limit, then
// answers that it timed out, sends one event naming the limit (whole seconds, as the page is told
// of the usual limit, or the link's own form of a time) and leaves the robot connected for the
// next check, which the robot, answering again, passes.
TEST_F(RobotLinkTest, AConnectionCheckOnASilentRobotTimesOutAtItsLimitAndKeepsTheRobotConnected) {
  struct Case {
    std::chrono::milliseconds limit;
    std::string said;
  };
  const std::vector<Case> cases = {{2s, "2 seconds"}, {1500ms, "1.5 s"}};
  connect_robot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    const std::size_t before = app_.events().size();
    std::string printed;
    Expected<bool> checked = false;
    Clock::duration took{};
    {
      process::testing::StreamCapture out(STDOUT_FILENO);
      sessions_.set_limits({c.limit, kTestLimits.idle});
      robot_.freeze();
      const auto begun = Clock::now();
      checked = is_connected(app_, sessions_, config_, "arm1");
      took = Clock::now() - begun;
      robot_.thaw();
      sessions_.set_limits(kTestLimits);
      printed = out.text();
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "Connection check timed out");
    // The check gives up once less than the link's margin of 20 ms is left, never sooner.
    EXPECT_GE(took, c.limit - 20ms);
    const auto events = app_.event_texts();
    EXPECT_THAT(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()),
                ElementsAre(R"(ssh-is-connected-error {"error":"Connection check timed out after )" + c.said +
                            R"(","nickname":"arm1"})"));
    EXPECT_THAT(printed, AllOf(HasSubstr("OK(Err(_)): Connection check timed out\n"),
                               Not(HasSubstr("SSH is not connected")), Not(HasSubstr("OK(OK(true)"))));
    EXPECT_TRUE(is_session_connected(sessions_, "arm1"));
    auto again = is_connected(app_, sessions_, config_, "arm1");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(*again);
  }
}

TEST_F(RobotLinkTest, StartStatusStopStatus) {
  connect_robot();
  EXPECT_FALSE(robot_started());
  const std::uint32_t group = start_host();
  ASSERT_NE(group, 0U);
  EXPECT_EQ(stored_id(), group);
  // The id is the host's process group, the group setsid made for the package tool; the host
  // found SIGINT with its default action, as a host started by hand would.
  EXPECT_TRUE(robot_.wait_for_host_event("started " + std::to_string(group) + " int=default"))
      << ::testing::PrintToString(robot_.host_events());
  const auto host = robot_.host_processes();
  EXPECT_EQ(host.size(), 3U);  // the stand-in uv, the interpreter and its child

  EXPECT_TRUE(robot_started());
  EXPECT_TRUE(robot_started());  // on the kept session

  // The stop's INT reaches the host, which ends on its KeyboardInterrupt, its child with it;
  // the stop answers once they are gone.
  auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_FALSE(stored_id().has_value());
  EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
  EXPECT_EQ(signals_noted(), std::vector<std::string>{"got INT as KeyboardInterrupt"});
  EXPECT_FALSE(robot_started());

  // A second stop finds no robot host on the robot.
  ASSERT_TRUE(stop_robot(app_, sessions_, *processes_, config_, "arm1").ok());

  std::vector<std::string> events;
  for (const auto& e : app_.event_texts()) events.push_back(e);
  const std::string pid = std::to_string(group);
  EXPECT_THAT(
      events,
      ElementsAre(
          R"(ssh-connection-success {"message":"Successfully connected to robot","nickname":"arm1"})",
          R"(robot-is-started-error {"error":"Robot is not started","nickname":"arm1","output":"stopped"})",
          R"(robot-start-success {"message":"Robot started successfully","nickname":"arm1","pid":)" + pid +
              "}",
          R"(robot-is-started-success {"message":"Robot is started","nickname":"arm1","output":"started"})",
          R"(robot-is-started-success {"message":"Robot is started","nickname":"arm1","output":"started"})",
          R"(robot-stop-success {"message":"Robot stopped successfully","nickname":"arm1"})",
          R"(robot-is-started-error {"error":"Robot is not started","nickname":"arm1","output":"stopped"})",
          R"(robot-stop-success {"message":"Robot was already stopped","nickname":"arm1"})"));
  EXPECT_THAT(actions_log(), Not(HasSubstr(SshdServer::kPassword)));
}

// A start over a running host ends it, with its child, before the new one starts, however the
// old one takes INT and TERM; the stop of the new one answers only once it is gone.
TEST_F(RobotLinkTest, StartingWhileRunningReplacesTheHost) {
  struct Case {
    SshdServer::HostMode mode;
    std::vector<std::string> signals;  // what the first host noted before it ended
  };
  const std::vector<Case> cases = {
      {SshdServer::HostMode::DefaultHandling, {"got INT as KeyboardInterrupt"}},
      {SshdServer::HostMode::IgnoresIntAndTerm, {"got INT", "got TERM"}},  // and then KILL
  };
  connect_robot();
  for (const auto& c : cases) {
    fs::remove(robot_.home() / "host-events");
    robot_.set_host_mode(c.mode);
    const std::uint32_t first = start_host();
    ASSERT_NE(first, 0U);
    const auto old_host = robot_.host_processes();
    ASSERT_EQ(old_host.size(), 3U);
    process::testing::StreamCapture out(STDOUT_FILENO);
    const std::uint32_t second = start_host();
    const std::string printed = out.text();
    ASSERT_NE(second, 0U);
    EXPECT_NE(second, first);
    EXPECT_THAT(printed, HasSubstr("Robot process is already running, stopping it first...\n"));
    // The old host and its child had ended before the new host started.
    for (const pid_t pid : old_host) EXPECT_FALSE(process::testing::process_exists(pid)) << pid;
    EXPECT_EQ(signals_noted(), c.signals);
    EXPECT_EQ(stored_id(), second);
    EXPECT_EQ(robot_.host_processes().size(), 3U);

    auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
    EXPECT_FALSE(stored_id().has_value());
  }
}

// Two starts for one robot take turns: the second ends the first one's host, so one host runs
// in the end, and it is the one recorded.
TEST_F(RobotLinkTest, OverlappingStartsLeaveOneHostAndRecordIt) {
  connect_robot();
  std::vector<Expected<bool>> answers(2, err("not answered"));
  {
    std::jthread one([&] { answers[0] = start_robot(app_, sessions_, processes_, config_, "arm1"); });
    std::jthread two([&] { answers[1] = start_robot(app_, sessions_, processes_, config_, "arm1"); });
  }
  for (const auto& answer : answers) ASSERT_TRUE(answer.ok()) << answer.error();
  // The connection's event and the two starts' successes.
  ASSERT_TRUE(app_.wait_for_events(3, 120s)) << ::testing::PrintToString(app_.event_texts());
  app_.wait_idle();
  std::vector<std::uint32_t> started;
  for (const auto& e : app_.events()) {
    if (e.name == "robot-start-success")
      started.push_back(static_cast<std::uint32_t>(*e.payload.find("pid")->as_u64()));
  }
  ASSERT_EQ(started.size(), 2U) << ::testing::PrintToString(app_.event_texts());
  EXPECT_EQ(stored_id(), started[1]);
  ASSERT_TRUE(robot_.wait_for_host_event("started " + std::to_string(started[1]) + " "));
  EXPECT_EQ(robot_.host_processes().size(), 3U);  // one host, its interpreter and its child
  EXPECT_TRUE(disconnect(sessions_, *processes_, config_, "arm1"));
}

TEST_F(RobotLinkTest, DisconnectEndsAHostThatIgnoresInterrupts) {
  struct Case {
    SshdServer::HostMode mode;
    std::vector<std::string> signals;  // what the host noted, in order
  };
  const std::vector<Case> cases = {
      {SshdServer::HostMode::IgnoresInt, {"got INT", "got TERM"}},
      {SshdServer::HostMode::IgnoresIntAndTerm, {"got INT", "got TERM"}},  // and then KILL
  };
  for (const auto& c : cases) {
    fs::remove(robot_.home() / "host-events");
    robot_.set_host_mode(c.mode);
    connect_robot();
    const std::uint32_t group = start_host();
    ASSERT_NE(group, 0U);
    ASSERT_EQ(robot_.host_processes().size(), 3U);
    EXPECT_TRUE(disconnect(sessions_, *processes_, config_, "arm1"));
    // disconnect answers once the host's group, its child included, has ended.
    EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
    EXPECT_EQ(signals_noted(), c.signals);
    EXPECT_FALSE(is_session_connected(sessions_, "arm1"));
    EXPECT_FALSE(stored_id().has_value());
  }
}

TEST_F(RobotLinkTest, StopLeavesAGroupThatIsNoLongerTheHosts) {
  connect_robot();
  // A process group on the robot that is not a robot host, under the id stop_robot knows.
  auto session = create_session("127.0.0.1", robot_.port_text(), SshdServer::kUser, SshdServer::kPassword,
                                Clock::now() + kTestLimits.command);
  ASSERT_TRUE(session.ok());
  auto other =
      execute_command_marked_line(*session, "setsid sleep 600 > /dev/null 2>&1 < /dev/null & echo m $!", "m",
                                  Clock::now() + kTestLimits.command);
  ASSERT_TRUE(other.ok() && other->has_value());
  record_group(static_cast<std::uint32_t>(std::stoul(**other)));
  expect_stop_finds_the_host_gone();
  auto alive = execute_command_marked_line(*session, "kill -0 " + **other + " && echo m alive", "m",
                                           Clock::now() + kTestLimits.command);
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(*alive, std::optional<std::string>("alive"));
  ASSERT_TRUE(execute_command(*session, "kill " + **other, Clock::now() + kTestLimits.command).ok());
}

// A start whose supervisor cannot run reaches the page saying why: no runtime checkout, or no
// package tool to run the runtime's Python with.
TEST_F(RobotLinkTest, AFailedStartReachesThePage) {
  connect_robot();
  const fs::path uv = robot_.home() / ".local" / "bin" / "uv";
  struct Case {
    fs::path from, to;
    std::string error;
  };
  const std::vector<Case> cases = {
      {robot_.home() / std::string(SshdServer::kRuntimeDir), robot_.home() / "moved-away",
       "Robot start command failed: the robot has no runtime checkout at " + std::string(kRemoteRuntimeDir)},
      {uv, robot_.home() / "uv-moved-away",
       "Robot start command failed: the robot's package tool could not run the robot host's supervisor on "
       "the "
       "runtime's Python (`uv run python` ended with 127)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::rename(c.from, c.to);
    const std::size_t before = app_.events().size();
    auto started = start_robot(app_, sessions_, processes_, config_, "arm1");
    ASSERT_TRUE(started.ok()) << started.error();
    auto event = app_.wait_for("robot-start-error", before, 120s);
    ASSERT_TRUE(event.has_value()) << ::testing::PrintToString(app_.event_texts());
    EXPECT_EQ(event->payload.find("error")->as_string(), c.error);
    app_.wait_idle();
    EXPECT_FALSE(stored_id().has_value());
    fs::rename(c.to, c.from);
  }
}

// A host whose processes leave the session the start made for it (the host or its worker calls
// setsid, the worker drops its environment too, or double-forks into a daemon) is still the
// robot's: the status check says so, and a stop, a disconnect and a new start end every one of
// its processes before they answer.
TEST_F(RobotLinkTest, HostsThatLeaveTheirSessionAreEndedByEveryStop) {
  using Shape = SshdServer::HostShape;
  const std::vector<Shape> shapes = {Shape::HostSetsid, Shape::WorkerSetsid, Shape::WorkerWithoutEnvironment,
                                     Shape::WorkerDaemon};
  for (const Shape shape : shapes) {
    for (const End end : {End::Stop, End::Disconnect, End::NewStart}) {
      SCOPED_TRACE(::testing::Message()
                   << "shape " << static_cast<int>(shape) << ", end " << static_cast<int>(end));
      robot_.set_host_shape(shape);
      connect_robot();
      ASSERT_NE(start_host(), 0U);
      const auto host = robot_.host_processes();
      ASSERT_EQ(host.size(), 3U);  // uv, the interpreter and its worker (or the daemon)
      EXPECT_TRUE(robot_started());
      ASSERT_NO_FATAL_FAILURE(end_host(end));
      // Every process of the host had ended when the command answered.
      for (const pid_t pid : host) EXPECT_FALSE(process::testing::process_exists(pid)) << pid;
      if (end == End::NewStart) {
        EXPECT_EQ(robot_.host_processes().size(), 3U);
        ASSERT_TRUE(stop_robot(app_, sessions_, *processes_, config_, "arm1").ok());
      }
      EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
      EXPECT_FALSE(stored_id().has_value());
      if (is_session_connected(sessions_, "arm1")) {
        EXPECT_FALSE(robot_started());
        EXPECT_TRUE(disconnect(sessions_, *processes_, config_, "arm1"));
      }
    }
  }
}

// Hosts that try to leave their run by what they do to themselves stay in it: while any of
// their processes runs the robot shows as started, and every stop, disconnect or new start ends
// them all before it answers.
TEST_F(RobotLinkTest, NoHostLeavesItsRunByWhatItDoesToItself) {
  using Shape = SshdServer::HostShape;
  for (const Shape shape : {Shape::DaemonWithoutEnvironment, Shape::NonDumpable, Shape::CapabilityDriver,
                            Shape::LeaderExits, Shape::OwnSubreaper, Shape::OwnNamespaces}) {
    for (const End end : {End::Stop, End::Disconnect, End::NewStart}) {
      SCOPED_TRACE(::testing::Message()
                   << "shape " << static_cast<int>(shape) << ", end " << static_cast<int>(end));
      robot_.set_host_shape(shape);
      connect_robot();
      ASSERT_NE(start_host(), 0U);
      ASSERT_GE(robot_.login_processes().size(), 4U);  // the supervisor, uv, the interpreter, its worker
      EXPECT_TRUE(robot_started());
      ASSERT_NO_FATAL_FAILURE(end_host(end));
      // The host and its workers had ended when the command answered; the commands' own shells
      // end soon after.
      if (end != End::NewStart) {
        EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
      }
      if (end == End::NewStart) {
        ASSERT_TRUE(stop_robot(app_, sessions_, *processes_, config_, "arm1").ok());
      }
      EXPECT_TRUE(no_login_process_but(0));
      EXPECT_FALSE(stored_id().has_value());
      if (is_session_connected(sessions_, "arm1")) {
        EXPECT_FALSE(robot_started());
        EXPECT_TRUE(disconnect(sessions_, *processes_, config_, "arm1"));
      }
    }
  }
}

// The status is asked on the session's kept shell; a host that kills that shell (it shares the
// login's user) leaves the status to a channel of its own, which still answers what runs.
TEST_F(RobotLinkTest, AStatusWhoseKeptShellWasKilledStillAnswers) {
  const auto kill_kept_shells = [this] {
    std::size_t killed = 0;
    for (const pid_t pid : robot_.login_processes()) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const std::string args = text.str();
      if (args.ends_with(std::string("serve") + '\0') && ::kill(pid, SIGKILL) == 0) ++killed;
    }
    return killed;
  };
  connect_robot();
  EXPECT_FALSE(robot_started());
  EXPECT_FALSE(robot_started());
  const std::size_t channels = robot_.log().size();
  EXPECT_FALSE(robot_started());
  EXPECT_EQ(robot_.log().size(), channels);  // one line on the kept shell, no new session
  ASSERT_EQ(kill_kept_shells(), 1U);
  ASSERT_NE(start_host(), 0U);
  EXPECT_TRUE(robot_started());  // on a channel of its own
  EXPECT_TRUE(robot_started());  // on a kept shell again
  ASSERT_EQ(kill_kept_shells(), 1U);
  EXPECT_TRUE(robot_started());
  ASSERT_TRUE(stop_robot(app_, sessions_, *processes_, config_, "arm1").ok());
  EXPECT_FALSE(robot_started());
  EXPECT_TRUE(disconnect(sessions_, *processes_, config_, "arm1"));
}

// A host that SIGKILLs its supervisor (which shares its user), or then answers "stopped" under
// the supervisor's name, or also kills the package tool and leaves a driver of its own session
// and an empty environment before it exits, is never reported stopped: the status says the
// robot's state is unknown, a start refuses until a stop has looked, and the stop ends what it
// finds of the run (the recorded processes, those marked with a run token) and says that the
// state is unknown, naming them. What hid stays unknown until a run has ended whole since. A
// host that also removes the run's records on the robot leaves nothing there to say that a run
// was: the program that started it has not seen it end whole, and says so; one that removes them
// and answers "stopped" under the supervisor's name cannot give the run's end key, and the stop
// ends what carries the run's token.
TEST_F(RobotLinkTest, AHostThatKillsItsSupervisorIsNeverReportedStopped) {
  using Shape = SshdServer::HostShape;
  const std::string lost =
      "Robot state unknown: the robot host's supervisor ended unexpectedly; processes it started may still "
      "run";
  const std::string unseen =
      "Robot state unknown: the robot host's run that this program started on the robot is gone without its "
      "supervisor's word that every process of it ended (its supervisor was killed, and its records on the "
      "robot removed); processes it started may still run";
  std::size_t kills = 0;
  std::size_t hides = 0;
  for (const auto& [shape, new_start] :
       {std::pair{Shape::KillsSupervisor, false}, std::pair{Shape::KillsSupervisor, true},
        std::pair{Shape::ForgesSupervisor, false}, std::pair{Shape::KillsSupervisorAndHides, false},
        std::pair{Shape::KillsSupervisorAndHides, true},
        std::pair{Shape::KillsSupervisorRemovesRecordsAndHides, false},
        std::pair{Shape::KillsSupervisorRemovesRecordsAndHides, true},
        std::pair{Shape::ForgesSupervisorRemovesRecords, false}}) {
    SCOPED_TRACE(::testing::Message()
                 << "shape " << static_cast<int>(shape) << (new_start ? ", a new start" : ", a stop"));
    const bool removes = shape == Shape::KillsSupervisorRemovesRecordsAndHides;
    const bool hide = removes || shape == Shape::KillsSupervisorAndHides;
    const std::string& unknown = removes ? unseen : lost;
    robot_.set_host_shape(shape);
    connect_robot();
    ASSERT_NE(start_host(), 0U);
    ASSERT_TRUE(robot_.wait_for_host_events("killed supervisor", ++kills))
        << ::testing::PrintToString(robot_.host_events());
    if (shape == Shape::ForgesSupervisor || shape == Shape::ForgesSupervisorRemovesRecords) {
      ASSERT_TRUE(robot_.wait_for_host_events("forged supervisor", shape == Shape::ForgesSupervisor ? 1 : 2));
      EXPECT_TRUE(robot_started());  // the forger holds the name
    } else {
      if (hide) {
        ASSERT_TRUE(robot_.wait_for_host_events("driver hid", ++hides));
      }
      if (removes) {
        ASSERT_TRUE(robot_.wait_for_host_events("removed records", hides - 2));
      }
      auto status = is_robot_started(app_, sessions_, *processes_, config_, "arm1");
      ASSERT_FALSE(status.ok()) << "the state of a run whose supervisor was killed is unknown";
      EXPECT_THAT(status.error(), StartsWith(unknown));
    }
    const std::size_t hosts = robot_.count_host_events(" int=");
    if (new_start) {
      // The start's own look at the robot is the stop that looks: it refuses, naming what it
      // ended, and the next start goes on.
      robot_.set_host_shape(Shape::Plain);
      auto refused = start_robot(app_, sessions_, processes_, config_, "arm1");
      ASSERT_FALSE(refused.ok());
      EXPECT_THAT(refused.error(), StartsWith("Failed to stop the running robot host: " + unknown));
      EXPECT_THAT(refused.error(), HasSubstr(removes ? "; this stop looked for them and found none"
                                                     : "; this stop ended what it found: "));
      EXPECT_EQ(robot_.count_host_events(" int="), hosts) << "a second host started";
      ASSERT_NE(start_host(), 0U);
      ASSERT_TRUE(stop_robot(app_, sessions_, *processes_, config_, "arm1").ok());
    } else {
      auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
      ASSERT_FALSE(stopped.ok()) << "a stop that could not see said stopped";
      EXPECT_THAT(stopped.error(), StartsWith("Failed to stop robot: " + unknown));
      EXPECT_THAT(app_.event_texts().back(),
                  StartsWith(R"(robot-stop-error {"error":"Robot stop command failed: )"));
      // Until a run has ended whole since, the state stays unknown; a start goes on.
      auto status = is_robot_started(app_, sessions_, *processes_, config_, "arm1");
      ASSERT_FALSE(status.ok());
      EXPECT_THAT(status.error(), StartsWith(unknown));
      if (removes) {
        EXPECT_THAT(status.error(), HasSubstr("; a stop has looked for them"));
      }
      robot_.set_host_shape(Shape::Plain);
      ASSERT_NE(start_host(), 0U);
      ASSERT_TRUE(stop_robot(app_, sessions_, *processes_, config_, "arm1").ok());
      EXPECT_FALSE(robot_started());
    }
    if (hide) {
      // The hidden driver was beyond what the login's own processes can see; it is the test's
      // to end.
      const auto hid = robot_.host_processes();
      EXPECT_EQ(hid.size(), 1U) << "the driver alone is left";
      for (const pid_t pid : hid) ::kill(pid, SIGKILL);
      EXPECT_TRUE(SshdServer::wait_for_exit(hid));
    }
    EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
    EXPECT_TRUE(disconnect(sessions_, *processes_, config_, "arm1"));
  }
}

// After one login's supervisor was killed, another login of the computer sees that the state is
// unknown, naming the user, and its start refuses: it cannot end that run, and only a stop of its
// own user can look. Once one has, a start of either login goes on.
TEST_F(RobotLinkTest, AnotherLoginsRunWhoseSupervisorWasKilledKeepsEveryLoginsStartBack) {
  another_logins_killed_run_keeps_every_start_back();
}

// A host that SIGSTOPs its supervisor does not keep the stop from its run: the stop lets the
// supervisor go on (SIGCONT, which the login may send it) while it waits for its answer.
TEST_F(RobotLinkTest, AStopLetsAFrozenSupervisorGoOnAndEndsTheRun) {
  robot_.set_host_shape(SshdServer::HostShape::FreezesSupervisor);
  connect_robot();
  ASSERT_NE(start_host(), 0U);
  ASSERT_TRUE(robot_.wait_for_host_event("froze supervisor"));
  EXPECT_TRUE(robot_started());
  expect_stop_ends_the_host();
  EXPECT_FALSE(robot_started());
}

// A driver that the host has the login's tmux server start (a server that ran before the run)
// is no process of the run, and the supervisor cannot see it: the stop ends the run, names the
// process that began outside it, and does not say stopped; the status stays unknown until a
// run has ended whole since.
TEST_F(RobotLinkTest, ADriverStartedThroughTheLoginsTmuxServerIsNeverReportedStopped) {
  connect_robot();
  auto login = create_session("127.0.0.1", config_.remote_port, config_.username, config_.password,
                              Clock::now() + 120s);
  ASSERT_TRUE(login.ok()) << login.error();
  auto server = execute_command_marked_line(
      *login, "tmux -S \"$HOME/tmux.sock\" new-session -d -s base 'sleep 36000' && echo m up", "m",
      Clock::now() + 120s);
  ASSERT_TRUE(server.ok() && server->has_value() && **server == "up")
      << (server.ok() ? "no answer" : server.error());
  robot_.set_host_shape(SshdServer::HostShape::TmuxDriver);
  ASSERT_NE(start_host(), 0U);
  auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
  ASSERT_FALSE(stopped.ok()) << "a stop that could not see the driver said stopped";
  EXPECT_THAT(
      stopped.error(),
      StartsWith("Failed to stop robot: Robot state unknown: the robot host's run ended, but processes "
                 "of this login began during it outside the supervisor's view"));
  const auto driver = robot_.host_processes();
  ASSERT_FALSE(driver.empty()) << "the tmux window's driver runs on";
  for (const pid_t pid : driver) EXPECT_THAT(stopped.error(), HasSubstr(" " + id_on_robot(pid) + " ("));
  auto status = is_robot_started(app_, sessions_, *processes_, config_, "arm1");
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error(),
              HasSubstr("began during the last robot host's run outside its supervisor's view"));
  auto ended = execute_command_marked_line(*login, "tmux -S \"$HOME/tmux.sock\" kill-server; echo m done",
                                           "m", Clock::now() + 120s);
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_TRUE(SshdServer::wait_for_exit(driver));
  robot_.set_host_shape(SshdServer::HostShape::Plain);
  ASSERT_NE(start_host(), 0U);
  ASSERT_TRUE(stop_robot(app_, sessions_, *processes_, config_, "arm1").ok());
  EXPECT_FALSE(robot_started());
}

// Another login holding 32 idle connections to the supervisor's socket stands nowhere between a
// stop and its run: the supervisor answers only its own user and closes the others at once.
TEST_F(RobotLinkTest, AnotherLoginsIdleConnectionsDoNotStandBetweenAStopAndItsRun) {
  connect_robot();
  ASSERT_NE(start_host(), 0U);
  const RemoteConfig other = robot_.operator_config();
  auto login =
      create_session("127.0.0.1", other.remote_port, other.username, other.password, Clock::now() + 120s);
  ASSERT_TRUE(login.ok()) << login.error();
  // The other login keeps 32 connections open: each one the robot's side closes is made again at
  // once, so that as many as it can hold are there all along.
  auto idle = execute_command_marked_line(
      *login,
      "setsid python3 -c \"import select, socket\n"
      "name = b'\\\\0quorin-robot-host/' + open('/etc/machine-id').read().strip().encode()\n"
      "def held():\n"
      "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
      "    s.connect(name)\n"
      "    return s\n"
      "conns = [held() for i in range(32)]\n"
      "open('/home/operator/connected', 'w').write(str(len(conns)))\n"
      "while True:\n"
      "    ready, _, _ = select.select(conns, [], [])\n"
      "    for s in ready:\n"
      "        if not s.recv(64):\n"
      "            conns.remove(s)\n"
      "            s.close()\n"
      "            conns.append(held())\n"
      "\" > /dev/null 2>&1 < /dev/null & echo m $!",
      "m", Clock::now() + 120s);
  ASSERT_TRUE(idle.ok() && idle->has_value()) << (idle.ok() ? "no answer" : idle.error());
  const fs::path connected = robot_.home().parent_path() / "operator" / "connected";
  ASSERT_TRUE(
      process::testing::eventually([&] { return process::testing::read_file(connected) == "32"; }, 120s));
  // The stop has the link's own limits, which a supervisor that served connections in turn (two
  // seconds each for a request) would run out of long before it came to the stop's.
  sessions_.set_limits(LinkLimits{});
  expect_stop_ends_the_host();
  sessions_.set_limits(kTestLimits);
  const auto left = robot_.login_processes();
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(SshdServer::wait_for_exit(left));
}

// A login profile that prints (a greeting, a line that looks like an answer, escape codes) changes
// no answer, and what the robot prints reaches the program's output escaped.
TEST_F(RobotLinkTest, WhatTheLoginsProfilePrintsIsNoAnswer) {
  robot_.set_profile_greeting(
      "Welcome to the robot\n4242 supervised\nrunning\nstopped\n\033[2J\rPID 4242 captured");
  connect_robot();
  EXPECT_FALSE(robot_started());
  ::testing::internal::CaptureStdout();
  const std::uint32_t group = start_host();
  app_.wait_idle();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(group, 0U);
  EXPECT_NE(group, 4242U);
  EXPECT_TRUE(robot_.wait_for_host_event("started " + std::to_string(group) + " "));
  EXPECT_THAT(printed, HasSubstr("\\x1b[2J\\rPID 4242 captured"));
  EXPECT_THAT(printed, Not(HasSubstr("\x1b")));
  EXPECT_THAT(printed, HasSubstr("PID captured: " + std::to_string(group) + "\n"));
  EXPECT_THAT(printed, HasSubstr("The robot host runs under its supervisor on the robot\n"));
  EXPECT_TRUE(robot_started());
  ASSERT_TRUE(stop_robot(app_, sessions_, *processes_, config_, "arm1").ok());
  EXPECT_FALSE(robot_started());
}

// A process of another user that takes the supervisor's socket name first, and answers any
// question with "stopped", is never believed: the robot shows as started, and the stop and the
// start say that another user's host runs.
TEST_F(RobotLinkTest, AnotherUsersSocketOfTheSameNameIsNeverTakenForStopped) {
  const std::string name = std::string(1, '\0') + "quorin-robot-host/" + robot_.machine_id();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::jthread forger([listener](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0) return;
      // The robot's side may have closed its end without asking anything.
      static_cast<void>(::send(conn, "stopped\n", 8, MSG_NOSIGNAL));
      ::close(conn);
    }
  });
  connect_robot();
  EXPECT_TRUE(robot_started());
  auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
  ASSERT_FALSE(stopped.ok());
  EXPECT_THAT(stopped.error(),
              AllOf(HasSubstr("a robot host of another user runs, which kestrova cannot end: "),
                    ::testing::EndsWith(", user root)")));
  auto started = start_robot(app_, sessions_, processes_, config_, "arm1");
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.error(), HasSubstr("a robot host of another user runs"));
  EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
  forger.request_stop();
  ::shutdown(listener, SHUT_RDWR);
  forger.join();
  ::close(listener);
  EXPECT_FALSE(robot_started());
}

// A host the start launched but whose id it cannot read is never left behind unknown: when the
// robot falls silent right after the launch, the start keeps it on record, says that it may still
// run, and the next status check and stop find it. The login finds no python3 on its PATH.
TEST_F(NoPythonOnPathLinkTest, AStartThatCannotReadTheIdKeepsTheHostOnRecord) {
  connect_robot();
  // The host runs, and the robot's server goes silent before the id reaches the desktop. The
  // short limit can only be reached because the server is frozen.
  robot_.hold(SshdServer::Gate::StartOutput);
  sessions_.set_limits({5s, kTestLimits.idle});
  ASSERT_TRUE(start_robot(app_, sessions_, processes_, config_, "arm1").ok());
  ASSERT_TRUE(robot_.wait_held(SshdServer::Gate::StartOutput));
  ASSERT_TRUE(robot_.wait_for_host_events(" worker started ", 1));
  robot_.freeze_sessions();
  robot_.release(SshdServer::Gate::StartOutput);
  auto event = app_.wait_for("robot-start-error", 0, 120s);
  app_.wait_idle();
  robot_.thaw_sessions();
  sessions_.set_limits(kTestLimits);
  ASSERT_TRUE(event.has_value()) << ::testing::PrintToString(app_.event_texts());
  const std::string error = event->payload.find("error")->as_string();
  EXPECT_THAT(error,
              StartsWith("Failed to capture PID from command output: reading the start's output timed out"));
  EXPECT_THAT(error, HasSubstr("; the robot host may still run, and a stop or disconnect ends it"));
  EXPECT_EQ(stored_id(), std::optional<std::uint32_t>(0U));  // on record, without its id
  ASSERT_EQ(robot_.host_processes().size(), 3U);
  EXPECT_TRUE(robot_started());
  expect_stop_ends_the_host();
  EXPECT_FALSE(stored_id().has_value());
}

// A host the program did not record (started by hand, or by a start whose answer was lost) is
// found and ended by a stop and by a disconnect all the same.
TEST_F(RobotLinkTest, StopAndDisconnectEndAHostThatWasNeverRecorded) {
  for (const bool by_disconnect : {false, true}) {
    connect_robot();
    ASSERT_NE(start_host(), 0U);
    {
      std::lock_guard lock(processes_->mutex);
      processes_->runs.clear();
    }
    const auto host = robot_.host_processes();
    if (by_disconnect) {
      EXPECT_TRUE(disconnect(sessions_, *processes_, config_, "arm1"));
    } else {
      auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
      ASSERT_TRUE(stopped.ok()) << stopped.error();
      EXPECT_EQ(app_.event_texts().back(),
                R"(robot-stop-success {"message":"Robot stopped successfully","nickname":"arm1"})");
    }
    EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
  }
}

// Commands for one robot computer take turns in the order they asked, whatever the nickname or
// port: a start queued behind a stop and a disconnect does not start after the disconnect, and
// a command whose deadline passes while it waits says that it waited for another command there.
TEST_F(NoPythonOnPathLinkTest, CommandsOfOneComputerTakeTurnsInOrder) {
  connect_robot();
  RemoteConfig other_port = config_;
  other_port.remote_port = std::to_string(robot_.second_port());
  ASSERT_TRUE(connect(app_, sessions_, other_port, "arm2").ok());
  const std::string computer = robot_computer(config_);
  ASSERT_EQ(robot_computer(other_port), computer);

  // A start holds the turn while its output is held on the robot.
  robot_.hold(SshdServer::Gate::StartOutput);
  ASSERT_TRUE(start_robot(app_, sessions_, processes_, config_, "arm1").ok());
  ASSERT_TRUE(robot_.wait_held(SshdServer::Gate::StartOutput));
  ASSERT_EQ(processes_->turns_asked(computer), 1U);

  // One that cannot wait long enough gives up and says why.
  sessions_.set_limits({1s, kTestLimits.idle});
  auto impatient = stop_robot(app_, sessions_, *processes_, other_port, "arm2");
  sessions_.set_limits(kTestLimits);
  ASSERT_FALSE(impatient.ok());
  EXPECT_THAT(impatient.error(),
              StartsWith("Failed to stop robot: waiting for another command on that robot timed out after "));

  Expected<bool> stopped = err("not answered");
  Expected<bool> started = err("not answered");
  std::jthread stop([&] { stopped = stop_robot(app_, sessions_, *processes_, other_port, "arm2"); });
  ASSERT_TRUE(process::testing::eventually([&] { return processes_->turns_asked(computer) == 2; }, 120s));
  std::jthread drop([&] { EXPECT_TRUE(disconnect(sessions_, *processes_, config_, "arm1")); });
  ASSERT_TRUE(process::testing::eventually([&] { return processes_->turns_asked(computer) == 3; }, 120s));
  std::jthread again([&] { started = start_robot(app_, sessions_, processes_, config_, "arm1"); });
  ASSERT_TRUE(process::testing::eventually([&] { return processes_->turns_asked(computer) == 4; }, 120s));
  robot_.release(SshdServer::Gate::StartOutput);
  stop.join();
  drop.join();
  again.join();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Robot is not connected");
  app_.wait_idle();
  EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
}

// Two nicknames for one robot computer, started at once: by two ports of one server (one turn),
// or by two addresses of it (two turns, and the robot's own lock): one host runs in the end, and
// a stop of either nickname ends it.
TEST_F(RobotLinkTest, TwoNicknamesForOneComputerLeaveOneHost) {
  struct Case {
    std::string remote_ip;
    bool second_port;
  };
  for (const auto& c : {Case{"127.0.0.1", true}, Case{"localhost", false}}) {
    SCOPED_TRACE(c.remote_ip);
    RemoteConfig second = config_;
    second.remote_ip = c.remote_ip;
    if (c.second_port) second.remote_port = std::to_string(robot_.second_port());
    connect_robot();
    ASSERT_TRUE(connect(app_, sessions_, second, "arm2").ok());
    const std::size_t before = app_.events().size();
    std::vector<Expected<bool>> answers(2, err("not answered"));
    {
      std::jthread one([&] { answers[0] = start_robot(app_, sessions_, processes_, config_, "arm1"); });
      std::jthread two([&] { answers[1] = start_robot(app_, sessions_, processes_, second, "arm2"); });
    }
    std::size_t outcomes = 0;
    for (const auto& answer : answers) outcomes += answer.ok() ? 1 : 0;
    ASSERT_TRUE(process::testing::eventually(
        [&] {
          std::size_t seen = 0;
          const auto events = app_.events();
          for (std::size_t i = before; i < events.size(); ++i)
            seen += events[i].name == "robot-start-success" || events[i].name == "robot-start-error" ? 1 : 0;
          return seen == outcomes;
        },
        120s));
    app_.wait_idle();
    // Only one host can be left once the starts are done. Each start that answered started a
    // host, whose worker notes its start: the last host is whole once every worker has; a host
    // that a later start stopped may leave its supervisor a moment after it answered.
    std::size_t hosts_started = 0;
    const auto events = app_.events();
    for (std::size_t i = before; i < events.size(); ++i)
      hosts_started += events[i].name == "robot-start-success" ? 1 : 0;
    ASSERT_TRUE(robot_.wait_for_host_events("worker started", hosts_started, 120s));
    EXPECT_TRUE(process::testing::eventually([&] { return robot_.host_processes().size() == 3; }, 120s))
        << robot_.host_processes().size() << " " << ::testing::PrintToString(app_.event_texts());
    EXPECT_TRUE(robot_started(second, "arm2"));
    auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
    EXPECT_FALSE(robot_started(second, "arm2"));
    EXPECT_TRUE(disconnect(sessions_, *processes_, second, "arm2"));
    EXPECT_TRUE(disconnect(sessions_, *processes_, config_, "arm1"));
    fs::remove(robot_.home() / "host-events");
  }
}

// At the program's exit every run on record is ended on its robot, the one whose id the start
// never read included.
TEST_F(RobotLinkTest, TheExitEndsEveryRecordedHost) {
  connect_robot();
  ASSERT_NE(start_host(), 0U);
  {
    std::lock_guard lock(processes_->mutex);
    processes_->runs["arm1"].group = 0;
  }
  ASSERT_EQ(robot_.host_processes().size(), 3U);
  end_recorded_hosts(sessions_, *processes_);
  EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
  EXPECT_FALSE(stored_id().has_value());
}

// One robot computer runs one robot host, whichever login starts it: a run of another login
// shows as started, and this login's stop and start say that it runs and this login cannot end
// it, signal nothing of it, and start no second host beside it; two logins starting at once leave
// one host. A program that merely has the host module's file open is no run.
TEST_F(RobotLinkTest, OneComputerRunsOneHostWhicheverLoginStartsIt) { one_computer_runs_one_host(); }

TEST_F(VisibleProcLinkTest, OneComputerRunsOneHostWhicheverLoginStartsIt) { one_computer_runs_one_host(); }

TEST_F(VisibleProcLinkTest, AnotherLoginsRunWhoseSupervisorWasKilledKeepsEveryLoginsStartBack) {
  another_logins_killed_run_keeps_every_start_back();
}

// What the program knows of the run it started outlives the program: a run that ended whole on
// its own (the supervisor saw every process of it end) is stopped after a restart too, and one
// whose supervisor was killed and whose records were removed is unknown after a restart, until a
// stop has looked and a run has ended whole since.
TEST_F(RobotLinkTest, WhatTheProgramKnowsOfItsRunOutlivesARestart) {
  const auto file = run_watch_file();
  ASSERT_TRUE(file.has_value());
  processes_ = std::make_shared<RobotProcesses>(*file);
  const auto restart = [&] {
    app_.wait_idle();
    processes_ = std::make_shared<RobotProcesses>(*file);
    sessions_.idle.drop("arm1");
  };
  connect_robot();
  ASSERT_NE(start_host(), 0U);
  restart();
  EXPECT_TRUE(robot_started());
  // The host and its worker end on their own: the supervisor sees the whole run end.
  const auto host = robot_.host_processes();
  for (const pid_t pid : host) ::kill(pid, SIGKILL);
  ASSERT_TRUE(SshdServer::wait_for_exit(host));
  ASSERT_TRUE(no_login_process_but(0));
  restart();
  EXPECT_FALSE(robot_started());

  robot_.set_host_shape(SshdServer::HostShape::KillsSupervisorRemovesRecordsAndHides);
  ASSERT_NE(start_host(), 0U);
  ASSERT_TRUE(robot_.wait_for_host_event("removed records"));
  ASSERT_TRUE(robot_.wait_for_host_event("driver hid"));
  restart();
  auto status = is_robot_started(app_, sessions_, *processes_, config_, "arm1");
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error(),
              StartsWith("Robot state unknown: the robot host's run that this program started"));
  robot_.set_host_shape(SshdServer::HostShape::Plain);
  auto refused = start_robot(app_, sessions_, processes_, config_, "arm1");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("; this stop looked for them and found none"));
  restart();
  status = is_robot_started(app_, sessions_, *processes_, config_, "arm1");
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error(), HasSubstr("; a stop has looked for them"));
  ASSERT_NE(start_host(), 0U);
  restart();
  ASSERT_TRUE(stop_robot(app_, sessions_, *processes_, config_, "arm1").ok());
  restart();
  EXPECT_FALSE(robot_started());
  const auto hid = robot_.host_processes();
  EXPECT_EQ(hid.size(), 1U) << "the driver alone is left";
  for (const pid_t pid : hid) ::kill(pid, SIGKILL);
  EXPECT_TRUE(SshdServer::wait_for_exit(hid));
}

// A run file that cannot be read (damaged, or a FIFO at its name) leaves the program unable to say
// which runs it started: every robot's state is unknown, naming the file, which is kept as it
// is; a run started meanwhile is stopped as ever, and once the file is gone the robot is stopped.
TEST_F(RobotLinkTest, AnUnreadableRunFileLeavesTheRobotsStateUnknown) {
  const auto file = run_watch_file();
  ASSERT_TRUE(file.has_value());
  connect_robot();
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a damaged file");
    fs::create_directories(file->parent_path());
    if (fifo) {
      ASSERT_EQ(::mkfifo(file->c_str(), 0600), 0);
    } else {
      std::ofstream(*file) << "{\"runs\": [";
    }
    processes_ = std::make_shared<RobotProcesses>(*file);
    const std::string doubt = "Robot state unknown: this program cannot say whether it started a robot host";
    auto status = is_robot_started(app_, sessions_, *processes_, config_, "arm1");
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error(), AllOf(StartsWith(doubt), HasSubstr(file->string())));
    auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
    ASSERT_FALSE(stopped.ok());
    EXPECT_THAT(stopped.error(), HasSubstr(doubt));
    ASSERT_NE(start_host(), 0U);
    expect_stop_ends_the_host();
    status = is_robot_started(app_, sessions_, *processes_, config_, "arm1");
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error(), StartsWith(doubt));
    EXPECT_EQ(fs::is_fifo(*file), fifo) << "the file is kept as it was";
    fs::remove(*file);
    EXPECT_FALSE(robot_started());
  }
}

// Another login that takes a name of this login's records in /tmp first (a file, a link, a FIFO
// or a folder of its own, at the folder's name or at the mark's) stands between no run and its
// record: the start refuses, naming it, and starts nothing; no status waits on it or takes it
// for this login's; once it is gone a run starts and stops as ever. Its own mark's name holding
// a FIFO or a link keeps no status waiting either.
TEST_F(RobotLinkTest, AnotherLoginsNamesInTmpAreNeverTakenForThisLoginsRecords) {
  const RemoteConfig other = robot_.operator_config();
  connect_robot();
  auto squatter =
      create_session("127.0.0.1", other.remote_port, other.username, other.password, Clock::now() + 120s);
  ASSERT_TRUE(squatter.ok()) << squatter.error();
  const auto run = [&](const std::string& command) {
    auto done = execute_command_marked_line(*squatter, command + " && echo m done", "m", Clock::now() + 120s);
    ASSERT_TRUE(done.ok() && done->has_value()) << command;
  };
  const std::string base = "/tmp/quorin-robot-host." + robot_.machine_id() + ".";
  const std::string own = base + std::to_string(robot_.uid());
  const std::string theirs = base + std::to_string(robot_.operator_uid()) + ".run";
  // The other login's own mark as a FIFO and a link: passed by, never waited on.
  run("mkfifo " + theirs + ".fifo && mv " + theirs + ".fifo " + theirs);
  EXPECT_FALSE(robot_started());
  run("rm " + theirs + " && ln -s /etc/passwd " + theirs);
  EXPECT_FALSE(robot_started());
  run("rm " + theirs);
  for (const std::string& name : {own + ".own", own + ".run"}) {
    for (const std::string make : {"printf live > ", "ln -s /tmp ", "mkfifo ", "mkdir -m 0700 "}) {
      SCOPED_TRACE(make + name);
      run(make + name);
      // A file of another user at this login's mark's name is no record of this login's.
      EXPECT_FALSE(robot_started());
      const std::size_t before = app_.events().size();
      ASSERT_TRUE(start_robot(app_, sessions_, processes_, config_, "arm1").ok());
      auto event = app_.wait_for("robot-start-error", before, 120s);
      ASSERT_TRUE(event.has_value()) << ::testing::PrintToString(app_.event_texts());
      EXPECT_EQ(
          event->payload.find("error")->as_string(),
          "Robot start command failed: the robot host's records on the robot cannot be kept where no other "
          "login can change them: " +
              name +
              " is not this login's own (another login or program made it, or the folder that holds it "
              "lets others rename its names); remove it on the robot");
      app_.wait_idle();
      EXPECT_EQ(robot_.count_host_events(" int="), 0U) << "a host started";
      sessions_.idle.drop("arm1");  // its kept status shell
      EXPECT_TRUE(no_login_process_but(0));
      EXPECT_FALSE(robot_started());
      run("rm -r " + name);
    }
  }
  squatter->disconnect();
  ASSERT_NE(start_host(), 0U);
  EXPECT_TRUE(robot_started());
  expect_stop_ends_the_host();
  EXPECT_FALSE(robot_started());
}

TEST_F(RobotLinkTest, AnUnreachableRobotFailsTheStopAndKeepsTheId) {
  connect_robot();
  record_group(4242);
  RemoteConfig gone = config_;
  gone.remote_port = "ssh";
  auto stopped = stop_robot(app_, sessions_, *processes_, gone, "arm1");
  ASSERT_FALSE(stopped.ok());
  EXPECT_THAT(stopped.error(), StartsWith("Failed to create SSH session: Failed to connect: "));
  EXPECT_EQ(stored_id(), 4242U);
  ASSERT_EQ(app_.events().size(), 2U);
  EXPECT_EQ(app_.events()[1].name, "robot-stop-error");
  EXPECT_EQ(app_.events()[1].payload.find("error")->as_string(), stopped.error());
  // Reachable again: group 4242 holds no robot host, so the stop finds it already gone.
  expect_stop_finds_the_host_gone();
}

// A robot that falls silent: a status check takes one deadline, not one per step, and says that
// the state is unknown, never that the robot is stopped. On a kept session that runs into it, its
// failure is the answer and no second login follows; a kept session that has simply gone is
// replaced by a new one within the same check. A disconnect that could not reach the robot
// leaves its state unknown too.
TEST_F(RobotLinkTest, AStatusCheckOnASilentRobotSaysItsStateIsUnknown) {
  connect_robot();
  ASSERT_NE(start_host(), 0U);
  EXPECT_TRUE(robot_started());  // keeps its session

  sessions_.set_limits({1s, kTestLimits.idle});
  robot_.freeze();
  auto on_kept = is_robot_started(app_, sessions_, *processes_, config_, "arm1");
  const std::string on_kept_event = app_.event_texts().back();
  auto on_new = is_robot_started(app_, sessions_, *processes_, config_, "arm1");  // nothing kept: a new login
  const std::string on_new_event = app_.event_texts().back();
  robot_.thaw();
  ASSERT_FALSE(on_kept.ok());
  ASSERT_FALSE(on_new.ok());
  EXPECT_THAT(
      on_kept.error(),
      StartsWith("Robot state unknown: Failed to create channel: opening the channel timed out after "));
  EXPECT_THAT(on_new.error(),
              StartsWith("Robot state unknown: Failed to create SSH session: Failed to connect: "
                         "the key exchange timed out after "));
  EXPECT_THAT(on_kept_event, AllOf(StartsWith(R"(robot-is-started-error {"error":"Robot state unknown: )"),
                                   ::testing::EndsWith(R"(","nickname":"arm1","output":"unknown"})")));
  EXPECT_THAT(on_new_event, StartsWith(R"(robot-is-started-error {"error":"Robot state unknown: )"));

  sessions_.set_limits(kTestLimits);
  EXPECT_TRUE(robot_started());  // keeps a new session
  const auto server_side = robot_.session_processes();
  for (const pid_t pid : server_side) ::kill(pid, SIGKILL);
  ASSERT_TRUE(SshdServer::wait_for_exit(server_side));
  EXPECT_TRUE(robot_started());

  // A disconnect whose robot cannot be reached keeps the run, and the state stays unknown.
  RemoteConfig gone = config_;
  gone.remote_port = "ssh";
  EXPECT_TRUE(disconnect(sessions_, *processes_, gone, "arm1"));
  auto after = is_robot_started(app_, sessions_, *processes_, config_, "arm1");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(),
            "Robot state unknown: the robot is not connected, and a robot host started on it may still run");
  connect_robot();
  ASSERT_TRUE(stop_robot(app_, sessions_, *processes_, config_, "arm1").ok());
  EXPECT_TRUE(disconnect(sessions_, *processes_, config_, "arm1"));
  EXPECT_FALSE(robot_started());
}

// The session a status check keeps ends at its idle limit by itself: no later call is needed.
TEST_F(RobotLinkTest, AKeptSessionEndsAtItsIdleLimitOnItsOwn) {
  sessions_.set_limits({kTestLimits.command, 300ms});
  connect_robot();
  EXPECT_FALSE(robot_started());
  const auto server_side = robot_.session_processes();
  ASSERT_FALSE(server_side.empty());
  EXPECT_TRUE(SshdServer::wait_for_exit(server_side));
}

}  // namespace
}  // namespace quorin::ssh_service
