#include "services/process/exit_monitor.hpp"

#include <utility>

#include "database/database.hpp"
#include "database/entities/command_log.hpp"
#include "main/platform/console.hpp"
#include "modules/log/services/command_log_recording.hpp"

namespace quorin::process {

namespace {

constexpr std::string_view kNoConnectionOrId =
    "Failed to update command log: No database connection or command log ID";

void command_log_update_thread(const DbConnection& connection, const std::string& id,
                               const ExitRecord& record) {
  command_log_service::CommandLogFinish finish{id, record.status, record.exit_code, record.error_message};
  auto done = command_log_service::finish_command_log(*connection, finish);
  if (!done) console::err_line("Failed to update command log: " + done.error());
}

Done record_into(const std::shared_ptr<ThreadGroup>& group, Child& child, DbConnection connection,
                 std::string command_log_id) {
  ExitRecord record = exit_record_for(query_exit_status(child));
  if (!connection) {
    console::err_line(std::string(kNoConnectionOrId));
    return group->done();
  }
  if (!start_detached(group,
                      [connection = std::move(connection), id = std::move(command_log_id),
                       record = std::move(record)] { command_log_update_thread(connection, id, record); })) {
    console::err_line("Failed to update command log: " + os_error_text(EAGAIN));
  }
  return group->done();
}

// Removes the table's entry only when it is still this child: a stop service may have removed
// it already, and a newer child may have been started under the same nickname since.
void remove_if_same(ChildTable& table, const std::string& nickname, const Child& child) {
  std::lock_guard lock(table.mutex);
  auto it = table.children.find(nickname);
  if (it != table.children.end() && it->second.get() == &child) table.children.erase(it);
}

struct Monitor {
  std::shared_ptr<Child> child;
  AppHandle* app;
  std::shared_ptr<ChildTable> registry;
  std::string nickname;
  std::string exit_event;
  json::Value payload;
  std::optional<std::string> command_log_id;
  std::optional<DbConnection> connection;
  MonitorTiming timing;

  void run(const std::shared_ptr<ThreadGroup>& group) {
    const StopFlag& stop = *child->stop_flag();
    if (stop.wait_for(timing.initial_delay)) return;
    for (;;) {
      if (stop.wait_for(timing.poll_interval)) return;
      if (!is_process_running(*child)) break;
    }
    // A stop that came while we looked belongs to the stop service, which records it itself.
    if (stop.is_requested()) return;

    const auto status = query_exit_status(*child);
    if (payload.is_object()) {
      payload.as_object()["exit_code"] = status ? json::Value(*status) : json::Value(nullptr);
    }
    (void)app->try_emit(exit_event, std::move(payload));  // a refused name is dropped silently

    if (registry) remove_if_same(*registry, nickname, *child);
    if (connection && *connection && command_log_id) {
      (void)record_into(group, *child, *connection, *command_log_id);
    } else {
      console::err_line(std::string(kNoConnectionOrId));
    }
  }
};

}  // namespace

ExitRecord exit_record_for(std::optional<std::int32_t> exit_status) {
  if (!exit_status) return ExitRecord{"success", std::nullopt, std::nullopt};
  if (*exit_status == 0) return ExitRecord{"success", 0, std::nullopt};
  return ExitRecord{"failed", *exit_status, "Process exited with code: " + std::to_string(*exit_status)};
}

bool is_process_running(Child& child) { return child.is_running(); }

std::optional<std::int32_t> query_exit_status(Child& child) {
  auto status = child.try_wait();
  if (!status) return std::nullopt;
  return status->recorded_code();
}

Done record_process_exit(Child& child, DbConnection connection, std::string command_log_id) {
  auto group = std::make_shared<ThreadGroup>();
  group->add();
  Done done = record_into(group, child, std::move(connection), std::move(command_log_id));
  group->finish();
  return done;
}

Done watch_process(std::shared_ptr<Child> child, AppHandle& app, std::shared_ptr<ChildTable> registry,
                   std::string nickname, std::string exit_event, json::Value payload,
                   std::optional<std::string> command_log_id, std::optional<DbConnection> connection,
                   MonitorTiming timing) {
  auto group = std::make_shared<ThreadGroup>();
  group->add();
  auto monitor = std::make_shared<Monitor>(
      Monitor{std::move(child), &app, std::move(registry), std::move(nickname), std::move(exit_event),
              std::move(payload), std::move(command_log_id), std::move(connection), timing});
  if (!start_detached(group, [monitor, group] { monitor->run(group); })) {
    console::err_line("Failed to start process monitor: " + os_error_text(EAGAIN));
  }
  group->finish();
  return group->done();
}

}  // namespace quorin::process
