/*
 * Two argument structs made up of optionals alone, each with a decode-only json::Record that maps
 * keys to members. A default-built object therefore states nothing: no page and no filter. How a
 * filter acts on the query, including whether a time bound is inclusive, is not settled by these
 * types.
 */
#pragma once
// Arguments of the paged-listing commands. Only ever decoded from a command argument value.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json/json.hpp"
#include "core/types/datetime.hpp"

namespace quorin {

// The page asked for; what a missing page or size stands for is the database's paging
// (database/paging.hpp).
struct PaginationParameters {
  // An absent page and a page of 0 are different values here, so code that reads this has to test
  // for presence before taking the number.
  std::optional<json::Usize> page;
  std::optional<json::Usize> page_size;

  friend bool operator==(const PaginationParameters&, const PaginationParameters&) = default;
};

struct CommandLogFilters {
  std::optional<std::string> robot_id;
  std::optional<std::string> owned_robot_id;
  std::optional<std::string> status;
  std::optional<std::string> command;
  // The four time bounds are independent, so a range may be open at either end, and an after that
  // lies later than its before can be represented as well.
  std::optional<DateTime> started_after;
  std::optional<DateTime> started_before;
  std::optional<DateTime> completed_after;
  std::optional<DateTime> completed_before;
  friend bool operator==(const CommandLogFilters&, const CommandLogFilters&) = default;
};

template <>
struct json::Record<PaginationParameters> {
  static constexpr std::string_view name = "PaginationParameters";
  static constexpr unsigned operations = json::kDecodeValue;
  static constexpr auto fields = std::make_tuple(json::field("page", &PaginationParameters::page),
                                                 json::field("page_size", &PaginationParameters::page_size));
};

template <>
struct json::Record<CommandLogFilters> {
  static constexpr std::string_view name = "CommandLogFilters";
  static constexpr unsigned operations = json::kDecodeValue;
  static constexpr auto fields = std::make_tuple(
      json::field("robot_id", &CommandLogFilters::robot_id),
      json::field("owned_robot_id", &CommandLogFilters::owned_robot_id),
      json::field("status", &CommandLogFilters::status), json::field("command", &CommandLogFilters::command),
      json::field("started_after", &CommandLogFilters::started_after),
      json::field("started_before", &CommandLogFilters::started_before),
      json::field("completed_after", &CommandLogFilters::completed_after),
      json::field("completed_before", &CommandLogFilters::completed_before));
};

}  // namespace quorin
