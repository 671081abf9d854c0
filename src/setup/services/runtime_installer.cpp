#include "setup/services/runtime_installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/platform/beneath.hpp"
#include "core/platform/mounts.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/directory/text.hpp"
#include "setup/services/package_tool.hpp"
#include "setup/services/staging_folder.hpp"
#include "setup/services/update_manifest.hpp"
#include "setup/services/zip_extract.hpp"

namespace quorin::setup {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return directory::path_text(path); }

// The runtime archive is a source tree of some hundred MiB; a body without end stops here.
constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{4} << 30;
// The private folder in the modules folder that a download fills before the archive is renamed
// into place.
constexpr std::string_view kDownloadStagingPrefix = ".download-";

fs::path compile_script(const SetupLayout& layout) {
  return layout.module_dir / "src" / "lerobot" / "robots" / "kestrova" / "kestrova" / "protobuf" /
         "compile.py";
}

// A file or folder of the layout as a path below the data folder.
fs::path below_data(const SetupLayout& layout, const fs::path& path) {
  return path.lexically_relative(layout.app_data);
}

Status download_archive(const SetupLayout& layout, const ProgressCallback& progress,
                        const InstallerOptions& options) {
  report_step(progress, "download", "started", "Downloading lerobot-quorin");
  const std::string url = lerobot_zip_url();
  if (utf8::trim_white_space(url).empty()) {
    report_step(progress, "download", "error", "Missing lerobot-quorin zip URL");
    return err("KESTROVA_LEROBOT_ZIP_URL is not set. Provide a zip URL for lerobot-quorin.");
  }
  const fs::path root = modules_root(layout);
  const fs::path modules_name = layout.modules_dir.filename();
  auto modules = open_setup_folder(root, modules_name, true);
  if (!modules) return err("Failed to create install root: " + modules.error());

  // The archive comes into a private folder of the modules folder and takes its place only
  // whole: an error page never replaces an archive that is already there, and a download that
  // is killed midway leaves a folder that the next run removes, not a part of an archive.
  const std::string archive = shown(layout.archive);
  const std::string archive_name = layout.archive.filename().native();
  // Nothing but a file of its own, or nothing, is replaced by the archive.
  if (const int e = platform::entry_kind_at(modules->fd(), archive_name, false); e != 0 && e != ENOENT) {
    return fail_step(
        progress, "download",
        "Failed to write download to " + archive + ": " + setup_error(root, modules_name / archive_name, e));
  }
  auto staging = StagingFolder::create(*modules, layout.modules_dir, kDownloadStagingPrefix);
  if (!staging)
    return fail_step(progress, "download", "Failed to create " + archive + ": " + staging.error());
  HttpOptions http = options.http;
  if (!http.max_body_bytes) http.max_body_bytes = kMaxArchiveBytes;
  const FileDownload got =
      download_to_file_at(url, http, staging->fd(), archive_name, DownloadFile::Replaced);
  if (got.create_error)
    return fail_step(progress, "download", "Failed to create " + archive + ": " + *got.create_error);
  if (got.http.body_error) {
    return fail_step(progress, "download",
                     "Failed to write download to " + archive + ": " + *got.http.body_error);
  }
  if (got.http.request_error) {
    if (got.created) {
      return fail_step(progress, "download",
                       "Failed to write download to " + archive + ": " + *got.http.request_error);
    }
    return fail_step(progress, "download", "Failed to download " + url + ": " + *got.http.request_error);
  }
  if (!is_success_status(got.http.status)) {
    return fail_step(progress, "download", "Download failed (" + status_text(got.http.status) + "): " + url);
  }
  if (got.close_error) {
    return fail_step(progress, "download",
                     "Failed to write download to " + archive + ": " + *got.close_error);
  }
  if (::renameat(staging->fd(), archive_name.c_str(), modules->fd(), archive_name.c_str()) != 0) {
    return fail_step(progress, "download",
                     "Failed to write download to " + archive + ": " + platform::os_error(errno));
  }
  report_step(progress, "download", "success");
  return {};
}

