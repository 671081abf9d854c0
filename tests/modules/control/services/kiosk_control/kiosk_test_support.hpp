#pragma once
// Fixtures of the kiosk tests: two network namespaces joined by a veth pair (a kiosk side and
// a desktop side with a second address for another machine, each with a default route over the
// veth, so that broadcasts reach the other side and nothing leaves the machine), running code or
// sockets inside one of them, and quorin-ipc as a live child driven line by line.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/json/json.hpp"

extern char** environ;

namespace quorin::test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything the peer sends on the connection until it closes it; a read that waits 20 s without
// a byte ends it too.
inline std::string read_to_end(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(n));
  return answer;
}

// A TCP socket bound to 127.0.0.1 on a port the system chooses, listening; the port goes to port.
inline int loopback_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  port = ntohs(a.sin_port);
  return fd;
}

// Runs a program with an argument vector and waits for it; its exit status.
inline int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NetnsPair {
 public:
  NetnsPair() {
    // Namespace and link names are machine-wide; each test runs in a PID namespace of its own,
    // where every test has the same process id, so a random part tells the tests apart.
    static const std::string run = [] {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", std::random_device{}());
      return std::string(hex);
    }();
    static std::atomic<int> counter{0};
    const std::string tag = "q" + run + "x" + std::to_string(counter++);
    kiosk = tag + "k";
    desktop = tag + "d";
    const std::string a = tag + "a", b = tag + "b";
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", kiosk},
        {"ip", "netns", "add", desktop},
        {"ip", "link", "add", a, "type", "veth", "peer", "name", b},
        {"ip", "link", "set", a, "netns", kiosk},
        {"ip", "link", "set", b, "netns", desktop},
        {"ip", "-n", kiosk, "addr", "add", kiosk_ip + "/24", "dev", a},
        {"ip", "-n", desktop, "addr", "add", desktop_ip + "/24", "dev", b},
        {"ip", "-n", desktop, "addr", "add", other_desktop_ip + "/24", "dev", b},
        {"ip", "-n", kiosk, "link", "set", "lo", "up"},
        {"ip", "-n", desktop, "link", "set", "lo", "up"},
        {"ip", "-n", kiosk, "link", "set", a, "up"},
        {"ip", "-n", desktop, "link", "set", b, "up"},
        {"ip", "-n", kiosk, "route", "add", "default", "dev", a},
        {"ip", "-n", desktop, "route", "add", "default", "dev", b},
    };
    for (const auto& step : steps) {
      if (run_program(step) != 0) {
        ADD_FAILURE() << "failed: " << step[0] << " " << step[1] << " " << step[2] << " " << step[3];
        return;
      }
    }
    ready = true;
  }
  ~NetnsPair() {
    (void)run_program({"ip", "netns", "del", kiosk});
    (void)run_program({"ip", "netns", "del", desktop});
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  std::string kiosk, desktop;
  std::string kiosk_ip = "10.211.0.1", desktop_ip = "10.211.0.2";
  // Another machine beside the desktop: sockets bound to it before they connect come from there.
  std::string other_desktop_ip = "10.211.0.3";
  bool ready = false;
};

// Runs fn on a thread that has joined the named namespace; sockets it makes stay there.
template <class F>
auto in_netns(const std::string& name, F fn) {
  using R = decltype(fn());
  std::optional<R> result;
  std::thread worker([&] {
    const std::string path = "/run/netns/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    result.emplace(fn());
  });
  worker.join();
  return std::move(*result);
}

inline fs::path ipc_binary() {
  const char* binary_dir = std::getenv("QUORIN_BINARY_DIR");
  return fs::path(binary_dir != nullptr ? binary_dir : ".") / "src" / "main" / "ipc" / "quorin-ipc";
}

// quorin-ipc as a live child: a command line in, its answer out; events are collected.
class IpcProcess {
 public:
  // argv[0] is found on PATH; env_changes replace or add variables.
  IpcProcess(std::vector<std::string> args, const std::map<std::string, std::string>& env_changes,
             const fs::path& stderr_file) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (!env_changes.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [k, v] : env_changes) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) pid_ = -1;
  }
  ~IpcProcess() { (void)finish(); }
  IpcProcess(const IpcProcess&) = delete;
  IpcProcess& operator=(const IpcProcess&) = delete;

  // Sends {"cmd": name, "args": args} and waits for its answer line, {"ok": ...} or {"err": ...},
  // as written (keys in their order).
  std::string call(const std::string& name, json::Value args = json::Value(json::Object{}),
                   std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const std::string line =
        json::to_string(json::Value(json::Object{{"cmd", json::Value(name)}, {"args", std::move(args)}})) +
        "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    for (;;) {
      auto next = next_line(timeout);
      if (!next) return {};
      auto parsed = json::parse(*next);
      if (parsed.ok() && parsed->find("event") != nullptr) {
        events.push_back(*parsed);
        continue;
      }
      return *next;
    }
  }

  // Waits until an event of that name has arrived (or was already collected).
  bool wait_event(const std::string& name, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    for (;;) {
      for (const auto& e : events) {
        if (e.find("event")->as_string() == name) return true;
      }
      auto next = next_line(timeout);
      if (!next) return false;
      auto parsed = json::parse(*next);
      if (parsed.ok() && parsed->find("event") != nullptr) events.push_back(*parsed);
    }
  }

  // Ends the input, waits for the exit (killing after 30 s); the exit status.
  int finish() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
    if (pid_ <= 0) return -1;
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (out_ >= 0) ::close(std::exchange(out_, -1));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char drain[4096];
        if (::read(out_, drain, sizeof drain) <= 0) ::usleep(100000);
      }
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (out_ >= 0) ::close(std::exchange(out_, -1));
    return -1;
  }

  std::vector<json::Value> events;

 private:
  std::optional<std::string> next_line(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace quorin::test
