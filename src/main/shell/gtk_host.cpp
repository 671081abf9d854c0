/*
 * Carries out the facilities' requests on GTK: it shows modal message dialogs and reads or changes
 * the main window, the monitors and the pointer. Dialogs do not block; each keeps its callback on
 * the heap until a response or its destruction answers it, and is listed in dialogs_ until it is
 * destroyed. The window queries read GTK afresh at each call and give an empty result when the
 * label is not the main window's or the window does not exist.
 */
#include "main/shell/gtk_host.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quorin::shell {

// Returns as soon as the dialog is shown; done is called later, with true for OK or Yes and false
// for anything else.
void GtkHost::show_dialog(DialogRequest request, std::function<void(bool)> done) {
  // The kind decides before the buttons do: a warning with OK and Cancel gets the warning type,
  // not the question type. Only other kinds are told apart by their buttons.
  const GtkMessageType type = request.kind == "error"                         ? GTK_MESSAGE_ERROR
                              : request.kind == "warning"                     ? GTK_MESSAGE_WARNING
                              : request.buttons == DialogRequest::Buttons::Ok ? GTK_MESSAGE_INFO
                                                                              : GTK_MESSAGE_QUESTION;
  // The message goes through "%s" so that a percent sign in it is not read as a format. GTK adds
  // no buttons of its own, since they are added below with the request's labels.
  GtkWidget* dialog =
      gtk_message_dialog_new(widgets_.window != nullptr ? widgets_.gtk_window() : nullptr,
                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog),
                       request.title.empty() ? widgets_.title().c_str() : request.title.c_str());
  // An empty label means the default one. GTK reads an underscore in either as the mark of the
  // mnemonic key.
  auto label = [&](const std::string& given, const char* fallback) {
    return given.empty() ? std::string(fallback) : given;
  };
  switch (request.buttons) {
    case DialogRequest::Buttons::Ok:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.ok_label, "_OK").c_str(), GTK_RESPONSE_OK);
      break;
    case DialogRequest::Buttons::OkCancel:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.cancel_label, "_Cancel").c_str(),
                            GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.ok_label, "_OK").c_str(), GTK_RESPONSE_OK);
      break;
    case DialogRequest::Buttons::YesNo:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.cancel_label, "_No").c_str(), GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.ok_label, "_Yes").c_str(), GTK_RESPONSE_YES);
      break;
  }
  // The default must be a response that was added above: the YesNo case has no OK button.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), request.buttons == DialogRequest::Buttons::YesNo
                                                          ? GTK_RESPONSE_YES
                                                          : GTK_RESPONSE_OK);
  auto* pending = new std::function<void(bool)>(std::move(done));  // owned by the signal below
  g_signal_connect_data(
      dialog, "response", callback(+[](GtkDialog* self, gint response, gpointer data) {
        auto* answer = static_cast<std::function<void(bool)>*>(data);
        const bool accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
        // The callback is taken out and the stored one emptied before the dialog is destroyed.
        // Destruction releases the signal's closure, whose notifier below would otherwise answer
        // false as well. The reply runs last, when the dialog is already gone.
        auto reply = std::move(*answer);
        *answer = nullptr;
        gtk_widget_destroy(GTK_WIDGET(self));
        if (reply) reply(accepted);
      }),
      pending,
      +[](gpointer data, GClosure*) {
        // Runs when the closure is released, whether or not there was a response, and frees the
        // callback in both cases.
        std::unique_ptr<std::function<void(bool)>> answer(static_cast<std::function<void(bool)>*>(data));
        // A dialog destroyed without an answer (the window went away) still answers the page.
        if (*answer) (*answer)(false);
      },
      GConnectFlags(0));
  dialogs_.push_back(dialog);
  // The handler keeps the address of dialogs_, so the host must stay in place until its dialogs
  // are destroyed.
  g_signal_connect(dialog, "destroy", callback(+[](GtkWidget* self, gpointer data) {
                     std::erase(*static_cast<std::vector<GtkWidget*>*>(data), self);
                   }),
                   &dialogs_);
  gtk_widget_show_all(dialog);
}

void GtkHost::close_dialogs() {
  // Works on a copy, because each destruction erases its entry from dialogs_ and would upset a
  // loop over the list itself.
  const std::vector<GtkWidget*> open = dialogs_;
  for (GtkWidget* dialog : open) gtk_widget_destroy(dialog);
}

