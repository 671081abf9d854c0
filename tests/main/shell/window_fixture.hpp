#pragma once
// What the window tests need: a private X display (Xvfb with openbox as its window manager),
// programs started on it with their output read line by line, and the X tools that inspect
// and poke the window. Everything started here is stopped by its owner's destructor.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json/json.hpp"
#include "services/process/child.hpp"
#include "services/process/child_output.hpp"
#include "support/temp_folder.hpp"

extern char** environ;

namespace quorin::testing {

using namespace std::chrono_literals;

// A child's whole environment.
using Environment = std::map<std::string, std::string, std::less<>>;

// The environment of this process with some variables replaced.
inline Environment environment_with(const std::map<std::string, std::string>& changes) {
  Environment env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : changes) env[key] = value;
  return env;
}

// A child process (in its own process group) whose standard output, and optionally standard
// error, is read into lines.
class Process {
 public:
  enum class Errors { Inherit, Merge, Discard };

  Process(std::vector<std::string> argv, Environment env, Errors errors = Errors::Inherit) {
    process::ChildCommand command;
    command.program = argv.at(0);
    command.args.assign(argv.begin() + 1, argv.end());
    command.env = std::move(env);
    command.stderr_mode = errors == Errors::Merge     ? process::Stdio::Piped
                          : errors == Errors::Discard ? process::Stdio::Null
                                                      : process::Stdio::Inherit;
    auto spawned = process::Child::spawn(command);
    if (!spawned.ok()) return;
    child_ = *spawned;
    reader_ = std::thread([this, out = child_->take_stdout(), err = child_->take_stderr()]() mutable {
      read_lines(std::move(out), std::move(err));
      std::lock_guard lock(mutex_);
      output_read_ = true;
      changed_.notify_all();
    });
  }
  ~Process() {
    stop();
    if (reader_.joinable()) reader_.join();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] bool started() const { return child_ != nullptr; }
  [[nodiscard]] pid_t pid() const { return child_ ? static_cast<pid_t>(child_->id()) : -1; }

  // Waits until a line satisfies the predicate; true when one did in time.
  bool wait_line(const std::function<bool(const std::string&)>& match,
                 std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        if (match(line)) return true;
      }
      return false;
    });
  }
  bool wait_line(const std::string& exact, std::chrono::milliseconds timeout = 30s) {
    return wait_line([&](const std::string& line) { return line == exact; }, timeout);
  }
  [[nodiscard]] std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The exit status once the process has ended by itself within the time, else nullopt; by then
  // lines() holds every line it wrote before its end, however late its reader gets to them.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (!child_) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + timeout;
    const auto status = child_->wait_for(timeout);
    if (!status) return std::nullopt;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, until, [&] { return output_read_; })) return std::nullopt;
    return status->code ? *status->code : 128 + status->signal.value_or(0);
  }
  [[nodiscard]] bool running() { return child_ && child_->is_running(); }
  // SIGTERM to the process group, then SIGKILL when it does not end in time.
  void stop() {
    if (child_) (void)child_->terminate_tree(5s);
  }

 private:
  // Both pipes, each cut into lines of its own, the lines of both in the order they come, until
  // the process has ended and what it left in them is read (a process it started may hold them
  // open longer).
  void read_lines(process::UniqueFd out, process::UniqueFd err) {
    std::string pending[2];
    process::read_child_output(
        std::move(out), std::move(err),
        process::OutputHandler{[this, &pending](process::OutputStream stream, std::string_view bytes) {
                                 std::string& text = pending[stream == process::OutputStream::Stdout ? 0 : 1];
                                 text.append(bytes);
                                 std::size_t end = 0;
                                 while ((end = text.find('\n')) != std::string::npos) {
                                   std::lock_guard lock(mutex_);
                                   lines_.push_back(text.substr(0, end));
                                   text.erase(0, end + 1);
                                   changed_.notify_all();
                                 }
                                 return true;
                               },
                               {},
                               {}},
        child_.get());
    // A last line without its line break is a line all the same.
    std::lock_guard lock(mutex_);
    for (std::string& text : pending) {
      if (!text.empty()) lines_.push_back(std::move(text));
    }
  }

  std::shared_ptr<process::Child> child_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool output_read_ = false;
  std::thread reader_;
};

// Runs a tool to its end and returns its standard output, or nullopt when it failed.
inline std::optional<std::string> run_tool(std::vector<std::string> argv, const Environment& env) {
  Process tool(std::move(argv), env, Process::Errors::Discard);
  if (!tool.started()) return std::nullopt;
  auto status = tool.wait_exit(60s);
  if (!status || *status != 0) return std::nullopt;
  std::string out;
  for (const auto& line : tool.lines()) out += line + "\n";
  return out;
}

