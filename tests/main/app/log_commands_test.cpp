// The six log commands as the page calls them: through the dispatcher, arguments by their
// camelCase keys.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "services/directory/runtime_dirs.hpp"
#include "test_app.hpp"

namespace quorin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::TestApp;

// A parse failure is recorded without ending the test, and a null value stands in for the
// arguments. The fatal ASSERT macros cannot be used here, since they need a function returning
// void.
json::Value args(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : json::Value();
}

// The log folder is removed before and after each test, so the line and file counts below start
// from nothing. XDG_DATA_HOME has to be set beforehand, because a path cannot be built from a null
// pointer.
class LogCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = fs::path(std::getenv("XDG_DATA_HOME")) / "QuorinStudio" / "logs";
    // With an error code, remove_all reports a failure there instead of throwing; a folder that
    // does not exist is no error.
    std::error_code ignored;
    fs::remove_all(logs_, ignored);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(logs_, ignored);
  }
  // A call that was taken but gave no result becomes an error, so tests look at a single Expected.
  Expected<json::Value> call(std::string name, std::string_view arguments = "{}") {
    auto answer = app_.invoke(std::move(name), args(arguments));
    EXPECT_TRUE(answer.handled);
    if (!answer.result) return err("no answer");
    return *answer.result;
  }
  // A failed call also gives 0, but is recorded as a test failure first.
  [[nodiscard]] std::size_t tail_size(std::string_view arguments) {
    auto tail = call("get_log_tail_all", arguments);
    EXPECT_TRUE(tail.ok()) << tail.error();
    return tail.ok() ? tail->as_array().size() : 0;
  }

  TestApp app_;
  fs::path logs_;
};

TEST_F(LogCommandsTest, FrontendLinesAreWrittenAndReadBack) {
  ASSERT_TRUE(
      call("write_frontend_log", R"({"level":"warn","message":"Disk almost full"})").value().is_null());
  ASSERT_TRUE(call("write_frontend_log", R"({"level":"info","message":"second"})").ok());
  auto tail = call("get_frontend_log_tail");
  ASSERT_TRUE(tail.ok()) << tail.error();
  ASSERT_EQ(tail->as_array().size(), 2u);
  // The whole line has to match: date and time with milliseconds, the source and level in
  // brackets, then the message. Index 0 holds the first line written, so the tail runs oldest
  // first.
  EXPECT_TRUE(std::regex_match(
      tail->as_array()[0].as_string(),
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[frontend/warn\] Disk almost full)")))
      << tail->as_array()[0].as_string();
  // A limit of 0 still gives one line, here out of two.
  EXPECT_EQ(call("get_frontend_log_tail", R"({"maxLines":0})").value().as_array().size(), 1u);
  EXPECT_EQ(call("get_log_dir").value().as_string(), logs_.string());
}

TEST_F(LogCommandsTest, LimitsAreReadFromTheirCamelCaseKeysOnly) {
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(call("write_frontend_log", R"({"level":"log","message":"m"})").ok());
  EXPECT_EQ(tail_size("{}"), 5u);
  EXPECT_EQ(tail_size(R"({"maxLines":2})"), 2u);
  // An explicit null counts as no limit, like a missing key.
  EXPECT_EQ(tail_size(R"({"maxLines":null})"), 5u);
  EXPECT_EQ(tail_size(R"({"max_lines":2,"max_lines_per_file":1})"), 5u);  // not seen
  // The per-file limit of 0 also acts as 1, and the five lines went to one file, so one comes
  // back.
  EXPECT_EQ(tail_size(R"({"maxLinesPerFile":0})"), 1u);
}

TEST_F(LogCommandsTest, UndecodableArgumentsAreRefusedBeforeAnythingIsWritten) {
  const auto missing = call("write_frontend_log", R"({"level":"warn"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), StartsWith("invalid args `message` for command `write_frontend_log`"));
  EXPECT_FALSE(call("write_frontend_log", R"({"level":3,"message":"m"})").ok());
  EXPECT_THAT(call("get_log_tail_all", R"({"maxLines":-1})").error(),
              StartsWith("invalid args `maxLines` for command `get_log_tail_all`"));
  EXPECT_THAT(call("get_frontend_log_tail", R"({"maxLines":1.5})").error(),
              StartsWith("invalid args `maxLines` for command `get_frontend_log_tail`"));
  // SetUp removed the folder, so a file here could only come from one of the refused writes.
  EXPECT_FALSE(fs::exists(logs_ / "frontend.log"));
}

TEST_F(LogCommandsTest, ClearAnswersTheNumberOfFilesDeleted) {
  ASSERT_TRUE(call("write_frontend_log", R"({"level":"log","message":"m"})").ok());
  // All the writes go to one file, so one deletion is reported; reading afterwards gives an empty
  // tail, not an error.
  EXPECT_EQ(call("clear_log_dir").value().as_u64(), 1u);
  EXPECT_EQ(tail_size("{}"), 0u);
}

TEST_F(LogCommandsTest, RuntimeModuleFolderOrTheSearchError) {
  // This folder lies beside the logs, outside what TearDown removes, so the test deletes it
  // itself.
  const fs::path root = logs_.parent_path() / "runtime";
  fs::create_directories(root / "modules" / "lerobot-quorin");
  directory::set_runtime_root(root);
  EXPECT_EQ(call("get_lerobot_quorin_dir").value().as_string(),
            (root / "modules" / "lerobot-quorin").string());
  fs::remove_all(root);
  // The root is still set but its folder is gone: the error shows that the earlier successful
  // answer is not reused.
  EXPECT_THAT(call("get_lerobot_quorin_dir").error(), StartsWith("Project root not found. Expected"));
}

}  // namespace
}  // namespace quorin
