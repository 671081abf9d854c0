#pragma once
// Paged listings: the page window asked for (defaults page 1, size 20) turned into LIMIT and
// OFFSET without overflow, the count of the rows listed, and the paged reply with its computed
// values.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/json.hpp"
#include "core/models/listing.hpp"
#include "core/result.hpp"
#include "database/database.hpp"

namespace quorin::db {

inline constexpr std::uint64_t kDefaultPage = 1;
inline constexpr std::uint64_t kDefaultPageSize = 20;

// The page used and its LIMIT / OFFSET, both within SQLite's signed 64-bit range.
struct PageWindow {
  std::uint64_t page = kDefaultPage;
  std::uint64_t page_size = kDefaultPageSize;
  std::int64_t limit = static_cast<std::int64_t>(kDefaultPageSize);
  std::int64_t offset = 0;
};

// Refuses page 0, and a page or size whose LIMIT or OFFSET does not fit in a signed 64-bit
// integer (SQLite would read such a LIMIT as "no limit").
[[nodiscard]] Expected<PageWindow> page_window(std::optional<std::uint64_t> page,
                                               std::optional<std::uint64_t> page_size);
// The same for the page a listing command was asked for.
[[nodiscard]] Expected<PageWindow> page_window(const PaginationParameters& pagination);

// The column "total" of the row that count_sql answers (a "SELECT COUNT(*) AS \"total\" ..."),
// 0 when it answers none. Errors are the database's text, unchanged.
[[nodiscard]] Expected<std::uint64_t> count_total(Connection& connection, std::string_view count_sql,
                                                  const Params& params = {});

// Whole quotient of total by page size, plus one for a remainder; 0 for page size 0.
[[nodiscard]] constexpr std::uint64_t total_pages(std::uint64_t total, std::uint64_t page_size) {
  if (page_size == 0) return 0;
  return total / page_size + (total % page_size != 0 ? 1 : 0);
}

template <class T>
struct PaginatedResult {
  std::vector<T> data;
  std::uint64_t total = 0;
  std::uint64_t page = kDefaultPage;
  std::uint64_t page_size = kDefaultPageSize;
  std::uint64_t total_pages = 0;
  bool has_next = false;
  bool has_previous = false;
  friend bool operator==(const PaginatedResult&, const PaginatedResult&) = default;
};

template <class T>
[[nodiscard]] PaginatedResult<T> make_page(std::vector<T> data, std::uint64_t total, std::uint64_t page,
                                           std::uint64_t page_size) {
  PaginatedResult<T> result;
  result.data = std::move(data);
  result.total = total;
  result.page = page;
  result.page_size = page_size;
  result.total_pages = total_pages(total, page_size);
  result.has_next = page < result.total_pages;
  result.has_previous = page > 1;
  return result;
}

}  // namespace quorin::db

template <class T>
struct quorin::json::Record<quorin::db::PaginatedResult<T>> {
  using M = quorin::db::PaginatedResult<T>;
  static constexpr std::string_view name = "PaginatedResult";
  static constexpr unsigned operations = json::kEncode;
  static constexpr auto fields = std::make_tuple(
      json::field("data", &M::data), json::field("total", &M::total), json::field("page", &M::page),
      json::field("page_size", &M::page_size), json::field("total_pages", &M::total_pages),
      json::field("has_next", &M::has_next), json::field("has_previous", &M::has_previous));
};
