#pragma once
// Process entry shared by the program (GTK window shell) and the headless harness (quorin-ipc):
// both main() functions build their ShellBuilder and hand it to run_program.

#include <span>
#include <string_view>

#include "main/app/shell.hpp"

namespace quorin {

// Status of every fatal start-up failure.
inline constexpr int kFatalExitStatus = 101;

// True when an argument (the program path included) equals "--kiosk" byte for byte.
[[nodiscard]] bool detect_kiosk_mode(std::span<const char* const> args);

// Start-up in order: the mode scan and its "kiosk_detected=" line, the shell's facilities, the
// setup and window-event hooks, the removal of what killed writers and a killed self-update left,
// the shared states, the command dispatcher, the application
// context built on an 8 MiB start-up thread, then the shell's event loop. Returns the process
// exit status: the shell's, or kFatalExitStatus after a fatal message on standard error.
[[nodiscard]] int run_program(int argc, char** argv, ShellBuilder& shell);

}  // namespace quorin
