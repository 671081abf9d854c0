#include "setup/services/kiosk_checkout.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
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

// Where a proof of the checkout's git folders stops: a submodule nested deeper than this is
// refused rather than followed.
constexpr int kMaxSubmoduleDepth = 8;

std::string refusing(const fs::path& checkout, const std::string& why) {
  return "Refusing to run git in " + directory::path_text(checkout) + ": " + why;
}

// Proves one folder that git works in: a real folder (not a link) that this user owns and that
// no other user can write in, so that nobody else can put a link in the place of what it holds
// between this proof and git. Absent, it is proven by its parent, in which git would make it.
Status prove_folder(const fs::path& checkout, const fs::path& folder, bool may_be_absent) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT && may_be_absent) return {};
    return err(
        refusing(checkout, directory::path_text(folder) + " cannot be read: " + platform::os_error(errno)));
  }
  const std::string shown = directory::path_text(folder);
  if (S_ISLNK(info.st_mode)) return err(refusing(checkout, shown + " is a link, not the checkout's own"));
  if (!S_ISDIR(info.st_mode)) return err(refusing(checkout, shown + " is not a folder"));
  if (info.st_uid != ::geteuid()) return err(refusing(checkout, shown + " belongs to another user"));
  const bool others_write =
      (info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != ::getegid());
  if (others_write) return err(refusing(checkout, shown + " can be written by other users"));
  return {};
}

// Proves every folder from below `top` down to `top / relative`, stopping at the first that is
// absent (git makes the rest in a proven folder).
Status prove_path(const fs::path& checkout, const fs::path& top, const fs::path& relative) {
  fs::path at = top;
  for (const auto& part : relative) {
    at /= part;
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0 && errno == ENOENT) return {};
    if (auto proven = prove_folder(checkout, at, false); !proven) return proven;
  }
  return {};
}

