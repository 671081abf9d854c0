#include "services/process/exit_monitor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/process/monitored_child.hpp"
#include "services/process/output_pipeline.hpp"
#include "services/process/process_test_support.hpp"
#include "services/process/table_stop.hpp"

namespace quorin::process {
namespace {

using namespace std::chrono_literals;
using quorin::test::FakeScript;
using testing::expect_teleop_exit;
using testing::kFast;
using testing::RecordingApp;
using testing::teleop_exit;

// The statuses an exit report was told, in order.
class ReportLog {
 public:
  ExitReport report() {
    return [this](std::optional<std::int32_t> status) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
    };
  }
  [[nodiscard]] std::vector<std::optional<std::int32_t>> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<std::int32_t>> statuses_;
};

class ExitMonitorTest : public testing::MonitoredChildTest {
 protected:
  // What a stop service does to the monitor's view: remove the entry, set the flag, end the tree.
  void stop(const std::shared_ptr<Child>& child) {
    remove_entry();
    child->stop_flag()->request();
    (void)child->kill_tree();
  }

  RecordingApp app_;
};

TEST_F(ExitMonitorTest, AChildThatEndsByItselfIsReportedWithItsRealOutcome) {
  struct Case {
    const char* name;
    FakeScript behaviour;
    std::optional<std::int32_t> code;
  };
  const std::vector<Case> cases = {
      {"exits at once", FakeScript(), 0},
      {"exits with 3", FakeScript().out("working").exit_code(3), 3},
      {"killed by a signal we did not send", FakeScript().kill_self(SIGKILL), 128 + SIGKILL},
      {"terminated from outside", FakeScript().kill_self(SIGTERM), 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp app;
    ReportLog reports;
    auto child = start_teleop(c.behaviour);
    ASSERT_TRUE(child);
    enter(child);
    Done done = watch_process(child, app, table_, "arm1", teleop_exit(), reports.report(), kFast);
    ASSERT_TRUE(done.wait_for(60s));

    expect_teleop_exit(app.events(), c.code);
    EXPECT_EQ(entry(), nullptr);
    EXPECT_EQ(reports.statuses(), (std::vector<std::optional<std::int32_t>>{c.code}));
  }
}

TEST_F(ExitMonitorTest, WhatAChildLeftRunningEndsBeforeItsEndIsReported) {
  const auto pid_file = runtime_.scratch_dir() / "grandchild.pid";
  auto child = start_teleop(FakeScript().grandchild(300, pid_file).exit_code(3));
  ASSERT_TRUE(child);
  enter(child);
  RecordingApp app;
  ReportLog reports;
  Done done = watch_process(child, app, table_, "arm1", teleop_exit(), reports.report(), kFast);
  ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(pid_file).empty(); }, 60s));
  const pid_t grandchild = std::stoi(testing::read_file(pid_file));
  ASSERT_TRUE(app.wait_for_events(1, 60s));
  // Gone by the time the end is reported, not some time after.
  EXPECT_FALSE(testing::process_exists(grandchild));
  ASSERT_TRUE(done.wait_for(60s));
  EXPECT_EQ(json::to_string(app.events().at(0).payload),
            R"({"exit_code":3,"message":"Teleop process died unexpectedly","nickname":"arm1"})");
  EXPECT_EQ(reports.statuses(), (std::vector<std::optional<std::int32_t>>{3}));
}

TEST_F(ExitMonitorTest, AStoppedChildIsLeftToItsStopServiceAndTheMonitorEndsAtOnce) {
  const auto pid_file = runtime_.scratch_dir() / "grandchild.pid";
  auto child = start_teleop(FakeScript().out("up").grandchild(300, pid_file).sleep(300));
  ASSERT_TRUE(child);
  enter(child);
  ReportLog reports;
  Done output =
      spawn_output_pipeline(child->take_stdout(), app_, child->stop_flag(),
                            OutputSinkConfig{"arm1", events::kTeleopLog, std::nullopt, false, false});
  // A monitor that looks only once an hour: it ends here because the stop woke it.
  Done monitor =
      watch_process(child, app_, table_, "arm1", teleop_exit(), reports.report(), testing::kOnlyAStopEndsIt);
  ASSERT_TRUE(app_.wait_for_events(1, 60s));
  ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(pid_file).empty(); }, 60s));
  const pid_t grandchild = std::stoi(testing::read_file(pid_file));

  stop(child);
  ASSERT_TRUE(monitor.wait_for(60s)) << "the stop did not wake the monitor";
  ASSERT_TRUE(output.wait_for(30s));

  EXPECT_EQ(app_.texts("teleop-log"), (std::vector<std::string>{"[arm1] up"}));
  EXPECT_EQ(app_.events().size(), 1u);  // no shutdown event
  EXPECT_TRUE(reports.statuses().empty());
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_exists(grandchild); }));
}

