#pragma once
// What start-up needs of a window shell. The GTK window implements it in src/main/shell; the
// headless harness implements it in src/main/ipc. Nothing here includes a GTK header.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/handle/app_handle.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"
#include "main/app/app_context.hpp"

namespace quorin {

enum class Facility { Dialogs, FileSystem, ProcessControl, Opener, Shell, Updater };

struct WindowEvent {
  enum class Kind { CloseRequested, Other };
  Kind kind = Kind::Other;
  std::string label;  // the window's label, "main"
};

// One call from the page. `args` is absent when the call carried a raw byte payload.
struct CommandCall {
  std::string name;
  std::optional<json::Value> args;
  // Answers the call; called exactly once, from any thread.
  std::function<void(Expected<json::Value>)> reply;
};

// The call envelope, read the same way by the window and the headless harness: {"cmd": NAME,
// "args": VALUE} (absent args mean {}), or {"cmd": NAME, "bytes": true} for a raw byte payload
// (args absent); other members are ignored. None when "cmd" is missing or not a string. The
// reply is the shell's to set. The arguments are moved out of the message, not copied: they can
// be the bulk of it.
[[nodiscard]] std::optional<CommandCall> decode_call(json::Value message);

// The largest call message a shell takes, as JSON text. A larger one is refused before it is
// parsed: no real argument comes near it, and a parsed value costs many times its text.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{4} << 20U;
// The refusal of a message of `bytes` bytes.
[[nodiscard]] inline std::string message_too_large(std::size_t bytes) {
  return "message of " + std::to_string(bytes) + " bytes refused: a call may carry at most " +
         std::to_string(kMaxMessageBytes) + " bytes";
}

// The dispatcher: true when it took the call (and will answer it), false for an unknown name,
// in which case the shell answers "Command NAME not found".
using InvokeHandler = std::function<bool(AppHandle& app, CommandCall call)>;
using SetupHook = std::function<void(AppHandle& app)>;
// Called once when the event loop has ended, before the shell returns from run() or starts the
// program again: the program's own work (children, their threads) ends here, while the handle
// still exists.
using ExitHook = std::function<void(AppHandle& app)>;
// Sets prevent_close to refuse a close request.
using WindowEventHook = std::function<void(const WindowEvent& event, bool& prevent_close)>;

class ShellBuilder {
 public:
  virtual ~ShellBuilder() = default;
  virtual void install(Facility facility) = 0;
  virtual void setup_hook(SetupHook hook) = 0;
  virtual void exit_hook(ExitHook hook) = 0;
  virtual void window_event_hook(WindowEventHook hook) = 0;
  // The registry handed to commands; start-up registers the shared state objects here.
  virtual StateRegistry& states() = 0;
  virtual void invoke_handler(InvokeHandler handler) = 0;
  // Whether this start goes on as the user's program. A shell of which one runs per user hands
  // a later start over to the running one (whose window comes to the front) and answers false:
  // start-up then ends at once, with status 0, before it reads or writes any file. By default
  // every start goes on. A kiosk start is one of its own kind: it is handed over only to a
  // running kiosk, and a desktop start only to a running desktop window.
  [[nodiscard]] virtual bool claim_instance(bool /*kiosk*/) { return true; }
  // Creates the window(s) from the context, calls the setup hook once, runs the event loop
  // until the program ends, calls the exit hook and returns the process exit status.
  [[nodiscard]] virtual Expected<int> run(std::shared_ptr<const AppContext> context) = 0;
};

}  // namespace quorin
