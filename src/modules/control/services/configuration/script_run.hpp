#pragma once
// One run of a runtime script that the calling command waits for (automatic calibration,
// configuration detection): started with the runtime's interpreter in the runtime's module
// folder and the program's own environment, recorded in the command log, read to its end, and
// its row closed with the real exit status.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/database.hpp"

namespace quorin::configuration {

struct ScriptRun {
  // "python", the script path relative to the module folder, then the script's arguments: the
  // list joined with single blanks is the row's command text; the process gets all but the first.
  std::vector<std::string> args;
  std::string robot_type;  // looked up for the row's robot template
  std::string nickname;    // looked up for the row's owned robot
  // Put before the system's text when the interpreter cannot be started.
  std::string_view start_failure_prefix;
};

struct ScriptOutcome {
  bool succeeded = false;   // ended by itself with exit code 0
  std::string stdout_text;  // decoded as UTF-8, invalid sequences as U+FFFD
  std::string stderr_text;
};

// The error texts are the directory layer's, the start prefix with the system's text, or
// "Failed to add command log: " with the database's text (also printed on standard error).
// A run whose row cannot be made is stopped at once: no runtime script runs unrecorded.
[[nodiscard]] Expected<ScriptOutcome> run_recorded_script(const std::shared_ptr<db::Connection>& connection,
                                                          const ScriptRun& run);

}  // namespace quorin::configuration
