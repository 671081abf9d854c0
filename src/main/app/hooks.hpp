#pragma once
// The two hooks that carry the mode into the running program, and the database start task
// that the setup hook waits for.

#include <future>

#include "core/handle/app_handle.hpp"
#include "main/app/shell.hpp"

namespace quorin {

// Shared state registered by the setup hook: the mode, answered by get_app_mode.
struct AppMode {
  bool kiosk = false;
};

// Sets the project root of the mode and begins the database start task on a thread of its own,
// so that the database opens while the window and its web process start.
[[nodiscard]] std::shared_future<void> begin_database_open(bool kiosk, StateRegistry& states);

// Once, on the event-loop thread, after the window `main` exists: waits for the database start
// task begun by `begin_database_open` (or begins one, with the project root, when `database` is
// empty) to its end, applies the mode to the window, registers AppMode, and in kiosk mode
// publishes the handle and starts the pairing network. Never fails.
void setup_app(bool kiosk, AppHandle& app, std::shared_future<void> database = {});

// Once, when the event loop has ended: withdraws the app's handle from the kiosk request
// handlers, stops every supervised child (teleoperation, inference, the kiosk's robot host) with
// its process group, closes its command-log row as a stop does, and waits until every thread of
// those children, all of which use the handle, has ended; then ends the robot hosts the program
// started on robots over SSH that are still on record.
void shutdown_app(AppHandle& app);

// Refuses every close request in kiosk mode; leaves every other event to the shell.
void on_main_window_event(bool kiosk, const WindowEvent& event, bool& prevent_close);

// The kiosk's application handle, set once by the setup hook in kiosk mode and read by the
// kiosk request handlers until the shutdown hook withdraws it; nullptr in desktop mode and
// after the shutdown.
[[nodiscard]] AppHandle* kiosk_app_handle();
// Stores the handle unless one is stored already; true when this call stored it.
bool set_kiosk_app_handle(AppHandle& app);

}  // namespace quorin
