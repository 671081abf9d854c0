/*
 * Checks the ids from new_uuid_v7 for form, order, time stamp and uniqueness across threads. The
 * ids are compared as strings, which orders them like numbers because all have the same length and
 * use lowercase hex digits.
 */
#include "core/types/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/types/datetime.hpp"

namespace quorin {
namespace {

const std::regex& uuid_v7_form() {
  // Built on the first call and then shared, so the pattern is not compiled again for each of the
  // 100,000 ids.
  static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return form;
}

TEST(UuidV7, BurstIsStrictlyIncreasingAndWellFormed) {
  constexpr int kCount = 100'000;
  std::vector<std::string> ids;
  ids.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    ids.push_back(new_uuid_v7());
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(std::regex_match(ids[static_cast<std::size_t>(i)], uuid_v7_form()))
        << ids[static_cast<std::size_t>(i)];
    if (i > 0) {
      ASSERT_LT(ids[static_cast<std::size_t>(i - 1)], ids[static_cast<std::size_t>(i)]) << "at " << i;
    }
  }
}

TEST(UuidV7, LeadingFieldIsTheCurrentUnixMillisecond) {
  const std::int64_t before = DateTime::now().unix_millis();
  const std::string id = new_uuid_v7();
  const std::int64_t after = DateTime::now().unix_millis();
  // The first 48 bits are the time: eight hex digits, then four more after the dash at index 8,
  // joined and read in base 16.
  const std::int64_t stamp = std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after + 1);  // a burst may run ahead of the clock by a millisecond
}

TEST(UuidV7, ThreadsNeverShareAnId) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5'000;
  // The outer vector has its full size before any thread starts, and each thread appends to its
  // own inner list, so no lock is needed.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) {
        made[static_cast<std::size_t>(t)].push_back(new_uuid_v7());
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::vector<std::string> all;
  for (const auto& list : made) {
    // Each thread sees its own ids in increasing order, since the counter is process-wide.
    for (std::size_t i = 1; i < list.size(); ++i) {
      ASSERT_LT(list[i - 1], list[i]);
    }
    all.insert(all.end(), list.begin(), list.end());
  }
  // Sorting puts equal ids next to each other, so one pass over neighbours finds any duplicate.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace quorin
