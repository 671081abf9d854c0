#include "main/ipc/headless_shell.hpp"

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "core/handle/event_name.hpp"
#include "core/platform/console.hpp"
#include "core/platform/fd_write.hpp"

namespace quorin::ipc {

namespace {

// Reads one line (without its line break) into `line`; false at the end of the input. A line
// longer than `limit` is read to its end but not kept: `line` is then empty and `length` tells
// how long it was, so that a huge line never sits in memory whole.
bool read_line(std::istream& input, std::string& line, std::size_t limit, std::size_t& length) {
  line.clear();
  length = 0;
  std::streambuf* buffer = input.rdbuf();
  bool any = false;
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) return any;
    any = true;
    if (c == '\n') return true;
    if (++length <= limit) {
      line.push_back(static_cast<char>(c));
    } else if (!line.empty()) {
      std::string().swap(line);
    }
  }
}

json::Value tagged(std::string_view tag, json::Value value) {
  json::Object object;
  object.emplace(std::string(tag), std::move(value));
  return json::Value(std::move(object));
}

}  // namespace

HeadlessShell::HeadlessShell(std::istream& input, int output_fd) : input_(input), output_fd_(output_fd) {}

// The headless twin has no window, so none of the window's facilities.
void HeadlessShell::install(Facility /*facility*/) {}
void HeadlessShell::setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }
void HeadlessShell::exit_hook(ExitHook hook) { exit_hook_ = std::move(hook); }
void HeadlessShell::window_event_hook(WindowEventHook hook) { window_event_hook_ = std::move(hook); }
void HeadlessShell::invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }

void HeadlessShell::write_line(const json::Value& value) {
  std::string line = json::to_string(value);
  line.push_back('\n');
  // One write per line under the lock, so that lines from several threads never interleave
  // and each reaches the reader as soon as it is complete.
  std::lock_guard lock(output_mutex_);
  (void)platform::write_all(output_fd_, line);
}

void HeadlessShell::send(std::string_view event, json::Value payload) {
  if (auto checked = check_event_name(event); !checked) {
    platform::err_line("event not sent: " + checked.error());
    return;
  }
  json::Object object;
  object.emplace("event", json::Value(event));
  object.emplace("payload", std::move(payload));
  write_line(json::Value(std::move(object)));
}

void HeadlessShell::exit(int code) {
  std::lock_guard lock(exit_mutex_);
  if (!exit_code_) exit_code_ = code;
}

// Without a window there is nothing to start again: the harness ends as on exit.
void HeadlessShell::restart() { exit(0); }

Expected<json::Value> HeadlessShell::call(std::string name, std::optional<json::Value> args) {
  auto answer = std::make_shared<std::promise<Expected<json::Value>>>();
  auto answered = answer->get_future();
  CommandCall command{name, std::move(args),
                      [answer](Expected<json::Value> result) { answer->set_value(std::move(result)); }};
  if (!invoke_handler_ || !invoke_handler_(*this, std::move(command))) {
    return err("Command " + name + " not found");
  }
  return answered.get();
}

void HeadlessShell::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto parsed = json::parse(line);
  if (!parsed) {
    write_line(tagged("err", json::Value("invalid input line: " + parsed.error())));
    return;
  }
  json::Value& request = *parsed;
  if (const json::Value* sleep = request.find("sleep_ms")) {
    if (auto ms = sleep->as_u64()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
      return;
    }
    write_line(tagged("err", json::Value("invalid input line: sleep_ms must be a non-negative integer")));
    return;
  }
  std::optional<CommandCall> decoded = decode_call(std::move(request));
  if (!decoded) {
    write_line(tagged("err", json::Value("invalid input line: expected \"cmd\" or \"sleep_ms\"")));
    return;
  }
  auto result = call(std::move(decoded->name), std::move(decoded->args));
  if (result) {
    write_line(tagged("ok", std::move(result).value()));
  } else {
    write_line(tagged("err", json::Value(result.error())));
  }
}

Expected<int> HeadlessShell::run(std::shared_ptr<const AppContext> context) {
  if (!context) return err("no application context");
  if (before_setup_) before_setup_(states_);
  if (setup_hook_) setup_hook_(*this);
  std::string line;
  std::size_t length = 0;
  while (read_line(input_, line, kMaxMessageBytes, length)) {
    if (length > kMaxMessageBytes) {
      write_line(tagged("err", json::Value(message_too_large(length))));
    } else {
      handle_line(line);
    }
    std::lock_guard lock(exit_mutex_);
    if (exit_code_) break;
  }
  runtime_.wait_idle();
  if (exit_hook_) exit_hook_(*this);
  std::lock_guard lock(exit_mutex_);
  return exit_code_.value_or(0);
}

}  // namespace quorin::ipc
