#pragma once
// Fixtures of the kiosk tests: two network namespaces joined by a veth pair (a kiosk side and
// a desktop side with a second address for another machine, each with a default route over the
// veth, so that broadcasts reach the other side and nothing leaves the machine), running code or
// sockets inside one of them; quorin-ipc itself is driven through support/quorin_ipc.hpp.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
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

#include "core/json/json.hpp"
#include "services/process/child.hpp"
#include "support/quorin_ipc.hpp"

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

// Runs a program with an argument vector and waits for it; its exit status, -1 when it did not
// exit by itself.
inline int run_program(const std::vector<std::string>& args) {
  process::ChildCommand command;
  command.program = args.at(0);
  command.args.assign(args.begin() + 1, args.end());
  command.stdout_mode = process::Stdio::Inherit;
  command.stderr_mode = process::Stdio::Inherit;
  auto child = process::Child::spawn(command);
  if (!child.ok()) return -1;
  return (*child)->wait().code.value_or(-1);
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

  // Many machines beside the desktop, as on a large LAN or with IPv6: every address of
  // 10.212.0.0/16 is the desktop side's own (a local route), and the kiosk reaches them through
  // the desktop's address. A socket bound to many_address(i) before it connects comes from there.
  [[nodiscard]] bool add_many_addresses() const {
    return run_program({"ip", "-n", desktop, "route", "add", "local", "10.212.0.0/16", "dev", "lo"}) == 0 &&
           run_program({"ip", "-n", kiosk, "route", "add", "10.212.0.0/16", "via", desktop_ip}) == 0;
  }
  [[nodiscard]] static std::string many_address(std::size_t i) {
    return "10.212." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
  }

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

}  // namespace quorin::test
