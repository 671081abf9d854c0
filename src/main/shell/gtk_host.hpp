#pragma once
// What the facilities need of the toolkit, over GTK: modal dialogs, the one window's state and
// maximizing, the monitors and the pointer. Every call arrives on the main thread.

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "main/shell/facilities/facility.hpp"
#include "main/shell/gtk_window_parts.hpp"

namespace quorin::shell {

class GtkHost final : public ShellHost {
 public:
  // `widgets` outlives the host.
  explicit GtkHost(const WindowWidgets& widgets) : widgets_(widgets) {}

  void show_dialog(DialogRequest request, std::function<void(bool)> done) override;
  std::optional<WindowState> window_state(std::string_view label) override;
  bool toggle_maximize(std::string_view label) override;
  std::vector<MonitorInfo> monitors(std::string_view label) override;
  std::optional<std::pair<int, int>> cursor_position() override;

  // Closes every dialog still open; each answers its call as a dismissal.
  void close_dialogs();

 private:
  const WindowWidgets& widgets_;
  // The dialogs open now; each takes itself off as it goes.
  std::vector<GtkWidget*> dialogs_;
};

}  // namespace quorin::shell
