#pragma once
// Opening a URL or a path with the user's default handler.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorin::shell {

// Starts "xdg-open" (found through PATH) with the target as its one argument, in its own process
// group, and reaps it on a thread of its own. Fails when it cannot be started; a handler that
// exits unsuccessfully later is reported on standard error.
[[nodiscard]] Status open_with_system_handler(std::string_view target);

// The argument given to the handler for a path: one starting with "-" gets "./" before it, so
// that it can never be read as an option.
[[nodiscard]] std::string path_argument(std::string_view path);

// A URL must start with a scheme ("https:", "mailto:"); anything else is refused.
[[nodiscard]] Status check_url(std::string_view url);

}  // namespace quorin::shell
