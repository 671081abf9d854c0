#pragma once
// The two outside programs that the installer drives: the package tool `uv` (the program's own
// copy, else the one the application carries, else one on the system) and the runtime's
// interpreter, and the runner that takes one installer command to its end.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "setup/services/setup_layout.hpp"

namespace quorin::setup {

// The folder of the application's own resources: the folder that holds the executable.
[[nodiscard]] Expected<std::filesystem::path> resource_dir();

// The package tool to use. An installed copy in app_data/bin is probed and used, or refused
// ("Existing uv binary is not usable: " and its path); else a copy carried in the resource
// folder is installed into app_data/bin (whole or not at all) and used; else the first `uv` on
// PATH, in ~/.local/bin, ~/.cargo/bin, /usr/local/bin or /usr/bin, when it works.
[[nodiscard]] Expected<std::filesystem::path> ensure_uv_binary(
    const std::filesystem::path& app_data, const Expected<std::filesystem::path>& resources);

// True when the file is there, starts, and exits with 0 on "--version". With a root, the program
// below it is opened by the guard and run from that descriptor.
[[nodiscard]] bool probe_uv_version(const std::filesystem::path& program,
                                    const std::filesystem::path& root = {});

// Where a setup command's program and folder lie below the program's own folders, for the guard
// of setup_layout.hpp to check just before the command starts.
struct SetupGuard {
  // The folder below which the program lies (the data folder for the program's copy of the
  // package tool, modules_root for the environment's interpreter); empty for one on the system.
  std::filesystem::path program_root;
  // The program's own name may be a link: the environment's interpreter (open_setup_program). It
  // is run by its path, by which the environment finds itself, right after the check; any other
  // program below a root is run from the very descriptor the guard opened, so that nothing put in
  // its place after the check is run.
  bool program_may_link = false;
  // The folder below which working_dir lies (modules_root); the child starts in working_dir as
  // the guard opened it. Empty leaves working_dir to its path.
  std::filesystem::path working_root;
};

// The guard for a program of the layout: the interpreter, the program's copy of the package tool
// below the data folder, or a program on the system; each run in the module folder.
[[nodiscard]] SetupGuard setup_guard(const SetupLayout& layout, const std::filesystem::path& program);

// Runs the program with the arguments in working_dir (the program's environment, no input) to
// its end, without a time limit. A failure carries the label, the exit status and the command's
// trimmed standard output and standard error. The command ends with the program, even a killed
// one. While it runs, its process group and start time, and the program's, are recorded in a file
// beside working_dir (".<folder name>-setup-writers"), by which end_leftover_setup_writers finds
// what of it outlives a killed program, whatever its processes do to their environment.
[[nodiscard]] Status run_setup_command(const std::filesystem::path& program,
                                       std::span<const std::string> args,
                                       const std::filesystem::path& working_dir, std::string_view label,
                                       const SetupGuard& guard = {});

// Ends every process that still runs in the process group of a recorded setup command of a
// program no longer running in working_dir (the group's first process, when it still runs, with
// its recorded start time): an earlier run that was killed must not go on writing into the
// folder a new run works in. Fails when one of them does not end, and when a link, a FIFO or a
// mount point is in the record's place or its folder's (the record is opened below the folder
// that holds working_dir's folder, by the guard of setup_layout.hpp).
[[nodiscard]] Status end_leftover_setup_writers(const std::filesystem::path& working_dir);

// True when the interpreter is there, starts, and imports "transformers" with exit code 0; with
// a guard (setup_guard's for the layout's interpreter) it is checked by it just before it runs.
[[nodiscard]] bool verify_python_import(const std::filesystem::path& python, const SetupGuard& guard = {});

}  // namespace quorin::setup
