/*
 * Collects events and tasks under a mutex and empties them in one idle callback on the main loop.
 * Posting schedules that callback when none is pending; drain then takes the whole queue at once,
 * joins neighbouring events into a batch and runs the tasks between batches.
 */
#include "main/shell/gtk_page_queue.hpp"

#include <utility>

#include "core/json/json.hpp"

namespace quorin::shell {

PageQueue::PageQueue(std::function<bool(std::string_view)> listened,
                     std::function<void(const std::string&)> run_script)
    : listened_(std::move(listened)), run_script_(std::move(run_script)) {}

void PageQueue::post_event(std::string name, std::string payload) {
  post(Event{std::move(name), std::move(payload)});
}

void PageQueue::post_task(Task task) { post(std::move(task)); }

bool PageQueue::empty() {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

void PageQueue::close() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
  items_.clear();
  // The pending callback holds a bare pointer to this queue, so it must not outlive it.
  if (drain_source_ != 0) g_source_remove(drain_source_);
  drain_source_ = 0;
}

void PageQueue::post(Item item) {
  std::lock_guard lock(mutex_);
  if (!accepting_) return;
  items_.push_back(std::move(item));
  // A nonzero id means a drain is already due and will take this item too.
  if (drain_source_ == 0)
    drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &PageQueue::drain, this, nullptr);
}

gboolean PageQueue::drain(gpointer data) {
  auto* self = static_cast<PageQueue*>(data);
  std::deque<Item> items;
  {
    // The lock covers only the swap, so a task or callback may post again without deadlock. With
    // the id cleared, such an item schedules a new drain.
    std::lock_guard lock(self->mutex_);
    items.swap(self->items_);
    self->drain_source_ = 0;
  }
  std::string batch;
  for (auto& item : items) {
    if (auto* event = std::get_if<Event>(&item)) {
      if (!self->listened_(event->name)) continue;
      if (!batch.empty()) batch += ',';
      // The payload is JSON already and goes in unquoted; only the name is encoded. Name "tick"
      // with payload 5 gives ["tick",5].
      batch += "[" + json::to_string(json::Value(event->name)) + "," + event->payload + "]";
      continue;
    }
    // Events posted before this task must reach the page first.
    self->deliver(batch);
    std::get<Task>(item)();
  }
  self->deliver(batch);
  return G_SOURCE_REMOVE;
}

void PageQueue::deliver(std::string& batch) {
  if (batch.empty()) return;
  run_script_("window.__QUORIN__ && window.__QUORIN__.__deliver([" + batch + "]);");
  batch.clear();
}

}  // namespace quorin::shell
