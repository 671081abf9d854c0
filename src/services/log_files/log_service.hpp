#pragma once
// The application's log folder and what the log pages of the interface ask of it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorin::log {

// The application data folder's "logs", else the project root's "logs"; created with its
// parents on every call. Errors: "Failed to resolve log directory: " and the project-root
// text; "Failed to create log dir: " and the system's text.
[[nodiscard]] Expected<std::filesystem::path> resolve_log_dir();

// Milliseconds since 1970 (UTC) of the timestamp a line starts with, or INT64_MIN when it has
// none, so that lines without one sort first.
[[nodiscard]] std::int64_t log_line_sort_key(std::string_view line);

// The last per_file lines of every regular file of the folder whose name holds ".log", merged
// by timestamp (equal ones in reading order), of which the newest total, oldest first. A line
// without a timestamp takes the one of the stamped line before it in its file, so that it stays
// under that line; lines before a file's first timestamp sort first.
[[nodiscard]] Expected<std::vector<std::string>> read_all_log_tails(const std::filesystem::path& folder,
                                                                    std::size_t total, std::size_t per_file);

// The log commands; each answers what the command replies, or its rejection text.
[[nodiscard]] Expected<std::string> get_log_dir();
[[nodiscard]] Expected<std::uint64_t> clear_log_dir();
// Limits default to 400 and 200 and are held to 1..2000 and 1..1000.
[[nodiscard]] Expected<std::vector<std::string>> get_log_tail_all(
    std::optional<std::uint64_t> max_lines, std::optional<std::uint64_t> max_lines_per_file);
// The limit defaults to 200 and is held to 1..1000; a missing frontend.log gives no lines.
[[nodiscard]] Expected<std::vector<std::string>> get_frontend_log_tail(
    std::optional<std::uint64_t> max_lines);
// Appends the message to frontend.log with the prefix "frontend/" + level; a failed write is
// only printed.
[[nodiscard]] Status write_frontend_log(std::string_view level, std::string_view message);
// The runtime module folder as text.
[[nodiscard]] Expected<std::string> get_lerobot_quorin_dir();

}  // namespace quorin::log
