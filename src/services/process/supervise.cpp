/*
 * Puts an already spawned child under supervision: its run is noted, its output handling starts,
 * it enters the shared table, and an exit monitor takes over the remaining state.
 */
#include "services/process/supervise.hpp"

#include <utility>

#include "core/json/json.hpp"

namespace quorin::process {

std::string join_command(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) {
    // No blank follows a still empty text: {"", "a"} gives "a", while {"a", "", "b"} gives "a  b".
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

void supervise(AppHandle& app, const std::shared_ptr<ChildTable>& table, std::shared_ptr<Child> child,
               Supervision supervision) {
  RunRecording& recording = supervision.recording;
  child->set_record_id(recording.id);
  if (recording.id && recording.note_process) recording.note_process(*recording.id, child->id());

  std::vector<Done> output;
  if (supervision.start_output) {
    output = supervision.start_output(child);
    // The table keeps each completion for a full stop to wait on; the vector itself goes to the
    // exit monitor below.
    for (const Done& done : output) table->keep_worker(done);
  }
  {
    std::lock_guard lock(table->mutex);
    table->children.insert_or_assign(supervision.nickname, child);
  }
  std::optional<ExitEvent> exit_event;
  if (supervision.exit_event) {
    // The nickname is copied into the payload because the watch_process call moves it away.
    exit_event = ExitEvent{*supervision.exit_event,
                           {{"exit_code", json::Value(nullptr)},
                            {"message", json::Value(std::move(supervision.exit_message))},
                            {"nickname", json::Value(supervision.nickname)}}};
  }
  table->keep_worker(watch_process(std::move(child), app, table, std::move(supervision.nickname),
                                   std::move(exit_event), std::move(recording.on_exit), supervision.timing,
                                   std::move(output)));
}

}  // namespace quorin::process
