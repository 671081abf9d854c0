/*
 * Queues calls per run and drains each queue from a single runtime task. A map entry doubles as
 * the mark that a task is at work: add spawns answer_all only when it creates the entry, and
 * answer_all erases it as its last step, both under the mutex.
 */
#include "core/handle/run_turns.hpp"

#include "core/platform/console.hpp"
#include "core/types/nickname.hpp"

namespace quorin {

std::shared_ptr<RunTurns> RunTurns::of(AppHandle& app) {
  if (auto kept = app.states().try_get<RunTurns>()) return kept;
  (void)app.states().manage(std::make_shared<RunTurns>());  // another thread's may have come first
  return app.states().try_get<RunTurns>();
}

RunTurns::Key RunTurns::key_of(std::string_view kind, std::string_view nickname) {
  return {std::string(kind), std::string(bare_nickname(nickname))};
}

void RunTurns::add(AppHandle& app, std::string_view kind, std::string_view nickname,
                   std::function<void()> call) {
  Key key = key_of(kind, nickname);
  {
    std::lock_guard lock(mutex_);
    auto [entry, fresh] = waiting_.try_emplace(key);
    entry->second.push_back(std::move(call));
    if (!fresh) return;
  }
  // The captured shared_ptr keeps this object alive until the task ends.
  app.runtime().spawn([self = shared_from_this(), key = std::move(key)] { self->answer_all(key); });
}

std::size_t RunTurns::calls_of(std::string_view kind, std::string_view nickname) {
  std::lock_guard lock(mutex_);
  const auto entry = waiting_.find(key_of(kind, nickname));
  return entry == waiting_.end() ? 0 : entry->second.size();
}

void RunTurns::answer_all(const Key& key) {
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard lock(mutex_);
      // The moved-from slot stays queued while the call runs unlocked, so calls_of still counts it
      // and a concurrent add starts no second task.
      call = std::move(waiting_.find(key)->second.front());
    }
    try {
      call();
    } catch (...) {
      // The call answers its own failures; whatever else it throws must not keep the run's later
      // calls from their turn.
      platform::err_line("A command of a run's turn failed without an answer");
    }
    std::lock_guard lock(mutex_);
    auto entry = waiting_.find(key);
    entry->second.pop_front();
    // Popping, testing and erasing share one lock, so an add lands either before the test and is
    // answered here, or after the erase and spawns anew.
    if (entry->second.empty()) {
      waiting_.erase(entry);
      return;
    }
  }
}

}  // namespace quorin
