#pragma once
// Where the robot runtime, its virtual environment and the per-user model cache live. Nothing
// here creates a folder or a file, and nothing is cached: every call resolves its root afresh,
// so a change of the runtime root, of KESTROVA_PROJECT_ROOT or of the disk shows at once.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace quorin::directory {

// The checkout folder on the robot's own computer: the last project-root candidate.
[[nodiscard]] std::filesystem::path device_project_dir();

// Ok when name can stand as exactly one path segment below a folder of ours: not empty, not
// "." or "..", and without "/", "\", ":" or NUL. Callers check every outside name (nickname,
// robot type, model name, file name) before it touches the file system.
[[nodiscard]] Status check_path_segment(std::string_view name);

// True when the running executable lies in a development build folder (its folder's path
// holds "target/debug", "target\debug", "target/release" or "target\release").
[[nodiscard]] bool is_dev_mode();
// The same test on a given executable path; prints the "not in dev mode" line like is_dev_mode
// when the path has no parent.
[[nodiscard]] bool is_dev_executable(const std::filesystem::path& executable);
// The parent folder of the current working folder.
[[nodiscard]] Expected<std::filesystem::path> get_dev_project_root();

// Replaces the process-wide runtime root, the first project-root candidate outside
// development. Called by the setup hook and by the runtime installer; callable from any thread.
void set_runtime_root(std::filesystem::path path);

// True when something (a folder or even a file) exists at folder/modules/lerobot-quorin.
[[nodiscard]] bool has_lerobot_module(const std::filesystem::path& folder);

// The project root: in development the parent of the working folder; otherwise the first of
// the runtime root, KESTROVA_PROJECT_ROOT (trimmed) and device_project_dir() that holds
// modules/lerobot-quorin, else "Project root not found. Expected modules/lerobot-quorin in one
// of: [...]. Set KESTROVA_PROJECT_ROOT to override.".
[[nodiscard]] Expected<std::filesystem::path> resolve_project_root();
// resolve_project_root() / "logs" / file_name: where teleop.log and inference.log lie.
[[nodiscard]] Expected<std::filesystem::path> get_project_log_path(std::string_view file_name);

// project root / modules / lerobot-quorin: the working folder of every runtime script.
[[nodiscard]] Expected<std::filesystem::path> get_lerobot_dir();
// module folder / .venv / bin (Scripts on Windows).
[[nodiscard]] Expected<std::filesystem::path> get_venv_scripts_dir();
// scripts folder / python (python.exe on Windows): the interpreter of every runtime script.
[[nodiscard]] Expected<std::filesystem::path> get_python_executable();

// $HOME/.cache/huggingface/lerobot, or "Could not determine home directory".
[[nodiscard]] Expected<std::filesystem::path> get_lerobot_cache_dir();
// cache / nickname / config.json; the nickname is checked as one path segment.
[[nodiscard]] Expected<std::filesystem::path> get_config_path(std::string_view nickname);
// cache / nickname / remote_config.json.
[[nodiscard]] Expected<std::filesystem::path> get_remote_config_path(std::string_view nickname);
// cache / calibration / robots: one folder per robot type below it.
[[nodiscard]] Expected<std::filesystem::path> get_calibration_dir();
// cache / calibration / robots / robot type / file name (callers pass nickname + ".json").
[[nodiscard]] Expected<std::filesystem::path> get_calibration_file_path(std::string_view robot_type,
                                                                        std::string_view file_name);
// The folder name of a repository id: its last '/'-separated part that is not blank, trimmed
// ("org/model/" gives "model"); the whole id trimmed when every part is blank. Not checked.
[[nodiscard]] std::string model_folder_name(std::string_view repo_id);
// cache / ai_models: one folder per model repository below it.
[[nodiscard]] Expected<std::filesystem::path> get_ai_models_dir();
// cache / ai_models / model_folder_name(repo_id), the folder name checked as one segment.
[[nodiscard]] Expected<std::filesystem::path> get_ai_model_dir(std::string_view repo_id);
// get_ai_model_dir(repo_id) / relative; relative is checked as one path segment.
[[nodiscard]] Expected<std::filesystem::path> get_ai_model_path(std::string_view repo_id,
                                                                std::string_view relative);

}  // namespace quorin::directory
