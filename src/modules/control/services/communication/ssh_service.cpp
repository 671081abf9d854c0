#include "modules/control/services/communication/ssh_service.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/handle/events.hpp"
#include "core/platform/console.hpp"
#include "core/types/utf8.hpp"
#include "services/log_files/rotating_log.hpp"

namespace quorin::ssh_service {

namespace {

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

void log_request(std::string_view what, const RemoteConfig& config, std::string_view nickname) {
  std::string line(what);
  line.append(" robot requested: nickname=")
      .append(platform::escaped(nickname))
      .append(", remote_ip=")
      .append(platform::escaped(config.remote_ip))
      .append(", remote_port=")
      .append(platform::escaped(config.remote_port));
  static_cast<void>(log::append_app_log(log::kRobotActionsLog, kLogPrefix, line));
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

// Waits for the robot computer's turn within the command's deadline; the error says how long
// it waited for another command on that robot.
Expected<RobotProcesses::Turn> take_turn(RobotProcesses& processes, const RemoteConfig& config,
                                         Clock::time_point deadline) {
  const auto started = Clock::now();
  RobotProcesses::Turn turn = processes.take_turn(robot_computer(config), deadline);
  if (turn) return turn;
  return err(
      "waiting for another command on that robot timed out after " +
      duration_text(std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline, started) - started)));
}

std::optional<RobotRun> recorded_run(RobotProcesses& processes, std::string_view nickname) {
  std::lock_guard lock(processes.mutex);
  auto it = processes.runs.find(nickname);
  if (it == processes.runs.end()) return std::nullopt;
  return it->second;
}

// True when a run on the robot computer is on record: its host may still run.
bool run_recorded_on(RobotProcesses& processes, const RemoteConfig& config) {
  const std::string computer = robot_computer(config);
  std::lock_guard lock(processes.mutex);
  return std::any_of(processes.runs.begin(), processes.runs.end(),
                     [&](const auto& entry) { return robot_computer(entry.second.login) == computer; });
}

// Forgets every run on the robot computer: its robot hosts have all ended.
void forget_runs_on(RobotProcesses& processes, const RemoteConfig& config) {
  const std::string computer = robot_computer(config);
  std::lock_guard lock(processes.mutex);
  std::erase_if(processes.runs,
                [&](const auto& entry) { return robot_computer(entry.second.login) == computer; });
}

// Forgets the nickname's run when it is still the one of this token.
void forget_run(RobotProcesses& processes, std::string_view nickname, std::string_view token) {
  std::lock_guard lock(processes.mutex);
  if (auto it = processes.runs.find(nickname); it != processes.runs.end() && it->second.token == token)
    processes.runs.erase(it);
}

// What the program says of a run it started whose end it did not see whole: its supervisor and
// its records on the robot went (killed and removed), so nothing there can say that every
// process of it ended.
constexpr std::string_view kUnseenEnd =
    "the robot host's run that this program started on the robot is gone without its supervisor's word "
    "that every process of it ended (its supervisor was killed, and its records on the robot removed); "
    "processes it started may still run";

// What is said while the program cannot read which runs it started.
std::string doubt_text(const ssh_service::RunWatch& watch) {
  return "this program cannot say whether it started a robot host on the robot that may still run: " +
         watch.doubt + "; once no robot host of it runs on its robots, remove that file";
}

// The status's text for the computer's watched run whose end was not seen.
std::string unseen_end_status(const ssh_service::RunWatch& watch) {
  if (!watch.doubt.empty()) return doubt_text(watch);
  std::string text(kUnseenEnd);
  return text.append(watch.looked
                         ? "; a stop has looked for them and ended what it found, but what hid from it "
                           "may still run until a robot host's run ends whole"
                         : " (a stop looks for them and ends what it finds)");
}

// True when nothing is left of the computer's watched run, by what the robot says beside
// "stopped" or "none": it gave the run's end key (its supervisor saw every process of it end),
// or it has started again since the run began. The watch then goes. True as well where no run
// is watched.
bool whole_end_seen(RobotProcesses& processes, const std::string& computer, const EndMarks& marks) {
  const auto watch = processes.watches.find(computer);
  if (!watch) return true;
  const bool ended = (!marks.end_key.empty() && marks.end_key == watch->end_key) ||
                     (!marks.boot.empty() && !watch->boot.empty() && marks.boot != watch->boot);
  if (ended) processes.watches.erase(computer);
  return ended;
}

// A stop has looked for what the computer's watched run left.
void mark_looked(RobotProcesses& processes, const std::string& computer) {
  if (auto watch = processes.watches.find(computer); watch && !watch->looked) {
    watch->looked = true;
    processes.watches.set(computer, *watch);
  }
}

// Runs a line that ends robot hosts and answers what it printed when done.
Expected<std::string> run_for_answer(Session& session, const RobotCommand& command,
                                     Clock::time_point deadline) {
  const auto started = Clock::now();
  auto answer = execute_command_marked_line(session, command.line, command.mark, deadline);
  if (!answer) return std::move(answer).take_error();
  if (answer->has_value()) return std::move(**answer);
  if (reached(deadline)) {
    return err("Failed to execute command: waiting for the robot hosts' end timed out after " +
               duration_text(std::chrono::ceil<std::chrono::milliseconds>(deadline - started)));
  }
  return err("Failed to execute command: the command ended without an answer");
}

// Ends every robot host of the login on the robot: how it went, or the error text, which names
// what is left when something is.
// Where this program started a run whose whole end it has not seen, the robot looks for what
// that run left even where its records are gone, and no answer but one with the run's end key
// says that it ended: the stop has looked, and says that the state is unknown.
Expected<HostsEnd::Outcome> end_hosts(Session& session, RobotProcesses& processes, const RemoteConfig& config,
                                      Clock::time_point deadline) {
  const std::string computer = robot_computer(config);
  const bool watched = processes.watches.find(computer).has_value();
  auto answer =
      run_for_answer(session, end_hosts_command(to_forward_slash_path(kRemoteRuntimeDir), watched), deadline);
  if (!answer) return std::move(answer).take_error();
  auto end = parse_hosts_end(*answer);
  if (!end) {
    // A supervisor that was gone, or that ended its run but not what began outside it, has been
    // looked at; the robot itself says that the state is unknown until a run has ended whole.
    if (watched && (answer->starts_with("lost") || answer->starts_with("unseen")))
      mark_looked(processes, computer);
    return std::move(end).take_error();
  }
  if (end->outcome == HostsEnd::Outcome::Left) return err(describe_left(*end, config.username));
  if (whole_end_seen(processes, computer, end->marks)) return end->outcome;
  mark_looked(processes, computer);
  if (auto watch = processes.watches.find(computer); watch && !watch->doubt.empty())
    return err(std::string(kStateUnknown) + doubt_text(*watch));
  return err(std::string(kStateUnknown) + std::string(kUnseenEnd) +
             "; this stop looked for them and found none");
}

// Logs in and ends every robot host of the login; on success their runs are forgotten.
Expected<HostsEnd::Outcome> log_in_and_end_hosts(RobotProcesses& processes, const RemoteConfig& config,
                                                 Clock::time_point deadline) {
  auto session = open_session(config, deadline);
  if (!session) return err(std::string(kSessionFailed) + session.error());
  auto ended = end_hosts(*session, processes, config, deadline);
  session->disconnect();
  if (ended) forget_runs_on(processes, config);
  return ended;
}

// The start's background step on session B: the run recorded, the start line, its process
// group id read by the start's deadline, the events. Every failure reaches the page as
// robot-start-error; one after the start line may have launched a host ends that host first,
// or says that it may still run and keeps it on record.
void background_command_task(AppHandle& app, Session& session, const std::string& nickname,
                             RobotProcesses& processes, const RobotRun& run, Clock::time_point deadline) {
  auto report = [&](const std::string& error) {
    platform::err_line(std::string(kBackgroundFailed) + platform::escaped(error));
    app.emit(events::kRobotStartError, {{"nickname", json::Value(nickname)}, {"error", json::Value(error)}});
  };
  // What may have started is ended, or kept on record for a stop, a disconnect or the exit;
  // ended_on_robot: the robot has ended the host it started itself.
  auto settle = [&](std::string error, bool ended_on_robot = false) {
    Expected<HostsEnd::Outcome> ended = err("no time was left to end it");
    if (session.alive() && !reached(deadline)) {
      ended = end_hosts(session, processes, run.login, deadline);
    }
    if (ended || ended_on_robot) {
      forget_run(processes, nickname, run.token);
      if (ended_on_robot || *ended == HostsEnd::Outcome::Stopped)
        error.append("; the robot host it started was ended");
    } else {
      error.append("; the robot host may still run, and a stop or disconnect ends it: ")
          .append(ended.error());
    }
    report(error);
  };

  auto channel = Channel::open(session, deadline);
  if (!channel) return report(std::string(kStartFailed) + ": " + channel.error());
  {
    std::lock_guard lock(processes.mutex);
    processes.runs[nickname] = run;
  }
  // The robot waits for the host's session for half of what is left of the command's own time:
  // the other half is for its shell to start the line and for the answer, and the time for
  // ending hosts stays for ending what may have started.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - kHostEndTime - Clock::now());
  const RobotCommand command = start_command(to_forward_slash_path(kRemoteRuntimeDir), run.token, left / 2);
  if (auto sent = channel->exec(command.line); !sent) {
    return settle(std::string(kStartFailed) + ": " + sent.error());
  }
  platform::out_line("Command started successfully: " + std::string(kStartedMessage));

  const auto reading = Clock::now();
  const StartOutput output = read_background_output(*channel, command.mark, nickname, processes);
  if (output.group) {
    platform::out_line("PID successfully captured and stored: " + std::to_string(*output.group));
    platform::out_line("The robot host runs under its supervisor on the robot");
    app.emit(events::kRobotStartSuccess, {{"nickname", json::Value(nickname)},
                                          {"message", json::Value(kStartedMessage)},
                                          {"pid", json::Value(static_cast<std::uint64_t>(*output.group))}});
    if (auto closed = channel->close(); !closed) {
      platform::err_line(std::string(kBackgroundFailed) + closed.error());
      return;
    }
    platform::out_line("Command completed successfully: " + std::string(kClosedMessage));
    return;
  }
  const bool timed_out = reached(deadline);
  static_cast<void>(channel->close());
  if (output.answer == "running") {
    // Another start reached the robot first (from another address, or another program).
    forget_run(processes, nickname, run.token);
    return report(std::string(kStartFailed) +
                  ": another robot host started on the robot meanwhile; none was started");
  }
  if (auto failure = output.answer ? supervisor_failure(*output.answer) : std::nullopt) {
    // The supervisor never ran, so nothing of it was started; one that failed part way may have
    // started the host, which is looked for and ended.
    if (!output.answer->starts_with("failed")) {
      forget_run(processes, nickname, run.token);
      return report(std::string(kStartFailed) + ": " + *failure);
    }
    return settle(std::string(kStartFailed) + ": " + *failure);
  }
  std::string error(kCaptureFailed);
  if (timed_out) {
    error.append(": reading the start's output timed out after ")
        .append(duration_text(std::chrono::ceil<std::chrono::milliseconds>(deadline - reading)));
  }
  settle(std::move(error), output.answer == "ended");
}

}  // namespace

