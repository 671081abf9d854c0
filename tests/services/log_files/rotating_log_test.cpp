/*
 * Follows a log file through its life: lines are appended, a file that has reached the size
 * threshold is renamed to a numbered one before the next line, the end is read back, and the logs
 * of a folder are cleared. Number 1 is the most recently rotated file, and higher numbers are
 * older. Threshold and file count come from environment variables, so tests set them before the
 * calls that depend on them. append_log_line returns no result and reports failures on standard
 * error, while the other operations return a result to check.
 */
#include "services/log_files/rotating_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/fake_runtime/env_guard.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace quorin::log {
namespace {

using quorin::test::slurp;
namespace fs = std::filesystem;
using quorin::test::EnvGuard;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Replaces the whole content, so a test can call it again on the live log to give it an exact
// size.
void spit(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class LogTest : public ::testing::Test {
 protected:
  // Sets only the path; the log does not exist until a test or an append creates it.
  void SetUp() override { log_ = dir_ / "teleop.log"; }
  [[nodiscard]] fs::path rotated(int i) const {
    return rotated_log_path(log_, static_cast<std::uint64_t>(i));
  }

  test::TempFolder folder_{"quorin-log"};
  fs::path dir_ = folder_.path();
  fs::path log_;
  EnvGuard env_;
};

TEST(ParseLogSetting, AcceptsAnOptionalPlusAndDigitsOnly) {
  // The largest 64-bit value still parses, and one more gives no value instead of wrapping or
  // being capped. Spaces, a minus sign, a second plus and trailing letters each reject the whole
  // text.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1024", 1024},
      {"+1024", 1024},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {" 1024", std::nullopt},
      {"1024 ", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12k", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_log_setting(text), expected) << '"' << text << '"';
  }
}

TEST(LogSettings, ThresholdAndFileCountFromTheEnvironment) {
  EnvGuard env;
  // The default is 5 x 1024 x 1024 bytes. A threshold of 0 counts as unusable and gives the
  // default too, unlike a file count of 0, which is kept.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> bytes = {
      {std::nullopt, 5242880}, {"+1024", 1024}, {" 1024", 5242880}, {"-1024", 5242880},
      {"abc", 5242880},        {"", 5242880},   {"0", 5242880},     {"4096", 4096},
  };
  for (const auto& [value, expected] : bytes) {
    // An absent value has to be unset explicitly, or one already present in the environment would
    // decide the result.
    value ? env.set("KESTROVA_LOG_MAX_BYTES", *value) : env.unset("KESTROVA_LOG_MAX_BYTES");
    EXPECT_EQ(log_max_bytes(), expected) << value.value_or("(unset)");
  }
  // Unreadable text gives 5 files. A readable but huge count is cut to kMaxFilesLimit, not
  // replaced by the default.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> files = {
      {std::nullopt, 5}, {"0", 0},       {"abc", 5},
      {"+3", 3},         {"1000", 1000}, {"18446744073709551615", kMaxFilesLimit},
  };
  for (const auto& [value, expected] : files) {
    value ? env.set("KESTROVA_LOG_MAX_FILES", *value) : env.unset("KESTROVA_LOG_MAX_FILES");
    EXPECT_EQ(log_max_files(), expected) << value.value_or("(unset)");
  }
}

TEST_F(LogTest, LinesCarryTheTimestampThenTheOptionalPrefix) {
  append_log_line(log_, "robot", "start requested");
  append_log_line(log_, std::nullopt, "plain");
  // An empty prefix is not the same as none: it still prints its brackets.
  append_log_line(log_, "", "empty prefix");
  // A line break inside the message is written as it is, so the second half stands in the file
  // without a timestamp.
  append_log_line(log_, "teleop", "two\nlines");
  const std::string ts = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  const std::regex expected("^" + ts + R"( \[robot\] start requested\n)" + ts + R"( plain\n)" + ts +
                            R"( \[\] empty prefix\n)" + ts + R"( \[teleop\] two\nlines\n$)");
  EXPECT_TRUE(std::regex_match(slurp(log_), expected)) << slurp(log_);
}

TEST_F(LogTest, TheFirstAppendCreatesMissingFolders) {
  const fs::path deep = dir_ / "a" / "b" / "pairing.log";
  append_log_line(deep, std::nullopt, "hello");
  EXPECT_THAT(slurp(deep), HasSubstr(" hello\n"));
}

