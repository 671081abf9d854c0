#include "setup/services/kiosk_checkout.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/platform/os_error.hpp"
#include "core/platform/whole_file.hpp"
#include "core/types/text_lines.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/directory/text.hpp"
#include "services/process/child.hpp"
#include "services/process/run_tool.hpp"
#include "services/process/unique_fd.hpp"
#include "setup/services/kiosk_git_folders.hpp"

namespace quorin::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultRef = "origin/main";
constexpr std::string_view kSubmodule = "modules/lerobot-quorin";

// Held by every kiosk operation while it runs git: two git processes on one checkout at once
// would fight over its index and references.
std::mutex& kiosk_git_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A reference git would read as an option, a range or an expression is refused before git sees it.
Status check_reference(std::string_view reference) {
  if (!is_reference_name(reference)) return err("Invalid kiosk update reference: " + std::string(reference));
  return {};
}

// The record of an update under way: a file in the checkout's git folder, written before the
// update's first step and removed only once its setup step has finished. Found by a check, it
// tells of an update that did not finish (killed, stopped, or failed at a step). The update that
// wrote it holds it locked (flock) until it removes it: a second update meanwhile would move the
// checkout under the first's setup and its end would take the record of the other's, so it is
// refused. A killed update's lock goes with it; its record stays.
constexpr std::string_view kUpdateRecord = "quorin-kiosk-update";

class UpdateRecord {
 public:
  // Locks and writes the record; refused while another update holds it.
  static Expected<UpdateRecord> begin(const fs::path& checkout, const std::string& reference) {
    const fs::path file = checkout / ".git" / kUpdateRecord;
    const auto failed = [&file] {
      return err("Failed to write " + directory::path_text(file) + ": " + platform::os_error(errno));
    };
    for (;;) {
      process::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) return failed();
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return err("A kiosk update is already running");
        return failed();
      }
      // A record that its update removed after this one opened it holds nobody off: the lock
      // must be on the file that the name holds.
      struct stat held {};
      struct stat named {};
      if (::fstat(fd.get(), &held) != 0 || ::lstat(file.c_str(), &named) != 0 ||
          held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        continue;
      }
      const std::string content = "reference " + reference + "\nsteps fetch reset submodules setup\n";
      if (::ftruncate(fd.get(), 0) != 0 ||
          ::pwrite(fd.get(), content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()) ||
          ::fsync(fd.get()) != 0) {
        return failed();
      }
      if (const int e = platform::sync_folder(file.parent_path()); e != 0) {
        errno = e;
        return failed();
      }
      return UpdateRecord(file, std::move(fd));
    }
  }

  // The update's last step has finished: what the update put in the checkout is on the disk, then
  // the record goes (its removal on the disk too), and then its lock. A power cut before leaves
  // the record, and the update due.
  Status finish(const fs::path& checkout) {
    if (const int e = platform::sync_file_system(checkout); e != 0) {
      return err("Failed to write " + directory::path_text(checkout) +
                 " to the disk: " + platform::os_error(e));
    }
    if (const int e = platform::remove_file_durably(file_); e != 0) {
      return err("Failed to remove " + directory::path_text(file_) + ": " + platform::os_error(e));
    }
    fd_.reset();
    return {};
  }

 private:
  UpdateRecord(fs::path file, process::UniqueFd fd) : file_(std::move(file)), fd_(std::move(fd)) {}
  fs::path file_;
  process::UniqueFd fd_;
};

bool update_unfinished(const fs::path& checkout) {
  struct stat info {};
  return ::lstat((checkout / ".git" / kUpdateRecord).c_str(), &info) == 0;
}

// The record of this program's git work on a checkout: a file in the checkout's git folder that
// each kiosk operation locks (flock) for as long as it runs git and that holds "running" while it
// does. Found saying "running" by the next operation, nobody holding it, it tells of a run that
// was killed while its git ran: the lock files git left then are that run's.
constexpr std::string_view kRunRecord = "quorin-kiosk-git-run";
constexpr std::string_view kRunning = "running\n";