// ---- Command lines --------------------------------------------------------------------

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
    app.emit(events::kSshConnectionError,
             {{"nickname", json::Value(nickname)}, {"error", json::Value(session.error())}});
    return err("Failed to connect to robot " + nickname + ": " + session.error());
  }
  {
    std::lock_guard lock(sessions.mutex);
    sessions.connected[nickname] = true;
    app.emit(events::kSshConnectionSuccess, {{"nickname", json::Value(nickname)},
                                             {"message", json::Value("Successfully connected to robot")}});
    platform::out_line("Connected to robot: " + platform::escaped(nickname));
  }
  return true;
}

bool disconnect(SshSessions& sessions, RobotProcesses& processes, const RemoteConfig& config,
                const std::string& nickname) {
  const auto deadline = command_deadline(sessions, true);
  auto turn = take_turn(processes, config, deadline);
  const std::optional<RobotRun> run = recorded_run(processes, nickname);
  if (run) {
    platform::out_line("Found running process for robot: " + platform::escaped(nickname) +
                       " (PID: " + std::to_string(run->group) + ")");
  } else {
    platform::out_line("No running process found for robot: " + platform::escaped(nickname));
  }
  // Every robot host of the login is looked for on the robot, the one recorded here or not.
  if (!turn) {
    platform::out_line("[WARN] The robot hosts of " + platform::escaped(nickname) +
                       " were not looked for: " + turn.error());
  } else if (auto ended = log_in_and_end_hosts(processes, config, deadline); !ended) {
    if (ended.error().starts_with(kSessionFailed)) {
      platform::out_line("[WARN] Could not create SSH session to send kill signals");
    } else {
      // Kept on record, so that a later stop or the program's exit can still end it.
      platform::out_line("[WARN] The robot host of " + platform::escaped(nickname) +
                         " may still run: " + platform::escaped(ended.error()));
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
    app.emit(events::kSshIsConnectedError,
             {{"nickname", json::Value(nickname)}, {"error", json::Value(kNotConnected)}});
    return false;
  }
  const auto limit = sessions.limits().command;
  const auto deadline = Clock::now() + limit;
  auto probed = connect_and_probe(config, deadline);
  if (probed) {
    platform::out_line("OK(OK(true): SSH is connected");
    app.emit(events::kSshIsConnected, {{"nickname", json::Value(nickname)},
                                       {"message", json::Value("SSH is connected")},
                                       {"output", json::Value("ok")}});
    return true;
  }
  if (reached(deadline)) {
    platform::out_line("OK(Err(_)): Connection check timed out");
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const std::string after =
        whole_seconds == limit ? std::to_string(whole_seconds.count()) + " seconds" : duration_text(limit);
    app.emit(events::kSshIsConnectedError,
             {{"nickname", json::Value(nickname)},
              {"error", json::Value("Connection check timed out after " + after)}});
    return err("Connection check timed out");
  }
  platform::out_line("OK(Err(e)): SSH is not connected");
  app.emit(events::kSshIsConnectedError,
           {{"nickname", json::Value(nickname)}, {"error", json::Value(probed.error())}});
  return err("Connection check failed: " + probed.error());
}

// ---- Robot host -----------------------------------------------------------------------

Expected<bool> start_robot(AppHandle& app, SshSessions& sessions,
                           const std::shared_ptr<RobotProcesses>& processes, const RemoteConfig& config,
                           const std::string& nickname) {
  log_request("Start", config, nickname);
  if (!is_session_connected(sessions, nickname)) return err(std::string(kNotConnected));

  const auto deadline = command_deadline(sessions, true);
  // Held until the background step has recorded the new host (or ended it).
  auto turn = take_turn(*processes, config, deadline);
  if (!turn) return err("Failed to start robot: " + turn.error());
  // A disconnect that had the turn first has ended the link: nothing may start after it.
  if (!is_session_connected(sessions, nickname)) return err(std::string(kNotConnected));
  {
    auto first = open_session(config, deadline);
    if (!first) return std::move(first).take_error();
    const auto checking = Clock::now();
    const RobotCommand running = running_check_command();
    auto check = execute_command_marked_line(*first, running.line, running.mark, deadline);
    // Without an answer nobody knows whether a host runs, and a second one must not start.
    if (!check) return err(std::string(kCheckFailed) + check.error());
    if (!check->has_value()) {
      if (!reached(deadline)) return err(std::string(kCheckFailed) + "the check gave no answer");
      return err(std::string(kCheckFailed) + "the check timed out after " +
                 duration_text(std::chrono::ceil<std::chrono::milliseconds>(deadline - checking)));
    }
    // A run this program started whose whole end it has not seen, and for which no stop has
    // looked yet, may still run whatever the robot's records say.
    const auto watch = processes->watches.find(robot_computer(config));
    const auto marks = parse_end_marks(**check, "stopped");
    const bool unseen =
        watch && !watch->looked && !(marks && whole_end_seen(*processes, robot_computer(config), *marks));
    if (unseen || equals_ascii_case_insensitive(**check, "running")) {
      platform::out_line("Robot process is already running, stopping it first...");
      // Every robot host on the robot, the one recorded here or not, ends before the new one.
      auto ended = end_hosts(*first, *processes, config, deadline);
      if (!ended) return err(std::string(kRunningNotEnded) + ended.error());
      forget_runs_on(*processes, config);
    } else {
      platform::out_line("No existing robot process found, proceeding with start...");
    }
    first->disconnect();
  }

  const RobotRun run{new_run_token(), 0, config};
  auto second = open_session(config, deadline);
  if (!second) return std::move(second).take_error();
  auto session = std::make_shared<Session>(std::move(second).value());
  app.runtime().spawn_blocking(
      [&app, session, nickname, processes, run, deadline, turn = std::move(turn).value()]() mutable {
        background_command_task(app, *session, nickname, *processes, run, deadline);
        turn.reset();
      });
  return true;
}

StartOutput read_background_output(Channel& channel, std::string_view mark, const std::string& nickname,
                                   RobotProcesses& processes) {
  std::string output;
  StartOutput read;
  static_cast<void>(channel.read([&](std::string_view bytes, bool extended) {
    // What the robot prints is outside text: it may hold escape codes or a forged line.
    std::string_view shown = bytes;
    if (!shown.empty() && shown.back() == '\n') shown.remove_suffix(1);
    platform::out_line(platform::escaped(shown));
    if (extended) return false;
    output.append(bytes);
    auto answer = marked_output_line(output, mark);
    if (!answer) return false;
    read.answer = *answer;
    const auto start = parse_start_answer(*answer);
    if (!start) return true;
    platform::out_line("PID captured: " + std::to_string(start->group));
    std::lock_guard lock(processes.mutex);
    auto& run = processes.runs[nickname];
    run.group = start->group;
    processes.watches.set(robot_computer(run.login),
                          ssh_service::RunWatch{start->end_key, start->boot, false, {}});
    read.group = start->group;
    return true;
  }));
  return read;
}

Expected<bool> is_robot_started(AppHandle& app, SshSessions& sessions, RobotProcesses& processes,
                                const RemoteConfig& config, const std::string& nickname) {
  auto unknown = [&](const std::string& cause) -> Expected<bool> {
    std::string error = std::string(kStateUnknown) + cause;
    app.emit(events::kRobotIsStartedError, {{"nickname", json::Value(nickname)},
                                            {"error", json::Value(error)},
                                            {"output", json::Value("unknown")}});
    return err(std::move(error));
  };
  if (!is_session_connected(sessions, nickname)) {
    // A disconnect that could not end the robot's host keeps its run on record.
    if (run_recorded_on(processes, config) || processes.watches.find(robot_computer(config)))
      return unknown("the robot is not connected, and a robot host started on it may still run");
    return false;
  }
  const auto deadline = command_deadline(sessions);

  // A session kept from an earlier check saves the login, and its kept shell the channel: the
  // check is one line there and its answer. When that shell is gone, the check runs on a channel
  // of its own; a session that fails that too is dropped and the check runs once more on a new
  // session, within the same deadline: a kept session that ran into it (a robot gone silent)
  // leaves no time for a login, and its failure is the answer.
  std::optional<Session> session = sessions.idle.take(nickname, config);
  Expected<std::optional<std::string>> check = std::optional<std::string>{};
  const RobotCommand status = status_check_command();
  if (session) {
    check = ask_kept_shell(*session, status_shell_line(), status.mark, deadline);
    if ((!check || !check->has_value()) && !reached(deadline))
      check = execute_command_marked_line(*session, status.line, status.mark, deadline);
    if (!check) session.reset();
  }
  if (!session && (check || !reached(deadline))) {
    auto opened = open_session(config, deadline);
    if (!opened) return unknown(std::string(kSessionFailed) + opened.error());
    session = std::move(opened).value();
    check = execute_command_marked_line(*session, status.line, status.mark, deadline);
  }
  if (check && session) sessions.idle.give_back(nickname, config, std::move(*session));

  if (!check) return unknown(check.error());
  if (!check->has_value()) {
    return unknown(reached(deadline) ? "the robot gave no answer in time"
                                     : "the robot's answer did not come");
  }
  if (**check == "started") {
    app.emit(events::kRobotIsStartedSuccess, {{"nickname", json::Value(nickname)},
                                              {"message", json::Value("Robot is started")},
                                              {"output", json::Value("started")}});
    return true;
  }
  if (auto lost = lost_run_text(**check)) return unknown(*lost);
  if (auto failure = supervisor_failure(**check)) return unknown(*failure);
  const auto marks = parse_end_marks(**check, "stopped");
  if (!marks) return unknown("unexpected answer from the robot: " + platform::escaped(**check));
  const std::string computer = robot_computer(config);
  if (!whole_end_seen(processes, computer, *marks))
    return unknown(unseen_end_status(processes.watches.find(computer).value_or(ssh_service::RunWatch{})));
  app.emit(events::kRobotIsStartedError, {{"nickname", json::Value(nickname)},
                                          {"error", json::Value("Robot is not started")},
                                          {"output", json::Value("stopped")}});
  return false;
}

Expected<bool> stop_robot(AppHandle& app, SshSessions& sessions, RobotProcesses& processes,
                          const RemoteConfig& config, const std::string& nickname) {
  log_request("Stop", config, nickname);
  if (!is_session_connected(sessions, nickname)) return err(std::string(kNotConnected));
  auto fail = [&](const std::string& error, const std::string& event_error) -> Expected<bool> {
    app.emit(events::kRobotStopError,
             {{"nickname", json::Value(nickname)}, {"error", json::Value(event_error)}});
    return err(error);
  };
  const auto deadline = command_deadline(sessions, true);
  auto turn = take_turn(processes, config, deadline);
  if (!turn) return fail("Failed to stop robot: " + turn.error(), std::string(kStopFailed) + turn.error());
  if (!is_session_connected(sessions, nickname)) return err(std::string(kNotConnected));
  if (!recorded_run(processes, nickname))
    platform::out_line("No process found for robot: " + platform::escaped(nickname));

  // Every robot host of the login is looked for on the robot, the one recorded here or not; a
  // run stays on record until none of its processes is left.
  auto session = open_session(config, deadline);
  if (!session) {
    std::string text = std::string(kSessionFailed) + session.error();
    return fail(text, text);
  }
  auto ended = end_hosts(*session, processes, config, deadline);
  session->disconnect();
  if (!ended) return fail("Failed to stop robot: " + ended.error(), std::string(kStopFailed) + ended.error());
  forget_runs_on(processes, config);
  app.emit(events::kRobotStopSuccess,
           {{"nickname", json::Value(nickname)},
            {"message", json::Value(*ended == HostsEnd::Outcome::None ? "Robot was already stopped"
                                                                      : "Robot stopped successfully")}});
  return true;
}

void end_recorded_hosts(SshSessions& sessions, RobotProcesses& processes) {
  std::vector<std::pair<std::string, RobotRun>> runs;
  {
    std::lock_guard lock(processes.mutex);
    runs.assign(processes.runs.begin(), processes.runs.end());
  }
  for (const auto& [nickname, run] : runs) {
    // A run an earlier one of these ended went with its computer's others.
    if (!recorded_run(processes, nickname)) continue;
    const auto deadline = command_deadline(sessions, true);
    auto turn = take_turn(processes, run.login, deadline);
    auto ended = turn ? log_in_and_end_hosts(processes, run.login, deadline)
                      : Expected<HostsEnd::Outcome>(std::move(turn).take_error());
    if (!ended) {
      platform::err_line("[WARN] The robot host of " + platform::escaped(nickname) +
                         " may still run: " + platform::escaped(ended.error()));
    }
  }
}

}  // namespace quorin::ssh_service
