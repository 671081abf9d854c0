#pragma once
// The facility layers, one file each: the six that start-up may install and the four built-in
// ones that always come with the shell.

#include <memory>

#include "main/shell/facilities/facility.hpp"

namespace quorin::shell {

// Dialogs: message, confirm and ask dialogs of the window.
[[nodiscard]] std::unique_ptr<FacilityLayer> make_dialog_facility();
// FileSystem: reading and changing files, limited by the fs scope.
[[nodiscard]] std::unique_ptr<FacilityLayer> make_fs_facility();
// ProcessControl: the program's exit and restart.
[[nodiscard]] std::unique_ptr<FacilityLayer> make_process_facility();
// Opener: only the system's default handler, only what the scopes admit.
[[nodiscard]] std::unique_ptr<FacilityLayer> make_opener_facility();
// Shell: the shell scope has no entries, so the page may start no program.
[[nodiscard]] std::unique_ptr<FacilityLayer> make_shell_facility();
// Updater: the program's self-update.
[[nodiscard]] std::unique_ptr<FacilityLayer> make_updater_facility();

// Built in: the application's identity, events, resources and the window getters.
[[nodiscard]] std::unique_ptr<FacilityLayer> make_app_facility();
[[nodiscard]] std::unique_ptr<FacilityLayer> make_event_facility();
[[nodiscard]] std::unique_ptr<FacilityLayer> make_resources_facility();
[[nodiscard]] std::unique_ptr<FacilityLayer> make_window_facility();

}  // namespace quorin::shell
