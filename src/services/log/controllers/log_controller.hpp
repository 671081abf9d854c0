#pragma once
// The bodies of the six log commands as the command table calls them: take the decoded
// arguments, call the log service, hand back its answer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/handle/app_handle.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"

namespace quorin::log {

[[nodiscard]] Expected<std::string> get_log_dir_command(AppHandle& app);
[[nodiscard]] Expected<std::uint64_t> clear_log_dir_command(AppHandle& app);
[[nodiscard]] Expected<std::vector<std::string>> get_log_tail_all_command(
    AppHandle& app, std::optional<json::Usize> max_lines, std::optional<json::Usize> max_lines_per_file);
[[nodiscard]] Expected<std::vector<std::string>> get_frontend_log_tail_command(
    AppHandle& app, std::optional<json::Usize> max_lines);
[[nodiscard]] Status write_frontend_log_command(AppHandle& app, std::string level, std::string message);
[[nodiscard]] Expected<std::string> get_lerobot_quorin_dir_command();

}  // namespace quorin::log
