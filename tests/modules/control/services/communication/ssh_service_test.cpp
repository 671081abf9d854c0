// The robot link's commands against a real OpenSSH server on loopback standing in for a robot,
// with a stand-in robot host module in the robot's runtime checkout.

#include "modules/control/services/communication/ssh_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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

// The tests' own limit for the link's work: far beyond what a loaded machine needs.
constexpr LinkLimits kTestLimits{120s, SessionPool::kIdleLimit};

TEST(ParseProcessId, TakesAnUnsignedDecimalThatIsNotZero) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"817", 817},         {"+17", 17},           {"4294967295", 4294967295U}, {"4294967296", std::nullopt},
      {"-1", std::nullopt}, {"1 2", std::nullopt}, {"", std::nullopt},          {"+", std::nullopt},
      {"0", std::nullopt},  {"12a", std::nullopt},
  };
  for (const auto& [line, id] : cases) EXPECT_EQ(parse_process_id(line), id) << line;
}

TEST(CommandLines, AreMadeOfFixedTextsAndTheRunTokenOnly) {
  EXPECT_EQ(to_forward_slash_path("C:\\robots\\lerobot"), "C:/robots/lerobot");
  const std::string token = new_run_token();
  EXPECT_TRUE(is_run_token(token)) << token;
  EXPECT_NE(new_run_token(), token);
  // No line may hold the module's name as it stands, or a look for hosts would find its own
  // shell; and the program sent inside single quotes holds none of its own.
  const std::string start = start_command_line(kRemoteRuntimeDir, token, 9'950ms);
  for (const auto& line : {running_check_line(), status_check_line(), end_hosts_line(), start}) {
    EXPECT_THAT(line, Not(HasSubstr(std::string(kRobotHostModule))));
    EXPECT_EQ(std::count(line.begin(), line.end(), '\''), 2) << line;
  }
  // The wait for the host's session in whole tenths of a second, none when no time is left.
  EXPECT_THAT(start, ::testing::EndsWith("' quorin-robot-hosts launch " + std::string(kRemoteRuntimeDir) +
                                         " " + token + " 99 2>/dev/null"));
  EXPECT_THAT(start_command_line(kRemoteRuntimeDir, token, -2s),
              ::testing::EndsWith(" " + token + " 0 2>/dev/null"));
  // Only a token of this program's own form ever enters the line.
  for (const std::string& forged :
       std::vector<std::string>{"'; reboot; '", "$(reboot)", token + " x", token.substr(1), std::string()}) {
    EXPECT_FALSE(is_run_token(forged)) << forged;
    EXPECT_THAT(start_command_line(kRemoteRuntimeDir, forged, 5s),
                ::testing::EndsWith(" launch " + std::string(kRemoteRuntimeDir) + " 0 50 2>/dev/null"));
  }
}

TEST(HostsEnd, ReadsWhatTheRobotReportsAndNamesWhatIsLeft) {
  struct Case {
    std::string answer;
    std::string described;  // empty: the answer is refused
  };
  const std::vector<Case> cases = {
      {"none", ""},
      {"stopped", ""},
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
}

class RobotLinkTest : public ::testing::Test {
 protected:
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
    return folder ? process::testing::read_file(*folder / "robot-actions.log") : std::string();
  }

  SshdServer robot_;
  test::LinkTestApp app_;
  SshSessions sessions_{kTestLimits};
  std::shared_ptr<RobotProcesses> processes_;
  RemoteConfig config_;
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
  EXPECT_FALSE(is_robot_started(app_, sessions_, config_, "arm1"));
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

TEST_F(RobotLinkTest, StartStatusStopStatus) {
  connect_robot();
  EXPECT_FALSE(is_robot_started(app_, sessions_, config_, "arm1"));
  const std::uint32_t group = start_host();
  ASSERT_NE(group, 0U);
  EXPECT_EQ(stored_id(), group);
  // The id is the host's process group, the group setsid made for the package tool; the host
  // found SIGINT with its default action, as a host started by hand would.
  EXPECT_TRUE(robot_.wait_for_host_event("started " + std::to_string(group) + " int=default"))
      << ::testing::PrintToString(robot_.host_events());
  const auto host = robot_.host_processes();
  EXPECT_EQ(host.size(), 3U);  // the stand-in uv, the interpreter and its child

  EXPECT_TRUE(is_robot_started(app_, sessions_, config_, "arm1"));
  EXPECT_TRUE(is_robot_started(app_, sessions_, config_, "arm1"));  // on the kept session

  // The stop's INT reaches the host, which ends on its KeyboardInterrupt, its child with it;
  // the stop answers once they are gone.
  auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_FALSE(stored_id().has_value());
  EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
  EXPECT_EQ(signals_noted(), std::vector<std::string>{"got INT as KeyboardInterrupt"});
  EXPECT_FALSE(is_robot_started(app_, sessions_, config_, "arm1"));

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
  auto other = execute_command_first_line(*session, "setsid sleep 600 > /dev/null 2>&1 < /dev/null & echo $!",
                                          Clock::now() + kTestLimits.command);
  ASSERT_TRUE(other.ok() && other->has_value());
  record_group(*parse_process_id(**other));
  expect_stop_finds_the_host_gone();
  auto alive = execute_command_first_line(*session, "kill -0 " + **other + " && echo alive",
                                          Clock::now() + kTestLimits.command);
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(*alive, std::optional<std::string>("alive"));
  ASSERT_TRUE(execute_command(*session, "kill " + **other, Clock::now() + kTestLimits.command).ok());
}

TEST_F(RobotLinkTest, AFailedStartReachesThePage) {
  connect_robot();
  fs::rename(robot_.home() / std::string(SshdServer::kRuntimeDir), robot_.home() / "moved-away");
  auto started = start_robot(app_, sessions_, processes_, config_, "arm1");
  ASSERT_TRUE(started.ok()) << started.error();
  auto event = app_.wait_for("robot-start-error", 0, 120s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(json::to_string(event->payload),
            R"({"error":"Failed to capture PID from command output","nickname":"arm1"})");
  EXPECT_FALSE(stored_id().has_value());
}

// A host whose processes leave the session the start made for it (the host or its worker calls
// setsid, the worker drops its environment too, or double-forks into a daemon) is still the
// robot's: the status check says so, and a stop, a disconnect and a new start end every one of
// its processes before they answer.
TEST_F(RobotLinkTest, HostsThatLeaveTheirSessionAreEndedByEveryStop) {
  using Shape = SshdServer::HostShape;
  enum class End { Stop, Disconnect, NewStart };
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
      EXPECT_TRUE(is_robot_started(app_, sessions_, config_, "arm1"));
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
          robot_.set_host_shape(Shape::Plain);
          ASSERT_NE(start_host(), 0U);
          break;
      }
      // Every process of the host had ended when the command answered.
      for (const pid_t pid : host) EXPECT_FALSE(process::testing::process_exists(pid)) << pid;
      if (end == End::NewStart) {
        EXPECT_EQ(robot_.host_processes().size(), 3U);
        ASSERT_TRUE(stop_robot(app_, sessions_, *processes_, config_, "arm1").ok());
      }
      EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
      EXPECT_FALSE(stored_id().has_value());
      if (is_session_connected(sessions_, "arm1")) {
        EXPECT_FALSE(is_robot_started(app_, sessions_, config_, "arm1"));
        EXPECT_TRUE(disconnect(sessions_, *processes_, config_, "arm1"));
      }
    }
  }
}

