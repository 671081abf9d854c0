#pragma once
// The desktop's one way of running command lines on a robot's computer over SSH (libssh).
//
// A session is opened to remote_ip:remote_port, its host key checked against the program's own
// known-hosts file (OpenSSH format, in the application data folder, never ~/.ssh: a host and
// port seen for the first time is recorded, a different key is refused), the password sent,
// and a test channel opened: only a channel that opens proves the login. Every command line runs
// on its own channel and is waited for (the server's answer to the exec request and the exit
// status) before it counts as done.
//
// A command of the robot link has one deadline for all of its work on the robot, passed down to
// every step here: the login, each channel, each request and each read ends at that moment at
// the latest, so a silent or frozen server cannot hang a caller, and the limits of successive
// steps never add up. A step that runs into the deadline fails with a text that names the step
// and how long it waited.

#include <libssh/libssh.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/models/robot_connection.hpp"
#include "core/result.hpp"

namespace quorin::ssh_service {

using Clock = std::chrono::steady_clock;
class Channel;

// The time a command of the robot link has for its whole work on the robot.
inline constexpr std::chrono::milliseconds kCommandLimit{10'000};
// The file of known host keys in the application data folder.
inline constexpr std::string_view kKnownHostsFile = "known_hosts";

// One authenticated session. Dropping it ends the connection without a disconnect message.
class Session {
 public:
  Session() = default;
  // Takes over a libssh session, and with it the socket it was given.
  explicit Session(ssh_session session) noexcept : session_(session) {}
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Ends the connection at once; the socket is closed when the session is dropped.
  void disconnect();
  // False once the connection has ended or failed.
  [[nodiscard]] bool alive() const;
  [[nodiscard]] ssh_session get() const { return session_.get(); }
  // The channel of the session's kept shell (ask_kept_shell), empty until one is started.
  [[nodiscard]] std::unique_ptr<Channel>& kept_shell() { return kept_shell_; }

 private:
  struct Free {
    void operator()(ssh_session session) const noexcept { ssh_free(session); }
  };
  // libssh closes the socket it was given; nothing else here may, or a descriptor another thread
  // opened under the same number would be closed in its place.
  std::unique_ptr<ssh_session_struct, Free> session_;
  // Declared after the session, so that it is freed first.
  std::unique_ptr<Channel> kept_shell_;
};

// One session channel, used for one command line.
class Channel {
 public:
  // How a read ended.
  enum class ReadEnd { Stopped, Ended, TimedOut };

  // Opens a channel on the session; it and every later step on it end at the deadline at the
  // latest. "Failed to create channel: " + cause.
  [[nodiscard]] static Expected<Channel> open(Session& session, Clock::time_point deadline);
  // The exec request, waiting for the server's answer: "Failed to execute command: " + cause.
  [[nodiscard]] Status exec(std::string_view command_line);
  // Hands every piece of output to on_output in arrival order (extended data with extended
  // true) until it answers true, the channel ends, or the deadline passes.
  ReadEnd read(const std::function<bool(std::string_view, bool extended)>& on_output);
  // Reads (and drops) output until the command's exit status or the channel's end: the
  // status, or none when the channel ended without one or the deadline passed first.
  [[nodiscard]] std::optional<int> wait_exit_status();
  // Sends the bytes, by the deadline: "Failed to write to the channel: " + cause.
  [[nodiscard]] Status write(std::string_view bytes);
  // Sends end-of-file; a failure is not reported.
  void send_eof();
  // False once the other side has sent its end-of-file or closed the channel.
  [[nodiscard]] bool open_for_reading() const;
  // A channel kept between commands takes each command's deadline.
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  // "Failed to close channel: " + cause.
  [[nodiscard]] Status close();

  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&&) noexcept = default;
  ~Channel();

 private:
  struct State;
  Channel(ssh_session session, ssh_channel channel, Clock::time_point deadline);
  ssh_session session_ = nullptr;
  Clock::time_point deadline_;
  std::unique_ptr<State> state_;
};

// Authenticated sessions kept between calls for one robot and login, so that frequent status
// checks do not pay a whole login each time. Each session is lent to one caller at a time; one
// left idle for the idle limit is ended then, by a thread of the pool's own, whether or not
// anybody calls the pool again.
class SessionPool {
 public:
  static constexpr std::chrono::milliseconds kIdleLimit{60'000};

  explicit SessionPool(std::chrono::milliseconds idle_limit = kIdleLimit);
  // Ends every idle session.
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // Sessions given back from now on stay for this long; those idle already are measured by it too.
  void set_idle_limit(std::chrono::milliseconds idle_limit);

  // An idle session opened with exactly this login for this robot, if one is still connected.
  [[nodiscard]] std::optional<Session> take(std::string_view nickname, const RemoteConfig& login);
  // Keeps the session for the next caller with the same robot and login.
  void give_back(std::string_view nickname, const RemoteConfig& login, Session session);
  // Ends every idle session of the robot.
  void drop(std::string_view nickname);

 private:
  struct Idle {
    std::string nickname;
    std::string remote_ip;
    std::string remote_port;
    std::string username;
    std::string password;
    Session session;
    Clock::time_point since;
  };
  // Takes the expired sessions out, to be ended outside the lock.
  [[nodiscard]] std::vector<Idle> expired_locked(Clock::time_point now);
  // The thread that ends idle sessions once their time is up.
  void end_expired();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Idle> idle_;
  std::chrono::milliseconds idle_limit_;
  bool stopping_ = false;
  std::thread ender_;  // started with the first session kept
};

// The known-hosts file: the application data folder's kKnownHostsFile.
[[nodiscard]] Expected<std::filesystem::path> known_hosts_path();

// The port text as a port: decimal digits for a number from 0 to 65535.
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text);

// Opens and authenticates a session, all of it by the deadline. Prints the attempt line (never
// the password), "[SSH] Connection established" after the key exchange and "[SSH]
// Authentication successful". Errors: "Failed to connect: " + cause (resolution, port, TCP, key
// exchange, host key, any step that reaches the deadline), "Authentication failed: " + cause,
// "Authentication failed: Failed to create channel: " + cause (a refused login).
[[nodiscard]] Expected<Session> create_session(std::string_view remote_ip, std::string_view remote_port,
                                               std::string_view username, std::string_view password,
                                               Clock::time_point deadline);

// Runs one command line and waits until it has ended, by the deadline; its output is dropped.
// Errors: "Failed to create channel: ", "Failed to execute command: " (refused, no exit status
// in time, a status other than 0), "Failed to close channel: ", each + cause.
[[nodiscard]] Status execute_command(Session& session, std::string_view command_line,
                                     Clock::time_point deadline);

// The answer on the first complete line of the output that begins with the mark and a blank:
// the rest of that line, without a carriage return at its end, trimmed of Unicode white space;
// none while no such line has come. Lines before it (what a login profile prints) are passed by.
[[nodiscard]] std::optional<std::string> marked_output_line(std::string_view output, std::string_view mark);

// Runs one command line and answers what its marked line says (marked_output_line, over
// standard output alone), or none when the channel ends or the deadline passes first. Errors as
// execute_command; an answer found is dropped when the close fails.
[[nodiscard]] Expected<std::optional<std::string>> execute_command_marked_line(Session& session,
                                                                               std::string_view command_line,
                                                                               std::string_view mark,
                                                                               Clock::time_point deadline);

// Asks the session's kept shell, which runs shell_line, one question: writes the mark on a line
// of its own and answers what its marked line says (marked_output_line), one round trip on a
// channel that stays open. The shell is started on the first question and again after it has
// gone. An error when the shell could not be started or asked, or has ended without an answer;
// none when the deadline passed first. The shell is dropped after each failure, so that the
// caller's next step may run the question on a channel of its own.
[[nodiscard]] Expected<std::optional<std::string>> ask_kept_shell(Session& session,
                                                                  std::string_view shell_line,
                                                                  std::string_view mark,
                                                                  Clock::time_point deadline);

// True once the deadline has come, or so nearly that a step failing now ran into it (libssh
// counts its limits in whole milliseconds).
[[nodiscard]] bool reached(Clock::time_point deadline);

// How a step's time shows in its time-out text: "10 s", "1.5 s", "250 ms".
[[nodiscard]] std::string duration_text(std::chrono::milliseconds time);

// Opens a session, runs "echo ok" on it and ends it with a disconnect message: true when the
// login worked and the server answered the exec request (whatever the command did), or the
// error text of the failing step. Nothing runs past the deadline.
[[nodiscard]] Expected<bool> connect_and_probe(const RemoteConfig& config, Clock::time_point deadline);

}  // namespace quorin::ssh_service
