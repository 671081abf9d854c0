#pragma once
// The real quorin-ipc of this build as a child process, the one driver of the tests that run it:
// IpcSession drives it line by line (a command in, its answer out, events kept on the way), and
// run_quorin_ipc runs it once on an input to the end. Its standard output and standard error are
// read by one thread of the session, so a child that writes much never stalls.
//
// The time limits only end a test that would otherwise hang; a busy machine never reaches them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/platform/fd_write.hpp"
#include "services/process/child.hpp"
#include "services/process/child_output.hpp"
#include "support/child_env.hpp"

namespace quorin::test {

// The quorin-ipc of this build: from ctest's environment, else beside this test binary's folder.
inline std::filesystem::path quorin_ipc_binary() {
  const char* binary_dir = std::getenv("QUORIN_BINARY_DIR");
  const std::filesystem::path build =
      binary_dir != nullptr ? std::filesystem::path(binary_dir)
                            : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  return build / "src" / "main" / "ipc" / "quorin-ipc";
}

// The test process's environment with the variables given replaced or added.
inline Env environment_with(const std::map<std::string, std::string>& changes) {
  Env env = program_environment();
  for (const auto& [key, value] : changes) env[key] = value;
  return env;
}

struct IpcStart {
  // The arguments after the program's name.
  std::vector<std::string> args;
  // The child's whole environment; none passes on the test's own.
  std::optional<Env> env;
  // Empty: quorin-ipc itself. Else the program (found on PATH) that starts it, such as
  // "ip netns exec NS quorin-ipc" or "unshare -n ...", with its own arguments in args.
  std::string program;
};

class IpcSession {
 public:
  explicit IpcSession(const IpcStart& start = {}) {
    process::ChildCommand command;
    command.program = start.program.empty() ? quorin_ipc_binary().string() : start.program;
    command.args = start.args;
    command.env = start.env;
    command.stdin_mode = process::Stdio::Piped;
    auto spawned = process::Child::spawn(command);
    EXPECT_TRUE(spawned.ok()) << (spawned.ok() ? "" : spawned.error());
    if (!spawned.ok()) return;
    child_ = *spawned;
    in_ = child_->take_stdin();
    reader_ = std::thread([this, out = child_->take_stdout(), err = child_->take_stderr()]() mutable {
      process::read_child_output(
          std::move(out), std::move(err),
          process::OutputHandler{[this](process::OutputStream stream, std::string_view bytes) {
                                   std::lock_guard lock(mutex_);
                                   (stream == process::OutputStream::Stdout ? out_ : err_).append(bytes);
                                   arrived_.notify_all();
                                   return true;
                                 },
                                 {},
                                 {}},
          child_.get());
      std::lock_guard lock(mutex_);
      ended_ = true;
      arrived_.notify_all();
    });
  }
  // Ends the session as finish() does, so that quorin-ipc stops its own children.
  ~IpcSession() { (void)finish(); }
  IpcSession(const IpcSession&) = delete;
  IpcSession& operator=(const IpcSession&) = delete;

  [[nodiscard]] bool started() const { return child_ != nullptr; }
  // The process id of the program started (quorin-ipc, or the program that starts it).
  [[nodiscard]] pid_t pid() const { return child_ ? static_cast<pid_t>(child_->id()) : -1; }

  // Writes the text to the child's standard input; false when the child no longer reads it.
  bool write(std::string_view text) {
    if (!in_) return false;
    // A child that has ended makes the write fail with EPIPE, never with a SIGPIPE that ends the
    // test: the signal is held back on this thread, and taken if it came.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const int failed = platform::write_all(in_.get(), text);
    if (failed == EPIPE) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return failed == 0;
  }
  // Sends one line.
  void send(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    EXPECT_TRUE(write(text)) << "quorin-ipc no longer reads its input";
  }
  // Ends the child's input.
  void close_input() { in_.reset(); }

  // The next line of standard output; none when the output ended or nothing came in time.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    std::size_t end = std::string::npos;
    arrived_.wait_for(lock, timeout, [&] { return (end = out_.find('\n')) != std::string::npos || ended_; });
    if (end == std::string::npos) end = out_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = out_.substr(0, end);
    out_.erase(0, end + 1);
    lines_.push_back(line);
    return line;
  }

  // The next answer line ({"ok": ...} or {"err": ...}), keeping the events before it; "" when
  // none came.
  std::string answer(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    for (;;) {
      auto line = next_line(timeout);
      if (!line) return {};
      if (!keep_if_event(*line)) return *line;
    }
  }
  // Sends {"cmd": name, "args": args} (args as JSON text) and waits for its answer line.
  std::string call(const std::string& name, const std::string& args,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    send(R"({"cmd": ")" + name + R"(", "args": )" + args + "}");
    return answer(timeout);
  }
  std::string call(const std::string& name, const json::Value& args = json::Value(json::Object{}),
                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    send(json::to_string(json::Value(json::Object{{"cmd", json::Value(name)}, {"args", args}})));
    return answer(timeout);
  }

