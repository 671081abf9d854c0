// The robot service's ping round trip with a paired token on loopback, one connection per
// request as the protocol does, beside a minimal TCP line echo that does the same work
// (connect, one line each way, close) with nothing else. Both run in the same process and
// run, in turn; prints each median and p99 and "ratio: X" (ping median / echo median; target:
// below 1.5).
// Then the same pings while 100 other peers (127.0.1.1 to 127.0.1.100) keep 10 connections each
// open, half of them silent and half sending a byte of a line now and then, connecting again
// whenever the service drops one, and how much later the pings come back (target: less than
// 100 ms).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/control/services/kiosk_control/kiosk_client.hpp"
#include "modules/control/services/kiosk_control/pairing_network.hpp"
#include "modules/control/services/kiosk_control/pairing_state.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3000;
constexpr int kWarmUp = 200;

// Accepts connections until stopped; answers each with the line it read.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) std::abort();
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string line;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;) {
          line.append(buffer, static_cast<std::size_t>(n));
          if (line.find('\n') != std::string::npos) break;
        }
        (void)::send(c, line.data(), line.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
};

// The least a client of such a server does: connect, send the line, read to the line end, close.
bool echo_once(std::uint16_t port, const std::string& line) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  std::string answer;
  char buffer[4096];
  for (ssize_t n; ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  return ok && !answer.empty();
}

// Keeps the given number of connections to the port open from each of the given number of
// addresses (127.0.1.1 on), until stopped: the even ones silent, the odd ones sending one byte of
// an endless line every 10 ms; a connection the service closes is made again at once.
class Crowd {
 public:
  Crowd(std::uint16_t port, int addresses, int each)
      : port_(port), each_(each), fds_(static_cast<std::size_t>(addresses * each), -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Connections made in all, the first ones included.
  [[nodiscard]] long connections() const { return connections_; }

 private:
  int open_one(std::size_t index) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 256 + 1 + static_cast<std::uint32_t>(index) / each_);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void run() {
    std::vector<pollfd> polled(fds_.size());
    auto next_drip = Clock::now();
    while (!stop_) {
      const bool drip = Clock::now() >= next_drip;
      if (drip) next_drip = Clock::now() + std::chrono::milliseconds(10);
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0 && (fds_[i] = open_one(i)) >= 0) ++connections_;
        if (drip && i % 2 == 1 && fds_[i] >= 0) (void)::send(fds_[i], "x", 1, MSG_NOSIGNAL);
        polled[i] = {fds_[i], POLLIN, 0};
      }
      if (::poll(polled.data(), polled.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (polled[i].revents == 0) continue;
        ::close(fds_[i]);  // the service ended it (nothing is ever answered to these)
        fds_[i] = -1;
      }
    }
  }

  std::uint16_t port_;
  int each_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long> connections_{0};
  std::thread thread_;
};

struct Figures {
  double p50_us = 0, p99_us = 0;
};

// One timed round trip, in microseconds; a failed one ends the bench.
template <class F>
double time_once(F& once) {
  const auto start = Clock::now();
  if (!once()) {
    std::fprintf(stderr, "a round trip failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

Figures figures_of(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

template <class F>
Figures measure(F once) {
  std::vector<double> us;
  us.reserve(kRounds);
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    const double took = time_once(once);
    if (i >= kWarmUp) us.push_back(took);
  }
  return figures_of(std::move(us));
}

// Both round trips in turn, the first of each pair alternating, so that a change in the
// machine's load meets both alike.
template <class A, class B>
std::pair<Figures, Figures> measure_side_by_side(A a, B b) {
  std::vector<double> a_us, b_us;
  a_us.reserve(kRounds);
  b_us.reserve(kRounds);
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    double took_a = 0, took_b = 0;
    if (i % 2 == 0) {
      took_a = time_once(a);
      took_b = time_once(b);
    } else {
      took_b = time_once(b);
      took_a = time_once(a);
    }
    if (i >= kWarmUp) {
      a_us.push_back(took_a);
      b_us.push_back(took_b);
    }
  }
  return {figures_of(std::move(a_us)), figures_of(std::move(b_us))};
}

}  // namespace

int main() {
  using namespace quorin;
  char home[] = "/tmp/pairing-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("HOME", home, 1);

  auto state = kiosk::load_kiosk_pairing_state();
  auto network = kiosk::start_pairing_network(
      state, [] { return nullptr; },
      {net::Endpoint::ipv4(INADDR_LOOPBACK, 0), net::Endpoint::ipv4(INADDR_LOOPBACK, 0)});
  if (!network || !*network) return 1;
  std::string token;
  {
    std::lock_guard lock(state->mutex);
    token = kiosk::pair_with_code(*state, "127.0.0.1", std::string(state->code), kiosk::now_ms()).token;
  }
  const std::uint16_t service_port = (*network)->service_port();
  EchoServer echo;
  // The echo carries a line of the ping request's length.
  KioskServiceRequest ping{"ping", std::nullopt, token, std::nullopt, std::nullopt, std::nullopt};
  const std::string line = kiosk::request_line(ping);

  const auto [service, bare] =
      measure_side_by_side([&] { return kiosk::ping_kiosk_robot("127.0.0.1", service_port, token).ok(); },
                           [&] { return echo_once(echo.port, line); });

  std::printf("ping with a paired token (%d round trips, one connection each): p50 %.1f us, p99 %.1f us\n",
              kRounds, service.p50_us, service.p99_us);
  std::printf("minimal TCP line echo (same): p50 %.1f us, p99 %.1f us\n", bare.p50_us, bare.p99_us);
  std::printf("ratio: %.2f\n", service.p50_us / bare.p50_us);

  Figures crowded;
  long crowd_connections = 0;
  {
    Crowd crowd(service_port, 100, 10);
    crowded = measure([&] { return kiosk::ping_kiosk_robot("127.0.0.1", service_port, token).ok(); });
    crowd_connections = crowd.connections();
  }
  std::printf(
      "ping while 100 other peers hold 10 silent or dripping connections each (%ld made in all): p50 %.1f "
      "us, "
      "p99 %.1f us\n",
      crowd_connections, crowded.p50_us, crowded.p99_us);
  std::printf("delay by the crowd: p50 %.2f ms, p99 %.2f ms (target: less than 100 ms)\n",
              (crowded.p50_us - service.p50_us) / 1000.0, (crowded.p99_us - service.p99_us) / 1000.0);
  network->reset();
  std::filesystem::remove_all(home);
  return 0;
}
