#pragma once
// One window program per user and mode: the first start owns the application id on the session
// bus (a GApplication); a later one asks it to present its window.

#include <gio/gio.h>

#include "main/shell/gtk_window_parts.hpp"

namespace quorin::shell {

class ProgramInstance {
 public:
  // `widgets` outlive the instance.
  explicit ProgramInstance(const WindowWidgets& widgets) : widgets_(widgets) {}

  // False when another start of the mode runs: it was asked to present its window. Without a
  // session bus, and for a window that automation drives, this is a start of its own.
  [[nodiscard]] bool claim(bool kiosk);
  // Gives the application id up at once, for a start that takes this one's place.
  void release();

 private:
  static void on_activate(GApplication*, gpointer data);

  const WindowWidgets& widgets_;
  GObjectPtr<GApplication> application_;
};

}  // namespace quorin::shell
