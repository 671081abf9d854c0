#include "setup/services/package_tool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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

#include "core/platform/beneath.hpp"
#include "core/platform/fd_write.hpp"
#include "core/platform/os_error.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/decimal.hpp"
#include "core/types/text_lines.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/python_env.hpp"
#include "services/directory/text.hpp"
#include "services/process/run_tool.hpp"
#include "services/process/unique_fd.hpp"
#include "setup/services/setup_layout.hpp"

namespace quorin::setup {

namespace fs = std::filesystem;

namespace {

// Where the application's build takes the tool from, as the not-found text names it.
constexpr std::string_view kBundledToolFolder = "resources/uv";
// How long leftover writers get to end after SIGKILL.
constexpr std::chrono::seconds kLeftoverEndWait{10};

bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// What a command's start holds open until it returns: the program's descriptor and its folder.
struct HeldPlaces {
  process::UniqueFd program;
  platform::OpenFolder folder;
};

// Puts the program and the working folder into the command, each checked by the guard just
// before the start when the guard names its root: a program below a root is run from the
// descriptor the guard opened ("/proc/self/fd/N", its path as its argv[0]), the environment's
// interpreter by its path right after its check; the child starts in the folder the guard opened.
// The error names the place refused, or says that the program is not there.
Status place_command(process::ChildCommand& command, const fs::path& program,
                     const std::optional<fs::path>& working_dir, const SetupGuard& guard, HeldPlaces& held,
                     std::string_view label) {
  command.program = program.string();
  if (guard.program_root.empty()) {
    if (!is_present(program)) {
      return err(std::string(label) + " executable not found at: " + directory::path_text(program));
    }
  } else {
    auto opened = open_setup_program(guard.program_root, program.lexically_relative(guard.program_root),
                                     guard.program_may_link);
    if (!opened && opened.error().find(" is refused: ") != std::string::npos) {
      return err(std::string(label) + " executable is not usable: " + opened.error());
    }
    if (!opened)
      return err(std::string(label) + " executable not found at: " + directory::path_text(program));
    if (!guard.program_may_link) {
      held.program = std::move(*opened);
      command.program = "/proc/self/fd/" + std::to_string(held.program.get());
      command.argv0 = program.string();
      command.inherited_fds.push_back(held.program.get());
    }
  }
  if (working_dir) {
    command.working_dir = *working_dir;
    if (!guard.working_root.empty()) {
      auto folder =
          open_setup_folder(guard.working_root, working_dir->lexically_relative(guard.working_root), false);
      if (!folder) return err("Refusing to run " + std::string(label) + ": " + folder.error());
      held.folder = std::move(*folder);
      command.working_dir_fd = held.folder.fd();
    }
  }
  return {};
}

// Runs the program to its end with its output dropped; its exit status, or none when it could
// not be started.
std::optional<process::ExitStatus> run_quietly(const fs::path& program, std::vector<std::string> args,
                                               const SetupGuard& guard = {}) {
  process::ChildCommand command;
  HeldPlaces held;
  if (!place_command(command, program, std::nullopt, guard, held, "")) return std::nullopt;
  command.args = std::move(args);
  command.end_with_parent = true;
  auto ran = process::run_tool(std::move(command));
  if (!ran) return std::nullopt;
  return ran->status;
}

// The record of the setup commands that run in a folder: the file "." + the folder's name +
// "-setup-writers" beside it, in the data folder. Each line is one command's process group (the
// command's own process id), that process's start time, and the process id and start time of the
// program that ran it: "GROUP START OWNER OWNER_START". A line stays while its command runs.
fs::path writer_record(const fs::path& working_dir) {
  return working_dir.parent_path() / ("." + working_dir.filename().string() + "-setup-writers");
}

// The record's folder (the modules folder) and its name there; the folder is opened below the
// folder that holds it by the guard, so that the record is never opened, written or removed
// through a link, a FIFO or a mount point in the place of either.
struct RecordPlace {
  platform::OpenFolder folder;
  std::string name;
};

std::optional<RecordPlace> record_place(const fs::path& working_dir) {
  const fs::path record = writer_record(working_dir);
  const fs::path folder = record.parent_path();
  RecordPlace place;
  if (platform::open_folder_below(folder.parent_path(), folder.filename(), false, place.folder) != 0)
    return std::nullopt;
  place.name = record.filename().native();
  return place;
}

struct WriterEntry {
  pid_t group = 0;
  std::string started;
  std::uint32_t owner = 0;
  std::string owner_started;
  [[nodiscard]] std::string line() const {
    return std::to_string(group) + " " + started + " " + std::to_string(owner) + " " + owner_started;
  }
};

// The record, opened (made when `create`) and locked (flock) for one change; none when it cannot
// be opened.
process::UniqueFd locked_record(const fs::path& working_dir, bool create) {
  const auto place = record_place(working_dir);
  if (!place) return process::UniqueFd();
  int opened = -1;
  if (platform::open_beneath(place->folder.fd(), place->name, O_RDWR | (create ? O_CREAT : 0), 0600,
                             opened) != 0)
    return process::UniqueFd();
  process::UniqueFd fd(opened);
  while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  return fd;
}

std::vector<WriterEntry> read_record(int fd) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
    if (got <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
    at += got;
  }
  std::vector<WriterEntry> entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream parts(line);
    WriterEntry entry;
    if (parts >> entry.group >> entry.started >> entry.owner >> entry.owner_started && entry.group > 1) {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// Writes the entries into the locked record; a record without entries is removed, so that a
// folder where nothing runs holds none.
void write_record(int fd, const fs::path& working_dir, const std::vector<WriterEntry>& entries) {
  if (entries.empty()) {
    if (const auto place = record_place(working_dir)) {
      // Only the record that is locked here: never a link or another file put in its place.
      struct stat named {};
      struct stat held {};
      if (::fstatat(place->folder.fd(), place->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        (void)::unlinkat(place->folder.fd(), place->name.c_str(), 0);
      }
    }
    return;
  }
  std::string text;
  for (const auto& entry : entries) text += entry.line() + "\n";
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return;
  (void)platform::write_all(fd, text);
}

// The start time's clock ticks since boot, of a text from process_start_time ("BOOT/TICKS").
std::optional<std::pair<std::string, std::uint64_t>> start_ticks(const std::string& started) {
  const auto slash = started.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto ticks = parse_decimal<std::uint64_t>(std::string_view(started).substr(slash + 1));
  if (!ticks) return std::nullopt;
  return std::pair{started.substr(0, slash), *ticks};
}

// The processes that still run in the recorded command's process group. A group lives on in
// its members after its first process has ended, and its number is not given to another group
// while any of them runs; when a process of that number runs again, it is the command's own only
// with the recorded start time. Members started before the command are never its own.
std::vector<pid_t> group_members(const WriterEntry& entry) {
  const auto leader = static_cast<std::uint32_t>(entry.group);
  if (platform::running_process_group(leader) && !platform::process_runs_since(leader, entry.started)) {
    return {};
  }
  const auto since = start_ticks(entry.started);
  if (!since) return {};
  std::vector<pid_t> members;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto number = parse_decimal<std::uint32_t>(name);
    if (!number) continue;
    const std::uint32_t pid = *number;
    const auto group = platform::running_process_group(pid);
    if (!group || *group != entry.group) continue;
    const auto started = platform::process_start_time(pid);
    const auto ticks = started ? start_ticks(*started) : std::nullopt;
    if (!ticks || ticks->first != since->first || ticks->second < since->second) continue;
    members.push_back(static_cast<pid_t>(pid));
  }
  return members;
}

// Adds the command's line to the record while it runs, and takes it out again.
class RecordedWriter {
 public:
  explicit RecordedWriter(fs::path working_dir) : working_dir_(std::move(working_dir)) {}
  RecordedWriter(const RecordedWriter&) = delete;
  RecordedWriter& operator=(const RecordedWriter&) = delete;
  ~RecordedWriter() {
    if (!entry_) return;
    const process::UniqueFd fd = locked_record(working_dir_, false);
    if (!fd) return;
    std::vector<WriterEntry> entries = read_record(fd.get());
    std::erase_if(entries, [&](const WriterEntry& e) { return e.line() == entry_->line(); });
    write_record(fd.get(), working_dir_, entries);
  }
  void started(const process::Child& child) {
    const std::uint32_t self = platform::current_process_id();
    WriterEntry entry{static_cast<pid_t>(child.id()), platform::process_start_time(child.id()).value_or("?"),
                      self, platform::process_start_time(self).value_or("?")};
    const process::UniqueFd fd = locked_record(working_dir_, true);
    if (!fd) return;
    std::vector<WriterEntry> entries = read_record(fd.get());
    entries.push_back(entry);
    write_record(fd.get(), working_dir_, entries);
    entry_ = std::move(entry);
  }

 private:
  fs::path working_dir_;
  std::optional<WriterEntry> entry_;
};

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
Expected<fs::path> install_copy(const fs::path& source, const fs::path& app_data, const fs::path& bin_dir) {
  const fs::path bin = bin_dir.lexically_relative(app_data);
  if (auto made = open_setup_folder(app_data, bin, true); !made) {
    return err("Failed to create bin directory: " + made.error());
  }
  std::ifstream in(source, std::ios::binary);
  if (!in.is_open()) return err("Failed to copy uv binary: " + platform::os_error(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) return err("Failed to copy uv binary: " + platform::os_error(errno));
  const fs::path target = bin_dir / source.filename();
  if (auto written = write_setup_file(app_data, bin / source.filename(), bytes.str(), 0755); !written) {
    return err("Failed to copy uv binary: " + written.error());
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
    // The program's own copy, below the data folder: a link, a FIFO or a mount point in its place
    // (or in bin's) is refused by name, never run.
    const fs::path relative = copy.lexically_relative(app_data);
    platform::OpenFolder folder;
    int e = platform::open_folder_below(app_data, relative.parent_path(), false, folder);
    if (e == 0) e = platform::entry_kind_at(folder.fd(), relative.filename().native(), false);
    if (e == ENOENT) continue;
    if (e != 0) return err("Existing uv binary is not usable: " + setup_error(app_data, relative, e));
    if (probe_uv_version(copy, app_data)) return copy;
    return err("Existing uv binary is not usable: " + directory::path_text(copy));
  }

  if (!resources) return err("Failed to get resource directory: " + resources.error());
  for (const auto& carried : {*resources / "resources" / "uv" / tool, *resources / "uv" / tool}) {
    if (is_present(carried)) return install_copy(carried, app_data, bin_dir);
  }

  for (const auto& candidate : system_candidates()) {
    if (!is_present(candidate) || !is_plain_file(candidate)) continue;
    if (probe_uv_version(candidate)) return candidate;
    break;
  }
  return err("Bundled uv binary not found for this platform. Install uv or add it to " +
             std::string(kBundledToolFolder) + ".");
}

SetupGuard setup_guard(const SetupLayout& layout, const fs::path& program) {
  SetupGuard guard;
  guard.working_root = modules_root(layout);
  if (program == layout.python) {
    guard.program_root = modules_root(layout);
    guard.program_may_link = true;
  } else if (const fs::path below = program.lexically_relative(layout.app_data);
             !below.empty() && *below.begin() != "..") {
    guard.program_root = layout.app_data;
  }
  return guard;
}

bool probe_uv_version(const fs::path& program, const fs::path& root) {
  SetupGuard guard;
  guard.program_root = root;
  auto status = run_quietly(program, {"--version"}, guard);
  return status && status->code == 0;
}

Status run_setup_command(const fs::path& program, std::span<const std::string> args,
                         const fs::path& working_dir, std::string_view label, const SetupGuard& guard) {
  process::ChildCommand command;
  HeldPlaces held;
  if (auto placed = place_command(command, program, working_dir, guard, held, label); !placed) return placed;
  command.args.assign(args.begin(), args.end());
  command.end_with_parent = true;
  RecordedWriter recorded(working_dir);
  auto ran = process::run_tool(std::move(command), std::nullopt, std::nullopt,
                               [&recorded](const process::Child& child) { recorded.started(child); });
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
  // A record that cannot be kept (a link, a FIFO or a mount point in its place or its folder's)
  // would let an earlier run's writers go on: the run is refused, by name.
  const fs::path record = writer_record(working_dir);
  const fs::path root = record.parent_path().parent_path();
  const fs::path relative = record.lexically_relative(root);
  platform::OpenFolder folder;
  int e = platform::open_folder_below(root, relative.parent_path(), false, folder);
  if (e == 0) e = platform::entry_kind_at(folder.fd(), relative.filename().native(), false);
  if (platform::is_refusal(e))
    return err("Refusing to set up the runtime: " + setup_error(root, relative, e));
  const process::UniqueFd fd = locked_record(working_dir, false);
  if (!fd) return {};
  std::vector<WriterEntry> entries = read_record(fd.get());
  std::vector<WriterEntry> kept;
  std::vector<pid_t> ended;
  for (const auto& entry : entries) {
    // A command of a program that still runs is that program's to end.
    if (platform::process_runs_since(entry.owner, entry.owner_started)) {
      kept.push_back(entry);
      continue;
    }
    const std::vector<pid_t> members = group_members(entry);
    if (members.empty()) continue;
    ::kill(-entry.group, SIGKILL);
    ended.insert(ended.end(), members.begin(), members.end());
  }
  // A killed process is gone once its new parent has reaped it; that takes a moment.
  const auto deadline = std::chrono::steady_clock::now() + kLeftoverEndWait;
  for (const pid_t pid : ended) {
    const auto member = static_cast<std::uint32_t>(pid);
    while (platform::running_process_group(member) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (platform::running_process_group(member)) {
      return err("A setup command of an earlier run (process " + std::to_string(pid) + ") still runs in " +
                 directory::path_text(working_dir) + " and could not be ended");
    }
  }
  write_record(fd.get(), working_dir, kept);
  return {};
}

bool verify_python_import(const fs::path& python, const SetupGuard& guard) {
  auto status = run_quietly(python, {"-c", "import transformers"}, guard);
  return status && status->code == 0;
}

}  // namespace quorin::setup
