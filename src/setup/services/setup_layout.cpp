/*
 * Turns the data folder into the set of paths of an installation, and reaches what lies at them
 * one folder at a time instead of by full path. The helpers split a path into a root and a part
 * relative to it, open the parent folder through the platform guard, then look at, replace or
 * unlink the last name against that open folder's descriptor. The installed check builds on the
 * same helpers: it collects the names of absent parts and starts the environment's interpreter
 * only as its last and most costly question. Nothing is cached here, so an answer holds for the
 * moment of the call.
 */
#include "setup/services/setup_layout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json/record_file.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/platform.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/run_tool.hpp"

namespace quorin::setup {

namespace fs = std::filesystem;

void report_step(const ProgressCallback& progress, std::string_view step, std::string_view status,
                 std::optional<std::string_view> message) {
  SetupProgress report{std::string(step), std::string(status), std::nullopt};
  if (message) report.message = std::string(*message);
  // The callback must hold a function: an empty std::function throws std::bad_function_call here.
  progress(std::move(report));
}

Error fail_step(const ProgressCallback& progress, std::string_view step, std::string message) {
  // The report takes its own copy of the text, so it has to come before the move into the error;
  // the other way round it would carry a moved-from string.
  report_step(progress, step, "error", message);
  return err(std::move(message));
}

// The parent of the modules folder is right in both modes: /d/modules gives the data folder /d,
// and /p/modules in dev mode gives the project root /p.
fs::path modules_root(const SetupLayout& layout) { return layout.modules_dir.parent_path(); }

std::string setup_error(const fs::path& root, const fs::path& relative, int error) {
  return platform::below_error_text(root, relative, error);
}

Expected<platform::OpenFolder> open_setup_folder(const fs::path& root, const fs::path& relative,
                                                 bool create) {
  platform::OpenFolder folder;
  if (const int e = platform::open_folder_below(root, relative, create, folder); e != 0) {
    if (platform::is_refusal(e)) return err(setup_error(root, relative, e));
    // Outside a refusal the text names no path, so callers put their own words in front of it.
    return err(platform::os_error(e));
  }
  return folder;
}

Status write_setup_file(const fs::path& root, const fs::path& relative, std::string_view bytes, mode_t mode) {
  auto folder = open_setup_folder(root, relative.parent_path(), true);
  if (!folder) return std::move(folder).take_error();
  const std::string name = relative.filename().native();
  // ENOENT is the first write of this file and goes on. Any other result stops before the
  // replacement, so what stands at the name is left as it is.
  if (const int e = platform::entry_kind_at(folder->fd(), name, false); e != 0 && e != ENOENT) {
    return err(setup_error(root, relative, e));
  }
  if (const int e =
          platform::replace_file_contents_at(*folder, name, bytes, mode, platform::ExistingMode::Keep);
      e != 0) {
    return err(platform::os_error(e));
  }
  return {};
}

Status remove_setup_file(const fs::path& root, const fs::path& relative) {
  platform::OpenFolder folder;
  if (const int e = platform::open_folder_below(root, relative.parent_path(), false, folder); e != 0) {
    // With the parent folder gone the file is gone too, so removing twice, or before any setup
    // ran, succeeds.
    if (e == ENOENT) return {};
    if (platform::is_refusal(e)) return err(setup_error(root, relative.parent_path(), e));
    return err(platform::os_error(e));
  }
  const std::string name = relative.filename().native();
  if (const int e = platform::entry_kind_at(folder.fd(), name, false); e == ENOENT) {
    return {};
  } else if (e != 0) {
    return err(setup_error(root, relative, e));
  }
  // The file may vanish between the look above and this call; that counts as removed, and the
  // folder is still synced.
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return err(platform::os_error(errno));
  // An unlink changes the folder, not the file, so the folder is what must be synced. The
  // installer relies on this order: its marker has to be off the disk before it changes anything.
  if (::fsync(folder.fd()) != 0) return err(platform::os_error(errno));
  return {};
}

bool setup_entry_present(const fs::path& root, const fs::path& relative, bool folder) {
  platform::OpenFolder at;
  // Every failure reads as absent, a folder that cannot be opened as much as one that is not
  // there.
  if (platform::open_folder_below(root, relative.parent_path(), false, at) != 0) return false;
  return platform::entry_kind_at(at.fd(), relative.filename().native(), folder) == 0;
}

Expected<process::UniqueFd> open_setup_program(const fs::path& root, const fs::path& relative,
                                               bool may_link) {
  // An empty relative path opens the root itself, and false keeps a mere lookup from creating it.
  auto folder = open_setup_folder(root, {}, false);
  if (!folder) return std::move(folder).take_error();
  int opened = -1;
  if (const int e = platform::open_program_beneath(folder->fd(), relative, may_link, opened); e != 0) {
    if (platform::is_refusal(e)) return err(setup_error(root, relative, e));
    return err(platform::os_error(e));
  }
  return process::UniqueFd(opened);
}

Expected<fs::path> setup_app_data_dir() {
  auto folder = platform::app_data_dir();
  if (!folder) {
    return err("Failed to get app data directory: neither XDG_DATA_HOME nor HOME names an absolute folder");
  }
  return *folder;
}

Expected<SetupLayout> derive_setup_layout(const fs::path& app_data, bool dev_mode) {
  SetupLayout layout;
  layout.app_data = app_data;
  layout.setup_dir = app_data / "setup";
  layout.setup_marker = layout.setup_dir / "lerobot_quorin_installed";
  layout.extras_marker = layout.setup_dir / "lerobot_quorin_desktop_extras_installed";
  layout.commit_marker = layout.setup_dir / "lerobot_quorin_commit.json";
  layout.bin_dir = app_data / "bin";
  if (dev_mode) {
    auto root = directory::get_dev_project_root();
    if (!root) return std::move(root).take_error();
    layout.modules_dir = *root / "modules";
  } else {
    layout.modules_dir = app_data / "modules";
  }
  // These three follow modules_dir and so must be set after the mode is chosen. With data folder
  // /d and project root /p, dev mode gives /p/modules/lerobot-quorin and
  // /p/modules/lerobot-quorin.zip, while the markers stay in /d/setup.
  layout.module_dir = layout.modules_dir / "lerobot-quorin";
  layout.python = runtime_python_path(layout.module_dir);
  layout.archive = layout.modules_dir / "lerobot-quorin.zip";
  return layout;
}

Expected<SetupLayout> derive_setup_layout() {
  auto app_data = setup_app_data_dir();
  if (!app_data) return std::move(app_data).take_error();
  return derive_setup_layout(*app_data, directory::is_dev_mode());
}

fs::path runtime_python_path(const fs::path& module_dir) {
  return module_dir / ".venv" / platform::venv_scripts_dir_name() / platform::venv_python_name();
}

bool is_present(const fs::path& path) { return json::file_present(path); }

bool module_present(const SetupLayout& layout) {
  return setup_entry_present(modules_root(layout),
                             layout.modules_dir.filename() / layout.module_dir.filename(), true);
}

fs::path interpreter_below(const SetupLayout& layout) {
  // Works on the text of the paths alone, without the disk; the result begins
  // modules/lerobot-quorin/.venv.
  return layout.python.lexically_relative(modules_root(layout));
}

bool interpreter_present(const SetupLayout& layout) {
  // The opened program is dropped at once, so a later run has to open or check it again.
  return static_cast<bool>(open_setup_program(modules_root(layout), interpreter_below(layout), true));
}

bool marker_present(const SetupLayout& layout, const fs::path& marker) {
  return setup_entry_present(layout.app_data, marker.lexically_relative(layout.app_data));
}

namespace {

// Run by the environment's interpreter in the module folder: succeeds when it runs as that
// environment and the module is installed into it (a distribution whose direct_url.json names
// the module folder, as an editable install of the package tool leaves it), that is when the
// dependencies step finished in this environment.
constexpr std::string_view kEnvironmentCheck = R"(import sys
if sys.prefix == sys.base_prefix:
    sys.exit(1)
import importlib.metadata, json, os, urllib.parse
here = os.path.realpath(os.getcwd())
for dist in importlib.metadata.distributions():
    try:
        url = json.loads(dist.read_text("direct_url.json") or "{}").get("url", "")
    except ValueError:
        continue
    if url.startswith("file://") and os.path.realpath(urllib.parse.unquote(url[7:])) == here:
        sys.exit(0)
sys.exit(2)
)";

bool environment_is_whole(const SetupLayout& layout) {
  // The interpreter is checked just before and runs in the module folder opened by the guard.
  auto folder = open_setup_folder(modules_root(layout),
                                  layout.module_dir.lexically_relative(modules_root(layout)), false);
  if (!folder || !interpreter_present(layout)) return false;
  process::ChildCommand command;
  command.program = layout.python.string();
  command.args = {"-c", std::string(kEnvironmentCheck)};
  command.working_dir = layout.module_dir;
  // The descriptor belongs to the local folder above, which must stay alive until run_tool has
  // returned.
  command.working_dir_fd = folder->fd();
  command.end_with_parent = true;
  auto ran = process::run_tool(std::move(command));
  return ran && ran->succeeded();
}

}  // namespace

