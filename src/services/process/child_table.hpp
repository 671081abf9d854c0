#pragma once
// A table of supervised children keyed by nickname, behind its own lock. The process tables of
// teleoperation, inference and the kiosk host are each one of these. A nickname is looked up by
// its bare form (bare_nickname): "@arm" and "arm" are one entry, as they are one run, so that a
// stop under either form reaches the child started under the other.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/nickname.hpp"
#include "services/process/done.hpp"

namespace quorin::process {

class Child;  // the child-process layer, child.hpp

// Orders nicknames by their bare form.
struct BareNicknameLess {
  using is_transparent = void;
  [[nodiscard]] bool operator()(std::string_view a, std::string_view b) const noexcept {
    return bare_nickname(a) < bare_nickname(b);
  }
};

struct ChildTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Child>, BareNicknameLess> children;
  // Notified (under the lock) when an exit monitor has removed a child that ended by itself.
  std::condition_variable removed;
  // The background work of this table's children (output forwarding, exit monitors): threads
  // that use the application handle, which the program waits for before its shell goes away.
  std::vector<Done> workers;

  // Keeps the work's completion (under the table's lock), dropping completions already ready.
  void keep_worker(Done done) {
    std::lock_guard lock(mutex);
    std::erase_if(workers, [](const Done& d) { return d.wait_for(std::chrono::milliseconds(0)); });
    workers.push_back(std::move(done));
  }
  // The completions kept so far, taken out of the table.
  [[nodiscard]] std::vector<Done> take_workers() {
    std::lock_guard lock(mutex);
    return std::exchange(workers, {});
  }
};

}  // namespace quorin::process
