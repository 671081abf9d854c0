#pragma once
// Where each piece of a runtime installation lives, whether the runtime counts as installed,
// and how an installer step reports its progress. Every path is derived afresh by each call.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/setup_records.hpp"
#include "core/result.hpp"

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
// True when the path is a folder (or a link to one): the module folder is present only so.
[[nodiscard]] bool is_folder(const std::filesystem::path& path);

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
