#include "modules/control/services/communication/ssh_service.hpp"

#include <algorithm>
#include <utility>

#include "core/platform/console.hpp"
#include "core/types/decimal.hpp"
#include "core/types/utf8.hpp"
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
constexpr std::string_view kStopFailed = "Robot stop command failed: ";
constexpr std::string_view kRunningNotEnded = "Failed to stop the running robot host: ";
constexpr std::string_view kCheckFailed = "Failed to check for a running robot host: ";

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

// Waits up to tenths * 0.1 s while `alive` (a shell condition) holds.
std::string wait_while(std::string_view alive, int tenths) {
  std::string line = "i=0; while [ $i -lt " + std::to_string(tenths) + " ] && ";
  line.append(alive).append("; do sleep 0.1; i=$((i+1)); done");
  return line;
}

// The waits after INT, TERM and KILL, in tenths of a second (kHostEndTime in all).
constexpr int kAfterInt = 30;
constexpr int kAfterTerm = 20;
constexpr int kAfterKill = 10;

// A line whose own error output cannot come before its answer.
std::string quiet(const std::string& line) { return "{ " + line + "; } 2>/dev/null"; }

void log_request(std::string_view what, const RemoteConfig& config, std::string_view nickname) {
  std::string line(what);
  line.append(" robot requested: nickname=")
      .append(platform::shortened(nickname))
      .append(", remote_ip=")
      .append(platform::shortened(config.remote_ip))
      .append(", remote_port=")
      .append(platform::shortened(config.remote_port));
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

Expected<Session> open_session(const RemoteConfig& config, Clock::time_point deadline) {
  return create_session(config.remote_ip, config.remote_port, config.username, config.password, deadline);
}

// The deadline of a command begun now; one that ends robot hosts has their time as well.
Clock::time_point command_deadline(const SshSessions& sessions, bool ends_hosts = false) {
  auto deadline = Clock::now() + sessions.limits().command;
  if (ends_hosts) deadline += kHostEndTime;
  return deadline;
}

std::optional<std::uint32_t> recorded_group(RobotProcesses& processes, std::string_view nickname) {
  std::lock_guard lock(processes.mutex);
  auto it = processes.pids.find(nickname);
  if (it == processes.pids.end()) return std::nullopt;
  return it->second;
}

// Forgets the robot's host, unless a newer one has been recorded meanwhile.
void forget_group(RobotProcesses& processes, std::string_view nickname, std::uint32_t group) {
  std::lock_guard lock(processes.mutex);
  if (auto it = processes.pids.find(nickname); it != processes.pids.end() && it->second == group)
    processes.pids.erase(it);
}

// Runs a line that ends robot hosts and answers what it printed when done.
Expected<std::string> run_for_answer(Session& session, const std::string& line, Clock::time_point deadline) {
  const auto started = Clock::now();
  auto answer = execute_command_first_line(session, line, deadline);
  if (!answer) return std::move(answer).take_error();
  if (answer->has_value()) return std::move(**answer);
  if (reached(deadline)) {
    return err("Failed to execute command: waiting for the robot hosts' end timed out after " +
               duration_text(std::chrono::ceil<std::chrono::milliseconds>(deadline - started)));
  }
  return err("Failed to execute command: the command ended without an answer");
}

// Ends the robot host of group P: none when its group has ended (`already` tells whether it
// held no robot host any more), else the error text.
struct HostEnd {
  bool already = false;
};
Expected<HostEnd> end_host_group(Session& session, std::uint32_t group, Clock::time_point deadline) {
  auto answer = run_for_answer(session, stop_command_line(group), deadline);
  if (!answer) return std::move(answer).take_error();
  if (*answer == "stopped") return HostEnd{false};
  if (*answer == "absent") return HostEnd{true};
  if (*answer == "left") {
    return err("the robot host's process group " + std::to_string(group) +
               " did not end after INT, TERM and KILL");
  }
  return err("unexpected answer from the robot: " + *answer);
}

// The start's background step on session B: the start line and its process group id read by
// the start's deadline, the events. Every failure reaches the page as robot-start-error.
void background_command_task(AppHandle& app, Session& session, const std::string& command_line,
                             const std::string& nickname, RobotProcesses& processes,
                             Clock::time_point deadline) {
  auto fail = [&](const std::string& error) {
    platform::err_line(std::string(kBackgroundFailed) + error);
    app.emit("robot-start-error",
             payload(nickname, {{"error", json::Value(std::string(kStartFailed) + ": " + error)}}));
  };
  auto channel = Channel::open(session, deadline);
  if (!channel) return fail(channel.error());
  if (auto sent = channel->exec(command_line); !sent) return fail(sent.error());
  platform::out_line("Command started successfully: " + std::string(kStartedMessage));

  const auto reading = Clock::now();
  const std::optional<std::uint32_t> captured = read_background_output(*channel, nickname, processes);
  std::string capture_error(kCaptureFailed);
  if (!captured && reached(deadline)) {
    capture_error.append(": reading the start's output timed out after ")
        .append(duration_text(std::chrono::ceil<std::chrono::milliseconds>(deadline - reading)));
  }
  if (captured) {
    platform::out_line("PID successfully captured and stored: " + std::to_string(*captured));
    app.emit("robot-start-success",
             payload(nickname, {{"message", json::Value(kStartedMessage)},
                                {"pid", json::Value(static_cast<std::uint64_t>(*captured))}}));
  } else {
    app.emit("robot-start-error", payload(nickname, {{"error", json::Value(capture_error)}}));
  }
  if (auto closed = channel->close(); !closed) {
    platform::err_line(std::string(kBackgroundFailed) + closed.error());
    return;
  }
  if (captured) {
    platform::out_line("Command completed successfully: " + std::string(kClosedMessage));
  } else {
    platform::err_line(std::string(kBackgroundFailed) + capture_error);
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

std::string start_command_line(std::string_view remote_dir) {
  // A background job of a shell without job control starts with INT and QUIT ignored, and a
  // Python host that inherits that cannot be interrupted: the job's subshell gives both their
  // default action back before it becomes the host. setsid then makes the package tool the
  // leader of a new session and process group (the job is no group leader, so setsid needs no
  // fork and $! is that group's id); the id is printed only when that group is alive 0.3 s later.
  std::string line = "bash -l -c 'cd ";
  line.append(remote_dir)
      .append(" || exit 0; (trap - INT QUIT; exec setsid uv run python -u -m ")
      .append(kRobotHostModule)
      .append(
          ") > /dev/null 2>&1 < /dev/null & HOST_PID=$!; sleep 0.3; "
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
  const std::string alive = "pgrep -g " + std::to_string(group) + " > /dev/null 2>&1";
  return quiet("if " + owner_check(group) + "; then " + kill_command_line(Signal::Int, group) + "; " +
               wait_while(alive, kAfterInt) + "; " + kill_command_line(Signal::Term, group) + "; " +
               wait_while(alive, kAfterTerm) + "; " + kill_command_line(Signal::Kill, group) + "; " +
               wait_while(alive, kAfterKill) + "; if " + alive +
               "; then echo left; else echo stopped; fi; else echo absent; fi");
}

std::string end_every_host_line() {
  // t: what to signal, "-G" for a host's process group, "P" for a host on its own.
  const std::string targets = "me=$(ps -o pgid= -p $$ | tr -d ' '); t=''; for p in $(pgrep -f " +
                              host_pattern() +
                              "); do g=$(ps -o pgid= -p $p | tr -d ' '); [ -n \"$g\" ] || continue; "
                              "if [ \"$g\" -gt 1 ] && [ \"$g\" != \"$me\" ]; then x=-$g; else x=$p; fi; "
                              "case \" $t \" in *\" $x \"*) ;; *) t=\"$t $x\";; esac; done";
  const std::string alive_function =
      "alive() { for x in $t; do case $x in -*) pgrep -g ${x#-} > /dev/null 2>&1 && return 0;; "
      "*) ps -p $x > /dev/null 2>&1 && return 0;; esac; done; return 1; }";
  auto signal_all = [](std::string_view name) {
    return "for x in $t; do kill -" + std::string(name) + " $x 2>/dev/null; done";
  };
  return quiet(targets + "; if [ -z \"$t\" ]; then echo none; else " + alive_function + "; " +
               signal_all("INT") + "; " + wait_while("alive", kAfterInt) + "; " + signal_all("TERM") + "; " +
               wait_while("alive", kAfterTerm) + "; " + signal_all("KILL") + "; " +
               wait_while("alive", kAfterKill) + "; if alive || pgrep -f " + host_pattern() +
               " > /dev/null 2>&1; then echo left; else echo stopped; fi; fi");
}

std::optional<std::uint32_t> parse_process_id(std::string_view line) {
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  const auto value = parse_decimal<std::uint32_t>(line);
  // Group 0 would mean the signalling shell's own group.
  if (value == 0) return std::nullopt;
  return value;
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
  platform::out_line("[connect] Testing connection to robot: " + platform::escaped(nickname));
  platform::out_line("[connect] Remote IP: " + platform::escaped(config.remote_ip));
  platform::out_line("[connect] Remote Port: " + platform::escaped(config.remote_port));
  platform::out_line("[connect] Username: " + platform::escaped(config.username));
  auto session = open_session(config, command_deadline(sessions));
  if (!session) {
    app.emit("ssh-connection-error", payload(nickname, {{"error", json::Value(session.error())}}));
    return err("Failed to connect to robot " + nickname + ": " + session.error());
  }
  {
    std::lock_guard lock(sessions.mutex);
    sessions.connected[nickname] = true;
    app.emit("ssh-connection-success",
             payload(nickname, {{"message", json::Value("Successfully connected to robot")}}));
    platform::out_line("Connected to robot: " + platform::escaped(nickname));
  }
  return true;
}

bool disconnect(SshSessions& sessions, RobotProcesses& processes, const RemoteConfig& config,
                const std::string& nickname) {
  const RobotProcesses::Turn turn = processes.take_turn(nickname);
  const std::optional<std::uint32_t> group = recorded_group(processes, nickname);
  if (group) {
    platform::out_line("Found running process for robot: " + platform::escaped(nickname) +
                       " (PID: " + std::to_string(*group) + ")");
  } else {
    platform::out_line("No running process found for robot: " + platform::escaped(nickname));
  }
  if (group) {
    const auto deadline = command_deadline(sessions, true);
    auto session = open_session(config, deadline);
    if (!session) {
      platform::out_line("[WARN] Could not create SSH session to send kill signals");
    } else {
      // One line, so that INT, the waits, TERM and KILL keep their order on the robot.
      auto ended = end_host_group(*session, *group, deadline);
      session->disconnect();
      if (ended) {
        forget_group(processes, nickname, *group);
      } else {
        // Kept, so that a later stop can still end it.
        platform::out_line("[WARN] The robot host of " + platform::escaped(nickname) +
                           " may still run: " + ended.error());
      }
    }
  }
  sessions.idle.drop(nickname);
  {
    std::lock_guard lock(sessions.mutex);
    sessions.connected[nickname] = false;
    platform::out_line("Disconnected robot: " + platform::escaped(nickname));
  }
  return true;
}

Expected<bool> is_connected(AppHandle& app, SshSessions& sessions, const RemoteConfig& config,
                            const std::string& nickname) {
  if (!is_session_connected(sessions, nickname)) {
    app.emit("ssh-is-connected-error", payload(nickname, {{"error", json::Value(kNotConnected)}}));
    return false;
  }
  const auto limit = sessions.limits().command;
  const auto deadline = Clock::now() + limit;
  auto probed = connect_and_probe(config, deadline);
  if (probed) {
    platform::out_line("OK(OK(true): SSH is connected");
    app.emit("ssh-is-connected", payload(nickname, {{"message", json::Value("SSH is connected")},
                                                    {"output", json::Value("ok")}}));
    return true;
  }
  if (reached(deadline)) {
    platform::out_line("OK(Err(_)): Connection check timed out");
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const std::string after =
        whole_seconds == limit ? std::to_string(whole_seconds.count()) + " seconds" : duration_text(limit);
    app.emit("ssh-is-connected-error",
             payload(nickname, {{"error", json::Value("Connection check timed out after " + after)}}));
    return err("Connection check timed out");
  }
  platform::out_line("OK(Err(e)): SSH is not connected");
  app.emit("ssh-is-connected-error", payload(nickname, {{"error", json::Value(probed.error())}}));
  return err("Connection check failed: " + probed.error());
}

// ---- Robot host -----------------------------------------------------------------------

Expected<bool> start_robot(AppHandle& app, SshSessions& sessions,
                           const std::shared_ptr<RobotProcesses>& processes, const RemoteConfig& config,
                           const std::string& nickname) {
  log_request("Start", config, nickname);
  if (!is_session_connected(sessions, nickname)) return err(std::string(kNotConnected));

  // Held until the background step has stored the new host's id (or failed to).
  RobotProcesses::Turn turn = processes->take_turn(nickname);
  const auto deadline = command_deadline(sessions, true);
  {
    auto first = open_session(config, deadline);
    if (!first) return std::move(first).take_error();
    const auto checking = Clock::now();
    auto check = execute_command_first_line(*first, running_check_line(), deadline);
    // Without an answer nobody knows whether a host runs, and a second one must not start.
    if (!check) return err(std::string(kCheckFailed) + check.error());
    if (!check->has_value()) {
      if (!reached(deadline)) return err(std::string(kCheckFailed) + "the check gave no answer");
      return err(std::string(kCheckFailed) + "the check timed out after " +
                 duration_text(std::chrono::ceil<std::chrono::milliseconds>(deadline - checking)));
    }
    const bool running = equals_ascii_case_insensitive(utf8::trim_white_space(**check), "running");
    if (running) {
      platform::out_line("Robot process is already running, stopping it first...");
      // Every robot host on the robot, the one recorded here or not, ends before the new one.
      auto ended = run_for_answer(*first, end_every_host_line(), deadline);
      if (!ended) return err(std::string(kRunningNotEnded) + ended.error());
      if (*ended == "left")
        return err(std::string(kRunningNotEnded) + "a robot host did not end after INT, TERM and KILL");
      if (*ended != "stopped" && *ended != "none")
        return err(std::string(kRunningNotEnded) + "unexpected answer from the robot: " + *ended);
      std::lock_guard lock(processes->mutex);
      processes->pids.erase(nickname);
    } else {
      platform::out_line("No existing robot process found, proceeding with start...");
    }
    first->disconnect();
  }

  const std::string command_line = start_command_line(to_forward_slash_path(kRemoteRuntimeDir));
  auto second = open_session(config, deadline);
  if (!second) return std::move(second).take_error();
  auto session = std::make_shared<Session>(std::move(second).value());
  app.runtime().spawn_blocking(
      [&app, session, command_line, nickname, processes, deadline, turn = std::move(turn)]() mutable {
        background_command_task(app, *session, command_line, nickname, *processes, deadline);
        turn.reset();
      });
  return true;
}

std::optional<std::uint32_t> read_background_output(Channel& channel, const std::string& nickname,
                                                    RobotProcesses& processes) {
  std::string output;
  std::optional<std::uint32_t> stored;
  static_cast<void>(channel.read([&](std::string_view bytes, bool extended) {
    const std::string text = utf8::lossy(bytes);
    std::string_view shown = text;
    if (!shown.empty() && shown.back() == '\n') shown.remove_suffix(1);
    platform::out_line(shown);
    output.append(text);
    if (extended) return false;
    const auto end = output.find('\n');
    if (end == std::string::npos) return false;
    std::string_view line = std::string_view(output).substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto pid = parse_process_id(utf8::trim_white_space(line));
    if (!pid) return false;
    platform::out_line("PID captured: " + std::to_string(*pid));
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
  const auto deadline = command_deadline(sessions);

  // A session kept from an earlier check saves the login; one that fails is dropped and the
  // check runs once more on a new session, within the same deadline: a kept session that ran
  // into it (a robot gone silent) leaves no time for a login, and its failure is the answer.
  std::optional<Session> session = sessions.idle.take(nickname, config);
  Expected<std::optional<std::string>> check = std::optional<std::string>{};
  if (session) {
    check = execute_command_first_line(*session, status_check_line(), deadline);
    if (!check) session.reset();
  }
  if (!session && (check || !reached(deadline))) {
    auto opened = open_session(config, deadline);
    if (!opened) {
      app.emit("robot-is-started-error",
               payload(nickname, {{"error", json::Value(std::string(kSessionFailed) + opened.error())}}));
      return false;
    }
    session = std::move(opened).value();
    check = execute_command_first_line(*session, status_check_line(), deadline);
  }
  if (check && session) sessions.idle.give_back(nickname, config, std::move(*session));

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
  const RobotProcesses::Turn turn = processes.take_turn(nickname);
  const std::optional<std::uint32_t> group = recorded_group(processes, nickname);
  if (!group) {
    platform::out_line("No process found for robot: " + platform::escaped(nickname));
    app.emit("robot-stop-success",
             payload(nickname, {{"message", json::Value("Robot was already stopped")}}));
    return true;
  }
  // The id stays recorded until the host is known to be gone: a stop that fails leaves it for
  // the next stop or the disconnect.
  const auto deadline = command_deadline(sessions, true);
  auto session = open_session(config, deadline);
  if (!session) {
    std::string text = std::string(kSessionFailed) + session.error();
    app.emit("robot-stop-error", payload(nickname, {{"error", json::Value(text)}}));
    return err(std::move(text));
  }
  auto ended = end_host_group(*session, *group, deadline);
  session->disconnect();
  if (!ended) {
    app.emit("robot-stop-error",
             payload(nickname, {{"error", json::Value(std::string(kStopFailed) + ended.error())}}));
    return err("Failed to stop robot: " + ended.error());
  }
  forget_group(processes, nickname, *group);
  app.emit("robot-stop-success",
           payload(nickname, {{"message", json::Value(ended->already ? "Robot was already stopped"
                                                                     : "Robot stopped successfully")}}));
  return true;
}

}  // namespace quorin::ssh_service
