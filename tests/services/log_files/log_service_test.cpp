/*
 * Checks how a folder of log files is read as one merged page, written, cleared and located, from
 * the sort key of a single line up to the commands that find the folder themselves. The merge
 * tests pass a temporary folder to read_all_log_tails. The command tests use the folder below
 * XDG_DATA_HOME, which outlives a single test, so the fixture empties it before and after. Sample
 * lines mostly begin with a 23-character timestamp, because that text decides where a line lands
 * in the merge.
 */
#include "services/log_files/log_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <vector>

#include "services/directory/runtime_dirs.hpp"
#include "services/log_files/rotating_log.hpp"
#include "support/fake_runtime/env_guard.hpp"
#include "support/temp_folder.hpp"

namespace quorin::log {
namespace {

namespace fs = std::filesystem;
using quorin::test::EnvGuard;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The key of a line with no readable timestamp. The smallest value sorts before every real time,
// even one before 1970; 0 would not do, since it is the key of the epoch itself.
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

// Parent folders come first because an ofstream does not create them. The temporary stream closes
// at the end of its statement, so the content is in the file before the next call reads it.
void spit(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// n lines "2026-01-01 00:00:SS.mmm <tag> i", one millisecond apart from `first_ms`.
std::string stamped_lines(const std::string& tag, int n, int first_ms = 0, int step_ms = 1) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const int ms = first_ms + i * step_ms;
    char buf[64];
    // For example, 61005 ms becomes "00:01:01.005". The minutes are not wrapped, so the stamps
    // stay valid only below one hour.
    std::snprintf(buf, sizeof buf, "2026-01-01 00:%02d:%02d.%03d", ms / 60000, (ms / 1000) % 60, ms % 1000);
    out += std::string(buf) + " " + tag + " " + std::to_string(i) + "\n";
  }
  return out;
}

TEST(LogLineSortKey, ReadsTheLeadingTimestampOrSortsFirst) {
  const std::int64_t base = 1772096703000;  // 2026-02-26 09:05:03 UTC
  // The three characters after the point count as a signed number, so ".-07" lies 7 ms before the
  // full second. The day must exist: 29 February 2024 has a key, 30 February 2026 has none. In the
  // last case a replacement character stands where the first digit was, which leaves the line
  // without a timestamp.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"2026-02-26 09:05:03.007 [robot] x", base + 7},
      {"2026-02-26 09:05:03.007", base + 7},
      {"2026-02-26 09:05:03.+07 x", base + 7},
      {"2026-02-26 09:05:03.-07 x", base - 7},
      {"1970-01-01 00:00:00.000 x", 0},
      {"2024-02-29 00:00:00.000", 1709164800000},
      {"2026-02-26 09:05:03.00", kNone},  // too short
      {"2026-02-26 09:05:03,007 x", kNone},
      {"2026-02-30 09:05:03.007 x", kNone},
      {"2026-13-01 09:05:03.007 x", kNone},
      {"2026-02-26 24:05:03.007 x", kNone},
      {"2026-02-26T09:05:03.007 x", kNone},
      {"2026-02-26 09:05:03.0a7 x", kNone},
      {"  continuation of a message", kNone},
      {"", kNone},
      {"\xEF\xBF\xBD"
       "026-02-26 09:05:03.007 x",
       kNone},
  };
  for (const auto& [line, key] : cases) {
    EXPECT_EQ(log_line_sort_key(line), key) << line;
  }
}

// Offers two places for logs: dir_ for functions that take a path, and app_logs_ for commands that
// take none.
class LogFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // XDG_DATA_HOME must be set when a test starts, since a path cannot be built from a null
    // pointer. The result is stored here so that TearDown still cleans the same folder after a
    // test has changed or unset the variable.
    app_logs_ = fs::path(std::getenv("XDG_DATA_HOME")) / "QuorinStudio" / "logs";
    std::error_code ignored;
    fs::remove_all(app_logs_, ignored);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(app_logs_, ignored);
  }
  // The log folder that the commands use in this test process.
  [[nodiscard]] const fs::path& app_logs() const { return app_logs_; }
  test::TempFolder folder_{"quorin-logdir"};
  // Initialised from folder_, so it has to stay declared after it.
  fs::path dir_ = folder_.path();
  fs::path app_logs_;
  EnvGuard env_;
};

TEST_F(LogFolderTest, MergedTailInterleavesFilesByTimestamp) {
  spit(dir_ / "a.log", "2026-01-01 00:00:00.001 a1\n2026-01-01 00:00:00.003 a3\n");
  // A rotated file, with a number after ".log", takes part in the merge like a live one.
  spit(dir_ / "b.log.2", "2026-01-01 00:00:00.002 b2\n2026-01-01 00:00:00.004 b4\n");
  spit(dir_ / "notes.txt", "2026-01-01 00:00:00.000 not a log\n");
  // A folder can carry a log's name; it must be passed over, not turn the whole page into an
  // error.
  fs::create_directories(dir_ / "folder.log");
  auto lines = read_all_log_tails(dir_, 10, 10);
  ASSERT_TRUE(lines.ok()) << lines.error();
  EXPECT_THAT(*lines, ElementsAre("2026-01-01 00:00:00.001 a1", "2026-01-01 00:00:00.002 b2",
                                  "2026-01-01 00:00:00.003 a3", "2026-01-01 00:00:00.004 b4"));
}

