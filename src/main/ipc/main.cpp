// quorin-ipc: the program's start-up and command interface without a window, driven by JSON
// lines on standard input and answering on standard output.
//
// Besides the program's own arguments it takes, for tests on a machine too busy for the robot
// link's limits, --link-limit-ms=N: the time each robot-link command has for its work on the
// robot, in milliseconds.

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/console.hpp"
#include "core/types/decimal.hpp"
#include "main/app/startup.hpp"
#include "main/ipc/headless_shell.hpp"
#include "modules/control/services/communication/session_state.hpp"

namespace {

constexpr std::string_view kLinkLimitOption = "--link-limit-ms=";

std::optional<std::chrono::milliseconds> link_limit(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kLinkLimitOption)) continue;
    const std::string_view digits = arg.substr(kLinkLimitOption.size());
    if (const auto ms = quorin::parse_decimal<long long>(digits); ms && *ms > 0)
      return std::chrono::milliseconds(*ms);
    quorin::platform::err_line("ignored: " + std::string(arg) + " (a positive number of milliseconds)");
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output carries the protocol; everything the core prints goes to standard error.
  quorin::platform::redirect_stdout_to_stderr();
  std::ios::sync_with_stdio(false);
  quorin::ipc::HeadlessShell shell(std::cin, STDOUT_FILENO);
  if (const auto limit = link_limit(argc, argv)) {
    shell.before_setup([limit = *limit](quorin::StateRegistry& states) {
      if (auto sessions = states.try_get<quorin::SshSessions>()) {
        quorin::LinkLimits limits = sessions->limits();
        limits.command = limit;
        sessions->set_limits(limits);
      }
    });
  }
  return quorin::run_program(argc, argv, shell);
}
