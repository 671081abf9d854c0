// One is_robot_started round trip through our SSH service on its kept session (its kept shell), beside
// OpenSSH's ssh client running the same status line over an open master connection, both
// against the tests' real sshd on loopback. Prints each median and "ratio: X" (ours ÷ ssh).

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "modules/control/services/communication/link_test_app.hpp"
#include "modules/control/services/communication/ssh_service.hpp"
#include "services/process/child.hpp"
#include "services/process/child_output.hpp"
#include "support/sshd_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 50;
constexpr int kWarmUp = 5;
constexpr double kTarget = 0.5;

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

std::filesystem::path make_temp_dir(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / name).string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Runs argv with stdin from /dev/null and stdout read into `out`; the exit status, -1 on failure.
int run(const std::vector<std::string>& args, std::string& out) {
  quorin::process::ChildCommand command;
  command.program = args.at(0);
  command.args.assign(args.begin() + 1, args.end());
  command.stderr_mode = quorin::process::Stdio::Inherit;
  out.clear();
  auto child = quorin::process::Child::spawn(command);
  if (!child.ok()) return -1;
  out = quorin::process::collect_output((*child)->take_stdout(), {}).out;
  return (*child)->wait().code.value_or(-1);
}

// The logins sshd has accepted so far.
std::size_t logins(const quorin::test::SshdServer& robot) {
  const std::string log = robot.log();
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find("Accepted password", at)) != std::string::npos; ++at) ++n;
  return n;
}

}  // namespace

int main() {
  using namespace quorin;
  // A private HOME, so the service's logs never reach the real profile.
  const auto root = make_temp_dir("quorin-ssh-bench-XXXXXX");
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "data");
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);

  std::vector<double> ours;
  std::vector<double> theirs;
  std::size_t ours_logins = 0;
  std::size_t theirs_logins = 0;
  bool ok = true;
  {
    test::SshdServer robot;
    const RemoteConfig config = robot.config();

    // Ours: connect once, then the status check on the kept session.
    {
      test::LinkTestApp app;
      SshSessions sessions;
      RobotProcesses processes;
      if (auto connected = ssh_service::connect(app, sessions, config, "arm1"); !connected.ok()) {
        std::fprintf(stderr, "connect failed: %s\n%s\n", connected.error().c_str(), robot.log().c_str());
        std::abort();
      }
      const std::size_t first_check = app.events().size();
      for (int i = 0; i < kWarmUp; ++i)
        static_cast<void>(ssh_service::is_robot_started(app, sessions, processes, config, "arm1"));
      ours_logins = logins(robot);
      for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        static_cast<void>(ssh_service::is_robot_started(app, sessions, processes, config, "arm1"));
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      ours_logins = logins(robot) - ours_logins;
      // Every check must have answered "stopped" through the service, not failed on the link.
      if (app.events().size() - first_check != static_cast<std::size_t>(kWarmUp + kRounds)) ok = false;
      const auto events = app.events();
      for (std::size_t i = first_check; i < events.size(); ++i) {
        const auto& e = events[i];
        const auto text = [&e](std::string_view key) {
          const auto* v = e.payload.find(key);
          return v != nullptr && v->is_string() ? v->as_string() : std::string();
        };
        if (e.name != "robot-is-started-error" || text("output") != "stopped" ||
            text("error") != "Robot is not started") {
          std::fprintf(stderr, "unexpected event: %s %s\n", e.name.c_str(),
                       json::to_string(e.payload).c_str());
          ok = false;
          break;
        }
      }
      app.wait_idle();
    }

    // Theirs: ssh over a master connection, the password given by an askpass script.
    const auto work = make_temp_dir("qsb-XXXXXX");
    const auto askpass = work / "askpass.sh";
    {
      std::ofstream script(askpass);
      script << "#!/bin/sh\necho '" << test::SshdServer::kPassword << "'\n";
    }
    std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
    setenv("SSH_ASKPASS", askpass.c_str(), 1);
    setenv("SSH_ASKPASS_REQUIRE", "force", 1);
    setenv("DISPLAY", ":0", 0);
    const std::string control = "ControlPath=" + (work / "cm").string();
    const std::string known = "UserKnownHostsFile=" + (work / "kh").string();
    const std::string target = std::string(test::SshdServer::kUser) + "@127.0.0.1";
    const ssh_service::RobotCommand status = ssh_service::status_check_command();
    const std::string& line = status.line;
    // "stopped", and what the robot says beside it (the boot id).
    const std::string stopped = status.mark + " stopped";
    const auto answered_stopped = [&](const std::string& text) {
      return text.starts_with(stopped) && text.ends_with("\n") && text.find('\n') == text.size() - 1;
    };
    const std::vector<std::string> call = {
        "ssh",   "-F", "/dev/null",         "-o", "ControlMaster=auto",       "-o",
        control, "-o", "ControlPersist=60", "-o", "StrictHostKeyChecking=no", "-o",
        known,   "-o", "LogLevel=ERROR",    "-p", robot.port_text(),          target,
        line};
    std::string out;
    // The first call opens the master.
    if (run(call, out) != 0 || !answered_stopped(out)) {
      std::fprintf(stderr, "ssh failed to open the master: '%s'\n%s\n", out.c_str(), robot.log().c_str());
      ok = false;
    }
    for (int i = 0; ok && i < kWarmUp; ++i) static_cast<void>(run(call, out));
    theirs_logins = logins(robot);
    for (int i = 0; ok && i < kRounds; ++i) {
      const auto start = Clock::now();
      const int rc = run(call, out);
      theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (rc != 0 || !answered_stopped(out)) {
        std::fprintf(stderr, "ssh call failed: rc %d, '%s'\n", rc, out.c_str());
        ok = false;
      }
    }
    theirs_logins = logins(robot) - theirs_logins;
    const std::vector<std::string> exit_master = {"ssh",  "-F", "/dev/null",       "-o",  control, "-O",
                                                  "exit", "-p", robot.port_text(), target};
    static_cast<void>(run(exit_master, out));
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  if (!ok || ours.empty() || theirs.empty()) return 1;

  const double a = median_ms(ours);
  const double b = median_ms(theirs);
  std::printf("is_robot_started on the kept session: median %.3f ms (%d rounds)\n", a, kRounds);
  std::printf("ssh on an open master connection:     median %.3f ms (%d rounds)\n", b, kRounds);
  // Both sides must have run every timed round on the one login they already had.
  std::printf("new logins during the timed rounds: ours %zu, ssh %zu\n", ours_logins, theirs_logins);
  std::printf("ratio: %.2f (target <= %.1f)\n", a / b, kTarget);
  return 0;
}
