#include "setup/services/package_tool.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/os_error.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/text_lines.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/python_env.hpp"
#include "services/directory/text.hpp"
#include "services/process/run_tool.hpp"
#include "setup/services/setup_layout.hpp"

namespace quorin::setup {

namespace fs = std::filesystem;

namespace {

// Where the application's build takes the tool from, as the not-found text names it.
constexpr std::string_view kBundledToolFolder = "resources/uv";
// The mark of a setup command's processes: "PID START FOLDER", the program that ran it (its
// process id and start time) and the command's working folder.
constexpr std::string_view kWriterMark = "QUORIN_SETUP_WRITER";
// How long leftover writers get to end after SIGKILL.
constexpr std::chrono::seconds kLeftoverEndWait{10};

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
  command.end_with_parent = true;
  auto ran = process::run_tool(std::move(command));
  if (!ran) return std::nullopt;
  return ran->status;
}

std::string writer_mark(const fs::path& working_dir) {
  const std::uint32_t self = platform::current_process_id();
  return std::to_string(self) + " " + platform::process_start_time(self).value_or("?") + " " +
         working_dir.string();
}

struct Leftover {
  std::uint32_t pid;
  pid_t group;
};

// This user's processes whose mark names working_dir and a program that no longer runs.
std::vector<Leftover> leftover_writers(const fs::path& working_dir) {
  std::vector<Leftover> found;
  const std::string wanted = std::string(kWriterMark) + "=";
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != ::geteuid()) continue;
    std::ifstream environ_file(it->path() / "environ", std::ios::binary);
    std::string mark;
    for (std::string entry; std::getline(environ_file, entry, '\0');) {
      if (entry.compare(0, wanted.size(), wanted) == 0) mark = entry.substr(wanted.size());
    }
    std::istringstream parts(mark);
    std::uint32_t owner = 0;
    std::string started;
    if (!(parts >> owner >> started)) continue;
    std::string folder;
    std::getline(parts >> std::ws, folder);
    if (folder != working_dir.string() || platform::process_runs_since(owner, started)) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (auto group = platform::running_process_group(pid)) found.push_back({pid, static_cast<pid_t>(*group)});
  }
  return found;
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
  if (ec) return err("Failed to create bin directory: " + platform::os_error(ec.value()));
  std::ifstream in(source, std::ios::binary);
  if (!in.is_open()) return err("Failed to copy uv binary: " + platform::os_error(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) return err("Failed to copy uv binary: " + platform::os_error(errno));
  const fs::path target = bin_dir / source.filename();
  if (const int e = platform::replace_file_contents(target, bytes.str(), 0755); e != 0) {
    return err("Failed to copy uv binary: " + platform::os_error(e));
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
    return err("Existing uv binary is not usable: " + directory::path_text(copy));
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
    return err(std::string(label) + " executable not found at: " + directory::path_text(program));
  }
  process::ChildCommand command;
  command.program = program.string();
  command.args.assign(args.begin(), args.end());
  command.working_dir = working_dir;
  command.end_with_parent = true;
  auto env = directory::current_environment();
  env.insert_or_assign(std::string(kWriterMark), writer_mark(working_dir));
  command.env = std::move(env);
  auto ran = process::run_tool(std::move(command));
  if (!ran) return err("Failed to run " + std::string(label) + ": " + ran.error());
  if (ran->succeeded()) return {};
  std::string details;
  const std::string out = utf8::lossy(ran->out);
  const std::string error = utf8::lossy(ran->err);
  if (auto trimmed = trim_ascii(out); !trimmed.empty()) details.append("\nstdout: ").append(trimmed);
  if (auto trimmed = trim_ascii(error); !trimmed.empty()) details.append("\nstderr: ").append(trimmed);
  return err(std::string(label) + " failed with status: " + process::exit_status_text(ran->status) + details);
}

Status end_leftover_setup_writers(const fs::path& working_dir) {
  const std::vector<Leftover> leftovers = leftover_writers(working_dir);
  if (leftovers.empty()) return {};
  const pid_t own_group = ::getpgrp();
  for (const auto& leftover : leftovers) {
    if (leftover.group > 1 && leftover.group != own_group) ::kill(-leftover.group, SIGKILL);
    ::kill(static_cast<pid_t>(leftover.pid), SIGKILL);
  }
  // A killed process is gone once its new parent has reaped it; that takes a moment.
  const auto deadline = std::chrono::steady_clock::now() + kLeftoverEndWait;
  for (const auto& leftover : leftovers) {
    while (platform::running_process_group(leftover.pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (platform::running_process_group(leftover.pid)) {
      return err("A setup command of an earlier run (process " + std::to_string(leftover.pid) +
                 ") still runs in " + directory::path_text(working_dir) + " and could not be ended");
    }
  }
  return {};
}

bool verify_python_import(const fs::path& python) {
  auto status = run_quietly(python, {"-c", "import transformers"});
  return status && status->code == 0;
}

}  // namespace quorin::setup
