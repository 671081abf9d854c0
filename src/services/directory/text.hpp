#pragma once
// Text forms of bytes that may not be UTF-8: paths, environment values, log lines, child output.

#include <filesystem>
#include <string>
#include <string_view>

#include "main/platform/os_error.hpp"
#include "main/types/utf8.hpp"

namespace quorin::text {

// utf8::lossy and utf8::is_valid under the names the services have used for them.
[[nodiscard]] inline std::string lossy_utf8(std::string_view bytes) { return utf8::lossy(bytes); }
[[nodiscard]] inline bool is_valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes); }
// A path's text with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);
// The text in double quotes with '\' and '"' escaped and control characters written as
// \n, \r, \t, \0 or \u{XX}: how candidate folders and refused names are shown in messages.
[[nodiscard]] std::string quoted(std::string_view text);
// platform::os_error under the name the services use: "No such file or directory (os error 2)".
[[nodiscard]] inline std::string os_error(int errnum) { return platform::os_error(errnum); }

}  // namespace quorin::text
