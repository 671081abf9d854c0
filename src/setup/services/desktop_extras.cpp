/*
 * Checks and installs the optional desktop packages on top of an existing runtime. The check
 * gathers every missing piece into one status, while the installer stops at its first failure.
 * Both derive the same layout and use the same import test, and a marker file carries the outcome
 * of an installation over to later checks. Progress goes out step by step through the callback,
 * and the returned status carries the error text.
 */
#include "setup/services/desktop_extras.hpp"

#include <array>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/platform/os_error.hpp"
#include "core/platform/whole_file.hpp"
#include "setup/services/package_tool.hpp"
#include "setup/services/runtime_installer.hpp"

namespace quorin::setup {

Expected<SetupStatus> check_desktop_extras() {
  auto layout = derive_setup_layout();
  if (!layout) return std::move(layout).take_error();
  std::vector<std::string> missing;
  if (!module_present(*layout)) missing.emplace_back("modules/lerobot-quorin");
  const bool has_python = interpreter_present(*layout);
  if (!has_python) missing.emplace_back("lerobot-quorin/.venv");
  if (!marker_present(*layout, layout->extras_marker)) missing.emplace_back("desktop extras marker");
  // The import is tried only with an interpreter present: without one, the list names
  // "lerobot-quorin/.venv" but not "xvla bindings" as well.
  if (has_python && !verify_python_import(layout->python, setup_guard(*layout, layout->python)))
    missing.emplace_back("xvla bindings");
  return SetupStatus::from_missing(std::move(missing));
}

Status install_desktop_extras(const ProgressCallback& progress) {
  auto layout = derive_setup_layout();
  if (!layout) return std::move(layout).take_error();
  if (auto begun = prepare_setup_run(*layout); !begun) return begun;
  // These two tests come before the marker is touched, so a run refused here leaves an earlier
  // marker in place.
  if (!module_present(*layout)) {
    return fail_step(progress, "check", "lerobot-quorin not found. Run the initial setup first.");
  }
  if (!interpreter_present(*layout)) {
    return fail_step(progress, "check",
                     "lerobot-quorin virtual environment not found. Run the initial setup first.");
  }
  // The setup file helpers take the app data folder and a path below it, hence the relative form.
  const std::filesystem::path marker = layout->extras_marker.lexically_relative(layout->app_data);
  if (auto made = open_setup_folder(layout->app_data, marker.parent_path(), true); !made) {
    return err("Failed to create setup directory: " + made.error());
  }
  // The marker vouches for the extras as this run leaves them: it goes before the package tool
  // changes the environment, and comes back only once the bindings import.
  if (auto removed = remove_setup_file(layout->app_data, marker); !removed) {
    return err("Failed to remove desktop extras marker: " + removed.error());
  }

  report_step(progress, "uv", "started", "Preparing uv runtime");
  auto uv = ensure_uv_binary(layout->app_data, resource_dir());
  if (!uv) return std::move(uv).take_error();
  report_step(progress, "uv", "success");

  report_step(progress, "deps", "started", "Installing Kestrova desktop extras");
  // In pip's syntax "." is the project in the current folder, "-e" installs it in editable form,
  // and the brackets select two of its extras.
  const std::array<std::string, 4> args = {"pip", "install", "-e", ".[kestrova-desktop,xvla]"};
  if (auto installed = run_setup_command(*uv, args, layout->module_dir, "uv pip install kestrova-desktop",
                                         setup_guard(*layout, *uv));
      !installed) {
    // The marker is already gone here, so later checks list it as missing until a run completes.
    return installed;
  }
  report_step(progress, "deps", "success");

  report_step(progress, "xvla", "started", "Verifying XVLA bindings");
  // A successful package installation does not prove that the bindings load, so the import
  // decides.
  if (!verify_python_import(layout->python, setup_guard(*layout, layout->python))) {
    report_step(progress, "xvla", "error", "XVLA bindings missing (transformers import failed)");
    return err("XVLA bindings missing. Ensure xvla extras are installed.");
  }
  report_step(progress, "xvla", "success");

  if (auto written = write_setup_file(layout->app_data, marker, "ok"); !written) {
    return err("Failed to write desktop extras marker: " + written.error());
  }
  report_step(progress, "complete", "success", "Desktop extras installed");
  return {};
}

}  // namespace quorin::setup