TEST_F(LogTest, AFailureIsPrintedAndNeverStopsTheCaller) {
  // With a regular file as the parent, the log's folder cannot be created, whatever rights the
  // test runs with.
  spit(dir_ / "file", "a file where a folder should be");
  const fs::path bad = dir_ / "file" / "x.log";
  ::testing::internal::CaptureStderr();
  append_log_line(bad, "p", "lost");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // The printed text names the log first and then the step that failed; the system's own wording
  // after that is left open.
  EXPECT_THAT(printed,
              HasSubstr("Failed to open log file " + bad.string() + ": Failed to create log directory: "));
  EXPECT_THAT(printed, HasSubstr("(os error "));
}

TEST_F(LogTest, AFileAtTheThresholdIsRotatedBeforeTheNextLineOneByteBelowIsNot) {
  env_.set("KESTROVA_LOG_MAX_BYTES", "64");
  // The size is checked before the write and without the new line: 63 is below 64, so the line is
  // appended although the file then holds 63 + 30 = 93 bytes.
  spit(log_, std::string(63, 'a'));
  append_log_line(log_, std::nullopt, "below");
  EXPECT_FALSE(fs::exists(rotated(1)));

  spit(log_, std::string(64, 'b'));
  append_log_line(log_, std::nullopt, "at");
  EXPECT_EQ(slurp(rotated(1)), std::string(64, 'b'));
  EXPECT_THAT(slurp(log_), HasSubstr(" at\n"));
  // The new file holds only the line just written: 23 characters of timestamp, a space, "at" and a
  // line break, 27 bytes.
  EXPECT_LT(fs::file_size(log_), 64u);
}

TEST_F(LogTest, RotationShiftsEveryNumberedFileAndDropsTheOldest) {
  env_.set("KESTROVA_LOG_MAX_FILES", "5");
  spit(log_, "live");
  // Each file holds its old number, which shows where it went: "live" ends up in 1, "r1" in 2, up
  // to "r4" in 5, and "r5" is gone.
  for (int i = 1; i <= 5; ++i) spit(rotated(i), "r" + std::to_string(i));
  ASSERT_TRUE(rotate_log_file(log_).ok());
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_EQ(slurp(rotated(1)), "live");
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(slurp(rotated(i)), "r" + std::to_string(i - 1));
  EXPECT_FALSE(fs::exists(rotated(6)));

  // Rotation leaves no live log behind; the next append creates it.
  append_log_line(log_, std::nullopt, "fresh");
  EXPECT_THAT(slurp(log_), HasSubstr(" fresh\n"));
}

TEST_F(LogTest, RotationSkipsAGapInTheNumbers) {
  spit(log_, "live");
  spit(rotated(1), "r1");
  spit(rotated(3), "r3");
  ASSERT_TRUE(rotate_log_file(log_).ok());
  EXPECT_EQ(slurp(rotated(1)), "live");
  // Each file moves up by exactly one, so the gap moves from 2 to 3 and is not closed. Number 4 is
  // still within the default count of 5.
  EXPECT_EQ(slurp(rotated(2)), "r1");
  EXPECT_FALSE(fs::exists(rotated(3)));
  EXPECT_EQ(slurp(rotated(4)), "r3");
}

TEST_F(LogTest, OneKeptFileIsReplacedByTheLog) {
  // With one kept file, number 1 is both the newest and the oldest, so its old content has to make
  // way for the live log.
  env_.set("KESTROVA_LOG_MAX_FILES", "1");
  spit(log_, "live");
  spit(rotated(1), "old");
  ASSERT_TRUE(rotate_log_file(log_).ok());
  EXPECT_EQ(slurp(rotated(1)), "live");
  EXPECT_FALSE(fs::exists(rotated(2)));
}

TEST_F(LogTest, AFileCountOfZeroNeverRotates) {
  env_.set("KESTROVA_LOG_MAX_BYTES", "32");
  env_.set("KESTROVA_LOG_MAX_FILES", "0");
  for (int i = 0; i < 20; ++i) append_log_line(log_, std::nullopt, "line " + std::to_string(i));
  EXPECT_FALSE(fs::exists(rotated(1)));
  // 24 bytes is the timestamp with its space, the part that every line has. More than 20 times
  // that shows that the log grew far past the threshold of 32 without losing lines.
  EXPECT_GT(fs::file_size(log_), 20u * 24);
}

