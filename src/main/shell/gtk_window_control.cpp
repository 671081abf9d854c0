#include "main/shell/gtk_window_control.hpp"

namespace quorin::shell {

namespace {

constexpr const char* kHiddenCursorCss = "*, *::before, *::after { cursor: none !important; }";

}  // namespace

bool GtkWindowControl::set_fullscreen(bool on) {
  if (widgets_.window == nullptr) return false;
  // A window that is not resizable keeps the size it is given, and the window manager
  // cannot enlarge it to the screen: give it the monitor's size while it is full screen.
  if (on) {
    GdkDisplay* display = gtk_widget_get_display(widgets_.window);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      gtk_window_resize(widgets_.gtk_window(), area.width, area.height);
    }
    gtk_window_fullscreen(widgets_.gtk_window());
  } else {
    gtk_window_unfullscreen(widgets_.gtk_window());
    gtk_window_resize(widgets_.gtk_window(), widgets_.config.width, widgets_.config.height);
  }
  return true;
}

bool GtkWindowControl::set_decorations(bool on) {
  if (widgets_.window == nullptr) return false;
  gtk_window_set_decorated(widgets_.gtk_window(), on ? TRUE : FALSE);
  return true;
}

bool GtkWindowControl::set_resizable(bool on) {
  if (widgets_.window == nullptr) return false;
  gtk_window_set_resizable(widgets_.gtk_window(), on ? TRUE : FALSE);
  return true;
}

bool GtkWindowControl::set_cursor_visible(bool on) {
  if (widgets_.window == nullptr) return false;
  cursor_hidden_ = !on;
  // The page sets its own cursors over the view, so the style sheet hides those and the
  // window's cursor covers the frame around it.
  if (cursor_hidden_ && !hidden_sheet_) {
    hidden_sheet_ = webkit_user_style_sheet_new(kHiddenCursorCss, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(widgets_.content, hidden_sheet_);
  } else if (!cursor_hidden_ && hidden_sheet_) {
    webkit_user_content_manager_remove_style_sheet(widgets_.content, hidden_sheet_);
    webkit_user_style_sheet_unref(hidden_sheet_);
    hidden_sheet_ = nullptr;
  }
  apply_cursor();
  return true;
}

void GtkWindowControl::apply_cursor() const {
  if (widgets_.window == nullptr) return;
  GdkWindow* gdk = gtk_widget_get_window(widgets_.window);
  if (gdk == nullptr) return;
  if (!cursor_hidden_) {
    gdk_window_set_cursor(gdk, nullptr);
    return;
  }
  GObjectPtr<GdkCursor> blank(gdk_cursor_new_for_display(gdk_window_get_display(gdk), GDK_BLANK_CURSOR));
  gdk_window_set_cursor(gdk, blank.get());
}

void GtkWindowControl::forget() {
  if (hidden_sheet_) webkit_user_style_sheet_unref(hidden_sheet_);
  hidden_sheet_ = nullptr;
}

}  // namespace quorin::shell
