#pragma once
// The core's control of the one window over GTK: full screen, decorations, resizing and the
// cursor.

#include "core/handle/app_handle.hpp"
#include "main/shell/gtk_window_parts.hpp"

namespace quorin::shell {

class GtkWindowControl final : public WindowControl {
 public:
  // `widgets` outlives the control.
  explicit GtkWindowControl(const WindowWidgets& widgets) : widgets_(widgets) {}
  ~GtkWindowControl() override { forget(); }
  GtkWindowControl(const GtkWindowControl&) = delete;
  GtkWindowControl& operator=(const GtkWindowControl&) = delete;

  bool set_fullscreen(bool on) override;
  bool set_decorations(bool on) override;
  bool set_resizable(bool on) override;
  bool set_cursor_visible(bool on) override;

  // Gives the window the cursor last asked for; also called once the window is realized, for a
  // setting made before it was shown.
  void apply_cursor() const;
  // Lets go of the style sheet that hides the page's cursors, as the window goes.
  void forget();

 private:
  const WindowWidgets& widgets_;
  bool cursor_hidden_ = false;
  WebKitUserStyleSheet* hidden_sheet_ = nullptr;
};

}  // namespace quorin::shell