// A session bus of the test's own: a dbus-daemon on a socket in a folder of its own, with no
// service that it would start on demand (no keyring, no Secret Service), so that the window
// programs of one test meet on it and never those of another test.
class SessionBus {
 public:
  SessionBus() {
    const auto config = folder_.path() / "session.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (folder_.path() / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--print-address",
                                             "--config-file=" + config.string()},
                    environment_with({}));
    // The daemon prints its address once it listens.
    if (daemon_->wait_line([](const std::string& line) { return line.starts_with("unix:"); }, 60s))
      address_ = "unix:path=" + (folder_.path() / "bus").string();
  }
  // The daemon stops before its folder goes.
  ~SessionBus() = default;
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // DBUS_SESSION_BUS_ADDRESS for the programs on it; empty when the daemon did not start.
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  test::TempFolder folder_{"quorin-bus"};
  std::optional<Process> daemon_;
  std::string address_;
};

// A private display: Xvfb on a display number it picks itself, and openbox managing it, with a
// session bus of its own.
class XSession {
 public:
  XSession() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", fd, "-screen", "0", "1920x1080x24",
                                           "-nolisten", "tcp"},
                  environment_with({}));
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    // The window manager is up once it answers for itself. Each look starts a program, which
    // a loaded machine makes slow: the wait is by the clock, not by a count of looks. While
    // other X servers start and end beside this one, a first client's connection now and then
    // fails ("Failed to open the display") though the server answers the next one: an openbox
    // that ended so is started again.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      openbox_.emplace(std::vector<std::string>{"openbox"}, env());
      ready_ = eventually(
          [&] {
            return !openbox_->running() || run_tool({"wmctrl", "-m"}, env()).has_value();
          },
          60s);
      ready_ = ready_ && openbox_->running();
    }
  }
  ~XSession() {
    openbox_.reset();
    xvfb_.reset();
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  [[nodiscard]] bool ready() const { return ready_ && !bus_.address().empty(); }
  // The environment for programs on this display and its bus, with some variables added (which
  // may replace the bus).
  [[nodiscard]] Environment env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    extra["DISPLAY"] = display_;
    extra["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    extra["NO_AT_BRIDGE"] = "1";
    return environment_with(extra);
  }

  // The X id of the first window with this exact title, waiting for it to appear.
  [[nodiscard]] std::optional<std::string> find_window(const std::string& title) const {
    for (int i = 0; i < 300; ++i) {
      if (auto out = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, env())) {
        const auto end = out->find('\n');
        if (end != std::string::npos && end > 0) return out->substr(0, end);
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  [[nodiscard]] std::string property(const std::string& window, const std::string& name) const {
    return run_tool({"xprop", "-id", window, name}, env()).value_or("");
  }

  // Waits until the property's text holds the part; true when it did in time.
  [[nodiscard]] bool property_shows(const std::string& window, const std::string& name,
                                    const std::string& part, std::chrono::milliseconds timeout = 60s) const {
    return eventually([&] { return property(window, name).find(part) != std::string::npos; }, timeout);
  }

  // WIDTH and HEIGHT as xdotool reports them.
  [[nodiscard]] std::pair<int, int> size(const std::string& window) const {
    auto out = run_tool({"xdotool", "getwindowgeometry", "--shell", window}, env()).value_or("");
    auto value = [&](const std::string& key) {
      const auto at = out.find(key + "=");
      return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + key.size() + 1);
    };
    return {value("WIDTH"), value("HEIGHT")};
  }

  // Gives the window the focus and presses a key in it, as a user would.
  bool press(const std::string& window, const std::string& key) const {
    return run_tool({"xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", key}, env())
        .has_value();
  }

  // A close request as the window manager sends it (the close button, Alt+F4).
  bool request_close(const std::string& window) const {
    return run_tool({"wmctrl", "-i", "-c", window}, env()).has_value();
  }

  // Polls until the predicate holds, up to the time given.
  static bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (check()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return check();
  }

 private:
  SessionBus bus_;
  std::optional<Process> xvfb_;
  std::optional<Process> openbox_;
  std::string display_;
  bool ready_ = false;
};

// A build output of ours, found through the folder ctest gives the tests.
inline std::string built(const std::string& relative) {
  const char* root = std::getenv("QUORIN_BINARY_DIR");
  return (std::filesystem::path(root != nullptr ? root : ".") / relative).string();
}

// An xdg-open first on PATH in place of the desktop's handler: it records each call's arguments
// as one line of the log.
inline void write_recording_opener(const std::filesystem::path& bin, const std::filesystem::path& log) {
  std::filesystem::create_directories(bin);
  const auto opener = bin / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log.string() << "'\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
}

// A free port on the loopback address, for a server the test starts itself.
inline int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// One HTTP/1.1 request to 127.0.0.1 with a JSON body; the JSON answer, or nullopt.
inline std::optional<json::Value> request(int port, const std::string& method, const std::string& path,
                                          const std::string& body = "") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::nullopt;
  }
  const std::string message =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!write(fd, message.data(), message.size());
  std::string answer;
  char buffer[4096];
  for (ssize_t n = 0; (n = read(fd, buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  const auto start = answer.find("\r\n\r\n");
  if (start == std::string::npos) return std::nullopt;
  auto value = json::parse(std::string_view(answer).substr(start + 4));
  if (!value) return std::nullopt;
  return *value;
}

// WebKitWebDriver on a free loopback port with one session that starts a program of ours; the
// session's end stops the program, the driver's end the driver.
class WebDriverSession {
 public:
  WebDriverSession(const XSession& x, const std::string& binary, const std::vector<std::string>& args,
                   std::map<std::string, std::string> env = {}) {
    env["QUORIN_ALLOW_AUTOMATION"] = "1";
    // Another program may take the free port before the driver binds it; the driver then ends
    // at once, and the next port is tried. Only our own running driver's answer counts.
    for (int attempt = 0; attempt < 3 && !driver_; ++attempt) {
      port_ = free_loopback_port();
      if (port_ <= 0) return;
      // Its standard error is read too: it is the program's as well, which the driver starts.
      driver_.emplace(
          std::vector<std::string>{"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port_)},
          x.env(env), Process::Errors::Merge);
      const bool answered = XSession::eventually(
          [&] { return !driver_->running() || request(port_, "GET", "/status").has_value(); }, 60s);
      if (!answered || !driver_->running()) driver_.reset();
    }
    if (!driver_) return;
    json::Array list;
    for (const auto& arg : args) list.emplace_back(arg);
    json::Object options{{"binary", json::Value(binary)}, {"args", json::Value(std::move(list))}};
    json::Object always{{"webkitgtk:browserOptions", json::Value(std::move(options))}};
    json::Object capabilities{{"alwaysMatch", json::Value(std::move(always))}};
    const auto session =
        request(port_, "POST", "/session",
                json::to_string(json::Value(json::Object{{"capabilities", json::Value(capabilities)}})));
    const json::Value* value = session ? session->find("value") : nullptr;
    const json::Value* id = value != nullptr ? value->find("sessionId") : nullptr;
    if (id != nullptr && id->is_string()) base_ = "/session/" + id->as_string();
  }
  ~WebDriverSession() {
    if (!base_.empty()) (void)request(port_, "DELETE", base_);
  }
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  [[nodiscard]] bool ready() const { return !base_.empty(); }

  // Waits until the driver or the program printed a line that satisfies the predicate.
  bool wait_output(const std::function<bool(const std::string&)>& match,
                   std::chrono::milliseconds timeout = 60s) {
    return driver_ && driver_->wait_line(match, timeout);
  }
  // What the driver and the program printed so far, line by line.
  [[nodiscard]] std::vector<std::string> output() {
    return driver_ ? driver_->lines() : std::vector<std::string>{};
  }

  // GET of a session endpoint ("/url"); its "value".
  [[nodiscard]] std::optional<json::Value> get(const std::string& endpoint) const {
    return value_of(request(port_, "GET", base_ + endpoint));
  }
  // Runs an async script in the page: its last argument is the callback that ends it.
  [[nodiscard]] std::optional<json::Value> run(const std::string& script, json::Array args = {}) const {
    const json::Value body(
        json::Object{{"script", json::Value(script)}, {"args", json::Value(std::move(args))}});
    return value_of(request(port_, "POST", base_ + "/execute/async", json::to_string(body)));
  }
  // An invoke from the page: {"ok": value} or {"err": text}, as JSON text.
  [[nodiscard]] std::string invoke(const std::string& command, const json::Value& args) const {
    const auto answer =
        run("const done = arguments[arguments.length - 1];"
            "window.__QUORIN__.invoke(arguments[0], arguments[1]).then((ok) => done(JSON.stringify({ ok })),"
            "  (err) => done(JSON.stringify({ err })));",
            json::Array{json::Value(command), args});
    return answer && answer->is_string() ? answer->as_string() : "(no answer)";
  }

 private:
  static std::optional<json::Value> value_of(const std::optional<json::Value>& answer) {
    const json::Value* value = answer ? answer->find("value") : nullptr;
    if (value == nullptr) return std::nullopt;
    return *value;
  }

  int port_ = -1;
  std::optional<Process> driver_;
  std::string base_;
};

}  // namespace quorin::testing
