#pragma once
// Where each piece of a runtime installation lives, whether the runtime counts as installed,
// and how an installer step reports its progress. Every path is derived afresh by each call.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/setup_records.hpp"
#include "core/platform/whole_file.hpp"
#include "core/result.hpp"
#include "services/process/unique_fd.hpp"

namespace quorin::setup {

// Receives each progress report of an installer operation, synchronously, in step order, on
// the operation's own thread. Not kept after the operation returns.
using ProgressCallback = std::function<void(SetupProgress)>;

// Builds one report and hands it to the callback.
void report_step(const ProgressCallback& progress, std::string_view step, std::string_view status,
                 std::optional<std::string_view> message = std::nullopt);
// Reports the step as "error" with the text as its message, and gives that same text back as
// the operation's error.
[[nodiscard]] Error fail_step(const ProgressCallback& progress, std::string_view step, std::string message);

struct SetupLayout {
  std::filesystem::path app_data;       // the application data folder
  std::filesystem::path setup_dir;      // app_data/setup: the markers
  std::filesystem::path setup_marker;   // lerobot_quorin_installed
  std::filesystem::path extras_marker;  // lerobot_quorin_desktop_extras_installed
  std::filesystem::path commit_marker;  // lerobot_quorin_commit.json
  std::filesystem::path bin_dir;        // app_data/bin: the program's copy of the package tool
  std::filesystem::path modules_dir;    // app_data/modules, or <dev project root>/modules in dev mode
  std::filesystem::path module_dir;     // modules/lerobot-quorin
  std::filesystem::path python;         // the runtime interpreter in module/.venv
  std::filesystem::path archive;        // modules/lerobot-quorin.zip
};

// The folder below which the modules folder is made: the data folder, or the development
// project root in dev mode.
[[nodiscard]] std::filesystem::path modules_root(const SetupLayout& layout);

// The setup's own files and folders are opened below a root (the data folder for the markers
// and bin/, modules_root for the modules folder, its archive, staging folders and records), by
// the guard of platform/beneath.hpp: a link, a FIFO or a mount point in the place of a folder or
// of the file, at any level below the root, is refused by name and never followed, waited on,
// written or removed through. The root itself is opened as named (it may be a link).

// The text of an error of a path below the root: "PATH is refused: " and the reason for a
// refusal, else the system's text.
[[nodiscard]] std::string setup_error(const std::filesystem::path& root,
                                      const std::filesystem::path& relative, int error);
// The folder `relative` below the root, made (with the root) when `create` says so; the error
// is setup_error's.
[[nodiscard]] Expected<platform::OpenFolder> open_setup_folder(const std::filesystem::path& root,
                                                               const std::filesystem::path& relative,
                                                               bool create);
// Replaces the file `relative` below the root whole (its folder made), by name in its folder; a
// link, a FIFO or a mount point at the file's name is refused, not replaced.
[[nodiscard]] Status write_setup_file(const std::filesystem::path& root,
                                      const std::filesystem::path& relative, std::string_view bytes,
                                      mode_t mode = 0644);
// Removes the file `relative` below the root and puts the removal on the disk; nothing there
// (nor its folder) is a success, a link, a FIFO or a mount point there is refused.
[[nodiscard]] Status remove_setup_file(const std::filesystem::path& root,
                                       const std::filesystem::path& relative);
// True when `relative` below the root is a regular file (a folder when `folder` says so) reached
// without a link or a mount point on the way.
[[nodiscard]] bool setup_entry_present(const std::filesystem::path& root,
                                       const std::filesystem::path& relative, bool folder = false);

// The program `relative` below the root, opened for running (O_PATH) by the guard: its folders
// reached without a link or a mount point and its own name a regular file on the root's mount. With
// `may_link` its own name may be a symbolic link instead (the environment's interpreter, which by
// the environment's layout is a link to the base interpreter outside it): the link is followed by
// the kernel, as an exec does, and must lead to a regular file. The error is setup_error's (a
// FIFO, a device or a dangling link there is refused).
[[nodiscard]] Expected<process::UniqueFd> open_setup_program(const std::filesystem::path& root,
                                                             const std::filesystem::path& relative,
                                                             bool may_link);

// The application data folder, or "Failed to get app data directory: " and the cause.
[[nodiscard]] Expected<std::filesystem::path> setup_app_data_dir();

// The layout below the application data folder; dev mode moves only the modules folder, to the
// development project root (whose error text is passed on unchanged).
[[nodiscard]] Expected<SetupLayout> derive_setup_layout();
[[nodiscard]] Expected<SetupLayout> derive_setup_layout(const std::filesystem::path& app_data, bool dev_mode);

// module folder / .venv / the interpreter in the environment's scripts folder.
[[nodiscard]] std::filesystem::path runtime_python_path(const std::filesystem::path& module_dir);

// True when the file system can read the path's metadata (a file or a folder alike).
[[nodiscard]] bool is_present(const std::filesystem::path& path);
// True when the module folder is a folder below modules_root reached without a link or a mount
// point (the guard's): the module folder is present only so.
[[nodiscard]] bool module_present(const SetupLayout& layout);
// True when the environment's interpreter opens by open_setup_program below modules_root: its
// folders (the modules folder, the module folder, .venv and its scripts folder) reached without a
// link or a mount point, the interpreter a regular file or a link to one.
[[nodiscard]] bool interpreter_present(const SetupLayout& layout);
// The interpreter's place below modules_root.
[[nodiscard]] std::filesystem::path interpreter_below(const SetupLayout& layout);
// True when the marker (a file of the layout below the data folder) is a regular file reached by
// the guard.
[[nodiscard]] bool marker_present(const SetupLayout& layout, const std::filesystem::path& marker);

// {installed, missing}: "modules/lerobot-quorin" (no folder there), "lerobot-quorin/.venv",
// "setup marker", each when absent; the environment also counts as absent when, with the module
// folder and the marker there, its interpreter does not run as that environment with the module
// installed into it. Fails only when the layout cannot be derived.
[[nodiscard]] Expected<SetupStatus> check_lerobot_setup();
[[nodiscard]] SetupStatus check_lerobot_setup(const SetupLayout& layout);

// The same answer from the files alone, without asking the interpreter: what the start page
// routes by before its first content, the full check following. When it finds a part missing
// it is the full check's answer (the interpreter is asked only when all is there).
[[nodiscard]] Expected<SetupStatus> check_lerobot_setup_files();

}  // namespace quorin::setup
