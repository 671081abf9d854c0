/*
 * Turns a requested page into a checked LIMIT and OFFSET, and runs the count query behind a
 * listing's total. Both window overloads end in the one that takes plain numbers, so defaults and
 * range checks live in one place.
 */
#include "database/paging.hpp"

#include <limits>
#include <string>
#include <utility>

namespace quorin::db {

Expected<PageWindow> page_window(const PaginationParameters& pagination) {
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> page_size;
  if (pagination.page) page = pagination.page->value;
  if (pagination.page_size) page_size = pagination.page_size->value;
  return page_window(page, page_size);
}

Expected<std::uint64_t> count_total(Connection& connection, std::string_view count_sql,
                                    const Params& params) {
  auto counted = connection.query_one(count_sql, params);
  if (!counted) return std::move(counted).take_error();
  // No row counts as 0, but a row whose total is NULL, missing or not an integer is an error.
  if (!*counted) return std::uint64_t{0};
  auto value = (*counted)->get<std::int64_t>("total");
  if (!value) return std::move(value).take_error();
  return static_cast<std::uint64_t>(*value);
}

Expected<PageWindow> page_window(std::optional<std::uint64_t> page, std::optional<std::uint64_t> page_size) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  PageWindow window;
  window.page = page.value_or(kDefaultPage);
  window.page_size = page_size.value_or(kDefaultPageSize);
  if (window.page == 0) return err("Invalid page 0: pages are counted from 1");
  if (window.page_size > kMax) {
    return err("Invalid page size " + std::to_string(window.page_size) + ": at most " + std::to_string(kMax));
  }
  const std::uint64_t before = window.page - 1;
  // Dividing keeps the test itself from overflowing, and size 0 is let through first because it
  // cannot be a divisor. Page 3 of size 20 gives before = 2, far below the bound, and offset 40.
  if (window.page_size != 0 && before > kMax / window.page_size) {
    return err("Invalid page " + std::to_string(window.page) + ": with page size " +
               std::to_string(window.page_size) + " its first row lies beyond the largest offset");
  }
  window.limit = static_cast<std::int64_t>(window.page_size);
  window.offset = static_cast<std::int64_t>(before * window.page_size);
  return window;
}

}  // namespace quorin::db
