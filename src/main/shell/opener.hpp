#pragma once
// Opening a URL or a path with the user's default handler.

#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorin::shell {

// What a started handler's end is told to: success when it exits with status 0, else how it
// ended ("xdg-open exited with status 3"). Called on the reaping thread.
using HandlerEnded = std::function<void(Status)>;

// Starts "xdg-open" (found through PATH) with the target as its one argument, in its own process
// group, and reaps it on a thread of its own, which tells `ended` how it ended; an unsuccessful
// end is reported on standard error too. Fails when it cannot be started.
[[nodiscard]] Status open_with_system_handler(std::string_view target, HandlerEnded ended = {});

// The argument given to the handler for a path: one starting with "-" gets "./" before it, so
// that it can never be read as an option.
[[nodiscard]] std::string path_argument(std::string_view path);

// A URL must start with a scheme ("https:", "mailto:"); anything else is refused.
[[nodiscard]] Status check_url(std::string_view url);

}  // namespace quorin::shell
