#pragma once
// The system's message for an error number, as errors from the system are shown everywhere.

#include <string>

namespace quorin::platform {

// "No such file or directory (os error 2)": the system's text and the number, for the caller
// to put behind its own prefix.
[[nodiscard]] std::string os_error(int error_number);

}  // namespace quorin::platform
