/*
 * Derives the runtime's paths from two starting points: the project root for logs, module, virtual
 * environment and interpreter, and the home folder for configs, calibration data and models. Each
 * getter calls the one for its parent folder and appends a segment or two, so an error from the
 * lowest step travels up unchanged. The root lookup settles development mode first, then tries a
 * lock-guarded process-wide folder, an environment variable and the compiled-in folder in that
 * order. Names that become part of a cache path go through check_path_segment before they are
 * joined to it.
 */
#include "services/directory/runtime_dirs.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/platform/console.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/platform.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/text.hpp"

#ifndef QUORIN_KIOSK_PROJECT_DIR
#error "QUORIN_KIOSK_PROJECT_DIR must name the device's project folder"
#endif

namespace quorin::directory {

namespace fs = std::filesystem;

namespace {

// Both separators are listed because the test is a plain text search, not a comparison of path
// components.
constexpr std::array<std::string_view, 4> kDevMarkers = {"target/debug", "target\\debug", "target/release",
                                                         "target\\release"};

// The runtime root: one of the few process-wide cells of the design, behind its own lock.
struct RuntimeRootSlot {
  std::mutex mutex;
  std::optional<fs::path> root;
};

// The static is built on first use, and the language guarantees a single construction even when
// several threads arrive at once.
RuntimeRootSlot& runtime_root_slot() {
  static RuntimeRootSlot slot;
  return slot;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into s, so it must be copied before the text behind s goes away. Text made
// only of blanks comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

fs::path device_project_dir() { return fs::path(QUORIN_KIOSK_PROJECT_DIR); }

Status check_path_segment(std::string_view name) {
  // The set is passed with its length of 4, since a bare literal would end at the NUL and leave
  // that character out. Refusing "/" also matters for joining: with std::filesystem an absolute
  // right-hand side such as "/etc" replaces the folder on its left.
  const bool bad = name.empty() || name == "." || name == ".." ||
                   name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
  if (bad) {
    return err("Invalid name " + directory::quoted(utf8::lossy(name)) +
               ": it must be a single path segment (not empty, not \".\" or \"..\", without \"/\", \"\\\", "
               "\":\" or NUL)");
  }
  return {};
}

bool is_dev_executable(const fs::path& executable) {
  if (!executable.has_parent_path()) {
    platform::out_line("Application is not running in dev mode");
    return false;
  }
  // Only the folder is searched, and a marker may stand anywhere in it:
  // "/work/app/target/debug/deps/tool" matches through "/work/app/target/debug/deps".
  const std::string folder = path_text(executable.parent_path());
  for (const auto marker : kDevMarkers) {
    if (folder.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool is_dev_mode() {
  const auto exe = platform::current_executable();
  // An executable that cannot be determined counts as not development, so resolve_project_root
  // goes on to its candidates instead of failing.
  if (!exe) {
    platform::out_line("Application is not running in dev mode");
    return false;
  }
  return is_dev_executable(*exe);
}

Expected<fs::path> get_dev_project_root() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return err("Failed to get current directory: " + platform::os_error(ec.value()));
  // A working folder of "/" has nothing after its root, and parent_path would hand back "/"
  // itself, so this case becomes an error. Otherwise "/work/app/shell" gives "/work/app".
  if (!cwd.has_relative_path()) return err("Failed to get parent directory");
  return cwd.parent_path();
}

// The path is stored without a check; resolve_project_root tests it on each lookup and passes over
// it while the module is not there.
void set_runtime_root(fs::path path) {
  auto& slot = runtime_root_slot();
  std::lock_guard lock(slot.mutex);
  slot.root = std::move(path);
}

bool has_lerobot_module(const fs::path& folder) {
  // Any metadata counts, so a plain file of that name qualifies as well as a folder.
  std::error_code ec;
  const fs::file_status st = fs::status(folder / "modules" / "lerobot-quorin", ec);
  return !ec && fs::exists(st);
}

Expected<fs::path> resolve_project_root() {
  // The development root is returned without looking for the module, and the candidates below are
  // not consulted.
  if (is_dev_mode()) return get_dev_project_root();

  std::vector<std::string> candidates;
  {
    // The lock covers the disk check too, so set_runtime_root waits for it and the folder tested
    // is the folder returned. The block ends the lock before the other candidates are tried.
    auto& slot = runtime_root_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.root) {
      // Each candidate is recorded before it is tested, so the final error can list every folder
      // that was tried.
      candidates.push_back(path_text(*slot.root));
      if (has_lerobot_module(*slot.root)) return *slot.root;
    }
  }
  if (const char* value = std::getenv("KESTROVA_PROJECT_ROOT"); value != nullptr) {
    const std::string_view raw(value);
    const std::string_view trimmed = trim(raw);
    // Validity is judged on the whole value, blanks included. A value that is blank or not UTF-8
    // is skipped and does not appear in the error's list, while " /srv/app " is tried as
    // "/srv/app".
    if (utf8::is_valid(raw) && !trimmed.empty()) {
      candidates.emplace_back(trimmed);
      const fs::path path{std::string(trimmed)};
      if (has_lerobot_module(path)) return path;
    }
  }
  const fs::path device = device_project_dir();
  candidates.push_back(path_text(device));
  if (has_lerobot_module(device)) return device;

  std::string list = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) list.append(", ");
    list.append(directory::quoted(candidates[i]));
  }
  list.append("]");
  return err("Project root not found. Expected modules/lerobot-quorin in one of: " + list +
             ". Set KESTROVA_PROJECT_ROOT to override.");
}

Expected<fs::path> get_project_log_path(std::string_view file_name) {
  auto root = resolve_project_root();
  if (!root) return std::move(root).take_error();
  return *root / "logs" / std::string(file_name);
}

Expected<fs::path> get_lerobot_dir() {
  auto root = resolve_project_root();
  if (!root) return std::move(root).take_error();
  return *root / "modules" / "lerobot-quorin";
}

Expected<fs::path> get_venv_scripts_dir() {
  auto module = get_lerobot_dir();
  if (!module) return std::move(module).take_error();
  return *module / ".venv" / platform::venv_scripts_dir_name();
}

Expected<fs::path> get_python_executable() {
  auto scripts = get_venv_scripts_dir();
  if (!scripts) return std::move(scripts).take_error();
  return *scripts / platform::venv_python_name();
}

Expected<fs::path> get_lerobot_cache_dir() {
  auto home = platform::home_dir();
  if (!home) return err("Could not determine home directory");
  return *home / ".cache" / "huggingface" / "lerobot";
}

Expected<fs::path> get_config_path(std::string_view nickname) {
  // The name is checked before the home folder is looked up, so a bad nickname is reported as such
  // even when there is no home folder.
  if (auto ok = check_path_segment(nickname); !ok) return std::move(ok).take_error();
  auto cache = get_lerobot_cache_dir();
  if (!cache) return std::move(cache).take_error();
  return *cache / std::string(nickname) / "config.json";
}

Expected<fs::path> get_remote_config_path(std::string_view nickname) {
  if (auto ok = check_path_segment(nickname); !ok) return std::move(ok).take_error();
  auto cache = get_lerobot_cache_dir();
  if (!cache) return std::move(cache).take_error();
  return *cache / std::string(nickname) / "remote_config.json";
}

Expected<fs::path> get_calibration_dir() {
  auto cache = get_lerobot_cache_dir();
  if (!cache) return std::move(cache).take_error();
  return *cache / "calibration" / "robots";
}

Expected<fs::path> get_calibration_file_path(std::string_view robot_type, std::string_view file_name) {
  if (auto ok = check_path_segment(robot_type); !ok) return std::move(ok).take_error();
  if (auto ok = check_path_segment(file_name); !ok) return std::move(ok).take_error();
  auto folder = get_calibration_dir();
  if (!folder) return std::move(folder).take_error();
  return *folder / std::string(robot_type) / std::string(file_name);
}

std::string model_folder_name(std::string_view repo_id) {
  std::string_view rest = repo_id;
  // Walks from the last part towards the first. For "org/model/" the first part is empty, rest
  // shrinks to "org/model", and the next pass returns "model".
  while (true) {
    const auto slash = rest.rfind('/');
    const std::string_view part = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (!trim(part).empty()) return std::string(trim(part));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(0, slash);
  }
  // Reached only when every part is blank: "" stays "" and " / " becomes "/". Both are then
  // refused by check_path_segment in get_ai_model_dir.
  return std::string(trim(repo_id));
}

Expected<fs::path> get_ai_models_dir() {
  auto cache = get_lerobot_cache_dir();
  if (!cache) return std::move(cache).take_error();
  return *cache / "ai_models";
}

Expected<fs::path> get_ai_model_dir(std::string_view repo_id) {
  // The check runs on the derived folder name, not on the id, because an id may contain "/". An id
  // such as "org/.." yields ".." and is refused here.
  const std::string folder = model_folder_name(repo_id);
  if (auto ok = check_path_segment(folder); !ok) return std::move(ok).take_error();
  auto models = get_ai_models_dir();
  if (!models) return std::move(models).take_error();
  return *models / folder;
}

Expected<fs::path> get_ai_model_path(std::string_view repo_id, std::string_view relative) {
  if (auto ok = check_path_segment(relative); !ok) return std::move(ok).take_error();
  auto dir = get_ai_model_dir(repo_id);
  if (!dir) return std::move(dir).take_error();
  return *dir / std::string(relative);
}

}  // namespace quorin::directory
