/*
 * Pipes the output of real child processes through the pipeline and checks what arrives as app
 * events, on the terminal and in log files. The tests share one pattern: start a child, hand its
 * pipe, an app, its stop flag and a sink configuration to the pipeline, then wait on the returned
 * Done before reading the results. That wait matters, because lines are delivered in the
 * background. Other tests cover stopping midway, a missing pipe and a log file that cannot be
 * opened.
 */
#include "services/process/output_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "services/log_files/rotating_log.hpp"
#include "services/process/child.hpp"
#include "services/process/process_test_support.hpp"

namespace quorin::process {
namespace {

using namespace std::chrono_literals;
using testing::RecordingApp;
using testing::start_python;
using testing::StreamCapture;

// Gives trace labels for cases whose bytes are not valid text, so a failure message stays
// readable.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A child that writes exactly these bytes to standard output.
std::shared_ptr<Child> start_writing(std::string_view bytes) {
  // Every byte becomes a backslash and three octal digits, so control bytes and invalid UTF-8
  // reach the child as plain ASCII arguments. A line feed, value 10, gives the digits 0, 1 and 2,
  // thus \012.
  std::string format;
  for (unsigned char c : bytes) {
    format += '\\';
    format += static_cast<char>('0' + ((c >> 6) & 7));
    format += static_cast<char>('0' + ((c >> 3) & 7));
    format += static_cast<char>('0' + (c & 7));
  }
  ChildCommand c;
  c.program = "printf";
  c.args = {format};
  auto child = Child::spawn(c);
  EXPECT_TRUE(child.ok());
  return child.ok() ? *child : nullptr;
}

// Prefix, file and terminal settings keep their defaults, so events carry the bare line without a
// bracketed prefix.
OutputSinkConfig stream_only(events::Event<events::Text> event = events::kTeleopLog) {
  OutputSinkConfig config;
  config.stream_event = event;
  return config;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(OutputPipeline, SplitsLinesAtLineFeedsAndMendsInvalidText) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // Only the single CR directly before an LF is removed: "x\r\r\n" keeps one, and "last\r", which
  // has no LF, keeps its own. Invalid bytes turn into U+FFFD: ff and fe give one each, while the
  // cut-off sequence e2 82 gives one for both bytes.
  const std::vector<Case> cases = {
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"a\rb\n", {"a\rb"}},
      {"x\r\r\n", {"x\r"}},
      {"last\r", {"last\r"}},
      {"\n\n", {"", ""}},
      {"", {}},
      {"ok\n\xff\xfe bad \xe2\x82\n\xc3\xa9t\xc3\xa9\n",
       {"ok", "\xef\xbf\xbd\xef\xbf\xbd bad \xef\xbf\xbd", "\xc3\xa9t\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    RecordingApp app;
    auto child = start_writing(c.bytes);
    ASSERT_TRUE(child);
    Done done = spawn_output_pipeline(child->take_stdout(), app, child->stop_flag(), stream_only());
    ASSERT_TRUE(done.wait_for(30s));
    EXPECT_EQ(app.texts("teleop-log"), c.lines);
    (void)child->wait();
  }
}

TEST(OutputPipeline, PassesAnOverlongLineOnInPiecesCutBetweenCharacters) {
  RecordingApp app;
  // One 'a', then 40000 two-byte characters: byte 65536 falls inside a character.
  auto child = start_python(
      "import sys; sys.stdout.write('a' + '\\u00e9' * 40000 + '\\n' + 'x' * 200000 + '\\r\\nend\\n')");
  ASSERT_TRUE(child);
  Done done = spawn_output_pipeline(child->take_stdout(), app, child->stop_flag(), stream_only());
  ASSERT_TRUE(done.wait_for(30s));
  const auto lines = app.texts("teleop-log");
  // The first line has 1 + 2 * 40000 = 80001 bytes and splits into 65535 and 14466, because a cut
  // at 65536 would break a character. The 200000 x's give three full pieces and one of 3392, and
  // "end" is the seventh line.
  ASSERT_EQ(lines.size(), 2u + 4u + 1u);
  EXPECT_EQ(lines[0].size(), kMaxLineBytes - 1);
  std::string accented;
  for (int i = 0; i < 40000; ++i) accented += "\xc3\xa9";
  EXPECT_EQ(lines[0] + lines[1], "a" + accented);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(lines[i], std::string(kMaxLineBytes, 'x'));
  EXPECT_EQ(lines[5], std::string(200000 - 3 * kMaxLineBytes, 'x'));  // its "\r\n" removed as usual
  EXPECT_EQ(lines[6], "end");
  (void)child->wait();
}

TEST(OutputPipeline, EachPipeReachesStreamAndTerminalInOrder) {
  RecordingApp app;
  std::vector<std::string> out_lines, err_lines;
  for (int i = 0; i < 300; ++i) {
    out_lines.push_back("out " + std::to_string(i));
    err_lines.push_back("err " + std::to_string(i));
  }
  // Text still buffered in stdout has to leave before the capture begins, or it could end up in
  // the captured output and spoil the exact comparison.
  std::fflush(stdout);
  StreamCapture out_capture(1), err_capture(2);
  auto child = start_python(
      "import sys\n"
      "for i in range(300):\n"
      "  print('out', i, flush=True); print('err', i, file=sys.stderr, flush=True)\n");
  ASSERT_TRUE(child);
  OutputSinkConfig out_config{"[arm1] HOST", events::kKioskHostLog, std::nullopt, true, false};
  // The last flag picks the terminal stream: true prints to standard error, false in the
  // configuration above to standard output.
  OutputSinkConfig err_config{"[arm1] HOST-ERR", events::kKioskHostLog, std::nullopt, true, true};
  Done out_done = spawn_output_pipeline(child->take_stdout(), app, child->stop_flag(), out_config);
  Done err_done = spawn_output_pipeline(child->take_stderr(), app, child->stop_flag(), err_config);
  ASSERT_TRUE(out_done.wait_for(30s));
  ASSERT_TRUE(err_done.wait_for(30s));
  (void)child->wait();
  const std::string printed_out = out_capture.text();
  const std::string printed_err = err_capture.text();

  // Both pipes send the same event from separate pipelines, so how their lines interleave is not
  // fixed. Sorting them by prefix lets the order within each pipe be checked alone. The offsets 14
  // and 18 are the lengths of the two prefixes, brackets and trailing space included.
  std::vector<std::string> streamed_out, streamed_err;
  for (const auto& text : app.texts("kiosk-host-log")) {
    if (text.rfind("[[arm1] HOST] ", 0) == 0) streamed_out.push_back(text.substr(14));
    if (text.rfind("[[arm1] HOST-ERR] ", 0) == 0) streamed_err.push_back(text.substr(18));
  }
  EXPECT_EQ(streamed_out, out_lines);
  EXPECT_EQ(streamed_err, err_lines);
  std::vector<std::string> shown_out, shown_err;
  for (const auto& l : out_lines) shown_out.push_back("[[arm1] HOST] " + l);
  for (const auto& l : err_lines) shown_err.push_back("[[arm1] HOST-ERR] " + l);
  EXPECT_EQ(printed_out, joined_lines(shown_out));
  EXPECT_EQ(printed_err, joined_lines(shown_err));
}

// The prefix is outside text (a nickname): on the terminal a line break in it is escaped, so the
// line stays one line; the page gets the prefix as it is.
TEST(OutputPipeline, APrefixWithALineBreakPrintsAsOneTerminalLine) {
  RecordingApp app;
  std::fflush(stdout);
  StreamCapture out_capture(1);
  auto child = start_writing("up\n");
  ASSERT_TRUE(child);
  const OutputSinkConfig config{"arm\nforged", events::kTeleopLog, std::nullopt, true, false};
  Done done = spawn_output_pipeline(child->take_stdout(), app, child->stop_flag(), config);
  ASSERT_TRUE(done.wait_for(30s));
  (void)child->wait();
  // The terminal text holds a backslash followed by the letter n, while the event below holds a
  // real line feed.
  EXPECT_EQ(out_capture.text(), "[arm\\nforged] up\n");
  EXPECT_EQ(app.texts("teleop-log"), std::vector<std::string>{"[arm\nforged] up"});
}

TEST(OutputPipeline, WithoutSinksTheChildStillWritesFreely) {
  RecordingApp app;
  auto child = start_python("import sys; sys.stdout.write(('y' * 99 + '\\n') * 100000)");  // 10 MB
  ASSERT_TRUE(child);
  Done done = spawn_output_pipeline(child->take_stdout(), app, child->stop_flag(), OutputSinkConfig{});
  // The output is far larger than a pipe holds, so the child can finish only if the pipeline keeps
  // reading even with nowhere to send the lines.
  EXPECT_TRUE(child->wait_for(30s).has_value());
  EXPECT_TRUE(done.wait_for(30s));
  EXPECT_TRUE(app.events().empty());
}

TEST(OutputPipeline, AnAbsentPipeStartsNothing) {
  RecordingApp app;
  const auto threads = testing::thread_count();
  Done done = spawn_output_pipeline(UniqueFd{}, app, std::make_shared<StopFlag>(), stream_only());
  // A zero timeout means Done must already be complete when the call returns, and the thread count
  // confirms that no reader was left behind.
  EXPECT_TRUE(done.wait_for(0ms));
  EXPECT_EQ(testing::thread_count(), threads);
}

TEST(OutputPipeline, StopFlagEndsReaderAndSinksWithoutDeliveringMore) {
  RecordingApp app;
  testing::TempDir dir;
  const auto refused = dir.path() / "refused";
  // Keeps running once the reader has gone, and notes that its writes are refused.
  auto child = start_python(
      "import os, time, itertools\n"
      "for i in itertools.count():\n"
      "  try: os.write(1, b'tick %d\\n' % i)\n"
      "  except BrokenPipeError: open('" +
      refused.string() +
      "', 'w').close()\n"
      "  time.sleep(0.002)\n");
  ASSERT_TRUE(child);
  Done done = spawn_output_pipeline(child->take_stdout(), app, child->stop_flag(), stream_only());
  // Waiting for five events makes sure the stop reaches a pipeline that is already delivering.
  ASSERT_TRUE(app.wait_for_events(5));
  child->stop_flag()->request();
  ASSERT_TRUE(done.wait_for(30s));  // the child still runs: the reader ended at its next line
  EXPECT_TRUE(child->is_running());
  // Counted only after Done has completed, so a line still in delivery cannot be missed. The
  // refused file then proves that the child tried to write after the read end was closed.
  const auto delivered = app.events().size();
  // The child wrote on after the reader had gone: none of it was delivered.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(refused); }));
  EXPECT_EQ(app.events().size(), delivered);
  (void)child->kill_tree();
}

// An app whose first event is held until the test lets it go.
class HeldFirstEventApp : public RecordingApp {
 public:
  // Set from the sending thread once the first event has arrived; the test waits on it to know
  // that a send is under way.
  std::promise<void> entered_;
  // Set by the test to let the held event continue. Until then the sending thread blocks inside
  // send.
  std::promise<void> go_;

 protected:
  void send(std::string_view event, json::Value payload) override {
    // exchange lets just the first call take this branch. Later events pass straight through,
    // which also matters because a promise can be fulfilled only once.
    if (!held_once_.exchange(true)) {
      entered_.set_value();
      go_.get_future().wait();
    }
    // Recording happens after the hold, so a held event is not yet in events(). The stop test
    // relies on this to tell a line under way from a sent one.
    RecordingApp::send(event, std::move(payload));
  }

 private:
  std::atomic<bool> held_once_{false};
};

// A stop is asked for while a line is being sent: the request does not wait for it, and once the
// stop has settled, no line of the child comes any more, so that nothing its stop service sends
// next can be overtaken by one.
TEST(OutputPipeline, NoLineIsSentOnceTheStopHasSettled) {
  HeldFirstEventApp app;
  auto child = start_writing("one\ntwo\nthree\n");
  ASSERT_TRUE(child);
  Done done = spawn_output_pipeline(child->take_stdout(), app, child->stop_flag(), stream_only());
  app.entered_.get_future().wait();
  child->stop_flag()->request();
  EXPECT_FALSE(child->stop_flag()->settle(0ms)) << "settled while a line was being sent";
  // settle blocks while the send is held, so it runs on another thread and leaves this one free to
  // release the send. The event count is read right after settle returns, on the same thread, to
  // capture what had been sent at that moment.
  auto settling = std::async(std::launch::async, [&] {
    const bool settled = child->stop_flag()->settle(10min);
    return std::make_pair(settled, app.events().size());
  });
  app.go_.set_value();
  const auto [settled, sent_when_settled] = settling.get();
  EXPECT_TRUE(settled);
  EXPECT_EQ(sent_when_settled, 1U) << "the line under way when the stop came is sent before it settles";
  ASSERT_TRUE(done.wait_for(30s));
  // Still one after the pipeline has ended: "two" and "three" were dropped, although the child
  // wrote them together with "one".
  EXPECT_EQ(app.events().size(), 1U);
  (void)child->kill_tree();
}

// Returns only lines closed by a line feed. Text after the last one is left out, so an entry
// without its line end lowers the count that the tests check.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::string text = testing::read_file(path);
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

TEST(OutputPipeline, FileSinkWritesTimestampedEntriesWithOrWithoutPrefix) {
  testing::TempDir dir;
  // The pattern matches 23 characters: 10 for the date, a space, 8 for the time and 4 for the
  // milliseconds. The slices at 23 below depend on that width.
  const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");
  for (const std::optional<std::string>& prefix :
       {std::optional<std::string>("arm1"), std::optional<std::string>()}) {
    RecordingApp app;
    const auto path = dir.path() / (prefix ? "with.log" : "without.log");
    auto child = start_writing("ready\nset\n");
    ASSERT_TRUE(child);
    OutputSinkConfig config;
    config.prefix = prefix;
    config.file_path = path.string();
    ASSERT_TRUE(spawn_output_pipeline(child->take_stdout(), app, child->stop_flag(), config).wait_for(30s));
    (void)child->wait();
    const auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    // The separating space belongs to this middle part, so the whole rest of an entry is " [arm1]
    // ready" with the prefix and " ready" without it.
    const std::string middle = prefix ? " [arm1] " : " ";
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_GE(lines[i].size(), 23u);
      EXPECT_TRUE(std::regex_match(lines[i].substr(0, 23), stamp)) << lines[i];
      EXPECT_EQ(lines[i].substr(23), middle + (i == 0 ? "ready" : "set"));
    }
  }
}

TEST(OutputPipeline, FileSinkRotatesBySizeAndKeepsWritingToTheNewFile) {
  testing::TempDir dir;
  ::setenv("KESTROVA_LOG_MAX_BYTES", "200", 1);
  RecordingApp app;
  // The logs folder does not exist yet; the file sink has to create it.
  const auto path = dir.path() / "logs" / "host.log";
  auto child = start_python("for i in range(10): print('line %02d' % i + '.' * 40)");
  ASSERT_TRUE(child);
  OutputSinkConfig config;
  config.file_path = path.string();
  // The result is kept and asserted only after the variable is unset. A failing ASSERT returns at
  // once and would leave the small limit in place for later tests in this process.
  const bool finished =
      spawn_output_pipeline(child->take_stdout(), app, child->stop_flag(), config).wait_for(30s);
  ::unsetenv("KESTROVA_LOG_MAX_BYTES");
  ASSERT_TRUE(finished);
  (void)child->wait();
  // Entries of 72 bytes, a threshold of 200: three entries per file, the newest in the file itself.
  std::vector<std::string> all;
  // Goes from the oldest file to the newest, so the collected lines should read 00 to 09. Two
  // entries make 144 bytes, still below 200, so a third is added; at 216 the next one starts a new
  // file. Ten entries therefore split into 3, 3, 3 and 1.
  for (int index = 3; index >= 0; --index) {
    const auto file = index == 0 ? path : log::rotated_log_path(path, static_cast<std::uint64_t>(index));
    const auto lines = file_lines(file);
    EXPECT_EQ(lines.size(), index == 0 ? 1u : 3u) << file;
    for (const auto& l : lines) all.push_back(l.substr(24, 7));
  }
  EXPECT_FALSE(std::filesystem::exists(log::rotated_log_path(path, 4)));
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("line 0" + std::to_string(i));
  EXPECT_EQ(all, expected);
}

TEST(OutputPipeline, AnUnopenableLogFileDropsItsLinesWhileOtherSinksGoOn) {
  testing::TempDir dir;
  // A regular file stands where the log's parent folder would have to be, so creating that folder
  // fails.
  std::ofstream(dir.path() / "not-a-folder") << "x";
  const std::string path = (dir.path() / "not-a-folder" / "host.log").string();
  RecordingApp app;
  StreamCapture err_capture(2);
  auto child = start_writing("a\nb\nc\n");
  ASSERT_TRUE(child);
  OutputSinkConfig config;
  config.stream_event = events::kKioskHostLog;
  config.file_path = path;
  ASSERT_TRUE(spawn_output_pipeline(child->take_stdout(), app, child->stop_flag(), config).wait_for(30s));
  (void)child->wait();
  const std::string printed = err_capture.text();
  EXPECT_EQ(app.texts("kiosk-host-log"), (std::vector<std::string>{"a", "b", "c"}));
  // Only the start of the message is compared, since the reason that follows it comes from the
  // system and may vary.
  const std::string opening = "Failed to open log file " + path + ": Failed to create log directory: ";
  ASSERT_EQ(printed.rfind(opening, 0), 0u) << printed;
  const std::string dropped = "Log file unavailable, dropping log line\n";
  // After the first message, exactly three notices must follow, one for each lost line: the
  // failure to open is reported once and not repeated.
  EXPECT_EQ(printed.substr(printed.find('\n') + 1), dropped + dropped + dropped);
}

}  // namespace
}  // namespace quorin::process
