#pragma once
// The headless twin of the window shell: no window, the page replaced by JSON lines.
//
// Input, one object a line: {"cmd": NAME, "args": VALUE} (absent args mean {}),
// {"cmd": NAME, "bytes": true} (a raw byte payload instead of arguments), {"sleep_ms": N}.
// Output, one object a line: {"ok": VALUE} or {"err": TEXT} for each command, in input order,
// and {"event": NAME, "payload": VALUE} for each event, in emission order.

#include <cstdio>
#include <functional>
#include <istream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/app/async_runtime.hpp"
#include "main/app/shell.hpp"

namespace quorin::ipc {

class HeadlessShell final : public ShellBuilder, public AppHandle {
 public:
  // Reads the protocol from input and writes it to the file descriptor output_fd.
  HeadlessShell(std::istream& input, int output_fd);

  // ShellBuilder
  void install(Facility facility) override;
  void setup_hook(SetupHook hook) override;
  void exit_hook(ExitHook hook) override;
  void window_event_hook(WindowEventHook hook) override;
  StateRegistry& states() override { return states_; }
  void invoke_handler(InvokeHandler handler) override;
  // Called with the shared states once they are all registered, before the setup hook.
  void before_setup(std::function<void(StateRegistry&)> hook) { before_setup_ = std::move(hook); }
  // Calls the before-setup and setup hooks, then answers input lines until end of input (or
  // exit), then waits for every task of the runtime to finish and calls the exit hook.
  [[nodiscard]] Expected<int> run(std::shared_ptr<const AppContext> context) override;

  // AppHandle
  AsyncRuntime& runtime() override { return runtime_; }
  WindowControl* window(std::string_view) override { return nullptr; }
  void exit(int code) override;
  void restart() override;

 protected:
  void send(std::string_view event, json::Value payload) override;

 private:
  void write_line(const json::Value& value);
  void handle_line(std::string_view line);
  [[nodiscard]] Expected<json::Value> call(std::string name, std::optional<json::Value> args);

  std::istream& input_;
  int output_fd_;
  std::mutex output_mutex_;

  StateRegistry states_;
  std::function<void(StateRegistry&)> before_setup_;
  SetupHook setup_hook_;
  ExitHook exit_hook_;
  WindowEventHook window_event_hook_;
  InvokeHandler invoke_handler_;

  std::mutex exit_mutex_;
  std::optional<int> exit_code_;

  // Declared last: destroyed first, so no task outlives the members it uses.
  ThreadPoolRuntime runtime_;
};

}  // namespace quorin::ipc
