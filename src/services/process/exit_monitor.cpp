#include "services/process/exit_monitor.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/platform/console.hpp"
#include "core/platform/os_error.hpp"

namespace quorin::process {

namespace {

// How long the rest of an ended child's process group has to end after SIGTERM.
constexpr std::chrono::milliseconds kGroupGrace{1000};
constexpr std::chrono::milliseconds kExitWatchInterval{1000};
// How long an ended child's output may take to be sent before its end is reported: its pipes
// end with its group, unless a process that left the group holds them open.
constexpr std::chrono::milliseconds kLastLinesWait{5000};

// Removes the table's entry only when it is still this child: a stop service may have removed
// it already, and a newer child may have been started under the same nickname since.
void remove_if_same(ChildTable& table, const std::string& nickname, const Child& child) {
  std::lock_guard lock(table.mutex);
  auto it = table.children.find(nickname);
  if (it != table.children.end() && it->second.get() == &child) {
    table.children.erase(it);
    table.removed.notify_all();
  }
}

struct Monitor {
  std::shared_ptr<Child> child;
  AppHandle* app;
  std::shared_ptr<ChildTable> registry;
  std::string nickname;
  std::optional<ExitEvent> exit_event;
  ExitReport on_exit;
  MonitorTiming timing;
  std::vector<Done> output;

  void run() {
    const StopFlag& stop = *child->stop_flag();
    if (timing.at_exit) {
      // Every stop ends the child just after it requests the flag, which ends this wait too;
      // the interval only bounds how long a flag requested without an end goes unseen.
      while (!child->wait_for(kExitWatchInterval)) {
        if (stop.is_requested()) return;
      }
    } else {
      if (stop.wait_for(timing.initial_delay)) return;
      for (;;) {
        if (stop.wait_for(timing.poll_interval)) return;
        if (!is_process_running(*child)) break;
      }
    }
    // A stop that came while we looked belongs to the stop service, which records it itself.
    if (stop.is_requested()) return;
    // What the child started and left running would keep driving the robot, out of reach of
    // any stop once the entry is gone: it ends with the child, before the end is reported.
    (void)child->terminate_tree(kGroupGrace);
    const auto lines_until = std::chrono::steady_clock::now() + kLastLinesWait;
    for (const Done& done : output) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          lines_until - std::chrono::steady_clock::now());
      (void)done.wait_for(std::max(left, std::chrono::milliseconds(0)));
    }

    const auto status = query_exit_status(*child);
    // A stop that came meanwhile owns the end: the end is told only while none has been asked
    // for, and a stop that comes while it is being told waits until it has gone (it settles
    // before it answers), so that the end of this run never follows what comes after the stop:
    // a new start's answer for the nickname, the page's face of the next run.
    const bool told = stop.unless_requested([&] {
      if (!exit_event) return;
      exit_event->payload.set("exit_code", status ? json::Value(*status) : json::Value(nullptr));
      app->emit(exit_event->event, std::move(exit_event->payload));
    });
    if (!told) return;

    if (registry) remove_if_same(*registry, nickname, *child);
    if (on_exit) on_exit(status);
  }
};

}  // namespace

bool is_process_running(Child& child) { return child.is_running(); }

std::optional<std::int32_t> query_exit_status(Child& child) {
  auto status = child.try_wait();
  if (!status) return std::nullopt;
  return status->recorded_code();
}

Done watch_process(std::shared_ptr<Child> child, AppHandle& app, std::shared_ptr<ChildTable> registry,
                   std::string nickname, std::optional<ExitEvent> exit_event, ExitReport on_exit,
                   MonitorTiming timing, std::vector<Done> output) {
  auto group = std::make_shared<ThreadGroup>();
  group->add();
  auto monitor = std::make_shared<Monitor>(Monitor{std::move(child), &app, std::move(registry),
                                                   std::move(nickname), std::move(exit_event),
                                                   std::move(on_exit), timing, std::move(output)});
  if (!start_detached(group, [monitor] { monitor->run(); })) {
    platform::err_line("Failed to start process monitor: " + platform::os_error(EAGAIN));
  }
  group->finish();
  return group->done();
}

}  // namespace quorin::process