// A child that ends by itself right after much output: its end is reported after its last line,
// never among them, so that nothing reads a line of it as one of the run that follows.
TEST_F(ExitMonitorTest, AChildsLastLinesComeBeforeItsEnd) {
  constexpr int kLines = 2000;
  auto child = testing::start_python("import sys\nfor i in range(" + std::to_string(kLines) +
                                     "): sys.stdout.write('line %d\\n' % i)\nsys.stdout.flush()\n");
  ASSERT_TRUE(child);
  enter(child);
  const MonitorTiming at_exit{std::chrono::hours(1), std::chrono::hours(1), true};
  Done output =
      spawn_output_pipeline(child->take_stdout(), app_, child->stop_flag(),
                            OutputSinkConfig{"arm1", events::kTeleopLog, std::nullopt, false, false});
  Done monitor = watch_process(child, app_, table_, "arm1", teleop_exit(), {}, at_exit, {output});
  ASSERT_TRUE(monitor.wait_for(60s));
  const auto events = app_.events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kLines) + 1);
  EXPECT_EQ(events.back().name, events::kTeleopProcessShutdown.name());
  EXPECT_EQ(app_.texts("teleop-log").back(), "[arm1] line " + std::to_string(kLines - 1));
}

// A stop that comes once the monitor has seen the child's end (a new start's stop of the run
// before it, the page's Stop): the end is never told after the stop has answered, so it can never
// reach the page after the next start's answer and clear that run's face. A stop while the
// child's last lines still go out leaves the end to the stop; one while the end is being told
// answers once it has gone.
TEST_F(ExitMonitorTest, AnEndIsNeverToldAfterAStopOfItsRunHasAnswered) {
  const MonitorTiming at_exit{std::chrono::hours(1), std::chrono::hours(1), true};
  for (const bool while_told : {false, true}) {
    SCOPED_TRACE(while_told ? "the stop comes while the end is told"
                            : "the stop comes while the last lines go out");
    testing_support::HoldingApp<RecordingApp> app;
    ReportLog reports;
    const auto pid_file = runtime_.scratch_dir() / (while_told ? "told.pid" : "lines.pid");
    auto child = start_teleop(FakeScript().grandchild(300, pid_file).exit_code(3));
    ASSERT_TRUE(child);
    enter(child);
    // The child's last lines, held back by the test until it lets them go.
    auto lines = std::make_shared<ThreadGroup>();
    lines->add();
    if (while_told) {
      lines->finish();
      app.hold_next(std::string(events::kTeleopProcessShutdown.name()), 1min);
    }
    Done monitor =
        watch_process(child, app, table_, "arm1", teleop_exit(), reports.report(), at_exit, {lines->done()});
    // The monitor has seen the end: it ended what the child left in its group.
    ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(pid_file).empty(); }, 60s));
    const pid_t grandchild = std::stoi(testing::read_file(pid_file));
    ASSERT_TRUE(testing::eventually([&] { return !testing::process_exists(grandchild); }, 60s));
    if (while_told) {
      ASSERT_TRUE(app.wait_until_held());
    }

    auto stopping = std::async(std::launch::async, [&] {
      (void)stop_table_child(*table_, "arm1", {}, kKillWait, 1h);
      return app.events().size();  // what the page has had when the stop answers
    });
    if (while_told) {
      ASSERT_TRUE(child->stop_flag()->wait_for(60s));
      app.release();
    }
    const std::size_t told_at_answer = stopping.get();
    if (!while_told) lines->finish();
    ASSERT_TRUE(monitor.wait_for(60s));
    EXPECT_EQ(app.events().size(), told_at_answer) << "the end was told after the stop had answered";
    EXPECT_EQ(told_at_answer, while_told ? 1U : 0U);
    EXPECT_EQ(reports.statuses().size(), while_told ? 1U : 0U);
  }
}

// A monitor that watches for the end itself, with intervals no test reaches: the child's own end
// wakes it and is reported (its entry then gone); a stop ends it without a report.
TEST_F(ExitMonitorTest, AMonitorWatchingForTheEndReportsItWithoutLookingAtIntervals) {
  const MonitorTiming at_exit{std::chrono::hours(1), std::chrono::hours(1), true};
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "ends by itself");
    const auto gate = runtime_.scratch_dir() / (stopped ? "gate-stopped" : "gate-ends");
    RecordingApp app;
    ReportLog reports;
    auto child = start_teleop(FakeScript().wait_file(gate).exit_code(4));
    ASSERT_TRUE(child);
    enter(child);
    Done done = watch_process(child, app, table_, "arm1", teleop_exit(), reports.report(), at_exit);
    if (stopped) {
      stop(child);
    } else {
      std::ofstream(gate) << "go";
    }
    ASSERT_TRUE(done.wait_for(60s));
    EXPECT_EQ(app.events().size(), stopped ? 0U : 1U);
    EXPECT_EQ(reports.statuses(), stopped ? std::vector<std::optional<std::int32_t>>{}
                                          : std::vector<std::optional<std::int32_t>>{4});
    EXPECT_EQ(entry(), nullptr);
  }
}

TEST_F(ExitMonitorTest, ANewerChildUnderTheSameNicknameKeepsItsEntry) {
  auto old_child = start_teleop(FakeScript().exit_code(0));
  ASSERT_TRUE(old_child);
  ASSERT_TRUE(old_child->wait_for(60s).has_value());
  ChildCommand sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"300"};
  auto newer = Child::spawn(sleeper);
  ASSERT_TRUE(newer.ok());
  enter(*newer);  // the nickname now names the newer child

  ReportLog reports;
  Done done = watch_process(old_child, app_, table_, "arm1", teleop_exit(), reports.report(), kFast);
  ASSERT_TRUE(done.wait_for(30s));
  EXPECT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(reports.statuses().size(), 1u);
  EXPECT_EQ(entry(), *newer);
  EXPECT_TRUE((*newer)->is_running());
  (void)(*newer)->kill_tree();
}

}  // namespace
}  // namespace quorin::process
