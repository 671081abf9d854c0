#pragma once
// A real OpenSSH server on 127.0.0.1 standing in for a robot's computer.
//
// sshd runs in namespaces of its own (unshare): a mount namespace in which /etc/passwd,
// /etc/shadow and /home are the server's own files, so that the robot's user "kestrova" with
// its password and its home /home/kestrova exist only for this server, and a PID namespace
// with its own /proc, so that the robot's pgrep sees only the robot's processes and every
// process of the robot ends with the server. The home holds the robot's runtime checkout with a
// stand-in robot host module and a stand-in `uv` on the login shell's PATH.
//
//   quorin::test::SshdServer robot;
//   RemoteConfig config = robot.config();  // 127.0.0.1, robot.port(), kestrova, the password
//
// The host module is a real Python program with a child of its own (its worker); it notes its
// start and the signals it takes in host_events(), set_host_mode() chooses how it and its worker
// take INT and TERM, and set_host_shape() how one of them tries to leave its run.
//
// The robot is one computer with a machine id of its own (/etc/machine-id in the namespace),
// /proc mounted hidepid=2 (a login sees only its own processes) unless the server is made with
// Proc::Visible (every login sees every process, as on most robots), and a second login,
// kOperator, with the same password and the same robot host on its PATH. Its /tmp is this
// machine's; the robot's records there (named after its machine id) go with the server.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/models/robot_connection.hpp"

namespace quorin::test {

class SshdServer {
 public:
  static constexpr std::string_view kUser = "kestrova";
  static constexpr std::string_view kPassword = "robot-pass-1";
  static constexpr std::string_view kRuntimeDir = "Desktop/Projects/kestrova-desktop/lerobot-quorin";
  static constexpr std::string_view kOperator = "operator";
  // Whether the robot's logins find python3 on their PATH (the stand-in package tool runs it by
  // its full path either way, as uv runs the runtime's own interpreter).
  enum class Python { OnPath, Missing };
  // Whether a login sees the processes of the other login in /proc.
  enum class Proc { HidePid, Visible };

  // How the stand-in host and its child take signals: Python's own handling (INT raises
  // KeyboardInterrupt, TERM ends it), INT noted and ignored (TERM noted, and it ends), or both
  // noted and ignored (only KILL ends it).
  enum class HostMode { DefaultHandling, IgnoresInt, IgnoresIntAndTerm };
  // Where the stand-in host and its worker (its child) run: as started; the host calls setsid
  // itself; the worker calls setsid; the worker starts with an empty environment and calls
  // setsid; the worker double-forks into a daemon of its own session (the daemon is what runs).
  // Beyond those: the worker double-forks, calls setsid and runs on with an empty environment
  // (env -i); host and worker make themselves non-dumpable; the worker is a driver with a file
  // capability (cap_sys_nice) started by `setsid -f`; the host's main thread exits while a worker
  // thread runs on; the host makes itself a child subreaper and its worker an orphan of its own;
  // the host SIGKILLs its supervisor; it does and then answers "stopped" under the supervisor's
  // socket name; the worker runs in a user and PID namespace of its own (unshare -Urpf); the host
  // SIGKILLs its supervisor and the package tool, leaves a driver of its own session with an empty
  // environment ("PID driver hid") and exits; the host SIGSTOPs its supervisor ("froze
  // supervisor"); the worker is a window of the login's tmux server (at ~/tmux.sock, which the
  // test starts before the run); the host SIGKILLs its supervisor and the package tool, removes
  // the run's records in /tmp (its mark and the record in the login's folder: "removed
  // records"), ends its worker, leaves a driver of its own session with an empty environment
  // ("PID driver hid") and exits; the host SIGKILLs its supervisor, removes the run's records and
  // answers "stopped" under the supervisor's socket name ("forged supervisor").
  enum class HostShape {
    Plain,
    HostSetsid,
    WorkerSetsid,
    WorkerWithoutEnvironment,
    WorkerDaemon,
    DaemonWithoutEnvironment,
    NonDumpable,
    CapabilityDriver,
    LeaderExits,
    OwnSubreaper,
    KillsSupervisor,
    ForgesSupervisor,
    OwnNamespaces,
    KillsSupervisorAndHides,
    FreezesSupervisor,
    TmuxDriver,
    KillsSupervisorRemovesRecordsAndHides,
    ForgesSupervisorRemovesRecords,
  };
  // Gates of the robot's stand-in tools, opened by release(): while one is held, the tool notes
  // that it waits (held()) and waits. StartOutput holds the output of the supervisor's launch
  // (the host has started, and its id has not reached the desktop) until it opens.
  enum class Gate { StartOutput };

