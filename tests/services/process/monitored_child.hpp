#pragma once
// A child as the process starters run it under the exit monitor: a script of the stand-in
// runtime started the way local teleoperation starts it, and a process table holding it as "arm1".

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/handle/events.hpp"
#include "services/directory/python_env.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/child.hpp"
#include "services/process/child_table.hpp"
#include "services/process/exit_monitor.hpp"
#include "support/fake_runtime.hpp"
#include "support/recording_app.hpp"

namespace quorin::process::testing {

inline constexpr MonitorTiming kFast{std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
// A monitor that would not look by itself within any test's time: only a stop ends it early.
inline constexpr MonitorTiming kOnlyAStopEndsIt{std::chrono::hours(1), std::chrono::hours(1)};

// The exit event as local teleoperation gives it to the monitor.
inline std::optional<ExitEvent> teleop_exit() {
  return ExitEvent{events::kTeleopProcessShutdown,
                   {{"nickname", json::Value("arm1")},
                    {"exit_code", json::Value(nullptr)},
                    {"message", json::Value("Teleop process died unexpectedly")}}};
}

// The events are the one exit event of a child that ended with the code.
inline void expect_teleop_exit(const std::vector<testing_support::SentEvent>& events,
                               std::optional<std::int32_t> code) {
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].name, events::kTeleopProcessShutdown.name());
  EXPECT_EQ(json::to_string(events[0].payload),
            "{\"exit_code\":" + (code ? std::to_string(*code) : "null") +
                ",\"message\":\"Teleop process died unexpectedly\",\"nickname\":\"arm1\"}");
}

class MonitoredChildTest : public ::testing::Test {
 protected:
  void SetUp() override { directory::set_runtime_root(runtime_.project_root()); }

  std::shared_ptr<Child> start_teleop(const quorin::test::FakeScript& behaviour) {
    using quorin::test::FakeRuntime;
    runtime_.set(FakeRuntime::kTeleoperate, behaviour);
    ChildCommand command;
    command.program = runtime_.python().string();
    command.args = {std::string(FakeRuntime::kTeleoperate), "--id=arm1"};
    command.working_dir = runtime_.module_dir();
    directory::EnvMap env;
    EXPECT_TRUE(directory::build_python_env(env).ok());
    command.env = std::map<std::string, std::string, std::less<>>(env.begin(), env.end());
    auto child = Child::spawn(command);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
    return child.ok() ? *child : nullptr;
  }

  void enter(const std::shared_ptr<Child>& child) {
    std::lock_guard lock(table_->mutex);
    table_->children["arm1"] = child;
  }
  std::shared_ptr<Child> entry() {
    std::lock_guard lock(table_->mutex);
    auto it = table_->children.find("arm1");
    return it == table_->children.end() ? nullptr : it->second;
  }
  void remove_entry() {
    std::lock_guard lock(table_->mutex);
    table_->children.erase("arm1");
  }

  quorin::test::FakeRuntime runtime_;
  std::shared_ptr<ChildTable> table_ = std::make_shared<ChildTable>();
};

}  // namespace quorin::process::testing