TEST_F(LogFolderTest, EqualTimestampsKeepFileOrderAndListingOrder) {
  const std::string ts = "2026-01-01 00:00:00.500";
  spit(dir_ / "x.log", ts + " x first\n" + ts + " x second\n");
  spit(dir_ / "y.log", ts + " y first\n");
  std::vector<std::string> listing;
  // The order of a directory listing is unspecified, so the expected order of the two files is
  // taken from a real listing instead of being fixed here.
  for (const auto& e : fs::directory_iterator(dir_)) listing.push_back(e.path().filename().string());
  std::vector<std::string> expected;
  for (const auto& name : listing) {
    if (name == "x.log") {
      expected.insert(expected.end(), {ts + " x first", ts + " x second"});
    } else {
      expected.push_back(ts + " y first");
    }
  }
  EXPECT_EQ(read_all_log_tails(dir_, 10, 10).value(), expected);
}

// An unstamped line sorts with the stamped line above it: the traceback belongs to 1 ms and so
// comes before b.log's line at 2 ms. Text above the first stamp sorts ahead of everything.
TEST_F(LogFolderTest, ALineWithoutTimestampStaysUnderTheStampedLineBeforeIt) {
  // A traceback in a.log between two stamped lines, b.log's line stamped between them.
  spit(dir_ / "a.log",
       "  before any stamp\n2026-01-01 00:00:00.001 one\nTraceback (most recent call last):\n"
       "  File \"x.py\", line 1\n2026-01-01 00:00:00.003 three\n");
  spit(dir_ / "b.log", "2026-01-01 00:00:00.002 two\n  two's second line\n");
  EXPECT_THAT(
      read_all_log_tails(dir_, 10, 10).value(),
      ElementsAre("  before any stamp", "2026-01-01 00:00:00.001 one",
                  "Traceback (most recent call last):", "  File \"x.py\", line 1",
                  "2026-01-01 00:00:00.002 two", "  two's second line", "2026-01-01 00:00:00.003 three"));
  // The oldest lines are dropped first: the line before the first stamp, then the stamped
  // line with the lines under it.
  EXPECT_THAT(
      read_all_log_tails(dir_, 3, 10).value(),
      ElementsAre("2026-01-01 00:00:00.002 two", "  two's second line", "2026-01-01 00:00:00.003 three"));
}

TEST_F(LogFolderTest, PerFileLimitAppliesBeforeTheTotal) {
  spit(dir_ / "a.log", stamped_lines("a", 5, 0, 2));  // 0, 2, 4, 6, 8 ms
  spit(dir_ / "b.log", stamped_lines("b", 5, 1, 2));  // 1, 3, 5, 7, 9 ms
  // Two lines per file leave 6 and 8 ms from a.log and 7 and 9 ms from b.log; the total of three
  // then drops the oldest of these, 6 ms.
  auto lines = read_all_log_tails(dir_, 3, 2).value();
  EXPECT_THAT(lines, ElementsAre("2026-01-01 00:00:00.007 b 3", "2026-01-01 00:00:00.008 a 4",
                                 "2026-01-01 00:00:00.009 b 4"));
}

TEST_F(LogFolderTest, ABadByteInOneFileDoesNotSpoilThePage) {
  // The byte E9 before a line break is not valid UTF-8. It becomes one replacement character,
  // while the rest of its line and the next line stay as they were.
  spit(dir_ / "a.log", "2026-01-01 00:00:00.001 caf\xE9\n2026-01-01 00:00:00.002 fine\n");
  EXPECT_THAT(read_all_log_tails(dir_, 10, 10).value(),
              ElementsAre("2026-01-01 00:00:00.001 caf\xEF\xBF\xBD", "2026-01-01 00:00:00.002 fine"));
}

TEST_F(LogFolderTest, EmptyOrMissingFolderGivesNoLines) {
  EXPECT_THAT(read_all_log_tails(dir_, 10, 10).value(), IsEmpty());
  EXPECT_THAT(read_all_log_tails(dir_ / "missing", 10, 10).value(), IsEmpty());
}

