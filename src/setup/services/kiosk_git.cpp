#include "setup/services/kiosk_git.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/types/text_lines.hpp"
#include "core/types/utf8.hpp"
#include "services/directory/python_env.hpp"
#include "services/directory/text.hpp"

namespace quorin::setup {

namespace fs = std::filesystem;

namespace {

// What of git's own variables in the program's environment reaches the kiosk's git: only how it
// starts ssh. Every other GIT_* variable is left out, whatever git version reads it: those that
// name another repository, work tree, index, object or alternate folder, namespace or ceiling
// (GIT_DIR, GIT_WORK_TREE, GIT_OBJECT_DIRECTORY, GIT_ALTERNATE_OBJECT_DIRECTORIES,
// GIT_CEILING_DIRECTORIES, ...), those that add settings or name other configuration files
// (GIT_CONFIG_COUNT with GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>, GIT_CONFIG_PARAMETERS,
// GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM, GIT_CONFIG_NOSYSTEM), programs, templates or trace files.
// So the kiosk's git reads its settings only from the configuration files of the user, the
// system and the checkout itself, and works only on the checkout's own folders.
constexpr std::array<std::string_view, 3> kKeptGitVariables = {"GIT_SSH_COMMAND", "GIT_SSH",
                                                               "GIT_SSH_VARIANT"};

bool reaches_git(std::string_view name) {
  if (!name.starts_with("GIT_")) return true;
  return std::find(kKeptGitVariables.begin(), kKeptGitVariables.end(), name) != kKeptGitVariables.end();
}

// Run first in git's mount namespace, once it is a private one: the mount table that git will see
// holds no mount point strictly below the folder in $1 (written as the table writes it), else
// the run ends with kMountBelowExit before git starts. A mount made elsewhere afterwards never
// joins that table.
constexpr std::string_view kNoMountBelow =
    R"(r=$1; shift; if R="$r/" awk 'index($5, ENVIRON["R"]) == 1 { found = 1 } END { exit !found }' )"
    R"(/proc/self/mountinfo; then exit 97; fi; exec "$@")";
static_assert(kMountBelowExit == 97, "the script's exit code for a mount below the root");

// A path as /proc/self/mountinfo writes a mount point: a blank, a tab, a line break and a
// backslash as three octal digits after a backslash.
std::string as_mount_table_writes(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      const auto byte = static_cast<unsigned char>(c);
      out += '\\';
      out += static_cast<char>('0' + ((byte >> 6) & 7));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    } else {
      out += c;
    }
  }
  return out;
}

// git that works on the folder's own repository and can never stop to ask for anything: no
// controlling terminal (a session of its own), no terminal prompt, no askpass helper of git's or
// of ssh's (an empty GIT_ASKPASS also outranks core.askPass), no credential manager dialog, no
// input. It ends with the program.
process::ChildCommand plain_git_command(const std::vector<std::string>& args, const fs::path& folder) {
  process::ChildCommand command;
  command.program = "git";
  command.args = args;
  command.working_dir = folder;
  command.end_with_parent = true;
  command.new_session = true;
  auto env = directory::current_environment();
  std::erase_if(env, [](const auto& entry) { return !reaches_git(entry.first); });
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

}  // namespace

process::ChildCommand git_command(const std::vector<std::string>& args, const fs::path& folder,
                                  const fs::path& root) {
  process::ChildCommand command = plain_git_command(args, folder);
  command.program = "unshare";
  command.args = {"--mount", "--propagation", "private"};
  // Without the privilege to make a mount namespace, in a user namespace of its own that maps
  // only this user, as itself.
  if (::geteuid() != 0) command.args.emplace_back("--map-current-user");
  command.args.insert(command.args.end(), {"--", "sh", "-c", std::string(kNoMountBelow), "sh",
                                           as_mount_table_writes(root.string()), "git"});
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

bool timed_out(const std::string& error) { return error.rfind("did not finish within ", 0) == 0; }

std::string decoded(std::string_view bytes) { return std::string(trim_ascii(utf8::lossy(bytes))); }

std::string failure_details(const process::ToolOutput& ran) {
  std::string details = decoded(ran.err);
  if (details.empty()) details = decoded(ran.out);
  return details;
}

Status run_git(const std::vector<std::string>& args, const fs::path& folder, const fs::path& root,
               std::string_view label, std::chrono::milliseconds time_limit) {
  auto ran = process::run_tool(git_command(args, folder, root), std::nullopt, time_limit);
  if (!ran && timed_out(ran.error())) return err(std::string(label) + " failed: " + ran.error());
  if (!ran) return err("Failed to run " + std::string(label) + ": " + ran.error());
  if (ran->succeeded()) return {};
  if (ran->status.code == kMountBelowExit) return err(std::string(kMountBelowText));
  return err(std::string(label) + " failed: " + failure_details(*ran));
}

Expected<std::string> git_output(const std::vector<std::string>& args, const fs::path& folder,
                                 const fs::path& root, std::chrono::milliseconds time_limit) {
  auto ran = process::run_tool(git_command(args, folder, root), std::nullopt, time_limit);
  if (!ran && timed_out(ran.error())) return std::move(ran).take_error();
  if (!ran) return err("Failed to run git: " + ran.error());
  if (ran->status.code == kMountBelowExit) return err(std::string(kMountBelowText));
  if (!ran->succeeded()) return err(failure_details(*ran));
  return decoded(ran->out);
}

}  // namespace quorin::setup
