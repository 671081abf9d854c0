/*
 * Repeats getrandom until the buffer is full, so a caller never gets a partial fill.
 */
#include "core/platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "core/platform/console.hpp"
#include "core/platform/os_error.hpp"

namespace quorin::platform {

void fill_random(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      err_line("getrandom failed: " + os_error(errno));
      std::abort();
    }
    // A short count is kept: after 256 of 1000 bytes, the next call asks for 744.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace quorin::platform
