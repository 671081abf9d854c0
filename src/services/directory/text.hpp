#pragma once
// Text forms of bytes that may not be UTF-8: paths, environment values, log lines, child output.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorin::text {

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid
// subpart, as the Unicode standard recommends).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
// True when the bytes are valid UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// A path's text, lossy as above.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);
// The text in double quotes with '\' and '"' escaped and control characters written as
// \n, \r, \t, \0 or \u{XX}: how candidate folders and refused names are shown in messages.
[[nodiscard]] std::string quoted(std::string_view text);
// The system's message for an error number, as errors from the system are shown everywhere:
// "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error(int errnum);

}  // namespace quorin::text