namespace {

// The environment's interpreter is asked only when `ask_interpreter` and all else is there.
SetupStatus check_setup(const SetupLayout& layout, bool ask_interpreter) {
  // With the module and interpreter there but no marker, the list is just "setup marker" and no
  // process is started.
  std::vector<std::string> missing;
  const bool module = module_present(layout);
  if (!module) missing.emplace_back("modules/lerobot-quorin");
  const bool python = interpreter_present(layout);
  const bool marker = marker_present(layout, layout.setup_marker);
  // The marker tells of the installation as it ended; the environment may have been changed
  // since: only one whose interpreter answers for it counts.
  if (!python || (ask_interpreter && module && marker && !environment_is_whole(layout))) {
    missing.emplace_back("lerobot-quorin/.venv");
  }
  if (!marker) missing.emplace_back("setup marker");
  return SetupStatus::from_missing(std::move(missing));
}

}  // namespace

SetupStatus check_lerobot_setup(const SetupLayout& layout) { return check_setup(layout, true); }

Expected<SetupStatus> check_lerobot_setup() {
  auto layout = derive_setup_layout();
  if (!layout) return std::move(layout).take_error();
  return check_lerobot_setup(*layout);
}

Expected<SetupStatus> check_lerobot_setup_files() {
  auto layout = derive_setup_layout();
  if (!layout) return std::move(layout).take_error();
  // Differs from the full check only when module, interpreter and marker are all there: a broken
  // environment then still passes here.
  return check_setup(*layout, false);
}

}  // namespace quorin::setup
