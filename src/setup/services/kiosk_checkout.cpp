#include "setup/services/kiosk_checkout.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "main/types/utf8.hpp"
#include "modules/settings/services/local_tool.hpp"
#include "services/directory/python_env.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/child.hpp"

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

// git that can never stop to ask for credentials: no terminal prompt, no input.
process::ChildCommand git_command(const std::vector<std::string>& args, const fs::path& folder) {
  process::ChildCommand command;
  command.program = "git";
  command.args = args;
  command.working_dir = folder;
  auto env = directory::current_environment();
  env.insert_or_assign("GIT_TERMINAL_PROMPT", "0");
  command.env = std::move(env);
  return command;
}

std::string decoded(std::string_view bytes) { return std::string(settings::trim_ascii(utf8::lossy(bytes))); }

std::string failure_details(const settings::ToolOutput& ran) {
  std::string details = decoded(ran.err);
  if (details.empty()) details = decoded(ran.out);
  return details;
}

// A reference git would read as an option is refused before git sees it.
Status check_reference(std::string_view reference) {
  if (!reference.empty() && reference.front() == '-') {
    return err("Invalid kiosk update reference: " + std::string(reference));
  }
  return {};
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
  return err("Kiosk setup failed with status: " + settings::exit_status_text(status));
}

std::optional<std::string> output_or_none(const std::vector<std::string>& args, const fs::path& folder) {
  auto out = git_output(args, folder);
  if (!out) return std::nullopt;
  return std::move(out).value();
}

std::string submodule_branch(const fs::path& checkout) {
  auto ran = settings::run_tool(git_command(
      {"config", "-f", ".gitmodules", "--get", "submodule." + std::string(kSubmodule) + ".branch"},
      checkout));
  if (ran && ran->succeeded()) {
    if (std::string branch = decoded(ran->out); !branch.empty()) return branch;
  }
  return "main";
}

}  // namespace

std::string kiosk_update_ref() {
  const char* raw = std::getenv("KESTROVA_KIOSK_UPDATE_REF");
  if (raw == nullptr || !utf8::is_valid(raw)) return std::string(kDefaultRef);
  const std::string_view trimmed = settings::trim_ascii(raw);
  return trimmed.empty() ? std::string(kDefaultRef) : std::string(trimmed);
}

Status run_git(const std::vector<std::string>& args, const fs::path& folder, std::string_view label) {
  auto ran = settings::run_tool(git_command(args, folder));
  if (!ran) return err("Failed to run " + std::string(label) + ": " + ran.error());
  if (ran->succeeded()) return {};
  return err(std::string(label) + " failed: " + failure_details(*ran));
}

Expected<std::string> git_output(const std::vector<std::string>& args, const fs::path& folder) {
  auto ran = settings::run_tool(git_command(args, folder));
  if (!ran) return err("Failed to run git: " + ran.error());
  if (!ran->succeeded()) return err(failure_details(*ran));
  return decoded(ran->out);
}

Status update_kiosk_checkout(const ProgressCallback& progress) {
  auto checkout = directory::resolve_project_root();
  if (!checkout) return std::move(checkout).take_error();
  const std::string reference = kiosk_update_ref();
  if (auto checked = check_reference(reference); !checked) return checked;
  {
    std::lock_guard git_work(kiosk_git_mutex());
    report_step(progress, "fetch", "started", "Fetching latest kiosk code");
    if (auto done = run_git({"fetch", "--prune"}, *checkout, "git fetch"); !done) return done;
    report_step(progress, "fetch", "success");

    report_step(progress, "reset", "started", "Resetting to " + reference);
    if (auto done = run_git({"reset", "--hard", reference}, *checkout, "git reset"); !done) return done;
    report_step(progress, "reset", "success");

    report_step(progress, "submodules", "started", "Updating submodules");
    if (auto done = run_git({"submodule", "sync", "--recursive"}, *checkout, "git submodule sync"); !done) {
      return done;
    }
    if (auto done =
            run_git({"submodule", "update", "--init", "--recursive"}, *checkout, "git submodule update");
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

Status repair_kiosk_lerobot(const ProgressCallback& progress) {
  auto checkout = directory::resolve_project_root();
  if (!checkout) return std::move(checkout).take_error();
  std::lock_guard git_work(kiosk_git_mutex());
  report_step(progress, "submodules", "started", "Updating lerobot-quorin submodule");
  if (auto done = run_git({"submodule", "sync", "--recursive"}, *checkout, "git submodule sync"); !done) {
    return done;
  }
  if (auto done =
          run_git({"submodule", "update", "--init", "--recursive", "--checkout", std::string(kSubmodule)},
                  *checkout, "git submodule update");
      !done) {
    return done;
  }
  report_step(progress, "submodules", "success", "lerobot-quorin updated");
  report_step(progress, "complete", "success", "Repair complete");
  return {};
}

Expected<KioskUpdateStatus> check_kiosk_updates() {
  auto checkout = directory::resolve_project_root();
  if (!checkout) return std::move(checkout).take_error();
  const std::string reference = kiosk_update_ref();
  std::lock_guard git_work(kiosk_git_mutex());

  std::optional<std::string> fetch_error;
  if (auto fetched = run_git({"fetch", "--prune"}, *checkout, "git fetch"); !fetched) {
    fetch_error = fetched.error();
  }
  auto app_current = output_or_none({"rev-parse", "HEAD"}, *checkout);
  std::optional<std::string> app_remote;
  if (check_reference(reference)) app_remote = output_or_none({"rev-parse", reference}, *checkout);

  std::optional<std::string> lerobot_current;
  std::optional<std::string> lerobot_remote;
  const fs::path submodule = *checkout / kSubmodule;
  // An uninitialised submodule is an empty folder without git metadata; git started in it would
  // answer for the checkout itself.
  if (is_present(submodule / ".git")) {
    const std::string remote = "origin/" + submodule_branch(*checkout);
    (void)run_git({"fetch", "--prune"}, submodule, "git fetch (lerobot)");
    lerobot_current = output_or_none({"rev-parse", "HEAD"}, submodule);
    lerobot_remote = output_or_none({"rev-parse", remote}, submodule);
  }
  return KioskUpdateStatus::from_commits(std::move(app_current), std::move(app_remote),
                                         std::move(lerobot_current), std::move(lerobot_remote),
                                         std::move(fetch_error));
}

}  // namespace quorin::setup
