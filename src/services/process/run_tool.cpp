#include "services/process/run_tool.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/platform/fd_write.hpp"
#include "core/platform/platform.hpp"
#include "services/process/child_output.hpp"

namespace quorin::process {

namespace {

// How long a program past its time limit has to end after TERM before its group gets KILL: a
// program run through sudo can pass on TERM to the command sudo started, not KILL.
constexpr std::chrono::milliseconds kEndGrace{5'000};

}  // namespace

Expected<ToolOutput> run_tool(ChildCommand command, std::optional<std::string_view> input,
                              std::optional<std::chrono::milliseconds> time_limit,
                              const std::function<void(const Child&)>& started) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (time_limit) deadline = Clock::now() + *time_limit;
  command.stdin_mode = input ? Stdio::Piped : Stdio::Null;
  command.stdout_mode = Stdio::Piped;
  command.stderr_mode = Stdio::Piped;
  auto spawned = Child::spawn(command);
  if (!spawned) return std::move(spawned).take_error();
  const std::shared_ptr<Child>& child = *spawned;
  if (started) started(*child);

  if (input) {
    // The input is small (a password line); the child reads it before it writes much, so
    // writing it whole before reading cannot stall. Closing the pipe gives the end of file; a
    // reader that went away early (EPIPE) just ends the writing.
    const UniqueFd in = child->take_stdin();
    (void)platform::write_all(in.get(), *input);
  }

  CollectedOutput output = collect_output(child->take_stdout(), child->take_stderr(), deadline);
  if (!deadline) return ToolOutput{std::move(output.out), std::move(output.err), child->wait()};
  // Its output may have ended before the program itself does.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  if (auto ended = child->wait_for(std::max(left, std::chrono::milliseconds::zero()))) {
    return ToolOutput{std::move(output.out), std::move(output.err), *ended};
  }
  (void)child->terminate_tree(kEndGrace);
  return err("did not finish within " +
             std::to_string(std::chrono::ceil<std::chrono::seconds>(*time_limit).count()) +
             " s and was ended");
}

std::string exit_status_text(const ExitStatus& status) {
  if (status.code) {
    const auto code = static_cast<unsigned>(*status.code);
    if ((code & 0x80000000U) != 0) {
      std::array<char, 16> hex{};
      std::snprintf(hex.data(), hex.size(), "0x%x", code);
      return std::string("exit code: ") + hex.data();
    }
    return "exit code: " + std::to_string(*status.code);
  }
  const int number = status.signal.value_or(0);
  return "signal: " + std::to_string(number) + " (" + platform::signal_name(number).value_or("unknown") + ")";
}

}  // namespace quorin::process