std::optional<WindowState> GtkHost::window_state(std::string_view label) {
  if (label != kMainWindow || widgets_.window == nullptr) return std::nullopt;
  GtkWindow* window = widgets_.gtk_window();
  WindowState state;
  state.title = widgets_.title();
  GdkWindow* gdk = gtk_widget_get_window(widgets_.window);
  // An unrealized window has no GdkWindow yet; fullscreen, minimized and always_on_top then read
  // as false.
  const GdkWindowState flags = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
  state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  state.maximized = gtk_window_is_maximized(window) == TRUE;
  state.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
  state.always_on_top = (flags & GDK_WINDOW_STATE_ABOVE) != 0;
  state.decorated = gtk_window_get_decorated(window) == TRUE;
  state.resizable = gtk_window_get_resizable(window) == TRUE;
  state.visible = gtk_widget_get_visible(widgets_.window) == TRUE;
  state.focused = gtk_window_is_active(window) == TRUE;
  state.closable = gtk_window_get_deletable(window) == TRUE;
  state.enabled = gtk_widget_get_sensitive(widgets_.window) == TRUE;
  // These two come from the window's configuration; GTK is not asked for them.
  state.maximizable = widgets_.config.maximizable;
  state.minimizable = widgets_.config.minimizable;
  // GTK's own size and position fill both the inner and the outer values first, so that they are
  // set even without a GdkWindow.
  gtk_window_get_size(window, &state.inner_width, &state.inner_height);
  gtk_window_get_position(window, &state.outer_x, &state.outer_y);
  state.inner_x = state.outer_x;
  state.inner_y = state.outer_y;
  state.outer_width = state.inner_width;
  state.outer_height = state.inner_height;
  // The GdkWindow tells the frame from the content. If the size above is 1200 by 800 and the frame
  // is 1200 by 837 at (100, 50) with a 37 high title bar, the outer size becomes 1200 by 837 and
  // the inner position (100, 87), while the inner size stays 1200 by 800.
  if (gdk != nullptr) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    state.outer_x = frame.x;
    state.outer_y = frame.y;
    state.outer_width = frame.width;
    state.outer_height = frame.height;
    gdk_window_get_origin(gdk, &state.inner_x, &state.inner_y);
  }
  state.scale_factor = gtk_widget_get_scale_factor(widgets_.window);
  // Must be a gboolean, as g_object_get writes one through the pointer; a C++ bool would be too
  // small.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  state.theme = dark == TRUE ? "dark" : "light";
  return state;
}

// True means that the change was requested. The window manager carries it out later, so a state
// read right afterwards may still be the old one.
bool GtkHost::toggle_maximize(std::string_view label) {
  if (label != kMainWindow || widgets_.window == nullptr) return false;
  if (gtk_window_is_maximized(widgets_.gtk_window()) == TRUE) {
    gtk_window_unmaximize(widgets_.gtk_window());
  } else {
    gtk_window_maximize(widgets_.gtk_window());
  }
  return true;
}

std::vector<MonitorInfo> GtkHost::monitors(std::string_view label) {
  std::vector<MonitorInfo> list;
  if (label != kMainWindow || widgets_.window == nullptr) return list;
  GdkDisplay* display = gtk_widget_get_display(widgets_.window);
  GdkWindow* gdk = gtk_widget_get_window(widgets_.window);
  // Stays null without a GdkWindow, and then no monitor is marked as current.
  GdkMonitor* current = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    MonitorInfo info;
    const char* model = gdk_monitor_get_model(monitor);
    // A monitor without a model is named by its index, so the first one becomes "monitor 0".
    info.name = model != nullptr ? model : "monitor " + std::to_string(i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    info.x = area.x;
    info.y = area.y;
    info.width = area.width;
    info.height = area.height;
    info.scale_factor = gdk_monitor_get_scale_factor(monitor);
    // When the display names no primary monitor, the first one stands in for it, so a search for
    // the primary still finds one.
    info.primary = gdk_monitor_is_primary(monitor) == TRUE ||
                   (i == 0 && gdk_display_get_primary_monitor(display) == nullptr);
    info.current = monitor == current;
    list.push_back(std::move(info));
  }
  return list;
}

std::optional<std::pair<int, int>> GtkHost::cursor_position() {
  if (widgets_.window == nullptr) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(widgets_.window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  // A display may have no seat or no pointer; the empty result keeps that apart from a real
  // position at (0, 0).
  if (pointer == nullptr) return std::nullopt;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return std::pair{x, y};
}

}  // namespace quorin::shell
