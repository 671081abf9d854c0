#include "setup/services/setup_layout.hpp"

#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json/record_file.hpp"
#include "core/platform/platform.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/run_tool.hpp"

namespace quorin::setup {

namespace fs = std::filesystem;

void report_step(const ProgressCallback& progress, std::string_view step, std::string_view status,
                 std::optional<std::string_view> message) {
  SetupProgress report{std::string(step), std::string(status), std::nullopt};
  if (message) report.message = std::string(*message);
  progress(std::move(report));
}

Error fail_step(const ProgressCallback& progress, std::string_view step, std::string message) {
  report_step(progress, step, "error", message);
  return err(std::move(message));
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

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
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
  process::ChildCommand command;
  command.program = layout.python.string();
  command.args = {"-c", std::string(kEnvironmentCheck)};
  command.working_dir = layout.module_dir;
  command.end_with_parent = true;
  auto ran = process::run_tool(std::move(command));
  return ran && ran->succeeded();
}

}  // namespace

namespace {

// The environment's interpreter is asked only when `ask_interpreter` and all else is there.
SetupStatus check_setup(const SetupLayout& layout, bool ask_interpreter) {
  std::vector<std::string> missing;
  const bool module = is_folder(layout.module_dir);
  if (!module) missing.emplace_back("modules/lerobot-quorin");
  const bool python = is_present(layout.python);
  const bool marker = is_present(layout.setup_marker);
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
  return check_setup(*layout, false);
}

}  // namespace quorin::setup
