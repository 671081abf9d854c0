// detect_config through the dispatcher with the stand-in detection script and a real database.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "configuration_test_support.hpp"

namespace quorin::test {
namespace {

constexpr std::string_view kScript = FakeRuntime::kAutoConfig;
// The command takes this configuration, but none of it reaches the script, whose argument list is
// checked to be empty.
constexpr std::string_view kArgs = R"({"config":{"nickname":"bot","robot_type":"so100_follower"}})";

using ConfigDetectionTest = ConfigurationTest;

TEST_F(ConfigDetectionTest, AnswersTheValueThatTheScriptPrinted) {
  // The answer need not be an object: arrays, numbers, strings and null pass through as they are,
  // so a null answer here is a result and not a missing one.
  const std::string_view values[] = {R"({"follower_arms":{"main":{"port":"/dev/ttyACM0"}}})", "[1,2,3]", "42",
                                     "\"text\"", "null"};
  for (const std::string_view value : values) {
    SCOPED_TRACE(value);
    // The text on standard error must not mix with the output that is parsed, or each of these
    // values would fail to decode.
    runtime_.set(kScript, FakeScript().err("scanning ports").json(value));
    EXPECT_EQ(ok("detect_config", kArgs), *json::parse(value));
  }
  for (const auto& run : runtime_.runs(kScript)) EXPECT_TRUE(run.args.empty());
  const auto rows = settled_rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][0], "python " + std::string(kScript));
  EXPECT_EQ(rows[0][1], "success");
}

TEST_F(ConfigDetectionTest, OutputThatIsNotOneJsonValueFails) {
  // Three ways to miss the rule of exactly one value: text before it, no output at all, and a
  // second value after the first.
  const FakeScript scripts[] = {FakeScript().out("probing...").json("{}"), FakeScript(),
                                FakeScript().json("{} {}")};
  for (const FakeScript& script : scripts) {
    runtime_.set(kScript, script);
    const std::string error = fails("detect_config", kArgs);
    EXPECT_EQ(error.rfind("Failed to parse JSON output: ", 0), 0u) << error;
    EXPECT_NE(error.find("line "), std::string::npos) << error;
  }
}

TEST_F(ConfigDetectionTest, NonzeroExitFailsWithStandardErrorAndClosesTheRow) {
  // The output is valid JSON on purpose: a nonzero exit code wins over it, and the answer is the
  // standard error.
  runtime_.set(kScript, FakeScript().json("{}").err("no robot").exit_code(2));
  EXPECT_EQ(fails("detect_config", kArgs), "Python script failed: no robot\n");
  // With nothing on standard error the message ends after its prefix; the printed JSON is not used
  // in its place.
  runtime_.set(kScript, FakeScript().json("{}").exit_code(2));
  EXPECT_EQ(fails("detect_config", kArgs), "Python script failed: ");
  const auto rows = settled_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "failed");
  EXPECT_EQ(rows[0][2], "2");
}

TEST_F(ConfigDetectionTest, MissingInterpreterFailsWithoutARow) {
  std::filesystem::remove(runtime_.python());
  const std::string error = fails("detect_config", kArgs);
  EXPECT_EQ(error.rfind("Failed to detect config: ", 0), 0u) << error;
  // A row stands for a process that was started, so a failed launch leaves none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_log"), 0);
}

TEST(ConfigDetectionWithoutDatabase, RefusesAndStartsNothing) {
  FakeRuntime runtime;
  directory::set_runtime_root(runtime.project_root());
  RegistryTestApp app;
  auto answer = app.call("detect_config", kArgs);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Database not initialized");
  // The refusal must come before the launch, not after a script that has already run.
  EXPECT_TRUE(runtime.runs(kScript).empty());
  directory::set_runtime_root({});
}

}  // namespace
}  // namespace quorin::test
