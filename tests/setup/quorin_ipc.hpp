#pragma once
// The real quorin-ipc run on command lines: its answers and events in order, and its standard
// error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "main/json/json.hpp"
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

// The lines quorin-ipc prints, as a test expects them.
using IpcLines = std::vector<std::string>;

// A text as its JSON string, or null.
inline std::string json_or_null(const std::optional<std::string>& text) {
  return text ? json::to_string(json::Value(*text)) : std::string("null");
}

// One progress event line: {"event":EVENT,"payload":{"step":…,"status":…,"message":…}}.
inline std::string progress_line(const std::string& event, const std::string& step, const std::string& status,
                                 const std::optional<std::string>& message) {
  return R"({"event":")" + event + R"(","payload":{"step":")" + step + R"(","status":")" + status +
         R"(","message":)" + json_or_null(message) + "}}";
}

// An answer line: the value's JSON, or the error's text.
inline std::string ok_line(const std::string& value = "null") { return R"({"ok":)" + value + "}"; }
inline std::string err_line(const std::string& text) {
  return R"({"err":)" + json::to_string(json::Value(text)) + "}";
}

inline IpcLines concat(std::initializer_list<IpcLines> parts) {
  IpcLines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace quorin::test
