#include "modules/control/services/communication/ssh_service.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "main/platform/console.hpp"
#include "main/types/utf8.hpp"
#include "modules/robot/services/robot_service.hpp"
#include "services/log/rotating_log.hpp"

namespace quorin::ssh_service {

namespace {

constexpr std::string_view kLogFile = "robot-actions.log";
constexpr std::string_view kLogPrefix = "robot";
constexpr std::string_view kNotConnected = "Robot is not connected";
constexpr std::string_view kSessionFailed = "Failed to create SSH session: ";
constexpr std::string_view kBackgroundFailed = "[ERROR] Background command failed: ";
constexpr std::string_view kCaptureFailed = "Failed to capture PID from command output";
constexpr std::string_view kStartFailed = "Robot start command failed";
constexpr std::string_view kStartedMessage = "Robot started successfully";
constexpr std::string_view kClosedMessage = "Robot start command closed successfully";
constexpr std::uint64_t kCheckSeconds = 10;
constexpr std::chrono::seconds kProbeLimit{10};

// The module in the bracket form: a process whose command line holds this pattern (the shell
// running a check, say) does not match it, so no check ever finds itself.
std::string host_pattern() {
  std::string pattern = "'[";
  pattern.push_back(kRobotHostModule.front());
  pattern.append("]").append(kRobotHostModule.substr(1)).append("'");
  return pattern;
}

std::string_view signal_name(Signal signal) {
  switch (signal) {
    case Signal::Int:
      return "INT";
    case Signal::Term:
      return "TERM";
    case Signal::Kill:
      break;
  }
  return "KILL";
}

// True while group P holds a robot host process.
std::string owner_check(std::uint32_t group) {
  return "pgrep -g " + std::to_string(group) + " -f " + host_pattern() + " > /dev/null 2>&1";
}

// Waits up to tenths * 0.1 s for group P to end; ends the whole line once it has.
std::string wait_for_end(std::uint32_t group, int tenths) {
  const std::string p = std::to_string(group);
  return "i=0; while [ $i -lt " + std::to_string(tenths) + " ] && kill -0 -" + p +
         " 2>/dev/null; do sleep 0.1; i=$((i+1)); done; kill -0 -" + p + " 2>/dev/null || exit 0";
}

void log_request(std::string_view what, const RemoteConfig& config, std::string_view nickname) {
  std::string line(what);
  line.append(" robot requested: nickname=")
      .append(nickname)
      .append(", remote_ip=")
      .append(config.remote_ip)
      .append(", remote_port=")
      .append(config.remote_port);
  static_cast<void>(log::append_app_log(kLogFile, kLogPrefix, line));
}

json::Value payload(std::string_view nickname,
                    std::initializer_list<std::pair<std::string_view, json::Value>> fields) {
  json::Object object;
  object.emplace("nickname", json::Value(nickname));
  for (const auto& [key, value] : fields) object.emplace(std::string(key), value);
  return json::Value(std::move(object));
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

Expected<ssh::Session> open_session(const RemoteConfig& config) {
  return ssh::create_session(config.remote_ip, config.remote_port, config.username, config.password);
}

std::optional<std::uint32_t> take_process(RobotProcesses& processes, std::string_view nickname) {
  std::lock_guard lock(processes.mutex);
  auto it = processes.pids.find(nickname);
  if (it == processes.pids.end()) return std::nullopt;
  const std::uint32_t pid = it->second;
  processes.pids.erase(it);
  return pid;
}

// The start's background step on session B: the start line, its process group id read for at
// most kCaptureLimit, the events. Every failure reaches the page as robot-start-error.
void background_command_task(AppHandle& app, ssh::Session& session, const std::string& command_line,
                             const std::string& nickname, RobotProcesses& processes) {
  auto fail = [&](const std::string& error) {
    console::err_line(std::string(kBackgroundFailed) + error);
    app.emit("robot-start-error",
             payload(nickname, {{"error", json::Value(std::string(kStartFailed) + ": " + error)}}));
  };
  auto channel = ssh::Channel::open(session);
  if (!channel) return fail(channel.error());
  if (auto sent = channel->exec(command_line); !sent) return fail(sent.error());
  console::out_line("Command started successfully: " + std::string(kStartedMessage));

  const std::optional<std::uint32_t> captured =
      read_background_output(*channel, nickname, processes, ssh::Clock::now() + kCaptureLimit);
  if (captured) {
    console::out_line("PID successfully captured and stored: " + std::to_string(*captured));
    app.emit("robot-start-success",
             payload(nickname, {{"message", json::Value(kStartedMessage)},
                                {"pid", json::Value(static_cast<std::uint64_t>(*captured))}}));
  } else {
    app.emit("robot-start-error", payload(nickname, {{"error", json::Value(kCaptureFailed)}}));
  }
  if (auto closed = channel->close(); !closed) {
    console::err_line(std::string(kBackgroundFailed) + closed.error());
    return;
  }
  if (captured) {
    console::out_line("Command completed successfully: " + std::string(kClosedMessage));
  } else {
    console::err_line(std::string(kBackgroundFailed) + std::string(kCaptureFailed));
  }
}

}  // namespace

// ---- Command lines --------------------------------------------------------------------

std::string running_check_line() {
  return "pgrep -f " + host_pattern() + " > /dev/null 2>&1 && echo 'running' || echo 'stopped'";
}

std::string status_check_line() {
  return "pgrep -f " + host_pattern() + " > /dev/null 2>&1 && echo 'started' || echo 'stopped'";
}

std::string stop_running_line() { return "pkill -f " + host_pattern() + " || true"; }

std::string start_command_line(std::string_view remote_dir) {
  // setsid makes the package tool the leader of a new session and process group (the
  // background job is no group leader, so setsid needs no fork and $! is that group's id);
  // the id is printed only when that group is alive 0.3 s later.
  std::string line = "bash -l -c 'cd ";
  line.append(remote_dir)
      .append(" || exit 0; setsid uv run python -u -m ")
      .append(kRobotHostModule)
      .append(
          " > /dev/null 2>&1 < /dev/null & HOST_PID=$!; sleep 0.3; "
          "if [ \"$(ps -o pgid= -p $HOST_PID 2>/dev/null | tr -d \" \")\" = \"$HOST_PID\" ]; "
          "then echo $HOST_PID; else echo \"\"; fi'");
  return line;
}

std::string kill_command_line(Signal signal, std::uint32_t group) {
  std::string line = "kill -";
  line.append(signal_name(signal)).append(" -").append(std::to_string(group)).append(" 2>/dev/null || true");
  return line;
}

std::string stop_command_line(std::uint32_t group) {
  return "if " + owner_check(group) + "; then " + kill_command_line(Signal::Int, group) + "; fi; true";
}

std::string disconnect_command_line(std::uint32_t group) {
  return "if " + owner_check(group) + "; then " + kill_command_line(Signal::Int, group) + "; " +
         wait_for_end(group, 30) + "; " + kill_command_line(Signal::Term, group) + "; " +
         wait_for_end(group, 20) + "; " + kill_command_line(Signal::Kill, group) + "; fi; true";
}

std::optional<std::uint32_t> parse_process_id(std::string_view line) {
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  // Group 0 would mean the signalling shell's own group.
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string to_forward_slash_path(std::string_view path) {
  std::string text = utf8::lossy(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// ---- Shared state ---------------------------------------------------------------------

bool is_session_connected(SshSessions& sessions, std::string_view nickname) {
  std::lock_guard lock(sessions.mutex);
  auto it = sessions.connected.find(nickname);
  return it != sessions.connected.end() && it->second;
}

// ---- Connection commands --------------------------------------------------------------

Expected<bool> connect(AppHandle& app, SshSessions& sessions, const RemoteConfig& config,
                       const std::string& nickname) {
  console::out_line("[connect] Testing connection to robot: " + console::escaped(nickname));
  console::out_line("[connect] Remote IP: " + console::escaped(config.remote_ip));
  console::out_line("[connect] Remote Port: " + console::escaped(config.remote_port));
  console::out_line("[connect] Username: " + console::escaped(config.username));
  auto session = open_session(config);
  if (!session) {
    app.emit("ssh-connection-error", payload(nickname, {{"error", json::Value(session.error())}}));
    return err("Failed to connect to robot " + nickname + ": " + session.error());
  }
  {
    std::lock_guard lock(sessions.mutex);
    sessions.connected[nickname] = true;
    app.emit("ssh-connection-success",
             payload(nickname, {{"message", json::Value("Successfully connected to robot")}}));
    console::out_line("Connected to robot: " + console::escaped(nickname));
  }
  return true;
}

bool disconnect(SshSessions& sessions, RobotProcesses& processes, const RemoteConfig& config,
                const std::string& nickname) {
  std::optional<std::uint32_t> group;
  {
    std::lock_guard lock(processes.mutex);
    if (auto it = processes.pids.find(nickname); it != processes.pids.end()) {
      group = it->second;
      processes.pids.erase(it);
      console::out_line("Found running process for robot: " + console::escaped(nickname) +
                        " (PID: " + std::to_string(*group) + ")");
    } else {
      console::out_line("No running process found for robot: " + console::escaped(nickname));
    }
  }
  if (group) {
    auto session = open_session(config);
    if (!session) {
      console::out_line("[WARN] Could not create SSH session to send kill signals");
    } else {
      // One line, so that INT, the waits, TERM and KILL keep their order on the robot.
      static_cast<void>(ssh::execute_command(*session, disconnect_command_line(*group), kDisconnectLimit));
      session->disconnect();
    }
  }
  sessions.idle.drop(nickname);
  {
    std::lock_guard lock(sessions.mutex);
    sessions.connected[nickname] = false;
    console::out_line("Disconnected robot: " + console::escaped(nickname));
  }
  return true;
}

Expected<bool> is_connected(AppHandle& app, SshSessions& sessions, const RemoteConfig& config,
                            const std::string& nickname) {
  if (!is_session_connected(sessions, nickname)) {
    app.emit("ssh-is-connected-error", payload(nickname, {{"error", json::Value(kNotConnected)}}));
    return false;
  }
  const auto deadline = ssh::Clock::now() + kProbeLimit;
  auto probed = ssh::connect_and_probe(config, deadline);
  if (probed) {
    console::out_line("OK(OK(true): SSH is connected");
    app.emit("ssh-is-connected", payload(nickname, {{"message", json::Value("SSH is connected")},
                                                    {"output", json::Value("ok")}}));
    return true;
  }
  if (ssh::Clock::now() >= deadline) {
    console::out_line("OK(Err(_)): Connection check timed out");
    app.emit("ssh-is-connected-error",
             payload(nickname, {{"error", json::Value("Connection check timed out after 10 seconds")}}));
    return err("Connection check timed out");
  }
  console::out_line("OK(Err(e)): SSH is not connected");
  app.emit("ssh-is-connected-error", payload(nickname, {{"error", json::Value(probed.error())}}));
  return err("Connection check failed: " + probed.error());
}

// ---- Robot host -----------------------------------------------------------------------

Expected<bool> start_robot(AppHandle& app, SshSessions& sessions,
                           const std::shared_ptr<RobotProcesses>& processes, const RemoteConfig& config,
                           const std::string& nickname) {
  log_request("Start", config, nickname);
  if (!is_session_connected(sessions, nickname)) return err(std::string(kNotConnected));

  {
    auto first = open_session(config);
    if (!first) return std::move(first).take_error();
    auto check = ssh::execute_command_first_line(*first, running_check_line(), kCheckSeconds);
    const bool running =
        check && check->has_value() &&
        equals_ascii_case_insensitive(robot_service::trim_unicode_white_space(**check), "running");
    if (running) {
      console::out_line("Robot process is already running, stopping it first...");
      static_cast<void>(ssh::execute_command(*first, stop_running_line()));
      static_cast<void>(take_process(*processes, nickname));
    } else {
      console::out_line("No existing robot process found, proceeding with start...");
    }
    first->disconnect();
  }

  const std::string command_line = start_command_line(to_forward_slash_path(kRemoteRuntimeDir));
  auto second = open_session(config);
  if (!second) return std::move(second).take_error();
  auto session = std::make_shared<ssh::Session>(std::move(second).value());
  app.runtime().spawn_blocking([&app, session, command_line, nickname, processes] {
    background_command_task(app, *session, command_line, nickname, *processes);
  });
  return true;
}

std::optional<std::uint32_t> read_background_output(ssh::Channel& channel, const std::string& nickname,
                                                    RobotProcesses& processes,
                                                    ssh::Clock::time_point deadline) {
  std::string output;
  std::optional<std::uint32_t> stored;
  static_cast<void>(channel.read(deadline, [&](std::string_view bytes, bool extended) {
    const std::string text = utf8::lossy(bytes);
    std::string_view shown = text;
    if (!shown.empty() && shown.back() == '\n') shown.remove_suffix(1);
    console::out_line(shown);
    output.append(text);
    if (extended) return false;
    const auto end = output.find('\n');
    if (end == std::string::npos) return false;
    std::string_view line = std::string_view(output).substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto pid = parse_process_id(robot_service::trim_unicode_white_space(line));
    if (!pid) return false;
    console::out_line("PID captured: " + std::to_string(*pid));
    std::lock_guard lock(processes.mutex);
    processes.pids[nickname] = *pid;
    stored = pid;
    return true;
  }));
  return stored;
}

bool is_robot_started(AppHandle& app, SshSessions& sessions, const RemoteConfig& config,
                      const std::string& nickname) {
  if (!is_session_connected(sessions, nickname)) return false;

  // A session kept from an earlier check saves the login; one that fails is dropped and the
  // check runs once more on a new session.
  std::optional<ssh::Session> session = sessions.idle.take(nickname, config);
  Expected<std::optional<std::string>> check = std::optional<std::string>{};
  if (session) {
    check = ssh::execute_command_first_line(*session, status_check_line(), kCheckSeconds);
    if (!check) session.reset();
  }
  if (!session) {
    auto opened = open_session(config);
    if (!opened) {
      app.emit("robot-is-started-error",
               payload(nickname, {{"error", json::Value(std::string(kSessionFailed) + opened.error())}}));
      return false;
    }
    session = std::move(opened).value();
    check = ssh::execute_command_first_line(*session, status_check_line(), kCheckSeconds);
  }
  if (check) sessions.idle.give_back(nickname, config, std::move(*session));

  if (!check) {
    app.emit("robot-is-started-error",
             payload(nickname, {{"error", json::Value("Robot is not started: " + check.error())},
                                {"output", json::Value("stopped")}}));
    return false;
  }
  if (!check->has_value()) {
    app.emit("robot-is-started-error", payload(nickname, {{"error", json::Value("Robot is not started")},
                                                          {"output", json::Value("stopped")}}));
    return false;
  }
  if (equals_ascii_case_insensitive(**check, "started")) {
    app.emit("robot-is-started-success", payload(nickname, {{"message", json::Value("Robot is started")},
                                                            {"output", json::Value("started")}}));
    return true;
  }
  app.emit("robot-is-started-error", payload(nickname, {{"error", json::Value("Robot is not started")},
                                                        {"output", json::Value(**check)}}));
  return false;
}

Expected<bool> stop_robot(AppHandle& app, SshSessions& sessions, RobotProcesses& processes,
                          const RemoteConfig& config, const std::string& nickname) {
  log_request("Stop", config, nickname);
  if (!is_session_connected(sessions, nickname)) return err(std::string(kNotConnected));
  std::optional<std::uint32_t> group;
  {
    std::lock_guard lock(processes.mutex);
    if (auto it = processes.pids.find(nickname); it != processes.pids.end()) {
      group = it->second;
      processes.pids.erase(it);
    } else {
      console::out_line("No process found for robot: " + console::escaped(nickname));
      app.emit("robot-stop-success",
               payload(nickname, {{"message", json::Value("Robot was already stopped")}}));
      return true;
    }
  }
  auto session = open_session(config);
  if (!session) {
    std::string text = std::string(kSessionFailed) + session.error();
    app.emit("robot-stop-error", payload(nickname, {{"error", json::Value(text)}}));
    return err(std::move(text));
  }
  if (auto sent = ssh::execute_command(*session, stop_command_line(*group)); !sent) {
    app.emit("robot-stop-error",
             payload(nickname, {{"error", json::Value("Robot stop command failed: " + sent.error())}}));
    return err("Failed to stop robot: " + sent.error());
  }
  app.emit("robot-stop-success", payload(nickname, {{"message", json::Value("Robot stopped successfully")}}));
  return true;
}

}  // namespace quorin::ssh_service