// A folder of loose objects ("objects/3f"): git only adds files to it, under new names.
bool is_loose_object_folder(const fs::path& path) {
  const std::string name = path.filename().string();
  return path.parent_path().filename() == "objects" && name.size() == 2 &&
         name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Every folder that git reaches in a git folder is a proven one (the objects' among them, where
// git writes new objects and packs), and no file in it is a link (a config, HEAD or reference
// that is another clone's): only a hook may be a link, as git only runs it. The loose objects'
// content is git's own to check.
Status prove_git_tree(const fs::path& checkout, const fs::path& git_dir) {
  if (auto proven = prove_folder(checkout, git_dir, false); !proven) return proven;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    const auto type = it->symlink_status(kind).type();
    const fs::path& path = it->path();
    if (type == fs::file_type::directory) {
      if (auto proven = prove_folder(checkout, path, false); !proven) return proven;
      if (path.filename() == "hooks" || is_loose_object_folder(path)) it.disable_recursion_pending();
      continue;
    }
    if (type == fs::file_type::symlink && path.parent_path().filename() != "hooks") {
      return err(refusing(checkout, directory::path_text(path) + " is a link, not the checkout's own"));
    }
  }
  if (ec) {
    return err(refusing(
        checkout, directory::path_text(git_dir) + " cannot be read: " + platform::os_error(ec.value())));
  }
  return {};
}

// A git folder that git uses as a repository keeps its own references and objects: with a
// "commondir" file in it, git would read and write another git folder's (a linked worktree's
// form, which no repository of the checkout has).
Status prove_own_repository(const fs::path& checkout, const fs::path& git_dir) {
  struct stat info {};
  const fs::path common = git_dir / "commondir";
  if (::lstat(common.c_str(), &info) == 0) {
    return err(refusing(checkout, directory::path_text(common) +
                                      " makes the repository share another git folder's references and "
                                      "objects"));
  }
  if (errno == ENOENT) return {};
  return err(
      refusing(checkout, directory::path_text(common) + " cannot be read: " + platform::os_error(errno)));
}

// A submodule's name or path as git may use it below a folder: relative, no empty, "." or ".."
// part.
bool is_inner_path(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  for (const auto& part : fs::path(text)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

struct SubmoduleEntry {
  std::string name;
  std::string path;
};

// The submodules that the work tree's .gitmodules declares, read as a file (git config -f).
Expected<std::vector<SubmoduleEntry>> declared_submodules(const fs::path& checkout, const fs::path& work,
                                                          const KioskGitLimits& limits) {
  const fs::path file = work / ".gitmodules";
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::vector<SubmoduleEntry>{};
    return err(
        refusing(checkout, directory::path_text(file) + " cannot be read: " + platform::os_error(errno)));
  }
  if (!S_ISREG(info.st_mode))
    return err(refusing(checkout, directory::path_text(file) + " is not a plain file"));
  auto ran = process::run_tool(
      git_command({"config", "-z", "-f", file.string(), "--get-regexp", "^submodule\\..*\\.path$"}, work),
      std::nullopt, limits.command);
  std::vector<SubmoduleEntry> found;
  // git that cannot start runs in no submodule either.
  if (!ran && !timed_out(ran.error())) return found;
  if (!ran) return err(refusing(checkout, "git config " + ran.error()));
  if (!ran->succeeded()) return found;  // no path declared
  std::string_view rest = ran->out;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view record = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t line = record.find('\n');
    const std::string_view key = record.substr(0, line);
    const std::string_view value =
        line == std::string_view::npos ? std::string_view() : record.substr(line + 1);
    constexpr std::string_view kHead = "submodule.";
    constexpr std::string_view kTail = ".path";
    if (key.size() <= kHead.size() + kTail.size()) continue;
    const std::string name(key.substr(kHead.size(), key.size() - kHead.size() - kTail.size()));
    if (!is_inner_path(name) || !is_inner_path(value)) {
      return err(refusing(checkout, directory::path_text(file) + " declares the submodule " + name + " at " +
                                        std::string(value) + ", outside the places git keeps it"));
    }
    found.push_back({name, std::string(value)});
  }
  return found;
}

// The git folder that a submodule's ".git" file names, lexically below the submodule's folder.
std::optional<fs::path> named_git_dir(const fs::path& file, const fs::path& folder) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  constexpr std::string_view kPrefix = "gitdir: ";
  if (line.rfind(kPrefix, 0) != 0) return std::nullopt;
  const fs::path named(std::string(trim_ascii(std::string_view(line).substr(kPrefix.size()))));
  return (named.is_absolute() ? named : folder / named).lexically_normal();
}

// Proves the git folders of the submodules that work declares (work's repository being git_dir),
// and theirs in turn.
Status prove_submodules(const fs::path& checkout, const fs::path& work, const fs::path& git_dir,
                        const KioskGitLimits& limits, int depth) {
  auto declared = declared_submodules(checkout, work, limits);
  if (!declared) return std::move(declared).take_error();
  if (!declared->empty() && depth >= kMaxSubmoduleDepth) {
    return err(refusing(checkout, directory::path_text(work) + " nests submodules deeper than " +
                                      std::to_string(kMaxSubmoduleDepth)));
  }
  for (const SubmoduleEntry& sub : *declared) {
    const fs::path module_dir = git_dir / "modules" / sub.name;
    if (auto proven = prove_path(checkout, git_dir, fs::path("modules") / sub.name); !proven) return proven;
    if (auto proven = prove_path(checkout, work, sub.path); !proven) return proven;
    const fs::path folder = work / sub.path;
    const fs::path dot_git = folder / ".git";
    struct stat info {};
    if (::lstat(dot_git.c_str(), &info) == 0) {
      const std::string shown = directory::path_text(dot_git);
      if (S_ISLNK(info.st_mode))
        return err(refusing(checkout, shown + " is a link, not the submodule's own"));
      if (S_ISREG(info.st_mode)) {
        const auto named = named_git_dir(dot_git, folder);
        if (!named || *named != module_dir.lexically_normal()) {
          return err(refusing(checkout, shown + " names the git folder " +
                                            (named ? directory::path_text(*named) : std::string("(none)")) +
                                            ", not " + directory::path_text(module_dir)));
        }
      } else if (S_ISDIR(info.st_mode)) {
        if (auto proven = prove_git_tree(checkout, dot_git); !proven) return proven;
        if (auto proven = prove_own_repository(checkout, dot_git); !proven) return proven;
        if (auto proven = prove_submodules(checkout, folder, dot_git, limits, depth + 1); !proven)
          return proven;
        continue;
      } else {
        return err(refusing(checkout, shown + " is neither a file nor a folder"));
      }
    }
    if (is_present(module_dir)) {
      if (auto proven = prove_own_repository(checkout, module_dir); !proven) return proven;
      if (auto proven = prove_submodules(checkout, folder, module_dir, limits, depth + 1); !proven)
        return proven;
    }
  }
  return {};
}

