#pragma once
// What goes to the page from any thread: its events, and tasks for the main thread between them.
// Both run in the toolkit's loop in the order they were posted; the events between two tasks
// reach the page in one script run.

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace quorin::shell {

class PageQueue {
 public:
  using Task = std::function<void()>;
  // `listened` answers whether the page listens to an event of the name (the others are
  // dropped); `run_script` runs a script in the page.
  PageQueue(std::function<bool(std::string_view)> listened,
            std::function<void(const std::string&)> run_script);
  ~PageQueue() { close(); }
  PageQueue(const PageQueue&) = delete;
  PageQueue& operator=(const PageQueue&) = delete;

  // An event with its payload as JSON text. Callable from any thread, as is post_task.
  void post_event(std::string name, std::string payload);
  void post_task(Task task);
  [[nodiscard]] bool empty();
  // Takes nothing more and drops what waits.
  void close();

 private:
  struct Event {
    std::string name;
    std::string payload;
  };
  using Item = std::variant<Event, Task>;

  void post(Item item);
  static gboolean drain(gpointer data);
  void deliver(std::string& batch);

  std::function<bool(std::string_view)> listened_;
  std::function<void(const std::string&)> run_script_;
  std::mutex mutex_;
  std::deque<Item> items_;
  guint drain_source_ = 0;
  bool accepting_ = true;
};

}  // namespace quorin::shell