// git's lock files in a git folder and in the repositories of the submodules it keeps: its own
// ("HEAD.lock", "index.lock", "config.lock", ...) and its references' ("refs/heads/main.lock").
std::vector<fs::path> git_lock_files(const fs::path& git_dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    const auto type = it->symlink_status(kind).type();
    if (type == fs::file_type::directory && it->path().filename() == "objects") {
      it.disable_recursion_pending();
      continue;
    }
    if (type == fs::file_type::regular && it->path().extension() == ".lock") found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Whether a process other than this one (a git that somebody else runs) works in the checkout
// or has a file of its git folder open: then a lock file may be that process's own.
bool checkout_in_use(const fs::path& checkout, const fs::path& git_dir) {
  const std::string self = std::to_string(::getpid());
  const auto inside = [](const fs::path& path, const fs::path& folder) {
    return path == folder || lies_below(path, folder);
  };
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == self) continue;
    std::error_code unreadable;
    if (inside(fs::read_symlink(it->path() / "cwd", unreadable), checkout) && !unreadable) return true;
    for (fs::directory_iterator fd(it->path() / "fd", unreadable), fd_end; !unreadable && fd != fd_end;
         fd.increment(unreadable)) {
      std::error_code gone;
      if (inside(fs::read_symlink(fd->path(), gone), git_dir) && !gone) return true;
    }
  }
  return false;
}

// Held by one kiosk operation while it runs git on the checkout. It finds what a killed earlier
// run left, and says "running" in the record until it ends.
class GitRunRecord {
 public:
  // Locks the record, waiting for an operation of another process to end. none: there is no
  // record to keep (a git folder that cannot take it); git then runs unrecorded.
  static GitRunRecord open(const fs::path& checkout) {
    GitRunRecord record;
    record.checkout_ = checkout;
    record.git_dir_ = checkout / ".git";
    const fs::path file = record.git_dir_ / kRunRecord;
    record.fd_.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!record.fd_) return record;
    while (::flock(record.fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string content(kRunning.size() + 1, '\0');
    const ssize_t got = ::pread(record.fd_.get(), content.data(), content.size(), 0);
    record.killed_run_ = got == static_cast<ssize_t>(kRunning.size()) &&
                         std::string_view(content.data(), kRunning.size()) == kRunning;
    return record;
  }
  GitRunRecord(GitRunRecord&&) noexcept = default;
  GitRunRecord& operator=(GitRunRecord&&) = delete;
  GitRunRecord(const GitRunRecord&) = delete;
  GitRunRecord& operator=(const GitRunRecord&) = delete;
  // The run ended (a failing git among it): its git left nothing behind.
  ~GitRunRecord() {
    if (fd_ && marked_) (void)::ftruncate(fd_.get(), 0);
  }

  // The lock files that a killed run of this program left and that no running git holds.
  [[nodiscard]] std::vector<fs::path> left_locks() const {
    if (!killed_run_) return {};
    std::vector<fs::path> locks = git_lock_files(git_dir_);
    if (locks.empty() || checkout_in_use(checkout_, git_dir_)) return {};
    return locks;
  }

  // Removes what a killed run left, then says "running" until this run ends. While a running git
  // may hold the lock files, they stay, and so does the record of the killed run.
  Status repair_and_mark() {
    if (!killed_run_) return mark();
    const std::vector<fs::path> locks = git_lock_files(git_dir_);
    if (!locks.empty() && checkout_in_use(checkout_, git_dir_)) return {};
    for (const fs::path& lock : locks) {
      std::error_code ec;
      fs::remove(lock, ec);
      if (ec) {
        return err("Failed to remove " + directory::path_text(lock) +
                   ", which a killed kiosk update left: " + platform::os_error(ec.value()));
      }
    }
    killed_run_ = false;
    return mark();
  }

  // Says "running" until this run ends, unless the record already tells of a killed run, whose
  // lock files a check leaves for the next update or repair to remove.
  Status mark() {
    if (!fd_ || killed_run_) return {};
    if (::ftruncate(fd_.get(), 0) != 0 ||
        ::pwrite(fd_.get(), kRunning.data(), kRunning.size(), 0) != static_cast<ssize_t>(kRunning.size())) {
      return err("Failed to write " + directory::path_text(git_dir_ / kRunRecord) + ": " +
                 platform::os_error(errno));
    }
    marked_ = true;
    return {};
  }

 private:
  GitRunRecord() = default;
  fs::path checkout_;
  fs::path git_dir_;
  process::UniqueFd fd_;
  bool killed_run_ = false;
  bool marked_ = false;
};

// The check's note on a checkout that a killed run left locked.
std::optional<std::string> repair_note(const GitRunRecord& record, const fs::path& checkout) {
  const std::vector<fs::path> locks = record.left_locks();
  if (locks.empty()) return std::nullopt;
  std::string names;
  for (const auto& lock : locks) {
    names += (names.empty() ? "" : ", ") + lock.lexically_relative(checkout).generic_string();
  }
  return "The kiosk checkout needs a repair: a kiosk update that was ended while git ran left " + names +
         "; the next update or repair removes them";
}

Status run_kiosk_setup(const fs::path& checkout) {
  process::ChildCommand command;
  command.program = "sudo";
  command.args = {"-n", "python3", "setup/kiosk/setup.py", "--use-https"};
  command.working_dir = checkout;
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Inherit;
  command.stderr_mode = process::Stdio::Inherit;
  auto spawned = process::Child::spawn(command);
  if (!spawned) return err("Failed to start kiosk setup: " + spawned.error());
  const process::ExitStatus status = (*spawned)->wait();
  if (status.code == 0) return {};
  return err("Kiosk setup failed with status: " + process::exit_status_text(status));
}

std::optional<std::string> output_or_none(const std::vector<std::string>& args, const fs::path& folder,
                                          const fs::path& checkout, const KioskGitLimits& limits) {
  auto out = git_output(args, folder, checkout, limits.command);
  if (!out) return std::nullopt;
  return std::move(out).value();
}

std::string submodule_branch(const fs::path& checkout, const KioskGitLimits& limits) {
  auto ran = process::run_tool(git_command({"config", "-f", ".gitmodules", "--get",
                                            "submodule." + std::string(kSubmodule) + ".branch"},
                                           checkout, checkout),
                               std::nullopt, limits.command);
  if (ran && ran->succeeded()) {
    if (std::string branch = decoded(ran->out); !branch.empty()) return branch;
  }
  return "main";
}

}  // namespace

