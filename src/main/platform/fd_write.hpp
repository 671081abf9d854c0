#pragma once
// Writing a whole buffer to a file descriptor: a write may take only part of it, or be
// interrupted by a signal before it takes anything.

#include <string_view>

namespace quorin::platform {

// Writes every byte, retrying after EINTR; 0 when all went out, else the errno of the write
// that failed (what came before it has been written).
[[nodiscard]] int write_all(int fd, std::string_view bytes);

}  // namespace quorin::platform
