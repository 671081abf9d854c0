/*
 * Checks the page arithmetic in both directions: make_page derives the page count and the
 * neighbour flags from a total, and page_window turns a requested page and size into a limit and
 * an offset. No database is involved; the cases concentrate on zeros and on the ends of the
 * integer ranges.
 */
#include "database/paging.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace quorin::db {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Limit and offset are signed 64-bit values, so this is the largest that either can hold.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

TEST(Paging, ComputedValuesOfAPage) {
  struct Case {
    std::uint64_t total, page, page_size, total_pages;
    bool has_next, has_previous;
  };
  // The count rounds up: 45 rows by 20 make 3 pages. has_next means page < total_pages and
  // has_previous means page > 1, even beyond the end. A page size of 0 gives 0 pages, and rounding
  // up must not overflow when the total is near the maximum.
  const Case cases[] = {
      {45, 1, 20, 3, true, false},
      {45, 3, 20, 3, false, true},
      {45, 4, 20, 3, false, true},
      {40, 2, 20, 2, false, true},
      {0, 1, 20, 0, false, false},
      {0, 2, 20, 0, false, true},
      {45, 1, 0, 0, false, false},
      {kU64Max, 1, 1, kU64Max, true, false},
      {kU64Max, 1, kU64Max, 1, false, false},
      {kU64Max, 2, 2, kU64Max / 2 + 1, true, true},
  };
  for (const Case& c : cases) {
    auto page = make_page(std::vector<int>{}, c.total, c.page, c.page_size);
    EXPECT_EQ(page.total_pages, c.total_pages) << c.total << "/" << c.page_size;
    EXPECT_EQ(page.has_next, c.has_next) << c.total << " page " << c.page;
    EXPECT_EQ(page.has_previous, c.has_previous) << c.total << " page " << c.page;
  }
}

TEST(Paging, WindowDefaultsAndLimits) {
  auto defaults = page_window(std::nullopt, std::nullopt);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->page, 1u);
  EXPECT_EQ(defaults->page_size, 20u);
  EXPECT_EQ(defaults->limit, 20);
  EXPECT_EQ(defaults->offset, 0);

  auto third = page_window(3, 20);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->offset, 40);

  auto empty = page_window(7, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->limit, 0);  // never "no limit"
  EXPECT_EQ(empty->offset, 0);

  // The offset is (2 - 1) * kI64Max, which just fits.
  auto last = page_window(2, kI64Max);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->offset, std::numeric_limits<std::int64_t>::max());

  // Page 0 does not exist, sizes above kI64Max do not fit the limit, and the rest overflow the
  // offset: in the last pair, (kI64Max / 10 + 1) * 10 is 3 more than kI64Max.
  const std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> refused[] = {
      {0, 20}, {1, kI64Max + 1}, {1, kU64Max}, {3, kI64Max}, {kU64Max, 2}, {kI64Max / 10 + 2, 10}};
  for (const auto& [page, size] : refused) {
    auto window = page_window(page, size);
    EXPECT_FALSE(window.ok()) << *page << " x " << *size;
  }
  EXPECT_EQ(page_window(0, 20).error(), "Invalid page 0: pages are counted from 1");
}

}  // namespace
}  // namespace quorin::db
