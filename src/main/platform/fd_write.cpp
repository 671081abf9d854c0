/*
 * Repeats write(2) on a shrinking view until no bytes remain.
 */
#include "main/platform/fd_write.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace quorin::platform {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // If 3 of 10 bytes went out, 7 remain.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Empty input gets here without any write.
  return 0;
}

}  // namespace quorin::platform
