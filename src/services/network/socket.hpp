#pragma once
// IPv4 sockets as the kiosk protocol uses them: a UDP socket that answers or broadcasts, a TCP
// listener, one TCP connection per request, and every wait bounded by poll(). Errors are the
// fixed prefix of the caller followed by the system's text (platform::os_error).

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "services/process/unique_fd.hpp"

namespace quorin::net {

using process::UniqueFd;
using Clock = std::chrono::steady_clock;

// An IPv4 address and port.
struct Endpoint {
  sockaddr_in address{};

  [[nodiscard]] static Endpoint ipv4(std::uint32_t host_order_address, std::uint16_t port);
  // A dotted-decimal IPv4 address; nullopt for anything else.
  [[nodiscard]] static std::optional<Endpoint> parse(std::string_view dotted, std::uint16_t port);
  [[nodiscard]] std::string host_text() const;  // "192.0.2.7"
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::uint32_t host_order_address() const;
};

// A UDP socket bound to the address (SO_REUSEADDR set, so a restarted program binds again at
// once). The error is the system's text alone.
[[nodiscard]] Expected<UniqueFd> bind_udp(const Endpoint& local);
// A TCP listener on the address (SO_REUSEADDR set); the error is the system's text alone.
[[nodiscard]] Expected<UniqueFd> listen_tcp(const Endpoint& local);
[[nodiscard]] Status set_nonblocking(int fd);
[[nodiscard]] Status enable_broadcast(int fd);
// SO_RCVTIMEO / SO_SNDTIMEO.
[[nodiscard]] Status set_read_timeout(int fd, std::chrono::milliseconds timeout);
[[nodiscard]] Status set_write_timeout(int fd, std::chrono::milliseconds timeout);
[[nodiscard]] Expected<Endpoint> local_endpoint(int fd);
// The local address the system would send from toward the remote one: a UDP socket is
// connected there (which sends nothing) and closed again.
[[nodiscard]] Expected<Endpoint> local_endpoint_toward(const Endpoint& remote);

// Waits until the socket is readable: true when it is, false when the time ran out.
[[nodiscard]] Expected<bool> wait_readable(int fd, std::chrono::milliseconds timeout);

struct Datagram {
  std::string bytes;       // at most the receive buffer's size
  bool truncated = false;  // the datagram was longer than the buffer
  Endpoint from;
};
// One datagram, or nullopt when none is waiting (a non-blocking socket, or a read time-out).
[[nodiscard]] Expected<std::optional<Datagram>> receive_datagram(int fd, std::size_t buffer_size);
[[nodiscard]] Status send_datagram(int fd, std::string_view bytes, const Endpoint& to);

// Resolves host:port with the system resolver and tries each address it gives in turn, all
// within the time-out; on failure, the stage that failed and the system's text (of the last
// attempt). The connection blocks.
struct ConnectError {
  enum class Stage { Resolve, NoAddress, Connect } stage;
  std::string cause;
};
[[nodiscard]] std::optional<ConnectError> connect_tcp(std::string_view host, std::uint16_t port,
                                                      std::chrono::milliseconds timeout, UniqueFd& out);

// Reads up to and including the first "\n", or to the end of the stream, at most max_bytes
// bytes. With a deadline every wait is bounded by it ("timed out"); without one the socket's own
// read time-out bounds each read. Errors: the system's text, "timed out" or "line too long".
[[nodiscard]] Expected<std::string> read_line(int fd, std::optional<Clock::time_point> deadline,
                                              std::size_t max_bytes);

// Writes every byte through platform::send_all; the error is the system's text.
[[nodiscard]] Status send_all(int fd, std::string_view bytes);

}  // namespace quorin::net
