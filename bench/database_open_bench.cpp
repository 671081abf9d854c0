// Opening the database must not grow with its rows: opens an up-to-date database holding
// 1,000,000 command-log rows and an empty one, and prints both open times.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/entities/command_log.hpp"
#include "migration/src/migrator.hpp"

namespace {

using quorin::db::Params;
using quorin::db::SqlValue;

constexpr int kRows = 1'000'000;
// Odd, so the sorted times have a single middle: index 4 of 9.
constexpr int kOpens = 9;

// Creates the database through the same migrator call that is timed later. The manager is local,
// so it is gone before any timing starts.
bool fill(const std::filesystem::path& file, int rows) {
  auto manager = quorin::migration::open_database_at(file);
  if (!manager) {
    std::fprintf(stderr, "open failed: %s\n", manager.error().c_str());
    return false;
  }
  // Zero rows leaves just what the migrator set up, which is the baseline file.
  if (rows == 0) return true;
  // All rows share one transaction, which avoids a commit per row. The first failing insert ends
  // the loop and its error becomes the result.
  quorin::Status done = manager->connection()->transaction([&](quorin::db::Session& s) -> quorin::Status {
    const std::string sql =
        "INSERT INTO command_log (id, command, status, exit_code, started_at, completed_at, "
        "execution_time_ms) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)";
    const auto base = quorin::DateTime::from_unix(1'752'485'409);
    for (int i = 0; i < rows; ++i) {
      // Each row starts a second later than the last, with a varying millisecond part: row 1234 is
      // 1234 s after the base plus 234,000,000 ns.
      const auto started = quorin::DateTime::from_unix(base.unix_seconds() + i,
                                                       static_cast<std::uint32_t>(i % 1000) * 1'000'000);
      auto r = s.execute(
          sql, Params{SqlValue(std::to_string(i)), SqlValue("python -m lerobot.teleoperate --robot.id=left"),
                      SqlValue(i % 7 == 0 ? "failed" : "success"), SqlValue(std::int32_t{i % 7}),
                      SqlValue(started), SqlValue(started), SqlValue(std::int64_t{1000})});
      if (!r) return std::move(r).take_error();
    }
    return {};
  });
  if (!done) std::fprintf(stderr, "fill failed: %s\n", done.error().c_str());
  return done.ok();
}

// Median time of opening the file (connection and migration check), in milliseconds.
double median_open_ms(const std::filesystem::path& file) {
  // Each manager lives for one iteration, so every open starts after the previous one was
  // destroyed.
  std::vector<double> times;
  for (int i = 0; i < kOpens; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto manager = quorin::migration::open_database_at(file);
    // Taken while the manager is still alive, so closing the database is not timed.
    const auto end = std::chrono::steady_clock::now();
    if (!manager) {
      std::fprintf(stderr, "open failed: %s\n", manager.error().c_str());
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  // The process id keeps runs at the same time in separate folders.
  const auto folder =
      std::filesystem::temp_directory_path() / ("quorin-db-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto empty = folder / "empty.db";
  const auto full = folder / "full.db";
  const auto fill_start = std::chrono::steady_clock::now();
  // Both files are filled before any open is timed, and fill_s covers the two together.
  if (!fill(empty, 0) || !fill(full, kRows)) return 1;
  const double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count();

  const double empty_ms = median_open_ms(empty);
  const double full_ms = median_open_ms(full);
  std::printf("database_open_bench: rows=%d fill_s=%.1f file_mib=%.1f\n", kRows, fill_s,
              static_cast<double>(std::filesystem::file_size(full)) / (1024.0 * 1024.0));
  // A ratio near 1 means the million rows did not slow the opening.
  std::printf("open_empty_ms=%.3f open_1m_rows_ms=%.3f ratio=%.2f (median of %d opens)\n", empty_ms, full_ms,
              full_ms / empty_ms, kOpens);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
