#pragma once
// The real quorin-ipc run on command lines: its answers and events in order, and its standard
// error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "modules/settings/services/local_tool.hpp"
#include "support/child_env.hpp"

namespace quorin::test {

struct IpcOutput {
  std::vector<std::string> lines;
  std::string err;
};

// env is the child's whole environment.
inline IpcOutput run_quorin_ipc(Env env, const std::vector<std::string>& commands) {
  process::ChildCommand command;
  command.program =
      (std::filesystem::path(std::getenv("QUORIN_BINARY_DIR")) / "src" / "main" / "ipc" / "quorin-ipc")
          .string();
  command.env = std::move(env);
  std::string input;
  for (const auto& c : commands) input += c + "\n";
  auto ran = settings::run_tool(std::move(command), input);
  EXPECT_TRUE(ran) << ran.error();
  if (!ran) return {};
  EXPECT_EQ(ran->status.code, 0) << ran->err;
  IpcOutput output;
  output.err = ran->err;
  std::istringstream lines(ran->out);
  for (std::string line; std::getline(lines, line);) output.lines.push_back(line);
  return output;
}

}  // namespace quorin::test
