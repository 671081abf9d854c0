#include "main/shell/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "main/platform/console.hpp"
#include "main/platform/os_error.hpp"

extern char** environ;

namespace quorin::shell {

namespace {

constexpr const char* kHandler = "xdg-open";

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Owns the spawn attributes for the length of one start.
struct SpawnAttributes {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

bool is_external_link_scheme(std::string_view url) {
  const std::string text = lower(url.substr(0, 8));
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (text.starts_with(scheme)) return true;
  }
  return false;
}

Status check_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos ||
      std::isalpha(static_cast<unsigned char>(url[0])) == 0) {
    return err("not a URL: " + std::string(url));
  }
  for (char c : url.substr(0, colon)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
      return err("not a URL: " + std::string(url));
    }
  }
  return {};
}

std::string path_argument(std::string_view path) {
  if (path.starts_with("-")) return "./" + std::string(path);
  return std::string(path);
}

Status open_with_system_handler(std::string_view target) {
  std::string program = kHandler;
  std::string argument(target);
  std::vector<char*> argv{program.data(), argument.data(), nullptr};

  SpawnAttributes spawn;
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&spawn.attr, 0);
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, kHandler, &spawn.actions, &spawn.attr, argv.data(), environ);
  if (rc != 0) {
    return err(std::string(kHandler) + ": " + platform::os_error(rc));
  }
  std::thread([pid, what = std::string(target)] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    const std::string how = WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                                : "exited with status " + std::to_string(WEXITSTATUS(status));
    console::err_line("Failed to open " + what + ": " + kHandler + " " + how);
  }).detach();
  return {};
}

}  // namespace quorin::shell