  // The line of the first event of that name, among those kept or the next to come; none when
  // none came in time.
  std::optional<std::string> wait_event(const std::string& name,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    for (;;) {
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].find("event")->as_string() == name) return event_lines_[i];
      }
      auto line = next_line(timeout);
      if (!line) return std::nullopt;
      (void)keep_if_event(*line);
    }
  }

  // Ends the input and waits for the child's end, reading the rest of its output (killing it
  // when it has not ended within the time); its exit code, 128 + the signal that ended it, or
  // -1 when it had to be killed.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!child_) return -1;
    close_input();
    int code = -1;
    if (auto status = child_->wait_for(timeout)) {
      code = status->code ? *status->code : 128 + status->signal.value_or(0);
    } else {
      (void)child_->kill_tree();
    }
    if (reader_.joinable()) reader_.join();
    while (auto line = next_line(std::chrono::milliseconds(0))) (void)keep_if_event(*line);
    return code;
  }
  // Ends the child and its group at once (SIGKILL), as a crash would.
  void kill() {
    if (child_) (void)child_->kill_tree();
  }

  // Every line of standard output read so far, answers and events, in order.
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
  // What the child wrote to standard error so far.
  [[nodiscard]] std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

  // The events read so far, in order.
  std::vector<json::Value> events;

 private:
  bool keep_if_event(const std::string& line) {
    auto parsed = json::parse(line);
    if (!parsed.ok() || !parsed->is_object() || parsed->find("event") == nullptr) return false;
    events.push_back(*parsed);
    event_lines_.push_back(line);
    return true;
  }

  std::shared_ptr<process::Child> child_;
  process::UniqueFd in_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::string out_;
  std::string err_;
  bool ended_ = false;
  std::vector<std::string> lines_;
  std::vector<std::string> event_lines_;
};

struct IpcRun {
  int status = -1;
  std::vector<std::string> lines;  // standard output, line by line
  std::string err;
};

// Runs the program to its end with the input on its standard input.
inline IpcRun run_quorin_ipc(const std::string& input, const IpcStart& start = {}) {
  IpcSession session(start);
  IpcRun run;
  if (!session.started()) return run;
  (void)session.write(input);
  // A whole installation on a machine that every core of is busy takes minutes.
  run.status = session.finish(std::chrono::minutes(10));
  run.lines = session.lines();
  run.err = session.err();
  return run;
}

// The exit status of a run under with_bind_mounts when the mounts could not be made.
inline constexpr int kNoBindMounts = 77;

// Runs quorin-ipc with the command lines in a mount namespace of its own (unshare, private, so
// that nothing reaches the test's), in which each first path shows the second's bind mount.
inline IpcRun run_with_bind_mounts(
    Env env, const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& binds,
    const std::vector<std::string>& commands) {
  IpcStart start;
  start.env = std::move(env);
  start.program = "unshare";
  start.args = {"-m",
                "--propagation",
                "private",
                "sh",
                "-c",
                "p=$0; while [ $# -gt 0 ]; do mount --bind \"$2\" \"$1\" || exit " +
                    std::to_string(kNoBindMounts) + "; shift 2; done; exec \"$p\"",
                quorin_ipc_binary().string()};
  for (const auto& [at, shown] : binds) {
    start.args.push_back(at.string());
    start.args.push_back(shown.string());
  }
  std::string input;
  for (const auto& c : commands) input += c + "\n";
  return run_quorin_ipc(input, start);
}

struct IpcOutput {
  std::vector<std::string> lines;
  std::string err;
};

// Runs quorin-ipc on the command lines, env its whole environment; it must exit with 0.
inline IpcOutput run_quorin_ipc(Env env, const std::vector<std::string>& commands) {
  std::string input;
  for (const auto& c : commands) input += c + "\n";
  IpcStart start;
  start.env = std::move(env);
  IpcRun ran = run_quorin_ipc(input, start);
  EXPECT_EQ(ran.status, 0) << ran.err;
  return IpcOutput{std::move(ran.lines), std::move(ran.err)};
}

// The lines quorin-ipc prints, as a test expects them.
using IpcLines = std::vector<std::string>;

// A text as its JSON string, or null.
inline std::string json_or_null(const std::optional<std::string>& text) {
  return text ? json::to_string(json::Value(*text)) : std::string("null");
}

// One progress event line: {"event":EVENT,"payload":{"step":…,"status":…,"message":…}}.
inline std::string progress_line(const std::string& event, const std::string& step, const std::string& status,
                                 const std::optional<std::string>& message) {
  return R"({"event":")" + event + R"(","payload":{"step":")" + step + R"(","status":")" + status +
         R"(","message":)" + json_or_null(message) + "}}";
}

// An answer line: the value's JSON, or the error's text.
inline std::string ok_line(const std::string& value = "null") { return R"({"ok":)" + value + "}"; }
inline std::string err_line(const std::string& text) {
  return R"({"err":)" + json::to_string(json::Value(text)) + "}";
}

inline IpcLines concat(std::initializer_list<IpcLines> parts) {
  IpcLines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace quorin::test
