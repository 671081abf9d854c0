#pragma once
// Text forms of bytes that may not be UTF-8: paths, environment values, log lines, child output.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorin::directory {

// A path's text with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);
// The text in double quotes with '\' and '"' escaped and control characters written as
// \n, \r, \t, \0 or \u{XX}: how candidate folders and refused names are shown in messages.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace quorin::directory
