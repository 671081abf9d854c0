#include "setup/services/package_tool.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "main/platform/platform.hpp"
#include "main/platform/whole_file.hpp"
#include "main/types/utf8.hpp"
#include "modules/settings/services/local_tool.hpp"
#include "services/directory/text.hpp"
#include "setup/services/setup_layout.hpp"

namespace quorin::setup {

namespace fs = std::filesystem;

namespace {

// Where the application's build takes the tool from, as the not-found text names it.
constexpr std::string_view kBundledToolFolder = "resources/uv";

bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Runs the program to its end with its output dropped; its exit status, or none when it could
// not be started.
std::optional<process::ExitStatus> run_quietly(const fs::path& program, std::vector<std::string> args) {
  if (!is_present(program)) return std::nullopt;
  process::ChildCommand command;
  command.program = program.string();
  command.args = std::move(args);
  auto ran = settings::run_tool(std::move(command));
  if (!ran) return std::nullopt;
  return ran->status;
}

std::vector<fs::path> system_candidates() {
  std::vector<fs::path> out;
  const std::string name = "uv";
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest(path);
    for (;;) {
      const auto end = rest.find(platform::path_list_separator());
      out.push_back(fs::path(std::string(rest.substr(0, end))) / name);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    out.push_back(fs::path(home) / ".local" / "bin" / name);
    out.push_back(fs::path(home) / ".cargo" / "bin" / name);
  }
  out.push_back(fs::path("/usr/local/bin") / name);
  out.push_back(fs::path("/usr/bin") / name);
  return out;
}

// Copies the tool into the package tool folder through a temporary file renamed into place, so
// that an interrupted copy never leaves a broken tool for every later run to refuse.
Expected<fs::path> install_copy(const fs::path& source, const fs::path& bin_dir) {
  std::error_code ec;
  fs::create_directories(bin_dir, ec);
  if (ec) return err("Failed to create bin directory: " + text::os_error(ec.value()));
  std::ifstream in(source, std::ios::binary);
  if (!in.is_open()) return err("Failed to copy uv binary: " + text::os_error(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) return err("Failed to copy uv binary: " + text::os_error(errno));
  const fs::path target = bin_dir / source.filename();
  if (const int e = platform::replace_file_contents(target, bytes.str(), 0755); e != 0) {
    return err("Failed to copy uv binary: " + text::os_error(e));
  }
  return target;
}

}  // namespace

Expected<fs::path> resource_dir() {
  auto executable = platform::current_executable();
  if (!executable || !executable->has_parent_path()) return err("the program's own path is unknown");
  return executable->parent_path();
}

Expected<fs::path> ensure_uv_binary(const fs::path& app_data, const Expected<fs::path>& resources) {
  const fs::path bin_dir = app_data / "bin";
  const std::string tool(platform::package_tool_name());
  std::vector<fs::path> installed = {bin_dir / tool};
  if (tool != "uv") installed.push_back(bin_dir / "uv");
  for (const auto& copy : installed) {
    if (!is_present(copy)) continue;
    if (probe_uv_version(copy)) return copy;
    return err("Existing uv binary is not usable: " + text::path_text(copy));
  }

  if (!resources) return err("Failed to get resource directory: " + resources.error());
  for (const auto& carried : {*resources / "resources" / "uv" / tool, *resources / "uv" / tool}) {
    if (is_present(carried)) return install_copy(carried, bin_dir);
  }

  for (const auto& candidate : system_candidates()) {
    if (!is_present(candidate) || !is_plain_file(candidate)) continue;
    if (probe_uv_version(candidate)) return candidate;
    break;
  }
  return err("Bundled uv binary not found for this platform. Install uv or add it to " +
             std::string(kBundledToolFolder) + ".");
}

bool probe_uv_version(const fs::path& program) {
  auto status = run_quietly(program, {"--version"});
  return status && status->code == 0;
}

Status run_setup_command(const fs::path& program, std::span<const std::string> args,
                         const fs::path& working_dir, std::string_view label) {
  if (!is_present(program)) {
    return err(std::string(label) + " executable not found at: " + text::path_text(program));
  }
  process::ChildCommand command;
  command.program = program.string();
  command.args.assign(args.begin(), args.end());
  command.working_dir = working_dir;
  auto ran = settings::run_tool(std::move(command));
  if (!ran) return err("Failed to run " + std::string(label) + ": " + ran.error());
  if (ran->succeeded()) return {};
  std::string details;
  const std::string out = utf8::lossy(ran->out);
  const std::string error = utf8::lossy(ran->err);
  if (auto trimmed = settings::trim_ascii(out); !trimmed.empty())
    details.append("\nstdout: ").append(trimmed);
  if (auto trimmed = settings::trim_ascii(error); !trimmed.empty())
    details.append("\nstderr: ").append(trimmed);
  return err(std::string(label) + " failed with status: " + settings::exit_status_text(ran->status) +
             details);
}

bool verify_python_import(const fs::path& python) {
  auto status = run_quietly(python, {"-c", "import transformers"});
  return status && status->code == 0;
}

}  // namespace quorin::setup