// Proves every git folder that a git command in the checkout may use or make: the checkout's
// ".git" and all it holds (".git/modules" with every submodule's repository among it), each
// submodule's ".git" naming its own repository there, and the folders on the way to each
// submodule. Run before every git command, as git may have made or moved one meanwhile.
Status check_git_folders(const fs::path& checkout, const KioskGitLimits& limits) {
  if (auto proven = prove_folder(checkout, checkout, false); !proven) return proven;
  if (auto proven = prove_git_tree(checkout, checkout / ".git"); !proven) return proven;
  if (auto proven = prove_own_repository(checkout, checkout / ".git"); !proven) return proven;
  return prove_submodules(checkout, checkout, checkout / ".git", limits, 0);
}

// git in the checkout once its git folders are proven.
Status proven_git(const fs::path& checkout, const std::vector<std::string>& args, const fs::path& folder,
                  std::string_view label, std::chrono::milliseconds time_limit,
                  const KioskGitLimits& limits) {
  if (auto proven = check_git_folders(checkout, limits); !proven) return proven;
  return run_git(args, folder, label, time_limit);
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
      return UpdateRecord(file, std::move(fd));
    }
  }

  // The update's last step has finished: the record goes, and then its lock.
  Status finish() {
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
      return err("Failed to remove " + directory::path_text(file_) + ": " + platform::os_error(errno));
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
  std::optional<UpdateRecord> running;
  {
    std::lock_guard git_work(kiosk_git_mutex());
    auto own = own_checkout(*root, limits);
    if (!own) return std::move(own).take_error();
    checkout = *own;
    GitRunRecord record = GitRunRecord::open(*checkout);
    if (auto repaired = record.repair_and_mark(); !repaired) return repaired;
    if (auto proven = check_git_folders(*checkout, limits); !proven) return proven;
    auto began = UpdateRecord::begin(*checkout, reference);
    if (!began) return std::move(began).take_error();
    running.emplace(std::move(began).value());
    report_step(progress, "fetch", "started", "Fetching latest kiosk code");
    if (auto done =
            proven_git(*checkout, {"fetch", "--prune"}, *checkout, "git fetch", limits.command, limits);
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
  if (auto done = run_kiosk_setup(*checkout); !done) return done;
  {
    std::lock_guard git_work(kiosk_git_mutex());
    if (auto ended = running->finish(); !ended) return ended;
  }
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
  auto checkout = own_checkout(*root, limits);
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
  if (auto fetched =
          proven_git(*checkout, {"fetch", "--prune"}, *checkout, "git fetch", limits.command, limits);
      !fetched) {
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
    (void)proven_git(*checkout, {"fetch", "--prune"}, submodule, "git fetch (lerobot)", limits.command,
                     limits);
    lerobot_current = output_or_none({"rev-parse", "HEAD"}, submodule, limits);
    lerobot_remote = output_or_none({"rev-parse", remote}, submodule, limits);
  }
  auto answer = KioskUpdateStatus::from_commits(std::move(app_current), std::move(app_remote),
                                                std::move(lerobot_current), std::move(lerobot_remote),
                                                std::move(fetch_error));
  // An update whose steps did not all finish is due again, whatever the commits say.
  if (unfinished) answer.update_available = true;
  return answer;
}

}  // namespace quorin::setup
