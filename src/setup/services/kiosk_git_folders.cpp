#include "setup/services/kiosk_git_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/platform/mounts.hpp"
#include "core/platform/os_error.hpp"
#include "core/types/text_lines.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/directory/text.hpp"
#include "setup/services/setup_layout.hpp"

namespace quorin::setup {

namespace fs = std::filesystem;

bool lies_below(const fs::path& path, const fs::path& folder) {
  const auto [mismatch, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return mismatch == folder.end() && rest != path.end();
}

namespace {

std::string refusing(const fs::path& checkout, const std::string& why) {
  return "Refusing to run git in " + directory::path_text(checkout) + ": " + why;
}

}  // namespace

// Nothing is mounted anywhere below the checkout: a bind mount (of another clone's `.git`, of
// its `.git/modules`, of a submodule's git folder, of a single file) shows another tree on the
// same file system, under the same device number, and git would work on that tree as the
// checkout's own.
Status prove_no_mount_below(const fs::path& checkout) {
  std::vector<fs::path> mounts;
  if (const int e = platform::mounts_below(checkout, mounts); e != 0) {
    return err(refusing(checkout, "the mount table cannot be read: " + platform::os_error(e)));
  }
  if (mounts.empty()) return {};
  return err(refusing(checkout, directory::path_text(mounts.front()) +
                                    " is a mount point, not a folder of the checkout's own"));
}

namespace {

// Where a folder's repository must keep its git directory: exactly `<checkout>/.git` for the
// checkout, somewhere below `<checkout>/.git/modules/` (where the checkout keeps its submodules'
// repositories) for the runtime submodule.
struct OwnGitDir {
  fs::path path;
  bool below = false;
};

// Proves that git takes folder as the top of its own checkout (expected_top being the folder
// resolved) whose repository is the one it must be: not a repository around it, nor another
// clone's that a `.git` file, a link or a shared common folder names. git that cannot start
// proves nothing and refuses nothing, as no git command can run then.
Status check_own_checkout(const fs::path& checkout, const fs::path& folder, const fs::path& expected_top,
                          const OwnGitDir& own, const KioskGitLimits& limits) {
  const std::string shown = directory::path_text(folder);
  auto ran = process::run_tool(git_command({"rev-parse", "--path-format=absolute", "--show-toplevel",
                                            "--absolute-git-dir", "--git-common-dir"},
                                           folder, checkout),
                               std::nullopt, limits.command);
  if (!ran && !timed_out(ran.error())) return {};
  if (!ran) return err("Refusing to run git in " + shown + ": git rev-parse " + ran.error());
  if (ran->status.code == kMountBelowExit) return err(refusing(checkout, std::string(kMountBelowText)));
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

}  // namespace

Expected<fs::path> own_checkout(const fs::path& root, const fs::path& submodule,
                                const KioskGitLimits& limits) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(root, ec);
  if (ec) {
    return err("Refusing to run git in " + directory::path_text(root) + ": " +
               platform::os_error(ec.value()));
  }
  if (auto mounted = prove_no_mount_below(resolved); !mounted) return std::move(mounted).take_error();
  if (auto own = check_own_checkout(resolved, root, resolved, {resolved / ".git", false}, limits); !own) {
    return std::move(own).take_error();
  }
  if (is_present(root / submodule / ".git")) {
    if (auto own = check_own_checkout(resolved, root / submodule, resolved / submodule,
                                      {resolved / ".git" / "modules", true}, limits);
        !own) {
      return std::move(own).take_error();
    }
  }
  return resolved;
}

namespace {

// Where a proof of the checkout's git folders stops: a submodule nested deeper than this is
// refused rather than followed.
constexpr int kMaxSubmoduleDepth = 8;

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
  // A mount made after the mount table was read: the folder lies on another mount than the checkout.
  if (const auto own = platform::mount_id(checkout), here = platform::mount_id(folder); !own || own != here) {
    return err(refusing(checkout, shown + " lies on another mount than the checkout"));
  }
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
      git_command({"config", "-z", "-f", file.string(), "--get-regexp", "^submodule\\..*\\.path$"}, work,
                  checkout),
      std::nullopt, limits.command);
  std::vector<SubmoduleEntry> found;
  // git that cannot start runs in no submodule either.
  if (!ran && !timed_out(ran.error())) return found;
  if (!ran) return err(refusing(checkout, "git config " + ran.error()));
  if (ran->status.code == kMountBelowExit) return err(refusing(checkout, std::string(kMountBelowText)));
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

}  // namespace

Status check_git_folders(const fs::path& checkout, const KioskGitLimits& limits) {
  if (auto mounted = prove_no_mount_below(checkout); !mounted) return mounted;
  if (auto proven = prove_folder(checkout, checkout, false); !proven) return proven;
  if (auto proven = prove_git_tree(checkout, checkout / ".git"); !proven) return proven;
  if (auto proven = prove_own_repository(checkout, checkout / ".git"); !proven) return proven;
  return prove_submodules(checkout, checkout, checkout / ".git", limits, 0);
}

Status proven_git(const fs::path& checkout, const std::vector<std::string>& args, const fs::path& folder,
                  std::string_view label, std::chrono::milliseconds time_limit,
                  const KioskGitLimits& limits) {
  if (auto proven = check_git_folders(checkout, limits); !proven) return proven;
  // git sees the mounts as they were once its folders were proven, and looks at them once more
  // itself before it starts.
  Status ran = run_git(args, folder, checkout, label, time_limit);
  // A mount placed meanwhile, which git did not see: nothing more may run in the checkout.
  if (auto mounted = prove_no_mount_below(checkout); !mounted) return mounted;
  if (!ran && ran.error() == kMountBelowText) return err(refusing(checkout, ran.error()));
  return ran;
}

}  // namespace quorin::setup
