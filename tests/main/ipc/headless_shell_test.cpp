/*
 * Runs the headless shell in-process on scripted input lines and checks the JSON lines it writes
 * back. The fixture's drive feeds the text through a string stream, collects the output in a
 * temporary file and keeps the exit status. Its handle method stands in for the real commands,
 * answering at once, from a runtime task, with an error, or after asking for exit. The tests then
 * compare the output line by line, so the order of events and answers counts as much as their
 * content.
 */
#include "main/ipc/headless_shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace quorin::ipc {
namespace {

using namespace std::chrono_literals;

// Runs the shell over the given input with a handler of the test's own and returns the output.
class HeadlessShellTest : public ::testing::Test {
 protected:
  std::string drive(const std::string& input_text) {
    std::istringstream input(input_text);
    std::unique_ptr<FILE, decltype(&std::fclose)> out(std::tmpfile(), &std::fclose);
    HeadlessShell shell(input, fileno(out.get()));
    shell.setup_hook([this](AppHandle&) { ++setups; });
    shell.invoke_handler([this](AppHandle& app, CommandCall call) { return handle(app, std::move(call)); });
    auto status = shell.run(std::make_shared<const AppContext>());
    EXPECT_TRUE(status.ok());
    if (status.ok()) exit_status = *status;
    std::string text;
    // The shell writes through the descriptor, which leaves the shared file offset at the end;
    // without the rewind the read would find nothing.
    std::rewind(out.get());
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, out.get())) > 0) text.append(buffer, n);
    return text;
  }

  bool handle(AppHandle& app, CommandCall call) {
    if (call.name == "echo") {
      // Empty args stand for a call with "bytes": true. A call that merely omits "args" arrives
      // with an empty object and echoes {}.
      call.reply(call.args ? *call.args : json::Value("bytes"));
      return true;
    }
    if (call.name == "emit") {
      // The answer comes from a task after handle has returned, so the shell has to wait for it
      // before taking the next line.
      app.runtime().spawn([&app, call = std::move(call)] {
        (void)app.emit_page_event("step-1", json::Value(1));
        (void)app.emit_page_event("not a name", json::Value(2));
        (void)app.emit_page_event("step:2", json::Value(json::Object{{"k", json::Value("v")}}));
        call.reply(json::Value(nullptr));
      });
      return true;
    }
    if (call.name == "later") {
      // Answers at once and leaves work behind that ends after the input does.
      app.runtime().spawn_blocking([&app] {
        // The delay lets the answer and the end of input come first, so the event shows whether
        // run waits for outstanding work.
        std::this_thread::sleep_for(200ms);
        (void)app.emit_page_event("late", json::Value(true));
      });
      call.reply(json::Value("started"));
      return true;
    }
    if (call.name == "fail") {
      call.reply(err("it failed"));
      return true;
    }
    if (call.name == "quit") {
      // Exit is requested before the reply, yet this call's answer must still be written.
      app.exit(3);
      call.reply(json::Value(nullptr));
      return true;
    }
    // False means no such command, and the shell itself writes the "not found" error.
    return false;
  }

  int setups = 0;
  int exit_status = -1;
};

TEST_F(HeadlessShellTest, AnswersEachLineInOrderWithEventsBeforeTheirAnswer) {
  const std::string out = drive(
      "{\"cmd\": \"echo\", \"args\": [1, \"x\"]}\n"
      "{\"cmd\": \"echo\"}\n"
      "{\"cmd\": \"echo\", \"args\": null}\n"
      "{\"cmd\": \"echo\", \"bytes\": true}\n"
      "\n"
      "{\"sleep_ms\": 5}\n"
      "{\"cmd\": \"emit\"}\n"
      "{\"cmd\": \"fail\"}\n"
      "{\"cmd\": \"missing\"}\n"
      "not json\n"
      "{\"nothing\": 1}\n"
      "{\"cmd\": \"later\"}\n");
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  // Twelve input lines give 13 output lines: the blank line and the sleep print nothing, "emit"
  // gives three because the event called "not a name" is dropped, and "later" gives two.
  ASSERT_EQ(got.size(), 13u) << out;
  EXPECT_EQ(got[0], R"({"ok":[1,"x"]})");
  EXPECT_EQ(got[1], R"({"ok":{}})");
  EXPECT_EQ(got[2], R"({"ok":null})");
  EXPECT_EQ(got[3], R"({"ok":"bytes"})");
  EXPECT_EQ(got[4], R"({"event":"step-1","payload":1})");
  EXPECT_EQ(got[5], R"({"event":"step:2","payload":{"k":"v"}})");
  EXPECT_EQ(got[6], R"({"ok":null})");
  EXPECT_EQ(got[7], R"({"err":"it failed"})");
  EXPECT_EQ(got[8], R"({"err":"Command missing not found"})");
  EXPECT_EQ(got[9].rfind(R"({"err":"invalid input line: )", 0), 0u) << got[9];
  EXPECT_EQ(got[10].rfind(R"({"err":"invalid input line: )", 0), 0u) << got[10];
  EXPECT_EQ(got[11], R"({"ok":"started"})");
  // Work left running at the end of input still finishes before the harness ends.
  EXPECT_EQ(got[12], R"({"event":"late","payload":true})");
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(exit_status, 0);
}

TEST_F(HeadlessShellTest, ExitEndsTheInputWithItsStatus) {
  const std::string out = drive("{\"cmd\": \"quit\"}\n{\"cmd\": \"echo\"}\n");
  EXPECT_EQ(out, "{\"ok\":null}\n");
  EXPECT_EQ(exit_status, 3);
}

}  // namespace
}  // namespace quorin::ipc