TEST_F(LogFolderTest, TailAllLimitsDefaultAndAreHeldInRange) {
  // Three files of 1200 lines each, all timestamps distinct.
  for (int f = 0; f < 3; ++f) {
    // File f starts at f ms and steps by 3, so the files take turns: f0 has 0, 3, 6, f1 has 1, 4,
    // 7 and f2 has 2, 5, 8. The newest lines therefore come from all three.
    spit(app_logs() / ("f" + std::to_string(f) + ".log"), stamped_lines("f" + std::to_string(f), 1200, f, 3));
  }
  struct Case {
    std::optional<std::uint64_t> max_lines;
    std::optional<std::uint64_t> per_file;
    std::size_t expected;
  };
  // Absent limits mean 400 in total and 200 per file. Given ones are held within 1 to 2000 and 1
  // to 1000, so 0 acts as 1 and 5000 as the upper bound. Where the files together give less than
  // the total, their sum counts, as in 3 x 100 = 300.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 400},  // 3 x 200 per file, newest 400
      {std::nullopt, 100, 300},
      {0, std::nullopt, 1},
      {5000, 5000, 2000},  // 3 x 1000 per file, newest 2000
      {5000, 0, 3},        // one per file
      {2000, std::nullopt, 600},
  };
  for (const auto& c : cases) {
    auto lines = get_log_tail_all(c.max_lines, c.per_file);
    ASSERT_TRUE(lines.ok()) << lines.error();
    EXPECT_EQ(lines->size(), c.expected)
        << c.max_lines.value_or(999999) << "/" << c.per_file.value_or(999999);
  }
  // The newest line of all is the last one of f2.
  EXPECT_EQ(get_log_tail_all(1, 1).value().back().substr(24), "f2 1199");
}

TEST_F(LogFolderTest, FrontendLogIsWrittenAndReadBack) {
  ASSERT_TRUE(write_frontend_log("warn", "  Disk almost full  ").ok());
  ASSERT_TRUE(write_frontend_log("error", "second").ok());
  // Three spaces follow the bracket: one separator and the two that open the message, which is
  // stored untrimmed.
  const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[frontend/warn\]   Disk almost full  )");
  auto tail = get_frontend_log_tail(std::nullopt);
  ASSERT_TRUE(tail.ok()) << tail.error();
  ASSERT_EQ(tail->size(), 2u);
  EXPECT_TRUE(std::regex_match((*tail)[0], form)) << (*tail)[0];
  // A limit of 0 is raised to 1 here too.
  EXPECT_EQ(get_frontend_log_tail(0).value().size(), 1u);
  EXPECT_EQ(get_log_dir().value(), app_logs().string());

  // Both messages went to one file, so the count of deleted files is 1.
  EXPECT_EQ(clear_log_dir().value(), 1u);
  EXPECT_THAT(get_log_tail_all(std::nullopt, std::nullopt).value(), IsEmpty());
  EXPECT_THAT(get_frontend_log_tail(std::nullopt).value(), IsEmpty());
}

TEST_F(LogFolderTest, WithoutAnApplicationDataFolderTheProjectRootHoldsTheLogs) {
  fs::create_directories(dir_ / "root" / "modules" / "lerobot-quorin");
  directory::set_runtime_root(dir_ / "root");
  // HOME goes as well, because it is the usual fallback when XDG_DATA_HOME is unset.
  env_.unset("XDG_DATA_HOME");
  env_.unset("HOME");
  EXPECT_EQ(get_log_dir().value(), (dir_ / "root" / "logs").string());
  // The test never made this folder, so asking for its path must have created it.
  EXPECT_TRUE(fs::is_directory(dir_ / "root" / "logs"));
  EXPECT_EQ(get_lerobot_quorin_dir().value(), (dir_ / "root" / "modules" / "lerobot-quorin").string());
}

TEST_F(LogFolderTest, WhenNoFolderCanBeFoundEveryCommandSaysWhy) {
  directory::set_runtime_root(dir_ / "no-module");
  env_.unset("XDG_DATA_HOME");
  env_.unset("HOME");
  env_.unset("KESTROVA_PROJECT_ROOT");
  // The cause is taken from the resolver itself, so this test fixes only the prefix, and that
  // get_lerobot_quorin_dir passes the cause on without one.
  const std::string root_error = directory::resolve_project_root().error();
  const std::string expected = "Failed to resolve log directory: " + root_error;
  EXPECT_EQ(get_log_dir().error(), expected);
  EXPECT_EQ(clear_log_dir().error(), expected);
  EXPECT_EQ(get_log_tail_all(std::nullopt, std::nullopt).error(), expected);
  EXPECT_EQ(get_frontend_log_tail(std::nullopt).error(), expected);
  EXPECT_EQ(write_frontend_log("log", "x").error(), expected);
  EXPECT_EQ(get_lerobot_quorin_dir().error(), root_error);
}

TEST_F(LogFolderTest, ALogFolderThatCannotBeCreatedIsReported) {
  // A regular file in the middle of a path makes creating folders below it fail with "Not a
  // directory".
  spit(dir_ / "data", "a file where the data folder should be");
  env_.set("XDG_DATA_HOME", (dir_ / "data").string());
  EXPECT_EQ(get_log_dir().error(), "Failed to create log dir: Not a directory (os error 20)");
}

}  // namespace
}  // namespace quorin::log
