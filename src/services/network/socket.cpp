/*
 * Wraps the system's socket calls for UDP datagrams and for TCP, turning failures into error
 * values with the system's text. Binding, datagram sending and endpoints are IPv4, while outgoing
 * TCP connections take whatever address family the name lookup returns. Descriptors that are
 * opened here travel in UniqueFd, and the other functions work on a plain descriptor that the
 * caller keeps open. Waits with a deadline go through one poll loop, which connect_tcp,
 * wait_readable and read_line share. No state is kept between calls.
 */
#include "services/network/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/platform/fd_write.hpp"
#include "core/platform/os_error.hpp"

namespace quorin::net {

namespace {

// Reads errno, so it must come straight after the failed call, before anything else can overwrite
// it. In a return statement it runs before the locals are destroyed, so their cleanup cannot
// change the error that is reported.
[[nodiscard]] Error last_error() { return err(platform::os_error(errno)); }

[[nodiscard]] const sockaddr* as_sockaddr(const sockaddr_in& address) {
  return reinterpret_cast<const sockaddr*>(&address);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

[[nodiscard]] Expected<UniqueFd> bound_socket(int type, const Endpoint& local) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) return last_error();
  const int on = 1;
  // Has to be set before bind to have an effect on it: a restarted program can then take a port
  // whose old connections are still in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return last_error();
  if (::bind(fd.get(), as_sockaddr(local.address), sizeof local.address) != 0) return last_error();
  return fd;
}

// Splits the time into whole seconds and the rest in microseconds: 1500 ms gives tv_sec 1 and
// tv_usec 500000. A time of 0 gives a zero timeval, which the socket options take as no limit at
// all.
[[nodiscard]] Status set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_error();
  return {};
}

// poll() for one event, retrying after EINTR with the time that is left.
[[nodiscard]] Expected<bool> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with 0 and reporting a
    // time-out too early. A deadline already past still polls once with 0, so a descriptor that is
    // ready now gives true.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    // poll also counts an error or a hang-up as an event, so true means that the next call on the
    // descriptor has something to report, not that it will succeed.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return last_error();
  }
}

[[nodiscard]] bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

Endpoint Endpoint::ipv4(std::uint32_t host_order_address, std::uint16_t port) {
  Endpoint e;
  e.address.sin_family = AF_INET;
  e.address.sin_port = htons(port);
  e.address.sin_addr.s_addr = htonl(host_order_address);
  return e;
}

std::optional<Endpoint> Endpoint::parse(std::string_view dotted, std::uint16_t port) {
  Endpoint e = ipv4(0, port);
  // inet_pton needs a terminated string, hence the copy of the view. It accepts only four dotted
  // decimal parts, so a host name gives nullopt and no lookup is made.
  if (::inet_pton(AF_INET, std::string(dotted).c_str(), &e.address.sin_addr) != 1) return std::nullopt;
  return e;
}

std::string Endpoint::host_text() const {
  char buffer[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

std::uint16_t Endpoint::port() const { return ntohs(address.sin_port); }

std::uint32_t Endpoint::host_order_address() const { return ntohl(address.sin_addr.s_addr); }

Expected<UniqueFd> bind_udp(const Endpoint& local) { return bound_socket(SOCK_DGRAM, local); }

Expected<UniqueFd> listen_tcp(const Endpoint& local) {
  auto fd = bound_socket(SOCK_STREAM, local);
  if (!fd) return fd;
  if (::listen(fd->get(), SOMAXCONN) != 0) return last_error();
  return fd;
}

Status set_nonblocking(int fd) {
  // The current flags are read first because F_SETFL replaces the whole set; the others stay as
  // they were.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
  return {};
}

Status enable_broadcast(int fd) {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return last_error();
  return {};
}

Status set_read_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout);
}
Status set_write_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_SNDTIMEO, timeout);
}

Expected<Endpoint> local_endpoint(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return last_error();  // NOLINT
  // The family is checked before the copy, since only an AF_INET address has the layout of
  // sockaddr_in; the storage is large enough for other families too.
  if (storage.ss_family != AF_INET) return err("not an IPv4 address");
  Endpoint e;
  std::memcpy(&e.address, &storage, sizeof e.address);
  return e;
}

Expected<Endpoint> local_endpoint_toward(const Endpoint& remote) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return last_error();
  // Connecting a UDP socket sends nothing: the system only picks the route and with it the local
  // address, which is then read back. The port in the answer belongs to this temporary socket.
  if (::connect(fd.get(), as_sockaddr(remote.address), sizeof remote.address) != 0) return last_error();
  return local_endpoint(fd.get());
}

Expected<bool> wait_readable(int fd, std::chrono::milliseconds timeout) {
  return wait_for(fd, POLLIN, Clock::now() + timeout);
}