TEST_F(LogTest, AFailedRotationStillAppendsTheLine) {
  env_.set("KESTROVA_LOG_MAX_BYTES", "8");
  env_.set("KESTROVA_LOG_MAX_FILES", "2");
  // Ten bytes are over the threshold of 8, so the next append tries to rotate; with a count of 2,
  // number 2 is the file it must remove first.
  spit(log_, "0123456789");
  fs::create_directories(rotated(2) / "in-the-way");  // a folder that unlink cannot remove
  ::testing::internal::CaptureStderr();
  append_log_line(log_, std::nullopt, "kept");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(printed, HasSubstr("Failed to rotate log file " + log_.string() +
                                 ": Failed to remove old log file " + rotated(2).string() + ": "));
  // The old content is still in the live log and the new line follows it: a failed rotation costs
  // size, not lines.
  EXPECT_THAT(slurp(log_), HasSubstr("0123456789"));
  EXPECT_THAT(slurp(log_), HasSubstr(" kept\n"));
}

// Writers on several threads share one small log: every line reaches a file whole and exactly
// once, each writer's lines stay in order, and no rotation loses a file.
TEST_F(LogTest, ConcurrentWritersLoseNoLine) {
  // The 12000 lines come to about 459000 bytes, so a threshold of 4096 gives roughly 112 files.
  // That is many rotations, yet far below the 1000 kept, so no file is dropped for its age.
  env_.set("KESTROVA_LOG_MAX_BYTES", "4096");
  env_.set("KESTROVA_LOG_MAX_FILES", "1000");
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The writer's number is captured by value, since the loop changes t while the threads run.
    writers.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i)
        append_log_line(log_, "w" + std::to_string(t), "line " + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();

  std::vector<fs::path> files;
  // Going from the highest number down to 1 and then to the live log reads the files from oldest
  // to newest, which the order check below relies on.
  for (int i = static_cast<int>(kMaxFilesLimit); i >= 1; --i) {
    if (fs::exists(rotated(i))) files.push_back(rotated(i));
  }
  files.push_back(log_);
  ASSERT_GT(files.size(), 10u) << "the test should have rotated many times";
  ASSERT_LT(files.size(), kMaxFilesLimit);

  const std::regex line_form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[w(\d+)\] line (\d+)$)");
  std::map<int, int> next;  // per writer, the number its next line must carry
  std::size_t total = 0;
  for (const auto& file : files) {
    std::istringstream lines(slurp(file));
    std::string line;
    while (std::getline(lines, line)) {
      std::smatch m;
      // Two lines mixed together, or one cut by a rotation, would not match this form.
      ASSERT_TRUE(std::regex_match(line, m, line_form)) << file << ": " << line;
      const int writer = std::stoi(m[1]);
      // A writer's entry starts at 0 when first used. A lost line shows as a number too high, a
      // repeated one as a number too low.
      EXPECT_EQ(std::stoi(m[2]), next[writer]) << "writer " << writer << " in " << file;
      // Continues from the number just read, so one missing line is reported once and not again
      // for each line after it.
      next[writer] = std::stoi(m[2]) + 1;
      ++total;
    }
  }
  // Catches lines missing at the end of a writer's run, which leave no gap in its numbers.
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(LogTest, TailAnswersTheLastLinesOldestFirst) {
  struct Case {
    std::string content;
    std::size_t count;
    std::vector<std::string> expected;
  };
  // A "\r" is dropped only together with the "\n" after it. A lone "\n" is one empty line, while
  // an empty file has no lines at all. Each invalid byte becomes its own replacement character.
  const std::vector<Case> cases = {
      {"1\n2\n3\n4\n5\n", 3, {"3", "4", "5"}},
      {"1\n2\n", 3, {"1", "2"}},
      {"1\n2\n3", 2, {"2", "3"}},  // no final line break
      {"a\r\nb\r\n", 5, {"a", "b"}},
      // Only the last line can lack its break, and keeps its "\r" then.
      {"a\r\nb\r\nc\r", 5, {"a", "b", "c\r"}},
      {"a\r\nb\r\nc\r", 2, {"b", "c\r"}},
      {"a\n\nb\n", 5, {"a", "", "b"}},
      {"\n", 5, {""}},
      {"", 5, {}},
      {"1\n2\n", 0, {}},
      {"ok\nbad \xFF\xFE byte\nok\n", 5, {"ok", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte", "ok"}},
  };
  for (const auto& c : cases) {
    spit(log_, c.content);
    auto lines = read_log_tail(log_, c.count);
    ASSERT_TRUE(lines.ok()) << lines.error();
    EXPECT_EQ(*lines, c.expected) << "content: " << c.content << " count " << c.count;
  }
  EXPECT_THAT(read_log_tail(dir_ / "missing.log", 5).value(), IsEmpty());
}

TEST_F(LogTest, TailOfALargeFileFindsLinesAcrossReadBlocks) {
  std::string content;
  std::vector<std::string> all;
  for (int i = 0; i < 20000; ++i) {
    // Between 0 and 96 dots vary the line lengths, so that line breaks do not fall at the same
    // place in each read block.
    all.push_back("line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 97), '.'));
    content += all.back() + "\n";
  }
  content += std::string(200000, 'L') + "\n";  // one line longer than a read block
  all.emplace_back(200000, 'L');
  spit(log_, content);
  // A count of 1 asks for just the long line, 20001 for exactly every line, and 30000 for more
  // than there are, which gives them all.
  for (const std::size_t count : {1u, 2u, 999u, 1000u, 20001u, 30000u}) {
    auto lines = read_log_tail(log_, count);
    ASSERT_TRUE(lines.ok());
    const std::size_t n = std::min(count, all.size());
    EXPECT_EQ(*lines, std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(n), all.end()))
        << count;
  }
}

TEST_F(LogTest, TailOfSomethingUnreadableFails) {
  // On Linux a folder can be opened for reading and fails only at the read, so this is an error,
  // whereas a missing file is an empty tail.
  fs::create_directories(dir_ / "folder.log");
  EXPECT_EQ(read_log_tail(dir_ / "folder.log", 5).error(),
            "Failed to read log file: Is a directory (os error 21)");
}

TEST_F(LogTest, ClearDeletesLogFilesOnly) {
  // A name counts as a log when ".log" ends it or is followed by another dot: "a.log.old" goes,
  // "x.logs" and "log" stay. The four matching files and link.log below make the five deletions.
  for (const char* name : {"frontend.log", "robot-actions.log", "robot-actions.log.3", "a.log.old",
                           "notes.txt", "log", "x.logs"}) {
    spit(dir_ / name, "x");
  }
  fs::create_directories(dir_ / "sub.log");
  spit(dir_ / "sub.log" / "inner.log", "x");
  // The link's target lies beside the test folder, not in it, and borrows the folder's unique name
  // so that parallel runs do not share it.
  spit(dir_ / ".." / (dir_.filename().string() + "-target"), "x");
  const fs::path outside = dir_.parent_path() / (dir_.filename().string() + "-target");
  fs::create_symlink(outside, dir_ / "link.log");

  auto deleted = clear_log_files(dir_);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(*deleted, 5u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "log", "x.logs", "sub.log"}));
  EXPECT_TRUE(fs::exists(dir_ / "sub.log" / "inner.log"));
  EXPECT_TRUE(fs::exists(outside));  // the link goes, not what it points at
  // Outside the temporary folder, so it is removed by hand.
  fs::remove(outside);

  EXPECT_EQ(clear_log_files(dir_ / "missing").value(), 0u);
}

TEST_F(LogTest, AppLogGoesToTheApplicationDataFolder) {
  ASSERT_TRUE(append_app_log("robot-actions.log", "robot", "Start requested").ok());
  const fs::path expected =
      fs::path(std::getenv("XDG_DATA_HOME")) / "QuorinStudio" / "logs" / "robot-actions.log";
  // Looks for the line within the file, because this fixture does not empty the application's log
  // folder and earlier lines may be there.
  EXPECT_THAT(slurp(expected), HasSubstr(" [robot] Start requested\n"));
}

TEST_F(LogTest, AppLogFallsBackToTheWorkingFolder) {
  env_.unset("XDG_DATA_HOME");
  env_.unset("HOME");
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  const Status appended = append_app_log("robot-actions.log", "calibration", "done");
  // The working folder belongs to the whole process. It is put back before the first assertion,
  // which would otherwise leave the test with later tests still running in a temporary folder.
  fs::current_path(old);
  ASSERT_TRUE(appended.ok()) << appended.error();
  EXPECT_THAT(slurp(dir_ / "logs" / "robot-actions.log"), HasSubstr(" [calibration] done\n"));
}

}  // namespace
}  // namespace quorin::log
