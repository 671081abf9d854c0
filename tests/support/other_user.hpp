#pragma once
// A shell script run as another, unprivileged user (nobody, 65534), for tests that show what
// another user of the machine cannot do to the program's files. Only root can switch users.
//
//   auto code = test::run_as_other_user(R"(printf x > "$1")", {file.string()});  // nullopt: not root

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "services/process/child.hpp"

namespace quorin::test {

// The script's exit code; nullopt when this process cannot switch users.
inline std::optional<int> run_as_other_user(const std::string& script,
                                            const std::vector<std::string>& args = {}) {
  if (::geteuid() != 0) return std::nullopt;
  process::ChildCommand command;
  command.program = "setpriv";
  command.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", script, "sh"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.working_dir = "/";
  command.stdout_mode = process::Stdio::Null;
  command.stderr_mode = process::Stdio::Null;
  auto spawned = process::Child::spawn(command);
  if (!spawned) {
    ADD_FAILURE() << "setpriv did not start: " << spawned.error();
    return std::nullopt;
  }
  return (*spawned)->wait().code.value_or(-1);
}

}  // namespace quorin::test