Expected<std::optional<Datagram>> receive_datagram(int fd, std::size_t buffer_size) {
  auto buffer = std::make_unique<char[]>(buffer_size);
  Datagram d;
  socklen_t length = sizeof d.from.address;
  ssize_t n = -1;
  do {
    // MSG_TRUNC: the datagram's real length, so that an overlong one is told apart.
    n = ::recvfrom(fd, buffer.get(), buffer_size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&d.from.address),
                   &length);  // NOLINT
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Nothing waiting on a non-blocking socket, or a read time-out that ran out, is an empty
    // optional and not an error. An empty datagram is different: it gives a Datagram without
    // bytes.
    if (would_block(errno)) return std::optional<Datagram>{};
    return last_error();
  }
  const auto received = static_cast<std::size_t>(n);
  // With a buffer of 4 and a datagram of 10 bytes, received is 10, so truncated is set and only
  // the 4 bytes that were stored are copied.
  d.truncated = received > buffer_size;
  d.bytes.assign(buffer.get(), d.truncated ? buffer_size : received);
  return std::optional<Datagram>(std::move(d));
}

Status send_datagram(int fd, std::string_view bytes, const Endpoint& to) {
  ssize_t n = -1;
  do {
    n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, as_sockaddr(to.address), sizeof to.address);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return last_error();
  return {};
}

std::optional<ConnectError> connect_tcp(std::string_view host, std::uint16_t port,
                                        std::chrono::milliseconds timeout, UniqueFd& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(std::string(host).c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    std::string cause = rc == EAI_SYSTEM ? platform::os_error(errno) : std::string(::gai_strerror(rc));
    return ConnectError{ConnectError::Stage::Resolve, std::move(cause)};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  if (found == nullptr) return ConnectError{ConnectError::Stage::NoAddress, {}};

  // Each address in turn, all within the one time-out; the last attempt's error is reported.
  const auto deadline = Clock::now() + timeout;
  const auto fail = [](int error) {
    return ConnectError{ConnectError::Stage::Connect, platform::os_error(error)};
  };
  std::optional<ConnectError> last;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    // Checked only after a failure, so the first address is tried even with a time-out of 0.
    if (last && Clock::now() >= deadline) break;
    UniqueFd fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         address->ai_protocol));
    if (!fd) {
      last = fail(errno);
      continue;
    }
    if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = fail(errno);
        continue;
      }
      auto ready = wait_for(fd.get(), POLLOUT, deadline);
      if (!ready) {
        last = ConnectError{ConnectError::Stage::Connect, ready.error()};
        continue;
      }
      if (!*ready) {
        last = fail(ETIMEDOUT);
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      // The socket also becomes writable when the connection fails, so the outcome has to be
      // fetched from SO_ERROR; 0 means connected.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        last = fail(error);
        continue;
      }
    }
    // The socket was non-blocking only to bound the connect; the caller gets it blocking, and out
    // is assigned only on success.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      last = fail(errno);
      continue;
    }
    out = std::move(fd);
    return std::nullopt;
  }
  // The list holds at least one address and every failed attempt sets last, so nullopt is returned
  // only for a connection made.
  return last;
}

Expected<std::string> read_line(int fd, std::optional<Clock::time_point> deadline, std::size_t max_bytes) {
  std::string line;
  char buffer[8192];
  for (;;) {
    if (deadline) {
      auto ready = wait_for(fd, POLLIN, *deadline);
      if (!ready) return std::move(ready).take_error();
      if (!*ready) return err("timed out");
    }
    // With a deadline the reads must not block, as poll may report data that is then not there;
    // the loop goes back to waiting instead.
    const int flags = deadline ? MSG_DONTWAIT : 0;
    // Peek first, so that nothing after the line end is taken from the connection.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK | flags);
    if (n < 0) {
      if (errno == EINTR || (deadline && would_block(errno))) continue;
      return last_error();
    }
    // The peer closed: what was gathered is returned without a line end, and is empty if nothing
    // came.
    if (n == 0) return line;
    const auto* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
    // For "ab\ncd" the break is at index 2, so 3 bytes are taken and "cd" stays in the socket for
    // the next reader.
    const std::size_t take =
        end != nullptr ? static_cast<std::size_t>(end - buffer) + 1 : static_cast<std::size_t>(n);
    // The limit counts the line end too, and is checked before the peeked bytes are taken.
    if (line.size() + take > max_bytes) return err("line too long");
    const ssize_t got = ::recv(fd, buffer, take, flags);
    if (got < 0) return last_error();
    line.append(buffer, static_cast<std::size_t>(got));
    if (end != nullptr) return line;
  }
}

Status send_all(int fd, std::string_view bytes) {
  if (const int error = platform::send_all(fd, bytes); error != 0) return err(platform::os_error(error));
  return {};
}

}  // namespace quorin::net
