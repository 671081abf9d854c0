#pragma once
// Writing a whole buffer to a file descriptor: a write may take only part of it, or be
// interrupted by a signal before it takes anything.

#include <string_view>

namespace quorin::platform {

// Writes every byte, retrying after EINTR; 0 when all went out, else the errno of the write
// that failed (what came before it has been written).
[[nodiscard]] int write_all(int fd, std::string_view bytes);

// write_all for a connected socket: a peer that has gone away is the error EPIPE, never a
// SIGPIPE that ends the program. A socket's send time-out ends it with EAGAIN.
[[nodiscard]] int send_all(int fd, std::string_view bytes);

}  // namespace quorin::platform
