#pragma once
// The fixture of the teleoperation and inference tests: the app with its dispatcher, a real
// database file, the three process tables with quick exit monitors, and the stand-in runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/database.hpp"
#include "main/app/test_app.hpp"
#include "modules/control/services/local_control/teleop_process.hpp"
#include "modules/control/services/remote_control/remote_process.hpp"
#include "services/directory/runtime_dirs.hpp"
#include "services/process/process_test_support.hpp"
#include "services/process/table_stop.hpp"
#include "support/fake_runtime.hpp"
#include "support/temp_database.hpp"

namespace quorin::teleop_testing {

using process::testing::eventually;

// The test app, with every event it is asked to send kept in order.
using EventApp = testing_support::TestApp;
// The same, able to keep one sender of an event inside emit until the test lets it go.
using HoldingApp = testing_support::HoldingApp<EventApp>;

struct LogRow {
  std::string command;
  std::string status;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error_message;
};

// Every command-log row, oldest first.
inline std::vector<LogRow> command_log_rows(db::Connection& connection) {
  std::vector<LogRow> out;
  auto found =
      connection.query("SELECT command, status, exit_code, error_message FROM command_log ORDER BY id");
  EXPECT_TRUE(found.ok()) << found.error();
  if (!found.ok()) return out;
  for (const auto& row : *found) {
    out.push_back(LogRow{row.get<std::string>("command").value(), row.get<std::string>("status").value(),
                         row.get<std::optional<std::int32_t>>("exit_code").value(),
                         row.get<std::optional<std::string>>("error_message").value()});
  }
  return out;
}

// How quickly the exit monitors of the tests look.
inline constexpr process::MonitorTiming kQuickMonitor{std::chrono::milliseconds(100),
                                                      std::chrono::milliseconds(50)};

class TeleopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    directory::set_runtime_root(runtime_.project_root());
    teleop_->monitor_timing = kQuickMonitor;
    remote_teleop_->monitor_timing = kQuickMonitor;
    inference_->monitor_timing = kQuickMonitor;
    ASSERT_TRUE(app_.states().manage(teleop_));
    ASSERT_TRUE(app_.states().manage(remote_teleop_));
    ASSERT_TRUE(app_.states().manage(inference_));
  }

  void TearDown() override {
    app_.release();
    for (process::ChildTable* table : tables()) {
      std::vector<std::string> names;
      {
        std::lock_guard lock(table->mutex);
        for (const auto& [name, child] : table->children) names.push_back(name);
      }
      for (const auto& name : names) (void)process::stop_table_child(*table, name, {});
    }
    // Monitors and output threads wake on the stop flag and leave before the app goes.
    EXPECT_TRUE(settle());
  }

  void open_database() {
    database_.emplace();
    connection_ = database_->connection();
    ASSERT_TRUE(connection_);
    ASSERT_TRUE(app_.states().manage(database_->manager()));
  }

  Expected<json::Value> call(std::string name, std::string_view arguments) {
    auto parsed = json::parse(arguments);
    EXPECT_TRUE(parsed.ok()) << arguments;
    auto answer = app_.invoke(std::move(name), parsed.ok() ? *parsed : json::Value());
    EXPECT_TRUE(answer.handled);
    if (!answer.result) return err("no answer");
    return *answer.result;
  }
  // The answer's text, or the error text.
  std::string text_of(const Expected<json::Value>& answer) {
    if (!answer.ok()) return answer.error();
    return answer->is_string() ? answer->as_string() : json::to_string(*answer);
  }

  std::vector<LogRow> rows() { return command_log_rows(*connection_); }
  bool row_closed(std::size_t index) {
    return eventually(
        [&] {
          auto all = rows();
          return all.size() > index && all[index].status != "running";
        },
        std::chrono::seconds(60));
  }

  // Waits until the table no longer holds the nickname.
  static bool table_lacks(process::ChildTable& table, const std::string& nickname) {
    return eventually(
        [&] {
          std::lock_guard lock(table.mutex);
          return !table.children.contains(nickname);
        },
        std::chrono::seconds(60));
  }
  static std::shared_ptr<process::Child> child_of(process::ChildTable& table, const std::string& nickname) {
    std::lock_guard lock(table.mutex);
    auto it = table.children.find(nickname);
    return it == table.children.end() ? nullptr : it->second;
  }

  [[nodiscard]] std::vector<process::ChildTable*> tables() const {
    return {teleop_.get(), remote_teleop_.get(), inference_.get()};
  }
  // Waits until the background work of every child started so far (output forwarding, exit
  // monitor and its report) has finished: a stopped child's monitor has then had its chance to
  // report, had it been going to. False when some work is still going after a minute.
  [[nodiscard]] bool settle() const {
    for (process::ChildTable* table : tables()) {
      for (const process::Done& done : table->take_workers()) {
        if (!done.wait_for(std::chrono::minutes(1))) return false;
      }
    }
    return true;
  }

  HoldingApp app_;  // first, so it goes last: the children's threads send to it until they end
  process::testing::TempDir folder_;
  test::FakeRuntime runtime_;
  std::optional<test::TempDatabase> database_;
  std::shared_ptr<db::Connection> connection_;
  std::shared_ptr<TeleopProcess> teleop_ = std::make_shared<TeleopProcess>();
  std::shared_ptr<RemoteTeleopProcess> remote_teleop_ = std::make_shared<RemoteTeleopProcess>();
  std::shared_ptr<RemoteInferenceProcess> inference_ = std::make_shared<RemoteInferenceProcess>();
};

}  // namespace quorin::teleop_testing
