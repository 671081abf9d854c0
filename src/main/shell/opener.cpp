#include "main/shell/opener.hpp"

#include <cctype>
#include <string>
#include <thread>

#include "core/platform/console.hpp"
#include "services/process/child.hpp"

namespace quorin::shell {

namespace {

constexpr const char* kHandler = "xdg-open";

}  // namespace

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

Status open_with_system_handler(std::string_view target, HandlerEnded ended) {
  process::ChildCommand command;
  command.program = kHandler;
  command.args = {std::string(target)};
  command.stdout_mode = process::Stdio::Inherit;
  command.stderr_mode = process::Stdio::Inherit;
  auto started = process::Child::spawn(command);
  if (!started) return err(std::string(kHandler) + ": " + started.error());
  // The handler may run for as long as the user keeps what it opened, so the program neither
  // waits for it nor stops it when it ends: a detached thread reaps it and reports a failure.
  // The caller learns of the end too: a handler that finds no program for the target exits at
  // once with a failure the user is to be told of.
  std::thread([child = *started, what = std::string(target), ended = std::move(ended)] {
    const process::ExitStatus status = child->wait();
    if (status.code == 0) {
      if (ended) ended({});
      return;
    }
    const std::string how = status.signal ? "was killed by signal " + std::to_string(*status.signal)
                                          : "exited with status " + std::to_string(status.code.value_or(0));
    platform::err_line("Failed to open " + what + ": " + kHandler + " " + how);
    if (ended) ended(err(std::string(kHandler) + " " + how));
  }).detach();
  return {};
}

}  // namespace quorin::shell
