/*
 * Carries a run from its command to supervision: row, spawn, pipes, the starter's own steps, then
 * the hand-over to process::supervise. A failure along the way undoes what was already done, so
 * the caller gets either a supervised child or an error. The row's id links the steps: a failed
 * start closes that row here, and a successful one passes the id on for the exit to close.
 */
#include "modules/control/services/supervised_run/supervised_run.hpp"

#include <utility>

#include "core/platform/console.hpp"
#include "modules/log/services/process_exit_log.hpp"
#include "services/process/output_pipeline.hpp"
#include "services/process/supervise.hpp"
#include "services/process/unique_fd.hpp"

namespace quorin::supervised_run {

namespace {

// The id stays empty until make has succeeded, which is how close_failed knows whether there is a
// row to close. The connection is only a reference, so a Row must not outlive the start that made
// it.
struct Row {
  const std::optional<db::SharedConnection>& connection;
  std::optional<std::string> id;

  // Makes the row (with a connection); the error is the starter's text for it.
  [[nodiscard]] Status make(const RunStart& run) {
    if (!connection) return {};
    auto created = command_log_service::create_robot_command_log(**connection, run.row);
    if (!created) return err(run.row_failure(created.error()));
    id = created->id;
    return {};
  }

  // A start that cannot go on after its row was made closes the row as failed.
  void close_failed(const std::string& error) const {
    if (!connection || !id) return;
    auto finished =
        command_log_service::finish_command_log(**connection, {*id, "failed", std::nullopt, error});
    // A failure to close the row is only printed, so that the start still returns its own error.
    if (!finished) platform::err_line("Failed to update command log: " + finished.error());
  }
};

// The two pipes of a child whose output PipeRelays handle, taken once it runs.
struct Pipes {
  process::UniqueFd out;
  process::UniqueFd error;
};

// If the second pipe is missing, the first stays in `pipes`, whose UniqueFd owns it until the
// caller's scope ends.
Status take_pipes(process::Child& child, Pipes& pipes) {
  pipes.out = child.take_stdout();
  if (!pipes.out) return err("Failed to get stdout");
  pipes.error = child.take_stderr();
  if (!pipes.error) return err("Failed to get stderr");
  return {};
}

}  // namespace

Status start_supervised_run(AppHandle& app, const std::shared_ptr<process::ChildTable>& table,
                            const std::optional<db::SharedConnection>& connection, RunStart run) {
  Row row{connection, std::nullopt};
  if (run.row_time == RowTime::BeforeSpawn) {
    // Nothing has been spawned yet, so there is nothing to undo.
    if (auto made = row.make(run); !made) return made;
  }
  auto spawned = process::Child::spawn(run.command);
  if (!spawned) {
    std::string error = run.spawn_failure(spawned.error());
    row.close_failed(error);
    return err(std::move(error));
  }
  std::shared_ptr<process::Child> child = std::move(*spawned);
  // Dropping the child ends it: no table would hold it, so nothing could stop it later.
  if (run.row_time == RowTime::AfterSpawn) {
    if (auto made = row.make(run); !made) return made;
  }

  // This points into run.output, which must therefore stay in place until the pipelines have been
  // started.
  const auto* relays = std::get_if<PipeRelays>(&run.output);
  Pipes pipes;
  Status ready = relays != nullptr ? take_pipes(*child, pipes) : Status{};
  // The starter's steps are skipped when the pipes could not be taken; both failures then share
  // the clean-up below.
  if (ready && run.started) ready = run.started(*child);
  if (!ready) {
    (void)child->kill_tree();
    if (run.abandoned) run.abandoned(child->id());
    row.close_failed(ready.error());
    return ready;
  }

  process::Supervision supervision;
  supervision.nickname = std::move(run.nickname);
  if (relays != nullptr) {
    // The lambda refers to `pipes` and `relays`, which belong to this call, so it may run only
    // before start_supervised_run returns. It can run just once, as it moves the pipes out.
    supervision.start_output = [&app, relays, &pipes](const std::shared_ptr<process::Child>& started) {
      std::vector<process::Done> workers;
      for (bool is_stderr : {false, true}) {
        process::OutputSinkConfig sink;
        sink.prefix = is_stderr ? relays->stderr_prefix : relays->stdout_prefix;
        sink.stream_event = relays->event;
        sink.terminal = relays->terminal;
        sink.is_stderr = is_stderr;
        workers.push_back(process::spawn_output_pipeline(std::move(is_stderr ? pipes.error : pipes.out), app,
                                                         started->stop_flag(), std::move(sink)));
      }
      return workers;
    };
  } else {
    supervision.start_output = std::get<OutputHandling>(std::move(run.output));
  }
  supervision.exit_event = run.exit_event;
  supervision.exit_message = std::move(run.exit_message);
  supervision.recording = command_log_service::supervised_row(row.id, connection);
  if (run.on_exit) {
    // The recording's own handler is moved into `close` before the new one replaces it, so the
    // starter's handler runs first and the row is closed after it. `close` may be empty, hence the
    // check. The process id is copied, so the handler does not hold the child.
    supervision.recording.on_exit =
        [first = std::move(run.on_exit), pid = child->id(),
         close = std::move(supervision.recording.on_exit)](std::optional<std::int32_t> status) {
          first(pid);
          if (close) close(status);
        };
  }
  supervision.timing = run.timing;
  process::supervise(app, table, std::move(child), std::move(supervision));
  return {};
}

}  // namespace quorin::supervised_run