// A host the start may have launched but whose id it cannot read is never left behind unknown:
// when the robot answers, the start ends it before it reports the failure; when the robot falls
// silent right after the launch, the start keeps it on record, says that it may still run, and
// the next status check and stop find it.
TEST_F(RobotLinkTest, AStartThatCannotReadTheIdEndsTheHostOrKeepsItOnRecord) {
  connect_robot();
  {
    // The host's setsid does not make its session while the start waits for it. The short limit
    // can only be reached because the setsid is held.
    robot_.hold(SshdServer::Gate::SessionStart);
    sessions_.set_limits({5s, kTestLimits.idle});
    ASSERT_TRUE(start_robot(app_, sessions_, processes_, config_, "arm1").ok());
    auto event = app_.wait_for("robot-start-error", 0, 120s);
    robot_.release(SshdServer::Gate::SessionStart);
    sessions_.set_limits(kTestLimits);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(
        json::to_string(event->payload),
        R"({"error":"Failed to capture PID from command output; the robot host it started was ended","nickname":"arm1"})");
    app_.wait_idle();
    EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
    EXPECT_FALSE(stored_id().has_value());
  }
  {
    // The host runs, and the robot's server goes silent before the id reaches the desktop. The
    // short limit can only be reached because the server is frozen.
    const std::size_t before = app_.events().size();
    robot_.hold(SshdServer::Gate::StartOutput);
    sessions_.set_limits({5s, kTestLimits.idle});
    ASSERT_TRUE(start_robot(app_, sessions_, processes_, config_, "arm1").ok());
    ASSERT_TRUE(robot_.wait_held(SshdServer::Gate::StartOutput));
    ASSERT_TRUE(robot_.wait_for_host_events(" worker started ", 1));
    robot_.freeze_sessions();
    robot_.release(SshdServer::Gate::StartOutput);
    auto event = app_.wait_for("robot-start-error", before, 120s);
    app_.wait_idle();
    robot_.thaw_sessions();
    sessions_.set_limits(kTestLimits);
    ASSERT_TRUE(event.has_value());
    const std::string error = event->payload.find("error")->as_string();
    EXPECT_THAT(
        error, StartsWith("Failed to capture PID from command output: reading the start's output timed out"));
    EXPECT_THAT(error, HasSubstr("; the robot host may still run, and a stop or disconnect ends it"));
    EXPECT_EQ(stored_id(), std::optional<std::uint32_t>(0U));  // on record, without its id
    ASSERT_EQ(robot_.host_processes().size(), 3U);
    EXPECT_TRUE(is_robot_started(app_, sessions_, config_, "arm1"));
    auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_EQ(app_.event_texts().back(),
              R"(robot-stop-success {"message":"Robot stopped successfully","nickname":"arm1"})");
    EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
    EXPECT_FALSE(stored_id().has_value());
  }
}

