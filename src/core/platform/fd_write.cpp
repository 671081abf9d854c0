/*
 * Both entry points share one loop that writes until the buffer is empty, and differ only in the
 * system call they pass to it.
 */
#include "core/platform/fd_write.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace quorin::platform {

namespace {

template <class Write>
int write_every_byte(std::string_view bytes, Write write) {
  while (!bytes.empty()) {
    const ssize_t n = write(bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Only the bytes taken are dropped: of 10 bytes with n = 4, the last 6 go to the next turn.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  return write_every_byte(bytes,
                          [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

int send_all(int fd, std::string_view bytes) {
  return write_every_byte(
      bytes, [fd](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

}  // namespace quorin::platform