Status extract_archive(const SetupLayout& layout, const ProgressCallback& progress) {
  report_step(progress, "extract", "started", "Extracting lerobot-quorin");
  const fs::path root = modules_root(layout);
  auto modules = open_setup_folder(root, layout.modules_dir.filename(), false);
  if (!modules)
    return fail_step(progress, "extract",
                     "Failed to open " + shown(layout.modules_dir) + ": " + modules.error());
  if (auto extracted =
          extract_lerobot_zip_at(*modules, layout.modules_dir, layout.archive.filename().native());
      !extracted) {
    return fail_step(progress, "extract", extracted.error());
  }
  report_step(progress, "extract", "success");
  if (!module_present(layout)) {
    report_step(progress, "extract", "error", "lerobot-quorin folder not found after extract");
    return err("lerobot-quorin not found after extracting zip into " + shown(layout.modules_dir));
  }
  return {};
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

Status install_dependencies(const SetupLayout& layout, const fs::path& uv, std::string_view opening,
                            const ProgressCallback& progress) {
  report_step(progress, "deps", "started", opening);
  const std::array<std::string, 4> full = {"pip", "install", "-e", ".[kestrova]"};
  if (auto installed =
          run_setup_command(uv, full, layout.module_dir, "uv pip install", setup_guard(layout, uv));
      !installed) {
    const std::string why = lower(installed.error());
    if (why.find("vosk") == std::string::npos && why.find("no solution found") == std::string::npos) {
      return fail_step(progress, "deps", installed.error());
    }
    report_step(progress, "deps", "started",
                "vosk not available on this platform; installing core dependencies.");
    const std::array<std::string, 4> core = {"pip", "install", "-e", "."};
    if (auto fallback =
            run_setup_command(uv, core, layout.module_dir, "uv pip install (core)", setup_guard(layout, uv));
        !fallback) {
      return fail_step(progress, "deps", fallback.error());
    }
  }
  report_step(progress, "deps", "success");
  return {};
}

Status compile_protobuf(const SetupLayout& layout, const ProgressCallback& progress) {
  const fs::path script = compile_script(layout);
  if (!is_present(script)) {
    report_step(progress, "protobuf", "success", "Protobuf compile step skipped");
    return {};
  }
  report_step(progress, "protobuf", "started", "Compiling protobuf");
  const std::array<std::string, 1> args = {script.string()};
  if (auto compiled = run_setup_command(layout.python, args, layout.module_dir, "compile protobuf",
                                        setup_guard(layout, layout.python));
      !compiled) {
    return fail_step(progress, "protobuf", compiled.error());
  }
  report_step(progress, "protobuf", "success");
  return {};
}

// The environment is whole when its interpreter starts and runs as that environment: only then
// may the setup marker say that the runtime is installed.
Status check_environment(const SetupLayout& layout, const ProgressCallback& progress) {
  const std::array<std::string, 2> args = {"-c",
                                           "import sys; sys.exit(0 if sys.prefix != sys.base_prefix else 1)"};
  if (auto whole = run_setup_command(layout.python, args, layout.module_dir, "virtual environment check",
                                     setup_guard(layout, layout.python));
      !whole) {
    return fail_step(progress, "venv", "The virtual environment is not whole: " + whole.error());
  }
  return {};
}

// The setup marker vouches for the module folder and its environment as this run left them: it
// goes (and its going reaches the disk) before a run's first change, and comes back only once
// the run's last step has finished and what it wrote is on the disk. A run killed or cut off at
// any moment between leaves no marker, whatever it had done.
Status withdraw_setup_marker(const SetupLayout& layout) {
  if (auto removed = remove_setup_file(layout.app_data, below_data(layout, layout.setup_marker)); !removed) {
    return err("Failed to remove setup marker: " + removed.error());
  }
  return {};
}

Status finish(const SetupLayout& layout, const ProgressCallback& progress, const InstallerOptions& options) {
  if (auto whole = check_environment(layout, progress); !whole) return whole;
  if (const int e = platform::sync_file_system(layout.module_dir); e != 0) {
    return err("Failed to write " + shown(layout.module_dir) + " to the disk: " + platform::os_error(e));
  }
  if (auto written = write_setup_file(layout.app_data, below_data(layout, layout.setup_marker), "ok");
      !written) {
    return err("Failed to write setup marker: " + written.error());
  }
  // The commit marker only informs the update check; an installation never fails for it.
  if (auto commit = fetch_updater_manifest(options.http); commit && *commit) {
    (void)write_commit_marker(layout.app_data, **commit);
  }
  directory::set_runtime_root(layout.app_data);
  report_step(progress, "complete", "success", "Setup complete");
  return {};
}

// The package tool clears and makes the environment's folder by its own paths. What stands there
// is cleared first by the guard: a link, a FIFO or a mount point in the place of .venv is refused
// by name (left as it is), and a mount point inside it is refused and never cleared through.
Status clear_environment(const SetupLayout& layout) {
  const fs::path root = modules_root(layout);
  const fs::path module = layout.module_dir.lexically_relative(root);
  auto folder = open_setup_folder(root, module, false);
  if (!folder) return err(folder.error());
  const std::string name = layout.python.lexically_relative(layout.module_dir).begin()->native();
  int e = platform::entry_kind_at(folder->fd(), name, true);
  if (e == ENOENT) return {};
  if (e != 0) return err(setup_error(root, module / name, e));
  if (e = platform::remove_entry_at(*folder, name); e == platform::kCrossesMount) {
    return err(shown(layout.module_dir / name) +
               " is refused: a mount point inside it is not cleared through");
  } else if (e != 0) {
    return err("Failed to clear " + shown(layout.module_dir / name) + ": " + platform::os_error(e));
  }
  return {};
}

Status create_setup_dir(const SetupLayout& layout) {
  if (auto made = open_setup_folder(layout.app_data, below_data(layout, layout.setup_dir), true); !made) {
    return err("Failed to create setup directory: " + made.error());
  }
  return {};
}

Status repair(const ProgressCallback& progress, const InstallerOptions& options) {
  auto layout = derive_setup_layout();
  if (!layout) return std::move(layout).take_error();
  if (!module_present(*layout) || !interpreter_present(*layout)) {
    return install_lerobot_runtime(progress, options);
  }
  if (auto made = create_setup_dir(*layout); !made) return made;
  if (auto withdrawn = withdraw_setup_marker(*layout); !withdrawn) return withdrawn;
  report_step(progress, "download", "success", "lerobot-quorin already present");
  report_step(progress, "extract", "success", "lerobot-quorin already extracted");
  report_step(progress, "uv", "started", "Preparing uv runtime");
  auto uv = ensure_uv_binary(layout->app_data, resource_dir());
  if (!uv) return std::move(uv).take_error();
  report_step(progress, "uv", "success");
  report_step(progress, "venv", "success", "Using existing virtual environment");
  if (auto deps = install_dependencies(*layout, *uv, "Reinstalling dependencies", progress); !deps)
    return deps;
  if (auto compiled = compile_protobuf(*layout, progress); !compiled) return compiled;
  return finish(*layout, progress, options);
}

std::mutex& setup_run_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Status prepare_setup_run(const SetupLayout& layout) {
  // A mount below the modules folder shows another tree there: the run would install into it, and
  // the reset remove it.
  std::vector<fs::path> mounts;
  std::error_code ec;
  const fs::path modules = fs::weakly_canonical(layout.modules_dir, ec);
  if (const int e = platform::mounts_below(ec ? layout.modules_dir : modules, mounts); e != 0) {
    return err("Refusing to set up the runtime: the mount table cannot be read: " + platform::os_error(e));
  }
  if (!mounts.empty()) {
    return err("Refusing to set up the runtime in " + shown(layout.modules_dir) + ": " +
               shown(mounts.front()) + " is a mount point, not a folder of its own");
  }
  if (auto ended = end_leftover_setup_writers(layout.module_dir); !ended) return ended;
  // Not made here: a run that finds no modules folder has no leftovers in it.
  if (auto folder = open_setup_folder(modules_root(layout), layout.modules_dir.filename(), false)) {
    remove_leftover_folders(*folder, kExtractStagingPrefix);
    remove_leftover_folders(*folder, kDownloadStagingPrefix);
  }
  return {};
}

Expected<SetupRunLock> SetupRunLock::try_acquire() {
  std::unique_lock lock(setup_run_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return err("Setup is already running");
  return SetupRunLock(std::move(lock));
}

Status install_lerobot_runtime(const ProgressCallback& progress, const InstallerOptions& options) {
  auto layout = derive_setup_layout();
  if (!layout) return std::move(layout).take_error();
  if (check_lerobot_setup(*layout).installed) {
    directory::set_runtime_root(layout->app_data);
    return {};
  }
  if (auto made = create_setup_dir(*layout); !made) return made;
  if (auto withdrawn = withdraw_setup_marker(*layout); !withdrawn) return withdrawn;

  if (module_present(*layout)) {
    report_step(progress, "download", "success", "lerobot-quorin already present");
    report_step(progress, "extract", "success", "lerobot-quorin already extracted");
  } else {
    if (auto downloaded = download_archive(*layout, progress, options); !downloaded) return downloaded;
    if (auto extracted = extract_archive(*layout, progress); !extracted) return extracted;
  }

  report_step(progress, "uv", "started", "Installing uv runtime");
  auto uv = ensure_uv_binary(layout->app_data, resource_dir());
  if (!uv) return fail_step(progress, "uv", uv.error());
  report_step(progress, "uv", "success");

  report_step(progress, "venv", "started", "Creating virtual environment");
  const std::array<std::string, 2> venv = {"venv", "--clear"};
  if (auto cleared = clear_environment(*layout); !cleared) {
    return fail_step(progress, "venv", "Failed to create virtual environment: " + cleared.error());
  }
  if (auto created = run_setup_command(*uv, venv, layout->module_dir, "uv venv", setup_guard(*layout, *uv));
      !created) {
    return fail_step(progress, "venv", created.error());
  }
  report_step(progress, "venv", "success");

  if (auto deps = install_dependencies(*layout, *uv, "Installing dependencies", progress); !deps) return deps;
  if (auto compiled = compile_protobuf(*layout, progress); !compiled) return compiled;
  return finish(*layout, progress, options);
}

Status run_lerobot_setup(bool force, const ProgressCallback& progress, const InstallerOptions& options) {
  if (auto layout = derive_setup_layout()) {
    if (auto begun = prepare_setup_run(*layout); !begun) return begun;
  }
  auto status = check_lerobot_setup();
  if (status && status->installed) {
    if (!force) {
      report_step(progress, "complete", "success", "Setup already complete");
      return {};
    }
    return repair(progress, options);
  }
  return install_lerobot_runtime(progress, options);
}

namespace {

// Removes the module folder with all it holds, below the folder that holds the modules folder
// (which may itself be a link): a link, a FIFO or a mount point in the modules folder's place is
// refused by name, and a link or a mount point inside is never removed through.
Status remove_module_folder(const SetupLayout& layout) {
  const fs::path root = layout.modules_dir.parent_path();
  const platform::OpenFolder top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.fd() < 0)
    return errno == ENOENT ? Status{} : err("Failed to remove lerobot-quorin: " + platform::os_error(errno));
  const fs::path relative = layout.modules_dir.filename();
  platform::OpenFolder modules;
  int e = platform::open_folder_beneath(top.fd(), relative, false, modules);
  if (e == 0) e = platform::remove_entry_at(modules, layout.module_dir.filename().native());
  if (e == 0 || e == ENOENT) return {};
  if (platform::is_refusal(e)) {
    return err("Failed to remove lerobot-quorin: " + layout.module_dir.string() + " is refused: " +
               platform::refusal_text(root, top.fd(), relative / layout.module_dir.filename(), e));
  }
  return err("Failed to remove lerobot-quorin: " + platform::os_error(e));
}

}  // namespace

Status reset_lerobot_runtime(const ProgressCallback& progress, const InstallerOptions& options) {
  auto layout = derive_setup_layout();
  if (!layout) return std::move(layout).take_error();
  if (auto begun = prepare_setup_run(*layout); !begun) return begun;
  report_step(progress, "reset", "started", "Removing lerobot-quorin runtime");
  // The markers go first: a reset cut off while it removes the module folder is not installed.
  const std::array<std::pair<const fs::path*, const char*>, 3> markers = {{
      {&layout->setup_marker, "Failed to remove setup marker: "},
      {&layout->extras_marker, "Failed to remove desktop extras marker: "},
      {&layout->commit_marker, "Failed to remove commit marker: "},
  }};
  for (const auto& [marker, failure] : markers) {
    if (auto removed = remove_setup_file(layout->app_data, below_data(*layout, *marker)); !removed)
      return err(failure + removed.error());
  }
  if (Status removed = remove_module_folder(*layout); !removed) return removed;
  report_step(progress, "reset", "success", "Reset complete. Reinstalling modules.");
  return install_lerobot_runtime(progress, options);
}

}  // namespace quorin::setup