  // Starts the server; aborts the test process when it cannot.
  explicit SshdServer(Python python = Python::OnPath, Proc proc = Proc::HidePid);
  // Stops the server and with it every process of the robot.
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string port_text() const { return std::to_string(port_); }
  // A second port the same server listens on: one computer, reached by two ports.
  [[nodiscard]] std::uint16_t second_port() const { return second_port_; }
  // The robot's connection settings: 127.0.0.1, the port, the user and its password.
  [[nodiscard]] RemoteConfig config() const {
    return RemoteConfig{"127.0.0.1",    port_text(),    std::string(kUser), std::string(kPassword),
                        "/dev/ttyACM0", "/dev/ttyACM1", "keyboard",         30};
  }
  // The same for the second login.
  [[nodiscard]] RemoteConfig operator_config() const {
    RemoteConfig login = config();
    login.username = std::string(kOperator);
    return login;
  }
  // The robot's machine id, which names the supervisor's socket.
  [[nodiscard]] std::string machine_id() const { return machine_id_; }
  // A greeting that the logins' .profile and .bashrc print, as many robots' do.
  void set_profile_greeting(std::string_view text) const;
  // The robot user's home as this machine sees it.
  [[nodiscard]] std::filesystem::path home() const { return root_ / "home" / std::string(kUser); }
  // The server's host key, "ssh-ed25519 AAAA...".
  [[nodiscard]] std::string host_public_key() const;
  // A fresh key of the same type that is not the server's.
  [[nodiscard]] std::string other_public_key() const;
  // "SHA256:..." of the server's host key.
  [[nodiscard]] std::string host_key_fingerprint() const;

  void set_host_mode(HostMode mode) const;
  void set_host_shape(HostShape shape) const;
  void hold(Gate gate) const;
  void release(Gate gate) const;
  // Waits until a tool waits at the gate; false on time-out.
  [[nodiscard]] bool wait_held(Gate gate, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The host module's notes, one a line: "PID started PGID int=default" (or int=ignored: how
  // it found SIGINT), "PID got INT", "PID got INT as KeyboardInterrupt", "PID got TERM".
  [[nodiscard]] std::vector<std::string> host_events() const;
  // Waits until a note holding `text` has been made; false on time-out.
  [[nodiscard]] bool wait_for_host_event(std::string_view text,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Waits until at least `count` notes hold `text`; false on time-out.
  [[nodiscard]] bool wait_for_host_events(std::string_view text, std::size_t count,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The notes that hold `text`.
  [[nodiscard]] std::size_t count_host_events(std::string_view text) const;
  // The robot host processes (uv stand-in and interpreter) and the hosts' children alive now,
  // as this machine's pids: what `ps` in the server's namespace shows of them.
  [[nodiscard]] std::vector<pid_t> host_processes() const;
  // Every process of the robot's two logins that is not the server's own, as this machine's pids:
  // what would be left of a run, whatever it calls itself (a leader thread that exited, too).
  [[nodiscard]] std::vector<pid_t> login_processes() const;
  // The server's processes of the logged-in sessions ("sshd: kestrova..."), as this machine's pids.
  [[nodiscard]] std::vector<pid_t> session_processes() const;
  // Stops (SIGSTOP) and continues every process of the server, as a robot whose network went
  // silent and came back.
  void freeze() const;
  void thaw() const;
  // The same for the server's processes of the logged-in sessions alone: the robot's programs
  // run on, but nothing they print reaches the desktop.
  void freeze_sessions() const;
  void thaw_sessions() const;
  // Waits until none of the given processes is alive; false on time-out.
  [[nodiscard]] static bool wait_for_exit(const std::vector<pid_t>& pids,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The uid of each login on the robot.
  [[nodiscard]] uid_t uid() const { return uid_; }
  [[nodiscard]] uid_t operator_uid() const { return uid_ + 1; }
  // sshd's log so far.
  [[nodiscard]] std::string log() const;

 private:
  // The PID namespace of the server, as /proc/PID/ns/pid names it.
  [[nodiscard]] std::filesystem::path pid_namespace() const;
  // sshd, the first process of that namespace, as this machine's pid.
  [[nodiscard]] pid_t sshd_pid() const;
  // Every process of the server's namespace, as this machine's pids, with its argument vector.
  [[nodiscard]] std::vector<std::pair<pid_t, std::vector<std::string>>> processes() const;
  void write_files();
  void start();
  void stop();

  std::filesystem::path root_;
  uid_t uid_ = 0;
  Python python_ = Python::OnPath;
  Proc proc_ = Proc::HidePid;
  std::string machine_id_;
  std::uint16_t port_ = 0;
  std::uint16_t second_port_ = 0;
  pid_t unshare_pid_ = -1;
  int log_fd_ = -1;
  std::thread log_reader_;
  mutable std::mutex log_mutex_;
  std::condition_variable log_changed_;
  std::string log_;
};

}  // namespace quorin::test
