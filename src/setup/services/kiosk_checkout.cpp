#include "setup/services/kiosk_checkout.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/platform/os_error.hpp"
#include "core/types/text_lines.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/python_env.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/directory/text.hpp"
#include "services/process/child.hpp"
#include "services/process/run_tool.hpp"
#include "services/process/unique_fd.hpp"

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

// What git reads from its environment to find a repository other than the one its working
// folder lies in: none of it reaches the kiosk's git.
constexpr std::array<std::string_view, 7> kRepositoryVariables = {
    "GIT_DIR",        "GIT_WORK_TREE",
    "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
    "GIT_COMMON_DIR", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE"};

// git that works on the folder's own repository and can never stop to ask for anything: no
// controlling terminal (a session of its own), no terminal prompt, no askpass helper of git's or
// of ssh's (an empty GIT_ASKPASS also outranks core.askPass), no credential manager dialog, no
// input. It ends with the program.
process::ChildCommand git_command(const std::vector<std::string>& args, const fs::path& folder) {
  process::ChildCommand command;
  command.program = "git";
  command.args = args;
  command.working_dir = folder;
  command.end_with_parent = true;
  command.new_session = true;
  auto env = directory::current_environment();
  for (const auto name : kRepositoryVariables) env.erase(std::string(name));
  // ssh that git starts asks nothing either (a host key, a passphrase): without a terminal it
  // could not, and in batch mode it does not try.
  if (!env.contains("GIT_SSH_COMMAND") && !env.contains("GIT_SSH")) {
    env.insert_or_assign("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
  }
  env.erase("SSH_ASKPASS");
  env.insert_or_assign("GIT_TERMINAL_PROMPT", "0");
  env.insert_or_assign("GIT_ASKPASS", "");
  env.insert_or_assign("SSH_ASKPASS_REQUIRE", "never");
  env.insert_or_assign("GCM_INTERACTIVE", "never");
  command.env = std::move(env);
  return command;
}

// process::run_tool's text for a program that it ended at its time limit.
bool timed_out(const std::string& error) { return error.rfind("did not finish within ", 0) == 0; }

std::string decoded(std::string_view bytes) { return std::string(trim_ascii(utf8::lossy(bytes))); }

std::string failure_details(const process::ToolOutput& ran) {
  std::string details = decoded(ran.err);
  if (details.empty()) details = decoded(ran.out);
  return details;
}

// A reference git would read as an option, a range or an expression is refused before git sees it.
Status check_reference(std::string_view reference) {
  if (!is_reference_name(reference)) return err("Invalid kiosk update reference: " + std::string(reference));
  return {};
}

// Where a folder's repository must keep its git directory: exactly `<checkout>/.git` for the
// checkout, somewhere below `<checkout>/.git/modules/` (where the checkout keeps its submodules'
// repositories) for the runtime submodule.
struct OwnGitDir {
  fs::path path;
  bool below = false;
};

bool lies_below(const fs::path& path, const fs::path& folder) {
  const auto [mismatch, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return mismatch == folder.end() && rest != path.end();
}

// Proves that git takes folder as the top of its own checkout (expected_top being the folder
// resolved) whose repository is the one it must be: not a repository around it, nor another
// clone's that a `.git` file, a link or a shared common folder names. git that cannot start
// proves nothing and refuses nothing, as no git command can run then.
Status check_own_checkout(const fs::path& folder, const fs::path& expected_top, const OwnGitDir& own,
                          const KioskGitLimits& limits) {
  const std::string shown = directory::path_text(folder);
  auto ran = process::run_tool(git_command({"rev-parse", "--path-format=absolute", "--show-toplevel",
                                            "--absolute-git-dir", "--git-common-dir"},
                                           folder),
                               std::nullopt, limits.command);
  if (!ran && !timed_out(ran.error())) return {};
  if (!ran) return err("Refusing to run git in " + shown + ": git rev-parse " + ran.error());
  if (!ran->succeeded()) {
    return err("Refusing to run git in " + shown + ": it is not a git checkout (" + failure_details(*ran) +
               ")");
  }
  std::vector<std::string> answers;
  for (std::string_view line : TextLines(ran->out)) answers.emplace_back(trim_ascii(utf8::lossy(line)));
  answers.resize(3);
  const auto resolved = [](const std::string& text) {
    std::error_code ec;
    fs::path path = fs::canonical(text, ec);
    return ec ? fs::path() : path;
  };
  const fs::path top = resolved(answers[0]);
  if (top.empty() || top != expected_top) {
    return err("Refusing to run git in " + shown + ": it is not the top of its own git checkout, which is " +
               answers[0]);
  }
  const fs::path git_dir = resolved(answers[1]);
  const bool own_dir = !git_dir.empty() && (own.below ? lies_below(git_dir, own.path) : git_dir == own.path);
  const std::string wanted = directory::path_text(own.path) + (own.below ? "/..." : "");
  if (!own_dir) {
    return err("Refusing to run git in " + shown + ": its git repository is " + answers[1] + ", not " +
               wanted);
  }
  if (resolved(answers[2]) != git_dir) {
    return err("Refusing to run git in " + shown + ": its git repository keeps its references in " +
               answers[2] + ", not in " + wanted);
  }
  return {};
}

// The checkout resolved, once it and its runtime submodule (where one has been checked out) are
// each the top of their own checkout with their own repository.
Expected<fs::path> own_checkout(const fs::path& root, const KioskGitLimits& limits) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(root, ec);
  if (ec) {
    return err("Refusing to run git in " + directory::path_text(root) + ": " +
               platform::os_error(ec.value()));
  }
  if (auto own = check_own_checkout(root, resolved, {resolved / ".git", false}, limits); !own) {
    return std::move(own).take_error();
  }
  if (is_present(root / kSubmodule / ".git")) {
    if (auto own = check_own_checkout(root / kSubmodule, resolved / kSubmodule,
                                      {resolved / ".git" / "modules", true}, limits);
        !own) {
      return std::move(own).take_error();
    }
  }
  return resolved;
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
                                          const KioskGitLimits& limits) {
  auto out = git_output(args, folder, limits.command);
  if (!out) return std::nullopt;
  return std::move(out).value();
}

std::string submodule_branch(const fs::path& checkout, const KioskGitLimits& limits) {
  auto ran = process::run_tool(git_command({"config", "-f", ".gitmodules", "--get",
                                            "submodule." + std::string(kSubmodule) + ".branch"},
                                           checkout),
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

Status run_git(const std::vector<std::string>& args, const fs::path& folder, std::string_view label,
               std::chrono::milliseconds time_limit) {
  auto ran = process::run_tool(git_command(args, folder), std::nullopt, time_limit);
  if (!ran && timed_out(ran.error())) return err(std::string(label) + " failed: " + ran.error());
  if (!ran) return err("Failed to run " + std::string(label) + ": " + ran.error());
  if (ran->succeeded()) return {};
  return err(std::string(label) + " failed: " + failure_details(*ran));
}

Expected<std::string> git_output(const std::vector<std::string>& args, const fs::path& folder,
                                 std::chrono::milliseconds time_limit) {
  auto ran = process::run_tool(git_command(args, folder), std::nullopt, time_limit);
  if (!ran && timed_out(ran.error())) return std::move(ran).take_error();
  if (!ran) return err("Failed to run git: " + ran.error());
  if (!ran->succeeded()) return err(failure_details(*ran));
  return decoded(ran->out);
}

Status update_kiosk_checkout(const ProgressCallback& progress, const KioskGitLimits& limits) {
  auto root = directory::resolve_project_root();
  if (!root) return std::move(root).take_error();
  const std::string reference = kiosk_update_ref();
  if (auto checked = check_reference(reference); !checked) return checked;
  std::optional<fs::path> checkout;
  {
    std::lock_guard git_work(kiosk_git_mutex());
    auto own = own_checkout(*root, limits);
    if (!own) return std::move(own).take_error();
    checkout = *own;
    GitRunRecord record = GitRunRecord::open(*checkout);
    if (auto repaired = record.repair_and_mark(); !repaired) return repaired;
    report_step(progress, "fetch", "started", "Fetching latest kiosk code");
    if (auto done = run_git({"fetch", "--prune"}, *checkout, "git fetch", limits.command); !done) return done;
    report_step(progress, "fetch", "success");

    report_step(progress, "reset", "started", "Resetting to " + reference);
    if (auto done = run_git({"reset", "--hard", reference}, *checkout, "git reset", limits.command); !done) {
      return done;
    }
    report_step(progress, "reset", "success");

    report_step(progress, "submodules", "started", "Updating submodules");
    if (auto done =
            run_git({"submodule", "sync", "--recursive"}, *checkout, "git submodule sync", limits.command);
        !done) {
      return done;
    }
    if (auto done = run_git({"submodule", "update", "--init", "--recursive"}, *checkout,
                            "git submodule update", limits.submodule_update);
        !done) {
      return done;
    }
    report_step(progress, "submodules", "success");
  }

  // The script runs for tens of minutes and does no git work of ours: a check may run meanwhile.
  report_step(progress, "setup", "started", "Running kiosk setup (this can take 30-40 minutes)");
  if (auto done = run_kiosk_setup(*checkout); !done) return done;
  report_step(progress, "setup", "success");

  report_step(progress, "complete", "success", "Kiosk update complete");
  return {};
}

Status repair_kiosk_lerobot(const ProgressCallback& progress, const KioskGitLimits& limits) {
  auto root = directory::resolve_project_root();
  if (!root) return std::move(root).take_error();
  std::lock_guard git_work(kiosk_git_mutex());
  auto checkout = own_checkout(*root, limits);
  if (!checkout) return std::move(checkout).take_error();
  GitRunRecord record = GitRunRecord::open(*checkout);
  if (auto repaired = record.repair_and_mark(); !repaired) return repaired;
  report_step(progress, "submodules", "started", "Updating lerobot-quorin submodule");
  if (auto done =
          run_git({"submodule", "sync", "--recursive"}, *checkout, "git submodule sync", limits.command);
      !done) {
    return done;
  }
  if (auto done =
          run_git({"submodule", "update", "--init", "--recursive", "--checkout", std::string(kSubmodule)},
                  *checkout, "git submodule update", limits.submodule_update);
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
  auto checkout = own_checkout(*root, limits);
  if (!checkout) return std::move(checkout).take_error();
  GitRunRecord record = GitRunRecord::open(*checkout);
  const std::optional<std::string> repair = repair_note(record, *checkout);
  (void)record.mark();

  std::optional<std::string> fetch_error;
  if (auto fetched = run_git({"fetch", "--prune"}, *checkout, "git fetch", limits.command); !fetched) {
    fetch_error = fetched.error();
  }
  if (repair) fetch_error = *repair + (fetch_error ? "; " + *fetch_error : std::string());
  auto app_current = output_or_none({"rev-parse", "HEAD"}, *checkout, limits);
  std::optional<std::string> app_remote;
  if (check_reference(reference)) app_remote = output_or_none({"rev-parse", reference}, *checkout, limits);

  std::optional<std::string> lerobot_current;
  std::optional<std::string> lerobot_remote;
  const fs::path submodule = *checkout / kSubmodule;
  // An uninitialised submodule is an empty folder without git metadata; git started in it would
  // answer for the checkout itself.
  if (is_present(submodule / ".git")) {
    const std::string remote = "origin/" + submodule_branch(*checkout, limits);
    (void)run_git({"fetch", "--prune"}, submodule, "git fetch (lerobot)", limits.command);
    lerobot_current = output_or_none({"rev-parse", "HEAD"}, submodule, limits);
    lerobot_remote = output_or_none({"rev-parse", remote}, submodule, limits);
  }
  return KioskUpdateStatus::from_commits(std::move(app_current), std::move(app_remote),
                                         std::move(lerobot_current), std::move(lerobot_remote),
                                         std::move(fetch_error));
}

}  // namespace quorin::setup