std::string kiosk_update_ref() {
  const char* raw = std::getenv("KESTROVA_KIOSK_UPDATE_REF");
  if (raw == nullptr || !utf8::is_valid(raw)) return std::string(kDefaultRef);
  const std::string_view trimmed = trim_ascii(raw);
  return trimmed.empty() ? std::string(kDefaultRef) : std::string(trimmed);
}

bool is_reference_name(std::string_view reference) {
  if (reference.empty() || reference.front() == '-' || reference == "@") return false;
  if (reference.find("..") != std::string_view::npos || reference.find("@{") != std::string_view::npos) {
    return false;
  }
  for (const char c : reference) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) {
      return false;
    }
  }
  if (reference.back() == '.') return false;
  std::size_t start = 0;
  while (start <= reference.size()) {
    const std::size_t end = std::min(reference.find('/', start), reference.size());
    const std::string_view part = reference.substr(start, end - start);
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

Status update_kiosk_checkout(const ProgressCallback& progress, const KioskGitLimits& limits) {
  auto root = directory::resolve_project_root();
  if (!root) return std::move(root).take_error();
  const std::string reference = kiosk_update_ref();
  if (auto checked = check_reference(reference); !checked) return checked;
  std::optional<fs::path> checkout;
  std::optional<UpdateRecord> running;
  {
    std::lock_guard git_work(kiosk_git_mutex());
    auto own = own_checkout(*root, kSubmodule, limits);
    if (!own) return std::move(own).take_error();
    checkout = *own;
    GitRunRecord record = GitRunRecord::open(*checkout);
    if (auto repaired = record.repair_and_mark(); !repaired) return repaired;
    if (auto proven = check_git_folders(*checkout, limits); !proven) return proven;
    auto began = UpdateRecord::begin(*checkout, reference);
    if (!began) return std::move(began).take_error();
    running.emplace(std::move(began).value());
    report_step(progress, "fetch", "started", "Fetching latest kiosk code");
    // The project alone: its submodules are fetched by their own step, once their origins are
    // synchronised with the fetched .gitmodules (a submodule moved to a new origin has commits
    // that its old origin lacks).
    if (auto done = proven_git(*checkout, {"fetch", "--prune", "--no-recurse-submodules"}, *checkout,
                               "git fetch", limits.command, limits);
        !done) {
      return done;
    }
    report_step(progress, "fetch", "success");

    report_step(progress, "reset", "started", "Resetting to " + reference);
    if (auto done = proven_git(*checkout, {"reset", "--hard", reference}, *checkout, "git reset",
                               limits.command, limits);
        !done) {
      return done;
    }
    report_step(progress, "reset", "success");

    report_step(progress, "submodules", "started", "Updating submodules");
    if (auto done = proven_git(*checkout, {"submodule", "sync", "--recursive"}, *checkout,
                               "git submodule sync", limits.command, limits);
        !done) {
      return done;
    }
    if (auto done = proven_git(*checkout, {"submodule", "update", "--init", "--recursive"}, *checkout,
                               "git submodule update", limits.submodule_update, limits);
        !done) {
      return done;
    }
    report_step(progress, "submodules", "success");
  }

  // The script runs for tens of minutes and does no git work of ours: a check may run meanwhile.
  report_step(progress, "setup", "started", "Running kiosk setup (this can take 30-40 minutes)");
  // The script and what it reads are the checkout's own files, not a tree mounted over them.
  if (auto mounted = prove_no_mount_below(*checkout); !mounted) return mounted;
  if (auto done = run_kiosk_setup(*checkout); !done) return done;
  {
    std::lock_guard git_work(kiosk_git_mutex());
    if (auto ended = running->finish(*checkout); !ended) return ended;
  }
  report_step(progress, "setup", "success");

  report_step(progress, "complete", "success", "Kiosk update complete");
  return {};
}

Status repair_kiosk_lerobot(const ProgressCallback& progress, const KioskGitLimits& limits) {
  auto root = directory::resolve_project_root();
  if (!root) return std::move(root).take_error();
  std::lock_guard git_work(kiosk_git_mutex());
  auto checkout = own_checkout(*root, kSubmodule, limits);
  if (!checkout) return std::move(checkout).take_error();
  GitRunRecord record = GitRunRecord::open(*checkout);
  if (auto repaired = record.repair_and_mark(); !repaired) return repaired;
  if (auto proven = check_git_folders(*checkout, limits); !proven) return proven;
  report_step(progress, "submodules", "started", "Updating lerobot-quorin submodule");
  if (auto done = proven_git(*checkout, {"submodule", "sync", "--recursive"}, *checkout, "git submodule sync",
                             limits.command, limits);
      !done) {
    return done;
  }
  if (auto done = proven_git(
          *checkout, {"submodule", "update", "--init", "--recursive", "--checkout", std::string(kSubmodule)},
          *checkout, "git submodule update", limits.submodule_update, limits);
      !done) {
    return done;
  }
  report_step(progress, "submodules", "success", "lerobot-quorin updated");
  report_step(progress, "complete", "success", "Repair complete");
  return {};
}

Expected<KioskUpdateStatus> check_kiosk_updates(const KioskGitLimits& limits) {
  auto root = directory::resolve_project_root();
  if (!root) return std::move(root).take_error();
  const std::string reference = kiosk_update_ref();
  std::lock_guard git_work(kiosk_git_mutex());
  auto checkout = own_checkout(*root, kSubmodule, limits);
  if (!checkout) return std::move(checkout).take_error();
  GitRunRecord record = GitRunRecord::open(*checkout);
  if (auto proven = check_git_folders(*checkout, limits); !proven) return std::move(proven).take_error();
  std::optional<std::string> repair = repair_note(record, *checkout);
  const bool unfinished = update_unfinished(*checkout);
  if (unfinished) {
    repair = (repair ? *repair + "; " : std::string()) +
             "The kiosk checkout needs an update: the last kiosk update ended before all its steps "
             "finished (its setup among them); the next update runs them again";
  }
  (void)record.mark();

  std::optional<std::string> fetch_error;
  if (auto fetched = proven_git(*checkout, {"fetch", "--prune", "--no-recurse-submodules"}, *checkout,
                                "git fetch", limits.command, limits);
      !fetched) {
    fetch_error = fetched.error();
  }
  if (repair) fetch_error = *repair + (fetch_error ? "; " + *fetch_error : std::string());
  auto app_current = output_or_none({"rev-parse", "HEAD"}, *checkout, *checkout, limits);
  std::optional<std::string> app_remote;
  if (check_reference(reference))
    app_remote = output_or_none({"rev-parse", reference}, *checkout, *checkout, limits);

  std::optional<std::string> lerobot_current;
  std::optional<std::string> lerobot_remote;
  const fs::path submodule = *checkout / kSubmodule;
  // An uninitialised submodule is an empty folder without git metadata; git started in it would
  // answer for the checkout itself.
  if (is_present(submodule / ".git")) {
    const std::string remote = "origin/" + submodule_branch(*checkout, limits);
    (void)proven_git(*checkout, {"fetch", "--prune"}, submodule, "git fetch (lerobot)", limits.command,
                     limits);
    lerobot_current = output_or_none({"rev-parse", "HEAD"}, submodule, *checkout, limits);
    lerobot_remote = output_or_none({"rev-parse", remote}, submodule, *checkout, limits);
  }
  auto answer = KioskUpdateStatus::from_commits(std::move(app_current), std::move(app_remote),
                                                std::move(lerobot_current), std::move(lerobot_remote),
                                                std::move(fetch_error));
  // An update whose steps did not all finish is due again, whatever the commits say.
  if (unfinished) answer.update_available = true;
  return answer;
}

}  // namespace quorin::setup
