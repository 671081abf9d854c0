/*
 * Ends children held in a process table, singly or all together. A single stop first takes the
 * child out of the table, then flags, records, kills and settles it through its own pointer. The
 * full stop repeats this for each nickname and waits for the records and workers afterwards.
 */
#include "services/process/table_stop.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/platform/console.hpp"
#include "services/process/child.hpp"
#include "services/process/stop_flag.hpp"

namespace quorin::process {

void settle_stopped(const StopFlag& flag, std::chrono::milliseconds bound) {
  if (!flag.settle(bound)) platform::err_line("A stopped child's output was still being sent at its stop");
}

StopOutcome stop_table_child(ChildTable& table, std::string_view nickname, const StopRecord& record,
                             std::chrono::milliseconds kill_wait, std::chrono::milliseconds settle_wait) {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.children.find(nickname);
    if (it == table.children.end()) return {};
    // Taking the child out under the lock gives it to one stop alone; a second finds no entry and
    // returns found = false.
    child = std::move(it->second);
    table.children.erase(it);
  }

  child->stop_flag()->request();
  StopOutcome outcome{true, std::nullopt, {}};
  if (record) outcome.recorded = record(*child);
  // A failed kill is only noted, so settling still happens.
  if (auto killed = child->kill_tree(kill_wait); !killed) outcome.kill_error = killed.error();
  settle_stopped(*child->stop_flag(), settle_wait);
  return outcome;
}

void stop_all_table_children(ChildTable& table, const StopRecord& record) {
  // Names are copied first because stop_table_child locks this same mutex and erases entries.
  std::vector<std::string> nicknames;
  {
    std::lock_guard lock(table.mutex);
    for (const auto& [nickname, child] : table.children) nicknames.push_back(nickname);
  }
  std::vector<Done> recorded;
  for (const auto& nickname : nicknames)
    recorded.push_back(stop_table_child(table, nickname, record).recorded);
  for (const auto& done : recorded) done.wait();
  for (const auto& done : table.take_workers()) done.wait();
}

}  // namespace quorin::process