// A host whose setsid takes its time (on a slow or busy robot) is waited for: the start looks for
// its session until it is made, however many looks that takes, and answers its id.
TEST_F(RobotLinkTest, AStartWaitsForTheHostsSession) {
  connect_robot();
  robot_.hold(SshdServer::Gate::SessionStart);
  const std::size_t sleeps = robot_.start_sleeps();
  const std::size_t before = app_.events().size();
  ASSERT_TRUE(start_robot(app_, sessions_, processes_, config_, "arm1").ok());
  ASSERT_TRUE(robot_.wait_held(SshdServer::Gate::SessionStart));
  // The start's fourth wait between its looks has begun: it has looked three times, 0.3 s and
  // more after the launch, and found no session yet.
  const bool waited = robot_.wait_for_start_sleeps(sleeps + 4);
  robot_.release(SshdServer::Gate::SessionStart);
  ASSERT_TRUE(waited);
  auto event = app_.wait_for("robot-start-success", before, 120s);
  ASSERT_TRUE(event.has_value()) << ::testing::PrintToString(app_.event_texts());
  const auto group = static_cast<std::uint32_t>(*event->payload.find("pid")->as_u64());
  EXPECT_EQ(stored_id(), group);
  EXPECT_TRUE(robot_.wait_for_host_event("started " + std::to_string(group) + " int=default"))
      << ::testing::PrintToString(robot_.host_events());
  ASSERT_TRUE(robot_.wait_for_host_events(" worker started ", 1));
  auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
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
TEST_F(RobotLinkTest, CommandsOfOneComputerTakeTurnsInOrder) {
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
    // Only one host can be left once the starts are done; wait for it to be whole.
    ASSERT_TRUE(process::testing::eventually([&] { return robot_.host_processes().size() >= 3; }, 120s));
    EXPECT_EQ(robot_.host_processes().size(), 3U) << ::testing::PrintToString(app_.event_texts());
    EXPECT_TRUE(is_robot_started(app_, sessions_, second, "arm2"));
    auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_THAT(robot_.host_processes(), ::testing::IsEmpty());
    EXPECT_FALSE(is_robot_started(app_, sessions_, second, "arm2"));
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

// A host of another user (one a system service runs as root, say) is one the robot's login may not
// signal: the stop and the start say that it runs and this login cannot end it, signal nothing,
// and keep the run on record; no start puts a second host beside it.
TEST_F(RobotLinkTest, AHostOfAnotherUserFailsTheStopAndTheStartAndIsNeverSignalled) {
  connect_robot();
  const std::uint32_t pid = robot_.start_root_host();
  record_group(pid);
  // Once it runs under its arguments (not the fork before the exec).
  ASSERT_TRUE(process::testing::eventually([&] { return robot_.host_processes().size() == 1; }, 120s));
  const auto root_host = robot_.host_processes();
  auto stopped = stop_robot(app_, sessions_, *processes_, config_, "arm1");
  ASSERT_FALSE(stopped.ok());
  const std::string head =
      "a robot host of another user runs, which kestrova cannot end: " + std::to_string(pid) + " (";
  EXPECT_THAT(stopped.error(),
              AllOf(StartsWith("Failed to stop robot: " + head), ::testing::EndsWith(", user root)")));
  EXPECT_THAT(stopped.error(), Not(HasSubstr("did not end")));
  EXPECT_THAT(app_.event_texts().back(),
              StartsWith(R"(robot-stop-error {"error":"Robot stop command failed: )" + head));
  EXPECT_EQ(stored_id(), pid);

  auto started = start_robot(app_, sessions_, processes_, config_, "arm1");
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.error(), StartsWith("Failed to stop the running robot host: " + head));
  EXPECT_EQ(robot_.host_processes(), root_host);  // the root host alone, never ended; no second host
  EXPECT_EQ(stored_id(), pid);

  // Once it has gone, the next stop finds nothing left and forgets the run.
  for (const pid_t p : root_host) ::kill(p, SIGKILL);
  ASSERT_TRUE(SshdServer::wait_for_exit(root_host));
  expect_stop_finds_the_host_gone();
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

// A robot that falls silent: a status check takes one deadline, not one per step. On a kept
// session that runs into it, its failure is the answer and no second login follows; a kept
// session that has simply gone is replaced by a new one within the same check.
TEST_F(RobotLinkTest, AStatusCheckOnASilentRobotEndsWithinOneDeadline) {
  connect_robot();
  EXPECT_FALSE(is_robot_started(app_, sessions_, config_, "arm1"));  // keeps its session

  sessions_.set_limits({1s, kTestLimits.idle});
  robot_.freeze();
  EXPECT_FALSE(is_robot_started(app_, sessions_, config_, "arm1"));
  const std::string on_kept = app_.event_texts().back();
  EXPECT_FALSE(is_robot_started(app_, sessions_, config_, "arm1"));  // nothing kept: a new login
  const std::string on_new = app_.event_texts().back();
  robot_.thaw();
  EXPECT_THAT(on_kept,
              StartsWith(R"(robot-is-started-error {"error":"Robot is not started: Failed to create )"
                         R"(channel: opening the channel timed out after )"));
  EXPECT_THAT(on_new,
              StartsWith(R"(robot-is-started-error {"error":"Failed to create SSH session: Failed to )"
                         R"(connect: the key exchange timed out after )"));

  sessions_.set_limits(kTestLimits);
  EXPECT_FALSE(is_robot_started(app_, sessions_, config_, "arm1"));  // keeps a new session
  const auto server_side = robot_.session_processes();
  for (const pid_t pid : server_side) ::kill(pid, SIGKILL);
  ASSERT_TRUE(SshdServer::wait_for_exit(server_side));
  EXPECT_FALSE(is_robot_started(app_, sessions_, config_, "arm1"));
  EXPECT_EQ(
      app_.event_texts().back(),
      R"(robot-is-started-error {"error":"Robot is not started","nickname":"arm1","output":"stopped"})");
}

// The session a status check keeps ends at its idle limit by itself: no later call is needed.
TEST_F(RobotLinkTest, AKeptSessionEndsAtItsIdleLimitOnItsOwn) {
  sessions_.set_limits({kTestLimits.command, 300ms});
  connect_robot();
  EXPECT_FALSE(is_robot_started(app_, sessions_, config_, "arm1"));
  const auto server_side = robot_.session_processes();
  ASSERT_FALSE(server_side.empty());
  EXPECT_TRUE(SshdServer::wait_for_exit(server_side));
}

}  // namespace
}  // namespace quorin::ssh_service
